/*
 * Renders the report's index.html as one string. Page accumulates the output: raw appends markup
 * verbatim, and esc appends HTML-escaped text. Every value taken from ReportTemplate passes
 * through esc, except in the fixed labels and constants. render writes the sections in a fixed
 * order: the head with styles, scripts and library tags; the job facts; the runtime graphs; the
 * memory graphs with their note; the timeline with one entry per element; and finally the
 * version-check and slider scripts. The graph blocks refer to "<name>.svg" beside the page, so
 * their names must match the files that the report writer adds.
 */
#include "report/report_page.hpp"

#include <fmt/format.h>

#include <variant>

namespace brennovar::report_page {

namespace {

constexpr char DOCS_URL[] = "https://brennovar.dev/docs/";
constexpr char LIMITATIONS_URL[] = "https://brennovar.dev/docs/limitations/";
constexpr char RELEASE_NOTES_URL[] = "https://brennovar.dev/docs/changelog/";
constexpr char SUPPORT_URL[] = "mailto:support@brennovar.dev";

// The page's CSS; .svg-container makes each thread timeline resizable in height.
constexpr std::string_view HEAD_STYLE = R"(<style type="text/css">
body { font-family: 'Helvetica Neue','Arial Nova',Helvetica,Arial,sans-serif !important; line-height: 1.4 !important; font-size: 18px !important; }
summary { text-decoration: underline; }
details { cursor: pointer; }
h1, h2, h3 { margin-top: 2rem !important; }
.svg-container { resize: vertical; overflow-y: scroll; height: fit-content; }
.svg-container-2 { padding: 10px; }
.slider-handle { box-shadow: 1px 1px 2px #666666; }
.timeline-headline { position: relative; margin-bottom: 10px; padding-bottom: 0px; margin-left: 10px; }
</style>
)";

// fullScreen sets the element's height to 100% and asks for full screen through whichever vendor
// method exists. It restores the old height whether the request succeeds or fails. loaded fixes
// each .svg-container's max height to its height at load, and runs both on load and again after
// one second.
constexpr std::string_view HEAD_SCRIPT = R"(<script>
function compatRequestFullscreen(elem) {
    if (elem.requestFullscreen) {
        return elem.requestFullscreen();
    } else if (elem.webkitRequestFullscreen) {
        return elem.webkitRequestFullscreen();
    } else if (elem.mozRequestFullScreen) {
        return elem.mozRequestFullScreen();
    } else if (elem.msRequestFullscreen) {
        return elem.msRequestFullscreen();
    }
}
function fullScreen(id) {
    var elem = document.querySelector(id);
    var currentHeight = elem.style.height;
    elem.style.height = "100%";
    var restore = function() { elem.style.height = currentHeight; };
    Promise.resolve(compatRequestFullscreen(elem)).then(restore, restore);
}
function loaded() {
    document.querySelectorAll(".svg-container").forEach(function(elem) {
        elem.style.maxHeight = elem.offsetHeight;
    });
}
window.onload = loaded;
// for Chrome
setTimeout(loaded, 1000);
</script>
)";

// Explanatory text placed just before the two combined runtime graph blocks.
constexpr std::string_view RUNTIME_SECTION = R"(<h2>Runtime performance: combined flamegraph</h2>
<p>To understand concurrency and order of execution, see the timeline later in the report.</p>
<details><summary>What information does this graph provide?</summary>
<p>This graph combines the information from the different threads in the timeline above into a single, overall graph.</p>
<p>The graphs show how much time was spent in each function. A wider frame means a higher percentage of the runtime for that callstacks.
Each sample stands for about 47 ms of one thread: a "CPU" sample for 47 ms of CPU time, drawn on a stack the thread was running when it was sampled; a "Waiting" sample for 47 ms in which the thread was not running (asleep, blocked, waiting for Python's interpreter lock or for a free CPU core). A thread that ran between samples without being seen running has that CPU time drawn where it is next seen running.
Order from left to right does not matter; it is not tied to execution order. Only the width of frames matters.</p>
<p><strong>You usually don't want to use this graph for multithreaded or multiprocessing jobs; use the timeline instead if possible.</strong>
In particular, the results in this graph can be misleading if you're not careful.
For example, if you add extra threads that just wait in parallel, the pre-existing threads' share will get smaller, even though these new waiting threads don't actually impact performance results in any way.</p>
</details>
<br>
)";

// Leaves three divs open (the outer background, the overflow wrapper and timelineView), so the
// elements are written inside the view. render closes all three after the elements.
constexpr std::string_view TIMELINE_SECTION = R"(<h2>Runtime performance: per-thread timeline</h2>
<details><summary>What information does this graph provide?</summary>
<p>The timeline shows what code your program was running over time.
Specifically, in the timeline, time moves from left to right.
Each thread gets its own graph.
You can see the callstack of the calling code, and at the bottom if at that moment in time the code was running on the CPU or waiting.
Waiting might mean sleeping, or waiting on a lock or queue, or reading from a file, or reading from the network, etc..</p>
<p>The graph is sampled, approximately 500-1000 samples are taken, spread out evenly across the job's runtime.
That means that even if the sample seems to be, say, 30 seconds, the actual code may have been doing other things during those 30 seconds.
However, the longer some line of code takes, the more likely it is to be sampled, so overall the graph should be reasonable approximation of where the code spent its time.</p>
<p>Every 47 ms, each thread that is alive is sampled once: one sample is one thread at one moment, and stands for about 47 ms of that thread's time (a sample taken late, when the machine was busy, also stands for the time it missed).</p>
<p>Each stacktrace ends with what the thread was doing at that moment: "CPU" means it was running on a CPU core; "Waiting" means it was not running: sleeping, waiting on a lock, a queue, a file or the network, waiting for Python's interpreter lock (GIL), or ready to run but waiting for a free CPU core.</p>
</details>
<br>
<details><summary>Tips and tricks</summary>
<ul>
<li>Drag the sliders on top to zoom in.</li>
<li>Hover over a frame to see the full text as a tooltip.</li>
<li>You can resize each thread timeline vertically by dragging the bottom-right corner.</li>
</ul>
</details>
<br>
<div style="background-color: #fcfcfc; width: 100%;">
    <div style="position: sticky; top: 0px; z-index: 1; background-color: #fcfcfc;">
        <div style="padding-left: 10px; padding-right: 10px;">
            <object type="image/svg+xml" data="performance/timeline_axis.svg" width="100%"></object>
        </div>
        <div style="padding-left: 10px; padding-right: 10px;">
            <div class="slider" data-slider data-initial-start="0" data-initial-end="100" id="timelineSlider">
                <span class="slider-handle" data-slider-handle role="slider" tabindex="1"></span>
                <span class="slider-fill" data-slider-fill></span>
                <span class="slider-handle" data-slider-handle role="slider" tabindex="1"></span>
                <input type="hidden" id="timelineStartPercentage">
                <input type="hidden" id="timelineEndPercentage">
            </div>
        </div>
    </div>
    <div style="overflow-x: hidden;">
        <div id="timelineView" style="position: relative;">)";

// Continues the script element that render opens for populateVersionWarning, and closes it. On a
// slider move it stretches timelineView so that the chosen range fills the width. For example,
// start 20 and end 70 give span 0.5, width 200% and left -40%. Headlines are shifted by
// -(left/width)*100 = 20% so they stay in view.
constexpr std::string_view SLIDER_SCRIPT = R"(
function hookUpTimelineSlider() {
    $("#timelineSlider").on("moved.zf.slider", function() {
        var s = parseFloat(document.getElementById("timelineStartPercentage").value);
        var e = parseFloat(document.getElementById("timelineEndPercentage").value);
        var span = (e - s) / 100.0;
        var width = 100.0 / span;
        var left = -1 * s / span;
        var view = document.getElementById("timelineView");
        view.style.width = width + "%";
        view.style.left = left + "%";
        document.querySelectorAll(".timeline-headline").forEach(function(headline) {
            headline.style.left = (-(left / width) * 100) + "%";
        });
    });
}
populateVersionWarning();
// Without the libraries the slider stays inert; the rest of the page still works.
if (window.jQuery) {
    $(document).ready(function() {
        $(document).foundation();
        hookUpTimelineSlider();
    });
}
</script>
)";

// Collects output in one string; take moves it out, so nothing should be appended afterwards.
class Page {
public:
    Page& raw(std::string_view s) {
        out_.append(s);
        return *this;
    }
    Page& esc(std::string_view s) {
        append_html_escaped(out_, s);
        return *this;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

void graph_block(Page& p, std::string_view name, std::string_view title, bool open) {
    // open decides whether the block starts expanded.
    p.raw("\n<details ").raw(open ? "open" : "").raw("><summary><strong>").esc(title).raw("</strong></summary>\n");
    // The button targets "#<name>-svg", the id given to the object below, so both must use the
    // same name.
    p.raw("<p style=\"text-align: center;\"><input type=\"button\" value=\"Full screen\" onclick=\"fullScreen('#")
        .esc(name)
        .raw("-svg')\"> \u00B7 <a href=\"")
        .esc(name)
        .raw(".svg\" target=\"_blank\"><button>Open in new window</button></a></p>\n");
    p.raw("<div><object type=\"image/svg+xml\" id=\"").esc(name).raw("-svg\" data=\"").esc(name)
        .raw(".svg\" width=\"100%\"></object></div>\n");
    p.raw("</details>\n<br>\n<br>\n<br>\n");
}

// Indentation written around each timeline element so the generated HTML lines up inside
// timelineView.
constexpr std::string_view ELEMENT_GAP = "\n                ";

void timeline_element(Page& p, const performance::report::TimelineHTMLElement& element) {
    p.raw(ELEMENT_GAP);
    // A ProcessHeadline gives a rule and a heading, plus a note paragraph when there is one. A
    // ThreadTimeline embeds its SVG as an object in a resizable container. Any other alternative
    // is shown as an image capped at 288px high. Each carries the timeline-headline class that the
    // slider script moves.
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, performance::report::ProcessHeadline>) {
                p.raw("<hr><h4 class=\"timeline-headline\">").esc(e.text).raw("</h4>");
                if (!e.note.empty()) p.raw("<p class=\"timeline-headline\">").esc(e.note).raw("</p>");
            } else if constexpr (std::is_same_v<E, performance::report::ThreadTimeline>) {
                p.raw("<h5 class=\"timeline-headline\">").esc(e.title).raw("</h5>");
                p.raw("<div class=\"svg-container\"><object type=\"image/svg+xml\" data=\"").esc(e.path)
                    .raw("\" width=\"100%\"></object></div><hr>");
            } else {
                p.raw("<h5 class=\"timeline-headline\">").esc(e.title).raw("</h5>");
                p.raw("<div class=\"svg-container-2\"><img src=\"").esc(e.path)
                    .raw("\" width=\"100%\" style=\"max-height: 288px;\"></div><hr>");
            }
        },
        element);
    p.raw(ELEMENT_GAP);
}

void fact(Page& p, std::string_view label, std::string_view value) {
    // The label is written raw, so it must already be markup; only the value is escaped.
    p.raw("<p><b>").raw(label).raw("</b> ").esc(value).raw("</p>\n");
}

}  // namespace

// Only these five characters change, and every other byte, UTF-8 included, is copied as is.
// Escaping both quote kinds lets the text sit in attributes quoted either way.
void append_html_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            case '\'': out.append("&#x27;"); break;
            default: out.push_back(c);
        }
    }
}

std::string html_escape(std::string_view text) {
    std::string out;
    // The input size is a lower bound on the output size, since escaping only lengthens the text.
    out.reserve(text.size());
    append_html_escaped(out, text);
    return out;
}

Result<std::string> render(const report::ReportTemplate& t) {
    Page p;
    p.raw("\n<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n");
    p.raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    // The page title uses the job's finish time.
    p.raw("<title>Brennovar Profiling Report (").esc(t.finished).raw(")</title>\n");
    p.raw(HEAD_STYLE).raw(HEAD_SCRIPT);
    p.raw("<link rel=\"stylesheet\" href=\"").raw(FOUNDATION_CSS_URL).raw("\" integrity=\"")
        .raw(FOUNDATION_CSS_INTEGRITY).raw("\" crossorigin=\"anonymous\">\n");
    p.raw("<script src=\"").raw(JQUERY_URL).raw("\" integrity=\"").raw(JQUERY_INTEGRITY)
        .raw("\" crossorigin=\"anonymous\"></script>\n");
    p.raw("<script src=\"").raw(FOUNDATION_JS_URL).raw("\" integrity=\"").raw(FOUNDATION_JS_INTEGRITY)
        .raw("\" crossorigin=\"anonymous\"></script>\n");
    p.raw("</head>\n<body>\n<div class=\"grid-container\">\n");
    p.raw("<h1>Brennovar Performance + Memory Profiling</h1>\n");

    p.raw("<div class=\"callout primary\">\n<strong>Need help, or does something look wrong?</strong>\n<a href=\"")
        .raw(DOCS_URL)
        .raw("\">Read the documentation</a>,\nand if that doesn't help please\n<a href=\"")
        .raw(SUPPORT_URL)
        .raw("\">email me</a>\nand I'll try to help. I love questions!\n</div>\n");

    p.raw("<h2>Job and system info</h2>\n");
    p.raw("<p><b>Brennovar version:</b> ").esc(t.version)
        .raw(" <span style=\"color: #ee1111;\" id=\"latestBrennovarVersion\"></span></p>\n");
    p.raw("<p><b>Job ID:</b> <code>").esc(t.job_id).raw("</code></p>\n");
    p.raw("<details><summary>More details</summary>\n");
    fact(p, "Job started:", t.started);
    fact(p, "Job finished:", t.finished);
    p.raw("<p><b>Command:</b> <code>").esc(t.command).raw("</code></p>\n");
    fact(p, "Hostname:", t.hostname);
    fact(p, "Python version:", t.python_version);
    fact(p, "OS:", t.os);
    // The CPU count is turned into text and then escaped like the other values.
    p.raw("<p><b>Available CPUs:</b> ").esc(std::to_string(t.available_cpus))
        .raw(" &nbsp; <small>(logical CPUs, including where relevant the impact of hyperthreading, schedaffinity, "
             "and cgroups/containers)</small></p>\n");
    p.raw("</details>\n<br>\n");

    p.raw(RUNTIME_SECTION);
    // The call order here sets the order of the graphs on the page.
    graph_block(p, "performance", "Combined threads flamegraph", true);
    graph_block(p, "performance-reversed", "Reversed threads flamegraph", false);

    p.raw("<br>\n<h2>Memory profiling: combined flamegraph</h2>\n");
    p.raw("<details><summary>What information does this graph provide?</summary>\n");
    p.raw("<p>These graphs show how much memory was allocated at the moment of peak memory usage.</p>\n");
    p.raw("<p>The wider (and the redder) the bar, the more memory was allocated by that function or its callers.\n"
          "If the bar is 100% of width, that's all the allocated memory.</p>\n");
    p.raw("<p>Order from left to right does not matter; it is not tied to execution order. Only the width of frames "
          "matters.</p>\n");
    p.raw("<p>The first graph shows the normal callgraph: if <tt>main()</tt> calls <tt>g()</tt> calls <tt>f()</tt>, "
          "let's say, then <tt>main()</tt> will be at the top.\n"
          "The second graph shows the reverse callgraph, from <tt>f()</tt> upwards.</p>\n");
    p.raw("<p>Why is the second graph useful? If <tt>f()</tt> is called from multiple places, in the first graph it "
          "will show up multiple times, at the bottom.\n"
          "In the second reversed graph all calls to <tt>f()</tt> will be merged together.</p>\n");
    p.raw("</details>\n<br>\n");
    p.raw("<details><summary>Known limitations</summary>\n<p>OpenBLAS allocations are currently omitted, since they "
          "tend to be misleading; for more details see the <a href=\"")
        .raw(LIMITATIONS_URL)
        .raw("\">known limitations documentation</a>.</p>\n</details>\n<br>\n");
    // Beside the peak: what it leaves out.
    if (!t.unprofiled.empty())
        p.raw("<p class=\"unprofiled\"><b>Not in the peak:</b> ").esc(t.unprofiled).raw(".</p>\n");
    // The note appears only when some stacks were merged into one frame, with singular or plural
    // wording. For example, 500 drawn and 1 left out of 2097152 bytes reads "The other 1 stack
    // (2.0 MiB) is drawn together as one frame."
    if (const auto& left = t.memory_graph.left_out; left.stacks != 0) {
        p.raw("<p><b>These graphs show the largest ")
            .esc(std::to_string(t.memory_graph.drawn))
            .raw(" call stacks one by one.</b> The other ")
            .esc(std::to_string(left.stacks))
            .raw(fmt::format(" {} ({:.1f} MiB) {} drawn together as one frame.</p>\n",
                             left.stacks == 1 ? "stack" : "stacks", static_cast<double>(left.bytes) / 1048576.0,
                             left.stacks == 1 ? "is" : "are"));
    }
    // These names match the peak-memory.svg and peak-memory-reversed.svg files that
    // write_memory_graphs adds.
    graph_block(p, "peak-memory", "Normal memory graph", true);
    graph_block(p, "peak-memory-reversed", "Reversed memory graph", false);

    p.raw(TIMELINE_SECTION);
    // The elements are written in the order given, inside the view left open by TIMELINE_SECTION.
    for (const auto& element : t.timelines) timeline_element(p, element);
    p.raw("</div>\n    </div>\n</div>\n");

    // populateVersionWarning fetches the package index JSON and reads data.info.version. It does
    // nothing when that is not a string or equals this version. Otherwise it fills the empty span
    // next to the version with a link to the release notes. Any error is swallowed.
    p.raw("<script>\nasync function populateVersionWarning() {\n    try {\n");
    p.raw("        const response = await fetch(\"").raw(PACKAGE_INDEX_URL).raw("\");\n");
    p.raw("        const data = await response.json();\n");
    p.raw("        const latest = data.info.version;\n");
    // The version is HTML-escaped as it is placed inside this script's string literal.
    p.raw("        if (typeof latest !== \"string\" || latest === \"").esc(t.version).raw("\") {\n");
    p.raw("            return;\n        }\n");
    p.raw("        const link = document.createElement(\"a\");\n");
    p.raw("        link.href = \"").raw(RELEASE_NOTES_URL).raw("\";\n");
    p.raw("        link.target = \"_blank\";\n");
    p.raw("        link.appendChild(document.createTextNode(\"latest version is \" + latest));\n");
    p.raw("        document.getElementById(\"latestBrennovarVersion\").replaceChildren(\n");
    p.raw("            document.createTextNode(\"(Out-of-date; \"), link, document.createTextNode(\")\"));\n");
    p.raw("    } catch (err) {\n        // No answer, no warning.\n    }\n}");
    // The slider script calls populateVersionWarning, so the function must be written before it in
    // the same script element.
    p.raw(SLIDER_SCRIPT);
    // Closes the grid-container div opened at the start of the body.
    p.raw("</div>\n</body>\n</html>");
    return p.take();
}

}  // namespace brennovar::report_page
