// Performance sample values: thread-state classes, the binary record encoding
// (golden bytes and malformed input) and the /proc reader.
#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "performance/linux.hpp"
#include "performance/types.hpp"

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
    perf::linux::ProcessInfoReader reader;
    for (int i = 0; i < 3; ++i) {
        reader.refresh_process(static_cast<std::uint64_t>(::getpid()));
        const auto* p = reader.process(static_cast<std::uint64_t>(::getpid()));
        ASSERT_NE(p, nullptr);
        // The reading thread is running.
        const auto statuses = perf::linux::get_thread_statuses(*p);
        EXPECT_EQ(perf::linux::find_status(statuses, perf::linux::gettid()), perf::ThreadStatus::Running);
    }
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
            if (round > 0) EXPECT_LT(reader.stat_reads(), static_cast<std::size_t>(THREADS / 2));
            // The program's next descriptor is the one it would have had without the reader.
            if (limit.rlim_cur >= 1024) EXPECT_EQ(lowest_free(), low);
        }
    }
    EXPECT_EQ(open_descriptors(), before);
    release.set_value();
    for (auto& t : threads) t.join();
}

}  // namespace
