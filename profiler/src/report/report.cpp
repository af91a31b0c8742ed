/*
 * Builds the text pieces of a report and writes its final part into the archive. It formats RFC
 * 3339 timestamps, titles memory graphs, renders memory flamegraphs through the flamegraph
 * library, and collects facts from procinfo. write_runtime_and_page either dumps the sampler's
 * data, which yields the timeline elements, or writes placeholder runtime graphs. It then gathers
 * the facts, renders the page, and adds index.html, so the page is added only after every earlier
 * step has succeeded.
 */
#include "report/report.hpp"

#include <fmt/format.h>

#include <ctime>

#include "report/procinfo.hpp"
#include "report/report_page.hpp"
#include "setup.hpp"

namespace brennovar {

namespace report {

std::optional<std::string> format_rfc3339(TimePoint t) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // Integer division truncates toward zero, so for times before 1970 the fraction comes out
    // negative. For example, -1.5 s gives secs -1 and frac -500000000, which the adjustment turns
    // into -2 and 500000000.
    auto secs = ns_total / 1'000'000'000;
    auto frac = ns_total % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    const sys_days day = floor<std::chrono::days>(sys_seconds(seconds(secs)));
    const year_month_day ymd(day);
    const int y = static_cast<int>(ymd.year());
    // The date is printed with four digits, so years outside 0 to 9999 give none.
    if (y < 0 || y > 9999) return std::nullopt;
    const auto in_day = secs - duration_cast<seconds>(day.time_since_epoch()).count();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), in_day / 3600, in_day / 60 % 60, in_day % 60);
    // The fraction uses the shortest exact form: 123000000 ns gives ".123", 123456000 gives
    // ".123456", and 123456789 gives all nine digits. A zero fraction is left out.
    if (frac != 0) {
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
        else out += fmt::format(".{:09}", frac);
    }
    out.push_back('Z');
    return out;
}

std::string rfc3339_or_error(TimePoint t) {
    auto s = format_rfc3339(t);
    return s ? std::move(*s) : std::string(ERROR_GETTING_TIME);
}

std::string memory_title(std::uint64_t peak_bytes) {
    // Divides by 1048576 bytes per MiB with one decimal, so 125829120 bytes reads "120.0 MiB".
    return fmt::format("Peak tracked memory usage ({:.1f} MiB)", static_cast<double>(peak_bytes) / 1048576.0);
}

std::vector<std::string> ensure_not_empty(std::vector<std::string> lines) {
    if (lines.empty()) lines.emplace_back(NO_MEMORY_DATA_LINE);
    return lines;
}

Result<std::string> get_flamegraph(std::span<const std::string> lines, bool reversed, const std::string& title) {
    std::string graph_title = reversed ? title + ", Reversed" : title;
    auto svg = flamegraph::get_flamegraph_with_options(
        lines, true, flamegraph::memory_graph_options(std::move(graph_title), reversed), std::nullopt);
    // A flamegraph error is turned into a failure that carries only its message.
    if (!svg) return fail(svg.error().message());
    return svg;
}

ReportTemplate gather_facts(std::string job_id, TimePoint start, std::string finished,
                            std::vector<performance::report::TimelineHTMLElement> timelines,
                            std::optional<std::string> command) {
    ReportTemplate t;
    // Without a given command, the process's own arguments are used, read from /proc/self/cmdline.
    t.command = command ? std::move(*command) : procinfo::command_line();
    t.finished = std::move(finished);
    t.job_id = std::move(job_id);
    t.started = rfc3339_or_error(start);
    t.timelines = std::move(timelines);
    t.available_cpus = procinfo::available_cpus();
    t.python_version = python_version();
    const auto os = procinfo::os_long_version();
    const auto kernel = procinfo::kernel_version();
    // Either half shows "?" when it cannot be read, for example "? (6.1.0-18-amd64)" when
    // os-release is missing.
    t.os = fmt::format("{} ({})", os ? *os : "?", kernel ? *kernel : "?");
    const auto host = procinfo::host_name();
    t.hostname = host ? *host : "?";
    return t;
}

Result<void> write_runtime_and_page(performance::PerformanceTracker* performance, vqt_crypt::Archiver& archiver,
                                    const memory::memorytracking::ReadFunctionLocations& functions,
                                    const flamegraph::CallstackCleaner& cleaner, std::string job_id, TimePoint start,
                                    std::string finished, std::optional<std::string> command,
                                    MemoryGraphNote memory_graph, std::string unprofiled) {
    std::vector<performance::report::TimelineHTMLElement> elements;
    // With a tracker, its taken data is dumped into timeline elements, and the first error is
    // returned as is.
    if (performance) {
        auto timelines = performance::report::dump_profile(performance->take_data(), archiver, functions, cleaner);
        if (!timelines) return fail(std::move(timelines.error()));
        elements = std::move(*timelines);
    } else {
        // A report without a sampler: the runtime graphs say there was no data.
        if (auto r = performance::report::write_runtime_graphs({performance::report::NO_RUNTIME_DATA_LINE},
                                                               {performance::report::NO_RUNTIME_DATA_LINE}, archiver);
            !r)
            return fail(std::move(r.error()));
    }
    ReportTemplate page_values =
        gather_facts(std::move(job_id), start, std::move(finished), std::move(elements), std::move(command));
    // These two are set after gather_facts because it does not take them as parameters.
    page_values.memory_graph = memory_graph;
    page_values.unprofiled = std::move(unprofiled);
    auto page = report_page::render(page_values);
    if (!page) return fail(std::move(page.error()));
    // index.html is added last, so a failure in any earlier step leaves it out of the archive.
    return archiver.add_file("index.html", *page);
}

}  // namespace report

}  // namespace brennovar
