// Address ranges of one process's anonymous mappings, each with a value.
//
// Semantically an insertion-ordered list of (range, value) entries that may
// overlap; removing a range trims, splits or drops every entry it touches and
// reports the bytes taken from each, in list order. Pieces of one added entry
// are disjoint and stay in ascending address order, so list order is
// (sequence number of the add, start address): that is the key of `entries_`.
// Beside it an address index, split into layers of mutually disjoint ranges,
// finds the entries a removal touches in O(layers * log n) instead of a walk
// over the whole list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "panics.hpp"

namespace brennovar::memory::rangemap {

struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    // The end saturates at 2^64 - 1.
    static Range new_(std::uint64_t start, std::uint64_t length) {
        BRENNOVAR_DEBUG_ASSERT(length > 0, "assertion failed: length > 0");
        std::uint64_t end;
        if (__builtin_add_overflow(start, length, &end)) end = ~std::uint64_t{0};
        return Range{start, end};
    }

    static std::optional<Range> intersection(const Range& a, const Range& b) {
        std::uint64_t s = std::max(a.start, b.start);
        std::uint64_t e = std::min(a.end, b.end);
        if (s < e) return Range{s, e};
        return std::nullopt;
    }

    std::uint64_t size() const { return end > start ? end - start : 0; }

    bool operator==(const Range&) const = default;
};

template <class V>
class RangeMap {
public:
    struct Entry {
        Range range;
        V value;
        bool operator==(const Entry&) const = default;
    };

    RangeMap() = default;
    static RangeMap new_() { return RangeMap(); }

    void add(std::uint64_t start, std::uint64_t length, V value) {
        if (length == 0) return;
        Range r = Range::new_(start, length);
        std::uint64_t seq = next_seq_++;
        std::size_t layer = free_layer_for(r);
        entries_.emplace(Key{seq, r.start}, Node{r.end, value, static_cast<std::uint32_t>(layer)});
        layers_[layer].emplace(r.start, seq);
    }

    // (value, bytes removed) for every entry that overlapped, in list order.
    std::vector<std::pair<V, std::uint64_t>> remove(std::uint64_t start, std::uint64_t length) {
        std::vector<std::pair<V, std::uint64_t>> result;
        if (length == 0 || entries_.empty()) return result;
        Range r = Range::new_(start, length);

        std::vector<Key> hits;
        for (const auto& layer : layers_) collect_overlaps(layer, r, hits);
        if (hits.empty()) return result;
        std::sort(hits.begin(), hits.end());

        result.reserve(hits.size());
        for (const Key& key : hits) {
            auto it = entries_.find(key);
            Node node = it->second;
            Range entry{key.start, node.end};
            Range o = *Range::intersection(entry, r);
            result.emplace_back(node.value, o.size());

            auto& layer = layers_[node.layer];
            entries_.erase(it);
            layer.erase(key.start);
            // The pieces lie inside the old entry, so they stay disjoint from the rest of its layer.
            if (entry.start < o.start) {
                entries_.emplace(Key{key.seq, entry.start}, Node{o.start, node.value, node.layer});
                layer.emplace(entry.start, key.seq);
            }
            if (o.end < entry.end) {
                entries_.emplace(Key{key.seq, o.end}, Node{entry.end, node.value, node.layer});
                layer.emplace(o.end, key.seq);
            }
        }
        while (!layers_.empty() && layers_.back().empty()) layers_.pop_back();
        return result;
    }

    // Sum of the sizes of all entries (saturating).
    std::uint64_t size() const {
        std::uint64_t total = 0;
        for (const auto& [key, node] : entries_) total = saturating_add(total, Range{key.start, node.end}.size());
        return total;
    }
    std::size_t len() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // The entries in list order.
    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        out.reserve(entries_.size());
        for (const auto& [key, node] : entries_) out.push_back(Entry{Range{key.start, node.end}, node.value});
        return out;
    }

    template <class F>
    void for_each(F&& f) const {
        for (const auto& [key, node] : entries_) f(Range{key.start, node.end}, node.value);
    }

private:
    struct Key {
        std::uint64_t seq;
        std::uint64_t start;
        auto operator<=>(const Key&) const = default;
    };
    struct Node {
        std::uint64_t end;
        V value;
        std::uint32_t layer;
    };
    // start -> sequence number; the ranges of one layer never overlap.
    using Layer = std::map<std::uint64_t, std::uint64_t>;

    static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
        std::uint64_t s;
        return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
    }

    std::uint64_t end_of(const Layer::const_iterator& it) const {
        return entries_.find(Key{it->second, it->first})->second.end;
    }

    bool layer_overlaps(const Layer& layer, const Range& r) const {
        auto it = layer.lower_bound(r.start);
        if (it != layer.end() && it->first < r.end) return true;
        if (it == layer.begin()) return false;
        --it;
        return end_of(it) > r.start;
    }

    void collect_overlaps(const Layer& layer, const Range& r, std::vector<Key>& out) const {
        auto it = layer.lower_bound(r.start);
        // Only the entry just below r.start can reach into r from the left.
        if (it != layer.begin()) {
            auto prev = std::prev(it);
            if (end_of(prev) > r.start) out.push_back(Key{prev->second, prev->first});
        }
        for (; it != layer.end() && it->first < r.end; ++it) out.push_back(Key{it->second, it->first});
    }

    std::size_t free_layer_for(const Range& r) {
        for (std::size_t i = 0; i < layers_.size(); ++i)
            if (!layer_overlaps(layers_[i], r)) return i;
        layers_.emplace_back();
        return layers_.size() - 1;
    }

    std::map<Key, Node> entries_;
    std::vector<Layer> layers_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace brennovar::memory::rangemap
