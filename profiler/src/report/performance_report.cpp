/*
 * Writes the performance report's files into an archive and returns the HTML elements that place
 * its timelines. dump_profile runs its steps in order: flame graphs, then the time-axis SVG, then
 * dump_timelines. dump_timelines writes one flame-chart SVG per sampled thread and an SVG line
 * chart plus JSON per native-thread group, then groups the results by process. Runtime stacks pass
 * through runtime_entries_of, which cuts deep stacks and merges duplicates, then runtime_lines_of,
 * which turns them into folded lines, then write_runtime_graphs, which writes the folded-stack
 * file and two graphs. One MemoizedLineSource per dump is passed down, and status frames get CSS
 * classes through a FrameAttrsMap whose style rules are spliced into the rendered SVG text.
 */
#include "report/performance_report.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "report/flamegraph_svg.hpp"
#include "panics.hpp"
#include "util/json.hpp"

namespace brennovar::performance::report {

// Labels for the native-thread chart's legend; the return after the switch covers a value outside
// the four enumerators.
const char* display_name(ThreadStatus s) {
    switch (s) {
        case ThreadStatus::Running: return "CPU";
        case ThreadStatus::Waiting: return "Waiting";
        case ThreadStatus::Uninterruptible: return "Uninterruptible wait";
        case ThreadStatus::Other: return "Other";
    }
    return "Other";
}

// Gives the frame text appended as the leaf of every runtime and timeline line; the same texts are
// the keys in status_frame_attributes_text, which is how those leaf frames pick up a CSS class.
const char* get_extended_name(ThreadStatus s) {
    switch (s) {
        case ThreadStatus::Running: return STATUS_RUNNING;
        case ThreadStatus::Waiting: return STATUS_WAITING;
        case ThreadStatus::Uninterruptible: return STATUS_UNINTERRUPTIBLE;
        case ThreadStatus::Other: return STATUS_OTHER;
    }
    return STATUS_OTHER;
}

// Running is light blue and every other status shares one orange; the same colours feed the chart
// lines and, through get_css_color, the CSS fills.
chart_svg::Rgb get_color(ThreadStatus s) {
    if (s == ThreadStatus::Running) return {0xb2, 0xb2, 0xff};
    return {0xff, 0xb2, 0x64};
}

// Prints each component as bare hex, which gives "#b2b2ff" for Running and "#ffb264" for the
// others, since every component here is at least 0x10.
std::string get_css_color(ThreadStatus s) {
    const auto c = get_color(s);
    return fmt::format("#{:x}{:x}{:x}", c.r, c.g, c.b);
}

// Builds the text FrameAttrsMap::from_text parses, one "frame<TAB>class=name" line per status
// frame. Unstarted and unsampled share a class, as do waiting, uninterruptible and other; the
// class names are the selectors used in style_rules.
std::string status_frame_attributes_text() {
    std::string t;
    const auto line = [&](const char* frame, const char* cls) {
        t += frame;
        t += "\tclass=";
        t += cls;
        t += '\n';
    };
    line(STATUS_UNSTARTED, "unstarted-frame");
    line(STATUS_UNSAMPLED, "unstarted-frame");
    line(STATUS_RUNNING, "running-frame");
    line(STATUS_WAITING, "waiting-frame");
    line(STATUS_UNINTERRUPTIBLE, "waiting-frame");
    line(STATUS_OTHER, "waiting-frame");
    line(STATUS_DEAD, "dead-frame");
    return t;
}

// A fresh map is parsed on each call, and each graph or timeline asks for its own.
flamegraph::svg::FrameAttrsMap status_frame_attributes() {
    auto map = flamegraph::svg::FrameAttrsMap::from_text(status_frame_attributes_text());
    // A rejected text only costs the frame classes.
    return map ? std::move(*map) : flamegraph::svg::FrameAttrsMap{};
}

namespace {

// Waiting-class frames are filled orange, running ones light blue, and dead or unstarted ones
// drawn in translucent white; "waiting-frame" also covers uninterruptible and other frames through
// the class map.
std::string style_rules() {
    return ".waiting-frame rect { fill: " + get_css_color(ThreadStatus::Waiting) +
           "; }\n"
           ".dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n"
           ".running-frame rect { fill: " +
           get_css_color(ThreadStatus::Running) + "; }\n";
}

// Replaces every non-overlapping match, scanning left to right from the end of the previous one;
// e.g. "a</svg></svg>b" with that pair as `from` keeps "a" and "b" around one copy of `to`. An
// empty `from` returns at once, since find would keep matching at `start` without advancing; with
// no match `text` is left as it was and no copy is built.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    bool any = false;
    while (true) {
        const auto at = text.find(from, start);
        if (at == std::string::npos) break;
        // The output buffer is reserved only on the first match, so texts without a match never
        // allocate.
        if (!any) out.reserve(text.size() + to.size());
        any = true;
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    if (!any) return;
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Strips trailing space, tab, newline, carriage return, form feed and vertical tab, and returns a
// view into the caller's text, so that text must outlive the result.
std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

// The saturating helpers clamp at the largest uint64 instead of wrapping, so a huge period or
// slice count yields a large time rather than a small wrapped one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_inc(std::uint64_t a) { return a == std::numeric_limits<std::uint64_t>::max() ? a : a + 1; }

}  // namespace

// Ends with its own "</svg>" because write_runtime_graphs cuts the renderer's closing tag and
// appends this block, so the style lands inside the root element and the document is closed again.
std::string runtime_style_block() { return "<style type=\"text/css\">\n" + style_rules() + "</style></svg>"; }

// Built once on the first call through a function-local static and never deleted, so the returned
// reference stays valid for the whole run. The text stands in for a timeline's "</svg></svg>"
// pair. It closes the inner element, then adds the status styles, a clip path that shapes each
// frame rectangle into a right-pointing arrow, a larger title font and an empty zoom function.
// Last, it closes the outer element.
const std::string& extra_content_for_timeline_svg() {
    static const std::string* text = [] {
        return new std::string(
            "\n</svg>\n<style type=\"text/css\">\n" + style_rules() +
            "#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, max(100% - 10px, 10px) "
            "100%, 0% 100%); }\n"
            "#title { font-size: 18px !important; }\n"
            "</style>\n"
            "<script type=\"text/ecmascript\"><![CDATA[\n"
            "// Hacky disabling of built-in zoom() functionality:\n"
            "function zoom(obj) {}\n"
            "]]></script>\n"
            "</svg>\n");
    }();
    return *text;
}

namespace {

// A stack's identity once cut, for merging.
std::string entry_key(const RuntimeEntry& e) {
    // The key is the first bytes of each value's in-memory form: 1 byte of status, 8 of cut_at,
    // then 13 per call (8 function, 4 line number, 1 line kind), which is what the reserve adds
    // up. Keys are compared only within one cut_and_merge call, so byte order does not matter; the
    // count is left out, so entries that differ only in count merge.
    std::string key;
    key.reserve(e.stack.calls.size() * 13 + 9);
    const auto put = [&](std::uint64_t v, std::size_t bytes) { key.append(reinterpret_cast<const char*>(&v), bytes); };
    put(index_of(e.status), 1);
    put(e.cut_at, 8);
    for (const auto& c : e.stack.calls) {
        put(c.function.as_u64(), 8);
        put(c.line_number.raw(), 4);
        put(static_cast<std::uint64_t>(c.line_number.kind()), 1);
    }
    return key;
}

// Keeps stacks of at most `depth` calls whole; longer ones keep their first `outer` and last
// `inner` calls and record the join in cut_at. With depth 30, inner is 10 and outer 20, so a
// 50-call stack keeps calls 0–19 and 40–49 with cut_at 20. Entries whose cut form is equal merge
// into the first one seen, in input order, with counts summed without overflow. `frames` counts
// the calls of distinct entries plus one per cut, for the placeholder frame runtime_lines_of
// writes.
std::vector<RuntimeEntry> cut_and_merge(const std::vector<RuntimeEntry>& cleaned, std::size_t depth,
                                        std::size_t& frames) {
    const std::size_t inner = depth / 3, outer = depth - inner;
    std::vector<RuntimeEntry> out;
    std::unordered_map<std::string, std::size_t> seen;
    frames = 0;
    for (const auto& e : cleaned) {
        RuntimeEntry cut;
        cut.status = e.status;
        cut.count = e.count;
        const auto& calls = e.stack.calls;
        if (calls.size() <= depth) {
            cut.stack = e.stack;
        } else {
            cut.stack.calls.reserve(depth);
            cut.stack.calls.assign(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(outer));
            cut.stack.calls.insert(cut.stack.calls.end(), calls.end() - static_cast<std::ptrdiff_t>(inner), calls.end());
            cut.cut_at = outer;
        }
        // try_emplace leaves the map alone for a key already seen and hands back the index of the
        // entry to merge into.
        auto [it, fresh] = seen.try_emplace(entry_key(cut), out.size());
        if (!fresh) {
            out[it->second].count = saturating_add(out[it->second].count, cut.count);
            continue;
        }
        frames += cut.stack.calls.size() + (cut.cut_at ? 1 : 0);
        out.push_back(std::move(cut));
    }
    return out;
}

}  // namespace

// Cleans every stack, then cuts at MAX_RUNTIME_DEPTH. While the distinct entries hold more frames
// than RUNTIME_FRAME_BUDGET, it cuts again at four fifths of the depth, never below
// MIN_RUNTIME_DEPTH. Each round cuts the cleaned stacks afresh, not the previous result; a depth
// of 100 would go on to 80, 64, 51 and 40. The depth falls by at least one each round until it
// reaches the minimum, and the last round's entries are returned even if they still exceed the
// budget.
std::vector<RuntimeEntry> runtime_entries_of(std::span<const std::tuple<const Callstack*, ThreadStatus, std::uint64_t>> kept,
                                          const flamegraph::CallstackCleaner& cleaner) {
    std::vector<RuntimeEntry> cleaned;
    cleaned.reserve(kept.size());
    for (const auto& [stack, status, count] : kept) cleaned.push_back({cleaner.cleanup(*stack), 0, status, count});
    // Deep stacks cost their depth in every line of performance.prof and in
    // every graph: the deeper the stacks are, and the more of them there are,
    // the fewer middle frames are kept.
    std::size_t frames = 0;
    std::size_t depth = MAX_RUNTIME_DEPTH;
    auto entries = cut_and_merge(cleaned, depth, frames);
    while (frames > RUNTIME_FRAME_BUDGET && depth > MIN_RUNTIME_DEPTH) {
        depth = std::max(MIN_RUNTIME_DEPTH, depth * 4 / 5);
        entries = cut_and_merge(cleaned, depth, frames);
    }
    return entries;
}

// Writes one folded line per entry: the frames joined by ';', then the status frame, a space and
// the count. A cut entry joins the head up to cut_at, the RUNTIME_FRAMES_LEFT_OUT frame and the
// tail; e.g. calls a,b,y,z cut at 2 with count 7 give "a;b;<left-out frame>;y;z;<status frame> 7".
// Every line thus ends in a status frame, so each stack's leaf tells its thread status.
std::vector<std::string> runtime_lines_of(std::span<const RuntimeEntry> entries, bool to_be_post_processed,
                                          const memory::memorytracking::ReadFunctionLocations& functions,
                                          flamegraph::MemoizedLineSource& cacher) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const auto& e : entries) {
        std::string line;
        if (e.cut_at == 0) {
            line = e.stack.as_string(to_be_post_processed, functions, ";", cacher);
        } else {
            const auto& calls = e.stack.calls;
            const auto split = calls.begin() + static_cast<std::ptrdiff_t>(e.cut_at);
            line = Callstack::from_vec(std::vector(calls.begin(), split)).as_string(to_be_post_processed, functions, ";", cacher);
            line += ';';
            line += RUNTIME_FRAMES_LEFT_OUT;
            line += ';';
            line += Callstack::from_vec(std::vector(split, calls.end())).as_string(to_be_post_processed, functions, ";", cacher);
        }
        line.push_back(';');
        line += get_extended_name(e.status);
        line.push_back(' ');
        line += std::to_string(e.count);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Writes performance.prof as the lines joined by newlines, with no trailing newline, and clears
// the by-value vector so its strings are destroyed before the graphs render. Then it renders the
// graph and its reversed form from svg_lines, each capped at MAX_RUNTIME_GRAPH_FRAMES frames. The
// first failure from the archiver or the renderer stops the rest.
Result<void> write_runtime_graphs(std::vector<std::string> prof_lines, const std::vector<std::string>& svg_lines,
                                  vqt_crypt::Archiver& archiver) {
    std::string prof;
    for (std::size_t i = 0; i < prof_lines.size(); ++i) {
        if (i) prof.push_back('\n');
        prof += prof_lines[i];
    }
    prof_lines.clear();
    if (auto r = archiver.add_file("performance.prof", prof); !r) return r;
    for (const bool reversed : {false, true}) {
        auto options = flamegraph::runtime_graph_options(reversed, status_frame_attributes());
        options.max_frames = MAX_RUNTIME_GRAPH_FRAMES;
        auto svg = flamegraph::get_flamegraph_with_options(std::span<const std::string>(svg_lines), true,
                                                           std::move(options), std::string(RUNTIME_SUBTITLE));
        if (!svg) return fail(svg.error().message());
        // Trailing whitespace is trimmed so a newline after the closing tag still lets the style
        // block be spliced in; six is the length of "</svg>".
        std::string_view text = trim_end(*svg);
        std::string styled;
        if (text.ends_with("</svg>")) {
            text.remove_suffix(6);
            const std::string style = runtime_style_block();
            styled.reserve(text.size() + style.size());
            styled.append(text).append(style);
        } else {
            // Text that does not end in "</svg>" is written unstyled.
            styled = std::move(*svg);
        }
        if (auto r = archiver.add_file(reversed ? "performance-reversed.svg" : "performance.svg", styled); !r) return r;
    }
    return {};
}

// Renders one timeline with a cache of its own and an empty folded title.
Result<ThreadTimeline> write_thread_timeline(std::uint64_t number, ThreadKey key, std::vector<CallstackWithStatus> samples,
                                             std::uint64_t ms_per_sample, vqt_crypt::Archiver& archiver,
                                             const memory::memorytracking::ReadFunctionLocations& functions,
                                             const flamegraph::CallstackCleaner& cleaner) {
    flamegraph::MemoizedLineSource cacher;
    return write_thread_timeline(number, key, std::move(samples), ms_per_sample, archiver, functions, cleaner, cacher,
                                 {});
}

// Title for the folded-threads timeline; dump_timelines builds one for every thread, but
// write_thread_timeline uses it only for that key.
std::string folded_threads_title(std::uint64_t folded) {
    return fmt::format("Finished threads timeline ({} threads folded into this one)", folded);
}

// Stacks of up to MAX_TIMELINE_DEPTH calls are written whole. A deeper stack keeps its first
// MAX_TIMELINE_DEPTH − TIMELINE_INNERMOST_FRAMES calls and its last TIMELINE_INNERMOST_FRAMES,
// with one bracketed frame naming how many were dropped. Were the constants 40 and 10, a 55-call
// stack would keep 30 and 10 and say "[15 frames not drawn]", since 55 − 30 − 10 = 15.
std::string timeline_stack_text(const Callstack& cleaned, const memory::memorytracking::ReadFunctionLocations& functions,
                                flamegraph::MemoizedLineSource& cacher) {
    const auto& calls = cleaned.calls;
    if (calls.size() <= MAX_TIMELINE_DEPTH) return cleaned.as_string(true, functions, ";", cacher);
    // Deep stacks: the outermost frames and the innermost ones, the middle
    // said in one frame.
    const std::size_t outer = MAX_TIMELINE_DEPTH - TIMELINE_INNERMOST_FRAMES;
    const auto head =
        Callstack::from_vec(std::vector(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(outer)));
    const auto tail = Callstack::from_vec(
        std::vector(calls.end() - static_cast<std::ptrdiff_t>(TIMELINE_INNERMOST_FRAMES), calls.end()));
    std::string text = head.as_string(true, functions, ";", cacher);
    text += fmt::format(";[{} frames not drawn];", calls.size() - MAX_TIMELINE_DEPTH);
    text += tail.as_string(true, functions, ";", cacher);
    return text;
}

Result<ThreadTimeline> write_thread_timeline(std::uint64_t number, ThreadKey key, std::vector<CallstackWithStatus> samples,
                                             std::uint64_t ms_per_sample, vqt_crypt::Archiver& archiver,
                                             const memory::memorytracking::ReadFunctionLocations& functions,
                                             const flamegraph::CallstackCleaner& cleaner,
                                             flamegraph::MemoizedLineSource& cacher, std::string_view folded_title) {
    // The title is "Thread <name> timeline" from the key's second part; the folded-threads key
    // takes folded_title instead. The file path is numbered by the caller.
    std::string title = fmt::format("Thread {} timeline", key.second);
    if (key.second == FOLDED_THREADS) title.assign(folded_title);
    std::string path = fmt::format("performance/thread-{}.svg", number);
    // One line per run of equal samples, counting the run's time: the flame
    // chart draws a run of equal lines as one frame of their summed width, so
    // the picture is the same, and the renderer reads a line per change
    // instead of one per sample.
    std::vector<std::string> lines;
    // previous_stack and previous_text cache the formatted text of the last sampled stack, so a
    // stack equal by value to the one before is not cleaned and formatted again; unstarted,
    // unsampled and dead samples between them leave the cache in place.
    const Callstack* previous_stack = nullptr;
    std::string previous_text;
    std::string run;
    std::uint64_t run_ms = 0;
    // Ends the current run by appending " <run_ms>" to its line; with nothing pending it does
    // nothing.
    const auto flush = [&] {
        if (run_ms == 0 && run.empty()) return;
        run.push_back(' ');
        run += std::to_string(run_ms);
        lines.push_back(std::move(run));
        run.clear();
        run_ms = 0;
    };
    std::string line;
    // Samples are walked from last to first, so the lines come out in reverse time order.
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        line.clear();
        if (const auto* s = it->as_sampled()) {
            if (!previous_stack || !(*previous_stack == *s->callstack)) {
                previous_text = timeline_stack_text(cleaner.cleanup(*s->callstack), functions, cacher);
                previous_stack = s->callstack.get();
            }
            line += previous_text;
            line.push_back(';');
            line += get_extended_name(s->status);
        } else if (it->is_unstarted()) {
            line = STATUS_UNSTARTED;
        } else if (it->is_unsampled()) {
            line = STATUS_UNSAMPLED;
        } else {
            line = STATUS_DEAD;
        }
        // A sample whose line differs from the run's closes that run, and the first sample of a
        // run then takes its line. Each sample adds ms_per_sample, so three samples walked as A,
        // A, B at 47 ms each give "A 94" then "B 47". With ms_per_sample at 0 no run is ever
        // flushed and no lines reach the renderer.
        if (run_ms != 0 && line != run) flush();
        if (run_ms == 0) run = line;
        run_ms = saturating_add(run_ms, ms_per_sample);
    }
    if (run_ms != 0) flush();
    // The samples are owned by value and not needed once the lines exist, so they are destroyed
    // before rendering.
    samples.clear();
    auto options = flamegraph::thread_timeline_options(status_frame_attributes());
    options.max_frames = MAX_TIMELINE_FRAMES;
    auto svg = flamegraph::get_flamegraph_with_options(std::move(lines), true, std::move(options), std::nullopt);
    if (!svg) return fail(Error(svg.error().message()).context("Failed to generate callstack timeline"));
    std::string text = std::move(*svg);
    // The splice below needs the nested closing pair in the renderer's output; the assertion
    // checks that it is there.
    BRENNOVAR_ASSERT(text.find("</svg></svg>") != std::string::npos, "the timeline SVG has no nested closing tags");
    replace_all(text, "</svg></svg>", extra_content_for_timeline_svg());
    // The font family is written unquoted wherever the renderer quoted it.
    replace_all(text, "font-family:\"monospace\";", "font-family:monospace;");
    if (auto r = archiver.add_file(path, text); !r) return fail(std::move(r.error()));
    return ThreadTimeline{std::move(title), std::move(path)};
}

// ---------------------------------------------------------------------------
// Native-thread charts.

NativeThreadStatusCountTimeline NativeThreadStatusCountTimeline::new_(std::vector<ThreadStatusCounts> samples,
                                                                      std::string_view library) {
    // Asserts at least one sample and at most UINT32_MAX, so num_samples fits in 32 bits. The four
    // counts of each sample are summed and rounded up to give a thread total, and max_threads is
    // the largest total; e.g. counts 1.5, 2, 0, 0 sum to 3.5 and count as 4.
    NativeThreadStatusCountTimeline t;
    BRENNOVAR_ASSERT(!samples.empty() && samples.size() <= UINT32_MAX, "a native-thread timeline has no samples");
    t.num_samples = static_cast<std::uint32_t>(samples.size());
    std::array<std::vector<float>, 4> series;
    for (auto& s : series) s.reserve(samples.size());
    for (const auto& sample : samples) {
        float sum = 0;
        for (float c : sample.counts) sum += c;
        const float up = std::ceil(sum);
        std::uint32_t total;
        // Comparisons with NaN are false, so NaN sums land here along with zero and negative ones.
        // 4294967296 is one above UINT32_MAX, so larger sums clamp, because converting an
        // out-of-range float to an integer is undefined.
        if (!(up > 0)) total = 0;  // negative and NaN
        else if (up >= 4294967296.0f) total = UINT32_MAX;
        else total = static_cast<std::uint32_t>(up);
        t.max_threads = std::max(t.max_threads, total);
        for (std::size_t i = 0; i < 4; ++i) series[i].push_back(sample.counts[i]);
    }
    // A status series is kept only when its values sum to something other than exactly zero; the
    // others stay empty, so the chart and JSON leave them out and has_data reports whether
    // anything was kept.
    for (std::size_t i = 0; i < 4; ++i) {
        float sum = 0;
        for (float v : series[i]) sum += v;
        if (sum == 0.0f) continue;
        t.status_counts[i] = std::move(series[i]);
    }
    t.shared_library = library;
    return t;
}

bool NativeThreadStatusCountTimeline::has_data() const {
    for (const auto& s : status_counts)
        if (s) return true;
    return false;
}

// Draws a 1150 by 288 chart with time from 0 to the total on x and thread count from 0 to
// max_threads + 1 on y, so the top line has room. It adds eleven time labels at tenths of the
// total, then one line per kept status in ALL_THREAD_STATUSES order, then a legend. Each step's
// error is wrapped with a context naming that step.
Result<std::string> NativeThreadStatusCountTimeline::to_svg(std::uint64_t ms_per_sample) const {
    // The x axis is time: sample i stands for the slice [i, i + 1) times the
    // sample's length and is drawn at the slice's middle, so the labels read
    // like those of the time axis above the timelines.
    const std::uint64_t total_ms = saturating_mul(ms_per_sample, num_samples);
    constexpr double LINE_WIDTH = 3;  // pixels, at whatever width the page shows the chart
    chart_svg::SvgChart chart(1150, 288);
    chart_svg::ChartSpec spec;
    spec.y_label_area = 58;
    spec.margin_right = 12;
    spec.margin_top = 32;
    spec.margin_bottom = 30;
    spec.x_min = 0;
    spec.x_max = static_cast<double>(total_ms);
    spec.y_min = 0;
    spec.y_max = static_cast<double>(static_cast<float>(max_threads) + 1.0f);
    if (auto r = chart.configure(spec); !r) return fail(std::move(r.error()).context("Failed to create grid"));
    chart_svg::MeshSpec mesh;
    mesh.x_grid = false;
    mesh.y_grid = false;
    mesh.y_description = "# threads";
    mesh.y_labels = max_threads;
    mesh.label_font_family = "monospace";
    mesh.label_font_size = 12;
    // Labels use the axis's format; e.g. 100 samples of 47 ms make 4700 ms, labelled 0.000s,
    // 0.470s, … 4.700s.
    for (std::uint64_t i = 0; i <= 10; ++i) {
        const std::uint64_t at = saturating_mul(total_ms, i) / 10;
        mesh.x_labels.push_back({static_cast<double>(at), elapsed_ms_to_string(at, total_ms)});
    }
    if (auto r = chart.draw_mesh(mesh); !r) return fail(std::move(r.error()).context("Failed to draw mesh"));
    const double slice = static_cast<double>(ms_per_sample);
    for (const ThreadStatus status : ALL_THREAD_STATUSES) {
        const auto& series = status_counts[index_of(status)];
        if (!series) continue;
        std::vector<std::pair<double, double>> points;
        points.reserve(series->size());
        // Sample i is drawn at (i + 0.5) × ms_per_sample; at 47 ms, sample 0 sits at 23.5 and
        // sample 1 at 70.5.
        for (std::size_t i = 0; i < series->size(); ++i)
            points.emplace_back((static_cast<double>(i) + 0.5) * slice, static_cast<double>((*series)[i]));
        if (auto r = chart.draw_series(points, get_color(status), std::string(display_name(status)), LINE_WIDTH); !r)
            return fail(std::move(r.error()).context("Failed to draw series"));
    }
    chart_svg::LegendSpec legend;
    legend.border = chart_svg::Rgb{0, 0, 0};
    if (auto r = chart.draw_legend(legend); !r) return fail(std::move(r.error()).context("Failed to draw SVG labels"));
    auto svg = chart.present();
    if (!svg) return fail(std::move(svg.error()).context("Failed to present SVG"));
    return svg;
}

// JSON has no NaN or infinity, so those become null. Whole values below 1e15 get one decimal, e.g.
// 3 becomes "3.0", so they still read as floats; the rest use fmt's shortest form, e.g. 0.25 stays
// "0.25".
std::string json_float(float v) {
    if (!std::isfinite(v)) return "null";
    if (v == std::trunc(v) && std::fabs(v) < 1e15f) return fmt::format("{:.1f}", static_cast<double>(v));
    return fmt::format("{}", v);
}

// Writes max_threads, status_counts, num_samples and shared_library in that order. status_counts
// has one key per index 0 to 3, named by variant_name, holding null for a dropped series or else
// its values. The library name is escaped through the JSON helper.
Result<std::string> NativeThreadStatusCountTimeline::to_json() const {
    std::string out = fmt::format("{{\"max_threads\":{},\"status_counts\":{{", max_threads);
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out.push_back(',');
        out += fmt::format("\"{}\":", variant_name(static_cast<ThreadStatus>(i)));
        if (!status_counts[i]) {
            out += "null";
            continue;
        }
        out.push_back('[');
        bool first = true;
        for (float v : *status_counts[i]) {
            if (!first) out.push_back(',');
            first = false;
            out += json_float(v);
        }
        out.push_back(']');
    }
    out += fmt::format("}},\"num_samples\":{},\"shared_library\":", num_samples);
    util::json::append_string(out, shared_library);
    out.push_back('}');
    return out;
}

// Names the chart after the part after the last '/' of the location's third element for
// key.second; e.g. "/usr/lib/libfoo.so" gives "libfoo.so". When every status series was dropped it
// writes nothing and returns an empty optional. Otherwise it writes the SVG, then the JSON, under
// the caller's number, and returns only the title and SVG path.
Result<std::optional<NativeThreadCounts>> write_native_thread_chart(
    std::uint64_t number, NativeKey key, std::vector<ThreadStatusCounts> samples, std::uint64_t ms_per_sample,
    vqt_crypt::Archiver& archiver, const memory::memorytracking::ReadFunctionLocations& functions) {
    const auto location = functions.get_function_and_filename_and_display_filename(key.second);
    std::string_view library = std::get<2>(location);
    if (const auto slash = library.rfind('/'); slash != std::string_view::npos) library.remove_prefix(slash + 1);
    const std::string name(library);
    const auto chart = NativeThreadStatusCountTimeline::new_(std::move(samples), name);
    if (!chart.has_data()) return std::optional<NativeThreadCounts>{};
    std::string title = name + " threads";
    std::string svg_path = fmt::format("performance/nativethreads-{}.svg", number);
    auto svg = chart.to_svg(ms_per_sample);
    if (!svg) return fail(std::move(svg.error()).context("Failed to generate native threadstatus count SVG"));
    if (auto r = archiver.add_file(svg_path, *svg); !r) return fail(std::move(r.error()));
    const std::string json_path = fmt::format("performance/nativethreads-{}.json", number);
    auto json = chart.to_json();
    if (!json) return fail(std::move(json.error()).context("Failed to generate native threadstatus count JSON"));
    if (auto r = archiver.add_file(json_path, *json); !r) return fail(std::move(r.error()));
    return std::optional<NativeThreadCounts>(NativeThreadCounts{std::move(title), std::move(svg_path)});
}

// Same as the overload below, with a cache of its own.
Result<std::vector<TimelineHTMLElement>> dump_timelines(ThreadTimelineData threads, NativeTimelineData natives,
                                                        vqt_crypt::Archiver& archiver,
                                                        const memory::memorytracking::ReadFunctionLocations& functions,
                                                        const flamegraph::CallstackCleaner& cleaner) {
    flamegraph::MemoizedLineSource cacher;
    return dump_timelines(std::move(threads), std::move(natives), archiver, functions, cleaner, cacher);
}

// Both sample sets must share one period, and each sample stands for 47 times the period in
// milliseconds. Thread timelines are numbered from 1 in iteration order, and native charts
// separately from 1. Results are grouped by the key's process in the order processes first appear.
// Each group is output as a "Process <pid>" headline followed by its elements.
Result<std::vector<TimelineHTMLElement>> dump_timelines(ThreadTimelineData threads, NativeTimelineData natives,
                                                        vqt_crypt::Archiver& archiver,
                                                        const memory::memorytracking::ReadFunctionLocations& functions,
                                                        const flamegraph::CallstackCleaner& cleaner,
                                                        flamegraph::MemoizedLineSource& cacher) {
    BRENNOVAR_ASSERT(threads.period == natives.period, "assertion failed: the two timelines have different periods");
    const std::uint64_t ms_per_sample = saturating_mul(47, threads.period);
    std::vector<std::pair<ProcessUid, std::vector<TimelineHTMLElement>>> groups;
    // Finds or appends the process's group; the returned reference is used before the next call,
    // which matters because emplace_back may move the groups.
    const auto group_of = [&](ProcessUid pid) -> std::vector<TimelineHTMLElement>& {
        for (auto& [p, elements] : groups)
            if (p == pid) return elements;
        return groups.emplace_back(pid, std::vector<TimelineHTMLElement>{}).second;
    };
    // Source lines are fetched through the interpreter; every timeline shares one cache.
    std::uint64_t n = 0;
    for (auto& [key, samples] : threads.samples) {
        n = saturating_inc(n);
        // When the folded list has several entries for a key the last one wins; a key without one
        // gets 0.
        std::uint64_t folded = 0;
        for (const auto& [k, count] : threads.folded)
            if (k == key) folded = count;
        auto element = write_thread_timeline(n, key, std::move(samples), ms_per_sample, archiver, functions, cleaner,
                                             cacher, folded_threads_title(folded));
        if (!element) return fail(std::move(element.error()));
        group_of(key.first).push_back(std::move(*element));
    }
    std::uint64_t m = 0;
    for (auto& [key, samples] : natives.samples) {
        m = saturating_inc(m);
        auto element = write_native_thread_chart(m, key, std::move(samples), ms_per_sample, archiver, functions);
        if (!element) return fail(std::move(element.error()));
        if (*element) group_of(key.first).push_back(std::move(**element));
    }
    // One headline per group plus every element, so the reserve is exact.
    std::size_t total = groups.size();
    for (const auto& [pid, elements] : groups) total += elements.size();
    std::vector<TimelineHTMLElement> out;
    out.reserve(total);
    for (auto& [pid, elements] : groups) {
        // Said once, under the first process: the sampler fell behind the grid.
        std::string note;
        if (out.empty() && threads.skipped_slices != 0)
            note = fmt::format("{} sampling slices came late: each late sample also stands for the time before it.",
                               threads.skipped_slices);
        out.push_back(ProcessHeadline{fmt::format("Process {}", pid), std::move(note)});
        for (auto& e : elements) out.push_back(std::move(e));
    }
    return out;
}

// Writes the flame graphs, then a time axis spanning 47 ms per timeslice, then the timelines, all
// sharing one line cache. A failure stops at that step with a context naming it; an axis error
// gets both its own context and the timelines' context.
Result<std::vector<TimelineHTMLElement>> dump_profile(RuntimeData data, vqt_crypt::Archiver& archiver,
                                                      const memory::memorytracking::ReadFunctionLocations& functions,
                                                      const flamegraph::CallstackCleaner& cleaner) {
    flamegraph::MemoizedLineSource cacher;
    if (auto r = dump_flamegraphs(data.counts, archiver, functions, cleaner, cacher); !r)
        return fail(std::move(r.error()).context("Failed to dump flamegraphs"));
    const std::uint64_t total_ms = saturating_mul(47, data.threads.number_of_timeslices());
    auto axis = dump_timeline_axis(total_ms);
    if (!axis) return fail(std::move(axis.error()).context("Failed to dump timeline axis").context("Failed to dump timelines"));
    if (auto r = archiver.add_file("performance/timeline_axis.svg", *axis); !r)
        return fail(std::move(r.error()).context("Failed to dump timelines"));
    auto timelines = dump_timelines(std::move(data.threads), std::move(data.natives), archiver, functions, cleaner, cacher);
    if (!timelines) return fail(std::move(timelines.error()).context("Failed to dump timelines"));
    return timelines;
}

// ---------------------------------------------------------------------------
// The time axis.

std::string elapsed_ms_to_string(std::uint64_t e, std::uint64_t total) {
    // The format depends on the total, not on e, so every label of one axis reads alike. With
    // total 45000, e 4500 gives "4.500s"; with total 600000, e 90500 gives "1m 30s"; past an hour,
    // e 5400000 gives "1h 30m".
    if (total <= 60000) return fmt::format("{}.{:03}s", e / 1000, e % 1000);
    if (total <= 3600000) {
        const std::uint64_t s = e / 1000;
        return fmt::format("{}m {}s", s / 60, s % 60);
    }
    const std::uint64_t m = e / 60000;
    return fmt::format("{}h {}m", m / 60, m % 60);
}

// Writes a standalone SVG with a 1200 by 50 view box (30 plus a 10 margin on each side), a
// baseline at y 36 and eleven ticks labelled with the elapsed time at each tenth of total_ms. The
// script resets text to round(1200 / shown width × 14) px on load and resize. A picture shown 600
// px wide thus gets 28 px text, which displays as 14 px.
Result<std::string> dump_timeline_axis(std::uint64_t total_ms) {
    constexpr std::size_t width = 1200, height = 30, margin = 10;
    constexpr std::size_t baseline = margin + 26;
    std::string out;
    out.reserve(4096);
    out += "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg\n  id=\"svg\"\n  width=\"100%\"\n  height=\"100%\"\n";
    out += fmt::format("  viewBox=\"0 0 {} {}\"\n", width, height + 2 * margin);
    out += "  xmlns=\"http://www.w3.org/2000/svg\"\n"
           "  >\n"
           "  <style><![CDATA[\n"
           "  text {\n"
           "      font-size: 14px;\n"
           "      font-family: \"monospace\";\n"
           "      fill: #000000;\n"
           "  }\n"
           "  svg {\n"
           "      background-color: #fcfcfc;\n"
           "  }\n"
           "  ]]>\n"
           "  </style>\n"
           "  <script><![CDATA[\n"
           "  // Make sure font size doesn't change even as the SVG scales.\n"
           "  var update_font_size = function() {\n"
           "      var svg_width = document.getElementById(\"svg\").getBoundingClientRect().width;\n"
           "      document.querySelectorAll('text').forEach(element => {\n"
           "          element.style.fontSize = Math.round((1200 / svg_width) * 14) + \"px\";\n"
           "      });\n"
           "  };\n"
           "  window.addEventListener('resize', function() {\n"
           "      update_font_size();\n"
           "  });\n"
           "  window.onload = update_font_size;\n"
           "  ]]></script>\n"
           "  \n";
    out += fmt::format(
        "  <path stroke=\"#000000\" stroke-width=\"1\" fill=\"none\"  d=\"M 0 {0} L {1} {0}\" "
        "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n  ",
        baseline, width - 1);
    for (std::size_t i = 0; i <= 10; ++i) {
        const std::uint64_t elapsed = saturating_mul(total_ms, i) / 10;
        // Ticks sit at multiples of 120; the last would fall on 1200, the view box's edge, so i /
        // 10 pulls only that one back to 1199, where the baseline ends.
        const std::size_t x = i * width / 10 - i / 10;
        // The first label starts at its tick and the last ends at it, keeping both inside the
        // picture; the rest are centred.
        const char* anchor = i == 0 ? "start" : (i == 10 ? "end" : "middle");
        std::string label;
        flamegraph::svg::append_xml_escaped(label, elapsed_ms_to_string(elapsed, total_ms));
        // Each tick rises 10 units from the baseline, and its label sits at y 24 just above;
        // labels are XML-escaped before insertion.
        out += fmt::format(
            "\n  \n<path stroke=\"#000000\" stroke-width=\"1\" d=\"M {0} {1} L {0} {2}\" "
            "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n"
            "<text x=\"{0}\" y=\"{3}\" text-anchor=\"{4}\">\n {5}\n</text>\n",
            x, baseline, baseline - 10, baseline - 12, anchor, label);
    }
    out += "\n</svg>";
    return out;
}

}  // namespace brennovar::performance::report
