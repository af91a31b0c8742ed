// index.html: the fixed pieces byte for byte, escaping, and the timeline section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report_page.hpp"

namespace {

using namespace brennovar;
using performance::report::NativeThreadCounts;
using performance::report::ProcessHeadline;
using performance::report::ThreadTimeline;

// Every field holds a plain value; the escaping test overwrites them with markup.
report::ReportTemplate sample() {
    report::ReportTemplate t;
    t.command = "python3 script.py";
    t.finished = "2024-05-01T12:00:01Z";
    t.job_id = "job-1";
    t.started = "2024-05-01T12:00:00Z";
    t.python_version = "3.10.13 (main) [GCC 12]";
    t.os = "Debian GNU/Linux 12 (bookworm) (6.1.0)";
    t.hostname = "box";
    t.available_cpus = 8;
    return t;
}

// A failed render records a test failure and returns an empty page, so the `find` checks that
// follow fail instead of dereferencing an empty result.
std::string render(const report::ReportTemplate& t) {
    auto page = report_page::render(t);
    EXPECT_TRUE(page.has_value());
    return page ? *page : std::string();
}

TEST(ReportPage, StartsEndsAndLoadsPinnedLibraries) {
    const std::string page = render(sample());
    // The page opens with a line feed before the doctype.
    EXPECT_TRUE(page.starts_with("\n<!DOCTYPE html>\n<html>"));
    EXPECT_TRUE(page.ends_with("</html>"));
    // The title carries the finish time, not the start time.
    EXPECT_NE(page.find("<title>Brennovar Profiling Report (2024-05-01T12:00:01Z)</title>"), std::string::npos);
    // Style sheet first, then jQuery, then Foundation, each pinned by a hash.
    const auto css = page.find("foundation-sites@6.7.4/dist/css/foundation.min.css\" integrity=\"sha384-");
    const auto jq = page.find("jquery@3.6.0/dist/jquery.min.js\" integrity=\"sha384-");
    const auto fjs = page.find("foundation-sites@6.7.4/dist/js/foundation.min.js\" integrity=\"sha384-");
    ASSERT_NE(css, std::string::npos);
    ASSERT_NE(jq, std::string::npos);
    ASSERT_NE(fjs, std::string::npos);
    // Foundation's scripts need jQuery, so jQuery has to load first.
    EXPECT_LT(css, jq);
    EXPECT_LT(jq, fjs);
    std::size_t crossorigin = 0;
    for (auto at = page.find("crossorigin=\"anonymous\""); at != std::string::npos;
         at = page.find("crossorigin=\"anonymous\"", at + 1))
        ++crossorigin;
    // One `crossorigin="anonymous"` for each of the three hash-pinned resources, which browsers
    // need in order to check an integrity hash on a cross-origin load.
    EXPECT_EQ(crossorigin, 3u);
    // The version warning is built from text nodes.
    EXPECT_EQ(page.find("innerHTML"), std::string::npos);
    EXPECT_NE(page.find("createTextNode(\"latest version is \" + latest)"), std::string::npos);
    EXPECT_NE(page.find("latest === \"2024.10.0\""), std::string::npos);
    EXPECT_NE(page.find("<p><b>Brennovar version:</b> 2024.10.0 <span style=\"color: #ee1111;\" "
                        "id=\"latestBrennovarVersion\"></span></p>"),
              std::string::npos);
    EXPECT_NE(page.find("<p><b>Available CPUs:</b> 8 &nbsp; <small>(logical CPUs"), std::string::npos);
}

TEST(ReportPage, GraphBlocksOpenClosedAndSeparated) {
    const std::string page = render(sample());
    // The combined flamegraph block is open by default and is followed by three `<br>`; the
    // reversed block has no `open`, which leaves a space before `>`.
    const std::string performance =
        "\n<details open><summary><strong>Combined threads flamegraph</strong></summary>\n"
        "<p style=\"text-align: center;\"><input type=\"button\" value=\"Full screen\" "
        "onclick=\"fullScreen('#performance-svg')\"> \u00B7 <a href=\"performance.svg\" target=\"_blank\">"
        "<button>Open in new window</button></a></p>\n"
        "<div><object type=\"image/svg+xml\" id=\"performance-svg\" data=\"performance.svg\" width=\"100%\">"
        "</object></div>\n</details>\n<br>\n<br>\n<br>\n"
        "\n<details ><summary><strong>Reversed threads flamegraph</strong></summary>\n";
    EXPECT_NE(page.find(performance), std::string::npos);
    EXPECT_NE(page.find("\n<details open><summary><strong>Normal memory graph</strong></summary>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<br>\n\n<details ><summary><strong>Reversed memory graph</strong></summary>\n"),
              std::string::npos);
    EXPECT_NE(page.find("id=\"peak-memory-reversed-svg\" data=\"peak-memory-reversed.svg\""), std::string::npos);
    // The performance graphs come before the memory graphs.
    EXPECT_LT(page.find("performance-reversed-svg"), page.find("id=\"peak-memory-svg\""));
}

TEST(ReportPage, EveryValueIsEscaped) {
    auto t = sample();
    t.command = "python3 -c \"print('<b>&</b>')\"";
    t.job_id = "</code><script>alert(1)</script>";
    t.hostname = "h'o\"st";
    t.os = "O&S <1>";
    t.python_version = "3.10 <x>";
    t.started = "s<";
    t.finished = "</title>";
    const std::string page = render(t);
    // Single quotes become `&#x27;` and double quotes `&quot;`, so values are safe inside
    // attributes as well as text.
    EXPECT_NE(page.find("<code>python3 -c &quot;print(&#x27;&lt;b&gt;&amp;&lt;/b&gt;&#x27;)&quot;</code>"),
              std::string::npos);
    EXPECT_NE(page.find("<code>&lt;/code&gt;&lt;script&gt;alert(1)&lt;/script&gt;</code>"), std::string::npos);
    EXPECT_NE(page.find("<p><b>Hostname:</b> h&#x27;o&quot;st</p>"), std::string::npos);
    EXPECT_NE(page.find("<p><b>OS:</b> O&amp;S &lt;1&gt;</p>"), std::string::npos);
    EXPECT_NE(page.find("<p><b>Python version:</b> 3.10 &lt;x&gt;</p>"), std::string::npos);
    EXPECT_NE(page.find("<p><b>Job started:</b> s&lt;</p>"), std::string::npos);
    // The finish time inside `<title>` is escaped too, so it cannot close the element.
    EXPECT_NE(page.find("(&lt;/title&gt;)</title>"), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    // Only the five markup characters are replaced; non-ASCII text such as `é` passes through
    // unchanged.
    EXPECT_EQ(report_page::html_escape("a&<>\"'b\u00e9"), "a&amp;&lt;&gt;&quot;&#x27;b\u00e9");
}

TEST(ReportPage, TimelineElements) {
    auto t = sample();
    const std::string view_open = "<div id=\"timelineView\" style=\"position: relative;\">";
    {
        const std::string page = render(t);
        const auto at = page.find(view_open);
        ASSERT_NE(at, std::string::npos);
        // With no timelines, the view element closes right after it opens.
        EXPECT_EQ(page.substr(at + view_open.size(), 6), "</div>");
        EXPECT_NE(page.find("data=\"performance/timeline_axis.svg\" width=\"100%\""), std::string::npos);
        EXPECT_NE(page.find("id=\"timelineSlider\""), std::string::npos);
    }
    // One of each timeline kind: a process headline, a thread graph and a native-thread count
    // graph.
    t.timelines = {ProcessHeadline{"Process 42"}, ThreadTimeline{"Thread 7 <t>", "performance/thread-1.svg"},
                   NativeThreadCounts{"libfoo.so threads", "performance/nativethreads-1.svg"}};
    const std::string page = render(t);
    // Items are separated by a line feed and 16 spaces.
    const std::string gap = "\n                ";
    // A process gets an `<hr>` and an `<h4>`; a thread gets an `<h5>` (escaped) and an `<object>`
    // in `svg-container`; native thread counts get an `<h5>` and an `<img>` in `svg-container-2`
    // capped at 288 px; each graph ends with `<hr>`.
    const std::string expected =
        view_open + gap + "<hr><h4 class=\"timeline-headline\">Process 42</h4>" + gap + gap +
        "<h5 class=\"timeline-headline\">Thread 7 &lt;t&gt;</h5><div class=\"svg-container\">"
        "<object type=\"image/svg+xml\" data=\"performance/thread-1.svg\" width=\"100%\"></object></div><hr>" +
        gap + gap +
        "<h5 class=\"timeline-headline\">libfoo.so threads</h5><div class=\"svg-container-2\">"
        "<img src=\"performance/nativethreads-1.svg\" width=\"100%\" style=\"max-height: 288px;\"></div><hr>" +
        gap + "</div>";
    EXPECT_NE(page.find(expected), std::string::npos);

    // A note stands on a line of its own, moving with the headlines, and leaves the headline as it is.
    t.timelines = {ProcessHeadline{"Process 42", "2 slices <late>."}};
    EXPECT_NE(render(t).find("<h4 class=\"timeline-headline\">Process 42</h4>"
                             "<p class=\"timeline-headline\">2 slices &lt;late&gt;.</p>"),
              std::string::npos);
}

// For slider values s = 20 and e = 70: span = 0.5, so the view is 200% wide and shifted −40%;
// headlines get −(−40 / 200) × 100 = 20% of that 200% view, which cancels the shift.
TEST(ReportPage, SliderArithmetic) {
    const std::string page = render(sample());
    for (const char* line : {
             "var span = (e - s) / 100.0;",
             "var width = 100.0 / span;",
             "var left = -1 * s / span;",
             "view.style.width = width + \"%\";",
             "view.style.left = left + \"%\";",
             "headline.style.left = (-(left / width) * 100) + \"%\";",
             "$(\"#timelineSlider\").on(\"moved.zf.slider\"",
             "$(document).foundation();",
         }) {
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
}

}  // namespace
