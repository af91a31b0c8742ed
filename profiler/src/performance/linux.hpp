// Linux-specific facts about threads: thread ids and thread states read from /proc.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "performance/types.hpp"
#include "python/thread_stack.hpp"
#include "util/fd.hpp"
#include "util/private_table.hpp"

namespace brennovar::performance::linux {

// The calling thread's kernel thread id.
ThreadId gettid();

// The CPU time of a thread of this process, through its clock (no file).
std::optional<std::uint64_t> thread_cpu_ns(ThreadId tid);

// The name of the thread on which a reader opens its files.
inline constexpr const char* FILES_THREAD_NAME = "PerformanceFile";

// Turns a thread's CPU clock into whole CPU samples, drawn where the thread
// ran. Each slice adds the share of its span that the thread ran to a
// credit. A thread on a core at the sample's instant is CPU, standing for the
// whole samples of credit it has (one at least, as long as it is less than a
// sample ahead of its clock): its CPU lands on stacks it was running and
// still adds up to its clock, and a short thread is caught in proportion to
// its life. A thread that ran but is not seen on a core (it runs in step with
// the sampler, the sampler took its core, or it waits its turn at a lock
// whenever sampled) is counted once it is a sample and a half behind, on the stack
// where it was last seen on a core: those instants place its CPU without
// bias, the stack it waits on now would not. A thread that did not run since
// the last slice is never CPU. A thread that ends hands over its clock
// (`report_thread_end`): what it still had in credit and what it ran after
// its last read are drawn where it ran. What threads never read ran, and
// the rest of threads that ended without a word, is counted by the process
// (`ProcessInfoReader::ended_samples`).
struct CpuCarry {
    static constexpr std::uint32_t MOST_AT_ONCE = 4;
    static constexpr double BEHIND = 1.5;
    struct Taken {
        std::uint32_t here = 0;          // on the stack it has at this instant
        std::uint32_t where_it_ran = 0;  // on the stack where it last ran
        bool operator==(const Taken&) const = default;
    };
    double credit = 0;
    // `on_core`: running at the sample's instant.
    // `slices`: the sampler's slices the span stands for (a child's answer
    // that comes late stands for the rounds it missed, and pays for them).
    Taken take(std::uint64_t ran_ns, std::uint64_t span_ns, bool on_core, double slices = 1.0);
};

// Called by a thread of this process as it ends (`python`: it ran Python
// code): hands its CPU clock to the readers of this process. One clock read
// and a few atomic stores, no lock and no allocation: safe on a dying thread.
void report_thread_end(bool python) noexcept;

// The state a sample shows: CPU when the thread's carry counts it;
// otherwise its state letter's class, with a runnable thread that did not
// get a core waiting. Without a clock (another process) the letter alone.
ThreadStatus sampled_status(char letter, std::optional<bool> on_cpu);

struct ThreadEntry {
    ThreadId tid = 0;
    char state = '?';
    // False only when the thread is known not to have run since the previous
    // refresh (its CPU clock stood still): nothing of it has changed since.
    bool ran = true;
    // On a core at the refresh (its clock moved between two reads).
    bool on_core = false;
    // Whether this refresh's sample of the thread counts as CPU (`CpuCarry`);
    // none when its clock cannot be read.
    std::optional<bool> on_cpu;
    // The CPU samples it stands for when it does.
    std::uint32_t cpu_samples = 0;
    // CPU samples owed on the stack where it last ran, not the one it has now.
    std::uint32_t owed_samples = 0;
    // How sure it is that its stack now is one it runs: on a core (2);
    // runnable (1), which may also be just woken where it waited; else 0.
    std::uint8_t running() const { return on_core ? 2 : state == 'R' ? 1 : 0; }
};

struct ProcessEntry {
    std::uint64_t pid = 0;
    char state = '?';
    std::vector<ThreadEntry> threads;
};

// Reads one process's state letter and its threads' from /proc. Between
// refreshes it keeps at most the main thread's stat file, in the band, checked
// before each use (a program may close every descriptor it does not know).
// The thread list is read again only when the thread count
// changed or a known thread ended, and a thread of this process whose CPU
// time has not moved since its last read has not run, so its state stands
// and its stat file is not read again; one whose clock moves between two
// reads is on a core, so runnable, and its file is not read either. For this process the thread count is
// the link count of its task directory (no file opened) and the process's
// state is its main thread's.
class ProcessInfoReader {
public:
    // `proc_root` is "/proc" except in tests.
    explicit ProcessInfoReader(std::string proc_root = "/proc");
    ~ProcessInfoReader();
    ProcessInfoReader(const ProcessInfoReader&) = delete;
    ProcessInfoReader& operator=(const ProcessInfoReader&) = delete;

    // Re-reads `pid` only; afterwards `process(pid)` is absent when it does not exist.
    void refresh_process(std::uint64_t pid);
    // The same for the calling process; its process id.
    std::uint64_t refresh_this_process();
    // Threads whose state is not wanted (the profiler's own, which run every
    // slice): only whether they still live is checked. Sorted.
    void ignore_states_of(std::vector<ThreadId> tids) { ignored_ = std::move(tids); }
    const ProcessEntry* process(std::uint64_t pid) const;
    // Reads of this process's memory; null when the system refuses them.
    const python::MemoryReader* memory();
    // Keeps the stat file of this process's main thread open, in the
    // profiler's band: the thread that runs most often is then read with no
    // file opened. Call it where no program thread can race for the lowest
    // number (start-up, on the main thread).
    void keep_main_thread_open();
    // Keeps the calling thread's scheduler file open, in the band, for
    // `note_wake`. The same rule: no program thread may race for the number.
    void keep_own_schedule_open();
    // Call as the refreshing thread wakes, before anything reads its own
    // clock. The scheduler stamps the task it takes off a core and the one it
    // puts on with one reading of the core's clock: a thread of this process
    // found runnable on the caller's core with the caller's stamp held it
    // until the caller woke and has not run since, so the next refresh counts
    // it on a core and its stack as read then is where it ran at the wake.
    // Without this, a sampler that shares a core with the program sees every
    // thread it took the core from stand still, never running.
    void note_wake();
    // Opens its files on `thread`'s private table from then on (null: here);
    // a refresh that needs no file runs on the caller.
    void open_files_on(util::PrivateTableThread* thread) { private_table_ = thread; }
    // Counts a span between refreshes as span / `slice` samples of CPU, not
    // one: for a reader refreshed when asked, not on the sampler's grid.
    void count_in_slices_of(std::uint64_t slice_ns) { slice_ns_ = slice_ns; }

    // Checks again, once the call stacks are read, that the threads the
    // refresh saw on a core ran while their stacks were read: one that
    // stopped before may have blocked where it waits, so its stack read is
    // not where it ran, and its sample is not CPU (its credit waits for an
    // instant that holds). `before_read`: each such thread's clock taken
    // just before its stack was read, sorted by thread id; a thread whose
    // clock moved from there ran at the stack read (perhaps up to the lock
    // it then blocked at, which is CPU spent there). A thread not in it (its
    // clock or its stack unread) must still be on a core.
    void confirm_on_core(std::span<const std::pair<ThreadId, std::uint64_t>> before_read);
    // This refresh's threads on a core (not yet confirmed), by thread id.
    std::vector<ThreadId> on_core_threads() const;

    // Hands back CPU samples owed to a thread of the last refresh that has
    // no stack yet known to be where it ran: they wait in its credit for an
    // instant it is seen running, or its end. False, with nothing changed,
    // when its credit would hold more than a sample beyond what it may owe.
    bool owe_later(ThreadId tid, std::uint32_t samples);

    // This process's threads that ended since the last refresh (those a
    // refresh read before), with the CPU samples each still stands for:
    // its credit and what its clock ran after its last read, as it reported
    // at its end. Whole samples, a fraction rounded up in proportion to
    // itself, so each thread gets its own CPU on average.
    struct Ended {
        ThreadId tid = 0;
        std::uint32_t samples = 0;
        // It said it never ran Python: its CPU belongs on no Python stack.
        bool native = false;
        bool operator==(const Ended&) const = default;
    };
    const std::vector<Ended>& ended() const { return ended_; }
    // The CPU samples of threads that ended and that no end report accounts
    // for, this refresh: the process's clock less its live threads' clocks,
    // less what reporting threads ran after their last read, tells what
    // threads never read ran (those that ran no Python reported and are left
    // out) and those that ended without a report; the latter add their
    // credit too (less than nothing when caught on a core more often than
    // they ran). Whole samples; the rest carries over.
    std::uint32_t ended_samples() const { return ended_samples_; }

    // Stat files read by the last refresh (benchmarks and tests).
    std::size_t stat_reads() const { return stat_reads_; }

private:
    struct Known {
        std::uint64_t cpu_ns = UNKNOWN_CPU;
        char state = '?';
        std::uint64_t counted_ns = UNKNOWN_CPU;  // the clock at the last sample
        bool on_core = false;
        bool switched_out = false;  // on a core by `note_wake`'s stamp
        CpuCarry carry;
        CpuCarry before;           // the carry before the last refresh's sample
        std::uint64_t counted = 0;  // what that sample counted of its clock
    };
    static constexpr std::uint64_t UNKNOWN_CPU = ~std::uint64_t{0};

    void refresh(std::uint64_t pid, bool own);
    void refresh_here(std::uint64_t pid, bool own);
    // The refresh when nothing but clocks must be read (the same threads, none
    // of them ran): false, with nothing changed, when a file is needed.
    bool refresh_without_files(std::uint64_t pid, bool own);
    bool list_threads(ProcessEntry& entry);
    // The state, and whether the thread ran since `known` was taken.
    std::optional<std::pair<char, bool>> thread_state(ThreadId tid, Known& known);
    bool ignored(ThreadId tid) const;
    std::optional<std::uint64_t> own_thread_count() const;
    // Decides each thread's CPU sample from what its clock moved since the last refresh.
    void count_cpu();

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
    std::vector<ThreadId> ignored_;
    std::size_t stat_reads_ = 0;
    std::uint64_t counted_at_ns_ = 0;  // monotonic time of the last refresh's clocks
    std::uint64_t slice_ns_ = 0;       // 0: each refresh is one slice
    std::uint64_t counted_span_ = 0;   // since the refresh before
    double counted_slices_ = 1.0;      // the slices that span stands for
    util::PrivateTableThread* private_table_ = nullptr;
    std::vector<std::uint64_t> clocks_;
    std::vector<char> cores_;  // parallel to `clocks_`: on a core
    std::vector<Ended> ended_;
    // Known threads found ended by the listing, until `count_cpu` prices them.
    struct Ending {
        ThreadId tid;
        double credit;
        std::uint64_t counted_ns;  // its clock at its last read
        std::optional<std::uint64_t> end_ns;  // its clock at its end, when it reported
        bool native;
    };
    std::vector<Ending> ending_;
    // Ends reported and not yet matched: their threads were still listed.
    struct Report {
        ThreadId tid;
        std::uint64_t cpu_ns;
        bool python;
    };
    std::vector<Report> reports_;
    std::uint64_t reports_read_ = 0;          // the next report to read
    std::vector<std::uint64_t> reports_late_;  // reports being written at the last read
    std::vector<ThreadId> listed_;
    void read_reports();
    // Gives the ended threads their reports; `reported_ns`: what reports
    // account for of the process's clock.
    void match_reports(std::uint64_t& reported_ns);
    std::uint64_t process_cpu_ns_ = UNKNOWN_CPU;  // this process's clock at the last refresh
    double ended_credit_ = 0;
    std::uint32_t ended_samples_ = 0;
    // The kept stat file of the main thread of `main_pid_` (-1: none).
    // With `processor`: its core, when the start of the file holds it.
    std::optional<char> read_kept_main_state(std::optional<int>* processor = nullptr);
    int main_fd_ = -1;
    // Whether a runnable thread last on core `processor` (unknown: any) may
    // hold the stamp of the last wake.
    bool may_be_switched_out(std::optional<int> processor) const {
        return wake_stamp_ && (!processor || *processor == wake_cpu_);
    }
    // Whether the thread's scheduler stamp is the last wake's.
    bool switched_out_at_wake(ThreadId tid);
    int sched_fd_ = -1;  // the refreshing thread's own scheduler file, kept
    util::fd::Identity sched_identity_;
    std::uint64_t sched_tid_ = 0;
    std::uint64_t sched_pid_ = 0;
    std::optional<std::uint64_t> wake_stamp_;  // until the next refresh
    int wake_cpu_ = -1;
    bool elsewhere_ = false;  // running on the files thread
    util::fd::Identity main_identity_;
    std::uint64_t main_pid_ = 0;
};

// A reader of this process with its own files thread, its main thread's stat
// file kept: made on the thread where profiling starts, so that the kept file
// is opened before the program can race for the lowest number.
struct OwnProcessReader {
    OwnProcessReader();
    util::PrivateTableThread files;  // first: the reader opens its files there
    ProcessInfoReader reader;
    // Held by whoever reads with it: after a reconnection the old
    // connection's thread may still be answering, and neither the reader nor
    // its files thread takes two callers at once.
    std::mutex in_use;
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
// The core a stat line's thread last ran on (its 39th field).
std::optional<int> parse_stat_processor(std::string_view stat);
// The scheduler stamp of a /proc sched file, in nanoseconds.
std::optional<std::uint64_t> parse_exec_start(std::string_view sched);

}  // namespace brennovar::performance::linux
