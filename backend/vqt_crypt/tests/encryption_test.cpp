/*
 * Checks the chunked ChaCha20-Poly1305 stream format and the combo key codec against fixed vectors
 * and against OpenSSL as a second implementation. The AEAD primitive is tested alone first. Then
 * encrypt_v1 and decrypt_v1 run through the in-memory sink and source from the helpers, covering
 * chunk sizes, the nonce each chunk carries, the exact error text for each kind of damaged stream,
 * and counter exhaustion. The combo key tests drive generate_combo_key through injected entropy
 * functions and feed decode_combo_key valid and malformed Base64 text. KEY and the global request
 * log are the only state shared between tests.
 */
#include "vqt_crypt/src/encryption.hpp"

#include <gtest/gtest.h>

#include <set>

#include "helpers.hpp"

namespace vqt_crypt::encryption {
namespace {

using namespace vqt_crypt::testing;

// A fixed combo key: bytes 0..38.
const std::string KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";

TEST(Aead, Rfc8439VectorThroughOurLayerAndOpenSsl) {
    const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = from_hex("070000004041424344454647");
    const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plain = bytes_of(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.");
    const Bytes expected = from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");

    // aead_seal writes through a raw pointer and emits ciphertext followed by the tag, so the
    // buffer must hold plain.size() + TAG_SIZE bytes.
    Bytes sealed(plain.size() + TAG_SIZE);
    aead_seal(std::span<const std::uint8_t, KEY_SIZE>(key.data(), KEY_SIZE),
              std::span<const std::uint8_t, NONCE_SIZE>(nonce.data(), NONCE_SIZE), aad, plain, sealed.data());
    EXPECT_EQ(sealed, expected);
    // Opening the expected vector through OpenSSL confirms the vector itself, independently of our
    // layer.
    EXPECT_EQ(openssl_open(key, nonce, aad, expected), plain);

    Bytes opened(plain.size());
    EXPECT_TRUE(aead_open(std::span<const std::uint8_t, KEY_SIZE>(key.data(), KEY_SIZE),
                          std::span<const std::uint8_t, NONCE_SIZE>(nonce.data(), NONCE_SIZE), aad, expected,
                          opened.data()));
    EXPECT_EQ(opened, plain);
    Bytes forged = expected;
    // Flipping the low bit of the last byte alters the tag, so authentication must refuse the
    // whole message.
    forged.back() ^= 1;
    EXPECT_FALSE(aead_open(std::span<const std::uint8_t, KEY_SIZE>(key.data(), KEY_SIZE),
                           std::span<const std::uint8_t, NONCE_SIZE>(nonce.data(), NONCE_SIZE), aad, forged,
                           opened.data()));
}

TEST(Stream, ChunkNonceLayout) {
    const std::array<std::uint8_t, 7> prefix = {1, 2, 3, 4, 5, 6, 7};
    // The nonce is the 7-byte prefix, then the counter big-endian in bytes 7..10, then the last
    // flag in byte 11; 0x0A0B0C0D lands as 0A 0B 0C 0D.
    EXPECT_EQ(chunk_nonce(prefix, 0x0A0B0C0D, false),
              (std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 0x0A, 0x0B, 0x0C, 0x0D, 0}));
    EXPECT_EQ(chunk_nonce(prefix, 0, true), (std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 1}));
}

// Chunk boundaries: every chunk is checked against OpenSSL under the nonce it must carry.
TEST(Stream, ChunkBoundariesMatchOpenSsl) {
    // plain is the plaintext length; chunks lists the sealed chunk sizes expected, each at most
    // 1000 plaintext bytes plus a 16-byte tag.
    struct Case {
        std::size_t plain;
        std::vector<std::size_t> chunks;
    };
    // Traces: 0 bytes give one tag-only last chunk of 16; 1000 bytes fill a single 1016-byte last
    // chunk with no empty trailer; 1001 bytes spill one byte into a 17-byte last chunk.
    const Case cases[] = {
        {0, {16}},           {1, {17}},           {999, {1015}},           {1000, {1016}},
        {1001, {1016, 17}},  {2000, {1016, 1016}}, {2001, {1016, 1016, 17}},
    };
    const RawKey raw = raw_key(KEY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        // Seeding by length gives each case different content.
        const Bytes plain = noise(c.plain, static_cast<std::uint32_t>(c.plain));
        VecSink sink;
        ASSERT_TRUE(encrypt_v1(KEY, plain, sink).has_value());
        // encrypt_v1 must not flush the sink.
        EXPECT_EQ(sink.flushes, 0);
        std::size_t total = 0;
        for (auto n : c.chunks) total += n;
        ASSERT_EQ(sink.data.size(), total);

        Bytes joined;
        std::size_t off = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            // Only the final chunk may carry the last flag.
            const bool last = i + 1 == c.chunks.size();
            Bytes chunk(sink.data.begin() + off, sink.data.begin() + off + c.chunks[i]);
            // Stream chunks are sealed with empty associated data.
            auto p = openssl_open(raw.key, nonce_of(raw, static_cast<std::uint32_t>(i), last), {}, chunk);
            ASSERT_TRUE(p.has_value()) << "chunk " << i;
            // The same bytes must not open under the other flag.
            EXPECT_FALSE(openssl_open(raw.key, nonce_of(raw, static_cast<std::uint32_t>(i), !last), {}, chunk));
            joined.insert(joined.end(), p->begin(), p->end());
            off += c.chunks[i];
        }
        EXPECT_EQ(joined, plain);

        MemSource source(sink.data);
        auto back = decrypt_v1(KEY, source);
        ASSERT_TRUE(back.has_value()) << back.error().full();
        EXPECT_EQ(*back, plain);
    }
}

TEST(Stream, TamperingFailsWithItsError) {
    // 2500 bytes split as 1000, 1000 and 500, sealed to 1016 + 1016 + 516 = 2548.
    const Bytes plain = noise(2500);  // chunks of 1016, 1016 and 516 bytes
    VecSink sink;
    ASSERT_TRUE(encrypt_v1(KEY, plain, sink).has_value());
    const Bytes good = sink.data;
    ASSERT_EQ(good.size(), 2548u);
    auto other_key = generate_combo_key();
    ASSERT_TRUE(other_key.has_value());

    auto flip = [&](std::size_t at) {
        Bytes b = good;
        // Flips one bit of the byte at the given offset.
        b[at] ^= 0x10;
        return b;
    };
    auto cut = [&](std::size_t len) { return Bytes(good.begin(), good.begin() + len); };
    auto appended = [&](std::size_t n) {
        Bytes b = good;
        // Pads the stream with n bytes of 0xAB.
        b.resize(b.size() + n, 0xAB);
        return b;
    };
    Bytes swapped = good;
    // Swaps the first two 1016-byte chunks, so each is a valid chunk under the wrong counter.
    std::swap_ranges(swapped.begin(), swapped.begin() + 1016, swapped.begin() + 1016);

    // One-chunk stream for the key cases.
    VecSink small;
    // Ten bytes seal to a single 26-byte last chunk.
    ASSERT_TRUE(encrypt_v1(KEY, noise(10), small).has_value());

    struct Case {
        const char* what;
        Bytes stream;
        std::string key;
        // A ", last chunk" suffix appears when the failing chunk was being opened as the final
        // one.
        const char* error;
    };
    // Traces: flip(2026) lands in the second chunk's tag at 2016..2031. cut(1016) and cut(2032)
    // leave a full chunk at the end, which is then opened with the last flag and fails as a last
    // chunk. appended(600) makes the third region 1116 bytes, so its first 1016 open as a non-last
    // chunk under counter 2 and fail without the suffix. An empty stream is opened as a last
    // chunk.
    const Case cases[] = {
        {"bit in first chunk", flip(3), KEY, "decryption failure"},
        {"bit in a tag", flip(1016 + 1010), KEY, "decryption failure"},
        {"bit in last chunk", flip(2100), KEY, "decryption failure, last chunk"},
        {"cut at second boundary", cut(2032), KEY, "decryption failure, last chunk"},
        {"cut at first boundary", cut(1016), KEY, "decryption failure, last chunk"},
        {"cut inside last chunk", cut(2540), KEY, "decryption failure, last chunk"},
        {"one byte appended", appended(1), KEY, "decryption failure, last chunk"},
        {"a chunk appended", appended(600), KEY, "decryption failure"},
        {"chunks swapped", swapped, KEY, "decryption failure"},
        {"another key", good, *other_key, "decryption failure"},
        {"another key, one chunk", small.data, *other_key, "decryption failure, last chunk"},
        {"empty stream", {}, KEY, "decryption failure, last chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemSource source(c.stream);
        auto r = decrypt_v1(c.key, source);
        ASSERT_FALSE(r.has_value());
        // Each damaged stream must fail with exactly its listed text.
        EXPECT_EQ(r.error().full(), c.error);
    }
}

TEST(Stream, SixteenByteLastChunkOpensEmpty) {
    VecSink sink;
    ASSERT_TRUE(encrypt_v1(KEY, {}, sink).has_value());
    // An empty plaintext still yields one chunk, a bare 16-byte tag.
    ASSERT_EQ(sink.data.size(), 16u);
    MemSource source(sink.data);
    auto r = decrypt_v1(KEY, source);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}

TEST(Stream, DecryptsFromTheCurrentPosition) {
    VecSink sink;
    // Four bytes are already in the sink, so the stream starts at offset 4.
    sink.data = {'Z', 'O', 'R', '1'};
    const Bytes plain = noise(1500);
    ASSERT_TRUE(encrypt_v1(KEY, plain, sink).has_value());
    MemSource source(sink.data);
    // decrypt_v1 reads from the source's current position, so seeking past the prefix is all that
    // is needed.
    ASSERT_TRUE(source.seek(SeekFrom::Start, 4).has_value());
    auto r = decrypt_v1(KEY, source);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, plain);
}

TEST(Stream, CounterStopsBeforeWrapping) {
    auto key = decode_combo_key(KEY);
    ASSERT_TRUE(key.has_value());
    const RawKey raw = raw_key(KEY);
    // Starting at UINT32_MAX - 1 leaves exactly one counter for a non-last chunk before
    // UINT32_MAX.
    Stream enc(*key, UINT32_MAX - 1);
    Bytes a(16), b(16), last(16);
    // Empty plaintext makes seal_next write only the 16-byte tag.
    ASSERT_TRUE(enc.seal_next({}, a.data()).has_value());
    // The next non-last chunk would need counter UINT32_MAX, which is reserved for the last chunk,
    // so it is refused.
    auto refused = enc.seal_next({}, b.data());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().full(), "encryption failure");
    // seal_last still gets UINT32_MAX, as the nonce check below shows, so the refusal did not
    // advance the counter.
    ASSERT_TRUE(enc.seal_last({}, last.data()).has_value());
    EXPECT_TRUE(openssl_open(raw.key, nonce_of(raw, UINT32_MAX - 1, false), {}, a));
    EXPECT_TRUE(openssl_open(raw.key, nonce_of(raw, UINT32_MAX, true), {}, last));

    Stream dec(*key, UINT32_MAX - 1);
    // Empty chunks produce no plaintext; none only supplies a valid output address.
    std::uint8_t none = 0;
    EXPECT_TRUE(dec.open_next(a, &none).has_value());
    // A second open_next would also need UINT32_MAX and fails without the last-chunk suffix.
    EXPECT_EQ(dec.open_next(a, &none).error().full(), "decryption failure");
    EXPECT_TRUE(dec.open_last(last, &none).has_value());
}

TEST(Stream, WriteAndReadErrorsPassThrough) {
    // One write succeeds and every later one fails.
    VecSink sink(1);  // the second chunk's write fails
    auto w = encrypt_v1(KEY, noise(2500), sink);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().full(), "disk on fire");
    // Exactly one 1016-byte chunk arrived, so each chunk is its own write and the sink's error
    // comes back unchanged.
    EXPECT_EQ(sink.data.size(), 1016u);

    VecSink good;
    ASSERT_TRUE(encrypt_v1(KEY, noise(2500), good).has_value());
    // The first read succeeds and the second returns the source's error.
    MemSource source(good.data, 1);
    auto r = decrypt_v1(KEY, source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "cable unplugged");

    VecSink untouched;
    // The short key is rejected before anything is written.
    EXPECT_EQ(encrypt_v1("c2hvcnQ", noise(10), untouched).error().full(), "Key is too short");
    EXPECT_TRUE(untouched.data.empty());
}

TEST(ComboKey, GeneratedKeysAreFreshAndWellFormed) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        auto k = generate_combo_key();
        ASSERT_TRUE(k.has_value());
        // 32 key bytes plus 7 prefix bytes make 39, a multiple of 3, so Base64 gives 52 characters
        // with no padding.
        EXPECT_EQ(k->size(), 52u);
        EXPECT_EQ(k->find('='), std::string::npos);
        auto decoded = decode_combo_key(*k);
        ASSERT_TRUE(decoded.has_value());
        // Encoding the decoded key must reproduce the text.
        EXPECT_EQ(encode_combo_key(*decoded), *k);
        seen.insert(*k);
    }
    // Four distinct keys across four calls.
    EXPECT_EQ(seen.size(), 4u);
}

// Sizes of the entropy requests, in order; tests clear it before use.
std::vector<std::size_t> g_requests;
Result<void> counting_source(std::span<std::uint8_t> out) {
    g_requests.push_back(out.size());
    // The first request is filled with 0,1,2,… and later ones with 32+i, so requests of 32 then 7
    // give bytes 0..38, which is KEY.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(g_requests.size() == 1 ? i : 32 + i);
    return {};
}
Result<void> broken_source(std::span<std::uint8_t>) { return brennovar::fail("no entropy"); }
Result<void> breaks_second_time(std::span<std::uint8_t> out) {
    g_requests.push_back(out.size());
    // Only the second request fails, so a failure while filling the prefix must surface too.
    if (g_requests.size() == 2) return brennovar::fail("no entropy");
    return {};
}

TEST(ComboKey, KeyThenPrefixFromTwoRequestsAndFailureIsAnError) {
    g_requests.clear();
    auto k = generate_combo_key(counting_source);
    ASSERT_TRUE(k.has_value());
    // The key and the prefix are requested separately, key first.
    EXPECT_EQ(g_requests, (std::vector<std::size_t>{32, 7}));
    EXPECT_EQ(*k, KEY);

    auto broken = generate_combo_key(broken_source);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().full(), "no entropy");
    g_requests.clear();
    EXPECT_FALSE(generate_combo_key(breaks_second_time).has_value());
}

TEST(ComboKey, Decoding) {
    struct Case {
        std::string text;
        std::optional<std::string> error;  // nothing: decodes to bytes 0..38
    };
    // Decoding ignores bytes beyond the first 39 and takes padded or unpadded text. A decoded
    // length under 39 is "too short". Bad characters are reported by offset, and that includes '='
    // after a complete group, a NUL, or anything after padding. Nonzero trailing bits, a wrong
    // count of '=' or a single leftover character are length or padding errors.
    const Case cases[] = {
        {KEY, std::nullopt},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygp", std::nullopt},  // 42 bytes, tail ignored
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw==", std::nullopt},  // padded, 40 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj", "Key is too short"},     // 36 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "Key is too short"},         // 33 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "Key is too short"},          // 31 bytes + 2 bits
        {"", "Key is too short"},
        {"AAECAwQFBg*ICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm", "Invalid Base64 key: invalid character at offset 10"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCU-", "Invalid Base64 key: invalid character at offset 51"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm=", "Invalid Base64 key: invalid character at offset 52"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw", std::nullopt},  // 40 bytes, unpadded
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJx", "Invalid Base64 key: invalid length, padding or trailing bits"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw=", "Invalid Base64 key: invalid length, padding or trailing bits"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJ", "Invalid Base64 key: invalid length, padding or trailing bits"},
        {" AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm", "Invalid Base64 key: invalid character at offset 0"},
        // Bytes outside the alphabet, which the Base64 decoder alone would read as '/'.
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCU\x80", "Invalid Base64 key: invalid character at offset 51"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCU\xff", "Invalid Base64 key: invalid character at offset 51"},
        {"\xc3\xa9" "AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm", "Invalid Base64 key: invalid character at offset 0"},
        {std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm\0", 53), "Invalid Base64 key: invalid character at offset 52"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw=A", "Invalid Base64 key: invalid character at offset 54"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw===", "Invalid Base64 key: invalid length, padding or trailing bits"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJyg=", std::nullopt},  // 41 bytes, one '='
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto k = decode_combo_key(c.text);
        if (c.error) {
            ASSERT_FALSE(k.has_value());
            EXPECT_EQ(k.error().full(), *c.error);
        } else {
            ASSERT_TRUE(k.has_value()) << k.error().full();
            // The first 32 decoded bytes form the key, 0..31, and the next 7 the nonce prefix,
            // 32..38.
            for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(k->key[i], i);
            for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(k->nonce_prefix[i], 32 + i);
        }
    }
}

// One text, one key: no byte outside the alphabet may stand in for a character of it.
TEST(ComboKey, EveryByteOutsideTheAlphabetIsRefused) {
    // The standard Base64 alphabet without '=', so '-', '_' and '=' all count as outside it.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int accepted = 0;
    for (int b = 0; b < 256; ++b) {
        std::string text = KEY;
        // Offset 20 is mid-text, so no padding or trailing-bit rule can interfere.
        text[20] = static_cast<char>(b);
        if (decode_combo_key(text).has_value()) {
            ++accepted;
        } else if (alphabet.find(static_cast<char>(b)) == std::string::npos) {
            EXPECT_EQ(decode_combo_key(text).error().full(), "Invalid Base64 key: invalid character at offset 20") << b;
        }
    }
    // Together with the error checks above, 64 acceptances mean exactly the alphabet is accepted.
    EXPECT_EQ(accepted, 64);
}

}  // namespace
}  // namespace vqt_crypt::encryption
