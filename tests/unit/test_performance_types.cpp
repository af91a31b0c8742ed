// Performance sample values: thread-state classes, the binary record encoding
// (golden bytes and malformed input) and the /proc reader.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <tuple>
#include <algorithm>
#include <numeric>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "performance/linux.hpp"
#include "performance/types.hpp"
#include "util/fd.hpp"
#include "util/private_table.hpp"

namespace perf = brennovar::performance;
namespace mt = brennovar::memory::memorytracking;
namespace enc = brennovar::util::encoding;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes hex(const char* text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

Bytes encoded(const perf::ProcessPerformanceSample& s) {
    enc::Encoder e;
    perf::encode(e, s);
    return e.take();
}

brennovar::Result<perf::ProcessPerformanceSample> decoded(const Bytes& b) {
    enc::Decoder d(b);
    return perf::decode_process_performance_sample(d);
}

TEST(ThreadStatus, FromStateLetter) {
    const std::vector<std::pair<char, perf::ThreadStatus>> cases = {
        {'R', perf::ThreadStatus::Running},         {'S', perf::ThreadStatus::Waiting},
        {'I', perf::ThreadStatus::Uninterruptible}, {'D', perf::ThreadStatus::Other},
        {'T', perf::ThreadStatus::Other},           {'t', perf::ThreadStatus::Other},
        {'Z', perf::ThreadStatus::Other},           {'X', perf::ThreadStatus::Other},
        {'?', perf::ThreadStatus::Other},
    };
    for (const auto& [letter, status] : cases)
        EXPECT_EQ(perf::thread_status_from_letter(letter), status) << letter;
}

// A sample shows CPU only when the thread's clock says so; a runnable
// thread that did not run waits. Without a clock the letter decides.
TEST(ThreadStatus, SampledStatusFollowsTheThreadsClock) {
    using S = perf::ThreadStatus;
    const std::vector<std::tuple<char, std::optional<bool>, S>> cases = {
        {'R', std::nullopt, S::Running}, {'R', true, S::Running},  {'R', false, S::Waiting},
        {'S', true, S::Running},         {'S', false, S::Waiting}, {'D', true, S::Running},
        {'D', false, S::Other},          {'I', false, S::Uninterruptible},
    };
    for (const auto& [letter, on_cpu, status] : cases)
        EXPECT_EQ(perf::linux::sampled_status(letter, on_cpu), status) << letter << " " << on_cpu.value_or(2);
}

// The process's own state is its main thread's, CPU by that thread's clock.
TEST(ThreadStatus, ProcessStateTakesTheMainThreadsClock) {
    perf::linux::ProcessEntry p{.pid = 40, .state = 'R', .threads = {}};
    p.threads.push_back({.tid = 41, .state = 'S', .ran = true, .on_cpu = true});
    p.threads.push_back({.tid = 40, .state = 'R', .ran = false, .on_cpu = false});
    const perf::linux::ThreadStatuses want = {{40, perf::ThreadStatus::Waiting}, {41, perf::ThreadStatus::Running}};
    EXPECT_EQ(perf::linux::get_thread_statuses(p), want);
}

constexpr std::uint64_t SLICE_NS = 47'000'000;

using Taken = perf::linux::CpuCarry::Taken;

// Feeds one thread's clock and whether it was on a core at each instant,
// slice by slice, through the carry; the CPU samples of each slice, and the
// credit it has left if it ends after the last.
struct Fed {
    std::vector<Taken> slices;
    double left = 0;
};
Fed cpu_samples(const std::vector<std::uint64_t>& ran_per_slice, const std::vector<bool>& on_core,
                std::uint64_t span = SLICE_NS) {
    perf::linux::CpuCarry carry;
    Fed out;
    for (std::size_t i = 0; i < ran_per_slice.size(); ++i)
        out.slices.push_back(carry.take(ran_per_slice[i], span, on_core[i % on_core.size()]));
    out.left = carry.credit;
    return out;
}

std::size_t count(const std::vector<Taken>& v) {
    std::size_t n = 0;
    for (const auto& t : v) n += t.here + t.where_it_ran;
    return n;
}

// The CPU samples add up to the clock whether the instants catch the thread
// on a core more or less often than it ran, and fall on the instants that
// did whenever there are any; when there are none, where it last ran.
TEST(CpuCarry, CpuSamplesAddUpToTheClockAndFallWhereTheThreadRan) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> ran;
        std::vector<bool> on_core;  // repeated over the slices
        std::size_t cpu;
        bool only_on_core;  // every CPU sample at an instant on a core
    };
    const auto each = [](std::size_t n, std::uint64_t ran) { return std::vector<std::uint64_t>(n, ran); };
    std::vector<Case> cases = {
        {"ran every slice through", each(100, SLICE_NS), {true}, 100, true},
        {"never ran (runnable or asleep)", each(100, 0), {false}, 0, true},
        {"a third, on a core at a third of the instants", each(99, SLICE_NS / 3), {false, true, false}, 33, true},
        {"a third, on a core at every instant", each(99, SLICE_NS / 3), {true}, 33, true},
        {"a third, on a core at one instant in six", each(99, SLICE_NS / 3), {true, false, false, false, false, false},
         33, false},
        {"a twentieth, on a core at one instant in ten", each(400, SLICE_NS / 20),
         {true, false, false, false, false, false, false, false, false, false}, 20, true},
        {"a third, never seen on a core", each(99, SLICE_NS / 3), {false}, 33, false},
        {"0.8 ms bursts, never seen on a core", each(470, 800'000), {false}, 8, false},
    };
    // A first read that counts the thread's whole life, then nothing: one sample, not a run of them.
    Case first{"clock ahead of the span", each(50, 0), {true}, 1, true};
    first.ran[0] = 10 * SLICE_NS;
    cases.push_back(first);
    for (const auto& c : cases) {
        const auto got = cpu_samples(c.ran, c.on_core);
        // Two samples behind the clock at most while the thread lives (it
        // is never seen on a core), two ahead (it is caught more often than
        // it runs); with what it has left at its end, exactly its clock.
        EXPECT_LE(count(got.slices), c.cpu + 2) << c.name;
        EXPECT_GE(count(got.slices) + 2, c.cpu) << c.name;
        EXPECT_NEAR(static_cast<double>(count(got.slices)) + got.left, static_cast<double>(c.cpu), 0.5) << c.name;
        if (c.cpu == 0) {
            EXPECT_EQ(count(got.slices), 0u) << c.name;
        }
        for (std::size_t i = 0; i < got.slices.size(); ++i) {
            const bool on_core = c.on_core[i % c.on_core.size()];
            // On the stack it has only when on a core; where it last ran only when not.
            EXPECT_TRUE(got.slices[i].here == 0 || on_core) << c.name << " slice " << i;
            EXPECT_TRUE(got.slices[i].where_it_ran == 0 || !on_core) << c.name << " slice " << i;
            if (c.only_on_core) {
                EXPECT_EQ(got.slices[i].where_it_ran, 0u) << c.name << " slice " << i;
            }
        }
    }
}

TEST(CpuCarry, ShortThreadsLateSlicesAndIdleSlices) {
    // A thread first seen on a core has run: CPU, however little its clock
    // says (a short thread is caught in proportion to its life) ...
    EXPECT_EQ(perf::linux::CpuCarry{}.take(1000, SLICE_NS, true), (Taken{1, 0}));
    // ... but off its core at its first instant, it is not.
    EXPECT_EQ(perf::linux::CpuCarry{}.take(SLICE_NS / 2, SLICE_NS, false), Taken{});
    // A late slice three grid points long that ran one of them: a third.
    perf::linux::CpuCarry late;
    EXPECT_EQ(late.take(SLICE_NS, 3 * SLICE_NS, true), (Taken{1, 0}));
    EXPECT_NEAR(late.credit, -2.0 / 3, 1e-9);
    // A backlog is spent where the thread is next seen running, a few samples at once at most ...
    perf::linux::CpuCarry behind{2.0};
    EXPECT_EQ(behind.take(SLICE_NS, SLICE_NS, true), (Taken{3, 0}));
    perf::linux::CpuCarry far_behind{20.0};
    EXPECT_EQ(far_behind.take(SLICE_NS, SLICE_NS, true), (Taken{perf::linux::CpuCarry::MOST_AT_ONCE, 0}));
    // ... or, a sample and a half behind and seen off its core, one at a time where it last ran.
    perf::linux::CpuCarry waiting{1.0};
    EXPECT_EQ(waiting.take(SLICE_NS / 2, SLICE_NS, false), (Taken{0, 1}));
    EXPECT_EQ(waiting.take(SLICE_NS / 10, SLICE_NS, false), Taken{});
    // A thread well ahead of its clock is not CPU again until it catches up.
    perf::linux::CpuCarry ahead{-1.5};
    EXPECT_EQ(ahead.take(SLICE_NS / 4, SLICE_NS, true), Taken{});
    // Whatever is carried, a slice in which the thread did not run is not CPU.
    for (const double credit : {-1.0, 0.0, 0.5, 2.5, 5.0}) {
        for (const bool on_core : {true, false}) {
            perf::linux::CpuCarry c{credit};
            EXPECT_EQ(c.take(0, SLICE_NS, on_core), Taken{}) << credit;
            EXPECT_EQ(c.take(0, 0, on_core), Taken{}) << credit;
        }
    }
    // Two reads at the same instant: a thread that ran counts as a full slice.
    perf::linux::CpuCarry same;
    EXPECT_EQ(same.take(1, 0, true), (Taken{1, 0}));
}

// A child answers when it gets a core, however many slices that took: each
// answer stands for all of them, so none of its clock is lost.
TEST(CpuCarry, AnAnswerForSeveralSlicesPaysForThemAll) {
    for (const std::uint64_t every : {1u, 3u, 7u}) {
        for (const bool on_core : {true, false}) {
            perf::linux::CpuCarry carry;
            std::size_t got = 0;
            std::size_t slices = 0;
            // Half of each span run, for 210 slices.
            for (; slices < 210; slices += every) {
                const Taken taken = carry.take(every * SLICE_NS / 2, every * SLICE_NS, on_core, static_cast<double>(every));
                got += taken.here + taken.where_it_ran;
            }
            EXPECT_LE(got, slices / 2 + 1) << every << on_core;
            EXPECT_GE(got + 3, slices / 2) << every << on_core;
        }
    }
}

// CPU a thread ran off the sampler's instants is drawn on a stack read while
// it ran, as long as that stack stands for where it is now: a worker caught
// on a core in its start-up and never again must not draw its work's CPU
// there, while a pool worker back at its lock draws it on its work.
TEST(KeptCallstacks, WhereAThreadRanStandsWhileItIsWithinTheSameCalls) {
    using Kept = perf::KeptCallstacks::Kept;
    const auto stack = [](std::vector<std::uint64_t> functions) {
        std::vector<mt::CallSiteId> calls;
        for (const auto f : functions) calls.push_back({mt::FunctionId(f), mt::LineNumberInfo::line_number(1)});
        return std::make_shared<const mt::Callstack>(mt::Callstack::from_vec(std::move(calls)));
    };
    const auto bootstrap = stack({1, 2, 3}), starting = stack({1, 2}), work = stack({1, 2, 4, 5}),
               at_lock = stack({1, 2, 4}), deeper = stack({1, 2, 4, 5, 6}), elsewhere = stack({1, 7});
    struct Case {
        const char* what;
        perf::SharedCallstack on_core, runnable;
        std::uint64_t drawn_since;  // CPU samples drawn since they were read
        perf::SharedCallstack now, expected;
    };
    const std::vector<Case> cases = {
        {"back at its lock", work, nullptr, 9, at_lock, work},
        {"at the same place", work, nullptr, 9, work, work},
        {"deeper, right after", work, nullptr, 1, deeper, work},
        {"deeper, long after", work, nullptr, 2, deeper, nullptr},
        {"left its start-up for its work", bootstrap, nullptr, 0, work, nullptr},
        {"seen starting, long before its work", starting, nullptr, 2, work, nullptr},
        {"runnable in its work, its core in its start-up", bootstrap, at_lock, 5, work, nullptr},
        {"runnable in its work, right after", bootstrap, at_lock, 1, work, at_lock},
        {"the core first, the runnable stack without it", work, at_lock, 0, deeper, work},
        {"neither stands", work, at_lock, 0, elsewhere, nullptr},
        {"never seen running", nullptr, nullptr, 0, work, nullptr},
        {"runnable only where it waits now", nullptr, at_lock, 9, at_lock, nullptr},
        {"runnable in its work, back at its lock", nullptr, work, 9, at_lock, work},
    };
    for (const Case& c : cases) {
        Kept kept;
        if (c.on_core) kept.seen(c.on_core, 2);
        if (c.runnable) kept.seen(c.runnable, 1);
        kept.drawn += c.drawn_since;
        EXPECT_EQ(kept.where_it_ran(*c.now), c.expected) << c.what;
    }
}

TEST(ThreadStatusCounts, UnstartedAndDeadAreBothZero) {
    EXPECT_EQ(perf::ThreadStatusCounts::unstarted(), perf::ThreadStatusCounts{});
    EXPECT_EQ(perf::ThreadStatusCounts::dead(), perf::ThreadStatusCounts{});
    perf::ThreadStatusCounts c;
    c[perf::ThreadStatus::Waiting] += 2.0f;
    EXPECT_EQ(c.counts[1], 2.0f);
}

TEST(ProcessPerformanceSampleEncoding, GoldenBytes) {
    perf::ProcessPerformanceSample empty;
    empty.pid = 0x1234;
    EXPECT_EQ(encoded(empty), hex("34 12 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"));

    perf::ProcessPerformanceSample full;
    full.pid = 7;
    full.python_thread_callstacks.push_back(
        {9, mt::Callstack::from_vec({{mt::FunctionId(1), mt::LineNumberInfo::bytecode_index(6)}}),
         perf::ThreadStatus::Waiting});
    perf::ThreadStatusCounts counts;
    counts[perf::ThreadStatus::Running] = 3.0f;
    counts[perf::ThreadStatus::Other] = 0.5f;
    full.native_threads.emplace_back(mt::FunctionId::unknown(), counts);
    EXPECT_EQ(encoded(full), hex("07 00 00 00 00 00 00 00 "
                                 "01 00 00 00 00 00 00 00 "               // one Python thread
                                 "09 00 00 00 00 00 00 00 "               // its id
                                 "01 00 00 00 00 00 00 00 "               // one frame
                                 "01 00 00 00 00 00 00 00  01 00 00 00  06 00 00 00 "
                                 "01 00 00 00 "                           // Waiting
                                 "01 00 00 00 00 00 00 00 "               // one library
                                 "ff ff ff ff ff ff ff ff "
                                 "00 00 40 40  00 00 00 00  00 00 00 00  00 00 00 3f"));
    auto back = decoded(encoded(full));
    ASSERT_TRUE(back.has_value()) << back.error().full();
    EXPECT_EQ(*back, full);
}

TEST(ProcessPerformanceSampleEncoding, MalformedInputFails) {
    // A status index of 4.
    Bytes bad_status = hex("07 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  09 00 00 00 00 00 00 00 "
                           "00 00 00 00 00 00 00 00  04 00 00 00  00 00 00 00 00 00 00 00");
    auto r = decoded(bad_status);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().full().find("variant index 0 <= i < 4"), std::string::npos) << r.error().full();

    // Cut short anywhere, or claiming more entries than bytes remain: an error, never a crash.
    perf::ProcessPerformanceSample s;
    s.pid = 1;
    s.python_thread_callstacks.push_back({2, {}, perf::ThreadStatus::Running});
    s.native_threads.emplace_back(mt::FunctionId(5), perf::ThreadStatusCounts{});
    const Bytes full = encoded(s);
    for (std::size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        EXPECT_FALSE(decoded(cut).has_value()) << n;
    }
    Bytes huge = hex("01 00 00 00 00 00 00 00  ff ff ff ff ff ff ff 0f");
    EXPECT_FALSE(decoded(huge).has_value());
}

TEST(ProcStat, StateLetterFollowsTheLastParenthesis) {
    EXPECT_EQ(perf::linux::parse_stat_state("12 (python3) S 1 2"), 'S');
    EXPECT_EQ(perf::linux::parse_stat_state("12 (a) (b) R 1"), 'R');
    EXPECT_EQ(perf::linux::parse_stat_state("12 (x"), std::nullopt);
    EXPECT_EQ(perf::linux::parse_stat_state("12 (x)"), std::nullopt);
    EXPECT_EQ(perf::linux::parse_stat_num_threads("12 (a) b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 7 0 1"), 7u);
    EXPECT_EQ(perf::linux::parse_stat_num_threads("12 (a) S 1 2 3"), std::nullopt);
}

TEST(ProcStat, ProcessorIsTheThirtyNinthFieldWhenWhole) {
    std::string line = "12 (a) b) R";
    for (int field = 4; field < 39; ++field) line += " " + std::to_string(field);
    const struct {
        std::string text;
        std::optional<int> processor;
    } cases[] = {
        {line + " 5 0 0 0", 5},
        {line + " 17 0", 17},
        {line + " 17", std::nullopt},  // the read may have cut it short
        {line, std::nullopt},
        {"12 (a) R 1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(perf::linux::parse_stat_processor(c.text), c.processor) << c.text;
}

TEST(ProcSched, StampInNanoseconds) {
    const std::string head = "python3.10 (4242, #threads: 3)\n---------------------------\n";
    const struct {
        std::string text;
        std::optional<std::uint64_t> stamp;
    } cases[] = {
        {head + "se.exec_start                                :      73224521.716254\nse.vruntime : 1.0\n",
         73224521716254u},
        {head + "se.exec_start :          0.000042\n", 42u},
        {head + "se.exec_start :      73224521.7162", std::nullopt},  // cut short
        {head + "se.exec_start :      73224521.716254", std::nullopt},
        {head + "se.vruntime :      73224521.716254\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(perf::linux::parse_exec_start(c.text), c.stamp) << c.text;
}

class FakeProc : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brennovar-proc-XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void write_stat(const std::string& relative, std::uint64_t id, char state) {
        std::filesystem::create_directories(std::filesystem::path(root) / relative);
        std::ofstream(std::filesystem::path(root) / relative / "stat")
            << id << " (odd) name) " << state << " 1 1 1 0 -1\n";
    }
    std::string root;
};

TEST_F(FakeProc, ThreadStatesAndTheProcessOwnState) {
    write_stat("40", 40, 'S');
    write_stat("40/task/40", 40, 'R');
    write_stat("40/task/41", 41, 'D');
    write_stat("40/task/42", 42, 'I');
    perf::linux::ProcessInfoReader reader(root);
    reader.refresh_process(40);
    const auto* p = reader.process(40);
    ASSERT_NE(p, nullptr);
    const auto statuses = perf::linux::get_thread_statuses(*p);
    const perf::linux::ThreadStatuses want = {{40, perf::ThreadStatus::Waiting},
                                              {41, perf::ThreadStatus::Other},
                                              {42, perf::ThreadStatus::Uninterruptible}};
    EXPECT_EQ(statuses, want);

    // A thread that went away is gone on the next refresh; a missing process is absent.
    std::filesystem::remove_all(std::filesystem::path(root) / "40/task/41");
    reader.refresh_process(40);
    ASSERT_NE(reader.process(40), nullptr);
    EXPECT_EQ(reader.process(40)->threads.size(), 2u);
    reader.refresh_process(99);
    EXPECT_EQ(reader.process(99), nullptr);
    EXPECT_EQ(reader.process(40), nullptr);
}

TEST(ProcessInfoReader, ReadsThisProcessRepeatedly) {
    // Burns this thread's own CPU time between refreshes.
    const auto burn = [] {
        const auto cpu_ns = [] {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
        };
        const auto end = cpu_ns() + 10'000'000;
        while (cpu_ns() < end) {
        }
    };
    const auto cpu_start = std::clock();
    const auto wall_start = std::chrono::steady_clock::now();
    perf::linux::ProcessInfoReader reader;
    int running = 0;
    for (int i = 0; i < 6; ++i) {
        burn();
        reader.refresh_process(static_cast<std::uint64_t>(::getpid()));
        const auto* p = reader.process(static_cast<std::uint64_t>(::getpid()));
        ASSERT_NE(p, nullptr);
        // The reading thread is runnable, and CPU for what its clock ran: a
        // loaded machine may keep it off a core for part of each burn.
        const auto status = perf::linux::find_status(perf::linux::get_thread_statuses(*p), perf::linux::gettid());
        ASSERT_TRUE(status == perf::ThreadStatus::Running || status == perf::ThreadStatus::Waiting);
        running += status == perf::ThreadStatus::Running;
    }
    // CPU samples follow the share of the time this thread ran, within the
    // carry's own sample and the first refresh's.
    const double cpu_s = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    EXPECT_GE(running, 6 * cpu_s / wall_s - 2) << cpu_s << " s of CPU in " << wall_s << " s";
}

// A thread that ends while another starts keeps the thread count: the reader
// must still see the change.
TEST(ProcessInfoReader, SeesThreadsReplacedAtTheSameCount) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    const auto has = [&](perf::linux::ProcessInfoReader& r, perf::ThreadId tid) {
        r.refresh_process(pid);
        const auto* p = r.process(pid);
        if (!p) return false;
        for (const auto& t : p->threads)
            if (t.tid == tid) return true;
        return false;
    };
    std::atomic<bool> stop_a{false}, stop_b{false};
    std::atomic<perf::ThreadId> a_tid{0}, b_tid{0};
    std::thread a([&] {
        a_tid = perf::linux::gettid();
        while (!stop_a) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!a_tid) std::this_thread::yield();
    perf::linux::ProcessInfoReader reader;
    EXPECT_TRUE(has(reader, a_tid));
    EXPECT_TRUE(has(reader, a_tid));  // the second refresh takes the short way
    stop_a = true;
    a.join();
    std::thread b([&] {
        b_tid = perf::linux::gettid();
        while (!stop_b) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!b_tid) std::this_thread::yield();
    EXPECT_TRUE(has(reader, b_tid));
    EXPECT_FALSE(has(reader, a_tid));
    stop_b = true;
    b.join();
}

// A thread that ends hands its clock over: what it ran after the reader's
// last read is drawn on it when it ran Python, and nowhere when it did not.
// What a thread that ends without a word ran, or one never read that ran
// Python, is the process's to count. Each thread runs 100 ms of CPU in
// slices of 10 ms: ten samples, by its own clock.
TEST(ProcessInfoReader, WhatAThreadRanBeforeItsEndIsCountedOnceWhereItBelongs) {
    enum class Word { None, Python, Native };
    struct Case {
        const char* name;
        bool read_before;  // alive at a refresh before it runs
        Word word;
        bool on_the_thread;  // ten samples on the thread, else by the process
        bool counted;        // ten samples at all
        bool lingers = false;  // still there at a refresh after its word
    };
    const Case cases[] = {
        {"read, silent", true, Word::None, false, true},
        {"read, Python", true, Word::Python, true, true},
        {"read, Python, lingers", true, Word::Python, true, true, true},
        {"read, native", true, Word::Native, false, false},
        {"never read, silent", false, Word::None, false, true},
        {"never read, Python", false, Word::Python, false, true},
        {"never read, native", false, Word::Native, false, false},
    };
    const auto pid = static_cast<std::uint64_t>(::getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        perf::linux::ProcessInfoReader reader;
        reader.count_in_slices_of(10'000'000);
        std::promise<void> go, leave;
        std::shared_future<void> left = leave.get_future().share();
        std::atomic<perf::ThreadId> tid{0};
        std::atomic<bool> worded{false};
        const auto run = [&, word = c.word](std::shared_future<void> start) {
            tid = perf::linux::gettid();
            start.wait();
            const auto cpu_ns = [] {
                timespec t{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
                return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
            };
            const auto end = cpu_ns() + 100'000'000;
            while (cpu_ns() < end) {
            }
            if (word != Word::None) perf::linux::report_thread_end(word == Word::Python);
            worded = true;
            left.wait();
        };
        std::shared_future<void> start = go.get_future().share();
        std::optional<std::thread> thread;
        if (c.read_before) {
            thread.emplace(run, start);
            while (!tid) std::this_thread::yield();
        }
        reader.refresh_process(pid);
        if (!c.read_before) thread.emplace(run, start);
        go.set_value();
        std::uint32_t on_thread = 0, by_process = 0;
        bool native = false;
        if (c.lingers) {
            // Its clock is read as a live thread's; its word waits for its end.
            while (!worded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            reader.refresh_process(pid);
            for (const auto& t : reader.process(pid)->threads)
                if (t.tid == tid) on_thread += t.cpu_samples + t.owed_samples;
            by_process += reader.ended_samples();
        }
        leave.set_value();
        thread->join();
        for (int i = 0; i < 2; ++i) {
            reader.refresh_process(pid);
            for (const auto& e : reader.ended()) {
                if (e.tid != tid) continue;
                on_thread += e.samples;
                native = e.native;
            }
            by_process += reader.ended_samples();
        }
        // Stochastic rounding of the thread's own, and the tail a silent
        // thread leaves to the process: a sample either way.
        const auto ten = [](std::uint32_t n) { return n >= 9 && n <= 11; };
        EXPECT_TRUE(c.on_the_thread ? ten(on_thread) : on_thread == 0) << on_thread;
        EXPECT_TRUE(c.counted && !c.on_the_thread ? ten(by_process) : by_process <= 1) << by_process;
        EXPECT_EQ(native, c.read_before && c.word == Word::Native);
    }
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

// A program with many threads keeps its descriptors: the reader holds none
// between refreshes and still reads every thread; threads that did not run
// since the last refresh are not read again.
TEST(ProcessInfoReader, HoldsNoFileBetweenRefreshes) {
    constexpr int THREADS = 300;
    std::promise<void> release;
    std::shared_future<void> stop = release.get_future().share();
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) threads.emplace_back([stop] { stop.wait(); });
    const std::size_t before = open_descriptors();
    const auto lowest_free = [] {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(fd);
        return fd;
    };
    const int low = lowest_free();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    {
        perf::linux::ProcessInfoReader reader;
        ASSERT_NE(reader.memory(), nullptr);
        for (int round = 0; round < 3; ++round) {
            reader.refresh_process(static_cast<std::uint64_t>(::getpid()));
            const auto* p = reader.process(static_cast<std::uint64_t>(::getpid()));
            ASSERT_NE(p, nullptr);
            EXPECT_GE(p->threads.size(), static_cast<std::size_t>(THREADS + 1));
            EXPECT_EQ(open_descriptors(), before);
            // Sleeping threads keep their state without a read.
            if (round > 0) {
                EXPECT_LT(reader.stat_reads(), static_cast<std::size_t>(THREADS / 2));
            }
            // The program's next descriptor is the one it would have had without the reader.
            if (limit.rlim_cur >= 1024) {
                EXPECT_EQ(lowest_free(), low);
            }
        }
    }
    EXPECT_EQ(open_descriptors(), before);
    release.set_value();
    for (auto& t : threads) t.join();
}

// The files a refresh opens live on the reader's private table: a program's
// open() that races with refreshes always gets the number it would plainly,
// and a refresh still sees every thread.
TEST(ProcessInfoReader, RefreshesNeverTakeTheProgramsNumbers) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;  // threads that run, so their stat files are read every time
    for (int i = 0; i < 4; ++i)
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    const int low = [] {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(fd);
        return fd;
    }();
    brennovar::util::PrivateTableThread files(nullptr, nullptr);
    perf::linux::ProcessInfoReader reader;
    reader.open_files_on(&files);
    std::atomic<int> refreshes{0};
    std::thread sampler([&] {
        while (!stop.load()) {
            reader.refresh_this_process();
            const auto* p = reader.process(static_cast<std::uint64_t>(::getpid()));
            if (p && p->threads.size() >= busy.size() + 2) refreshes.fetch_add(1);
        }
    });
    int elsewhere = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until || refreshes.load() < 50) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd != low) ++elsewhere;
        ::close(fd);
    }
    stop.store(true);
    sampler.join();
    for (auto& t : busy) t.join();
    EXPECT_TRUE(files.ran_privately());
    EXPECT_EQ(elsewhere, 0);
    EXPECT_GE(refreshes.load(), 50);
}

// Returns once every thread of this process but `except` sleeps in a wait: on
// a loaded machine a new thread may take long to reach its wait.
void all_asleep_but(const std::vector<perf::ThreadId>& except) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::string awake;; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        awake.clear();
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            const auto tid = static_cast<perf::ThreadId>(std::stoull(entry.path().filename().string()));
            if (std::find(except.begin(), except.end(), tid) != except.end()) continue;
            std::ifstream f(entry.path() / "stat");
            const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (perf::linux::parse_stat_state(stat).value_or('?') != 'S') awake += " " + std::to_string(tid);
        }
        if (awake.empty()) return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "threads still awake:" << awake;
    }
}

// A slice in which only clocks moved (idle threads) is read without waking
// the files thread and says what a full read says; a thread that ran since
// sends the next refresh through the files thread again.
TEST(ProcessInfoReader, IdleSlicesNeedNoFilesThread) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    std::promise<void> release;
    std::shared_future<void> stop = release.get_future().share();
    std::vector<std::thread> idle;
    for (int i = 0; i < 20; ++i) idle.emplace_back([stop] { stop.wait(); });
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::atomic<bool> spun{false};
    std::atomic<perf::ThreadId> worker_tid{0};
    std::thread worker([&] {
        worker_tid = perf::linux::gettid();
        go.wait();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
        spun = true;
        stop.wait();
    });
    while (!worker_tid) std::this_thread::yield();
    // The sampler's part: a thread of its own, whose state (like the files
    // thread's) is not wanted; the main thread waits, as a program's might.
    std::thread sampler([&] {
        brennovar::util::PrivateTableThread files(nullptr, nullptr);
        perf::linux::ProcessInfoReader reader, plain;
        reader.open_files_on(&files);
        const auto states = [&](perf::linux::ProcessInfoReader& r) {
            r.refresh_this_process();
            std::map<perf::ThreadId, char> out;
            for (const auto& t : r.process(pid)->threads)
                if (t.tid != perf::linux::gettid() && t.tid != static_cast<perf::ThreadId>(files.tid()))
                    out[t.tid] = t.state;
            return out;
        };
        const auto ran = [&](perf::ThreadId tid) {
            for (const auto& t : reader.process(pid)->threads)
                if (t.tid == tid) return t.ran;
            return true;
        };
        states(reader);
        EXPECT_TRUE(files.ran_privately());
        std::vector<perf::ThreadId> own{perf::linux::gettid(), static_cast<perf::ThreadId>(files.tid())};
        std::sort(own.begin(), own.end());
        reader.ignore_states_of(own);
        all_asleep_but(own);
        states(reader);
        const std::uint32_t calls = files.calls();
        const auto fast = states(reader);
        EXPECT_EQ(files.calls(), calls);
        EXPECT_EQ(fast, states(plain));
        EXPECT_EQ(fast.size(), idle.size() + 2);
        EXPECT_FALSE(ran(worker_tid));
        EXPECT_EQ(reader.process(pid)->state, plain.process(pid)->state);
        start.set_value();
        while (!spun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        states(reader);
        EXPECT_EQ(files.calls(), calls + 1);
        EXPECT_TRUE(ran(worker_tid));
    });
    sampler.join();
    release.set_value();
    worker.join();
    for (auto& t : idle) t.join();
}

// The main thread, which runs most, is read through a stat file kept in the
// band: no files thread for it. When the program closes that number and
// reuses it, the reader falls back to opening files and never touches the
// program's file.
TEST(ProcessInfoReader, MainThreadIsReadThroughItsKeptFile) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    ASSERT_EQ(static_cast<std::uint64_t>(perf::linux::gettid()), pid);  // gtest runs tests on the main thread
    const auto band = brennovar::util::fd::band();
    if (band.high == 0) GTEST_SKIP() << "no room for a band under this limit";
    std::optional<brennovar::util::PrivateTableThread> files;
    files.emplace(nullptr, nullptr);
    std::optional<perf::linux::ProcessInfoReader> reader;
    reader.emplace();
    reader->open_files_on(&*files);
    reader->keep_main_thread_open();
    std::atomic<int> phase{0};  // 1: refresh asked, 2: done
    const auto main_state = [&] {
        std::ifstream f("/proc/self/task/" + std::to_string(pid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return perf::linux::parse_stat_state(stat).value_or('?');
    };
    std::vector<char> states;
    std::vector<std::uint32_t> calls;
    std::thread sampler([&] {
        reader->refresh_this_process();
        std::vector<perf::ThreadId> own{perf::linux::gettid(), static_cast<perf::ThreadId>(files->tid())};
        std::sort(own.begin(), own.end());
        reader->ignore_states_of(own);
        reader->refresh_this_process();
        for (int round = 0; round < 4; ++round) {
            while (phase.load() != 1) {
            }
            // Its clock moved, but it is off its core: only its file tells its state.
            while (main_state() != 'S') std::this_thread::sleep_for(std::chrono::microseconds(200));
            reader->refresh_this_process();
            states.push_back(reader->process(pid)->state);
            calls.push_back(files->calls());
            phase.store(2);
            phase.notify_all();
        }
    });
    const auto slice = [&] {
        // The main thread runs, then sleeps while the slice is read.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < until) {
        }
        phase.store(1);
        phase.wait(1);
        phase.store(0);
    };
    slice();
    slice();
    EXPECT_EQ(calls[1], calls[0]);  // the main thread ran: read through the kept file
    // The program closes every number of the band and opens files of its own there.
    ::syscall(SYS_close_range, static_cast<unsigned>(band.low), ~0u, 0u);
    const int program = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = band.low; fd < band.high; ++fd) ::dup2(program, fd);
    slice();
    slice();
    sampler.join();
    EXPECT_EQ(states, (std::vector<char>{'S', 'S', 'S', 'S'}));
    EXPECT_EQ(calls[2], calls[1] + 1);  // lost: the files thread opens it
    reader.reset();
    files.reset();
    int still_open = 0;
    for (int fd = band.low; fd < band.high; ++fd) still_open += ::fcntl(fd, F_GETFD) >= 0;
    EXPECT_EQ(still_open, band.high - band.low);
    for (int fd = band.low; fd < band.high; ++fd) ::close(fd);
    ::close(program);
}

}  // namespace
