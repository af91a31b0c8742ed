// Splits a fuzz input into the pieces a target needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }
    // Up to the next `separator` (dropped), or everything that is left.
    std::string_view until(char separator) {
        const std::string_view all = text(rest_);
        const std::size_t at = all.find(separator);
        const std::string_view part = all.substr(0, at);
        rest_ = at == std::string_view::npos ? rest_.subspan(rest_.size()) : rest_.subspan(at + 1);
        return part;
    }
    std::span<const std::uint8_t> rest() {
        auto r = rest_;
        rest_ = {};
        return r;
    }
    static std::string_view text(std::span<const std::uint8_t> b) {
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

private:
    std::span<const std::uint8_t> rest_;
};

// A property the target checks failed: abort, so the driver or the engine keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace fuzz
