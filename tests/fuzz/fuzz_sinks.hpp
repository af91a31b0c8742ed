// In-memory byte sinks and sources for the archive targets.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "vqt_crypt/src/io.hpp"

namespace fuzz {

using brennovar::Result;

// Collects every write in bytes, in the order written; flush has nothing to do because nothing is
// held anywhere else.
class VecSink final : public vqt_crypt::ByteSink {
public:
    Result<void> write_all(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
    }
    Result<void> flush() override { return {}; }
    std::vector<std::uint8_t> bytes;
};

class SpanSource final : public vqt_crypt::ByteSource {
public:
    // Keeps the span, not a copy, so the bytes must outlive the source.
    explicit SpanSource(std::span<const std::uint8_t> b) : bytes_(b) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Clamping pos_ to the size keeps n at zero after a seek past the end: with 10 bytes and
        // pos_ at 15, n is 0 and the read reports the end of the data.
        const std::size_t n = std::min(out.size(), bytes_.size() - std::min(pos_, bytes_.size()));
        if (n) std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    Result<std::uint64_t> seek(vqt_crypt::SeekFrom whence, std::int64_t offset) override {
        const std::int64_t base = whence == vqt_crypt::SeekFrom::Start ? 0
                                  : whence == vqt_crypt::SeekFrom::End ? static_cast<std::int64_t>(bytes_.size())
                                                                       : static_cast<std::int64_t>(pos_);
        // Only a negative target position is refused; a seek beyond the end succeeds, and later
        // reads then return 0.
        if (base + offset < 0) return brennovar::fail("Invalid argument (os error 22)");
        pos_ = static_cast<std::size_t>(base + offset);
        return pos_;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace fuzz
