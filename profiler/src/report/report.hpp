// The report writer: peak-memory graphs, the sampler's runtime files, job and
// system facts, and the report page, all added to the report archive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/flamegraph.hpp"
#include "memory/memorytracking.hpp"
#include "performance/mod.hpp"
#include "report/performance_report.hpp"
#include "util/error.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace brennovar::report {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr char VERSION[] = "2024.10.0";
inline constexpr char NO_MEMORY_DATA_LINE[] = "No data available, perhaps the job used too little memory 1";
inline constexpr char ERROR_GETTING_TIME[] = "error-getting-time";

// How many call stacks the memory graphs draw one by one, and what they draw together.
struct MemoryGraphNote {
    std::size_t drawn = 0;
    flamegraph::LeftOut left_out;
};

// The values of the report page.
struct ReportTemplate {
    std::string command;
    std::string finished;
    std::string job_id;
    std::string started;
    std::vector<performance::report::TimelineHTMLElement> timelines;
    std::string python_version;
    std::string os;
    std::string hostname;
    std::string_view version = VERSION;
    std::size_t available_cpus = 1;
    MemoryGraphNote memory_graph;
    // Said next to the peak: how many processes ran unprofiled, and why ("" for none).
    std::string unprofiled;
};

// "2024-05-01T12:34:56.123Z"; none for years outside 0000-9999.
std::optional<std::string> format_rfc3339(TimePoint t);
std::string rfc3339_or_error(TimePoint t);

// "Peak tracked memory usage (120.0 MiB)"
std::string memory_title(std::uint64_t peak_bytes);

// The lines, or the placeholder line when there are none.
std::vector<std::string> ensure_not_empty(std::vector<std::string> lines);
template <class Lines>
    requires requires(Lines& l) {
        l.size();
        l.next();
    }
std::vector<std::string> ensure_not_empty(Lines&& lines) {
    if (lines.size() == 0) return {NO_MEMORY_DATA_LINE};
    return flamegraph::collect_lines(lines);
}

// One memory graph; ", Reversed" is appended to the title of the reversed one.
Result<std::string> get_flamegraph(std::span<const std::string> lines, bool reversed, const std::string& title);

// peak-memory.svg, peak-memory-reversed.svg and peak-memory.prof, in this order.
// Both graphs draw the same lines, so they are made once.
template <class Graph>
Result<void> write_memory_graphs(const Graph& graph, const std::string& title, vqt_crypt::Archiver& archiver) {
    const auto svg_lines = ensure_not_empty(graph.to_lines(true));
    for (const bool reversed : {false, true}) {
        auto svg = get_flamegraph(svg_lines, reversed, title);
        if (!svg) return fail(std::move(svg.error()));
        if (auto r = archiver.add_file(reversed ? "peak-memory-reversed.svg" : "peak-memory.svg", *svg); !r) return r;
    }
    const auto lines = ensure_not_empty(graph.to_lines(false));
    std::string prof;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) prof.push_back('\n');
        prof += lines[i];
    }
    return archiver.add_file("peak-memory.prof", prof);
}

// `state` is the memory state thread's tracker state (its `tracker` and `callstack_cleanup`).
// Answers what the page says about the graphs.
template <class State>
Result<MemoryGraphNote> write_memory_profiling(State& state, vqt_crypt::Archiver& archiver) {
    state.tracker.check_if_new_peak();
    const std::string title = memory_title(state.tracker.get_peak_allocated_bytes());
    const auto graph = state.tracker.combine_callstacks(true, state.callstack_cleanup).run();
    if (auto r = write_memory_graphs(graph, title, archiver); !r) return fail(std::move(r.error()));
    return MemoryGraphNote{graph.data.size(), graph.left_out};
}

// Job and system facts around the given values; without a command, the
// process's own arguments.
ReportTemplate gather_facts(std::string job_id, TimePoint start, std::string finished,
                            std::vector<performance::report::TimelineHTMLElement> timelines,
                            std::optional<std::string> command = std::nullopt);

// Everything after the memory graphs: the sampler's files, the facts and index.html.
Result<void> write_runtime_and_page(performance::PerformanceTracker* performance, vqt_crypt::Archiver& archiver,
                                    const memory::memorytracking::ReadFunctionLocations& functions,
                                    const flamegraph::CallstackCleaner& cleaner, std::string job_id, TimePoint start,
                                    std::string finished, std::optional<std::string> command = std::nullopt,
                                    MemoryGraphNote memory_graph = {},
                                    std::string unprofiled = {});

// A finished job's whole report. The first failing step ends it with its error;
// files added before it stay in the archive.
template <class State>
Result<void> write_report(State& state, performance::PerformanceTracker* performance, vqt_crypt::Archiver& archiver,
                          std::string job_id, TimePoint start, std::optional<std::string> command = std::nullopt,
                          std::string unprofiled = {}) {
    std::string finished = rfc3339_or_error(std::chrono::system_clock::now());
    auto memory_graph = write_memory_profiling(state, archiver);
    if (!memory_graph) return fail(std::move(memory_graph.error()));
    const auto functions = state.tracker.functions.cheap_clone().to_reader();
    return write_runtime_and_page(performance, archiver, functions, state.callstack_cleanup, std::move(job_id), start,
                                  std::move(finished), std::move(command), *memory_graph, std::move(unprofiled));
}

}  // namespace brennovar::report
