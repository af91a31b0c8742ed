// Binary record encoding: fixed-width little-endian integers, u64 lengths,
// u32 variant indexes, no padding and no field names. Messages are framed
// elsewhere, so a value is just the concatenation of its parts.
//
// The decoder never trusts a length: every count is checked against the bytes
// that remain (times the smallest encoded size of one element) before
// anything is reserved.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace brennovar::util::encoding {

static_assert(std::endian::native == std::endian::little, "the record encoding assumes a little-endian host");

class Encoder {
public:
    Encoder() = default;

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { put(&v, 4); }
    void u64(std::uint64_t v) { put(&v, 8); }
    void i32(std::int32_t v) { put(&v, 4); }
    void i64(std::int64_t v) { put(&v, 8); }
    void f32(float v) { put(&v, 4); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void variant(std::uint32_t index) { u32(index); }
    void length(std::uint64_t n) { u64(n); }
    void str(std::string_view s) {
        length(s.size());
        put(s.data(), s.size());
    }
    void bytes(std::span<const std::uint8_t> b) {
        length(b.size());
        put(b.data(), b.size());
    }
    void raw(std::span<const std::uint8_t> b) { put(b.data(), b.size()); }

    const std::vector<std::uint8_t>& buffer() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }
    std::size_t size() const { return out_.size(); }
    // Drops everything written after `size` (used to undo a failed encoding).
    void truncate(std::size_t size) { out_.resize(size); }

private:
    void put(const void* p, std::size_t n) {
        auto b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    std::vector<std::uint8_t> out_;
};

class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

    Result<std::uint8_t> u8();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::int32_t> i32();
    Result<std::int64_t> i64();
    Result<float> f32();
    Result<bool> boolean();
    // Reads a variant index and checks it is below `count`.
    Result<std::uint32_t> variant(std::uint32_t count);
    // Reads an element count and checks that `count * min_element_size` bytes remain.
    Result<std::uint64_t> length(std::size_t min_element_size);
    Result<std::string> str();  // UTF-8 checked
    Result<std::vector<std::uint8_t>> bytes();

private:
    Result<void> need(std::size_t n) const;
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Error texts, shared so callers and tests agree on them.
inline constexpr const char* UNEXPECTED_END = "unexpected end of input";
std::string invalid_variant_text(std::uint64_t index, std::uint32_t count);

bool is_valid_utf8(std::string_view s);

}  // namespace brennovar::util::encoding
