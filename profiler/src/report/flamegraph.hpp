// Counted call stacks -> folded-stack lines -> the report's flame-graph SVGs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "report/flamegraph_svg.hpp"
#include "memory/memorytracking.hpp"
#include "panics.hpp"
#include "python/linecache.hpp"
#include "util/error.hpp"

namespace brennovar::flamegraph {

using memory::memorytracking::Callstack;

// Applied to every call stack before it is printed.
class CallstackCleaner {
public:
    virtual ~CallstackCleaner() = default;
    virtual Callstack cleanup(const Callstack& callstack) const = 0;
};

namespace detail {
inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]] {
#if BRENNOVAR_CHECKED
        panics::internal_failure("overflow in the flame-graph running sum");
#else
        return ~std::uint64_t{0};
#endif
    }
    return r;
}
inline std::uint64_t threshold_99(std::uint64_t total) {
    std::uint64_t r;
    if (__builtin_mul_overflow(total, std::uint64_t{99}, &r)) [[unlikely]] {
#if BRENNOVAR_CHECKED
        panics::internal_failure("overflow in the flame-graph threshold");
#else
        return total / 100 * 99;
#endif
    }
    return r / 100;
}
}  // namespace detail

inline constexpr std::size_t MIN_CALLSTACKS = 100;
inline constexpr std::size_t MAX_CALLSTACKS = 10000;

// The largest stacks until their sum exceeds 99% of `total` (at least 100, at
// most 10000 of them), largest first, equal counts in input order. `items` is
// any range of (key, count) pairs.
template <std::ranges::input_range R>
auto filter_to_useful_callstacks(R&& items, std::uint64_t total) {
    using Item = std::ranges::range_value_t<R>;
    using Key = std::remove_cvref_t<decltype(std::get<0>(std::declval<Item>()))>;
    std::vector<std::pair<Key, std::uint64_t>> pairs;
    for (auto&& item : items) {
        const std::uint64_t count = std::get<1>(item);
        if (count != 0) pairs.emplace_back(std::get<0>(item), count);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (pairs.size() > MAX_CALLSTACKS) pairs.resize(MAX_CALLSTACKS);
    const std::uint64_t threshold = detail::threshold_99(total);
    std::uint64_t sum = 0;
    bool covered = false;
    std::size_t emitted = 0;
    for (const auto& p : pairs) {
        if (covered && emitted >= MIN_CALLSTACKS) break;
        sum = detail::checked_add(sum, p.second);
        covered = sum > threshold;
        ++emitted;
    }
    pairs.resize(emitted);
    return pairs;
}

// Source lines through a line cacher, each (file, line) fetched once: stacks share
// most of their frames, and every fetch goes through the interpreter.
class MemoizedLineSource {
public:
    const std::string& get_source_line(const std::string& filename, std::uint32_t line) {
        auto& lines = files_[filename];
        auto it = lines.find(line);
        if (it == lines.end()) it = lines.emplace(line, cacher_.get_source_line(filename, line)).first;
        return it->second;
    }

private:
    python::linecache::LineCacher cacher_ = python::linecache::LineCacher::default_();
    std::unordered_map<std::string, std::unordered_map<std::uint32_t, std::string>> files_;
};

// The call stacks a graph does not draw one by one (beyond the largest ones it
// keeps), drawn together as one frame so the graph still adds up to the total.
struct LeftOut {
    std::size_t stacks = 0;
    std::uint64_t bytes = 0;
    constexpr bool operator==(const LeftOut&) const = default;
};

// "[12345 smaller call stacks together: 67.8 MiB] 71093043"; empty when nothing was left out.
std::string left_out_line(const LeftOut& left_out);

// A lazily produced sequence of folded lines whose length is known up front.
template <class Source>
class FoldedLines {
public:
    FoldedLines(const Source& source, bool to_be_post_processed)
        : source_(&source), it_(source.data.begin()), to_be_post_processed_(to_be_post_processed) {}

    std::size_t size() const { return source_->data.size() + (source_->left_out.stacks != 0 ? 1 : 0); }

    std::optional<std::string> next() {
        if (it_ == source_->data.end()) {
            if (left_out_done_ || source_->left_out.stacks == 0) return std::nullopt;
            left_out_done_ = true;
            return left_out_line(source_->left_out);
        }
        const auto& [callstack, count] = *it_;
        ++it_;
        const Callstack cleaned = source_->cleaner.cleanup(callstack);
        std::string line = cleaned.as_string(to_be_post_processed_, source_->functions, ";", cacher_);
        line.push_back(' ');
        line += std::to_string(count);
        return line;
    }

private:
    const Source* source_;
    decltype(std::declval<const Source&>().data.begin()) it_;
    bool to_be_post_processed_;
    bool left_out_done_ = false;
    MemoizedLineSource cacher_;
};

// The call stacks of one graph with what is needed to print them.
template <class Data, class Functions, class Cleaner>
class FlamegraphCallstacks {
public:
    FlamegraphCallstacks(Data data_, Functions functions_, const Cleaner& cleaner_, LeftOut left_out_ = {})
        : data(std::move(data_)), functions(std::move(functions_)), cleaner(cleaner_), left_out(left_out_) {}
    static FlamegraphCallstacks new_(Data data_, Functions functions_, const Cleaner& cleaner_, LeftOut left_out_ = {}) {
        return FlamegraphCallstacks(std::move(data_), std::move(functions_), cleaner_, left_out_);
    }

    // One "stack count" line per entry, in the map's order, then the line of
    // the stacks left out, if any; each call makes a fresh line cacher.
    FoldedLines<FlamegraphCallstacks> to_lines(bool to_be_post_processed) const {
        return FoldedLines<FlamegraphCallstacks>(*this, to_be_post_processed);
    }

    Data data;
    Functions functions;
    const Cleaner& cleaner;
    LeftOut left_out;
};

// Drains any lazy line sequence (size() and next()) into a list.
template <class Lines>
std::vector<std::string> collect_lines(Lines&& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    while (auto line = lines.next()) out.push_back(std::move(*line));
    return out;
}

inline constexpr char SUBTITLE_PLACEHOLDER[] = "__ZOR-SUBTITLE-HERE__";
inline constexpr char MEMORY_SUBTITLE[] = "\u27F2 Left/right order has no semantic meaning in this graph \u27F2";

// The three option sets of the report.
svg::Options memory_graph_options(std::string title, bool reversed);
svg::Options runtime_graph_options(bool reversed, svg::FrameAttrsMap frame_attrs);
svg::Options thread_timeline_options(svg::FrameAttrsMap frame_attrs);

// Undoes the call-stack text escapes in a rendered SVG and fills in the
// subtitle placeholder (XML-escaped). Fails when `svg` is not UTF-8.
Result<std::string> post_process(std::string_view svg, const std::optional<std::string>& subtitle);
Result<void> post_process_in_place(std::string& svg, const std::optional<std::string>& subtitle);

// Renders folded lines; with `to_be_post_processed` the result also goes
// through post_process.
Result<std::string> get_flamegraph_with_options(std::vector<std::string> lines, bool to_be_post_processed,
                                                svg::Options options, const std::optional<std::string>& subtitle);
// The same on borrowed lines, so one set of lines can feed several graphs.
Result<std::string> get_flamegraph_with_options(std::span<const std::string> lines, bool to_be_post_processed,
                                                svg::Options options, const std::optional<std::string>& subtitle);

}  // namespace brennovar::flamegraph
