#include "performance/linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <unordered_set>

#include "util/fd.hpp"

namespace brennovar::performance::linux {

ThreadId gettid() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

std::optional<char> parse_stat_state(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
    return stat[close + 2];
}

std::optional<std::uint64_t> parse_stat_num_threads(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Fields 3 (state) to 19 come first; num_threads is field 20.
    for (int field = 3; field < 20; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (++digits > 18) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return n;
}

ProcessInfoReader::ProcessInfoReader(std::string proc_root) : root_(std::move(proc_root)) { (void)util::fd::quiet_floor(); }

ProcessInfoReader::~ProcessInfoReader() { close_all(); }

void ProcessInfoReader::close_all() {
    if (stat_fd_ >= 0) ::close(stat_fd_);
    if (task_dir_fd_ >= 0) ::close(task_dir_fd_);
    for (auto& [tid, fd] : thread_fds_)
        if (fd >= 0) ::close(fd);
    stat_fd_ = task_dir_fd_ = -1;
    thread_fds_.clear();
    thread_count_ = 0;
}

namespace {

// Enough for the fields up to the thread count (the command name is at most 64 bytes).
constexpr std::size_t STAT_PREFIX = 512;

std::optional<std::string_view> pread_stat(int fd, char (&buffer)[STAT_PREFIX]) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return std::string_view(buffer, static_cast<std::size_t>(n));
}

}  // namespace

namespace {

std::string stat_path(ThreadId tid) { return std::to_string(tid) + "/stat"; }

std::optional<char> pread_state(int fd) {
    char buffer[STAT_PREFIX];
    const auto stat = pread_stat(fd, buffer);
    if (!stat) return std::nullopt;
    return parse_stat_state(*stat);
}

}  // namespace

// Reads through the kept file, opening it when needed; a kept file that no
// longer answers (its thread ended, the id may be reused) is opened once more.
std::optional<char> ProcessInfoReader::read_state(int& fd, int dir_fd, const char* relative) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd < 0) {
            fd = util::fd::quiet(::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC));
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
    ProcessEntry entry;
    if (entry_) entry = std::move(*entry_);
    entry_.reset();
    if (pid != pid_ || task_dir_fd_ < 0) {
        close_all();
        entry.threads.clear();
        pid_ = pid;
        const std::string dir = root_ + "/" + std::to_string(pid);
        stat_fd_ = util::fd::quiet(::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
        task_dir_fd_ = util::fd::quiet(::open((dir + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (stat_fd_ < 0 || task_dir_fd_ < 0) {
            close_all();
            errno = saved_errno;
            return;
        }
    }
    char buffer[STAT_PREFIX];
    const auto stat = pread_stat(stat_fd_, buffer);
    const auto state = stat ? parse_stat_state(*stat) : std::nullopt;
    if (!state) {
        close_all();
        errno = saved_errno;
        return;
    }
    const auto thread_count = parse_stat_num_threads(*stat);
    entry.pid = pid;
    entry.state = *state;

    // Same thread count and every kept file still answering: the same threads
    // (a thread that ended makes its file fail), so the listing is skipped.
    bool same_threads = thread_count && *thread_count == thread_count_ &&
                        entry.threads.size() == thread_fds_.size() && !entry.threads.empty();
    if (same_threads) {
        for (auto& t : entry.threads) {
            int& fd = thread_fds_[t.tid];
            std::optional<char> s;
            if (fd >= 0) {
                s = pread_state(fd);
            } else {
                int once = -1;
                s = read_state(once, task_dir_fd_, stat_path(t.tid).c_str());
                if (once >= 0) ::close(once);
            }
            if (!s) {
                same_threads = false;
                break;
            }
            t.state = *s;
        }
    }
    if (!same_threads) {
        entry.threads.clear();
        list_threads(entry);
    }
    thread_count_ = thread_count.value_or(0);
    entry_ = std::move(entry);
    errno = saved_errno;
}

void ProcessInfoReader::list_threads(ProcessEntry& entry) {
    if (dirents_.empty()) dirents_.resize(32768);
    seen_.clear();
    std::size_t kept = 0;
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
            auto [it, inserted] = thread_fds_.try_emplace(tid, -1);
            const auto s = read_state(it->second, task_dir_fd_, stat_path(tid).c_str());
            if (!s) {
                thread_fds_.erase(it);
                continue;  // ended between the listing and the read
            }
            // Files are kept open for a bounded number of threads only, so that
            // a program with many threads keeps its own descriptors.
            if (it->second >= 0) {
                if (kept < MAX_KEPT_THREAD_FILES) {
                    ++kept;
                } else {
                    ::close(it->second);
                    it->second = -1;
                }
            }
            seen_.insert(tid);
            entry.threads.push_back({tid, *s});
        }
    }
    for (auto it = thread_fds_.begin(); it != thread_fds_.end();) {
        if (!seen_.contains(it->first)) {
            if (it->second >= 0) ::close(it->second);
            it = thread_fds_.erase(it);
        } else {
            ++it;
        }
    }
}

const python::MemoryReader* ProcessInfoReader::memory() {
    if (!memory_) {
        auto opened = python::MemoryReader::new_(&util::fd::quiet);
        if (!opened) return nullptr;
        memory_.emplace(std::move(*opened));
    }
    return &*memory_;
}

const ProcessEntry* ProcessInfoReader::process(std::uint64_t pid) const {
    if (!entry_ || entry_->pid != pid) return nullptr;
    return &*entry_;
}

ThreadStatuses get_thread_statuses(const ProcessEntry& process) {
    ThreadStatuses out;
    out.reserve(process.threads.size() + 1);
    for (const auto& t : process.threads) out.emplace_back(t.tid, thread_status_from_letter(t.state));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Later duplicates would be a reader fault; keep the first of each id.
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              out.end());
    const auto it = std::lower_bound(out.begin(), out.end(), process.pid,
                                     [](const auto& e, ThreadId tid) { return e.first < tid; });
    const ThreadStatus own = thread_status_from_letter(process.state);
    if (it != out.end() && it->first == process.pid) it->second = own;
    else out.insert(it, {process.pid, own});
    return out;
}

std::optional<ThreadStatus> find_status(const ThreadStatuses& statuses, ThreadId tid) {
    const auto it = std::lower_bound(statuses.begin(), statuses.end(), tid,
                                     [](const auto& e, ThreadId t) { return e.first < t; });
    if (it == statuses.end() || it->first != tid) return std::nullopt;
    return it->second;
}

}  // namespace brennovar::performance::linux
