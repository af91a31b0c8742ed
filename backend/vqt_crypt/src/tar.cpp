/*
 * Writes tar headers for the archiver and reads tar streams back. file_header fills a one-block
 * header with the name, the octal size and mtime, the GNU magic and a checksum, after
 * validate_path and mtime_from_millis have bounded its inputs. Reader pulls blocks from an Input,
 * verifies each header's checksum, folds a GNU long-name record into the entry that follows and
 * skips extended records. It keeps data_left_ and padding_left_, so read_data returns only the
 * current entry's data and next() discards whatever the caller left unread. Callers alternate
 * next() with read_data until it returns 0.
 */
#include "vqt_crypt/src/tar.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace vqt_crypt::tar {

namespace {

// Byte offsets of header fields within a block; the name field starts at offset 0.
constexpr std::size_t SIZE_OFFSET = 124;
constexpr std::size_t MTIME_OFFSET = 136;
constexpr std::size_t CHKSUM_OFFSET = 148;
constexpr std::size_t CHKSUM_SIZE = 8;
constexpr std::size_t TYPE_OFFSET = 156;
constexpr std::size_t MAGIC_OFFSET = 257;
constexpr std::size_t PREFIX_OFFSET = 345;
constexpr std::size_t PREFIX_SIZE = 155;
// The GNU magic fills both the magic and the version field. The reader joins the prefix field onto
// the name only under the POSIX magic.
constexpr char GNU_MAGIC[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
constexpr char POSIX_MAGIC[6] = {'u', 's', 't', 'a', 'r', '\0'};

// Writes exactly `digits` zero-padded octal digits and a NUL after them: size 1000 with 11 digits
// becomes "00000001750". A longer value would be cut to its leading digits, so 11-digit fields are
// kept within MAX_OCTAL_11 by their callers.
void put_octal(Header& h, std::size_t offset, std::size_t digits, std::uint64_t value) {
    auto text = fmt::format("{:0{}o}", value, digits);
    std::memcpy(h.data() + offset, text.data(), digits);
    h[offset + digits] = 0;
}

std::uint64_t checksum(const Header& h) {
    // Sums the unsigned bytes and counts the checksum field as eight spaces whatever it holds, so
    // the sum can be taken before the field is written. An all-zero block sums to 256.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
        sum += (i >= CHKSUM_OFFSET && i < CHKSUM_OFFSET + CHKSUM_SIZE) ? ' ' : h[i];
    return sum;
}

// Old writers summed signed chars; readers accept either sum.
std::int64_t signed_checksum(const Header& h) {
    // Same sum, with bytes of 0x80 and above counted as negative.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
        sum += (i >= CHKSUM_OFFSET && i < CHKSUM_OFFSET + CHKSUM_SIZE) ? ' ' : static_cast<std::int8_t>(h[i]);
    return sum;
}

// Octal digits (leading spaces allowed, ended by NUL or space), or GNU base-256 when the high bit is set.
Result<std::uint64_t> parse_number(const Header& h, std::size_t offset, std::size_t len, const char* field) {
    const std::uint8_t* p = h.data() + offset;
    std::uint64_t value = 0;
    // Base-256 format. A set 0x40 bit marks a negative number, which is refused. Otherwise the low
    // six bits of the first byte, then each following byte, are shifted in, and a value with any
    // of its top 8 bits set before a shift would overflow 64 bits.
    if (p[0] & 0x80) {
        if (p[0] & 0x40) return brennovar::fail(fmt::format("negative {} in archive header", field));
        value = p[0] & 0x3f;
        for (std::size_t i = 1; i < len; ++i) {
            if (value >> 55) return brennovar::fail(fmt::format("{} in archive header is out of range", field));
            value = (value << 8) | p[i];
        }
        return value;
    }
    // Octal format. Reading stops at the first NUL or space after the digits, and an empty field
    // gives 0. Refusing values with any of the top four bits set keeps value * 8 + 7 within 64
    // bits. "00000001750" parses to 1000.
    std::size_t i = 0;
    while (i < len && p[i] == ' ') ++i;
    for (; i < len && p[i] != 0 && p[i] != ' '; ++i) {
        if (p[i] < '0' || p[i] > '7') return brennovar::fail(fmt::format("invalid {} in archive header", field));
        if (value >> 60) return brennovar::fail(fmt::format("{} in archive header is out of range", field));
        value = value * 8 + (p[i] - '0');
    }
    return value;
}

std::string field_text(const Header& h, std::size_t offset, std::size_t len) {
    const char* p = reinterpret_cast<const char*>(h.data() + offset);
    // Takes at most len bytes and ends at the first NUL, so a field filled to its last byte
    // without a terminator is read whole.
    return std::string(p, strnlen(p, len));
}

bool all_zero(const Header& h) {
    // An all-zero header marks the end of the archive.
    return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Result<void> validate_path(std::string_view path) {
    if (path.empty()) return brennovar::fail("archive path is empty");
    if (path.front() == '/') return brennovar::fail(fmt::format("archive path {} is not relative", path));
    if (path.find('\0') != std::string_view::npos) return brennovar::fail("archive path contains a NUL byte");
    bool has_component = false;
    // Splits on '/' as Extractor does. "a//./b" passes, "./" fails for naming no file, and
    // "a/../b" fails for its "..". The whole path must then fit the name field, since file_header
    // writes neither a prefix nor a long-name record.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view component = path.substr(start, end - start);
        if (component == "..") return brennovar::fail(fmt::format("archive path {} contains `..`", path));
        if (!component.empty() && component != ".") has_component = true;
        start = end + 1;
    }
    if (!has_component) return brennovar::fail(fmt::format("archive path {} names no file", path));
    if (path.size() > NAME_SIZE)
        return brennovar::fail(fmt::format("archive path {} is longer than {} bytes", path, NAME_SIZE));
    return {};
}

std::uint64_t mtime_from_millis(double millis) {
    // Truncates to whole seconds: 1,500.9 ms gives 1, and -500 gives 0, as do NaN and any other
    // non-positive time. Times beyond MAX_OCTAL_11 seconds are clamped to it.
    const double seconds = std::trunc(millis / 1000.0);
    if (!(seconds > 0)) return 0;  // also NaN
    if (seconds >= static_cast<double>(MAX_OCTAL_11)) return MAX_OCTAL_11;
    return static_cast<std::uint64_t>(seconds);
}

Result<Header> file_header(std::string_view path, std::uint64_t size, std::uint64_t mtime) {
    if (size > MAX_OCTAL_11) return brennovar::fail(fmt::format("{} is too large for an archive entry", path));
    Header h{};
    // A name that fills the field is stored without a terminator; the reader bounds it by the
    // field length.
    std::memcpy(h.data(), path.data(), std::min(path.size(), NAME_SIZE));
    put_octal(h, SIZE_OFFSET, 11, size);
    put_octal(h, MTIME_OFFSET, 11, std::min(mtime, MAX_OCTAL_11));
    // The type byte stays 0, which the reader takes as a regular file unless the name ends in '/'.
    std::memcpy(h.data() + MAGIC_OFFSET, GNU_MAGIC, sizeof GNU_MAGIC);
    // The checksum is computed last, over every other field.
    put_octal(h, CHKSUM_OFFSET, 7, checksum(h));
    return h;
}

Result<void> Reader::read_exact(std::span<std::uint8_t> buffer) {
    // Loops over short reads; an end of input before the buffer is full is an error.
    while (!buffer.empty()) {
        auto n = input_.read(buffer);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return brennovar::fail("unexpected end of archive");
        buffer = buffer.subspan(*n);
    }
    return {};
}

Result<bool> Reader::read_block(Header& block) {
    // A clean end of input at a block boundary returns false; a block cut short is an error.
    auto n = input_.read(block);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return false;
    if (auto r = read_exact(std::span(block).subspan(*n)); !r) return std::unexpected(std::move(r.error()));
    return true;
}

Result<void> Reader::skip(std::uint64_t count) {
    // Discards count bytes by reading them through an 8 KiB scratch array, since Input can only
    // read.
    std::array<std::uint8_t, 8192> scratch;
    while (count > 0) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
        if (auto r = read_exact(std::span(scratch).first(len)); !r) return r;
        count -= len;
    }
    return {};
}

Result<std::optional<Entry>> Reader::next() {
    // First discards the unread rest of the previous entry's data and its padding, so next() works
    // whether or not read_data was called.
    if (auto r = skip(data_left_ + padding_left_); !r) return std::unexpected(std::move(r.error()));
    data_left_ = 0;
    padding_left_ = 0;

    std::optional<std::string> long_name;
    for (;;) {
        Header h;
        auto got = read_block(h);
        if (!got) return std::unexpected(std::move(got.error()));
        // The end is either the input's end at a block boundary or the first all-zero header; a
        // second zero block is not required.
        if (!*got || all_zero(h)) return std::optional<Entry>();

        auto stored = parse_number(h, CHKSUM_OFFSET, CHKSUM_SIZE, "checksum");
        if (!stored) return std::unexpected(std::move(stored.error()));
        // The header is accepted if either the unsigned or the signed sum matches the stored
        // value.
        if (*stored != checksum(h) && static_cast<std::int64_t>(*stored) != signed_checksum(h))
            return brennovar::fail("archive header checksum mismatch");
        auto size = parse_number(h, SIZE_OFFSET, 12, "size");
        if (!size) return std::unexpected(std::move(size.error()));
        auto mtime = parse_number(h, MTIME_OFFSET, 12, "mtime");
        if (!mtime) return std::unexpected(std::move(mtime.error()));

        const char type = static_cast<char>(h[TYPE_OFFSET]);
        if (type == 'L') {
            // The name of the next entry, too long for its own header.
            if (*size > MAX_LONG_NAME) return brennovar::fail("long name in archive is too long");
            // The name is capped at MAX_LONG_NAME before allocating, trimmed at its first NUL, and
            // applies to the next ordinary header; a later 'L' replaces an earlier one.
            std::string name(static_cast<std::size_t>(*size), '\0');
            if (auto r = read_exact(std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())); !r)
                return std::unexpected(std::move(r.error()));
            if (auto r = skip(padding(*size)); !r) return std::unexpected(std::move(r.error()));
            name.resize(strnlen(name.data(), name.size()));
            long_name = std::move(name);
            continue;
        }
        if (type == 'x' || type == 'g' || type == 'K') {
            // Extended records we have no use for; their data never touches memory beyond a scratch block.
            if (auto r = skip(*size + padding(*size)); !r) return std::unexpected(std::move(r.error()));
            continue;
        }

        Entry e;
        // A long name replaces the header's own name; without one, the prefix is joined on only
        // under the POSIX magic.
        if (long_name) {
            e.name = std::move(*long_name);
        } else {
            e.name = field_text(h, 0, NAME_SIZE);
            if (std::memcmp(h.data() + MAGIC_OFFSET, POSIX_MAGIC, sizeof POSIX_MAGIC) == 0) {
                std::string prefix = field_text(h, PREFIX_OFFSET, PREFIX_SIZE);
                if (!prefix.empty()) e.name = prefix + "/" + e.name;
            }
        }
        e.size = *size;
        e.mtime = *mtime;
        bool has_data = true;
        // Types '0' and '7' are regular files.
        if (type == '0' || type == '7') {
            e.kind = Entry::Kind::File;
        } else if (type == '\0') {
            // The old convention marks a directory by its trailing slash.
            e.kind = !e.name.empty() && e.name.back() == '/' ? Entry::Kind::Directory : Entry::Kind::File;
            has_data = e.kind == Entry::Kind::File;
        } else if (type >= '1' && type <= '6') {
            // Links, devices, directories and fifos have no data blocks whatever their size field says.
            e.kind = type == '5' ? Entry::Kind::Directory : Entry::Kind::Other;
            has_data = false;
        } else {
            // Unknown types keep their size, so their data is skipped by the next call to next().
            e.kind = Entry::Kind::Other;
        }
        if (!has_data) e.size = 0;
        // These counts drive read_data and the skip at the start of the following next().
        data_left_ = e.size;
        padding_left_ = padding(e.size);
        return std::optional<Entry>(std::move(e));
    }
}

Result<std::size_t> Reader::read_data(std::span<std::uint8_t> buffer) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, buffer.size()));
    // Returns 0 once the entry's data is used up, or for an empty buffer. Data that ends early is
    // an error.
    if (len == 0) return 0;
    if (auto r = read_exact(buffer.first(len)); !r) return std::unexpected(std::move(r.error()));
    data_left_ -= len;
    return len;
}

}  // namespace vqt_crypt::tar
