// An open-addressing hash map from 64-bit addresses to small trivially
// copyable values: linear probing, deletion by backward shift (no tombstones),
// one flat array, so a lookup is one multiply and usually one cache line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace brennovar::util {

template <class V>
class AddressMap {
    // Slots come from malloc with no constructors run, and they are moved by plain struct
    // assignment, so V must be trivially copyable.
    static_assert(std::is_trivially_copyable_v<V>);

public:
    explicit AddressMap(std::uint64_t seed = 0) : seed_(seed) {}
    // take leaves the source with no table and no keys, so it can still be used.
    AddressMap(AddressMap&& o) noexcept { take(o); }
    AddressMap& operator=(AddressMap&& o) noexcept {
        if (this != &o) {
            std::free(slots_);
            take(o);
        }
        return *this;
    }
    AddressMap(const AddressMap&) = delete;
    AddressMap& operator=(const AddressMap&) = delete;
    ~AddressMap() { std::free(slots_); }

    // The EMPTY key is stored beside the table, so it is counted apart from size_.
    std::size_t size() const { return size_ + (has_empty_key_ ? 1 : 0); }

    // Stores `value` under `key`; returns the value it replaced, if any.
    std::optional<V> insert_or_replace(std::uint64_t key, V value) {
        // EMPTY marks free slots, so this key cannot live in the table and uses the side fields
        // instead.
        if (key == EMPTY) [[unlikely]] {
            std::optional<V> old;
            if (has_empty_key_) old = empty_key_value_;
            has_empty_key_ = true;
            empty_key_value_ = value;
            return old;
        }
        // Grows before the table would pass 3/4 full. For example, at capacity 64 with size_ 48,
        // the check is 49*4=196 > 192, so the table doubles to 128. The check also runs when the
        // call only replaces an existing key.
        if ((size_ + 1) * 4 > capacity_ * 3) [[unlikely]]
            grow();
        std::size_t i = index_of(key);
        while (true) {
            Slot& s = slots_[i];
            if (s.key == EMPTY) {
                s.key = key;
                s.value = value;
                ++size_;
                return std::nullopt;
            }
            if (s.key == key) {
                V old = s.value;
                s.value = value;
                return old;
            }
            i = (i + 1) & mask_;
        }
    }

    std::optional<V> remove(std::uint64_t key) {
        if (key == EMPTY) [[unlikely]] {
            if (!has_empty_key_) return std::nullopt;
            has_empty_key_ = false;
            return empty_key_value_;
        }
        // With no keys, slots_ may still be null (capacity 0), so probing must not start.
        if (size_ == 0) return std::nullopt;
        std::size_t i = index_of(key);
        while (true) {
            Slot& s = slots_[i];
            if (s.key == EMPTY) return std::nullopt;
            if (s.key == key) break;
            i = (i + 1) & mask_;
        }
        V old = slots_[i].value;
        // Backward shift: pull later members of the probe run into the hole.
        std::size_t hole = i;
        std::size_t j = i;
        while (true) {
            j = (j + 1) & mask_;
            if (slots_[j].key == EMPTY) break;
            // home is the slot this key would hash to, which is where its probe run starts.
            std::size_t home = index_of(slots_[j].key);
            // Move j into the hole unless its home lies cyclically in (hole, j].
            bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!stays) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        // Whichever slot was last vacated ends the run, so it becomes free.
        slots_[hole].key = EMPTY;
        --size_;
        return old;
    }

    const V* find(std::uint64_t key) const {
        if (key == EMPTY) [[unlikely]]
            return has_empty_key_ ? &empty_key_value_ : nullptr;
        if (size_ == 0) return nullptr;
        std::size_t i = index_of(key);
        while (true) {
            const Slot& s = slots_[i];
            if (s.key == key) return &s.value;
            if (s.key == EMPTY) return nullptr;
            i = (i + 1) & mask_;
        }
    }

    // Order follows slot positions, so it depends on the seed and on the capacity.
    template <class F>
    void for_each(F&& f) const {
        if (has_empty_key_) f(EMPTY, empty_key_value_);
        for (std::size_t i = 0; i < capacity_; ++i)
            if (slots_[i].key != EMPTY) f(slots_[i].key, slots_[i].value);
    }

private:
    // A key no allocator returns; it is still storable, beside the table.
    static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

    struct Slot {
        std::uint64_t key;
        V value;
    };

    // Mixing in seed_, then multiplying by an odd constant, then folding the high half down,
    // spreads the key's bits into the low bits that mask_ keeps.
    std::size_t index_of(std::uint64_t key) const {
        std::uint64_t h = (key ^ seed_) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 32;
        return static_cast<std::size_t>(h) & mask_;
    }

    void grow() {
        // Capacity starts at 64 and only doubles, so it stays a power of two and mask_ = capacity
        // - 1 works as a modulus.
        std::size_t new_capacity = capacity_ ? capacity_ * 2 : 64;
        Slot* old = slots_;
        std::size_t old_capacity = capacity_;
        slots_ = static_cast<Slot*>(std::malloc(new_capacity * sizeof(Slot)));
        if (!slots_) throw std::bad_alloc();
        // Setting all bytes to 0xff makes every key read as EMPTY (all ones).
        std::memset(static_cast<void*>(slots_), 0xff, new_capacity * sizeof(Slot));
        capacity_ = new_capacity;
        mask_ = new_capacity - 1;
        for (std::size_t k = 0; k < old_capacity; ++k) {
            if (old[k].key == EMPTY) continue;
            std::size_t i = index_of(old[k].key);
            while (slots_[i].key != EMPTY) i = (i + 1) & mask_;
            slots_[i] = old[k];
        }
        std::free(old);
    }

    void take(AddressMap& o) {
        slots_ = std::exchange(o.slots_, nullptr);
        capacity_ = std::exchange(o.capacity_, 0);
        mask_ = std::exchange(o.mask_, 0);
        size_ = std::exchange(o.size_, 0);
        // The seed and the empty-key value are copied rather than reset, because the source keeps
        // hashing with its own seed.
        seed_ = o.seed_;
        has_empty_key_ = std::exchange(o.has_empty_key_, false);
        empty_key_value_ = o.empty_key_value_;
    }

    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::uint64_t seed_ = 0;
    bool has_empty_key_ = false;
    V empty_key_value_{};
};

}  // namespace brennovar::util
