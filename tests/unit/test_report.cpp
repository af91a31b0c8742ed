// The report writer over the real tracker state, and the facts it gathers.
#include <Python.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory/api.hpp"
#include "report/procinfo.hpp"
#include "report/report.hpp"

#include "memory_archiver.hpp"

namespace {

using namespace brennovar;
using memory::memorytracking::CallSiteId;
using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;
using memory::memorytracking::LineNumberInfo;
using memory::memorytracking::ProcessUid;

using testing_support::MemoryArchiver;

class ReportTest : public ::testing::Test {
protected:
    // Runs once for the whole suite and initializes the interpreter only if nothing has done so
    // yet; `Py_InitializeEx(0)` skips installing Python's signal handlers, and `PyEval_SaveThread`
    // releases the GIL this thread holds after initializing, so the report code can take it later.
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
            PyEval_SaveThread();
        }
    }

    void SetUp() override {
        source_ = std::filesystem::temp_directory_path() / ("report_test_" + std::to_string(getpid()) + ".py");
        std::ofstream(source_) << "def main():\n"
                                  "    data = [bytearray(10) for _ in range(3)]; flag = '<&>' != \"x\"\n"
                                  "\treturn data\n";
    }
    void TearDown() override { std::filesystem::remove(source_); }

    // main (line 2) -> <listcomp> (line 3) holding `bytes`.
    void allocate(memory::api::TrackerState& state, std::uint64_t address, std::uint64_t bytes, std::uint32_t line) {
        // Both functions are registered on every call, so tests that call this many times register
        // the same ids over and over.
        state.tracker.functions.add_function(FunctionId(1), source_.string(), "main");
        state.tracker.functions.add_function(FunctionId(2), source_.string(), "<listcomp>");
        const auto stack = Callstack::from_vec({CallSiteId::new_(FunctionId(1), LineNumberInfo::line_number(2)),
                                                CallSiteId::new_(FunctionId(2), LineNumberInfo::line_number(line))});
        // Turns the stack into the id that `add_allocation` records the block against.
        const auto id = state.tracker.get_callstack_id(stack);
        state.tracker.add_allocation(ProcessUid(1), address, bytes, id);
    }

    // The 250 ms part shows how fractions are printed: the page expects the start time with a
    // `.250` suffix.
    static const report::TimePoint START;
    std::filesystem::path source_;
};

const report::TimePoint ReportTest::START =
    report::TimePoint(std::chrono::seconds(1714564800)) + std::chrono::milliseconds(250);

// The order in which `write_report` hands files to the archive; tests compare `archive.paths()`
// against it, or against a prefix of it when a write fails.
const std::vector<std::string> ALL_FILES = {"peak-memory.svg",  "peak-memory-reversed.svg", "peak-memory.prof",
                                            "performance.prof", "performance.svg",          "performance-reversed.svg",
                                            "index.html"};

// With nothing tracked, every file is still written, each holding placeholder text in place of
// data.
TEST_F(ReportTest, EmptyJobGetsPlaceholdersAndEveryFileInOrder) {
    memory::api::TrackerState state;
    MemoryArchiver archive;
    auto r = report::write_report(state, nullptr, archive, "job-7", START);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(archive.paths(), ALL_FILES);

    // The placeholder is a single folded-stack line with a count of 1, the same one
    // `ensure_not_empty` supplies.
    EXPECT_EQ(*archive.find("peak-memory.prof"), "No data available, perhaps the job used too little memory 1");
    const std::string& svg = *archive.find("peak-memory.svg");
    const std::string& reversed = *archive.find("peak-memory-reversed.svg");
    EXPECT_NE(svg.find(">Peak tracked memory usage (0.0 MiB)</text>"), std::string::npos);
    EXPECT_NE(reversed.find(">Peak tracked memory usage (0.0 MiB), Reversed</text>"), std::string::npos);
    for (const std::string* doc : {&svg, &reversed}) {
        EXPECT_NE(doc->find("<title>No data available, perhaps the job used too little memory ("), std::string::npos);
        EXPECT_NE(doc->find(flamegraph::MEMORY_SUBTITLE), std::string::npos);
    }
    EXPECT_EQ(*archive.find("performance.prof"), "No runtime data available, perhaps the job was too short-lived 1");
    EXPECT_TRUE(archive.find("performance.svg")->ends_with("</style></svg>"));
    EXPECT_NE(archive.find("performance.svg")->find("\u27F2 See the timeline for ordering and concurrency \u27F2"),
              std::string::npos);

    const std::string& page = *archive.find("index.html");
    EXPECT_NE(page.find("<code>job-7</code>"), std::string::npos);
    EXPECT_NE(page.find("<p><b>Job started:</b> 2024-05-01T12:00:00.250Z</p>"), std::string::npos);
    EXPECT_NE(page.find("<p><b>Python version:</b> 3.10."), std::string::npos);
    // With no root argument, `available_cpus` reads the live process, so the expectation follows
    // the machine the test runs on.
    EXPECT_NE(page.find("<p><b>Available CPUs:</b> " + std::to_string(procinfo::available_cpus()) + " &nbsp;"),
              std::string::npos);
    EXPECT_NE(page.find("<b>Command:</b> <code>" + procinfo::command_line().substr(0, 20)), std::string::npos);
}

// Shows that the report uses the peak snapshot rather than what is live at the end.
TEST_F(ReportTest, PeakGraphsShowTheStackThatHeldThePeak) {
    memory::api::TrackerState state;
    allocate(state, 0x1000, 100 * 1048576, 2);  // 100 MiB
    // Live memory reaches 100 + 20 = 120 MiB here, the highest it gets.
    allocate(state, 0x2000, 20 * 1048576, 3);   // +20 MiB: the peak, 120 MiB
    (void)state.tracker.free_allocation(ProcessUid(1), 0x1000);
    MemoryArchiver archive;
    auto r = report::write_report(state, nullptr, archive, "unknown", START);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(archive.paths(), ALL_FILES);

    const std::string file = source_.string();
    const std::string prof = *archive.find("peak-memory.prof");
    // Plain text, bytes, no source lines; one line per stack, no trailing line feed.
    EXPECT_NE(prof.find(file + ":2 (main);" + file + ":2 (<listcomp>) 104857600"), std::string::npos) << prof;
    EXPECT_NE(prof.find(file + ":2 (main);" + file + ":3 (<listcomp>) 20971520"), std::string::npos) << prof;
    // Two stacks give exactly one line feed between them, with none after the last.
    EXPECT_EQ(std::count(prof.begin(), prof.end(), '\n'), 1);

    const std::string& svg = *archive.find("peak-memory.svg");
    // 125829120 bytes / 1048576 = 120.0, printed with one decimal.
    EXPECT_NE(svg.find(">Peak tracked memory usage (120.0 MiB)</text>"), std::string::npos);
    // The source line, with its markup escaped, its semicolon and indentation restored.
    EXPECT_NE(svg.find("\u00A0\u00A0\u00A0\u00A0data\u00A0=\u00A0[bytearray(10)\u00A0for\u00A0_\u00A0in\u00A0range(3)];"
                       "\u00A0flag\u00A0=\u00A0&apos;&lt;&amp;&gt;&apos;\u00A0!=\u00A0&quot;x&quot; (100.00 MiB"),
              std::string::npos);
    EXPECT_NE(svg.find("&lt;listcomp&gt;) (20.00 MiB"), std::string::npos);
    EXPECT_EQ(svg.find("\u2800"), std::string::npos);
    EXPECT_NE(archive.find("peak-memory-reversed.svg")->find("(120.0 MiB), Reversed</text>"), std::string::npos);
}

// Beyond the stacks the graphs draw one by one, the rest is one frame that
// says what it stands for: the graphs' root is the headline, and the page says so.
TEST_F(ReportTest, StacksBeyondTheCapAreDrawnTogether) {
    memory::api::TrackerState state;
    // Each iteration uses its own line (10 + i) and size (4096 + i), so every stack is distinct
    // and no two sizes tie, which puts exactly 500 stacks past `MAX_CALLSTACKS`.
    constexpr std::uint64_t STACKS = flamegraph::MAX_CALLSTACKS + 500;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < STACKS; ++i) {
        const std::uint64_t bytes = 4096 + i;
        allocate(state, 0x1000 + 16 * i, bytes, static_cast<std::uint32_t>(10 + i));
        total += bytes;
    }
    MemoryArchiver archive;
    auto r = report::write_report(state, nullptr, archive, "j", START);
    ASSERT_TRUE(r.has_value()) << r.error().full();

    const std::string prof = *archive.find("peak-memory.prof");
    std::uint64_t sum = 0;
    std::size_t lines = 0;
    std::string last;
    // Splits the profile on line feeds and adds up the number after the last space on each line;
    // the final line has no line feed, so `end` falls back to the string's size.
    for (std::size_t at = 0; at < prof.size();) {
        std::size_t end = prof.find('\n', at);
        if (end == std::string::npos) end = prof.size();
        last = prof.substr(at, end - at);
        sum += std::stoull(last.substr(last.rfind(' ') + 1));
        ++lines;
        at = end + 1;
    }
    // Merging stacks loses no bytes: the profile still adds up to everything allocated.
    EXPECT_EQ(sum, total);
    // One line for each stack drawn on its own, plus one line for all the rest together.
    EXPECT_EQ(lines, flamegraph::MAX_CALLSTACKS + 1);
    // Since `sum == total`, this is just the last line's count. If the largest stacks are the ones
    // kept, the merged ones are i = 0…499: 500 × 4096 + 124750 = 2172750 bytes, printed as 2.1
    // MiB.
    const std::uint64_t left = total - sum + std::stoull(last.substr(last.rfind(' ') + 1));
    EXPECT_EQ(last, fmt::format("[500 smaller call stacks together: {:.1f} MiB] {}", left / 1048576.0, left));

    const std::string headline = fmt::format("{:.1f} MiB", total / 1048576.0);
    const std::string& svg = *archive.find("peak-memory.svg");
    EXPECT_NE(svg.find(">Peak tracked memory usage (" + headline + ")</text>"), std::string::npos);
    // The root frame `all` carries the full total at two decimals and 100.00%, so it matches the
    // headline.
    EXPECT_NE(svg.find("<title>all (" + fmt::format("{:.2f}", total / 1048576.0) + " MiB, 100.00%)"),
              std::string::npos);
    EXPECT_NE(svg.find("[500 smaller call stacks together"), std::string::npos);
    EXPECT_NE(archive.find("index.html")
                  ->find("<p><b>These graphs show the largest 10000 call stacks one by one.</b> The other 500 stacks (" +
                         fmt::format("{:.1f}", left / 1048576.0) + " MiB) are drawn together as one frame.</p>"),
              std::string::npos);
}

// Each pass makes the archive refuse one file; the report must return the archive's ENOSPC error
// and leave only the files before it written, so nothing is attempted after a failure.
TEST_F(ReportTest, FirstFailingStepStopsTheReport) {
    for (std::size_t i = 0; i < ALL_FILES.size(); ++i) {
        SCOPED_TRACE(ALL_FILES[i]);
        memory::api::TrackerState state;
        MemoryArchiver archive;
        archive.refuse = ALL_FILES[i];
        auto r = report::write_report(state, nullptr, archive, "j", START);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), Error::os(ENOSPC).full());
        EXPECT_EQ(archive.paths(), std::vector<std::string>(ALL_FILES.begin(), ALL_FILES.begin() + i));
    }
}

// Fractions are printed in groups of 3, 6 or 9 digits, just enough to be exact (5 ms → `.005`, 7
// ns → `.000000007`), and left out on whole seconds; times before the epoch count backwards (−1 ms
// → `.999` of the previous second).
TEST(ReportValues, Rfc3339AndTitles) {
    using namespace std::chrono;
    struct Case {
        report::TimePoint t;
        const char* text;
    };
    const std::vector<Case> cases = {
        {report::TimePoint{}, "1970-01-01T00:00:00Z"},
        {report::TimePoint(seconds(1714564800) + milliseconds(5)), "2024-05-01T12:00:00.005Z"},
        {report::TimePoint(seconds(1714564800) + microseconds(123456)), "2024-05-01T12:00:00.123456Z"},
        {report::TimePoint(seconds(1714564800) + nanoseconds(7)), "2024-05-01T12:00:00.000000007Z"},
        {report::TimePoint(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
        {report::TimePoint(seconds(951782400 + 86399)), "2000-02-29T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(report::rfc3339_or_error(c.t), c.text);

    EXPECT_EQ(report::memory_title(0), "Peak tracked memory usage (0.0 MiB)");
    EXPECT_EQ(report::memory_title(125829120), "Peak tracked memory usage (120.0 MiB)");
    // 1153433 / 1048576 ≈ 1.09999, which rounds to 1.1 at one decimal.
    EXPECT_EQ(report::memory_title(1048576 + 104857), "Peak tracked memory usage (1.1 MiB)");
    // Only an empty list is replaced, with the single placeholder line; a non-empty one comes back
    // unchanged.
    EXPECT_EQ(report::ensure_not_empty(std::vector<std::string>{}),
              std::vector<std::string>{"No data available, perhaps the job used too little memory 1"});
    EXPECT_EQ(report::ensure_not_empty(std::vector<std::string>{"a 1"}), std::vector<std::string>{"a 1"});
}

// Gives each test a scratch directory named by process id and test name, which stands in for `/`
// in the procinfo functions that take a root; any leftovers are removed before and after.
class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("procinfo_" + std::to_string(getpid()) + "_" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void put(const std::string& path, const std::string& text) {
        // The leading `/` is dropped because appending an absolute path with `std::filesystem` `/`
        // would replace `root_` rather than go under it.
        const auto p = root_ / path.substr(1);
        std::filesystem::create_directories(p.parent_path());
        // Binary mode writes the text byte for byte, embedded NULs included.
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string root() const { return root_.string(); }
    std::filesystem::path root_;
};

// The process sits two levels below the cgroup2 mount, and every level has a `cpu.max`; only the
// middle one sets a quota: 250000 / 100000 = 2.5 CPUs.
TEST_F(FakeRoot, CgroupV2QuotaIsTheTightestOnThePath) {
    put("/proc/self/cgroup", "0::/job.slice/run.scope\n");
    put("/proc/self/mountinfo",
        "22 1 0:21 / /proc rw - proc proc rw\n"
        "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
    put("/sys/fs/cgroup/cpu.max", "max 100000\n");
    put("/sys/fs/cgroup/job.slice/cpu.max", "250000 100000\n");
    put("/sys/fs/cgroup/job.slice/run.scope/cpu.max", "max 100000\n");
    auto limit = procinfo::cgroup_cpu_limit(root());
    ASSERT_TRUE(limit.has_value());
    EXPECT_DOUBLE_EQ(*limit, 2.5);
    // A limit of 2.5 CPUs is rounded up to 3, then capped by the CPUs the affinity mask allows.
    EXPECT_EQ(procinfo::available_cpus(root()), std::min<std::size_t>(3, procinfo::affinity_cpu_count()));

    put("/sys/fs/cgroup/job.slice/cpu.max", "max 100000\n");
    // When every level says `max`, there is no limit and only the affinity count is left.
    EXPECT_FALSE(procinfo::cgroup_cpu_limit(root()).has_value());
    EXPECT_EQ(procinfo::available_cpus(root()), procinfo::affinity_cpu_count());
}

// The v1 `cpu,cpuacct` hierarchy is mounted with the process's own cgroup as its root, so the
// quota files are read straight at the mount point.
TEST_F(FakeRoot, CgroupV1QuotaAndContainerRoot) {
    put("/proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n");
    put("/proc/self/mountinfo",
        "40 30 0:35 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
    put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n");
    put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    auto limit = procinfo::cgroup_cpu_limit(root());
    ASSERT_TRUE(limit.has_value());
    // 50000 / 100000 = 0.5, which still rounds up to one CPU below.
    EXPECT_DOUBLE_EQ(*limit, 0.5);
    EXPECT_EQ(procinfo::available_cpus(root()), 1u);

    // A quota of -1 means unlimited.
    put("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    EXPECT_FALSE(procinfo::cgroup_cpu_limit(root()).has_value());
}

TEST_F(FakeRoot, OsReleaseAndCommandLine) {
    // With neither os-release file present, there is no value.
    EXPECT_FALSE(procinfo::os_long_version(root()).has_value());
    put("/usr/lib/os-release", "NAME=\"Plain\"\nVERSION=\"1.0\"\n");
    // Without `PRETTY_NAME`, the name is built from `NAME` and `VERSION` joined by a space.
    EXPECT_EQ(procinfo::os_long_version(root()), "Plain 1.0");
    put("/etc/os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    // `/etc/os-release` takes precedence over `/usr/lib/os-release`, and its `PRETTY_NAME` is used
    // as it stands.
    EXPECT_EQ(procinfo::os_long_version(root()), "Debian GNU/Linux 12 (bookworm)");

    // `sizeof` counts the literal's closing NUL, so the data ends with `\xff` then NUL, the way
    // the kernel ends the last argument.
    const char cmdline[] = "python3\0-c\0print('a b')\0\0bad\xff";
    put("/proc/self/cmdline", std::string(cmdline, sizeof cmdline));
    // Separating NULs become spaces, the empty argument leaves two spaces, the trailing NUL adds
    // nothing, and the invalid byte becomes U+FFFD.
    EXPECT_EQ(procinfo::command_line(root()), "python3 -c print('a b')  bad\xef\xbf\xbd");
    // Without a root these read the real process and host, so only their presence is checked.
    EXPECT_FALSE(procinfo::command_line().empty());
    EXPECT_GE(procinfo::affinity_cpu_count(), 1u);
    EXPECT_TRUE(procinfo::kernel_version().has_value());
    EXPECT_TRUE(procinfo::host_name().has_value());
}

}  // namespace
