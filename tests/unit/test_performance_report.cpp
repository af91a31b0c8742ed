// The sampler's report files: runtime graphs, thread timelines, native-thread
// charts and the chart drawer, the time axis, and the page elements.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>

#include "report/chart_svg.hpp"
#include "memory/api.hpp"
#include "performance/mod.hpp"
#include "report/performance_report.hpp"

#include "memory_archiver.hpp"

namespace {

using namespace brennovar;
namespace pr = performance::report;
namespace mt = memory::memorytracking;
using performance::CallstackWithStatus;
using performance::ThreadStatus;
using performance::ThreadStatusCounts;

using testing_support::MemoryArchiver;

// Whether xmllint accepts the document (skipped checks when it is missing).
bool well_formed(const std::string& doc) {
    // The exit status of command -v tells whether xmllint is on the PATH.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) return true;
    // The process id keeps the temporary file apart from other test processes running at the same
    // time.
    const auto path = std::filesystem::temp_directory_path() / ("perf_report_" + std::to_string(getpid()) + ".svg");
    std::ofstream(path, std::ios::binary) << doc;
    // xmllint exits with status 0 only when the document parses, and its messages are discarded.
    const int rc = std::system(("xmllint --noout " + path.string() + " 2>/dev/null").c_str());
    std::filesystem::remove(path);
    return rc == 0;
}

// Counts non-overlapping occurrences by resuming the search just past each match, so "aa" occurs
// twice in "aaaa", not three times.
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Starts the interpreter once per process with the GIL released, and gives each test a tracker
// with three known functions.
class PerformanceReport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
            PyEval_SaveThread();
        }
    }
    void SetUp() override {
        // The Python function's file and name contain &, < and >, so every document that shows
        // them must escape them.
        state.tracker.functions.add_function(mt::FunctionId(1), "/src/app<1>.py", "burn&<cpu>");
        // Functions 2 and 3 live in shared libraries, and native charts are titled from the
        // library's file name, for example "libfoo.so.1 threads".
        state.tracker.functions.add_function(mt::FunctionId(2), "/usr/lib/libfoo.so.1", "non-python-thread");
        state.tracker.functions.add_function(mt::FunctionId(3), "/usr/lib/libbar.so", "non-python-thread");
    }
    const mt::ReadFunctionLocations& functions() {
        // The reader is built on first use from the functions already added, then reused for the
        // rest of the test.
        if (!reader) reader.emplace(state.tracker.functions.cheap_clone().to_reader());
        return *reader;
    }
    static performance::SharedCallstack stack() {
        return std::make_shared<const mt::Callstack>(
            mt::Callstack::from_vec({{mt::FunctionId(1), mt::LineNumberInfo::line_number(3)}}));
    }

    memory::api::TrackerState state;
    std::optional<decltype(state.tracker.functions.cheap_clone().to_reader())> reader;
    MemoryArchiver archive;
};

TEST_F(PerformanceReport, RuntimeGraphsCountEachStateAsTheInnermostFrame) {
    performance::CallstackCounts counts(4, performance::CallstackCountKeyHash{7});
    // An empty stack still gets a status frame as its innermost entry: the profile line is the
    // no-stack placeholder, then the CPU state, then the count 5.
    counts[{std::make_shared<const mt::Callstack>(), ThreadStatus::Running}] = 5;
    auto r = pr::dump_flamegraphs(counts, archive, functions(), state.callstack_cleanup);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    // The profile and both flamegraph orientations are written, in this order.
    EXPECT_EQ(archive.paths(), (std::vector<std::string>{"performance.prof", "performance.svg", "performance-reversed.svg"}));
    EXPECT_EQ(*archive.find("performance.prof"), "[No Python stack];\u27A4 CPU \u27A4 5");
    for (const char* name : {"performance.svg", "performance-reversed.svg"}) {
        const std::string& svg = *archive.find(name);
        // The running-frame colour in the style sheet is the one get_css_color gives for Running.
        EXPECT_TRUE(svg.ends_with(".running-frame rect { fill: #b2b2ff; }\n</style></svg>")) << name;
        EXPECT_NE(svg.find("<g class=\"running-frame\">"), std::string::npos) << name;
        EXPECT_NE(svg.find(pr::RUNTIME_SUBTITLE), std::string::npos) << name;
        EXPECT_NE(svg.find(">Runtime flamegraph<"), std::string::npos) << name;
        EXPECT_TRUE(well_formed(svg)) << name;
    }
}

// getline drops a trailing empty field, so "a;b;" splits into two parts.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

// A stack of `depth` frames whose lines are 1, 2, ...; frame `changed` (if any) on line 9999.
performance::SharedCallstack deep_stack(std::size_t depth, std::size_t changed = SIZE_MAX, std::uint32_t variant = 0) {
    std::vector<mt::CallSiteId> calls;
    for (std::size_t d = 0; d < depth; ++d)
        calls.push_back({mt::FunctionId(1), mt::LineNumberInfo::line_number(d == changed ? 9999 + variant
                                                                                         : static_cast<std::uint32_t>(d + 1))});
    return std::make_shared<const mt::Callstack>(mt::Callstack::from_vec(std::move(calls)));
}

// Deep stacks keep their outermost and innermost frames with one frame for the
// middle; stacks equal once cut are one line; many deep stacks are cut shorter.
TEST_F(PerformanceReport, RuntimeGraphsCutDeepStacksAndMergeWhatBecomesEqual) {
    performance::CallstackCounts counts(4, performance::CallstackCountKeyHash{7});
    counts[{deep_stack(100, 50, 0), ThreadStatus::Running}] = 3;
    counts[{deep_stack(100, 50, 1), ThreadStatus::Running}] = 4;
    counts[{deep_stack(100, 50, 2), ThreadStatus::Waiting}] = 1;
    counts[{deep_stack(60), ThreadStatus::Running}] = 2;
    auto r = pr::dump_flamegraphs(counts, archive, functions(), state.callstack_cleanup);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    const auto lines = split(*archive.find("performance.prof"), '\n');
    ASSERT_EQ(lines.size(), 3u);
    std::map<std::string, std::vector<std::string>> by_count;
    // Each line is keyed by the count after its last space, and its frames are split on ';'.
    for (const auto& line : lines) by_count[line.substr(line.rfind(' ') + 1)] = split(line.substr(0, line.rfind(' ')), ';');
    const auto& merged = by_count["7"];
    ASSERT_EQ(merged.size(), 40u + 1u + 20u + 1u);
    EXPECT_TRUE(merged[0].ends_with(":1 (burn&<cpu>)")) << merged[0];
    EXPECT_TRUE(merged[39].ends_with(":40 (burn&<cpu>)")) << merged[39];
    EXPECT_EQ(merged[40], pr::RUNTIME_FRAMES_LEFT_OUT);
    EXPECT_TRUE(merged[41].ends_with(":81 (burn&<cpu>)")) << merged[41];
    EXPECT_TRUE(merged[60].ends_with(":100 (burn&<cpu>)")) << merged[60];
    EXPECT_EQ(merged[61], pr::STATUS_RUNNING);
    EXPECT_EQ(by_count["1"].size(), 62u);
    EXPECT_EQ(by_count["1"].back(), pr::STATUS_WAITING);
    EXPECT_EQ(by_count["2"].size(), 61u);  // 60 deep: drawn whole
    const std::string& svg = *archive.find("performance.svg");
    // The left-out frame's tooltip sums the three cut stacks, 3+4+1=8 samples; the uncut 60-frame
    // stack adds nothing.
    EXPECT_NE(svg.find(std::string("<title>") + pr::RUNTIME_FRAMES_LEFT_OUT + " (8 samples"), std::string::npos);
    EXPECT_TRUE(well_formed(svg));

    // 3,000 stacks of 100 frames, each its own outermost frames: cut to 30 (20 + 10) to stay
    // within the frame budget; 20,000 would go no lower than 24 (16 + 8).
    for (const auto& [stacks, kept, lines] : {std::tuple{3'000u, 30u, 2'971u}, std::tuple{20'000u, 24u, 10'000u}}) {
        SCOPED_TRACE(stacks);
        performance::CallstackCounts many(4, performance::CallstackCountKeyHash{7});
        for (std::uint32_t i = 0; i < stacks; ++i) many[{deep_stack(100, 5, i), ThreadStatus::Running}] = 1;
        MemoryArchiver out;
        ASSERT_TRUE(pr::dump_flamegraphs(many, out, functions(), state.callstack_cleanup).has_value());
        const auto prof = split(*out.find("performance.prof"), '\n');
        EXPECT_EQ(prof.size(), lines);  // the largest, to 99 % of the samples
        for (const auto& line : {prof.front(), prof.back()}) {
            const auto frames = split(line.substr(0, line.rfind(' ')), ';');
            ASSERT_EQ(frames.size(), kept + 2);
            EXPECT_EQ(frames[kept - kept / 3], pr::RUNTIME_FRAMES_LEFT_OUT);
        }
        // The drawn groups stay within the frame budget, with one group to spare.
        EXPECT_LE(count_of(*out.find("performance.svg"), "<g"), pr::MAX_RUNTIME_GRAPH_FRAMES + 1);
    }
}

TEST_F(PerformanceReport, StateTextsAndColours) {
    // string_view sizes count bytes, not characters, so multi-byte symbols in the texts count
    // several times.
    EXPECT_EQ(std::string_view(pr::STATUS_RUNNING).size(), 11u);
    EXPECT_EQ(std::string_view(pr::STATUS_WAITING).size(), 15u);
    EXPECT_EQ(std::string_view(pr::STATUS_UNINTERRUPTIBLE).size(), 28u);
    EXPECT_EQ(std::string_view(pr::STATUS_OTHER).size(), 9u);
    EXPECT_EQ(std::string_view(pr::STATUS_UNSTARTED).size(), 26u);
    EXPECT_EQ(std::string_view(pr::STATUS_DEAD).size(), 25u);
    EXPECT_EQ(pr::get_css_color(ThreadStatus::Running), "#b2b2ff");
    EXPECT_EQ(pr::get_css_color(ThreadStatus::Other), "#ffb264");
    EXPECT_FALSE(pr::status_frame_attributes().empty());
}

// The fg:x of the first frame with the given class.
long frame_x(const std::string& svg, const std::string& cls) {
    std::smatch m;
    const std::regex re("<g class=\"" + cls + "\">\\s*<title>[^<]*</title>\\s*<rect [^>]*fg:x=\"([0-9]+)\"");
    if (!std::regex_search(svg, m, re)) return -1;
    return std::stol(m[1]);
}

TEST_F(PerformanceReport, ThreadTimelineReadsLeftToRightOldestFirst) {
    // The samples are oldest first. With 47 ms each, the frames start at 0, 47, 141 (3×47) and 188
    // (4×47), because the two equal waiting samples share one frame starting at 47.
    std::vector<CallstackWithStatus> samples = {CallstackWithStatus::unstarted(),
                                                CallstackWithStatus::sampled(ThreadStatus::Waiting, stack()),
                                                CallstackWithStatus::sampled(ThreadStatus::Waiting, stack()),
                                                CallstackWithStatus::sampled(ThreadStatus::Running, stack()),
                                                CallstackWithStatus::dead()};
    // 3 numbers the file, and the second member of {10, 77} is the thread id shown in the title.
    auto e = pr::write_thread_timeline(3, {10, 77}, samples, 47, archive, functions(), state.callstack_cleanup);
    ASSERT_TRUE(e.has_value()) << e.error().full();
    EXPECT_EQ(e->title, "Thread 77 timeline");
    EXPECT_EQ(e->path, "performance/thread-3.svg");
    const std::string& svg = *archive.find("performance/thread-3.svg");
    EXPECT_TRUE(well_formed(svg));
    // The renderer's nested closing tags, quoted monospace font and zoom behaviour are rewritten
    // in the archived timeline.
    EXPECT_EQ(svg.find("</svg></svg>"), std::string::npos);
    EXPECT_EQ(svg.find("font-family:\"monospace\";"), std::string::npos);
    EXPECT_NE(svg.find("function zoom(obj) {}"), std::string::npos);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    const long unstarted = frame_x(svg, "unstarted-frame"), waiting = frame_x(svg, "waiting-frame"),
               running = frame_x(svg, "running-frame"), dead = frame_x(svg, "dead-frame");
    EXPECT_EQ(unstarted, 0);
    EXPECT_EQ(waiting, 47);
    EXPECT_EQ(running, 141);
    EXPECT_EQ(dead, 188);
    // The two equal waiting samples are one frame of 94 ms; outside text is escaped.
    EXPECT_NE(svg.find("(94 ms"), std::string::npos);
    EXPECT_NE(svg.find("burn&amp;&lt;cpu&gt;"), std::string::npos);
    EXPECT_EQ(svg.find("burn&<cpu>"), std::string::npos);
}

// Runs of equal samples are handed to the renderer as one line; the picture
// must be the one that a line per sample gives (colours aside: they are random).
TEST_F(PerformanceReport, ThreadTimelineRunsDrawLikeOneLinePerSample) {
    // Eleven samples in runs of 3 unstarted, 4 running, 1 waiting, 2 running and 1 dead, each 94
    // ms.
    std::vector<CallstackWithStatus> samples;
    for (int i = 0; i < 3; ++i) samples.push_back(CallstackWithStatus::unstarted());
    for (int i = 0; i < 4; ++i) samples.push_back(CallstackWithStatus::sampled(ThreadStatus::Running, stack()));
    samples.push_back(CallstackWithStatus::sampled(ThreadStatus::Waiting, stack()));
    for (int i = 0; i < 2; ++i) samples.push_back(CallstackWithStatus::sampled(ThreadStatus::Running, stack()));
    samples.push_back(CallstackWithStatus::dead());
    auto e = pr::write_thread_timeline(1, {1, 2}, samples, 94, archive, functions(), state.callstack_cleanup);
    ASSERT_TRUE(e.has_value()) << e.error().full();

    flamegraph::MemoizedLineSource cacher;
    // The same cleaned stack text the timeline uses, with ';' between frames.
    const std::string text = state.callstack_cleanup.cleanup(*stack()).as_string(true, functions(), ";", cacher);
    std::vector<std::string> lines;
    // Builds the reference with one line per sample, newest first, each with its status frame or
    // the unstarted/dead text and 94 ms.
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        if (const auto* s = it->as_sampled()) lines.push_back(text + ";" + pr::get_extended_name(s->status) + " 94");
        else lines.push_back(std::string(it->is_dead() ? pr::STATUS_DEAD : pr::STATUS_UNSTARTED) + " 94");
    }
    auto svg = flamegraph::get_flamegraph_with_options(
        std::move(lines), true, flamegraph::thread_timeline_options(pr::status_frame_attributes()), std::nullopt);
    ASSERT_TRUE(svg.has_value());
    // Fill colours are random per render, so they are stripped from both documents before
    // comparing.
    const std::regex fill("fill=\"rgb\\([0-9]+,[0-9]+,[0-9]+\\)\"");
    std::string want = std::regex_replace(*svg, fill, "");
    // The reference gets the same post-processing as the archived timeline: the appended timeline
    // content and the unquoted font family.
    want = std::regex_replace(want, std::regex("</svg></svg>"), pr::extra_content_for_timeline_svg());
    want = std::regex_replace(want, std::regex("font-family:\"monospace\";"), "font-family:monospace;");
    EXPECT_EQ(std::regex_replace(*archive.find("performance/thread-1.svg"), fill, ""), want);
}

ThreadStatusCounts counts(float running, float waiting = 0, float unint = 0, float other = 0) {
    // The four values are running, waiting, uninterruptible and other, in that order.
    return ThreadStatusCounts{{running, waiting, unint, other}};
}

TEST_F(PerformanceReport, DumpTimelinesNumbersFilesAndGroupsByProcess) {
    performance::ThreadTimelineData threads;
    // Period 2 makes each sample stand for 2×47=94 ms.
    threads.period = 2;
    threads.skipped_slices = 3;
    // The thread files are numbered in sample order: (100,1) is thread-1, (200,5) is thread-2 and
    // (100,2) is thread-3. They are listed under their process, titled by thread id, so thread-3
    // shows up as Thread 2 under Process 100.
    threads.samples.push_back({{100, 1}, {CallstackWithStatus::sampled(ThreadStatus::Running, stack())}});
    threads.samples.push_back({{200, 5}, {CallstackWithStatus::sampled(ThreadStatus::Waiting, stack())}});
    threads.samples.push_back({{100, 2}, {CallstackWithStatus::dead()}});
    performance::NativeTimelineData natives;
    natives.period = 2;
    // The native files are numbered by their position in natives.samples. Function 3 has only
    // zeros and gets no chart, so number 2 is skipped and the unknown function's chart is
    // nativethreads-3.
    natives.samples.push_back({{100, mt::FunctionId(2)}, {counts(1), counts(2)}});
    natives.samples.push_back({{100, mt::FunctionId(3)}, {counts(0), counts(0)}});  // no data: no chart, number used
    natives.samples.push_back({{300, mt::FunctionId::unknown()}, {counts(0, 1)}});
    auto elements = pr::dump_timelines(std::move(threads), std::move(natives), archive, functions(), state.callstack_cleanup);
    ASSERT_TRUE(elements.has_value()) << elements.error().full();
    EXPECT_EQ(archive.paths(), (std::vector<std::string>{"performance/thread-1.svg", "performance/thread-2.svg",
                                                         "performance/thread-3.svg", "performance/nativethreads-1.svg",
                                                         "performance/nativethreads-1.json",
                                                         "performance/nativethreads-3.svg",
                                                         "performance/nativethreads-3.json"}));
    std::vector<std::string> shown;
    for (const auto& e : *elements) {
        std::visit(
            [&](const auto& v) {
                using E = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<E, pr::ProcessHeadline>)
                    shown.push_back("H " + v.text + (v.note.empty() ? "" : " / " + v.note));
                else shown.push_back(v.title + " @ " + v.path);
            },
            e);
    }
    // Late slices are said once, beside the first process's headline, which stays "Process N".
    EXPECT_EQ(shown, (std::vector<std::string>{"H Process 100 / 3 sampling slices came late: each late sample also "
                                               "stands for the time before it.",
                                               "Thread 1 timeline @ performance/thread-1.svg",
                                               "Thread 2 timeline @ performance/thread-3.svg",
                                               "libfoo.so.1 threads @ performance/nativethreads-1.svg",
                                               "H Process 200", "Thread 5 timeline @ performance/thread-2.svg",
                                               "H Process 300", "UNKNOWN threads @ performance/nativethreads-3.svg"}));
    // 47 ms times the period per sample.
    EXPECT_NE(archive.find("performance/thread-1.svg")->find("(94 ms"), std::string::npos);
    // A status that is never non-zero is null, and the single waiting sample gives max_threads 1.
    EXPECT_EQ(*archive.find("performance/nativethreads-3.json"),
              "{\"max_threads\":1,\"status_counts\":{\"Running\":null,\"Waiting\":[1.0],\"Uninterruptible\":null,"
              "\"Other\":null},\"num_samples\":1,\"shared_library\":\"UNKNOWN\"}");
}

TEST_F(PerformanceReport, TimelineErrorsCarryTheirContexts) {
    performance::ThreadTimelineData threads;
    threads.samples.push_back({{1, 1}, {CallstackWithStatus::dead()}});
    archive.refuse = "performance/thread-1.svg";
    // An empty NativeTimelineData is passed, so only the refused thread file can fail.
    auto r = pr::dump_timelines(std::move(threads), {}, archive, functions(), state.callstack_cleanup);
    ASSERT_FALSE(r.has_value());
    // The archive's refusal comes back unchanged as the ENOSPC OS error, not wrapped in another
    // context.
    EXPECT_EQ(r.error().full(), Error::os(ENOSPC).full());
}

TEST(NativeChart, DataJsonAndSvg) {
    // No sample reaches two threads, yet max_threads is 2.
    auto chart = pr::NativeThreadStatusCountTimeline::new_({counts(1.25f), counts(0.25f, 0.25f)}, "libfoo.so");
    EXPECT_EQ(chart.max_threads, 2u);
    EXPECT_EQ(chart.num_samples, 2u);
    EXPECT_TRUE(chart.has_data());
    // Waiting is listed because the second sample has some, so the first sample's waiting appears
    // as 0.0. Uninterruptible and Other never occur and are null.
    EXPECT_EQ(*chart.to_json(),
              "{\"max_threads\":2,\"status_counts\":{\"Running\":[1.25,0.25],\"Waiting\":[0.0,0.25],"
              "\"Uninterruptible\":null,\"Other\":null},\"num_samples\":2,\"shared_library\":\"libfoo.so\"}");
    auto svg = chart.to_svg(47);
    ASSERT_TRUE(svg.has_value()) << svg.error().full();
    EXPECT_TRUE(well_formed(*svg));
    // The chart stretches to its container: no fixed 1150 width, only 100% wide and 288 high.
    EXPECT_EQ(svg->find(" width=\"1150\" "), std::string::npos);
    EXPECT_TRUE(svg->starts_with("<svg width=\"100%\" height=\"288\" xmlns=\"http://www.w3.org/2000/svg\">\n"));
    // Each drawn series shows its colour twice, once on the line and once on its legend mark.
    EXPECT_EQ(count_of(*svg, "stroke=\"#b2b2ff\""), 2u);  // the line and its legend mark
    EXPECT_EQ(count_of(*svg, "stroke=\"#ffb264\""), 2u);
    EXPECT_NE(svg->find(">CPU</text>"), std::string::npos);
    EXPECT_NE(svg->find(">Waiting</text>"), std::string::npos);
    // A status with no samples gets neither a line nor a legend entry.
    EXPECT_EQ(svg->find(">Other</text>"), std::string::npos);
    EXPECT_NE(svg->find("># threads</text>"), std::string::npos);

    EXPECT_FALSE(pr::NativeThreadStatusCountTimeline::new_({counts(0)}, "x").has_data());
    // Floats keep ".0" when whole, use float rather than double precision for the shortest form,
    // and write NaN as JSON null.
    EXPECT_EQ(pr::json_float(3.0f), "3.0");
    EXPECT_EQ(pr::json_float(1.0f / 3.0f), "0.33333334");
    EXPECT_EQ(pr::json_float(std::nanf("")), "null");
}

TEST(ChartDrawer, StretchableRootAndStageErrors) {
    // An x range of 0 to 0 must still configure, and a series with a NaN point must still draw.
    // The call stages run configure, mesh, series, legend and present, and any drawing after
    // present fails, as does a second present.
    chart_svg::SvgChart chart(1150, 288);
    ASSERT_TRUE(chart.configure({.y_label_area = 35, .margin_top = 10, .margin_bottom = 10,
                                 .x_min = 0, .x_max = 0, .y_min = 0, .y_max = 4}));
    ASSERT_TRUE(chart.draw_mesh({.x_grid = false, .y_grid = false, .y_description = "a<b", .y_labels = 3}));
    // The label needs escaping, and the NaN point must not reach the points text.
    ASSERT_TRUE(chart.draw_series({{0, 1}, {0, std::nan("")}}, {1, 2, 3}, std::string("x&y")));
    ASSERT_TRUE(chart.draw_legend({.border = chart_svg::Rgb{}}));
    auto svg = chart.present();
    ASSERT_TRUE(svg.has_value());
    // No fixed width and no scaling of the whole: text keeps its size at any width.
    EXPECT_EQ(count_of(*svg, "width=\"100%\" height=\"288\""), 1u);
    EXPECT_EQ(svg->find(" width=\"1150\""), std::string::npos);
    EXPECT_EQ(svg->find("viewBox=\"0 0 1150 288\""), std::string::npos);
    EXPECT_NE(svg->find(">a&lt;b</text>"), std::string::npos);
    EXPECT_NE(svg->find(">x&amp;y</text>"), std::string::npos);
    EXPECT_EQ(svg->find(",nan"), std::string::npos);
    EXPECT_EQ(svg->find(",-nan"), std::string::npos);
    EXPECT_TRUE(well_formed(*svg));
    // Labels on round values up to the range's end.
    for (const char* label : {">0</text>", ">2</text>", ">4</text>"}) EXPECT_NE(svg->find(label), std::string::npos);
    EXPECT_FALSE(chart.draw_series({}, {}, std::nullopt).has_value());
    EXPECT_FALSE(chart.present().has_value());

    // Drawing the mesh before configure fails, as do an inverted x range and margins of 60+60 that
    // leave no room in 100 pixels.
    chart_svg::SvgChart bad(100, 100);
    EXPECT_FALSE(bad.draw_mesh({}).has_value());
    EXPECT_FALSE(bad.configure({.x_min = 2, .x_max = 1}).has_value());
    EXPECT_FALSE(bad.configure({.margin_top = 60, .margin_bottom = 60}).has_value());
}

// What a chart document places where: the axes, every plotted point (in the
// coordinates of the stretched plot it is drawn in) and the x labels.
struct ChartLayout {
    double left = -1, right = -1, top = -1, bottom = -1;  // the axes: percent of the width, pixels
    struct Plot {
        // The nested plot's position and size in the chart (x and width in percent, y and height
        // in pixels), its viewBox size, its polyline points and its stroke width.
        double x, y, width, height, view_width, view_height;
        std::vector<std::pair<double, double>> points;
        double stroke_width;
    };
    std::vector<Plot> plots;
    struct Label {
        double x;
        std::string anchor, text;
        // True for labels carrying the "minor" class.
        bool minor;
    };
    std::vector<Label> x_labels;
};

ChartLayout layout_of(const std::string& svg) {
    ChartLayout c;
    std::smatch m;
    // The y axis is the vertical line whose x1 and x2 match; it gives left, top and bottom.
    const std::regex y_axis("<line class=\"axis\" x1=\"([0-9.]+)%\" y1=\"([0-9.]+)\" x2=\"\\1%\" y2=\"([0-9.]+)\"");
    if (std::regex_search(svg, m, y_axis)) c.left = std::stod(m[1]), c.top = std::stod(m[2]), c.bottom = std::stod(m[3]);
    // The x axis is the horizontal line starting at the y axis's left and bottom, and only then is
    // right set; otherwise it stays -1.
    const std::regex x_axis("<line class=\"axis\" x1=\"([0-9.]+)%\" y1=\"([0-9.]+)\" x2=\"([0-9.]+)%\" y2=\"\\2\"");
    if (std::regex_search(svg, m, x_axis) && std::stod(m[1]) == c.left && std::stod(m[2]) == c.bottom)
        c.right = std::stod(m[3]);
    // A plot must be unscaled in aspect with a non-scaling stroke, so stretching the chart neither
    // distorts the plot box nor thickens the line.
    const std::regex plot(
        "<svg x=\"([0-9.]+)%\" y=\"([0-9.]+)\" width=\"([0-9.]+)%\" height=\"([0-9.]+)\" viewBox=\"0 0 ([0-9.]+) "
        "([0-9.]+)\" preserveAspectRatio=\"none\"[^>]*>\n<polyline [^>]*stroke-width=\"([0-9.]+)\"[^>]*"
        "vector-effect=\"non-scaling-stroke\" points=\"([^\"]*)\"");
    for (std::sregex_iterator it(svg.begin(), svg.end(), plot), end; it != end; ++it) {
        const auto& p = *it;
        ChartLayout::Plot out{std::stod(p[1]), std::stod(p[2]), std::stod(p[3]), std::stod(p[4]),
                              std::stod(p[5]), std::stod(p[6]), {}, std::stod(p[7])};
        std::istringstream points(p[8].str());
        double x, y;
        char comma;
        while (points >> x >> comma >> y) out.points.emplace_back(x, y);
        c.plots.push_back(std::move(out));
    }
    const std::regex label("<text class=\"x-label( minor)?\" x=\"([0-9.]+)%\" y=\"[0-9.]+\" text-anchor=\"([a-z]+)\"[^>]*>"
                           "([^<]*)</text>");
    // Group 1 matches only when the label has the " minor" class.
    for (std::sregex_iterator it(svg.begin(), svg.end(), label), end; it != end; ++it)
        c.x_labels.push_back({std::stod((*it)[2]), (*it)[3], (*it)[4], (*it)[1].matched});
    return c;
}

void expect_points_inside_the_axes(const std::string& svg, std::size_t plots, const std::string& name) {
    SCOPED_TRACE(name);
    const ChartLayout c = layout_of(svg);
    ASSERT_GE(c.left, 0);
    ASSERT_GT(c.right, c.left);
    ASSERT_GT(c.bottom, c.top);
    ASSERT_EQ(c.plots.size(), plots);
    for (const auto& p : c.plots) {
        // The plot's own coordinate system covers exactly the area between the axes.
        EXPECT_NEAR(p.x, c.left, 0.011);
        EXPECT_NEAR(p.x + p.width, c.right, 0.011);
        EXPECT_EQ(p.y, c.top);
        EXPECT_EQ(p.y + p.height, c.bottom);
        // The stroke is at least 2 pixels wide, and every point lies within the plot's own
        // viewBox.
        EXPECT_GE(p.stroke_width, 2);
        EXPECT_FALSE(p.points.empty());
        for (const auto& [x, y] : p.points) {
            EXPECT_GE(x, 0);
            EXPECT_LE(x, p.view_width);
            EXPECT_GE(y, 0);
            EXPECT_LE(y, p.view_height);
        }
    }
}

TEST(NativeChart, EveryLinePointLiesInsideTheAxes) {
    struct Case {
        const char* name;
        std::vector<ThreadStatusCounts> samples;
        std::size_t lines;
    };
    // The lines count equals the number of statuses that are non-zero in some sample: all four in
    // "rising and falling", running and waiting in "fractions".
    const std::vector<Case> cases = {
        {"one sample", {counts(1)}, 1},
        {"rising and falling", {counts(0, 1), counts(2, 3), counts(0, 5, 1), counts(0, 0, 0, 2), counts(0, 1)}, 4},
        {"fractions", {counts(0.25f), counts(1.75f, 0.5f), counts(0.5f)}, 2},
        {"a thousand samples", std::vector<ThreadStatusCounts>(1000, counts(3, 1)), 2},
    };
    for (const auto& c : cases) {
        auto chart = pr::NativeThreadStatusCountTimeline::new_(c.samples, "libfoo.so");
        auto svg = chart.to_svg(47);
        ASSERT_TRUE(svg.has_value()) << svg.error().full();
        expect_points_inside_the_axes(*svg, c.lines, c.name);
        EXPECT_TRUE(well_formed(*svg)) << c.name;
    }
}

TEST(ChartDrawer, PointsBeyondTheRangesStayOnThePlotEdge) {
    chart_svg::SvgChart chart(1150, 288);
    ASSERT_TRUE(chart.configure({.y_label_area = 58, .margin_right = 12, .margin_top = 32, .margin_bottom = 30,
                                 .x_min = 0, .x_max = 10, .y_min = 0, .y_max = 4}));
    ASSERT_TRUE(chart.draw_mesh({.x_grid = false, .y_grid = false, .y_labels = 4}));
    // Points lie left of, right of, above and below the ranges, some absurdly far, and all must be
    // pinned onto the plot's edges.
    ASSERT_TRUE(chart.draw_series({{-5, 1}, {3, -2}, {5, 9}, {20, 2}, {1e300, -1e300}}, {1, 2, 3}, std::nullopt, 2));
    auto svg = chart.present();
    ASSERT_TRUE(svg.has_value());
    expect_points_inside_the_axes(*svg, 1, "out of range");
}

TEST(NativeChart, XAxisIsLabelledInTimeLikeTheTimeAxis) {
    struct Case {
        std::uint32_t samples;
        std::uint64_t ms_per_sample;
        const char* last;
    };
    // The total is the samples times their length, the time axis's total.
    const std::vector<Case> cases = {{100, 47, "4.700s"}, {1, 47, "0.047s"}, {1000, 94, "1m 34s"},
                                     {1000, 47 * 128, "1h 40m"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        auto chart = pr::NativeThreadStatusCountTimeline::new_(std::vector<ThreadStatusCounts>(c.samples, counts(1)),
                                                                "libfoo.so");
        auto svg = chart.to_svg(c.ms_per_sample);
        ASSERT_TRUE(svg.has_value());
        const ChartLayout layout = layout_of(*svg);
        auto axis = pr::dump_timeline_axis(c.samples * c.ms_per_sample);
        ASSERT_TRUE(axis.has_value());
        std::vector<std::string> want, got;
        // Label texts sit alone on their own line inside the time axis's text elements.
        const std::regex re("text-anchor=\"[a-z]+\">\n ([^\n]*)\n</text>");
        for (std::sregex_iterator it(axis->begin(), axis->end(), re), end; it != end; ++it) want.push_back((*it)[1]);
        for (const auto& l : layout.x_labels) got.push_back(l.text);
        EXPECT_EQ(got, want);
        ASSERT_EQ(layout.x_labels.size(), 11u);
        EXPECT_EQ(layout.x_labels.back().text, c.last);
        // Each where its time falls, from the y axis to the plot's right end; the outer two kept inside it.
        const std::uint64_t total = c.samples * c.ms_per_sample;
        for (std::size_t i = 0; i < 11; ++i) {
            const auto& l = layout.x_labels[i];
            // Label i marks the integer-divided time total×i/10, so for a 47 ms total label 1 sits
            // at 4/47 of the width, not at 0.1.
            const double at = static_cast<double>(total * i / 10) / static_cast<double>(total);
            EXPECT_NEAR(l.x, layout.left + (layout.right - layout.left) * at, 0.011) << i;
            // The first label is anchored at its start and the last at its end so neither spills
            // past the axes, and odd labels are minor.
            EXPECT_EQ(l.anchor, i == 0 ? "start" : i == 10 ? "end" : "middle") << i;
            EXPECT_EQ(l.minor, i % 2 == 1) << i;
        }
    }
}

TEST(TimeAxis, LabelsFollowTheTotal) {
    struct Case {
        std::uint64_t total;
        std::vector<std::string> labels;
    };
    // Up to 60,000 ms the labels are seconds with three decimals. Up to 3,600,000 ms they are
    // minutes and seconds, and beyond that hours and minutes. Each label is total×i/10 by integer
    // division, so 1034×3/10 gives 310, i.e. "0.310s".
    const std::vector<Case> cases = {
        {4700, {"0.000s", "0.470s", "0.940s", "1.410s", "1.880s", "2.350s", "2.820s", "3.290s", "3.760s", "4.230s", "4.700s"}},
        {1034, {"0.000s", "0.103s", "0.206s", "0.310s", "0.413s", "0.517s", "0.620s", "0.723s", "0.827s", "0.930s", "1.034s"}},
        {60000, {"0.000s", "6.000s", "12.000s", "18.000s", "24.000s", "30.000s", "36.000s", "42.000s", "48.000s", "54.000s", "60.000s"}},
        {60001, {"0m 0s", "0m 6s", "0m 12s", "0m 18s", "0m 24s", "0m 30s", "0m 36s", "0m 42s", "0m 48s", "0m 54s", "1m 0s"}},
        {3600000, {"0m 0s", "6m 0s", "12m 0s", "18m 0s", "24m 0s", "30m 0s", "36m 0s", "42m 0s", "48m 0s", "54m 0s", "60m 0s"}},
        {3600001, {"0h 0m", "0h 6m", "0h 12m", "0h 18m", "0h 24m", "0h 30m", "0h 36m", "0h 42m", "0h 48m", "0h 54m", "1h 0m"}},
        {0, std::vector<std::string>(11, "0.000s")},
    };
    for (const auto& c : cases) {
        auto svg = pr::dump_timeline_axis(c.total);
        ASSERT_TRUE(svg.has_value());
        std::vector<std::string> labels;
        const std::regex re("text-anchor=\"[a-z]+\">\n ([^\n]*)\n</text>");
        for (std::sregex_iterator it(svg->begin(), svg->end(), re), end; it != end; ++it) labels.push_back((*it)[1]);
        EXPECT_EQ(labels, c.labels) << c.total;
        EXPECT_TRUE(well_formed(*svg)) << c.total;
    }
    // The format follows the total, not the value: 125,000 ms within an hour-long total reads "2m
    // 5s".
    EXPECT_EQ(pr::elapsed_ms_to_string(125000, 3600000), "2m 5s");
    EXPECT_EQ(pr::elapsed_ms_to_string(5400000, 5400000), "1h 30m");
    EXPECT_EQ(pr::elapsed_ms_to_string(1034, 1034), "1.034s");
    // Saturating arithmetic for absurd totals.
    EXPECT_TRUE(pr::dump_timeline_axis(UINT64_MAX).has_value());
}

TEST(TimeAxis, ByteExactDocument) {
    std::string want =
        "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg\n  id=\"svg\"\n  width=\"100%\"\n  height=\"100%\"\n"
        "  viewBox=\"0 0 1200 50\"\n  xmlns=\"http://www.w3.org/2000/svg\"\n  >\n  <style><![CDATA[\n  text {\n"
        "      font-size: 14px;\n      font-family: \"monospace\";\n      fill: #000000;\n  }\n  svg {\n"
        "      background-color: #fcfcfc;\n  }\n  ]]>\n  </style>\n  <script><![CDATA[\n"
        "  // Make sure font size doesn't change even as the SVG scales.\n"
        "  var update_font_size = function() {\n"
        "      var svg_width = document.getElementById(\"svg\").getBoundingClientRect().width;\n"
        "      document.querySelectorAll('text').forEach(element => {\n"
        "          element.style.fontSize = Math.round((1200 / svg_width) * 14) + \"px\";\n"
        "      });\n  };\n  window.addEventListener('resize', function() {\n      update_font_size();\n  });\n"
        "  window.onload = update_font_size;\n  ]]></script>\n  \n"
        "  <path stroke=\"#000000\" stroke-width=\"1\" fill=\"none\"  d=\"M 0 36 L 1199 36\" "
        "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n  ";
    const char* labels[] = {"0.000s", "0.470s", "0.940s", "1.410s", "1.880s", "2.350s",
                            "2.820s", "3.290s", "3.760s", "4.230s", "4.700s"};
    // Ticks sit every 120 units of the 1200-wide view, with the last pulled in to 1199. Each tick
    // runs from y 36 up to 26 and its label is at 24.
    const int xs[] = {0, 120, 240, 360, 480, 600, 720, 840, 960, 1080, 1199};
    for (int i = 0; i <= 10; ++i) {
        const std::string x = std::to_string(xs[i]);
        const char* anchor = i == 0 ? "start" : i == 10 ? "end" : "middle";
        want += "\n  \n<path stroke=\"#000000\" stroke-width=\"1\" d=\"M " + x + " 36 L " + x +
                " 26\" vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n<text x=\"" + x +
                "\" y=\"24\" text-anchor=\"" + anchor + "\">\n " + labels[i] + "\n</text>\n";
    }
    want += "\n</svg>";
    EXPECT_EQ(*pr::dump_timeline_axis(4700), want);
}

// A child process that misses rounds leaves its threads' timelines a gap
// until it answers: a late answer fills the gap, a stopped child's gap stays
// (as does one that never answers again), and one that ended gets an end.
TEST_F(PerformanceReport, AChildWithoutAnAnswerHasAGapNotAnEnd) {
    // Process 2 with one waiting Python thread, thread 5.
    const auto child = [] {
        performance::ProcessPerformanceSample s{.pid = 2};
        s.python_thread_callstacks.push_back(
            {5, mt::Callstack::from_vec({{mt::FunctionId(1), mt::LineNumberInfo::bytecode_index(2)}}),
             ThreadStatus::Waiting});
        return s;
    };
    // The parent, process 1, has no Python threads of its own.
    const performance::ProcessPerformanceSample me{.pid = 1};
    using Pids = std::vector<performance::ProcessUid>;
    struct Case {
        const char* name;
        Pids unanswered, stopped;
        bool answers_again, gap, end;
    };
    const Case cases[] = {
        {"late", {2}, {}, true, false, false},
        {"stopped", {2}, {2}, true, true, false},
        {"silent", {2}, {}, false, true, false},
        {"ended", {}, {}, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryArchiver out;
        auto inner = std::make_shared<performance::PerformanceTrackerInner>();
        // One slice with the child, three without it, and then, when answers_again is set, one
        // more with it.
        inner->add_time_slice_of({child(), me});
        for (int i = 0; i < 3; ++i) inner->add_time_slice_of({me}, 1, c.unanswered, c.stopped);
        if (c.answers_again) inner->add_time_slice_of({child(), me});
        ASSERT_TRUE(pr::dump_profile(inner->take_data(), out, functions(), state.callstack_cleanup));
        std::string timelines;
        for (const auto& [path, data] : out.files)
            if (path.starts_with("performance/thread-")) timelines += data;
        // Only a child missing an answer leaves a gap, and only a child that is simply gone gets a
        // finished end.
        EXPECT_EQ(timelines.find("No sample: process paused or busy") != std::string::npos, c.gap);
        EXPECT_EQ(timelines.find("Finished thread") != std::string::npos, c.end);
        // The late answer stands for the slices it missed: the whole timeline waits.
        if (c.answers_again && !c.gap) {
            // All five slices wait, 5×47=235 ms, because the late answer also stands for the three
            // it missed.
            EXPECT_NE(timelines.find(std::string(pr::STATUS_WAITING) + " (235 ms, 100.00%)"), std::string::npos);
        }
    }
}

// Short-lived threads beyond the allowance fold within their own process: a
// child whose threads were all folded still has its heading and a timeline.
TEST_F(PerformanceReport, AProcessWhoseThreadsWereAllFoldedKeepsItsHeading) {
    auto inner = std::make_shared<performance::PerformanceTrackerInner>();
    const auto process = [](performance::ProcessUid pid, performance::ThreadId tid) {
        performance::ProcessPerformanceSample s{.pid = pid};
        s.python_thread_callstacks.push_back(
            {tid, mt::Callstack::from_vec({{mt::FunctionId(1), mt::LineNumberInfo::bytecode_index(2)}}),
             ThreadStatus::Running});
        return s;
    };
    // Process 2's ten threads end first, then process 3's seventy: more than
    // the allowance, so process 2's are the oldest and all fold.
    for (performance::ThreadId i = 0; i < 140; ++i) {
        std::vector<performance::ProcessPerformanceSample> slice;
        if (i >= 20 && i < 30) slice.push_back(process(2, 200 + i));
        else if (i >= 30 && i < 100) slice.push_back(process(3, 300 + i));
        slice.push_back(process(1, 1));
        inner->add_time_slice_of(std::move(slice));
    }
    auto elements = pr::dump_profile(inner->take_data(), archive, functions(), state.callstack_cleanup);
    ASSERT_TRUE(elements.has_value()) << elements.error().full();
    std::map<std::string, std::vector<std::string>> titles;  // by heading
    std::string heading;
    for (const auto& e : *elements) {
        if (const auto* h = std::get_if<pr::ProcessHeadline>(&e)) heading = h->text;
        else if (const auto* t = std::get_if<pr::ThreadTimeline>(&e)) titles[heading].push_back(t->title);
    }
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles["Process 1"], std::vector<std::string>{"Thread 1 timeline"});
    EXPECT_EQ(titles["Process 2"], std::vector<std::string>{pr::folded_threads_title(10)});
    // Process 3 keeps at most the allowance of its own timelines plus one folded entry. The folded
    // entry covers the rest of the seventy: with 51 entries, 70-51+1=20 folded.
    EXPECT_LE(titles["Process 3"].size(), performance::MAX_FINISHED_THREAD_TIMELINES + 1);
    EXPECT_EQ(titles["Process 3"].back(), pr::folded_threads_title(70 - titles["Process 3"].size() + 1));
}

TEST_F(PerformanceReport, ShortJobHasPlaceholderGraphsAndAnEmptyTimeline) {
    auto inner = std::make_shared<performance::PerformanceTrackerInner>();
    // Tracking that never took a slice yields no page elements.
    auto t = pr::dump_profile(inner->take_data(), archive, functions(), state.callstack_cleanup);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->empty());
    EXPECT_EQ(*archive.find("performance.prof"), pr::NO_RUNTIME_DATA_LINE);
    // The axis for a zero total ends with its 0.000s label.
    EXPECT_NE(archive.find("performance/timeline_axis.svg")->find(">\n 0.000s\n</text>\n\n</svg>"), std::string::npos);
}

}  // namespace
