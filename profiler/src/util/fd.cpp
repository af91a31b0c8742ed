#include "util/fd.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace brennovar::util::fd {

namespace {

long long soft_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return BAND_CEILING;
    return static_cast<long long>(limit.rlim_cur);
}

// Moves `fd` to the lowest free number in [low, high); -1 when there is none.
int move_into(int fd, int low, int high) {
    if (high <= low) return -1;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, low);
    if (moved < 0) return -1;
    if (moved >= high) {
        ::close(moved);
        return -1;
    }
    return moved;
}

struct UserStderr {
    int fd = -1;
    Identity identity;
};
constinit std::atomic<bool> USER_STDERR_CLAIMED{false};
// Published after USER_STDERR is written.
constinit std::atomic<bool> USER_STDERR_TAKEN{false};
constinit UserStderr USER_STDERR{};

}  // namespace

Band band() {
    const long long limit = soft_limit();
    const int high = static_cast<int>(std::min<long long>(limit, BAND_CEILING));
    // Small limits get a smaller share for children: the program needs the rest.
    const int children = std::min(MAX_CHILD_SLOTS, high / 8);
    const int own_low = std::max(3, high - OWN_SLOTS);
    const int low = std::max(3, own_low - children);
    if (high <= own_low) return Band{};
    return Band{.low = low, .own_low = own_low, .high = high};
}

int quiet(int fd) {
    if (fd < 0) return fd;
    const Band b = band();
    if (fd >= b.own_low && fd < b.high) return fd;
    // Our own files overflow into the child part rather than into the program's numbers.
    int high = move_into(fd, b.own_low, b.high);
    if (high < 0) high = move_into(fd, b.low, b.own_low);
    if (high < 0) return fd;
    ::close(fd);
    return high;
}

int quiet_dup(int fd) {
    const Band b = band();
    int high = move_into(fd, b.own_low, b.high);
    if (high < 0) high = move_into(fd, b.low, b.own_low);
    if (high >= 0) return high;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int quiet_child(int fd) {
    if (fd < 0) return -1;
    const Band b = band();
    const int moved = move_into(fd, b.low, b.own_low);
    ::close(fd);
    return moved;
}

namespace {
constinit thread_local std::vector<int>* OPENED_BY __attribute__((tls_model("initial-exec"))) = nullptr;
}

OpenedBy::OpenedBy(std::vector<int>& out) : previous_(OPENED_BY) { OPENED_BY = &out; }
OpenedBy::~OpenedBy() { OPENED_BY = previous_; }

void opened_by_library(int fd) {
    if (fd >= 0 && OPENED_BY != nullptr) OPENED_BY->push_back(fd);
}

int quiet_floor() {
    static const bool grown = [] {
        // Growing the descriptor table can wait for other threads (an RCU
        // grace period); grow it now, through a standard stream, while the
        // process has one thread.
        const Band b = band();
        if (b.high == 0) return false;
        for (int standard = 0; standard < 3; ++standard) {
            const int top = ::fcntl(standard, F_DUPFD_CLOEXEC, b.high - 1);
            if (top >= 0) {
                ::close(top);
                break;
            }
        }
        return true;
    }();
    (void)grown;
    return band().own_low;
}

std::optional<Identity> identify(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{.dev = st.st_dev, .ino = st.st_ino, .type = static_cast<mode_t>(st.st_mode & S_IFMT)};
}

bool still(int fd, const Identity& identity) {
    auto now = identify(fd);
    return now && *now == identity;
}

void close_if_still(int fd, const Identity& identity) {
    if (still(fd, identity)) ::close(fd);
}

void take_user_stderr() {
    if (USER_STDERR_CLAIMED.exchange(true)) return;
    const int saved = errno;
    (void)quiet_floor();
    int fd = quiet_dup(2);
    if (fd >= 0) {
        if (auto id = identify(fd)) {
            USER_STDERR.identity = *id;
            USER_STDERR.fd = fd;
        } else {
            ::close(fd);
        }
    }
    USER_STDERR_TAKEN.store(true, std::memory_order_release);
    errno = saved;
}

int user_stderr() {
    const int saved = errno;
    // Before start-up took its duplicate, the standard error is still the one the program started with.
    const bool taken = USER_STDERR_TAKEN.load(std::memory_order_acquire);
    int fd = taken ? USER_STDERR.fd : 2;
    // A program that closed ours (closing everything above 2) may still have
    // the same file as its descriptor 2; one that reused the number gets none
    // of our lines.
    if (taken && fd >= 0 && !still(fd, USER_STDERR.identity)) fd = still(2, USER_STDERR.identity) ? 2 : -1;
    errno = saved;
    return fd;
}

void write_user_stderr(const char* data, std::size_t size) {
    const int saved = errno;
    const int fd = user_stderr();
    if (fd >= 0) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    errno = saved;
}

}  // namespace brennovar::util::fd
