#include "performance/linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace brennovar::performance::linux {

ThreadId gettid() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

std::optional<char> parse_stat_state(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
    return stat[close + 2];
}

ProcessInfoReader::ProcessInfoReader(std::string proc_root) : root_(std::move(proc_root)) {}

ProcessInfoReader::~ProcessInfoReader() { close_all(); }

void ProcessInfoReader::close_all() {
    if (stat_fd_ >= 0) ::close(stat_fd_);
    if (task_dir_fd_ >= 0) ::close(task_dir_fd_);
    for (auto& [tid, fd] : thread_fds_) ::close(fd);
    stat_fd_ = task_dir_fd_ = -1;
    thread_fds_.clear();
}

namespace {

// A stat line fits easily: the state comes right after the command name (at most 64 bytes).
constexpr std::size_t STAT_PREFIX = 512;

std::optional<char> pread_state(int fd) {
    char buffer[STAT_PREFIX];
    ssize_t n;
    do {
        n = ::pread(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return parse_stat_state(std::string_view(buffer, static_cast<std::size_t>(n)));
}

}  // namespace

// Reads through the kept file, opening it when needed; a kept file that no
// longer answers (its thread ended, the id may be reused) is opened once more.
std::optional<char> ProcessInfoReader::read_state(int& fd, int dir_fd, const char* relative) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd < 0) {
            fd = ::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::nullopt;
        }
        if (auto s = pread_state(fd)) return s;
        ::close(fd);
        fd = -1;
    }
    return std::nullopt;
}

void ProcessInfoReader::refresh_process(std::uint64_t pid) {
    const int saved_errno = errno;
    entry_.reset();
    if (pid != pid_ || task_dir_fd_ < 0) {
        close_all();
        pid_ = pid;
        const std::string dir = root_ + "/" + std::to_string(pid);
        stat_fd_ = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        task_dir_fd_ = ::open((dir + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (stat_fd_ < 0 || task_dir_fd_ < 0) {
            close_all();
            errno = saved_errno;
            return;
        }
    }
    const auto state = pread_state(stat_fd_);
    if (!state) {
        close_all();
        errno = saved_errno;
        return;
    }
    ProcessEntry entry;
    entry.pid = pid;
    entry.state = *state;

    if (dirents_.empty()) dirents_.resize(32768);
    std::unordered_set<ThreadId> seen;
    ::lseek(task_dir_fd_, 0, SEEK_SET);
    while (true) {
        const long n = ::syscall(SYS_getdents64, task_dir_fd_, dirents_.data(), dirents_.size());
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(dirents_.data() + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] < '0' || name[0] > '9') continue;
            const ThreadId tid = std::strtoull(name, nullptr, 10);
            char relative[300];
            std::snprintf(relative, sizeof relative, "%s/stat", name);
            auto [it, inserted] = thread_fds_.try_emplace(tid, -1);
            const auto s = read_state(it->second, task_dir_fd_, relative);
            if (!s) {
                thread_fds_.erase(it);
                continue;  // ended between the listing and the read
            }
            seen.insert(tid);
            entry.threads.push_back({tid, *s});
        }
    }
    for (auto it = thread_fds_.begin(); it != thread_fds_.end();) {
        if (!seen.contains(it->first)) {
            if (it->second >= 0) ::close(it->second);
            it = thread_fds_.erase(it);
        } else {
            ++it;
        }
    }
    entry_ = std::move(entry);
    errno = saved_errno;
}

const ProcessEntry* ProcessInfoReader::process(std::uint64_t pid) const {
    if (!entry_ || entry_->pid != pid) return nullptr;
    return &*entry_;
}

std::map<ThreadId, ThreadStatus> get_thread_statuses(const ProcessEntry& process) {
    std::map<ThreadId, ThreadStatus> out;
    for (const auto& t : process.threads) out[t.tid] = thread_status_from_letter(t.state);
    out[process.pid] = thread_status_from_letter(process.state);
    return out;
}

}  // namespace brennovar::performance::linux
