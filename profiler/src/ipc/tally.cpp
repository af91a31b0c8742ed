#include "ipc/tally.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "ipc/mod.hpp"

namespace brennovar::ipc::tally {

namespace {

constexpr char NAME[] = "brennovar-unprofiled";
// How the file shows in /proc/<pid>/fd.
constexpr std::string_view LINK = "/memfd:brennovar-unprofiled (deleted)";
// One record: the child's pid and its cause.
struct Record {
    std::uint32_t pid;
    std::uint32_t cause;
};
static_assert(sizeof(Record) == 8);
// What is read of the file at most: any process of the user may write into it.
constexpr std::size_t MAX_READ = std::size_t{64} << 10;

// The process this one told, so each process is counted once (a forked copy
// is a process of its own).
std::atomic<pid_t> TOLD{0};

bool links_to_tally(int dir, const char* name) {
    char target[LINK.size() + 2];
    const ssize_t n = ::readlinkat(dir, name, target, sizeof target);
    return n == static_cast<ssize_t>(LINK.size()) && std::string_view(target, LINK.size()) == LINK;
}

// Whether `fd`, just opened, is the tally itself: a user's anonymous memory
// file of that name, never a file of the program's that took the number.
bool is_tally(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 0) return false;
    if (::fcntl(fd, F_GET_SEALS) < 0) return false;  // only memory files have seals
    char own[48];
    // This thread's own descriptor table, which may not be the process's.
    std::snprintf(own, sizeof own, "/proc/thread-self/fd/%d", fd);
    return links_to_tally(AT_FDCWD, own);
}

// Looks once through the top-level process's descriptors and writes the
// record into the first that is the tally.
bool tell_once(pid_t top, const Record& record) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(top));
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool told = false;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n && !told;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || !links_to_tally(dir, entry->d_name)) continue;
            const int fd = ::openat(dir, entry->d_name, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) continue;
            told = is_tally(fd) && ::write(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record);
            ::close(fd);
        }
        if (told) break;
    }
    ::close(dir);
    return told;
}

}  // namespace

bool Tally::open() {
    if (fd_.load(std::memory_order_acquire) >= 0) return true;
    (void)util::fd::quiet_floor();
    const int low = ::memfd_create(NAME, MFD_CLOEXEC);
    if (low < 0) return false;
    const auto identity = util::fd::identify(low);
    if (!identity || identity->type != S_IFREG) return false;  // no longer ours: not ours to close
    const int fd = util::fd::quiet_dup(low);
    util::fd::close_if_still(low, *identity);
    if (fd < 0 || !util::fd::still(fd, *identity)) return false;
    // A forked copy of this process does not keep it.
    track_descriptor(fd);
    identity_ = *identity;
    fd_.store(fd, std::memory_order_release);
    return true;
}

std::uint64_t Tally::count(Cause cause) const {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0 || !util::fd::still(fd, identity_)) return 0;
    std::vector<Record> records(MAX_READ / sizeof(Record));
    std::size_t got = 0;
    char* out = reinterpret_cast<char*>(records.data());
    while (got < MAX_READ) {
        const ssize_t n = ::pread(fd, out + got, MAX_READ - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::vector<std::uint32_t> pids;
    for (std::size_t i = 0; i < got / sizeof(Record); ++i)
        if (records[i].cause == static_cast<std::uint32_t>(cause)) pids.push_back(records[i].pid);
    std::sort(pids.begin(), pids.end());
    return static_cast<std::uint64_t>(std::unique(pids.begin(), pids.end()) - pids.begin());
}

bool tell(pid_t top, Cause cause, int wait_ms) {
    const pid_t self = ::getpid();
    if (top <= 0 || TOLD.load(std::memory_order_relaxed) == self) return true;
    const Record record{static_cast<std::uint32_t>(self), static_cast<std::uint32_t>(cause)};
    bool told = false;
    // On a descriptor table of its own, so that the program closing numbers
    // meanwhile cannot make a write of ours reach a file of its.
    auto look = [&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        // The top-level process makes the file within moments of finding its name taken.
        while (!(told = tell_once(top, record)) && std::chrono::steady_clock::now() < give_up) {
            timespec pause{0, 5'000'000};
            (void)::nanosleep(&pause, nullptr);
        }
    };
    util::fd::run_on_own_table({}, look);
    if (told) TOLD.store(self, std::memory_order_relaxed);
    return told;
}

}  // namespace brennovar::ipc::tally
