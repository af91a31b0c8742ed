// The SVG renderer: well-formed output for hostile input, layout and the
// structure the report's post-processing relies on.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "report/flamegraph.hpp"
#include "report/flamegraph_svg.hpp"

namespace {

using namespace brennovar::flamegraph;

std::string render_lines(const svg::Options& o, const std::vector<std::string>& lines, bool* ok = nullptr) {
    // The views point into lines, which outlives the render call.
    std::vector<std::string_view> views(lines.begin(), lines.end());
    std::string out;
    auto r = svg::render(o, views, out);
    // When ok is given, failure is reported through it instead of failing the test. out is
    // returned either way, because render still writes a document when it fails.
    if (ok) *ok = r.has_value();
    else EXPECT_TRUE(r.has_value()) << r.error().full();
    return out;
}

// Runs xmllint on the document; returns its complaints (empty when well-formed).
std::string xmllint_errors(const std::string& doc) {
    // mkstemp needs a writable array and replaces the XXXXXX in place with a unique name.
    char path[] = "/tmp/fgsvg-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    close(fd);
    // --noout stops xmllint echoing the document, and 2>&1 captures its complaints from stderr, so
    // any output at all means trouble.
    const std::string cmd = std::string("xmllint --noout ") + path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        const int status = pclose(p);
        // A nonzero exit with no output still counts as failure, so an empty result means xmllint
        // ran and accepted the document.
        if (status != 0 && out.empty()) out = "xmllint failed";
    } else {
        out = "popen failed";
    }
    unlink(path);
    return out;
}

// Titles of all frames, in document order.
std::vector<std::string> titles(const std::string& doc) {
    std::vector<std::string> out;
    // Escaping keeps '<' out of titles, so [^<]* captures a whole title. The regex is static so it
    // is built once.
    static const std::regex re("<title>([^<]*)</title>");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string frame_group(const std::string& doc, const std::string& title_prefix) {
    // Prefixes passed in end with a space, so "b " matches frame b's title and not a longer name
    // that starts with b.
    const auto t = doc.find("<title>" + title_prefix);
    if (t == std::string::npos) return {};
    // Goes back to the nearest group opening before the title and forward to the next closing tag.
    // The result is the frame's group without its "</g>", or empty when no title matches.
    const auto g = doc.rfind("<g", t);
    const auto end = doc.find("</g>", t);
    return doc.substr(g, end - g);
}

// Hostile but realistic call-stack text: Python's special names, source lines with markup
// characters and quotes, control characters, broken UTF-8 and non-characters.
const std::vector<std::string> HOSTILE = {
    "app.py:3 (<module>);\u2800if\u12E4a\u12E4<\u12E4b\u12E4&\u12E4c:;lib.py:10 (<listcomp>);\u2800[x\u12E4for\u12E4x\u12E4in\u12E4\"y\"] 4096",
    "app.py:3 (<module>);\u2800f\u12E4=\u12E4lambda:\u12E4'\u12E4>\u12E4';lib.py:20 (<lambda>);\u2800return\u12E4\"]]>\" 2048",
    "app.py:4 (<module>);\u2800s\u12E4=\u12E4\"\x01\x02\x1b[0m\x7f\";lib.py:1 (f) 1024",
    std::string("bad\xff\xfe utf8 \xc3 name;x.py:1 (\xed\xa0\x80) 512"),
    "nonchar \xef\xbf\xbe and \xef\xbf\xbf;tab\there 100",
    "app.py:5 (<module>);\u2800x\u12E4=\u12E4'&amp;'\uFF1B\u12E4y\u12E4=\u12E4\"<!--\" 300",
    "]]> <script>alert(1)</script>;\"';x 7",
};

TEST(FlamegraphSvg, OutputIsWellFormedXmlForEveryOptionSet) {
    // Attribute text is a frame name, a tab and name=value pairs, one frame per line.
    auto attrs = svg::FrameAttrsMap::from_text("lib.py:1 (f)\tclass=running-frame\n");
    ASSERT_TRUE(attrs.has_value());
    struct Case {
        const char* name;
        svg::Options options;
    };
    svg::Options straight;
    // The title mixes markup characters, both quote kinds and a control byte.
    straight.title = "T <&> \"'\x01";
    straight.subtitle = "sub <b>&</b>";
    std::vector<Case> cases = {
        {"memory", memory_graph_options("Peak <tracked> & \"quoted\" 'x'", false)},
        {"memory reversed", memory_graph_options("Peak", true)},
        {"runtime", runtime_graph_options(false, *attrs)},
        {"runtime reversed", runtime_graph_options(true, *attrs)},
        {"timeline", thread_timeline_options(*attrs)},
        {"defaults with hostile title", straight},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string doc = render_lines(c.options, HOSTILE);
        EXPECT_EQ(xmllint_errors(doc), "");
        // And still well-formed (and UTF-8) after the report's post-processing.
        auto processed = post_process(doc, std::string("sub <i>&</i>"));
        ASSERT_TRUE(processed.has_value()) << processed.error().full();
        EXPECT_EQ(xmllint_errors(*processed), "");
        // Every option set draws 1200 units wide and nests the frames in their own <svg
        // id="frames">.
        EXPECT_NE(doc.find("viewBox=\"0 0 1200 "), std::string::npos);
        EXPECT_NE(doc.find("<svg id=\"frames\""), std::string::npos);
        // The script tag from the input must appear only in escaped form.
        EXPECT_EQ(doc.find("<script>alert"), std::string::npos);
        EXPECT_NE(doc.find("function zoom(node)"), std::string::npos);
        // Compact output must end with the two closing svg tags back to back, which the timeline
        // writer replaces. Pretty output indents the nested svg by four spaces and groups by
        // eight.
        if (!c.options.pretty_xml) {
            EXPECT_TRUE(doc.ends_with("</svg></svg>"));
        } else {
            EXPECT_NE(doc.find("\n    <svg id=\"frames\""), std::string::npos);
            EXPECT_NE(doc.find("\n        <g"), std::string::npos);
        }
    }
}

// The timeline writer appends styles and a no-op zoom after the frames: the
// document must stay well-formed and the click handler must reach zoom by name.
TEST(FlamegraphSvg, TimelineTailCanBeSpliced) {
    // Both lines have the same count, so the time-ordered chart gives them equal widths.
    std::string doc = render_lines(thread_timeline_options({}), {"a;\xe2\x9e\xa4 CPU \xe2\x9e\xa4 47", "b 47"});
    const std::string tail =
        "\n</svg>\n<style type=\"text/css\">\n#title { font-size: 18px !important; }\n</style>\n"
        "<script type=\"text/ecmascript\"><![CDATA[\nfunction zoom(obj) {}\n]]></script>\n</svg>\n";
    // The pair must sit at the very end, or the splice would leave content after the new tail.
    const auto at = doc.rfind("</svg></svg>");
    ASSERT_EQ(at, doc.size() - 12);
    doc.replace(at, 12, tail);
    EXPECT_EQ(xmllint_errors(doc), "");
    EXPECT_NE(doc.find("font-family:\"monospace\";"), std::string::npos);
    // The frames' click handler calls zoom by name, so the no-op zoom defined in the tail is the
    // one that runs.
    EXPECT_NE(doc.find("zoom(target);"), std::string::npos);
}

TEST(FlamegraphSvg, FramesMergeByPrefixAndCarryCountsInTooltips) {
    svg::Options o;
    // The two "a;b" lines merge into one b frame of 4. Lines with no count or a non-numeric count
    // are skipped, leaving a total of 10.
    const std::string doc = render_lines(o, {"a;b 1", "a;c 2", "a;b 3", "d 4", "no count here", "x;y notanumber"});
    const auto t = titles(doc);
    // Titles come out one depth at a time, with names sorted within a depth: root, then a and d,
    // then b and c.
    const std::vector<std::string> expected = {"all (10 samples, 100.00%)", "a (6 samples, 60.00%)",
                                               "d (4 samples, 40.00%)", "b (4 samples, 40.00%)",
                                               "c (2 samples, 20.00%)"};
    EXPECT_EQ(t, expected);
    // Fill is an attribute of the frame's rect; positions are shares of the frames box.
    const std::string b = frame_group(doc, "b ");
    // Positions are percentages of the frames box with four decimals: b starts at 0 and is 4/10
    // wide. fg:x and fg:w give the same in sample counts.
    EXPECT_NE(b.find("x=\"0.0000%\""), std::string::npos) << b;
    EXPECT_NE(b.find("width=\"40.0000%\""), std::string::npos) << b;
    EXPECT_TRUE(std::regex_search(b, std::regex("fill=\"rgb\\(\\d+,\\d+,\\d+\\)\""))) << b;
    EXPECT_NE(b.find("fg:x=\"0\" fg:w=\"4\""), std::string::npos) << b;
}

TEST(FlamegraphSvg, FactorAndUnitShowInTooltips) {
    // Memory counts are bytes shown in MiB. 10485760 is 10 × 1048576, so m reads 10.00 MiB, the
    // root reads 11.00 MiB, and 10/11 gives 90.91%.
    const std::string doc = render_lines(memory_graph_options("t", false), {"m 10485760", "n 1048576"});
    const auto t = titles(doc);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "all (11.00 MiB, 100.00%)");
    EXPECT_EQ(t[1], "m (10.00 MiB, 90.91%)");
}

TEST(FlamegraphSvg, FlameChartKeepsTimeOrderAndMergesRepeats) {
    // Newest first, as the timeline writer passes them.
    const std::string doc =
        render_lines(thread_timeline_options({}), {"new 47", "mid 47", "mid 47", "mid 47", "old 47"});
    const std::string old_frame = frame_group(doc, "old ");
    const std::string mid_frame = frame_group(doc, "mid ");
    const std::string new_frame = frame_group(doc, "new ");
    EXPECT_NE(old_frame.find("fg:x=\"0\" fg:w=\"47\""), std::string::npos) << old_frame;
    // The three adjacent "mid" lines merge into one frame of 3 × 47 = 141 starting at 47. "new"
    // starts at 47 + 141 = 188.
    EXPECT_NE(mid_frame.find("fg:x=\"47\" fg:w=\"141\""), std::string::npos) << mid_frame;
    EXPECT_NE(new_frame.find("fg:x=\"188\" fg:w=\"47\""), std::string::npos) << new_frame;
    // The timeline unit is ms, and 141 of 235 is 60.00%.
    EXPECT_NE(mid_frame.find("(141 ms, 60.00%)"), std::string::npos);
    // The timeline background is a flat fill, with no reference to a gradient.
    EXPECT_NE(doc.find("fill=\"rgb(252,252,252)\""), std::string::npos);
    EXPECT_EQ(doc.find("url(#background)"), std::string::npos);
}

TEST(FlamegraphSvg, DirectionReverseOrderAndMinimumWidth) {
    svg::Options o;
    o.direction = svg::Direction::Inverted;
    // Reads the y of the first rect in a frame group.
    auto y_of = [](const std::string& group) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(group, m, std::regex("<rect x=\"[^\"]*\" y=\"([0-9.]+)\"")));
        return std::stod(m[1]);
    };
    std::string doc = render_lines(o, {"root;leaf 5"});
    // Inverted draws the root on top, with the smaller y. Straight puts it at the bottom.
    EXPECT_LT(y_of(frame_group(doc, "root ")), y_of(frame_group(doc, "leaf ")));
    o.direction = svg::Direction::Straight;
    doc = render_lines(o, {"root;leaf 5"});
    EXPECT_GT(y_of(frame_group(doc, "root ")), y_of(frame_group(doc, "leaf ")));

    o.reverse_stack_order = true;
    doc = render_lines(o, {"root;leaf 5"});
    // reverse_stack_order flips each line's frames, so under Straight the leaf becomes the bottom
    // frame.
    EXPECT_GT(y_of(frame_group(doc, "leaf ")), y_of(frame_group(doc, "root ")));

    // 1 of 100000 counts is 0.0118 px of 1180: under the 0.2 px minimum.
    doc = render_lines(memory_graph_options("t", false), {"big 99999", "tiny 1"});
    EXPECT_NE(doc.find("<title>big "), std::string::npos);
    EXPECT_EQ(doc.find("<title>tiny "), std::string::npos);
}

// Past the frame limit the widest frames stay, shallower ones first among equals,
// so no frame is drawn without its parent; the graph's height follows what is drawn.
TEST(FlamegraphSvg, FrameLimitKeepsTheWidestFramesWithTheirParents) {
    svg::Options o;
    std::vector<std::string> lines = {"main;loop;hot 50"};
    for (int i = 0; i < 20; ++i) lines.push_back(fmt::format("main;loop;leaf{};deeper{} 1", i, i));
    // Unlimited, there is the root, main, loop and hot, plus 20 leaves and 20 deeper frames: 44
    // titles.
    const auto unlimited = titles(render_lines(o, lines));
    EXPECT_EQ(unlimited.size(), 1u + 3u + 2u * 20u);
    // The limit does not count the root. The 14 kept are main, loop and hot (widths 70, 70, 50),
    // then 11 of the width-1 leaves, which win over the equally wide but deeper frames.
    o.max_frames = 14;
    const std::string doc = render_lines(o, lines);
    const auto kept = titles(doc);
    ASSERT_EQ(kept.size(), 15u);  // and the root
    for (const char* wide : {"all ", "main ", "loop ", "hot "})
        EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [&](const std::string& t) { return t.starts_with(wide); }), 1)
            << wide;
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const std::string& t) { return t.starts_with("leaf"); }), 11);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const std::string& t) { return t.starts_with("deeper"); }), 0);
    const auto height = [](const std::string& d) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(d, m, std::regex("viewBox=\"0 0 [0-9]+ ([0-9.]+)\"")));
        return std::stod(m[1]);
    };
    // Dropping the deepest row shrinks the view by one frame row of 16 units.
    EXPECT_EQ(height(render_lines(svg::Options{}, lines)) - height(doc), 16.0);  // one frame row less
    EXPECT_TRUE(xmllint_errors(doc).empty());
}

TEST(FlamegraphSvg, LabelsAreCutOnCharacterBoundaries) {
    // Wide characters in frames too narrow for them: cut labels must stay UTF-8.
    std::vector<std::string> lines;
    std::string name;
    // Each name repeats three multi-byte characters 200 times, far too long for frames this
    // narrow, so every label is cut.
    for (int i = 0; i < 200; ++i) name += "\u27F2\u2800\U0001F600";
    for (int i = 0; i < 40; ++i) lines.push_back(name + std::to_string(i) + " " + std::to_string(i + 1));
    const std::string doc = render_lines(memory_graph_options("t", false), lines);
    // Cut labels end in "..".
    EXPECT_NE(doc.find("..</text>"), std::string::npos);
    // post_process rejects invalid UTF-8, so its success proves no cut split a multi-byte
    // sequence.
    EXPECT_TRUE(post_process(doc, std::nullopt).has_value());
}

TEST(FlamegraphSvg, FrameAttributesFromText) {
    // Blank lines are allowed. A frame may carry several tab-separated attributes.
    auto attrs = svg::FrameAttrsMap::from_text("\xe2\x9e\xa4 CPU \xe2\x9e\xa4\tclass=running-frame\n"
                                               "w <&>\tclass=waiting-frame\tdata-note=a\"b\n\n");
    ASSERT_TRUE(attrs.has_value()) << attrs.error().full();
    svg::Options o;
    o.frame_attrs = *attrs;
    const std::string doc = render_lines(o, {"f;\xe2\x9e\xa4 CPU \xe2\x9e\xa4 3", "f;w <&> 2"});
    // Attributes land on the frame's <g>. Matching uses the raw frame name, while the title shows
    // it escaped.
    EXPECT_NE(frame_group(doc, "\xe2\x9e\xa4 CPU").find("<g class=\"running-frame\">"), std::string::npos);
    // Attribute values are escaped, so the quote becomes &quot;.
    EXPECT_NE(frame_group(doc, "w &lt;").find("<g class=\"waiting-frame\" data-note=\"a&quot;b\">"),
              std::string::npos);
    // A frame with no entry gets a bare <g>.
    EXPECT_NE(frame_group(doc, "f ").find("<g>"), std::string::npos);
    EXPECT_EQ(xmllint_errors(doc), "");

    // Each line must be rejected: no tab, a pair with no '=', a name starting with a digit, a
    // colon in a name, a repeated attribute, a space in a name, and any name starting with xml in
    // any letter case, xmlns forms included.
    for (const char* bad : {"no tab here\n", "f\tnovalue\n", "f\t1bad=x\n", "f\tns:attr=x\n",
                            "f\tclass=a\tclass=b\n", "f\tx y=z\n", "f\txmlns=http://example.com/\n",
                            "f\txmlns:x=http://example.com/\n", "f\tXMLNS=x\n", "f\txml-thing=x\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(svg::FrameAttrsMap::from_text(bad).has_value());
    }
}

TEST(FlamegraphSvg, NoUsableLineIsAnErrorWithAPicture) {
    svg::Options o;
    // The three cases are no lines, lines without a valid count, and lines whose counts are all
    // zero.
    for (const std::vector<std::string>& lines :
         {std::vector<std::string>{}, std::vector<std::string>{"nocount", "a;b x1", ""},
          std::vector<std::string>{"a 0", "b 0"}}) {
        bool ok = true;
        const std::string doc = render_lines(o, lines, &ok);
        // render reports failure but still writes a well-formed document that carries the error
        // text.
        EXPECT_FALSE(ok);
        EXPECT_NE(doc.find("ERROR: No valid input provided to flamegraph"), std::string::npos);
        EXPECT_EQ(xmllint_errors(doc), "");
    }
    std::string out;
    std::vector<std::string_view> none;
    // The message with no lines at all, read through message() rather than full().
    auto r = svg::render(o, none, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "I/O error: No stack counts found");
}

TEST(FlamegraphSvg, XmlEscapingTable) {
    struct Case {
        std::string in, out;
    };
    // The five markup characters become entities, and tab, newline and carriage return become
    // numeric references. Other control bytes and NUL are dropped, while DEL is kept. U+FFFE and
    // U+FFFF are dropped, while U+FFFD stays. Each byte of malformed UTF-8 becomes one U+FFFD: a
    // stray byte, an encoded surrogate and an overlong form alike. Valid characters of up to four
    // bytes pass unchanged.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
        {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
        {std::string("x\x01\x1f\x7fy", 5), "x\x7fy"},
        {"\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"\xff\xc3", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\u00e9\u27F2\U0001F600", "\u00e9\u27F2\U0001F600"},
        {std::string("nul\0in", 6), "nulin"},
    };
    for (const auto& c : cases) {
        std::string out;
        svg::append_xml_escaped(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

}  // namespace
