// Bounded timelines: late keys, period doubling, same-slice choice across
// keys, finishing, and a long run that must stay inside its bounds.
#include <gtest/gtest.h>

#include <set>

#include "performance/timeline.hpp"

namespace perf = brennovar::performance;
namespace tl = brennovar::performance::timeline;
namespace mt = brennovar::memory::memorytracking;

namespace {

using Item = perf::CallstackWithStatus;
using Key = std::pair<std::uint64_t, std::uint64_t>;
using Threads = tl::JobSamples<Key, Item, tl::RandomChoice<Item>, tl::PairHash>;

// An item that remembers the slice it was taken in.
Item at(std::uint32_t slice) {
    return Item::sampled(perf::ThreadStatus::Running,
                         std::make_shared<const mt::Callstack>(
                             mt::Callstack::from_vec({{mt::FunctionId(slice), mt::LineNumberInfo::line_number(1)}})));
}
std::optional<std::uint64_t> slice_of(const Item& i) {
    const auto* s = i.as_sampled();
    if (!s) return std::nullopt;
    return s->callstack->calls.at(0).function.as_u64();
}

const Key A{1, 10}, B{1, 11};

Threads run_single(std::uint32_t slices, tl::Rng rng = tl::Rng::from_seed(1, 2, 3, 4)) {
    Threads t(1000, rng);
    for (std::uint32_t i = 0; i < slices; ++i) t.add_time_slice({{A, at(i)}});
    return t;
}

const tl::Samples<Item, tl::RandomChoice<Item>>& samples_of(const Threads& t, Key k) {
    for (const auto& [key, s] : t.keys())
        if (key == k) return s;
    throw std::runtime_error("no such key");
}

TEST(Timeline, PeriodDoublesAtTheBound) {
    struct Case {
        std::uint32_t slices, period, chosen, queued;
    };
    for (const Case c : {Case{999, 1, 999, 0}, Case{1000, 2, 500, 0}, Case{1001, 2, 500, 1}, Case{1002, 2, 501, 0},
                         Case{2000, 4, 500, 0}, Case{2003, 4, 500, 3}}) {
        const auto t = run_single(c.slices);
        EXPECT_EQ(t.period(), c.period) << c.slices;
        EXPECT_EQ(samples_of(t, A).chosen_samples.size(), c.chosen) << c.slices;
        EXPECT_EQ(samples_of(t, A).queued_samples.size(), c.queued) << c.slices;
    }
    // Merged items keep time order: each pair's choice comes from its own two slices.
    const auto t = run_single(1000);
    const auto& chosen = samples_of(t, A).chosen_samples;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const auto s = slice_of(chosen[i]);
        ASSERT_TRUE(s);
        EXPECT_TRUE(*s == 2 * i || *s == 2 * i + 1) << i;
    }
}

TEST(Timeline, LateKeysStartUnstarted) {
    {
        auto t = run_single(1500);
        t.add_time_slice({{A, at(1500)}, {B, at(1500)}});
        const auto& b = samples_of(t, B);
        ASSERT_EQ(b.chosen_samples.size(), 750u);
        for (const auto& i : b.chosen_samples) EXPECT_TRUE(i.is_unstarted());
        ASSERT_EQ(b.queued_samples.size(), 1u);
        EXPECT_EQ(slice_of(b.queued_samples[0]), 1500u);
    }
    // Seen at 1501: one unstarted item queued, so the first real one completes a
    // period, and the choice between them is random.
    std::set<bool> outcomes;
    for (std::uint32_t seed = 1; seed < 40 && outcomes.size() < 2; ++seed) {
        auto t = run_single(1501, tl::Rng::from_seed(seed, seed * 7, seed * 13, 5));
        t.add_time_slice({{A, at(1501)}, {B, at(1501)}});
        const auto& b = samples_of(t, B);
        ASSERT_EQ(b.chosen_samples.size(), 751u);
        EXPECT_TRUE(b.queued_samples.empty());
        outcomes.insert(b.chosen_samples.back().is_unstarted());
        if (!b.chosen_samples.back().is_unstarted()) {
            EXPECT_EQ(slice_of(b.chosen_samples.back()), 1501u);
        }
    }
    EXPECT_EQ(outcomes.size(), 2u);
}

TEST(Timeline, MissingKeysDieAndDuplicatesAddOneItem) {
    Threads t(1000, tl::Rng::from_seed(1, 2, 3, 4));
    t.add_time_slice({{A, at(0)}, {B, at(0)}});
    t.add_time_slice({{A, at(1)}, {A, at(99)}});  // B vanished; A given twice
    t.add_time_slice({{A, at(2)}, {B, at(2)}});
    auto done = std::move(t).finish();
    ASSERT_EQ(done.samples.size(), 2u);
    EXPECT_EQ(done.samples[0].second.size(), 3u);
    EXPECT_EQ(slice_of(done.samples[0].second[1]), 1u);
    const auto& b = done.samples[1].second;
    ASSERT_EQ(b.size(), 3u);
    EXPECT_TRUE(b[1].is_dead());
    EXPECT_EQ(slice_of(b[2]), 2u);
}

// Threads that come and go: beyond the allowance, the ones that ended first
// are folded into one timeline of their own process that keeps what they did,
// slice by slice; the live key, the recently ended ones and a key that
// vanished only for a moment keep their own.
TEST(Timeline, FinishedKeysBeyondTheAllowanceAreFoldedWithinTheirProcess) {
    const auto folding = [](const Key& k) { return Key{k.first, perf::FOLDED_THREADS}; };
    Threads t(1000, tl::Rng::from_seed(1, 2, 3, 4));
    t.fold_finished_beyond(2, folding);
    // Key {2 or 3, n} (two processes, in turn) lives in slices 20 + 3n and
    // 21 + 3n only; A lives throughout but misses slice 40; B lives for the
    // first 30 slices, long enough to keep its own; the run goes on long
    // enough for every end to count.
    constexpr std::uint32_t START = 20, SHORT_LIVED = 12, SLICES = START + 3 * SHORT_LIVED + 100;
    const auto short_key = [](std::uint32_t n) { return Key{2 + n % 2, n}; };
    for (std::uint32_t i = 0; i < SLICES; ++i) {
        std::vector<std::pair<Key, Item>> slice;
        if (i != 40) slice.emplace_back(A, at(i));
        if (i < 30) slice.emplace_back(B, at(i));
        const std::uint32_t n = (i - START) / 3;
        if (i >= START && n < SHORT_LIVED && (i - START) % 3 != 2) slice.emplace_back(short_key(n), at(i));
        t.add_time_slice(std::move(slice));
        t.validate();
        EXPECT_LE(t.key_count(), 2u + SHORT_LIVED) << i;
    }
    EXPECT_EQ(t.folded_count(), SHORT_LIVED - 2);
    const auto done = std::move(t).finish();
    const Key two = folding({2, 0}), three = folding({3, 0});
    const std::vector<std::pair<Key, std::uint64_t>> folded = {{two, (SHORT_LIVED - 2) / 2}, {three, (SHORT_LIVED - 2) / 2}};
    EXPECT_EQ(done.folded, folded);
    std::vector<Key> keys;
    for (const auto& [key, items] : done.samples) keys.push_back(key);
    const std::vector<Key> want = {A, B, short_key(SHORT_LIVED - 2), short_key(SHORT_LIVED - 1), two, three};
    EXPECT_EQ(keys, want);
    for (const std::uint64_t pid : {2, 3}) {
        const auto& items = done.samples[pid == 2 ? 4 : 5].second;
        ASSERT_EQ(items.size(), SLICES);
        for (std::uint32_t i = 0; i < SLICES; ++i) {
            const std::uint32_t n = (i - START) / 3;
            const bool folded_alive = i >= START && n < SHORT_LIVED - 2 && (i - START) % 3 != 2;
            if (folded_alive && short_key(n).first == pid) {
                EXPECT_EQ(slice_of(items[i]), i) << pid << " " << i;
            } else if (folded_alive || i >= START) {
                EXPECT_FALSE(items[i].as_sampled()) << pid << " " << i;
            } else {
                EXPECT_TRUE(items[i].is_unstarted()) << pid << " " << i;
            }
        }
    }
    EXPECT_TRUE(done.samples[0].second[40].is_dead());
    EXPECT_EQ(slice_of(done.samples[0].second[41]), 41u);
}

// Folding keeps the most telling item of the slice.
TEST(Timeline, FoldedItems) {
    const auto sampled = at(5);
    struct Case {
        Item into, from;
        const char* want;
    };
    const auto name = [](const Item& i) { return i.as_sampled() ? "sampled" : i.is_dead() ? "dead" : "unstarted"; };
    for (const Case& c : {Case{Item::unstarted(), Item::dead(), "dead"}, Case{Item::dead(), Item::unstarted(), "dead"},
                          Case{Item::unstarted(), sampled, "sampled"}, Case{Item::dead(), sampled, "sampled"},
                          Case{sampled, Item::dead(), "sampled"}, Case{Item::unstarted(), Item::unstarted(), "unstarted"}}) {
        Item into = c.into;
        Item::fold(into, c.from);
        EXPECT_STREQ(name(into), c.want) << name(c.into) << " + " << name(c.from);
    }
}

TEST(Timeline, EveryKeyChoosesTheSameSliceOfAPeriod) {
    Threads t(1000, tl::Rng::from_seed(9, 8, 7, 6));
    for (std::uint32_t i = 0; i < 2000 + 4 * 20; ++i) t.add_time_slice({{A, at(i)}, {B, at(i)}});
    ASSERT_EQ(t.period(), 4u);
    const auto& a = samples_of(t, A).chosen_samples;
    const auto& b = samples_of(t, B).chosen_samples;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 500; i < a.size(); ++i) EXPECT_EQ(slice_of(a[i]), slice_of(b[i])) << i;
}

// A key gone for long stretches (most of them ended children) is not written
// slice by slice: whether its items are read in between or not, it comes out
// dead where it was gone, and back on the common grid once it returns, across
// period doublings.
TEST(Timeline, AKeyGoneForLongReadsTheSameWhetherLookedAtOrNot) {
    auto run = [](bool look) {
        Threads t(1000, tl::Rng::from_seed(5, 6, 7, 8));
        for (std::uint32_t i = 0; i < 2600; ++i) {
            std::vector<std::pair<Key, Item>> slice{{A, at(i)}};
            if (i < 301 || (i >= 990 && i < 1003) || i >= 2101) slice.emplace_back(B, at(i));
            t.add_time_slice(slice);
            t.validate();
            if (look && i % 97 == 0) (void)t.keys();
        }
        return std::move(t).finish();
    };
    const auto quiet = run(false), looked = run(true);
    ASSERT_EQ(quiet.period, 4u);
    ASSERT_EQ(quiet.samples.size(), 2u);
    const auto& a = quiet.samples[0].second;
    const auto& b = quiet.samples[1].second;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t n = 0; n < b.size(); ++n) {
        const std::uint32_t first = 4 * n, last = first + 3;
        const bool present = last < 301 || first >= 2101;
        const bool gone = (first >= 301 && last < 990) || (first >= 1003 && last < 2101);
        if (present) {
            EXPECT_EQ(slice_of(b[n]), slice_of(a[n])) << n;
        }
        if (gone) {
            EXPECT_TRUE(b[n].is_dead()) << n;
        }
    }
    ASSERT_EQ(looked.samples.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        ASSERT_EQ(looked.samples[k].second.size(), quiet.samples[k].second.size());
        for (std::size_t n = 0; n < quiet.samples[k].second.size(); ++n) {
            const auto& x = quiet.samples[k].second[n];
            const auto& y = looked.samples[k].second[n];
            EXPECT_EQ(x.is_dead(), y.is_dead()) << k << " " << n;
            EXPECT_EQ(slice_of(x), slice_of(y)) << k << " " << n;
        }
    }
}

// An item that knows whether it is one: a timeline that hands out a slot
// past its items' end is caught at the address, before anything is written.
struct Tracked {
    static constexpr int UNSTARTED = 0, DEAD = -1, MISSED = -2;
    int value = UNSTARTED;
    static std::set<const Tracked*>& live() {
        static std::set<const Tracked*> all;
        return all;
    }
    Tracked(int v = UNSTARTED) : value(v) { live().insert(this); }
    Tracked(const Tracked& o) : value(o.value) { live().insert(this); }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { live().erase(this); }
    static Tracked unstarted() { return Tracked(UNSTARTED); }
    static Tracked dead() { return Tracked(DEAD); }
};

// A child that missed rounds answers late, and its answer is drawn over the
// rounds it missed. One of its threads may have been gone for a whole period
// before (dormant, its dead items not written): the late answer fills only
// what it missed, and the gap stays dead.
TEST(Timeline, ALateAnswerFillsWhatItMissedAcrossADormantGap) {
    using Late = tl::JobSamples<Key, Tracked, tl::RandomChoice<Tracked>, tl::PairHash>;
    constexpr int SAMPLE = 7;
    constexpr std::uint32_t MISSED = 2, GONE = 4;
    for (const std::uint32_t before : {0u, 1000u}) {  // period 1, then 2
        SCOPED_TRACE(before);
        Late t(1000, tl::Rng::from_seed(1, 2, 3, 4));
        std::uint32_t slice = 0;
        const auto add = [&](bool with_b, int b) {
            std::vector<std::pair<Key, Tracked>> items{{A, Tracked(1)}};
            if (with_b) items.emplace_back(B, Tracked(b));
            t.add_time_slice(std::move(items));
            ++slice;
        };
        while (slice < before) add(false, 0);
        const std::uint32_t first = slice;
        for (std::uint32_t i = 0; i < MISSED; ++i) add(true, Tracked::MISSED);
        for (std::uint32_t i = 0; i < GONE; ++i) add(false, 0);
        t.replace_recent(B, MISSED + GONE, Tracked(SAMPLE), [](const Tracked& at) {
            const bool live = Tracked::live().contains(&at);
            EXPECT_TRUE(live) << "a slot past the items' end";
            return live && at.value == Tracked::MISSED;
        });
        while (slice % 2 != 1) add(true, SAMPLE);
        add(true, SAMPLE);
        t.validate();
        const auto done = std::move(t).finish();
        ASSERT_EQ(done.samples.size(), 2u);
        const auto& b = done.samples[1].second;
        ASSERT_EQ(b.size() * done.period, slice);
        for (std::size_t n = 0; n < b.size(); ++n) {
            const std::uint64_t s = n * done.period;
            const int want = s < first ? Tracked::UNSTARTED
                             : s < first + MISSED ? SAMPLE
                             : s < first + MISSED + GONE ? Tracked::DEAD
                                                         : SAMPLE;
            EXPECT_EQ(b[n].value, want) << n;
        }
    }
}

TEST(Timeline, FinishDropsTheUnfinishedPeriod) {
    auto t = run_single(1003);
    const auto done = std::move(t).finish();
    EXPECT_EQ(done.period, 2u);
    ASSERT_EQ(done.samples.size(), 1u);
    EXPECT_EQ(done.samples[0].second.size(), 501u);
    EXPECT_EQ(done.number_of_timeslices(), 1002u);
    EXPECT_EQ(Threads(1000).finish().number_of_timeslices(), 0u);
}

TEST(Timeline, MeanThreadStatusCount) {
    perf::ThreadStatusCounts x, y;
    x[perf::ThreadStatus::Running] = 1;
    x[perf::ThreadStatus::Waiting] = 2;
    y[perf::ThreadStatus::Running] = 3;
    std::vector<perf::ThreadStatusCounts> run{x, y};
    tl::Rng rng = tl::Rng::from_seed(1, 1, 1, 1);
    const auto mean = tl::MeanThreadStatusCount{}.summarize(run, rng);
    EXPECT_EQ(mean[perf::ThreadStatus::Running], 2.0f);
    EXPECT_EQ(mean[perf::ThreadStatus::Waiting], 1.0f);
    EXPECT_EQ(mean[perf::ThreadStatus::Other], 0.0f);
}

// An hour of 47 ms slices with 50 threads, some coming and going: every key
// stays within its bound and on the common grid the whole time.
TEST(Timeline, AnHourOfSlicesStaysBounded) {
    Threads t(1000);
    const auto shared = at(0);
    const std::uint32_t slices = 3600 * 1000 / 47;
    std::vector<std::pair<Key, Item>> slice;
    for (std::uint32_t s = 0; s < slices; ++s) {
        slice.clear();
        for (std::uint64_t k = 0; k < 50; ++k)
            if (k < 40 || (s / 5000) % 2 == k % 2) slice.emplace_back(Key{1, k}, shared);
        t.add_time_slice(slice);
        if (s % 997 == 0) {
            for (const auto& [key, samples] : t.keys()) {
                ASSERT_LE(samples.chosen_samples.size(), 1000u);
                ASSERT_LE(samples.queued_samples.size(), t.period());
            }
            t.validate();
        }
    }
    EXPECT_EQ(t.key_count(), 50u);
    const auto done = std::move(t).finish();
    for (const auto& [key, items] : done.samples) {
        EXPECT_GE(items.size(), 500u);
        EXPECT_LT(items.size(), 1000u);
        EXPECT_EQ(items.size(), done.samples[0].second.size());
    }
    EXPECT_LE(done.number_of_timeslices(), slices);
    EXPECT_GT(done.number_of_timeslices() + done.period, slices);
}

}  // namespace
