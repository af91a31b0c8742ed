// Choosing the stacks worth drawing, folded lines, and the post-processing of rendered graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "report/flamegraph.hpp"

namespace {

using namespace brennovar::flamegraph;
using brennovar::memory::memorytracking::CallSiteId;
using brennovar::memory::memorytracking::Callstack;
using brennovar::memory::memorytracking::FunctionId;
using brennovar::memory::memorytracking::LineNumberInfo;
using brennovar::memory::memorytracking::ReadFunctionLocations;

using Pairs = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

std::uint64_t sum(const Pairs& p) {
    // The start value is typed std::uint64_t, so the sum is not done in int.
    return std::accumulate(p.begin(), p.end(), std::uint64_t{0}, [](auto a, const auto& b) { return a + b.second; });
}

// Each case pins down the same selection. Pairs are ordered by count, highest first, keeping input
// order among equal counts, and zero counts are dropped. The walk goes on until the running sum
// exceeds the threshold and at least 100 pairs are out, with at most 10000 returned.
TEST(FilterToUsefulCallstacks, Table) {
    struct Case {
        const char* name;
        Pairs input;
        std::size_t expected_len;
        std::vector<std::uint32_t> expected_prefix;  // first keys, in order
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, 0, {}});
    cases.push_back({"all zero", {{0, 0}, {1, 0}, {2, 0}}, 0, {}});
    {
        // 150 stacks, the largest 99.5% of the total: at least 100 come back, the 100 largest.
        Pairs p;
        // The counts cycle 1, 2, 3 and add up to 297. Key 150 gets 297 × 199, so the total is 297
        // × 200 and key 150 alone holds 199/200 of it. The threshold is passed at once, but the
        // minimum still forces 100 pairs. The first count-3 keys after it are 2, 5 and 8, in input
        // order.
        for (std::uint32_t i = 0; i < 149; ++i) p.push_back({i, 1 + (i % 3)});
        p.push_back({149, 0});
        const std::uint64_t rest = sum(p);
        p.push_back({150, rest * 199});
        cases.push_back({"largest holds 99.5%", p, 100, {150, 2, 5, 8}});
    }
    {
        Pairs p;
        for (std::uint32_t i = 0; i < 20000; ++i) p.push_back({i, 1});
        // The threshold is far from reached here, so only the 10000 ceiling stops the walk.
        cases.push_back({"20000 ones", p, 10000, {0, 1, 2}});
    }
    {
        // Total 1011: threshold 1000; the hundredth pair reaches it without exceeding it.
        Pairs p;
        p.push_back({500, 5});
        for (std::uint32_t i = 0; i < 100; ++i) p.push_back({i, 10});
        p.push_back({600, 6});
        // 100 pairs of 10 make exactly 1000, which does not exceed the threshold, so one more pair
        // is needed.
        cases.push_back({"1011 needs 101", p, 101, {0, 1}});
    }
    // Fewer than 100 nonzero pairs come back whole, sorted stably, so 7, 9 and 1 keep their input
    // order behind the 5.
    cases.push_back({"equal counts keep input order", {{7, 3}, {2, 5}, {9, 3}, {1, 3}}, 4, {2, 7, 9, 1}});
    {
        // The first pair past the threshold ends the walk once 100 are out.
        Pairs p;
        for (std::uint32_t i = 0; i < 300; ++i) p.push_back({i, i < 200 ? 100u : 1u});
        // The total is 20100. After 199 pairs of 100 the sum is 19900, past the threshold, and 199
        // is more than the minimum of 100, so the walk stops there.
        cases.push_back({"stops after threshold and minimum", p, 199, {0, 1}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = filter_to_useful_callstacks(c.input, sum(c.input));
        ASSERT_EQ(out.size(), c.expected_len);
        for (std::size_t i = 0; i < c.expected_prefix.size(); ++i) EXPECT_EQ(out[i].first, c.expected_prefix[i]);
        // Every output must be ordered by count, never increasing.
        for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i - 1].second, out[i].second);
    }
    // The 1011 case ends with the 6, not the 5.
    Pairs p{{500, 5}};
    for (std::uint32_t i = 0; i < 100; ++i) p.push_back({i, 10});
    p.push_back({600, 6});
    const auto out = filter_to_useful_callstacks(p, 1011);
    // After sorting, the 6 comes before the 5, so the 101st pair taken is 600 and 500 is left out.
    EXPECT_EQ(out.back(), (std::pair<std::uint32_t, std::uint64_t>{600, 6}));
}

TEST(FilterToUsefulCallstacks, TakesMapEntries) {
    std::map<std::string, std::uint64_t> counts{{"a", 5}, {"b", 0}, {"c", 7}};
    // Map entries work too: the zero entry "b" is dropped, and the pair's first type follows the
    // map's key type.
    const auto out = filter_to_useful_callstacks(counts, 12);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::pair<std::string, std::uint64_t>{"c", 7}));
    EXPECT_EQ(out[1], (std::pair<std::string, std::uint64_t>{"a", 5}));
}

class Functions : public ReadFunctionLocations {
public:
    // Returns function name, full filename and display filename for ids 1 and 2, and "UNKNOWN" for
    // any other id.
    Location get_function_and_filename_and_display_filename(FunctionId id) const override {
        if (id.as_u64() == 1) return {"main", "/src/app.py", "app.py"};
        if (id.as_u64() == 2) return {"<listcomp>", "/src/lib.py", "lib.py"};
        return {"UNKNOWN", "UNKNOWN", "UNKNOWN"};
    }
};

// Drops the root frame, so that tests see the cleaner was applied.
class DropRoot : public CallstackCleaner {
public:
    Callstack cleanup(const Callstack& c) const override {
        auto calls = c.to_vec();
        // An empty stack comes back empty rather than failing.
        if (!calls.empty()) calls.erase(calls.begin());
        return Callstack::from_vec(std::move(calls));
    }
};

Callstack stack(std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> frames) {
    std::vector<CallSiteId> calls;
    for (auto [f, l] : frames) calls.push_back(CallSiteId::new_(FunctionId(f), LineNumberInfo::line_number(l)));
    return Callstack::from_vec(std::move(calls));
}

TEST(FlamegraphCallstacks, FoldedLinesGoThroughTheCleaner) {
    DropRoot cleaner;
    std::unordered_map<Callstack, std::uint64_t> data;
    // Function 9 is the root frame that DropRoot removes. If the cleaner were skipped it would
    // show up as UNKNOWN in the lines.
    data.emplace(stack({{9, 1}, {1, 4}, {2, 0}}), 3000);
    data.emplace(stack({{9, 1}}), 7);
    auto graph = FlamegraphCallstacks<std::unordered_map<Callstack, std::uint64_t>, Functions, DropRoot>::new_(
        std::move(data), Functions{}, cleaner);
    // Each folded line is "display_file:line (function)" per frame, joined by ';', then a space
    // and the count.
    auto lines = graph.to_lines(false);
    EXPECT_EQ(lines.size(), 2u);
    auto all = collect_lines(lines);
    // unordered_map iteration order is not fixed, so the lines are sorted before comparing.
    std::sort(all.begin(), all.end());
    // A stack emptied by the cleaner is written as "[No Python stack]".
    const std::vector<std::string> expected = {"[No Python stack] 7", "app.py:4 (main);lib.py:0 (<listcomp>) 3000"};
    EXPECT_EQ(all, expected);

    auto empty = FlamegraphCallstacks<std::unordered_map<Callstack, std::uint64_t>, Functions, DropRoot>::new_(
        {}, Functions{}, cleaner);
    auto none = empty.to_lines(true);
    EXPECT_EQ(none.size(), 0u);
    // With no data there are zero lines, and next() yields nothing on its very first call.
    EXPECT_FALSE(none.next().has_value());
}

TEST(PostProcess, SubtitleAndEscapesAcrossTheWholeDocument) {
    const std::string svg =
        "<svg><text>__ZOR-SUBTITLE-HERE__</text><text>f\uFF1Bg</text><text>a\u12E4b\u2800c</text>"
        "<title>x\u2800;\uFF1B__ZOR-SUBTITLE-HERE__</title></svg>";
    // Every placeholder is replaced, inside text and title alike, by the XML-escaped subtitle.
    // Across the whole document U+2800 is removed, U+12E4 becomes a no-break space and U+FF1B a
    // semicolon, and the subtitle's own characters go through the same mapping.
    auto out = post_process(svg, std::string("sub <&> \u2800\uFF1B"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              "<svg><text>sub &lt;&amp;&gt; ;</text><text>f;g</text><text>a\u00A0bc</text>"
              "<title>x;;sub &lt;&amp;&gt; ;</title></svg>");

    // With no subtitle the placeholder stays, but the code point mapping still runs.
    auto kept = post_process(svg, std::nullopt);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(kept->find("__ZOR-SUBTITLE-HERE__"), std::string::npos);
    EXPECT_EQ(kept->find("\u2800"), std::string::npos);

    // Near misses of the three code points stay as they are.
    auto near = post_process("\uFF1A\u12E5\u2801", std::nullopt);
    ASSERT_TRUE(near.has_value());
    EXPECT_EQ(*near, "\uFF1A\u12E5\u2801");

    // Input that is not valid UTF-8, whether a stray byte or an encoded surrogate, makes
    // post_process fail rather than pass the bytes on.
    EXPECT_FALSE(post_process("ok\xff", std::nullopt).has_value());
    EXPECT_FALSE(post_process("\xed\xa0\x80", std::nullopt).has_value());
}

TEST(GetFlamegraphWithOptions, RendersPostProcessesAndFails) {
    const std::vector<std::string> lines = {
        "app.py:1 (<module>);\u2800x\u12E4=\u12E41\uFF1B\u12E4y\u12E4=\u12E42 5",
    };
    // Rendering with post-processing on applies the same mapping to the frame text and puts the
    // escaped subtitle in place of the placeholder.
    auto svg = get_flamegraph_with_options(lines, true, runtime_graph_options(false, {}), std::string("my <sub>"));
    ASSERT_TRUE(svg.has_value());
    EXPECT_NE(svg->find("x\u00A0=\u00A01;\u00A0y\u00A0=\u00A02"), std::string::npos);
    EXPECT_NE(svg->find("my &lt;sub&gt;"), std::string::npos);
    EXPECT_EQ(svg->find("__ZOR-SUBTITLE-HERE__"), std::string::npos);

    // Without post-processing the renderer's bytes come back untouched.
    auto raw = get_flamegraph_with_options(lines, false, runtime_graph_options(false, {}), std::string("x"));
    ASSERT_TRUE(raw.has_value());
    EXPECT_NE(raw->find("__ZOR-SUBTITLE-HERE__"), std::string::npos);
    EXPECT_NE(raw->find("\u2800"), std::string::npos);

    // The memory option set brings its own subtitle.
    auto mem = get_flamegraph_with_options(lines, true, memory_graph_options("Peak", false), std::nullopt);
    ASSERT_TRUE(mem.has_value());
    EXPECT_NE(mem->find(MEMORY_SUBTITLE), std::string::npos);

    // No lines at all ends in an error instead of a picture.
    auto bad = get_flamegraph_with_options(std::vector<std::string>{}, true, memory_graph_options("t", false), std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().full(), "I/O error: No stack counts found");
}

}  // namespace
