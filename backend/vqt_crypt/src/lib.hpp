// The report archive: the sink the report writers add files to, the archive file it produces
// ("ZOR1" then the encrypted zstd-compressed GNU tar stream), and the reader that unpacks it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "vqt_crypt/src/encryption.hpp"
#include "vqt_crypt/src/io.hpp"

struct ZSTD_CCtx_s;

namespace vqt_crypt {

inline constexpr std::array<std::uint8_t, 4> MAGIC_V1 = {'Z', 'O', 'R', '1'};
inline constexpr int COMPRESSION_LEVEL = 19;
// The largest window our compressor uses at that level (8 MiB); the reader refuses frames that ask for more.
inline constexpr int MAX_WINDOW_LOG = 23;
inline constexpr std::size_t INITIAL_BUFFER_SIZE = 1'000'000;
inline constexpr char UNRECOGNIZABLE_ARCHIVE[] = "Unrecognizable archive; perhaps it was corrupted somehow?";

// Where the report writers put their files; they never see the concrete type.
class Archiver {
public:
    virtual ~Archiver() = default;
    // Appends one file. The path is relative, slash-separated, without "..", at most 100 bytes;
    // a path that is not is refused before anything is appended.
    Result<void> add_file(std::string_view path, std::span<const std::uint8_t> data) { return do_add_file(path, data); }
    Result<void> add_file(std::string_view path, std::string_view data) {
        return do_add_file(path, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    }

protected:
    virtual Result<void> do_add_file(std::string_view path, std::span<const std::uint8_t> data) = 0;
};

// Milliseconds since the Unix epoch.
using MillisClock = double (*)();
double wall_clock_millis();

// How the archive is compressed: always one standard zstd frame.
struct Compression {
    // Compressor threads at most; archives smaller than two jobs are compressed on the calling thread.
    // One by default: each worker holds match tables of its own, and the report is written beside
    // the program, often in a container whose memory limit the program alone fits.
    unsigned workers = 1;
    std::size_t min_job_bytes = 1u << 20;
    // A tar stream that grows beyond this is compressed as it comes, at `streaming_level`, on the
    // calling thread: level 19 takes a second per 2 MB.
    std::size_t stream_beyond = 4u << 20;
    int streaming_level = 12;
};

// The compressor's match tables at most: 1 Mi hash and 2 Mi chain entries (12 MiB).
inline constexpr unsigned MAX_HASH_LOG = 20;
inline constexpr unsigned MAX_CHAIN_LOG = 21;

// Collects the tar stream in memory while it is small, so that finish() compresses it at
// COMPRESSION_LEVEL knowing its size; a larger one is compressed as files are added. Only the
// compressed bytes are kept, and finish() writes the output.
class ArchiverV1 final : public Archiver {
public:
    // The output is borrowed and must outlive the archiver; the key is the job's combo key text.
    static Result<ArchiverV1> create(ByteSink& output, std::string key, MillisClock clock = wall_clock_millis,
                                     Compression compression = {});

    ArchiverV1(ArchiverV1&& other) noexcept;
    ArchiverV1& operator=(ArchiverV1&&) = delete;
    ~ArchiverV1() override;

    // Ends the tar stream and the zstd frame, then writes "ZOR1", the encrypted stream, and flushes.
    // Consumes the archiver: later calls fail. After a failure the output holds a prefix of the archive.
    Result<void> finish() &&;

private:
    struct CCtxFree {
        void operator()(ZSTD_CCtx_s* ctx) const;
    };
    ArchiverV1(ByteSink& output, std::string key, MillisClock clock, Compression compression);
    Result<void> do_add_file(std::string_view path, std::span<const std::uint8_t> data) override;
    Result<void> append(std::span<const std::uint8_t> bytes);
    Result<void> compress_all();
    Result<void> start_streaming();
    Result<void> stream(std::span<const std::uint8_t> bytes, bool end);
    void reserve_output(std::size_t at_least);

    std::string key_;
    Compression compression_;
    // The tar stream in chunks of CHUNK bytes (the last one partly filled): no copy as it grows.
    static constexpr std::size_t CHUNK = 1u << 20;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::uint64_t tar_size_ = 0;
    std::unique_ptr<ZSTD_CCtx_s, CCtxFree> stream_;  // once the tar stream outgrew the buffer
    std::vector<std::uint8_t> buffer_;  // compressed bytes are buffer_[0, used_)
    std::size_t used_ = 0;
    ByteSink* writer_;
    MillisClock clock_;
    bool usable_ = true;  // false once finished, or after a compressor error left the stream half-written
};

// Reads an archive file from its start and extracts it into an existing directory.
// Nothing is extracted unless the whole encrypted stream authenticates.
Result<void> unpack(std::string key, ByteSource& reader, const std::filesystem::path& directory);

// The same, with the reader positioned right after the "ZOR1" magic.
Result<void> unpack_v1(std::string key, ByteSource& reader, const std::filesystem::path& directory);

}  // namespace vqt_crypt
