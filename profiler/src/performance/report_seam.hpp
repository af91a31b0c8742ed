// Where the report writer meets the job's sampler: the runtime graphs,
// timelines and native-thread charts it writes, and the page elements of the
// timeline section. Until the sampler exists the runtime graphs are the
// placeholder ones and there are no timeline elements.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "flamegraph.hpp"
#include "memory/memorytracking.hpp"
#include "util/error.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace brennovar::performance {

class PerformanceTracker;

namespace report {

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

// performance.prof, performance.svg and performance-reversed.svg for a job without samples.
Result<void> write_placeholder_runtime_graphs(vqt_crypt::Archiver& archiver);

}  // namespace report

// `PerformanceTracker::dump_profile` once the sampler lands; `tracker` may be null.
inline Result<std::vector<report::TimelineHTMLElement>> dump_profile_for_report(
    PerformanceTracker* tracker, vqt_crypt::Archiver& archiver,
    const memory::memorytracking::ReadFunctionLocations& functions, const flamegraph::CallstackCleaner& cleaner) {
    (void)tracker;
    (void)functions;
    (void)cleaner;
    if (auto r = report::write_placeholder_runtime_graphs(archiver); !r) return fail(std::move(r.error()));
    return std::vector<report::TimelineHTMLElement>{};
}

}  // namespace brennovar::performance
