/*
 * Handles combo keys and a chunked ChaCha20-Poly1305 stream on top of libsodium. A combo key is 32
 * cipher-key bytes followed by a 7-byte nonce prefix, carried as Base64 text that is strictly
 * validated before libsodium decodes it. Stream builds each chunk's nonce from the prefix, a
 * big-endian position and a last-chunk flag, so reordered, dropped or appended chunks fail to
 * authenticate. encrypt_v1 seals 1000-byte plaintext chunks into 1016-byte sealed chunks.
 * decrypt_v1 measures the input by seeking and reads it in 1016-byte chunks, opening the chunk
 * that reaches the end as the last one.
 */
#include "vqt_crypt/src/encryption.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

namespace vqt_crypt::encryption {

namespace {

// Fixed messages that say only which step failed.
constexpr char ENCRYPTION_FAILURE[] = "encryption failure";
constexpr char DECRYPTION_FAILURE[] = "decryption failure";
constexpr char DECRYPTION_FAILURE_LAST[] = "decryption failure, last chunk";
// 39 raw bytes, which unpadded Base64 writes as exactly 52 characters (39 / 3 × 4).
constexpr std::size_t COMBO_KEY_SIZE = KEY_SIZE + NONCE_PREFIX_SIZE;
// Decrypted payloads grow past this as needed; reserving more up front would trust the file size.
constexpr std::size_t MAX_UP_FRONT_RESERVE = 64u << 20;

// Picks the fastest cipher implementations; safe to call from any thread.
void init_sodium() {
    static std::atomic<bool> done{false};
    // Acquire pairs with the release store below, so a thread that sees done as true also sees
    // what sodium_init set up before it.
    if (!done.load(std::memory_order_acquire)) {
        [[maybe_unused]] const int rc = sodium_init();
        done.store(true, std::memory_order_release);
    }
}

// Serves the 1016-byte chunk reads from large reads of the underlying file.
class BufferedSource {
public:
    // A 64 KiB buffer lets one read of the underlying source serve about 64 of the 1016-byte
    // chunks.
    explicit BufferedSource(ByteSource& inner) : inner_(inner), buffer_(64 * 1024) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) {
        // The buffer is refilled only once fully used. An error leaves pos_ and len_ as they were,
        // and an inner read of 0 bytes makes this read return 0, signalling the end.
        if (pos_ == len_) {
            auto n = inner_.read(buffer_);
            if (!n) return n;
            pos_ = 0;
            len_ = *n;
        }
        // This never returns more than is buffered, so a request can come back short at a refill
        // boundary; callers loop until full or 0.
        const std::size_t n = std::min(out.size(), len_ - pos_);
        std::memcpy(out.data(), buffer_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    ByteSource& inner_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

}  // namespace

// Each copy wipes its own arrays, so no destroyed ComboKey leaves key bytes behind.
ComboKey::~ComboKey() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(nonce_prefix.data(), nonce_prefix.size());
}

Result<void> os_random(std::span<std::uint8_t> out) {
    // getrandom may return fewer bytes than asked, so the loop continues from wherever the last
    // call stopped.
    while (!out.empty()) {
        // Blocks until the kernel pool is seeded; never hands out unseeded bytes.
        ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            // A call interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return std::unexpected(Error::last_os().context("OS random source failed"));
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Two separate requests to the source; the ComboKey destructor wipes the raw bytes on every return
// path, including failures.
Result<std::string> generate_combo_key(RandomSource random) {
    ComboKey key;
    if (auto r = random(key.key); !r) return std::unexpected(std::move(r.error()));
    if (auto r = random(key.nonce_prefix); !r) return std::unexpected(std::move(r.error()));
    return encode_combo_key(key);
}

std::string encode_combo_key(const ComboKey& key) {
    // Key then prefix, 39 bytes; the text buffer has 53 places because sodium_bin2base64 writes a
    // terminating NUL after the 52 characters.
    std::array<std::uint8_t, COMBO_KEY_SIZE> raw{};
    std::copy(key.key.begin(), key.key.end(), raw.begin());
    std::copy(key.nonce_prefix.begin(), key.nonce_prefix.end(), raw.begin() + KEY_SIZE);
    std::array<char, COMBO_KEY_TEXT_SIZE + 1> text{};
    sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    // Both staging buffers are wiped, so only the returned string holds the key text.
    sodium_memzero(raw.data(), raw.size());
    std::string out(text.data(), COMBO_KEY_TEXT_SIZE);
    sodium_memzero(text.data(), text.size());
    return out;
}

namespace {

constexpr char BAD_LENGTH_OR_PADDING[] = "Invalid Base64 key: invalid length, padding or trailing bits";

// Only the standard alphabet; the URL-safe '-' and '_' count as invalid characters.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The standard alphabet and padding, checked here: the Base64 decoder alone lets bytes outside the
// alphabet through (each of 0x80-0xFF reads as '/'), so many texts would name one key.
std::optional<Error> check_base64(std::string_view text) {
    // data ends at the first non-alphabet character and end at the first character after any run
    // of '='. For "AA=A", data is 2 and end is 3, so the text is rejected at offset 2, the
    // misplaced '='.
    std::size_t data = 0;
    while (data < text.size() && is_base64_char(text[data])) ++data;
    std::size_t end = data;
    while (end < text.size() && text[end] == '=') ++end;
    // Padding anywhere but at the end is itself the first wrong character.
    if (end != text.size())
        return Error(fmt::format("Invalid Base64 key: invalid character at offset {}", end == data ? end : data));
    // For example, "AA==" gives data 2 and padding 2, which equals 4 − 2, so it is accepted;
    // "AAA==" gives padding 2 where 4 − 3 = 1 is needed, so it is rejected.
    const std::size_t padding = end - data;
    if (padding == 0) {
        // One leftover character carries only 6 bits, which cannot form a byte, so an unpadded
        // length of 4n+1 can never be valid.
        if (data % 4 == 1) return Error(BAD_LENGTH_OR_PADDING);
        return std::nullopt;
    }
    // Padding only where a final quantum is short.
    if (data % 4 == 0) return Error(fmt::format("Invalid Base64 key: invalid character at offset {}", data));
    if (padding != 4 - data % 4) return Error(BAD_LENGTH_OR_PADDING);
    return std::nullopt;
}

}  // namespace

// A text with no '=' anywhere is decoded as unpadded and any other as padded, and check_base64 has
// already confirmed the padding fits.
Result<ComboKey> decode_combo_key(std::string_view text) {
    if (auto bad = check_base64(text)) return std::unexpected(std::move(*bad));
    // Padding is optional; when present it must be canonical.
    const int variant = text.find('=') == std::string_view::npos ? sodium_base64_VARIANT_ORIGINAL_NO_PADDING
                                                                  : sodium_base64_VARIANT_ORIGINAL;
    // Room for any decoded length: for the usual 52 characters this is 52 / 4 × 3 + 3 = 42 bytes,
    // at least the 39 needed.
    std::vector<std::uint8_t> raw(text.size() / 4 * 3 + 3);
    std::size_t raw_len = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &raw_len, &end, variant);
    // end marks where the decoder stopped; stopping before the end of the text is reported as an
    // invalid character at that offset.
    const auto stop = static_cast<std::size_t>(end - text.data());
    std::optional<Error> error;
    if (stop != text.size()) {
        error = Error(fmt::format("Invalid Base64 key: invalid character at offset {}", stop));
    } else if (rc != 0) {
        error = Error(BAD_LENGTH_OR_PADDING);
    } else if (raw_len < COMBO_KEY_SIZE) {
        error = Error("Key is too short");
    }
    ComboKey key;
    if (!error) {
        std::copy_n(raw.begin(), KEY_SIZE, key.key.begin());
        std::copy_n(raw.begin() + KEY_SIZE, NONCE_PREFIX_SIZE, key.nonce_prefix.begin());
    }
    // The decoded bytes are wiped whether or not an error occurred, so every return leaves raw
    // zeroed.
    sodium_memzero(raw.data(), raw.size());
    if (error) return std::unexpected(std::move(*error));
    return key;
}

// Detached mode writes the ciphertext at out and the tag right after it at out + plaintext.size(),
// giving the sealed-chunk layout of ciphertext followed by tag.
void aead_seal(std::span<const std::uint8_t, KEY_SIZE> key, std::span<const std::uint8_t, NONCE_SIZE> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    init_sodium();
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), &tag_len, plaintext.data(),
                                                       plaintext.size(), aad.data(), aad.size(), nullptr,
                                                       nonce.data(), key.data());
}

bool aead_open(std::span<const std::uint8_t, KEY_SIZE> key, std::span<const std::uint8_t, NONCE_SIZE> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
    // Without 16 bytes there is no tag to check, so it fails before touching out.
    if (sealed.size() < TAG_SIZE) return false;
    init_sodium();
    // The last 16 bytes are the tag; everything before them is ciphertext.
    const std::size_t len = sealed.size() - TAG_SIZE;
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), len, sealed.data() + len,
                                                           aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
        // A rejected chunk leaves no partial plaintext in out.
        sodium_memzero(out, len);
        return false;
    }
    return true;
}

std::array<std::uint8_t, NONCE_SIZE> chunk_nonce(std::span<const std::uint8_t, NONCE_PREFIX_SIZE> prefix,
                                                 std::uint32_t position, bool last) {
    // Bytes 0–6 hold the prefix, bytes 7–10 the position and byte 11 the flag; position 258 gives
    // bytes 7–10 of 00 00 01 02.
    std::array<std::uint8_t, NONCE_SIZE> nonce{};
    std::copy(prefix.begin(), prefix.end(), nonce.begin());
    nonce[7] = static_cast<std::uint8_t>(position >> 24);
    nonce[8] = static_cast<std::uint8_t>(position >> 16);
    nonce[9] = static_cast<std::uint8_t>(position >> 8);
    nonce[10] = static_cast<std::uint8_t>(position);
    nonce[11] = last ? 1 : 0;
    return nonce;
}

Result<void> Stream::seal_next(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    // Stops before the position can wrap to 0 and reuse a nonce already used for chunk 0.
    if (position_ == UINT32_MAX) return brennovar::fail(ENCRYPTION_FAILURE);
    aead_seal(key_.key, chunk_nonce(key_.nonce_prefix, position_, false), {}, plaintext, out);
    ++position_;
    return {};
}

Result<void> Stream::seal_last(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    // The last chunk does not advance the position, since nothing may follow it.
    aead_seal(key_.key, chunk_nonce(key_.nonce_prefix, position_, true), {}, plaintext, out);
    return {};
}

Result<void> Stream::open_next(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
    if (position_ == UINT32_MAX) return brennovar::fail(DECRYPTION_FAILURE);
    if (!aead_open(key_.key, chunk_nonce(key_.nonce_prefix, position_, false), {}, sealed, out))
        return brennovar::fail(DECRYPTION_FAILURE);
    ++position_;
    return {};
}

Result<void> Stream::open_last(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
    if (!aead_open(key_.key, chunk_nonce(key_.nonce_prefix, position_, true), {}, sealed, out))
        return brennovar::fail(DECRYPTION_FAILURE_LAST);
    return {};
}

Result<void> encrypt_v1(std::string key, std::span<const std::uint8_t> plaintext, ByteSink& writer) {
    // The key arrives by value so this copy can be wiped; the wipe happens before the decode
    // result is checked, so failure paths wipe too.
    auto combo = decode_combo_key(key);
    sodium_memzero(key.data(), key.size());
    if (!combo) return std::unexpected(std::move(combo.error()));
    Stream stream(*combo);
    std::array<std::uint8_t, CHUNK_SIZE> sealed;
    std::size_t offset = 0;
    // Runs at least once, so an empty plaintext still becomes one sealed last chunk of 16 bytes.
    // For 2500 bytes, the chunks are 1000, 1000 and a last 500, written as 1016, 1016 and 516
    // bytes. For exactly 2000 bytes, the second chunk is the last one and no empty chunk follows.
    do {
        const std::size_t len = std::min(PLAINTEXT_CHUNK_SIZE, plaintext.size() - offset);
        const auto chunk = plaintext.subspan(offset, len);
        offset += len;
        const bool last = offset == plaintext.size();
        auto r = last ? stream.seal_last(chunk, sealed.data()) : stream.seal_next(chunk, sealed.data());
        if (!r) return r;
        if (auto w = writer.write_all(std::span(sealed.data(), len + TAG_SIZE)); !w) return w;
    } while (offset < plaintext.size());
    return {};
}

Result<std::vector<std::uint8_t>> decrypt_v1(std::string key, ByteSource& reader) {
    auto combo = decode_combo_key(key);
    sodium_memzero(key.data(), key.size());
    if (!combo) return std::unexpected(std::move(combo.error()));

    // Measures from the current position to the end, then seeks back; if the end lies before the
    // start, remaining is 0.
    auto start = reader.seek(SeekFrom::Current, 0);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = reader.seek(SeekFrom::End, 0);
    if (!end) return std::unexpected(std::move(end.error()));
    if (auto back = reader.seek(SeekFrom::Start, static_cast<std::int64_t>(*start)); !back)
        return std::unexpected(std::move(back.error()));
    std::uint64_t remaining = *end > *start ? *end - *start : 0;

    Stream stream(*combo);
    BufferedSource input(reader);
    std::vector<std::uint8_t> plaintext;
    // Capacity is capped at 64 MiB, and larger outputs grow during decryption.
    plaintext.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, MAX_UP_FRONT_RESERVE)));
    std::array<std::uint8_t, CHUNK_SIZE> buffer;
    for (;;) {
        std::size_t filled = 0;
        // Keeps reading until a full 1016-byte chunk is filled or the input ends, because
        // BufferedSource can return short reads.
        while (filled < buffer.size()) {
            auto n = input.read(std::span(buffer).subspan(filled));
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) break;
            filled += *n;
        }
        // The chunk that brings remaining to 0 is the last one. For 2548 bytes (1016 + 1016 +
        // 516), the third chunk is opened as last; for 2032 bytes, the second, full chunk is.
        remaining -= std::min<std::uint64_t>(filled, remaining);
        const auto sealed = std::span<const std::uint8_t>(buffer.data(), filled);
        const std::size_t old = plaintext.size();
        // A fragment shorter than a tag adds no room, and open then fails because it is too short.
        plaintext.resize(old + (filled > TAG_SIZE ? filled - TAG_SIZE : 0));
        // Empty input reaches here with filled 0 and fails in open_last, since there is no tag to
        // check.
        if (remaining == 0) {
            if (auto r = stream.open_last(sealed, plaintext.data() + old); !r) return std::unexpected(std::move(r.error()));
            return plaintext;
        }
        if (auto r = stream.open_next(sealed, plaintext.data() + old); !r) return std::unexpected(std::move(r.error()));
    }
}

}  // namespace vqt_crypt::encryption
