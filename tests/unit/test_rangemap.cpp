/*
 * Checks RangeMap<std::uint32_t> against a table of removal cases, the Range helpers and, in
 * checked builds, the failure on a zero-length range. A randomized run then compares it step by
 * step with ReferenceMap, a plain vector that cuts entries in insertion order. Removal results are
 * compared as ordered lists of (value, bytes cut) pairs, and the entries left are compared as
 * ordered lists too, so both contents and order count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "memory/rangemap.hpp"

namespace {

using brennovar::memory::rangemap::Range;
using Map = brennovar::memory::rangemap::RangeMap<std::uint32_t>;
using Entry = Map::Entry;
using Removed = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// All-ones end value, used to test that range ends saturate instead of wrapping.
constexpr std::uint64_t MAX = ~std::uint64_t{0};

struct Op {
    std::uint64_t start, length;
};
struct Add {
    std::uint64_t start, length;
    std::uint32_t value;
};

// removed holds one (value, overlapping bytes) pair per cut entry in entry order; left holds the
// surviving entries in the order entries() must report them.
struct Case {
    std::string name;
    std::vector<Add> adds;
    Op removal;
    Removed removed;
    std::vector<Entry> left;
};

// Takes an end rather than a length, unlike Add, so expected ranges can be written as half-open
// [start, end) pairs.
Entry e(std::uint64_t start, std::uint64_t end, std::uint32_t value) { return Entry{Range{start, end}, value}; }

TEST(RangeMap, RemovalTrimsSplitsAndDrops) {
    // In the overlap case the removal is [3000, 5000): entry 1 loses 2000 and splits, entry 2
    // [4096, 12288) loses 904, and entry 3 [2048, 3072) loses 72. In the saturation case MAX - 10
    // + 100 clamps to MAX, so removing from MAX - 4 cuts 4 bytes.
    const std::vector<Case> cases = {
        {"zero-length removal", {{0, 8192, 1}}, {4096, 0}, {}, {e(0, 8192, 1)}},
        {"middle splits, lower piece first", {{0, 8192, 1}}, {2048, 4096}, {{1, 4096}}, {e(0, 2048, 1), e(6144, 8192, 1)}},
        {"front trimmed", {{0, 8192, 1}}, {0, 4096}, {{1, 4096}}, {e(4096, 8192, 1)}},
        {"tail trimmed past the end", {{0, 8192, 1}}, {4096, 100000}, {{1, 4096}}, {e(0, 4096, 1)}},
        {"two neighbours cut, third untouched",
         {{0, 4096, 1}, {4096, 4096, 2}, {100000, 4096, 3}},
         {2048, 4096},
         {{1, 2048}, {2, 2048}},
         {e(0, 2048, 1), e(6144, 8192, 2), e(100000, 104096, 3)}},
        {"identical entries both removed", {{0, 4096, 1}, {0, 4096, 2}}, {0, 4096}, {{1, 4096}, {2, 4096}}, {}},
        {"touching at the end is no overlap", {{0, 4096, 1}}, {4096, 4096}, {}, {e(0, 4096, 1)}},
        {"touching at the start is no overlap", {{4096, 4096, 1}}, {0, 4096}, {}, {e(4096, 8192, 1)}},
        {"whole entry inside the removal dropped", {{4096, 4096, 1}, {0, 100, 2}}, {1000, 100000}, {{1, 4096}}, {e(0, 100, 2)}},
        {"results follow insertion order, not addresses",
         {{8192, 4096, 7}, {0, 4096, 5}},
         {0, 16384},
         {{7, 4096}, {5, 4096}},
         {}},
        {"overlapping entries cut alike, order kept",
         {{0, 8192, 1}, {4096, 8192, 2}, {2048, 1024, 3}},
         {3000, 2000},
         {{1, 2000}, {2, 904}, {3, 72}},
         {e(0, 3000, 1), e(5000, 8192, 1), e(5000, 12288, 2), e(2048, 3000, 3)}},
        {"end saturates at 2^64 - 1", {{MAX - 10, 100, 1}}, {MAX - 4, 100}, {{1, 4}}, {e(MAX - 10, MAX - 4, 1)}},
        {"zero-length add ignored", {{4096, 0, 1}}, {0, MAX}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Map map;
        for (const auto& a : c.adds) map.add(a.start, a.length, a.value);
        EXPECT_EQ(map.remove(c.removal.start, c.removal.length), c.removed);
        EXPECT_EQ(map.entries(), c.left);
        std::uint64_t size = 0;
        // map.size() must equal the summed byte count of the entries left, so it is checked
        // against the expected list rather than a separate number.
        for (const auto& entry : c.left) size += entry.range.size();
        EXPECT_EQ(map.size(), size);
    }
}

TEST(RangeMap, RangeArithmetic) {
    // MAX - 1 + 10 overflows, so the end is clamped to MAX instead of wrapping around.
    EXPECT_EQ(Range::new_(MAX - 1, 10), (Range{MAX - 1, MAX}));
    EXPECT_EQ(Range::intersection(Range{0, 10}, Range{5, 20}), (Range{5, 10}));
    // Ranges are half-open: [0, 10) and [10, 20) only touch and have no intersection.
    EXPECT_EQ(Range::intersection(Range{0, 10}, Range{10, 20}), std::nullopt);
    // An end below the start yields size 0, not a wrapped-around huge value.
    EXPECT_EQ((Range{10, 5}).size(), 0u);
}

#if BRENNOVAR_CHECKED
TEST(RangeMap, ZeroLengthRangeIsAnInternalFailureInCheckedBuild) {
    // Because new_ throws on zero length here, ReferenceMap tests the length before every call to
    // new_.
    EXPECT_THROW(Range::new_(4096, 0), brennovar::panics::InternalFailure);
}
#endif

// The address index against the plain list the semantics are written for.
class ReferenceMap {
public:
    void add(std::uint64_t s, std::uint64_t l, std::uint32_t v) {
        // Zero-length adds are dropped, matching the "zero-length add ignored" case.
        if (l) entries_.push_back(Entry{Range::new_(s, l), v});
    }
    Removed remove(std::uint64_t s, std::uint64_t l) {
        Removed out;
        if (!l) return out;
        Range r = Range::new_(s, l);
        std::vector<Entry> next;
        // Each overlapped entry adds one removed pair and then up to two leftover pieces, lower
        // piece first, in its own slot; this is the order RangeMap must keep.
        for (const auto& entry : entries_) {
            auto o = Range::intersection(entry.range, r);
            if (!o) {
                next.push_back(entry);
                continue;
            }
            out.emplace_back(entry.value, o->size());
            if (entry.range.start < o->start) next.push_back(Entry{Range{entry.range.start, o->start}, entry.value});
            if (o->end < entry.range.end) next.push_back(Entry{Range{o->end, entry.range.end}, entry.value});
        }
        entries_ = std::move(next);
        return out;
    }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

TEST(RangeMap, MatchesThePlainListOnRandomOperations) {
    // Fixed seed, so a failing round and step can be reproduced.
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 50; ++round) {
        Map map;
        ReferenceMap reference;
        for (int step = 0; step < 400; ++step) {
            // Starts lie on a 1 KiB grid up to 63 KiB; lengths are 0 to 15 KiB in 1 KiB steps,
            // with an extra amount under 1024 in about a quarter of draws, so zero lengths and
            // unaligned ends both occur.
            std::uint64_t start = (rng() % 64) * 1024;
            std::uint64_t length = (rng() % 16) * 1024 + (rng() % 4 == 0 ? rng() % 1024 : 0);
            // About a third of steps add and the rest remove, so entries are cut often while the
            // map keeps refilling.
            if (rng() % 3 == 0) {
                auto v = static_cast<std::uint32_t>(rng() % 8);
                map.add(start, length, v);
                reference.add(start, length, v);
            } else {
                ASSERT_EQ(map.remove(start, length), reference.remove(start, length)) << "round " << round;
            }
            // Entries are compared after every step, order included, so the first diverging
            // operation is reported.
            ASSERT_EQ(map.entries(), reference.entries()) << "round " << round << " step " << step;
        }
    }
}

}  // namespace
