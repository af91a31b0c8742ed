#include "performance/linux.hpp"

#include "memory/thread_state.hpp"
#include "util/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

namespace brennovar::performance::linux {

ThreadId gettid() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

std::optional<char> parse_stat_state(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
    return stat[close + 2];
}

namespace {

// A stat line from its field `n` on (fields counted from 1, the name's
// closing parenthesis ending field 2), or nothing when the text stops first.
std::optional<std::string_view> stat_from_field(std::string_view stat, int n) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3; field <= n; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        if (field == n) break;
        const auto end = rest.find(' ');
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return rest;
}

}  // namespace

// The core a thread last ran on (field 39), when the text holds all of it.
std::optional<int> parse_stat_processor(std::string_view stat) {
    const auto field = stat_from_field(stat, 39);
    if (!field) return std::nullopt;
    const std::string_view rest = *field;
    int n = 0;
    std::size_t digits = 0;
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 9; ++digits)
        n = n * 10 + (rest[digits] - '0');
    // A number cut by the end of the text is not the number.
    if (digits == 0 || digits >= rest.size() || rest[digits] != ' ') return std::nullopt;
    return n;
}

// A task's scheduler stamp ("se.exec_start", milliseconds with six
// decimals) in nanoseconds.
std::optional<std::uint64_t> parse_exec_start(std::string_view sched) {
    constexpr std::string_view KEY = "\nse.exec_start";
    const auto at = sched.find(KEY);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = sched.substr(at + KEY.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::uint64_t whole = 0, fraction = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < 18 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        whole = whole * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    if (i == 0 || i + 7 >= rest.size() || rest[i] != '.') return std::nullopt;
    for (std::size_t d = 1; d <= 6; ++d) {
        const char c = rest[i + d];
        if (c < '0' || c > '9') return std::nullopt;
        fraction = fraction * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (rest[i + 7] != '\n') return std::nullopt;
    return whole * 1'000'000 + fraction;
}

std::optional<std::uint64_t> parse_stat_num_threads(std::string_view stat) {
    const auto field = stat_from_field(stat, 20);
    if (!field) return std::nullopt;
    const std::string_view rest = *field;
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

namespace {

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Thread ends, reported by the dying threads: a ring that every reader of
// this process reads from its own position. A slot's sequence is its index
// plus one once written, 0 while being written; a reader that finds another
// number was lapped (the report is lost to the process's count) or is early.
constexpr std::uint64_t ENDS_KEPT = 1024;
struct EndSlot {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> tid{0};  // shifted left once; the low bit: ran Python
    std::atomic<std::uint64_t> cpu_ns{0};
};
constinit EndSlot END_SLOTS[ENDS_KEPT];
constinit std::atomic<std::uint64_t> ENDS_WRITTEN{0};

enum class SlotRead { Done, Early, Lost };
SlotRead read_end(std::uint64_t index, std::uint64_t& tid, std::uint64_t& cpu_ns) {
    EndSlot& slot = END_SLOTS[index % ENDS_KEPT];
    const std::uint64_t first = slot.sequence.load(std::memory_order_acquire);
    if (first != index + 1) return first > index + 1 ? SlotRead::Lost : SlotRead::Early;
    tid = slot.tid.load(std::memory_order_relaxed);
    cpu_ns = slot.cpu_ns.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.sequence.load(std::memory_order_relaxed) == first ? SlotRead::Done : SlotRead::Lost;
}

// A number in [0, 1) drawn from the values given, for rounding without a bias.
double uniform_of(std::uint64_t a, std::uint64_t b) {
    std::uint64_t z = a * 0x9E3779B97F4A7C15ull ^ b;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
}

}  // namespace

void report_thread_end(bool python) noexcept {
    const int saved_errno = errno;
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) {
        const std::uint64_t cpu =
            static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
        const std::uint64_t index = ENDS_WRITTEN.fetch_add(1, std::memory_order_relaxed);
        EndSlot& slot = END_SLOTS[index % ENDS_KEPT];
        slot.sequence.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.tid.store(gettid() << 1 | (python ? 1 : 0), std::memory_order_relaxed);
        slot.cpu_ns.store(cpu, std::memory_order_relaxed);
        slot.sequence.store(index + 1, std::memory_order_release);
    }
    errno = saved_errno;
}

CpuCarry::Taken CpuCarry::take(std::uint64_t ran_ns, std::uint64_t span_ns, bool on_core, double slices) {
    if (ran_ns == 0) return {};
    // A clock a little ahead of the span (or a first sample that counts the
    // thread's whole life) is one full sample per slice at most.
    credit += slices * (span_ns == 0 ? 1.0 : std::min(1.0, static_cast<double>(ran_ns) / static_cast<double>(span_ns)));
    const double most = MOST_AT_ONCE * std::max(1.0, std::ceil(slices));
    if (!on_core) {
        if (credit < BEHIND) return {};
        // A late answer pays for every slice it stands for, down to less
        // than the threshold.
        const double owed = std::min(most, std::floor(credit - BEHIND) + 1.0);
        credit -= owed;
        return {0, static_cast<std::uint32_t>(owed)};
    }
    if (credit <= -1.0) return {};
    const auto samples = static_cast<std::uint32_t>(std::clamp(std::round(credit), 1.0, most));
    credit -= samples;
    return {samples, 0};
}

ThreadStatus sampled_status(char letter, std::optional<bool> on_cpu) {
    const ThreadStatus status = thread_status_from_letter(letter);
    if (!on_cpu) return status;
    if (*on_cpu) return ThreadStatus::Running;
    return status == ThreadStatus::Running ? ThreadStatus::Waiting : status;
}

ProcessInfoReader::ProcessInfoReader(std::string proc_root)
    : root_(std::move(proc_root)),
      counted_at_ns_(monotonic_ns()),
      reports_read_(ENDS_WRITTEN.load(std::memory_order_acquire)) {
    struct stat st {};
    if (::stat(root_.c_str(), &st) == 0) root_dev_ = st.st_dev;
}

namespace {

// Enough for the fields up to the thread count (the command name is at most 64 bytes).
constexpr std::size_t STAT_PREFIX = 512;

// Opens with the lowest free number, which a program closing its descriptors
// may close and reuse for a file of its own at any moment: nothing is read
// from it or closed on it unless it still is the file opened here.
int open_own(const char* path, int flags, dev_t root_dev, util::fd::Identity& identity) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    const auto id = util::fd::identify(fd);
    if (!id || id->dev != root_dev) return -1;  // already the program's: leave it alone
    identity = *id;
    return fd;
}

// Opens, reads the start of, and closes one file: nothing stays open for the
// program to close under us.
// The start of an open stat file, read afresh.
std::optional<std::string_view> read_stat_prefix(int fd, char (&buffer)[STAT_PREFIX]) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, sizeof buffer, 0);  // never moves an offset that may be the program's
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return std::string_view(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string_view> read_stat(const char* path, dev_t root_dev, char (&buffer)[STAT_PREFIX]) {
    util::fd::Identity identity;
    const int fd = open_own(path, O_RDONLY, root_dev, identity);
    if (fd < 0) return std::nullopt;
    const auto stat = read_stat_prefix(fd, buffer);
    util::fd::close_if_still(fd, identity);
    return stat;
}

}  // namespace

std::optional<std::uint64_t> thread_cpu_ns(ThreadId tid) {
    // The kernel's per-thread scheduler clock: ~tid << 3, per-thread bit, SCHED.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<clockid_t>(tid) << 3) | 4 | 2);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {

// A thread that is running has its clock brought up to date by every read:
// a second read that moved says it is on a core now (its new clock), with no
// file to read. A runnable thread waiting for a core stands still.
std::optional<std::uint64_t> on_core(ThreadId tid, std::uint64_t first) {
    const auto again = thread_cpu_ns(tid);
    if (!again || *again <= first) return std::nullopt;
    return again;
}

}  // namespace

OwnProcessReader::OwnProcessReader()
    : files(FILES_THREAD_NAME, [] { memory::thread_state::prevent_tracking().forever(); }) {
    reader.open_files_on(&files);
    reader.keep_main_thread_open();
}

bool ProcessInfoReader::ignored(ThreadId tid) const {
    return std::binary_search(ignored_.begin(), ignored_.end(), tid);
}

ProcessInfoReader::~ProcessInfoReader() {
    if (main_fd_ >= 0 && main_pid_ == static_cast<std::uint64_t>(::getpid()))
        util::fd::close_if_still(main_fd_, main_identity_);
    if (sched_fd_ >= 0 && sched_pid_ == static_cast<std::uint64_t>(::getpid()))
        util::fd::close_if_still(sched_fd_, sched_identity_);
}

void ProcessInfoReader::keep_main_thread_open() {
    if (root_ != "/proc" || main_fd_ >= 0) return;
    const int saved_errno = errno;
    const auto pid = static_cast<unsigned long long>(::getpid());
    char path[320];
    const int n = std::snprintf(path, sizeof path, "/proc/%llu/task/%llu/stat", pid, pid);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return;
    util::fd::quiet_floor();
    util::fd::Identity identity;
    const int opened = open_own(path, O_RDONLY, root_dev_, identity);
    if (opened >= 0) {
        const int kept = util::fd::quiet(opened);
        if (kept >= util::fd::band().low && kept >= 0) {
            main_fd_ = kept;
            main_identity_ = identity;
            main_pid_ = pid;
        } else {
            ::close(opened);  // no room in the band: not kept among the program's numbers
        }
    }
    errno = saved_errno;
}

std::optional<char> ProcessInfoReader::read_kept_main_state(std::optional<int>* processor) {
    if (main_fd_ < 0 || main_pid_ != pid_) return std::nullopt;
    if (!util::fd::still(main_fd_, main_identity_)) {
        main_fd_ = -1;  // the program closed it, perhaps reusing the number: not ours to close
        return std::nullopt;
    }
    char buffer[STAT_PREFIX];
    const auto stat = read_stat_prefix(main_fd_, buffer);
    if (!stat) return std::nullopt;
    ++stat_reads_;
    if (processor) *processor = parse_stat_processor(*stat);
    return parse_stat_state(*stat);
}

void ProcessInfoReader::keep_own_schedule_open() {
    if (root_ != "/proc" || sched_fd_ >= 0) return;
    const int saved_errno = errno;
    util::fd::quiet_floor();
    util::fd::Identity identity;
    const int opened = open_own("/proc/thread-self/sched", O_RDONLY, root_dev_, identity);
    if (opened >= 0) {
        const int kept = util::fd::quiet(opened);
        if (kept >= util::fd::band().low && kept >= 0) {
            sched_fd_ = kept;
            sched_identity_ = identity;
            sched_tid_ = gettid();
            sched_pid_ = static_cast<std::uint64_t>(::getpid());
        } else {
            ::close(opened);
        }
    }
    errno = saved_errno;
}

void ProcessInfoReader::note_wake() {
    wake_stamp_.reset();
    if (sched_fd_ < 0) return;
    const int saved_errno = errno;
    // Another thread's, or a forked child's copy: not this thread's file.
    if (sched_tid_ != gettid()) {
        errno = saved_errno;
        return;
    }
    if (!util::fd::still(sched_fd_, sched_identity_)) {
        sched_fd_ = -1;  // the program closed it, perhaps reusing the number: not ours to close
        errno = saved_errno;
        return;
    }
    char buffer[STAT_PREFIX];
    const auto sched = read_stat_prefix(sched_fd_, buffer);
    const int cpu = ::sched_getcpu();
    if (sched && cpu >= 0) {
        wake_stamp_ = parse_exec_start(*sched);
        wake_cpu_ = cpu;
    }
    errno = saved_errno;
}

bool ProcessInfoReader::switched_out_at_wake(ThreadId tid) {
    char path[320];
    const int n = std::snprintf(path, sizeof path, "%s/%llu/task/%llu/sched", root_.c_str(),
                                static_cast<unsigned long long>(pid_), static_cast<unsigned long long>(tid));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    char buffer[STAT_PREFIX];
    const auto sched = read_stat(path, root_dev_, buffer);
    const auto stamp = sched ? parse_exec_start(*sched) : std::nullopt;
    return stamp && wake_stamp_ && *stamp == *wake_stamp_;
}

std::optional<std::pair<char, bool>> ProcessInfoReader::thread_state(ThreadId tid, Known& known) {
    const std::optional<std::uint64_t> cpu = own_ ? thread_cpu_ns(tid) : std::nullopt;
    const bool ran = !cpu || *cpu != known.cpu_ns;
    known.on_core = false;
    known.switched_out = false;
    if (!ran && known.state != '?') return std::pair{known.state, false};
    if (cpu && ignored(tid)) {
        known.cpu_ns = *cpu;
        return std::pair{known.state, ran};
    }
    if (const auto again = cpu ? on_core(tid, *cpu) : std::nullopt) {
        known.cpu_ns = *again;
        known.state = 'R';
        known.on_core = true;
        return std::pair{'R', true};
    }
    if (own_ && cpu && tid == pid_ && !elsewhere_) {
        std::optional<int> processor;
        const auto state = read_kept_main_state(&processor);
        if (state && !(*state == 'R' && may_be_switched_out(processor))) {
            known.cpu_ns = *cpu;
            known.state = *state;
            return std::pair{*state, true};
        }
    }
    char path[320];
    const int n = std::snprintf(path, sizeof path, "%s/%llu/task/%llu/stat", root_.c_str(),
                                static_cast<unsigned long long>(pid_), static_cast<unsigned long long>(tid));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return std::nullopt;
    char buffer[STAT_PREFIX];
    ++stat_reads_;
    const auto stat = read_stat(path, root_dev_, buffer);
    const auto state = stat ? parse_stat_state(*stat) : std::nullopt;
    if (!state) return std::nullopt;
    known.cpu_ns = cpu.value_or(UNKNOWN_CPU);
    known.state = *state;
    if (own_ && cpu && *state == 'R' && may_be_switched_out(parse_stat_processor(*stat)) &&
        switched_out_at_wake(tid)) {
        known.on_core = true;
        known.switched_out = true;
    }
    return std::pair{*state, true};
}

std::optional<std::uint64_t> ProcessInfoReader::own_thread_count() const {
    // The task directory links one entry per thread besides "." and "..".
    char path[320];
    const int n = std::snprintf(path, sizeof path, "%s/%llu/task", root_.c_str(), static_cast<unsigned long long>(pid_));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return std::nullopt;
    struct stat st {};
    if (::stat(path, &st) != 0 || st.st_dev != root_dev_ || st.st_nlink < 3) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_nlink) - 2;
}

void ProcessInfoReader::refresh_process(std::uint64_t pid) {
    refresh(pid, pid == static_cast<std::uint64_t>(::getpid()));
}

std::uint64_t ProcessInfoReader::refresh_this_process() {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    refresh(pid, true);
    return pid;
}

void ProcessInfoReader::refresh(std::uint64_t pid, bool own) {
    ended_.clear();
    ending_.clear();
    ended_samples_ = 0;
    // A wake's stamp holds for the refresh that follows it only.
    struct Spent {
        std::optional<std::uint64_t>& stamp;
        ~Spent() { stamp.reset(); }
    } spent{wake_stamp_};
    if (!own) wake_stamp_.reset();
    if (!private_table_) return refresh_here(pid, own);
    // Waking the files thread costs more than a slice of idle threads.
    const int saved_errno = errno;
    if (refresh_without_files(pid, own)) return;
    errno = saved_errno;
    // The kept file is not in the files thread's table.
    auto read = [&] {
        elsewhere_ = true;
        refresh_here(pid, own);
        elsewhere_ = false;
    };
    private_table_->run(read);
}

bool ProcessInfoReader::refresh_without_files(std::uint64_t pid, bool own) {
    if (!own || root_ != "/proc" || pid != pid_ || !entry_ || entry_->pid != pid || entry_->threads.empty() ||
        entry_->threads.size() != known_.size())
        return false;
    const int saved_errno = errno;
    const auto count = own_thread_count();
    if (!count || *count != thread_count_) return false;
    auto& threads = entry_->threads;
    clocks_.resize(threads.size());
    cores_.assign(threads.size(), 0);
    std::optional<char> process_state;
    std::optional<std::size_t> main_ran;  // the main thread, read through its kept file
    for (std::size_t i = 0; i < threads.size(); ++i) {
        const auto cpu = thread_cpu_ns(threads[i].tid);
        if (!cpu) return false;
        clocks_[i] = *cpu;
        if (ignored(threads[i].tid)) continue;
        const bool ran = *cpu != known_[i].cpu_ns || known_[i].state == '?';
        if (ran) {
            // A thread on a core is runnable: no file says more.
            if (const auto again = on_core(threads[i].tid, *cpu)) {
                clocks_[i] = *again;
                cores_[i] = 1;
            } else if (threads[i].tid != pid || main_fd_ < 0 || main_pid_ != pid) {
                return false;
            } else {
                main_ran = i;
            }
        }
        if (threads[i].tid == pid) process_state = cores_[i] ? 'R' : known_[i].state;
    }
    if (!process_state) return false;
    stat_reads_ = 0;
    if (main_ran) {
        std::optional<int> processor;
        process_state = read_kept_main_state(&processor);
        if (!process_state || (*process_state == 'R' && may_be_switched_out(processor))) return false;
        known_[*main_ran].state = *process_state;
    }
    own_ = true;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].ran = clocks_[i] != known_[i].cpu_ns || (main_ran && i == *main_ran);
        if (cores_[i]) known_[i].state = 'R';
        known_[i].on_core = cores_[i] != 0;
        known_[i].switched_out = false;
        threads[i].on_core = cores_[i] != 0;
        threads[i].state = known_[i].state;
        known_[i].cpu_ns = clocks_[i];
    }
    entry_->state = *process_state;
    count_cpu();
    errno = saved_errno;
    return true;
}

void ProcessInfoReader::refresh_here(std::uint64_t pid, bool own) {
    const int saved_errno = errno;
    stat_reads_ = 0;
    ProcessEntry entry;
    if (entry_) entry = std::move(*entry_);
    entry_.reset();
    if (pid != pid_) {
        entry.threads.clear();
        known_.clear();
        thread_count_ = 0;
        pid_ = pid;
        process_cpu_ns_ = UNKNOWN_CPU;
        // Reports from before a fork are the parent's threads'.
        reports_.clear();
        reports_late_.clear();
        reports_read_ = ENDS_WRITTEN.load(std::memory_order_acquire);
    }
    const auto lost = [&] {
        known_.clear();
        thread_count_ = 0;
        process_cpu_ns_ = UNKNOWN_CPU;  // every thread counts its whole clock again
        errno = saved_errno;
    };
    own_ = own && root_ == "/proc";
    char buffer[STAT_PREFIX];
    // The process's own stat file, for its state and thread count.
    const auto read_process_stat = [&]() -> std::optional<std::string_view> {
        char path[320];
        const int n =
            std::snprintf(path, sizeof path, "%s/%llu/stat", root_.c_str(), static_cast<unsigned long long>(pid));
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return std::nullopt;
        return read_stat(path, root_dev_, buffer);
    };
    std::optional<char> process_state;
    std::optional<std::uint64_t> thread_count = own_ ? own_thread_count() : std::nullopt;
    if (!thread_count) {
        const auto stat = read_process_stat();
        process_state = stat ? parse_stat_state(*stat) : std::nullopt;
        if (!process_state) return lost();
        thread_count = parse_stat_num_threads(*stat);
    }
    entry.pid = pid;

    // Same thread count and every known thread still answering: the same
    // threads (a thread that ended fails), so the listing is skipped.
    bool same_threads = thread_count && *thread_count == thread_count_ && !entry.threads.empty() &&
                        entry.threads.size() == known_.size();
    if (same_threads) {
        for (std::size_t i = 0; i < entry.threads.size(); ++i) {
            const auto s = thread_state(entry.threads[i].tid, known_[i]);
            if (!s) {
                same_threads = false;
                break;
            }
            entry.threads[i].state = s->first;
            entry.threads[i].ran = s->second;
            entry.threads[i].on_core = known_[i].on_core;
        }
    }
    if (!same_threads && !list_threads(entry)) return lost();
    if (!process_state) {
        // The process's state is its main thread's.
        for (const auto& t : entry.threads)
            if (t.tid == pid) process_state = t.state;
        if (!process_state || *process_state == '?') {
            const auto stat = read_process_stat();
            process_state = stat ? parse_stat_state(*stat) : std::nullopt;
            if (!process_state) return lost();
        }
    }
    entry.state = *process_state;
    thread_count_ = thread_count.value_or(0);
    entry_ = std::move(entry);
    count_cpu();
    errno = saved_errno;
}

void ProcessInfoReader::count_cpu() {
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t span = now > counted_at_ns_ ? now - counted_at_ns_ : 0;
    counted_at_ns_ = now;
    const double slices = slice_ns_ != 0 ? static_cast<double>(span) / static_cast<double>(slice_ns_) : 1.0;
    counted_span_ = span;
    counted_slices_ = slices;
    auto& threads = entry_->threads;
    // What threads that ended ran after their last read, or in their whole
    // life when never read, as their own reports say: not the process's to count.
    std::uint64_t reported_ns = 0;
    if (own_) match_reports(reported_ns);
    std::optional<std::uint64_t> process_cpu;
    if (own_) {
        timespec ts{};
        if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0)
            process_cpu = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }
    // What the live threads ran since the last refresh; unknown with a thread's clock.
    bool live_known = process_cpu && process_cpu_ns_ != UNKNOWN_CPU;
    std::uint64_t live_ran = 0;
    for (std::size_t i = 0; i < threads.size() && i < known_.size(); ++i) {
        Known& k = known_[i];
        if (!own_ || k.cpu_ns == UNKNOWN_CPU) {
            threads[i].on_cpu.reset();
            threads[i].cpu_samples = 0;
            live_known = false;
            continue;
        }
        // A thread first seen (or a reused id) counts its clock from its start.
        const std::uint64_t ran =
            k.counted_ns != UNKNOWN_CPU && k.cpu_ns >= k.counted_ns ? k.cpu_ns - k.counted_ns : k.cpu_ns;
        k.counted_ns = k.cpu_ns;
        live_ran += ran;
        k.before = k.carry;
        k.counted = ran;
        // A child's answers come when it gets a core, not on the grid: a
        // thread runnable then was preempted in the code it stands in, and
        // pays there too, so that little is owed when the process ends.
        const bool running = threads[i].on_core || (slice_ns_ != 0 && threads[i].state == 'R');
        const auto taken = k.carry.take(ran, span, running, slices);
        threads[i].cpu_samples = taken.here;
        threads[i].owed_samples = taken.where_it_ran;
        threads[i].on_cpu = taken.here != 0;
    }
    // A thread that reported its end is drawn where it ran: its credit and
    // what it ran after its last read. One that ran no Python has no place
    // among the Python stacks.
    for (const Ending& e : ending_) {
        Ended& out = ended_.emplace_back(Ended{e.tid, 0, false});
        if (!e.end_ns || e.counted_ns == UNKNOWN_CPU) {
            ended_credit_ += e.credit;
            continue;
        }
        const std::uint64_t rest = *e.end_ns > e.counted_ns ? *e.end_ns - e.counted_ns : 0;
        reported_ns += rest;
        out.native = e.native;
        if (e.native) continue;
        double owed =
            e.credit + (span == 0 ? 0.0 : std::min(1.0, static_cast<double>(rest) / static_cast<double>(span)) * slices);
        // Threads drawn beyond their clocks (caught on a core more often
        // than they ran) left a debt: paid first, or it would only ever grow
        // where most threads are read before they end.
        if (ended_credit_ < 0 && owed > 0) {
            const double paid = std::min(owed, -ended_credit_);
            owed -= paid;
            ended_credit_ += paid;
        }
        if (owed <= 0) {
            ended_credit_ += owed;
            continue;
        }
        const double whole = std::floor(owed);
        out.samples = static_cast<std::uint32_t>(whole) + (uniform_of(e.tid, *e.end_ns) < owed - whole ? 1 : 0);
    }
    ending_.clear();
    // The rest of the process's clock was run by threads that ended. The
    // clocks are read at slightly different instants: what one refresh
    // counts too little the next counts too much.
    if (live_known && span != 0)
        ended_credit_ += (static_cast<double>(process_cpu.value_or(0)) - static_cast<double>(process_cpu_ns_) -
                          static_cast<double>(live_ran) - static_cast<double>(reported_ns)) /
                         static_cast<double>(span) * slices;
    // After a refresh that missed a thread's clock, the next would count it twice.
    const bool all_known = std::all_of(known_.begin(), known_.end(), [](const Known& k) { return k.cpu_ns != UNKNOWN_CPU; });
    process_cpu_ns_ = process_cpu && all_known ? *process_cpu : UNKNOWN_CPU;
    if (ended_credit_ >= 0.5) {
        ended_samples_ = static_cast<std::uint32_t>(
            std::min(std::round(ended_credit_), CpuCarry::MOST_AT_ONCE * std::max(1.0, std::ceil(slices))));
        ended_credit_ -= ended_samples_;
    }
}

void ProcessInfoReader::read_reports() {
    const std::uint64_t written = ENDS_WRITTEN.load(std::memory_order_acquire);
    const auto take = [&](std::uint64_t index) {
        std::uint64_t tid = 0, cpu = 0;
        const SlotRead read = read_end(index, tid, cpu);
        if (read == SlotRead::Done) reports_.push_back({tid >> 1, cpu, (tid & 1) != 0});
        return read;
    };
    // A report still being written is tried once more at the next read.
    for (const std::uint64_t index : std::exchange(reports_late_, {})) take(index);
    if (written - reports_read_ > ENDS_KEPT) reports_read_ = written - ENDS_KEPT;
    for (; reports_read_ < written; ++reports_read_)
        if (take(reports_read_) == SlotRead::Early) reports_late_.push_back(reports_read_);
    // Threads still listed long after their report: ids taken again.
    if (reports_.size() > ENDS_KEPT)
        reports_.erase(reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(reports_.size() - ENDS_KEPT));
}

void ProcessInfoReader::match_reports(std::uint64_t& reported_ns) {
    // Read after the listing: a thread gone from it reported before.
    read_reports();
    for (Ending& e : ending_) {
        // The latest report of an id is the latest thread under it.
        for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
            if (it->tid != e.tid) continue;
            e.end_ns = it->cpu_ns;
            e.native = !it->python;
            reports_.erase(std::next(it).base());
            break;
        }
    }
    if (reports_.empty()) return;
    // The rest are threads still listed (ending now) or never listed: these
    // ran since the last refresh and are counted by the process, but those
    // that ran no Python have no place among the Python stacks.
    listed_.clear();
    for (const auto& t : entry_->threads) listed_.push_back(t.tid);
    std::sort(listed_.begin(), listed_.end());
    std::erase_if(reports_, [&](const Report& r) {
        if (std::binary_search(listed_.begin(), listed_.end(), r.tid)) return false;
        if (!r.python) reported_ns += r.cpu_ns;
        return true;
    });
}

std::vector<ThreadId> ProcessInfoReader::on_core_threads() const {
    std::vector<ThreadId> out;
    if (!entry_ || !own_) return out;
    for (const auto& t : entry_->threads)
        if (t.on_core) out.push_back(t.tid);
    std::sort(out.begin(), out.end());
    return out;
}

void ProcessInfoReader::confirm_on_core(std::span<const std::pair<ThreadId, std::uint64_t>> before_read) {
    if (!entry_ || !own_) return;
    const int saved_errno = errno;
    auto& threads = entry_->threads;
    for (std::size_t i = 0; i < threads.size() && i < known_.size(); ++i) {
        // Taken off the sampler's own core: it cannot run while the sampler reads.
        if (!threads[i].on_core || known_[i].switched_out) continue;
        const auto cpu = thread_cpu_ns(threads[i].tid);
        const auto before = std::lower_bound(before_read.begin(), before_read.end(), threads[i].tid,
                                             [](const auto& e, ThreadId t) { return e.first < t; });
        if (cpu && before != before_read.end() && before->first == threads[i].tid && *cpu > before->second) continue;
        if (cpu && on_core(threads[i].tid, *cpu)) continue;
        Known& k = known_[i];
        threads[i].on_core = false;
        k.carry = k.before;
        const auto taken =
            k.carry.take(k.counted, counted_span_, slice_ns_ != 0 && threads[i].state == 'R', counted_slices_);
        threads[i].cpu_samples = taken.here;
        threads[i].owed_samples = taken.where_it_ran;
        threads[i].on_cpu = taken.here != 0;
    }
    errno = saved_errno;
}

bool ProcessInfoReader::owe_later(ThreadId tid, std::uint32_t samples) {
    if (!entry_ || !own_) return false;
    const auto& threads = entry_->threads;
    for (std::size_t i = 0; i < threads.size() && i < known_.size(); ++i) {
        if (threads[i].tid != tid) continue;
        CpuCarry& carry = known_[i].carry;
        // A thread seldom seen on a core would hold ever more, lost if the
        // job ends first: one sample waits at most.
        if (carry.credit + samples > CpuCarry::BEHIND + 1.0) return false;
        carry.credit += samples;
        return true;
    }
    return false;
}

bool ProcessInfoReader::list_threads(ProcessEntry& entry) {
    // What was known of each thread carries over to the new list.
    previous_.clear();
    for (std::size_t i = 0; i < entry.threads.size() && i < known_.size(); ++i)
        previous_.emplace(entry.threads[i].tid, known_[i]);
    entry.threads.clear();
    known_.clear();
    char path[320];
    const int n = std::snprintf(path, sizeof path, "%s/%llu/task", root_.c_str(), static_cast<unsigned long long>(pid_));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    util::fd::Identity identity;
    if (!elsewhere_) util::fd::quiet_floor();
    int dir = open_own(path, O_RDONLY | O_DIRECTORY, root_dev_, identity);
    if (dir < 0) return false;
    if (!elsewhere_) {
        // The listing reads a stat file per thread and can take a while: in the
        // program's table it runs on a copy in our band, so the low number goes
        // back to the program at once.
        const int opened = dir;
        dir = util::fd::quiet_dup(opened);
        if (dir >= 0 && !util::fd::still(dir, identity)) {
            ::close(dir);  // the program's file got the number first; that copy is ours alone
            return false;
        }
        util::fd::close_if_still(opened, identity);
        if (dir < 0) return false;
    }
    if (dirents_.empty()) dirents_.resize(32768);
    while (util::fd::still(dir, identity)) {
        const long got = ::syscall(SYS_getdents64, dir, dirents_.data(), dirents_.size());
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(dirents_.data() + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] < '0' || name[0] > '9') continue;
            const ThreadId tid = std::strtoull(name, nullptr, 10);
            Known known;
            if (const auto it = previous_.find(tid); it != previous_.end()) {
                known = it->second;
                previous_.erase(it);
            }
            const auto s = thread_state(tid, known);
            if (!s) continue;  // ended between the listing and the read
            entry.threads.push_back({tid, s->first, s->second, known.on_core});
            known_.push_back(known);
        }
    }
    util::fd::close_if_still(dir, identity);
    // What is left ended since the last listing.
    if (own_)
        for (const auto& [tid, known] : previous_)
            ending_.push_back({tid, known.carry.credit, known.counted_ns, std::nullopt, false});
    return true;
}

const python::MemoryReader* ProcessInfoReader::memory() {
    return own_ ? python::MemoryReader::for_this_process(static_cast<pid_t>(pid_))
                : python::MemoryReader::for_this_process();
}

const ProcessEntry* ProcessInfoReader::process(std::uint64_t pid) const {
    if (!entry_ || entry_->pid != pid) return nullptr;
    return &*entry_;
}

ThreadStatuses get_thread_statuses(const ProcessEntry& process) {
    ThreadStatuses out;
    out.reserve(process.threads.size() + 1);
    std::optional<bool> main_on_cpu;
    for (const auto& t : process.threads) {
        out.emplace_back(t.tid, sampled_status(t.state, t.on_cpu));
        if (t.tid == process.pid) main_on_cpu = t.on_cpu;
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Later duplicates would be a reader fault; keep the first of each id.
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              out.end());
    const auto it = std::lower_bound(out.begin(), out.end(), process.pid,
                                     [](const auto& e, ThreadId tid) { return e.first < tid; });
    const ThreadStatus own = sampled_status(process.state, main_on_cpu);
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
