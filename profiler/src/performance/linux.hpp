// Linux-specific facts about threads: thread ids and thread states read from /proc.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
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

// Reads one process's state letter and its threads' from /proc. It keeps no
// descriptor between refreshes (a program may close every descriptor it does
// not know). The thread list is read again only when the thread count
// changed or a known thread ended, and a thread of this process whose CPU
// time has not moved since its last read has not run, so its state stands
// and its stat file is not read again.
class ProcessInfoReader {
public:
    // `proc_root` is "/proc" except in tests.
    explicit ProcessInfoReader(std::string proc_root = "/proc");
    ProcessInfoReader(const ProcessInfoReader&) = delete;
    ProcessInfoReader& operator=(const ProcessInfoReader&) = delete;

    // Re-reads `pid` only; afterwards `process(pid)` is absent when it does not exist.
    void refresh_process(std::uint64_t pid);
    const ProcessEntry* process(std::uint64_t pid) const;
    // Reads of this process's memory; null when the system refuses them.
    const python::MemoryReader* memory();

    // Stat files read by the last refresh (benchmarks and tests).
    std::size_t stat_reads() const { return stat_reads_; }

private:
    struct Known {
        std::uint64_t cpu_ns = UNKNOWN_CPU;
        char state = '?';
    };
    static constexpr std::uint64_t UNKNOWN_CPU = ~std::uint64_t{0};

    bool list_threads(ProcessEntry& entry);
    std::optional<char> thread_state(ThreadId tid, Known& known);

    std::string root_;
    // The file system of the root: a number the program closed and reused holds a file of another.
    dev_t root_dev_ = 0;
    std::uint64_t pid_ = 0;
    bool own_ = false;
    std::vector<char> dirents_;
    std::uint64_t thread_count_ = 0;
    std::optional<ProcessEntry> entry_;
    // Parallel to the entry's threads.
    std::vector<Known> known_;
    std::unordered_map<ThreadId, Known> previous_;
    std::size_t stat_reads_ = 0;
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
