// Linux-specific facts about threads: thread ids and thread states read from /proc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "performance/types.hpp"
#include "python/thread_stack.hpp"

namespace brennovar::performance::linux {

// The calling thread's kernel thread id.
ThreadId gettid();

struct ThreadEntry {
    ThreadId tid = 0;
    char state = '?';
};

struct ProcessEntry {
    std::uint64_t pid = 0;
    char state = '?';
    std::vector<ThreadEntry> threads;
};

// Reads one process's state letter and its threads' from /proc. The files stay
// open from one refresh to the next and are re-read from offset 0, so a
// refresh costs one directory listing and one read per thread.
class ProcessInfoReader {
public:
    static constexpr std::size_t MAX_KEPT_THREAD_FILES = 256;

    // `proc_root` is "/proc" except in tests.
    explicit ProcessInfoReader(std::string proc_root = "/proc");
    ~ProcessInfoReader();
    ProcessInfoReader(const ProcessInfoReader&) = delete;
    ProcessInfoReader& operator=(const ProcessInfoReader&) = delete;

    // Re-reads `pid` only; afterwards `process(pid)` is absent when it does not exist.
    void refresh_process(std::uint64_t pid);
    const ProcessEntry* process(std::uint64_t pid) const;
    // This process's memory, opened on first use and closed with the reader.
    const python::MemoryReader* memory();

private:
    void close_all();
    void list_threads(ProcessEntry& entry);
    std::optional<char> read_state(int& fd, int dir_fd, const char* relative);

    std::string root_;
    std::uint64_t pid_ = 0;
    int stat_fd_ = -1;
    int task_dir_fd_ = -1;
    std::unordered_map<ThreadId, int> thread_fds_;
    std::vector<char> dirents_;
    std::uint64_t thread_count_ = 0;
    std::unordered_set<ThreadId> seen_;
    std::optional<ProcessEntry> entry_;
    std::optional<python::MemoryReader> memory_;
};

// (thread id, status) for every thread of the entry, sorted by thread id (a
// flat map); the process's own state is stored under the thread id equal to
// the process id.
using ThreadStatuses = std::vector<std::pair<ThreadId, ThreadStatus>>;
ThreadStatuses get_thread_statuses(const ProcessEntry& process);
// The status of `tid`, or none.
std::optional<ThreadStatus> find_status(const ThreadStatuses& statuses, ThreadId tid);

// The state letter of a /proc stat line: the first field after the last ')'.
std::optional<char> parse_stat_state(std::string_view stat);
// The thread count of a process's stat line (its 20th field).
std::optional<std::uint64_t> parse_stat_num_threads(std::string_view stat);

}  // namespace brennovar::performance::linux
