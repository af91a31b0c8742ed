// Copy-on-write collections that stand in for persistent (structure-sharing)
// ones: a copy shares everything with its source and pays for a piece only
// when one side writes to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brennovar::util {

// A vector of chunks behind a shared root. Copying shares the root (constant
// time); the first write after a copy clones the root's chunk pointers and the
// one chunk written, so a snapshot costs O(size / ChunkSize) spread over the
// writes that follow, never O(size) at the moment it is taken.
template <class T, std::size_t ChunkSize = 128>
class CowChunkedVector {
    static_assert(ChunkSize > 0 && (ChunkSize & (ChunkSize - 1)) == 0, "chunk size must be a power of two");

public:
    CowChunkedVector() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const T& operator[](std::size_t i) const { return root_->chunks[i / ChunkSize]->items[i % ChunkSize]; }

    // A writable reference to element i, unsharing what it must.
    T& mut(std::size_t i) {
        Root& root = unique_root();
        auto& chunk = root.chunks[i / ChunkSize];
        if (chunk.use_count() > 1) [[unlikely]]
            chunk = std::make_shared<Chunk>(*chunk);
        return chunk->items[i % ChunkSize];
    }

    void push_back(const T& value) {
        Root& root = unique_root();
        if (size_ % ChunkSize == 0) root.chunks.push_back(std::make_shared<Chunk>());
        std::size_t i = size_++;
        auto& chunk = root.chunks[i / ChunkSize];
        if (chunk.use_count() > 1) [[unlikely]]
            chunk = std::make_shared<Chunk>(*chunk);
        chunk->items[i % ChunkSize] = value;
    }

    // Sets every element to `value`, keeping the size; leaves copies alone.
    void fill(const T& value) {
        if (size_ == 0) return;
        auto fresh = std::make_shared<Root>();
        fresh->chunks.reserve(root_->chunks.size());
        for (std::size_t c = 0; c < root_->chunks.size(); ++c) {
            auto chunk = std::make_shared<Chunk>();
            chunk->items.fill(value);
            fresh->chunks.push_back(std::move(chunk));
        }
        root_ = std::move(fresh);
    }

    void clear() {
        root_.reset();
        size_ = 0;
    }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < size_; ++i) f(i, (*this)[i]);
    }

private:
    struct Chunk {
        std::array<T, ChunkSize> items{};
    };
    struct Root {
        std::vector<std::shared_ptr<Chunk>> chunks;
    };

    Root& unique_root() {
        if (!root_) {
            root_ = std::make_shared<Root>();
        } else if (root_.use_count() > 1) [[unlikely]] {
            root_ = std::make_shared<Root>(*root_);
        }
        return *root_;
    }

    std::shared_ptr<Root> root_;
    std::size_t size_ = 0;
};

// A hash map split into a fixed number of shards behind a shared root. Copying
// shares the root (constant time); a write after a copy clones the shard
// pointers and the one shard written.
template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 64>
class CowHashMap {
    static_assert(Shards > 0 && (Shards & (Shards - 1)) == 0, "shard count must be a power of two");

public:
    using Shard = std::unordered_map<K, V, Hash>;

    CowHashMap() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const V* find(const K& key) const {
        if (!root_) return nullptr;
        const auto& shard = root_->shards[shard_of(key)];
        if (!shard) return nullptr;
        auto it = shard->find(key);
        return it == shard->end() ? nullptr : &it->second;
    }

    // Inserts or replaces.
    void insert_or_assign(const K& key, V value) {
        if (!root_) {
            root_ = std::make_shared<Root>();
        } else if (root_.use_count() > 1) {
            root_ = std::make_shared<Root>(*root_);
        }
        auto& shard = root_->shards[shard_of(key)];
        if (!shard) {
            shard = std::make_shared<Shard>();
        } else if (shard.use_count() > 1) {
            shard = std::make_shared<Shard>(*shard);
        }
        auto [it, inserted] = shard->insert_or_assign(key, std::move(value));
        if (inserted) ++size_;
    }

    template <class F>
    void for_each(F&& f) const {
        if (!root_) return;
        for (const auto& shard : root_->shards)
            if (shard)
                for (const auto& [k, v] : *shard) f(k, v);
    }

private:
    struct Root {
        std::array<std::shared_ptr<Shard>, Shards> shards;
    };

    std::size_t shard_of(const K& key) const {
        // Mix once more so that shard choice and bucket choice use different bits.
        std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key));
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 32;
        return static_cast<std::size_t>(h & (Shards - 1));
    }

    std::shared_ptr<Root> root_;
    std::size_t size_ = 0;
};

}  // namespace brennovar::util
