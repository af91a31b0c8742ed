// The tar reader over any bytes: every entry and all of its data is read (or some of it, as
// the input says), until the end or an error.
#include <algorithm>
#include <cstring>

#include "fuzz_input.hpp"
#include "vqt_crypt/src/tar.hpp"

namespace {

// Hands the stream out in pieces of varying size, as a decompressor does.
class PieceInput final : public vqt_crypt::tar::Input {
public:
    PieceInput(std::span<const std::uint8_t> bytes, std::uint8_t step) : bytes_(bytes), step_(step) {}
    brennovar::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        const std::size_t piece = step_ ? std::max<std::size_t>(1, (pos_ * 7 + step_) % 4096) : buffer.size();
        const std::size_t n = std::min({buffer.size(), bytes_.size() - pos_, piece});
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::uint8_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t step = in.byte();
    const std::uint8_t skip_mask = in.byte();
    PieceInput input(in.rest(), step);
    vqt_crypt::tar::Reader reader(input);
    std::uint8_t buffer[1000];
    for (int i = 0; i < 10'000; ++i) {
        auto entry = reader.next();
        if (!entry || !*entry) return 0;
        if (skip_mask >> (i % 8) & 1) continue;  // data left unread is skipped by next()
        std::uint64_t read = 0;
        for (;;) {
            auto n = reader.read_data(buffer);
            if (!n) return 0;
            if (*n == 0) break;
            read += *n;
        }
        if (read != (*entry)->size) fuzz::fail("an entry's data is not its size");
    }
    return 0;
}
