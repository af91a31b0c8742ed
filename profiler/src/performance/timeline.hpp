// Bounded timelines: one item per key and time slice, at most `allowed`
// chosen items per key. When a key's list is full the period (slices per
// item) doubles and neighbouring items are merged pairwise, so every key stays
// on the same time grid however long the job runs.
#pragma once

#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "panics.hpp"
#include "performance/types.hpp"

namespace brennovar::performance::timeline {

// xoshiro128++: small, fast, and its state copies cheaply, which the
// same-slice choice across keys relies on.
class Rng {
public:
    static Rng from_entropy() {
        std::uint32_t s[4] = {};
        std::size_t got = 0;
        while (got < sizeof s) {
            const ssize_t n = ::getrandom(reinterpret_cast<char*>(s) + got, sizeof s - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < sizeof s) {
            // No entropy source: fall back to something that still differs per process.
            const auto t = static_cast<std::uint64_t>(__builtin_ia32_rdtsc());
            s[0] ^= static_cast<std::uint32_t>(t);
            s[1] ^= static_cast<std::uint32_t>(t >> 32);
            s[2] ^= static_cast<std::uint32_t>(::getpid());
        }
        return from_seed(s[0], s[1], s[2], s[3]);
    }
    static Rng from_seed(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        Rng r;
        r.s_[0] = a;
        r.s_[1] = b;
        r.s_[2] = c;
        r.s_[3] = d | 1u;  // never all zero
        return r;
    }
    std::uint32_t next() {
        const std::uint32_t result = rotl(s_[0] + s_[3], 7) + s_[0];
        const std::uint32_t t = s_[1] << 9;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 11);
        return result;
    }
    // Uniform in [0, n), n > 0 (multiply-shift; the bias is below 2^-32 * n).
    std::uint32_t below(std::uint32_t n) {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(next()) * n) >> 32);
    }
    bool operator==(const Rng&) const = default;

private:
    static std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
    std::uint32_t s_[4] = {};
};

// Item for a slice before the key existed, and after it vanished.
template <class I>
concept LifecycleDefault = requires {
    { I::unstarted() } -> std::same_as<I>;
    { I::dead() } -> std::same_as<I>;
};

template <class I>
struct RandomChoice {
    I summarize(std::span<I> run, Rng& rng) const {
        BRENNOVAR_ASSERT(!run.empty(), "This should never fail because period is never zero");
        I& chosen = run[rng.below(static_cast<std::uint32_t>(run.size()))];
        I out = std::move(chosen);
        chosen = I{};
        return out;
    }
};

struct MeanThreadStatusCount {
    ThreadStatusCounts summarize(std::span<ThreadStatusCounts> run, Rng&) const {
        ThreadStatusCounts out;
        for (const auto& item : run)
            for (std::size_t i = 0; i < out.counts.size(); ++i) out.counts[i] += item.counts[i];
        const float n = static_cast<float>(run.size());
        for (float& c : out.counts) c /= n;
        return out;
    }
};

template <class I, class S>
    requires LifecycleDefault<I>
struct Samples {
    std::vector<I> queued_samples;
    std::vector<I> chosen_samples;
    S summarizer{};

    static Samples new_(std::uint32_t allowed_samples, std::uint32_t past_timeslices, std::uint32_t period) {
        BRENNOVAR_ASSERT(period > 0, "assertion failed: period > 0");
        BRENNOVAR_ASSERT(past_timeslices / period <= allowed_samples,
                         "assertion failed: past_timeslices / period <= allowed_samples");
        Samples s;
        s.queued_samples.reserve(period);
        s.queued_samples.assign(past_timeslices % period, I::unstarted());
        s.chosen_samples.reserve(allowed_samples);
        s.chosen_samples.assign(past_timeslices / period, I::unstarted());
        return s;
    }
    std::size_t add_sample_for_time_slice(I item) {
        queued_samples.push_back(std::move(item));
        return queued_samples.size();
    }
    void choose_from_queued(Rng& rng) {
        chosen_samples.push_back(summarizer.summarize(std::span<I>(queued_samples), rng));
        queued_samples.clear();
    }
    void double_period(Rng& rng) {
        const std::size_t h = chosen_samples.size() / 2;
        for (std::size_t i = 0; i < h; ++i)
            chosen_samples[i] = summarizer.summarize(std::span<I>(chosen_samples.data() + 2 * i, 2), rng);
        chosen_samples.resize(h);
    }
    void validate(std::uint32_t period, std::uint32_t allowed, std::uint32_t past_timeslices) const {
        BRENNOVAR_ASSERT(queued_samples.size() <= period, "assertion failed: queued_samples.len() <= period");
        BRENNOVAR_ASSERT(chosen_samples.size() <= allowed,
                         "assertion failed: chosen_samples.len() <= allowed_samples");
        const std::uint64_t have = static_cast<std::uint64_t>(chosen_samples.size()) * period + queued_samples.size();
        if (have != past_timeslices)
            panics::internal_failure("assertion failed: `(left == right)`\n  left: " + std::to_string(have) +
                                     "\n right: " + std::to_string(past_timeslices));
    }
};

struct PairHash {
    template <class A, class B>
    std::size_t operator()(const std::pair<A, B>& p) const noexcept {
        const std::uint64_t a = std::hash<A>{}(p.first);
        const std::uint64_t b = std::hash<B>{}(p.second);
        return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a << 6)));
    }
};

// Items that can be folded: the item of one slice of several keys as one.
template <class I>
concept Foldable = requires(I& into, I from) { I::fold(into, std::move(from)); };

// A finished timeline: per key (first seen first) its chosen items, oldest first.
template <class K, class I>
struct Timeline {
    std::vector<std::pair<K, std::vector<I>>> samples;
    std::uint32_t period = 1;
    // Each folding key that holds keys, with how many it holds.
    std::vector<std::pair<K, std::uint64_t>> folded;
    // Slices whose time a later sample stood for (the sampler fell behind).
    std::uint64_t skipped_slices = 0;

    std::uint64_t number_of_timeslices() const {
        if (samples.empty()) return 0;
        const std::uint64_t n = samples.front().second.size();
        std::uint64_t out;
        if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(period), &out)) return ~std::uint64_t{0};
        return out;
    }
};

template <class K, class I, class S, class Hash = std::hash<K>>
class JobSamples {
public:
    explicit JobSamples(std::uint32_t allowed_samples, Rng rng = Rng::from_entropy())
        : rng_(rng), allowed_samples_(allowed_samples) {}

    // Keeps at most `max_finished` short-lived keys that vanished with
    // timelines of their own; beyond that the one that vanished first is
    // folded into the timeline of `into(key)` (made when first needed, never
    // sampled itself), so memory follows the keys alive and the folding keys,
    // not every key that ever was. A key that lived for a quarter of the job
    // or more is never folded.
    void fold_finished_beyond(std::size_t max_finished, K (*into)(const K&))
        requires Foldable<I>
    {
        max_finished_ = max_finished;
        folding_key_of_ = into;
    }

    // One time slice. A key given twice keeps its first item, so no key ever
    // holds more than one item per slice.
    void add_time_slice(std::vector<std::pair<K, I>> slice) {
        const std::uint64_t stamp = static_cast<std::uint64_t>(past_timeslices_) + 1;
        for (auto& [key, item] : slice) {
            auto [it, inserted] = index_.try_emplace(key, keys_.size());
            if (inserted) {
                keys_.push_back({key, Samples<I, S>::new_(allowed_samples_, past_timeslices_, period_)});
                seen_in_slice_.push_back(0);
                ended_at_.push_back(0);
                first_seen_.push_back(stamp);
                dormant_.push_back(0);
            }
            const std::size_t i = it->second;
            if (seen_in_slice_[i] == stamp) continue;
            if (dormant_[i]) wake(i);
            if (ended_at_[i] != 0) {
                ended_at_[i] = 0;  // back again
                --ended_count_;
            }
            seen_in_slice_[i] = stamp;
            keys_[i].second.add_sample_for_time_slice(std::move(item));
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (seen_in_slice_[i] == stamp) continue;
            const bool short_lived = (stamp - first_seen_[i]) * 4 < stamp;
            if (seen_in_slice_[i] == stamp - 1 && seen_in_slice_[i] != 0 && ended_at_[i] == 0 && short_lived) {
                ended_at_[i] = stamp;
                ++ended_count_;
                ended_.push_back({keys_[i].first, stamp});
            }
            if (!dormant_[i]) keys_[i].second.add_sample_for_time_slice(I::dead());
        }
        if (!keys_.empty() && (static_cast<std::uint64_t>(past_timeslices_) + 1) % period_ == 0) {
            // Every key draws from the same state; a dormant key's run, all
            // dead, would come out dead whatever it drew, but is drawn for all
            // the same, so the state moves on as if it had been.
            Rng used = rng_;
            I scratch = I::dead();
            (void)S{}.summarize(std::span<I>(&scratch, 1), used);
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                if (dormant_[i]) continue;
                used = rng_;
                keys_[i].second.choose_from_queued(used);
                // Absent for the whole run just closed: until it comes back,
                // its items are all dead and are not written slice by slice.
                if (seen_in_slice_[i] != stamp) dormant_[i] = 1;
            }
            rng_ = used;
        }
        BRENNOVAR_ASSERT(past_timeslices_ != UINT32_MAX, "attempt to add with overflow");
        ++past_timeslices_;
        std::uint64_t full = static_cast<std::uint64_t>(period_) * allowed_samples_;
        if (past_timeslices_ == full) {
            BRENNOVAR_ASSERT(period_ <= UINT32_MAX / 2, "attempt to multiply with overflow");
            wake_all();
            period_ *= 2;
            Rng used = rng_;
            for (auto& [key, samples] : keys_) {
                used = rng_;
                samples.double_period(used);
            }
            rng_ = used;
        }
        if constexpr (Foldable<I>) {
            if (ended_count_ > max_finished_) fold_oldest_finished();
        }
        // Entries of keys that came back are dropped from time to time.
        if (ended_.size() > 2 * ended_count_ + 64) {
            std::erase_if(ended_, [&](const auto& e) {
                const auto it = index_.find(e.first);
                return it == index_.end() || ended_at_[it->second] != e.second;
            });
        }
        if constexpr (BRENNOVAR_CHECKED) validate();
    }

    Timeline<K, I> finish() && {
        wake_all();
        if constexpr (BRENNOVAR_CHECKED) validate();
        Timeline<K, I> out;
        out.period = period_;
        out.folded = std::move(folded_);
        out.samples.reserve(keys_.size());
        for (auto& [key, samples] : keys_) out.samples.emplace_back(key, std::move(samples.chosen_samples));
        // The folded timelines close the list, after every key's own.
        if (!out.folded.empty())
            std::stable_partition(out.samples.begin(), out.samples.end(), [&](const auto& e) {
                return std::none_of(out.folded.begin(), out.folded.end(),
                                    [&](const auto& f) { return f.first == e.first; });
            });
        return out;
    }

    void validate() const {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const auto& samples = keys_[i].second;
            if (!dormant_[i]) {
                samples.validate(period_, allowed_samples_, past_timeslices_);
                continue;
            }
            // Written up to a period's end; the dead items after it are not.
            BRENNOVAR_ASSERT(samples.queued_samples.empty(), "assertion failed: a dormant key has no queued items");
            BRENNOVAR_ASSERT(samples.chosen_samples.size() <= past_timeslices_ / period_,
                             "assertion failed: a dormant key is behind the slices");
        }
    }

    std::uint32_t period() const { return period_; }
    std::uint32_t past_timeslices() const { return past_timeslices_; }
    std::uint32_t allowed_samples() const { return allowed_samples_; }
    std::size_t key_count() const { return keys_.size(); }
    std::uint64_t folded_count() const { return folded_count_; }
    const std::vector<std::pair<K, Samples<I, S>>>& keys() const {
        wake_all();
        return keys_;
    }
    // Calls `f` with every key that had an item of its own in the last slice.
    template <class F>
    void for_each_key_in_last_slice(F&& f) const {
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (seen_in_slice_[i] != 0 && seen_in_slice_[i] == past_timeslices_) f(keys_[i].first);
    }
    const Rng& rng() const { return rng_; }

    // Over the last `n` slices, replaces each item of `key` that `stale`
    // picks with `item`: a late sample drawn on the slices it missed.
    template <class Pick>
    void replace_recent(const K& key, std::uint32_t n, const I& item, Pick&& stale) {
        const auto it = index_.find(key);
        if (it == index_.end()) return;
        // A key gone for a whole period has its dead items unwritten: written
        // first, the slices to look at are all there.
        if (dormant_[it->second]) wake(it->second);
        auto& samples = keys_[it->second].second;
        const std::uint64_t in_chosen = static_cast<std::uint64_t>(samples.chosen_samples.size()) * period_;
        const std::uint64_t end = past_timeslices_;
        for (std::uint64_t s = end > n ? end - n : 0; s < end; ++s) {
            I& at = s >= in_chosen ? samples.queued_samples[s - in_chosen] : samples.chosen_samples[s / period_];
            if (stale(at)) at = item;
        }
    }

private:
    // About a second of slices.
    static constexpr std::uint64_t FOLD_AFTER_SLICES = 21;

    // Writes out a dormant key's dead items up to now. Its items stand for
    // every slice up to a period's end; what follows is dead.
    void wake(std::size_t i) const {
        auto& samples = keys_[i].second;
        samples.chosen_samples.resize(past_timeslices_ / period_, I::dead());
        samples.queued_samples.assign(past_timeslices_ % period_, I::dead());
        dormant_[i] = 0;
    }
    void wake_all() const {
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (dormant_[i]) wake(i);
    }

    std::uint64_t stamp_of_now() const { return past_timeslices_; }

    void fold_oldest_finished() {
        std::vector<bool> gone(keys_.size(), false);
        std::size_t removed = 0;
        const std::uint64_t now = past_timeslices_;
        while (ended_count_ > max_finished_ && !ended_.empty()) {
            const auto& [key, stamp] = ended_.front();
            const auto it = index_.find(key);
            // Stale entries: the key came back (and may have ended again later).
            if (it == index_.end() || ended_at_[it->second] != stamp) {
                ended_.pop_front();
                continue;
            }
            // A key gone for a moment only (a child that missed its answer) stays.
            if (now - stamp < FOLD_AFTER_SLICES) break;
            const std::size_t i = it->second;
            const K folding = folding_key_of_(key);
            ended_.pop_front();
            std::size_t into;
            if (const auto f = index_.find(folding); f != index_.end()) {
                into = f->second;
            } else {
                // The folding key is first seen now: its past is the folded keys'.
                keys_.push_back({folding, Samples<I, S>::new_(allowed_samples_, past_timeslices_, period_)});
                seen_in_slice_.push_back(0);
                ended_at_.push_back(0);
                first_seen_.push_back(stamp_of_now());
                dormant_.push_back(0);
                gone.push_back(false);
                into = keys_.size() - 1;
                index_.emplace(folding, into);
                folded_.emplace_back(folding, 0);
            }
            for (auto& [k, n] : folded_)
                if (k == folding) ++n;
            if (dormant_[into]) wake(into);
            if (dormant_[i]) wake(i);
            auto& to = keys_[into].second;
            auto& from = keys_[i].second;
            for (std::size_t n = 0; n < to.chosen_samples.size(); ++n)
                I::fold(to.chosen_samples[n], std::move(from.chosen_samples[n]));
            for (std::size_t n = 0; n < to.queued_samples.size(); ++n)
                I::fold(to.queued_samples[n], std::move(from.queued_samples[n]));
            gone[i] = true;
            ended_at_[i] = 0;
            --ended_count_;
            ++removed;
            ++folded_count_;
        }
        if (removed == 0) return;
        std::size_t w = 0;
        for (std::size_t r = 0; r < keys_.size(); ++r) {
            if (gone[r]) continue;
            if (w != r) {
                keys_[w] = std::move(keys_[r]);
                seen_in_slice_[w] = seen_in_slice_[r];
                ended_at_[w] = ended_at_[r];
                first_seen_[w] = first_seen_[r];
                dormant_[w] = dormant_[r];
            }
            ++w;
        }
        keys_.resize(w);
        dormant_.resize(w);
        seen_in_slice_.resize(w);
        ended_at_.resize(w);
        first_seen_.resize(w);
        index_.clear();
        for (std::size_t n = 0; n < keys_.size(); ++n) index_.emplace(keys_[n].first, n);
    }

    Rng rng_;
    // A key absent for a whole period is dormant: its dead items are written
    // only when it comes back or its items are read, so each slice costs the
    // keys alive, not every key that ever was (most of them ended children).
    mutable std::vector<std::pair<K, Samples<I, S>>> keys_;
    mutable std::vector<std::uint8_t> dormant_;
    std::unordered_map<K, std::size_t, Hash> index_;
    std::vector<std::uint64_t> seen_in_slice_;
    // The slice in which each key vanished (0: alive, never seen, or long-lived).
    std::vector<std::uint64_t> ended_at_;
    std::vector<std::uint64_t> first_seen_;
    std::deque<std::pair<K, std::uint64_t>> ended_;
    std::size_t ended_count_ = 0;
    std::size_t max_finished_ = SIZE_MAX;
    K (*folding_key_of_)(const K&) = nullptr;
    std::vector<std::pair<K, std::uint64_t>> folded_;
    std::uint64_t folded_count_ = 0;
    std::uint32_t period_ = 1;
    std::uint32_t allowed_samples_;
    std::uint32_t past_timeslices_ = 0;
};

}  // namespace brennovar::performance::timeline
