// The combo key and the chunked ChaCha20-Poly1305 stream (STREAM, big-endian 32-bit counter)
// that seals a report archive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vqt_crypt/src/io.hpp"

namespace vqt_crypt::encryption {

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t NONCE_PREFIX_SIZE = 7;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t PLAINTEXT_CHUNK_SIZE = 1000;
inline constexpr std::size_t CHUNK_SIZE = PLAINTEXT_CHUNK_SIZE + TAG_SIZE;
// Length of the Base64 text of a combo key.
inline constexpr std::size_t COMBO_KEY_TEXT_SIZE = 52;

// Cipher key and nonce prefix; wiped when destroyed.
struct ComboKey {
    std::array<std::uint8_t, KEY_SIZE> key{};
    std::array<std::uint8_t, NONCE_PREFIX_SIZE> nonce_prefix{};
    ComboKey() = default;
    ComboKey(const ComboKey&) = default;
    ComboKey& operator=(const ComboKey&) = default;
    ~ComboKey();
};

// Fills the buffer from a random source or fails.
using RandomSource = Result<void> (*)(std::span<std::uint8_t> out);

// The kernel's random source (getrandom(2)); fails rather than fall back to anything weaker.
Result<void> os_random(std::span<std::uint8_t> out);

// A fresh combo key text: 32 random key bytes, then 7 random nonce-prefix bytes in a second request.
Result<std::string> generate_combo_key(RandomSource random = os_random);

// Unpadded standard Base64 of key then prefix: always 52 characters.
std::string encode_combo_key(const ComboKey& key);

// Standard Base64; bytes after the 39th are ignored. Errors never quote the text.
Result<ComboKey> decode_combo_key(std::string_view text);

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce; out receives ciphertext then the 16-byte tag.
void aead_seal(std::span<const std::uint8_t, KEY_SIZE> key, std::span<const std::uint8_t, NONCE_SIZE> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext, std::uint8_t* out);
// Returns false when the tag does not verify; out (sealed.size() - 16 bytes) is then left zeroed.
[[nodiscard]] bool aead_open(std::span<const std::uint8_t, KEY_SIZE> key,
                             std::span<const std::uint8_t, NONCE_SIZE> nonce, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> sealed, std::uint8_t* out);

// Nonce of chunk `position`: prefix, position big-endian, last-chunk flag.
std::array<std::uint8_t, NONCE_SIZE> chunk_nonce(std::span<const std::uint8_t, NONCE_PREFIX_SIZE> prefix,
                                                 std::uint32_t position, bool last);

// One direction of the stream. Non-last chunks advance the position; at most 2^32 - 1 of them
// may precede the last chunk, after which a further non-last chunk fails.
class Stream {
public:
    explicit Stream(const ComboKey& key, std::uint32_t position = 0) : key_(key), position_(position) {}
    // out must hold plaintext.size() + TAG_SIZE bytes.
    Result<void> seal_next(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
    Result<void> seal_last(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
    // out must hold sealed.size() - TAG_SIZE bytes; sealed shorter than a tag fails.
    Result<void> open_next(std::span<const std::uint8_t> sealed, std::uint8_t* out);
    Result<void> open_last(std::span<const std::uint8_t> sealed, std::uint8_t* out);
    [[nodiscard]] std::uint32_t position() const { return position_; }

private:
    ComboKey key_;
    std::uint32_t position_;
};

// Seals the plaintext chunk by chunk and writes each sealed chunk to the writer at once.
// Does not flush. An empty plaintext is sealed as one empty last chunk.
Result<void> encrypt_v1(std::string key, std::span<const std::uint8_t> plaintext, ByteSink& writer);

// Opens everything from the reader's position to its end; returns no plaintext unless every chunk opens.
Result<std::vector<std::uint8_t>> decrypt_v1(std::string key, ByteSource& reader);

}  // namespace vqt_crypt::encryption
