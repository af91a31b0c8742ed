// The sampler's report files: the runtime flame graphs, one timeline per
// thread, one chart per (process, starting library) of native threads, the
// time axis above the timelines, and the page elements that point at them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "report/chart_svg.hpp"
#include "report/flamegraph.hpp"
#include "memory/memorytracking.hpp"
#include "performance/timeline.hpp"
#include "performance/types.hpp"
#include "util/error.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace brennovar::performance::report {

// One entry of the report page's timeline section.
struct ProcessHeadline {
    std::string text;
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

// The folded lines of the runtime graphs (the placeholder when there are none).
template <class Counts>
std::vector<std::string> runtime_lines(const Counts& counts, bool to_be_post_processed,
                                       const memory::memorytracking::ReadFunctionLocations& functions,
                                       const flamegraph::CallstackCleaner& cleaner,
                                       flamegraph::MemoizedLineSource& cacher) {
    if (counts.size() == 0) return {NO_RUNTIME_DATA_LINE};
    std::uint64_t total = 0;
    std::vector<std::pair<const typename Counts::key_type*, std::uint64_t>> items;
    items.reserve(counts.size());
    for (const auto& [key, count] : counts) {
        total = flamegraph::detail::checked_add(total, count);
        items.emplace_back(&key, count);
    }
    const auto kept = flamegraph::filter_to_useful_callstacks(items, total);
    std::vector<std::string> lines;
    lines.reserve(kept.size());
    for (const auto& [key, count] : kept) {
        const auto cleaned = cleaner.cleanup(*key->callstack);
        std::string line = cleaned.as_string(to_be_post_processed, functions, ";", cacher);
        line.push_back(';');
        line += get_extended_name(key->status);
        line.push_back(' ');
        line += std::to_string(count);
        lines.push_back(std::move(line));
    }
    return lines;
}

// performance.prof, performance.svg and performance-reversed.svg, in this order.
Result<void> write_runtime_graphs(std::vector<std::string> prof_lines, const std::vector<std::string>& svg_lines,
                                  vqt_crypt::Archiver& archiver);

// `cacher` keeps source lines for later graphs of the same report.
template <class Counts>
Result<void> dump_flamegraphs(const Counts& counts, vqt_crypt::Archiver& archiver,
                              const memory::memorytracking::ReadFunctionLocations& functions,
                              const flamegraph::CallstackCleaner& cleaner, flamegraph::MemoizedLineSource& cacher) {
    return write_runtime_graphs(runtime_lines(counts, false, functions, cleaner, cacher),
                                runtime_lines(counts, true, functions, cleaner, cacher), archiver);
}
template <class Counts>
Result<void> dump_flamegraphs(const Counts& counts, vqt_crypt::Archiver& archiver,
                              const memory::memorytracking::ReadFunctionLocations& functions,
                              const flamegraph::CallstackCleaner& cleaner) {
    flamegraph::MemoizedLineSource cacher;
    return dump_flamegraphs(counts, archiver, functions, cleaner, cacher);
}

using ThreadKey = std::pair<ProcessUid, ThreadId>;
using NativeKey = std::pair<ProcessUid, FunctionId>;
using ThreadTimelineData = timeline::Timeline<ThreadKey, CallstackWithStatus>;
using NativeTimelineData = timeline::Timeline<NativeKey, ThreadStatusCounts>;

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

// "1.034s", "2m 5s", "1h 30m": the unit follows the total.
std::string elapsed_ms_to_string(std::uint64_t elapsed_ms, std::uint64_t total_ms);
Result<std::string> dump_timeline_axis(std::uint64_t total_ms);

// JSON number of a 32-bit float: whole numbers with ".0", others shortest, non-finite null.
std::string json_float(float v);

}  // namespace brennovar::performance::report
