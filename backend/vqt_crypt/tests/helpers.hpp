// Shared fixtures: in-memory sinks and sources, and independent readers (OpenSSL, libzstd, Python).
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vqt_crypt/src/encryption.hpp"
#include "vqt_crypt/src/io.hpp"

namespace vqt_crypt::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Parses pairs of hex digits with std::stoi in base 16, skipping spaces and newlines between
// pairs.
inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    // At least two characters must remain for a pair to be read.
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Deterministic filler; incompressible enough that the compressed archive spans many chunks.
inline Bytes noise(std::size_t n, std::uint32_t seed = 1) {
    Bytes out(n);
    // The +1 makes seed 0 start from 1 rather than zero, a state the xorshift steps would never
    // leave.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each output byte is the low byte of the state after one xorshift round, so equal seeds
        // give equal bytes.
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Collects every successful write into data and counts flush calls.
class VecSink final : public ByteSink {
public:
    // Fails every write after `ok_writes` successful ones.
    explicit VecSink(std::size_t ok_writes = SIZE_MAX) : ok_writes_(ok_writes) {}
    Result<void> write_all(std::span<const std::uint8_t> b) override {
        // writes_ stops advancing at the first failure, so that write and every later one fail
        // without appending.
        if (writes_ == ok_writes_) return brennovar::fail("disk on fire");
        ++writes_;
        data.insert(data.end(), b.begin(), b.end());
        return {};
    }
    Result<void> flush() override {
        ++flushes;
        return {};
    }
    Bytes data;
    int flushes = 0;

private:
    std::size_t ok_writes_;
    std::size_t writes_ = 0;
};

class MemSource final : public ByteSource {
public:
    explicit MemSource(Bytes d, std::size_t fail_read_after = SIZE_MAX) : data_(std::move(d)), fail_after_(fail_read_after) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // reads_ counts every call, the failing one included, so only the call with zero-based
        // index fail_after_ fails; with 1, the second read fails and a third would succeed.
        if (reads_++ == fail_after_) return brennovar::fail("cable unplugged");
        // Reading at or past the end returns 0.
        const std::size_t n = pos_ >= data_.size() ? 0 : std::min(buf.size(), data_.size() - pos_);
        if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    Result<std::uint64_t> seek(SeekFrom whence, std::int64_t off) override {
        // The target is not clamped; a position past the end simply makes later reads return 0.
        const std::int64_t base = whence == SeekFrom::Start ? 0 : whence == SeekFrom::Current ? pos_ : data_.size();
        pos_ = static_cast<std::size_t>(base + off);
        return pos_;
    }

private:
    Bytes data_;
    std::size_t pos_ = 0;
    std::size_t fail_after_;
    std::size_t reads_ = 0;
};

// ChaCha20-Poly1305 open through OpenSSL, so the format is checked against a second implementation.
inline std::optional<Bytes> openssl_open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed) {
    // Anything shorter than 16 bytes cannot hold a tag.
    if (sealed.size() < 16) return std::nullopt;
    const int len = static_cast<int>(sealed.size() - 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(len + 16);
    int n = 0, fin = 0;
    // The && chain stops at the first failing call. The IV length is set before the key and nonce
    // are installed. AAD is fed with a null output, and the tag is set before Final, which does
    // the verification.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
              EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + len)) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &fin) == 1;
    // The context is freed whether or not opening succeeded.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(len);
    return out;
}

struct RawKey {
    Bytes key;
    Bytes prefix;
};

// EXPECT_TRUE marks the test failed when the combo key does not decode.
inline RawKey raw_key(const std::string& combo) {
    auto k = encryption::decode_combo_key(combo);
    EXPECT_TRUE(k.has_value());
    return {Bytes(k->key.begin(), k->key.end()), Bytes(k->nonce_prefix.begin(), k->nonce_prefix.end())};
}

// Rebuilds the nonce independently of chunk_nonce. Each push_back converts to uint8_t and keeps
// the low 8 bits, so 0x0A0B0C0D appends 0A 0B 0C 0D, then the flag byte.
inline Bytes nonce_of(const RawKey& k, std::uint32_t i, bool last) {
    Bytes n = k.prefix;
    n.push_back(i >> 24);
    n.push_back(i >> 16);
    n.push_back(i >> 8);
    n.push_back(i);
    n.push_back(last ? 1 : 0);
    return n;
}

// Splits a sealed stream into chunks and opens each through OpenSSL; nothing on any failure.
inline std::optional<Bytes> openssl_decrypt_stream(const std::string& combo, const Bytes& stream) {
    const RawKey k = raw_key(combo);
    Bytes plain;
    std::size_t off = 0;
    std::uint32_t i = 0;
    // do-while opens one chunk even for an empty stream; that zero-length chunk fails in
    // openssl_open.
    do {
        // 1016 is 1000 plaintext bytes plus the 16-byte tag.
        const std::size_t len = std::min<std::size_t>(1016, stream.size() - off);
        // A slice is last exactly when it reaches the end, so a 2032-byte stream ends with a full
        // last chunk.
        const bool last = off + len == stream.size();
        auto p = openssl_open(k.key, nonce_of(k, i, last), {}, Bytes(stream.begin() + off, stream.begin() + off + len));
        if (!p) return std::nullopt;
        plain.insert(plain.end(), p->begin(), p->end());
        off += len;
        ++i;
    } while (off < stream.size());
    return plain;
}

// Decompresses with libzstd's one-shot decoder after checking that the input is exactly one frame.
inline std::optional<Bytes> zstd_single_frame(const Bytes& compressed) {
    // The size of the first frame must equal the whole input, which rejects trailing bytes and
    // second frames.
    if (ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()) != compressed.size()) return std::nullopt;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    Bytes out;
    Bytes buf(1 << 16);
    ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
    std::size_t rc = 1;
    // Keeps going while input remains or rc says the frame is not finished.
    while (in.pos < in.size || rc != 0) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        rc = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(rc)) {
            ZSTD_freeDCtx(d);
            return std::nullopt;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + o.pos);
        // No input left and no output produced while the frame is still incomplete means
        // truncation; the check at 500 then rejects it.
        if (in.pos == in.size && o.pos == 0 && rc != 0) break;
    }
    ZSTD_freeDCtx(d);
    if (rc != 0) return std::nullopt;
    return out;
}

inline Bytes zstd_compress(const Bytes& plain) {
    Bytes out(ZSTD_compressBound(plain.size()));
    // Level 3, into a buffer sized by ZSTD_compressBound.
    out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
    return out;
}

// "ZOR1" and the encryption of the given compressed payload.
inline Bytes seal_payload(const std::string& key, const Bytes& compressed) {
    VecSink sink;
    // The 4-byte magic comes first, then the encrypted stream.
    sink.data = {'Z', 'O', 'R', '1'};
    EXPECT_TRUE(encryption::encrypt_v1(key, compressed, sink).has_value());
    return sink.data;
}

// A tar header built field by field, independent of the code under test.
inline Bytes tar_header(std::string_view name, std::uint64_t size, std::uint64_t mtime, char type = '\0',
                        bool bad_checksum = false) {
    Bytes h(512, 0);
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    // Eleven zero-padded octal digits, e.g. size 1000 becomes 00000001750; byte 11 of each field
    // stays NUL from the zero fill.
    std::string s = fmt::format("{:011o}", size), m = fmt::format("{:011o}", mtime);
    std::memcpy(h.data() + 124, s.data(), 11);
    std::memcpy(h.data() + 136, m.data(), 11);
    h[156] = static_cast<std::uint8_t>(type);
    // Copying 8 bytes takes the literal's terminating NUL as well.
    std::memcpy(h.data() + 257, "ustar  ", 8);
    unsigned sum = 0;
    // The checksum is the sum of all 512 bytes, with the checksum field 148..155 counted as
    // spaces.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    // Off by one for the bad-header cases.
    if (bad_checksum) ++sum;
    std::string c = fmt::format("{:07o}", sum);
    // Seven octal digits; byte 155 stays 0.
    std::memcpy(h.data() + 148, c.data(), 7);
    return h;
}

inline void tar_append(Bytes& tar, std::string_view name, const Bytes& data, std::uint64_t mtime = 1'600'000'000,
                       char type = '\0') {
    Bytes h = tar_header(name, data.size(), mtime, type);
    tar.insert(tar.end(), h.begin(), h.end());
    tar.insert(tar.end(), data.begin(), data.end());
    // Pads the data to a multiple of 512: 1000 bytes get 24, 512 bytes get none.
    tar.resize(tar.size() + (512 - data.size() % 512) % 512, 0);
}

// Two zero blocks end the archive.
inline void tar_end(Bytes& tar) { tar.resize(tar.size() + 1024, 0); }

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "vqt-test-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside the buffer and creates the directory.
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline Bytes read_file(const std::filesystem::path& p) {
    FILE* f = std::fopen(p.c_str(), "rb");
    Bytes out;
    // A file that cannot be opened reads as empty.
    if (!f) return out;
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline void write_file(const std::filesystem::path& p, const Bytes& data) {
    FILE* f = std::fopen(p.c_str(), "wb");
    // ASSERT_NE returns from write_file on failure, so nothing is written.
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Relative paths of everything below a directory, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    // Directories are listed as well as files; sorting removes any dependence on traversal order.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Only standard output is captured, and a nonzero exit status fails the test.
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

}  // namespace vqt_crypt::testing
