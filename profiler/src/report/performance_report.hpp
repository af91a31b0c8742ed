// The sampler's report files: the runtime flame graphs, one timeline per
// thread, one chart per (process, starting library) of native threads, the
// time axis above the timelines, and the page elements that point at them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "report/chart_svg.hpp"
#include "report/flamegraph.hpp"
#include "memory/memorytracking.hpp"
#include "performance/runtime_data.hpp"
#include "performance/timeline.hpp"
#include "performance/types.hpp"
#include "util/error.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace brennovar::performance::report {

// One entry of the report page's timeline section.
struct ProcessHeadline {
    std::string text;
    // A line of its own under the headline (empty: none).
    std::string note = {};
};
struct ThreadTimeline {
    std::string title;
    std::string path;
};
struct NativeThreadCounts {
    std::string title;
    std::string path;
};
using TimelineHTMLElement = std::variant<ProcessHeadline, ThreadTimeline, NativeThreadCounts>;

inline constexpr char NO_RUNTIME_DATA_LINE[] = "No runtime data available, perhaps the job was too short-lived 1";
inline constexpr char RUNTIME_SUBTITLE[] = "\u27F2 See the timeline for ordering and concurrency \u27F2";

inline constexpr char STATUS_RUNNING[] = "\u27A4 CPU \u27A4";
inline constexpr char STATUS_WAITING[] = "\u29D7 Waiting \u29D7";
inline constexpr char STATUS_UNINTERRUPTIBLE[] = "\u29D7 Uninterruptible wait \u29D7";
inline constexpr char STATUS_OTHER[] = "? Other ?";
inline constexpr char STATUS_UNSTARTED[] = "\u25B7 (Unstarted thread) \u25B7";
inline constexpr char STATUS_DEAD[] = "\u25AA (Finished thread) \u25AA";
// A child process that lived on without answering (stopped, or too busy).
inline constexpr char STATUS_UNSAMPLED[] = "\u25B7 (No sample: process paused or busy) \u25B7";

// "CPU", "Waiting", "Uninterruptible wait", "Other".
const char* display_name(ThreadStatus s);
// The frame text that ends every sampled stack.
const char* get_extended_name(ThreadStatus s);
chart_svg::Rgb get_color(ThreadStatus s);
std::string get_css_color(ThreadStatus s);

// The frame-attribute text giving each state's frame its class.
std::string status_frame_attributes_text();
flamegraph::svg::FrameAttrsMap status_frame_attributes();
// The runtime graphs' style block, ending in "</style></svg>".
std::string runtime_style_block();
// What replaces "</svg></svg>" in every thread timeline.
const std::string& extra_content_for_timeline_svg();

// Map from (call stack, state) to samples, as the sampler keeps it.
template <class Counts>
concept RuntimeCounts = requires(const Counts& c) {
    c.begin();
    c.end();
    c.size();
};

// One line of the runtime graphs before it becomes text: the cleaned call
// stack, cut to the graphs' depth, with its state and samples.
struct RuntimeEntry {
    Callstack stack;
    std::size_t cut_at = 0;  // the "frames not drawn" frame comes after this many frames; 0: none
    ThreadStatus status = ThreadStatus::Running;
    std::uint64_t count = 0;
};

// The runtime graphs draw at most this many frames of a stack: the outermost
// two thirds, one frame saying that the middle was left out, the innermost
// third. Programs with many deep stacks get fewer, down to the floor, until
// the folded lines hold at most RUNTIME_FRAME_BUDGET frames in all.
inline constexpr std::size_t MAX_RUNTIME_DEPTH = 60;
inline constexpr std::size_t MIN_RUNTIME_DEPTH = 24;
inline constexpr std::size_t RUNTIME_FRAME_BUDGET = 100'000;
inline constexpr char RUNTIME_FRAMES_LEFT_OUT[] = "[frames not drawn]";
// Frames drawn in one runtime graph and in one thread timeline, at most: the widest.
inline constexpr std::size_t MAX_RUNTIME_GRAPH_FRAMES = 16'000;
inline constexpr std::size_t MAX_TIMELINE_FRAMES = 7'000;

// Cleans and cuts the chosen stacks; stacks that are equal once cut are merged,
// in the order of their first appearance.
std::vector<RuntimeEntry> runtime_entries_of(std::span<const std::tuple<const Callstack*, ThreadStatus, std::uint64_t>> kept,
                                          const flamegraph::CallstackCleaner& cleaner);
std::vector<std::string> runtime_lines_of(std::span<const RuntimeEntry> entries, bool to_be_post_processed,
                                          const memory::memorytracking::ReadFunctionLocations& functions,
                                          flamegraph::MemoizedLineSource& cacher);

template <class Counts>
std::vector<RuntimeEntry> runtime_entries(const Counts& counts, const flamegraph::CallstackCleaner& cleaner) {
    std::uint64_t total = 0;
    std::vector<std::pair<const typename Counts::key_type*, std::uint64_t>> items;
    items.reserve(counts.size());
    for (const auto& [key, count] : counts) {
        total = flamegraph::detail::checked_add(total, count);
        items.emplace_back(&key, count);
    }
    const auto chosen = flamegraph::filter_to_useful_callstacks(items, total);
    std::vector<std::tuple<const Callstack*, ThreadStatus, std::uint64_t>> kept;
    kept.reserve(chosen.size());
    for (const auto& [key, count] : chosen) kept.emplace_back(key->callstack.get(), key->status, count);
    return runtime_entries_of(kept, cleaner);
}

// The folded lines of the runtime graphs (the placeholder when there are none).
template <class Counts>
std::vector<std::string> runtime_lines(const Counts& counts, bool to_be_post_processed,
                                       const memory::memorytracking::ReadFunctionLocations& functions,
                                       const flamegraph::CallstackCleaner& cleaner,
                                       flamegraph::MemoizedLineSource& cacher) {
    if (counts.size() == 0) return {NO_RUNTIME_DATA_LINE};
    return runtime_lines_of(runtime_entries(counts, cleaner), to_be_post_processed, functions, cacher);
}

// performance.prof, performance.svg and performance-reversed.svg, in this order.
Result<void> write_runtime_graphs(std::vector<std::string> prof_lines, const std::vector<std::string>& svg_lines,
                                  vqt_crypt::Archiver& archiver);

// `cacher` keeps source lines for later graphs of the same report.
template <class Counts>
Result<void> dump_flamegraphs(const Counts& counts, vqt_crypt::Archiver& archiver,
                              const memory::memorytracking::ReadFunctionLocations& functions,
                              const flamegraph::CallstackCleaner& cleaner, flamegraph::MemoizedLineSource& cacher) {
    if (counts.size() == 0) return write_runtime_graphs({NO_RUNTIME_DATA_LINE}, {NO_RUNTIME_DATA_LINE}, archiver);
    const auto entries = runtime_entries(counts, cleaner);
    return write_runtime_graphs(runtime_lines_of(entries, false, functions, cacher),
                                runtime_lines_of(entries, true, functions, cacher), archiver);
}
template <class Counts>
Result<void> dump_flamegraphs(const Counts& counts, vqt_crypt::Archiver& archiver,
                              const memory::memorytracking::ReadFunctionLocations& functions,
                              const flamegraph::CallstackCleaner& cleaner) {
    flamegraph::MemoizedLineSource cacher;
    return dump_flamegraphs(counts, archiver, functions, cleaner, cacher);
}

// performance/thread-N.svg for one thread.
Result<ThreadTimeline> write_thread_timeline(std::uint64_t number, ThreadKey key, std::vector<CallstackWithStatus> samples,
                                             std::uint64_t ms_per_sample, vqt_crypt::Archiver& archiver,
                                             const memory::memorytracking::ReadFunctionLocations& functions,
                                             const flamegraph::CallstackCleaner& cleaner);
// The same with a source-line cache shared across timelines.
// `folded_title` names the timeline of finished threads folded together.
Result<ThreadTimeline> write_thread_timeline(std::uint64_t number, ThreadKey key, std::vector<CallstackWithStatus> samples,
                                             std::uint64_t ms_per_sample, vqt_crypt::Archiver& archiver,
                                             const memory::memorytracking::ReadFunctionLocations& functions,
                                             const flamegraph::CallstackCleaner& cleaner,
                                             flamegraph::MemoizedLineSource& cacher, std::string_view folded_title);

// A timeline draws at most this many frames of a stack: the outermost ones,
// one frame saying how many were left out, and the innermost ones.
inline constexpr std::size_t MAX_TIMELINE_DEPTH = 60;
inline constexpr std::size_t TIMELINE_INNERMOST_FRAMES = 20;
// The frame texts of one cleaned stack in a timeline.
std::string timeline_stack_text(const Callstack& cleaned, const memory::memorytracking::ReadFunctionLocations& functions,
                                flamegraph::MemoizedLineSource& cacher);
std::string folded_threads_title(std::uint64_t folded);

// The chart data of one (process, library).
struct NativeThreadStatusCountTimeline {
    std::uint32_t max_threads = 0;
    std::array<std::optional<std::vector<float>>, 4> status_counts;
    std::uint32_t num_samples = 0;
    std::string_view shared_library;

    static NativeThreadStatusCountTimeline new_(std::vector<ThreadStatusCounts> samples, std::string_view library);
    bool has_data() const;
    // `ms_per_sample` labels the x axis in time.
    Result<std::string> to_svg(std::uint64_t ms_per_sample) const;
    Result<std::string> to_json() const;
};

// performance/nativethreads-N.svg and .json, or nothing when the library has no data.
Result<std::optional<NativeThreadCounts>> write_native_thread_chart(
    std::uint64_t number, NativeKey key, std::vector<ThreadStatusCounts> samples, std::uint64_t ms_per_sample,
    vqt_crypt::Archiver& archiver, const memory::memorytracking::ReadFunctionLocations& functions);

// Every thread timeline, then every native chart; the elements grouped by process.
Result<std::vector<TimelineHTMLElement>> dump_timelines(ThreadTimelineData threads, NativeTimelineData natives,
                                                        vqt_crypt::Archiver& archiver,
                                                        const memory::memorytracking::ReadFunctionLocations& functions,
                                                        const flamegraph::CallstackCleaner& cleaner);
Result<std::vector<TimelineHTMLElement>> dump_timelines(ThreadTimelineData threads, NativeTimelineData natives,
                                                        vqt_crypt::Archiver& archiver,
                                                        const memory::memorytracking::ReadFunctionLocations& functions,
                                                        const flamegraph::CallstackCleaner& cleaner,
                                                        flamegraph::MemoizedLineSource& cacher);

// Everything the sampler gathered: the runtime graphs, the time axis, every
// timeline and chart; the page elements of the timeline section.
Result<std::vector<TimelineHTMLElement>> dump_profile(RuntimeData data, vqt_crypt::Archiver& archiver,
                                                      const memory::memorytracking::ReadFunctionLocations& functions,
                                                      const flamegraph::CallstackCleaner& cleaner);

// "1.034s", "2m 5s", "1h 30m": the unit follows the total.
std::string elapsed_ms_to_string(std::uint64_t elapsed_ms, std::uint64_t total_ms);
Result<std::string> dump_timeline_axis(std::uint64_t total_ms);

// JSON number of a 32-bit float: whole numbers with ".0", others shortest, non-finite null.
std::string json_float(float v);

}  // namespace brennovar::performance::report
