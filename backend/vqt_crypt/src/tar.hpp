// The GNU tar stream inside an archive: header blocks we write byte for byte, and a reader for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vqt_crypt::tar {

using brennovar::Error;
using brennovar::Result;

inline constexpr std::size_t BLOCK_SIZE = 512;
inline constexpr std::size_t NAME_SIZE = 100;
// Largest value of an 11-digit octal field.
inline constexpr std::uint64_t MAX_OCTAL_11 = 077777777777ULL;
// Longest GNU long-name record the reader accepts.
inline constexpr std::uint64_t MAX_LONG_NAME = 4096;

using Header = std::array<std::uint8_t, BLOCK_SIZE>;

// Refuses what cannot be an entry name: empty, absolute, with a ".." component, with a NUL,
// without any component other than ".", or longer than the name field.
Result<void> validate_path(std::string_view path);

// Whole seconds from a millisecond wall-clock reading, clamped to what the mtime field holds.
std::uint64_t mtime_from_millis(double millis);

// The header of a regular file; the path must have passed validate_path.
Result<Header> file_header(std::string_view path, std::uint64_t size, std::uint64_t mtime);

// Zero bytes that pad data of this length to a whole block.
constexpr std::size_t padding(std::uint64_t size) { return static_cast<std::size_t>((BLOCK_SIZE - size % BLOCK_SIZE) % BLOCK_SIZE); }

// A sequential byte source the reader pulls from.
class Input {
public:
    virtual ~Input() = default;
    // 0 means end of stream.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

struct Entry {
    enum class Kind { File, Directory, Other };
    Kind kind = Kind::Other;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
};

class Reader {
public:
    explicit Reader(Input& input) : input_(input) {}
    // The next entry, or nothing at the end-of-archive block (or a clean end of stream).
    // Data of the previous entry that was not read is skipped.
    Result<std::optional<Entry>> next();
    // Reads data of the current entry; 0 once it is all read. A stream that ends early is an error.
    Result<std::size_t> read_data(std::span<std::uint8_t> buffer);

private:
    Result<bool> read_block(Header& block);  // false: clean end of stream
    Result<void> read_exact(std::span<std::uint8_t> buffer);
    Result<void> skip(std::uint64_t count);

    Input& input_;
    std::uint64_t data_left_ = 0;
    std::size_t padding_left_ = 0;
};

}  // namespace vqt_crypt::tar
