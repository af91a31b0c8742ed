/*
 * Builds the encrypted report archive and unpacks it. ArchiverV1 turns each added file into a tar
 * header, data and zero padding, holding the tar stream in 1 MiB chunks until it passes
 * stream_beyond, after which a streaming zstd context compresses chunks as they arrive. finish()
 * then appends the end-of-archive blocks, ends the single zstd frame and writes the magic and the
 * encrypted bytes through a BufferedSink. Any number of add_file calls precede one finish().
 * unpack checks the magic, decrypts the whole payload, decodes it through ZstdInput into a
 * tar::Reader, and an Extractor writes each entry beneath the target directory.
 */
#include "vqt_crypt/src/lib.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams: the level's own parameters
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "vqt_crypt/src/tar.hpp"

namespace vqt_crypt {

namespace {

// Two all-zero blocks end the tar stream, and tar::Reader::next stops at the first all-zero header
// it meets. ZERO_BLOCK supplies the padding that fills each entry's data up to a block boundary.
constexpr std::array<std::uint8_t, 2 * tar::BLOCK_SIZE> END_OF_ARCHIVE{};
constexpr std::array<std::uint8_t, tar::BLOCK_SIZE> ZERO_BLOCK{};

// Appends zstd's text for the error code to the caller's description, as "what: name".
Error zstd_error(std::size_t code, const char* what) {
    return Error(fmt::format("{}: {}", what, ZSTD_getErrorName(code)));
}

// Entries for `size` positions: the bits of the largest one, at least the tables' minimum.
unsigned log_for(std::uint64_t size) {
    // Counts up to the smallest power of two not below size, stopping at 63 bits, then raises the
    // result to ZSTD_HASHLOG_MIN. For 4,000,000 bytes, 2^21 = 2,097,152 is too small and 2^22 =
    // 4,194,304 is not, so the result is 22; exactly 1,048,576 gives 20.
    unsigned bits = 0;
    while (bits < 63 && (std::uint64_t{1} << bits) < size) ++bits;
    return std::max<unsigned>(bits, ZSTD_HASHLOG_MIN);
}

// The level's match tables, no larger than the bytes they index and than MAX_HASH_LOG and
// MAX_CHAIN_LOG: at the top level a 4 MB report would otherwise get 32 MiB of tables and an
// archive of unknown size 90 MiB, written beside a program that may fit its memory limit
// only just, while the compressed bytes grow by 1 % at most. The level, its window and its
// search stay as they are.
Result<void> size_tables(ZSTD_CCtx* ctx, int level, unsigned long long size) {
    // The level's parameters tuned for this size hint; only hashLog and chainLog are taken from
    // them.
    const ZSTD_compressionParameters level_params = ZSTD_getCParams(level, size, 0);
    // An unknown size gives 64, above both caps, so only the level's value and the MAX_* limit
    // decide.
    const unsigned size_log = size == ZSTD_CONTENTSIZE_UNKNOWN ? 64 : log_for(size);
    const auto set = [&](ZSTD_cParameter p, unsigned level_value, unsigned most) -> Result<void> {
        // Each table log is the smallest of the level's value, the size's bits and the cap. A
        // 4,000,000-byte tar gives size_log 22, so hashLog ends at 20 or below, whatever the level
        // asks.
        const unsigned v = std::min({level_value, size_log, most});
        if (std::size_t rc = ZSTD_CCtx_setParameter(ctx, p, static_cast<int>(v)); ZSTD_isError(rc))
            return std::unexpected(zstd_error(rc, "failed to set up zstd compressor"));
        return {};
    };
    if (auto r = set(ZSTD_c_hashLog, level_params.hashLog, MAX_HASH_LOG); !r) return r;
    return set(ZSTD_c_chainLog, level_params.chainLog, MAX_CHAIN_LOG);
}

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // A moved-from Fd holds -1, so only one object ever closes the descriptor.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; this object then closes nothing.
    int release() { return std::exchange(fd_, -1); }
    // Ignores close's result. write_file closes its output itself through release() where a
    // failing close must be reported.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Gathers the magic and the 1016-byte sealed chunks into large writes; flush() pushes out the rest.
class BufferedSink final : public ByteSink {
public:
    // inner_ is borrowed and must outlive this sink. The buffer is reserved once and reused after
    // each drain.
    explicit BufferedSink(ByteSink& inner) : inner_(inner) { buffer_.reserve(CAPACITY); }
    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        // Draining before appending keeps the bytes in order whenever the new bytes would overflow
        // the buffer.
        if (buffer_.size() + bytes.size() > CAPACITY) {
            if (auto r = drain(); !r) return r;
        }
        // The buffer is always empty here. A write of at least CAPACITY bytes either overflowed
        // and was drained above or found the buffer empty, so it goes straight through without a
        // copy.
        if (bytes.size() >= CAPACITY) return inner_.write_all(bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<void> flush() override {
        if (auto r = drain(); !r) return r;
        return inner_.flush();
    }

private:
    static constexpr std::size_t CAPACITY = 64 * 1024;
    // The buffer is cleared even when the inner write fails, so a later call never repeats those
    // bytes. An empty buffer still forwards an empty write.
    Result<void> drain() {
        auto r = inner_.write_all(buffer_);
        buffer_.clear();
        return r;
    }
    ByteSink& inner_;
    std::vector<std::uint8_t> buffer_;
};

// The decrypted payload read back as one byte stream through a zstd streaming decoder.
class ZstdInput final : public tar::Input {
public:
    // The compressed bytes are borrowed, not copied, and must stay alive while this input is read.
    // out_ holds one decoder output block, which read() hands out in pieces.
    explicit ZstdInput(std::span<const std::uint8_t> compressed)
        : dctx_(ZSTD_createDCtx()), in_{compressed.data(), compressed.size(), 0}, out_(ZSTD_DStreamOutSize()) {
        // A frame may declare any window up to 2 GiB, and the decoder would reserve it.
        if (dctx_ != nullptr && ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, MAX_WINDOW_LOG))) {
            // With a null context every read() fails with the creation error, rather than decoding
            // without the window limit.
            ZSTD_freeDCtx(dctx_);
            dctx_ = nullptr;
        }
    }
    ~ZstdInput() override { ZSTD_freeDCtx(dctx_); }
    ZstdInput(const ZstdInput&) = delete;
    ZstdInput& operator=(const ZstdInput&) = delete;

    // First hands out what is left of the last output block. Only when that is used up does the
    // loop feed the decoder more input; a call that consumed input but produced no output simply
    // goes round again.
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (dctx_ == nullptr) return brennovar::fail("failed to create zstd decompressor");
        while (out_pos_ == out_len_) {
            if (in_.pos == in_.size) {
                // Input ran out, which is a clean end only if the last decoder call reported the
                // frame complete. A truncated or empty payload is therefore an error, not a short
                // archive.
                if (!frame_done_) return brennovar::fail("incomplete zstd frame");
                return 0;
            }
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(dctx_, &out, &in_);
            if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc, "zstd decompression failed"));
            // zstd returns 0 once a frame is fully decoded and flushed.
            frame_done_ = rc == 0;
            out_pos_ = 0;
            out_len_ = out.pos;
        }
        const std::size_t len = std::min(buffer.size(), out_len_ - out_pos_);
        std::memcpy(buffer.data(), out_.data() + out_pos_, len);
        out_pos_ += len;
        return len;
    }

private:
    ZSTD_DCtx* dctx_;
    ZSTD_inBuffer in_;
    std::vector<std::uint8_t> out_;
    std::size_t out_pos_ = 0;
    std::size_t out_len_ = 0;
    bool frame_done_ = false;
};

// Writes entries below one directory without ever leaving it: every component is opened relative
// to its parent's descriptor without following symbolic links, and files are renamed into place.
class Extractor {
public:
    // root_ is the extraction directory opened by the caller; buffer_ is the 64 KiB copy buffer
    // reused for every file.
    explicit Extractor(Fd root) : root_(std::move(root)), buffer_(64 * 1024) {}

    Result<void> extract(tar::Reader& reader, const tar::Entry& entry) {
        if (entry.kind == tar::Entry::Kind::Other) return {};  // links and devices are never created
        std::vector<std::string_view> parts;
        std::string_view name = entry.name;
        std::size_t start = 0;
        // Splits the name on '/', dropping empty and "." components. The loop runs once more with
        // start == size, so the last component is seen: "a//./b/" gives parts a and b.
        while (start <= name.size()) {
            const std::size_t end = std::min(name.find('/', start), name.size());
            const std::string_view part = name.substr(start, end - start);
            // An entry with a ".." component is skipped whole, and extraction goes on.
            if (part == "..") return {};
            if (!part.empty() && part != ".") parts.push_back(part);
            start = end + 1;
        }
        // A name such as "./" names nothing and is skipped.
        if (parts.empty()) return {};
        const bool is_dir = entry.kind == tar::Entry::Kind::Directory;
        // A directory entry opens, and creates, all its components. A file opens only its parents,
        // since the last part is the file name.
        auto parent = open_dirs(std::span(parts).first(is_dir ? parts.size() : parts.size() - 1));
        if (!parent) return std::unexpected(std::move(parent.error()).context(fmt::format("failed to unpack {}", name)));
        // Directories are made with mode 0777 less the umask and keep their current times; only
        // files get the entry's mtime.
        if (is_dir) return {};
        if (auto r = write_file(reader, entry, parent->get(), std::string(parts.back())); !r)
            return std::unexpected(std::move(r.error()).context(fmt::format("failed to unpack {}", name)));
        return {};
    }

private:
    // Opens (creating when missing) each directory in turn; a symbolic link is an error, never followed.
    Result<Fd> open_dirs(std::span<const std::string_view> dirs) {
        // Starts from a duplicate of root_, so the returned Fd can be closed without closing
        // root_. With no components, the duplicate itself is returned as the parent.
        Fd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (current.get() < 0) return std::unexpected(Error::last_os());
        for (std::string_view dir : dirs) {
            const std::string component(dir);
            // O_NOFOLLOW with O_DIRECTORY makes a symbolic link or a non-directory component fail
            // instead of being traversed.
            int fd = ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Only a missing component is created. EEXIST is accepted when something appeared
            // between the open and the mkdirat, and the second open uses the same flags, so
            // whatever appeared must still be a real directory.
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST)
                    return std::unexpected(Error::last_os());
                fd = ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) return std::unexpected(Error::last_os());
            // Assigning closes the previous level's descriptor; only the deepest one survives.
            current = Fd(fd);
        }
        return current;
    }

    // Writes the data to a fresh temporary file in the parent directory, sets its times, closes it
    // and renames it to final_name, so the final name only ever appears complete.
    Result<void> write_file(tar::Reader& reader, const tar::Entry& entry, int parent, const std::string& final_name) {
        std::string temp;
        Fd file;
        // O_EXCL never reuses an existing file or opens through a link. On EEXIST the next counter
        // value is tried, up to 100 names in all.
        for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
            temp = fmt::format(".unpack-{}-{}.part", ::getpid(), counter_++);
            file = Fd(::openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            // Any other open error ends the entry at once.
            if (file.get() < 0 && errno != EEXIST) return std::unexpected(Error::last_os());
        }
        if (file.get() < 0) return std::unexpected(Error::os(EEXIST));

        // Closes and removes the temporary file so no partial file stays behind. The unlink result
        // is ignored, because the error returned is the one that caused the failure.
        auto fail = [&](Error e) -> Result<void> {
            file.reset();
            ::unlinkat(parent, temp.c_str(), 0);
            return std::unexpected(std::move(e));
        };
        // FileRef only borrows the descriptor; file still owns and closes it.
        FileRef out(file.get());
        for (;;) {
            // read_data returns 0 once the entry's data is consumed, which ends the copy.
            auto n = reader.read_data(buffer_);
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) break;
            if (auto w = out.write_all(std::span(buffer_).first(*n)); !w) return fail(std::move(w.error()));
        }
        // Access and modification times both become the entry's mtime in whole seconds. The clamp
        // keeps a parsed value above INT64_MAX from wrapping when converted to the signed time_t.
        const auto seconds = static_cast<std::time_t>(std::min<std::uint64_t>(entry.mtime, INT64_MAX));
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        if (::futimens(file.get(), times) != 0) return fail(Error::last_os());
        // release() hands the descriptor to close, so fail() cannot close it twice, since its
        // reset then finds -1. An error reported by close counts as a failed write.
        if (::close(file.release()) != 0) return fail(Error::last_os());
        // Replaces whatever sat there (a file, a link to elsewhere) without writing through it.
        if (::renameat(parent, temp.c_str(), parent, final_name.c_str()) != 0) return fail(Error::last_os());
        return {};
    }

    Fd root_;
    std::vector<std::uint8_t> buffer_;
    // Shared by every file of this extraction, so temporary names never repeat within it.
    std::uint64_t counter_ = 0;
};

}  // namespace

// Reads the realtime clock in milliseconds with a fractional part: tv_sec 2 and tv_nsec
// 500,000,000 give 2500.0. The result of clock_gettime is not checked, and ts starts zeroed.
double wall_clock_millis() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Defined here because the header only forward-declares the context type.
void ArchiverV1::CCtxFree::operator()(ZSTD_CCtx_s* ctx) const { ZSTD_freeCCtx(ctx); }

// Always returns an archiver; no step here can fail.
Result<ArchiverV1> ArchiverV1::create(ByteSink& output, std::string key, MillisClock clock, Compression compression) {
    return ArchiverV1(output, std::move(key), clock, compression);
}

ArchiverV1::ArchiverV1(ByteSink& output, std::string key, MillisClock clock, Compression compression)
    : key_(std::move(key)), compression_(compression), writer_(&output), clock_(clock) {}

// The source is left with usable_ false and zero sizes, so any add or finish on a moved-from
// archiver fails.
ArchiverV1::ArchiverV1(ArchiverV1&& other) noexcept
    : key_(std::move(other.key_)),
      compression_(other.compression_),
      chunks_(std::move(other.chunks_)),
      tar_size_(std::exchange(other.tar_size_, 0)),
      stream_(std::move(other.stream_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      writer_(other.writer_),
      clock_(other.clock_),
      usable_(std::exchange(other.usable_, false)) {}

// Wipes whatever key bytes remain; after finish() the key has been moved into encrypt_v1.
ArchiverV1::~ArchiverV1() { sodium_memzero(key_.data(), key_.size()); }

Result<void> ArchiverV1::append(std::span<const std::uint8_t> bytes) {
    // Once streaming, bytes bypass the chunks and go straight to the compressor.
    if (stream_) return stream(bytes, false);
    while (!bytes.empty()) {
        const std::size_t offset = static_cast<std::size_t>(tar_size_ % CHUNK);
        // A new chunk is allocated only when the tar stream exactly fills every existing chunk,
        // for example at tar_size_ 0 with no chunks, or at 1,048,576 with one. Its bytes start
        // uninitialised; only the first tar_size_ bytes of the chunks are ever read.
        if (offset == 0 && tar_size_ / CHUNK == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK));
        // Copies up to the end of the current chunk, so a large span spills across as many new
        // chunks as it needs.
        const std::size_t n = std::min(bytes.size(), CHUNK - offset);
        std::memcpy(chunks_.back().get() + offset, bytes.data(), n);
        tar_size_ += n;
        bytes = bytes.subspan(n);
    }
    // Checked after the whole span is copied. A 10 MiB file added under the default 4 MiB
    // threshold is buffered in full, and start_streaming then compresses it and everything before
    // it.
    if (tar_size_ > compression_.stream_beyond) return start_streaming();
    return {};
}

// From here on the size is unknown: the frame carries none, and the tables are those of the level.
Result<void> ArchiverV1::start_streaming() {
    // The streaming context gets no pledged size, so the frame header carries none. Its tables are
    // the streaming level's, capped at MAX_HASH_LOG and MAX_CHAIN_LOG.
    std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return brennovar::fail("failed to create zstd compressor");
    if (std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, compression_.streaming_level);
        ZSTD_isError(rc))
        return std::unexpected(zstd_error(rc, "failed to set up zstd compressor"));
    if (auto r = size_tables(cctx.get(), compression_.streaming_level, ZSTD_CONTENTSIZE_UNKNOWN);
        !r)
        return r;
    // stream_ must be set before the loop, because stream() compresses through it.
    stream_ = std::move(cctx);
    buffer_.resize(INITIAL_BUFFER_SIZE);
    // left tracks the bytes still held in chunks, so the last, partly filled chunk is cut to its
    // real length. Each chunk is freed as soon as it is compressed.
    std::uint64_t left = tar_size_;
    for (auto& chunk : chunks_) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
        left -= n;
        if (auto r = stream({chunk.get(), n}, false); !r) return r;
        chunk.reset();
    }
    chunks_.clear();
    chunks_.shrink_to_fit();
    return {};
}

Result<void> ArchiverV1::stream(std::span<const std::uint8_t> bytes, bool end) {
    // In continue mode the call ends once zstd has taken all the input. In end mode it repeats
    // until zstd returns 0, meaning the frame is complete and flushed into buffer_.
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    const ZSTD_EndDirective mode = end ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
        reserve_output(ZSTD_CStreamOutSize());
        ZSTD_outBuffer out{buffer_.data() + used_, buffer_.size() - used_, 0};
        const std::size_t rc = ZSTD_compressStream2(stream_.get(), &out, &in, mode);
        // used_ advances before the error check, so bytes written by a failing call are still
        // counted.
        used_ += out.pos;
        if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc, "zstd compression failed"));
        if (end ? rc == 0 : in.pos == in.size) return {};
    }
}

void ArchiverV1::reserve_output(std::size_t at_least) {
    // Grows to double the size or to what is needed, whichever is larger. A 1,000,000-byte buffer
    // with 5,000 bytes free and a request for 20,000 becomes 2,000,000 bytes.
    if (buffer_.size() - used_ < at_least) buffer_.resize(std::max(buffer_.size() * 2, used_ + at_least));
}

Result<void> ArchiverV1::do_add_file(std::string_view path, std::span<const std::uint8_t> data) {
    // usable_ is false after finish() or after a failed append.
    if (!usable_) return brennovar::fail("archive is already finished or broken");
    // Every entry gets the clock's time at the moment it is added.
    const std::uint64_t mtime = tar::mtime_from_millis(clock_());
    // The path is checked here and the size in file_header, both before any byte is appended, so a
    // refused file leaves the archive usable.
    if (auto r = tar::validate_path(path); !r) return r;
    auto header = tar::file_header(path, data.size(), mtime);
    if (!header) return std::unexpected(std::move(header.error()));
    auto r = append(*header);
    if (r) r = append(data);
    if (r) r = append(std::span(ZERO_BLOCK).first(tar::padding(data.size())));
    if (!r) usable_ = false;  // the stream holds part of an entry
    return r;
}

// One frame whose header carries the content size: the compressor sizes its tables and window
// for what is really there, which for a small report is a small fraction of what an unknown size
// takes. Large archives are cut into jobs that worker threads compress side by side.
Result<void> ArchiverV1::compress_all() {
    // The context is freed when it leaves scope, on success and on every error.
    std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return brennovar::fail("failed to create zstd compressor");
    ZSTD_CCtx* ctx = cctx.get();
    const std::uint64_t size = tar_size_;
    // jobs counts how many min_job_bytes fit in the stream; worker threads are used only when at
    // least two fit, capped by compression_.workers. At 4,000,000 bytes with 1 MiB jobs there are
    // 3 jobs, so a limit of 4 yields 3 workers and the default of 1 stays single-threaded. A
    // min_job_bytes of 0 means no workers.
    const std::uint64_t jobs = compression_.min_job_bytes ? size / compression_.min_job_bytes : 0;
    const unsigned workers = jobs >= 2 ? static_cast<unsigned>(std::min<std::uint64_t>(compression_.workers, jobs)) : 0;
    auto set = [&](ZSTD_cParameter p, int v) -> Result<void> {
        if (std::size_t rc = ZSTD_CCtx_setParameter(ctx, p, v); ZSTD_isError(rc))
            return std::unexpected(zstd_error(rc, "failed to set up zstd compressor"));
        return {};
    };
    if (auto r = set(ZSTD_c_compressionLevel, COMPRESSION_LEVEL); !r) return r;
    if (auto r = size_tables(ctx, COMPRESSION_LEVEL, size); !r) return r;
    if (workers > 1) {
        // Jobs share an eighth of the window with their predecessor, not all of it: loading the whole
        // window again costs each job as much as compressing it (and with the default full overlap
        // a small archive is compressed one job after another, no faster than on one thread).
        const std::uint64_t job = (size + workers - 1) / workers;
        if (auto r = set(ZSTD_c_nbWorkers, static_cast<int>(workers)); !r) return r;
        if (auto r = set(ZSTD_c_jobSize, static_cast<int>(std::min<std::uint64_t>(job, 512u << 20))); !r) return r;
        if (auto r = set(ZSTD_c_overlapLog, 6); !r) return r;
    }
    // The pledged size is the whole tar stream. It is written into the frame header, and zstd
    // reports an error if the input fed does not match it.
    if (std::size_t rc = ZSTD_CCtx_setPledgedSrcSize(ctx, size); ZSTD_isError(rc))
        return std::unexpected(zstd_error(rc, "failed to set up zstd compressor"));

    // A small archive reserves only its compression bound and a larger one INITIAL_BUFFER_SIZE;
    // reserve_output grows the buffer as needed.
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ZSTD_compressBound(size), INITIAL_BUFFER_SIZE)));
    std::uint64_t left = size;
    // Feeds one chunk per pass, and the pass that uses up the last bytes ends the frame. Passing
    // the last chunk only happens when there are no chunks at all, and then an empty input ends
    // the frame.
    for (std::size_t i = 0;; ++i) {
        const std::size_t n = i < chunks_.size() ? static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK)) : 0;
        left -= n;
        const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{n ? chunks_[i].get() : nullptr, n, 0};
        for (;;) {
            reserve_output(ZSTD_CStreamOutSize());
            ZSTD_outBuffer out{buffer_.data() + used_, buffer_.size() - used_, 0};
            const std::size_t rc = ZSTD_compressStream2(ctx, &out, &in, mode);
            used_ += out.pos;
            if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc, "zstd compression failed"));
            if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) break;
        }
        // Each chunk is freed once compressed, so the input's memory shrinks as the compressed
        // buffer grows.
        if (i < chunks_.size()) chunks_[i].reset();  // compressed: no longer needed
        if (mode == ZSTD_e_end) break;
    }
    chunks_.clear();
    chunks_.shrink_to_fit();
    return {};
}

Result<void> ArchiverV1::finish() && {
    if (!usable_) return brennovar::fail("archive is already finished or broken");
    // Cleared first, so a second finish() and any failure below leave the archiver refusing
    // further use.
    usable_ = false;
    // This append may itself cross stream_beyond and switch to streaming, so stream_ is tested
    // only after it.
    if (auto r = append(END_OF_ARCHIVE); !r) return r;
    if (stream_) {
        auto r = stream({}, true);
        // The context is freed whether or not ending the frame succeeded.
        stream_.reset();
        if (!r) return r;
    } else if (auto r = compress_all(); !r) {
        return r;
    }
    // Groups the magic and the encrypted output into large writes on the borrowed sink.
    BufferedSink out(*writer_);
    if (auto r = out.write_all(MAGIC_V1); !r) return r;
    // The key moves into encrypt_v1; only the used part of buffer_ is encrypted.
    if (auto r = encryption::encrypt_v1(std::move(key_), std::span(buffer_).first(used_), out); !r) return r;
    // Releases the compressed buffer's memory, not just its contents.
    buffer_ = {};
    used_ = 0;
    return out.flush();
}

Result<void> unpack(std::string key, ByteSource& reader, const std::filesystem::path& directory) {
    std::array<std::uint8_t, MAGIC_V1.size()> magic{};
    // A file shorter than the magic fails with read_exact's error, not UNRECOGNIZABLE_ARCHIVE.
    if (auto r = read_exact(reader, magic); !r) {
        // The key is wiped on every path that does not hand it on to unpack_v1.
        sodium_memzero(key.data(), key.size());
        return r;
    }
    if (magic == MAGIC_V1) return unpack_v1(std::move(key), reader, directory);
    sodium_memzero(key.data(), key.size());
    return brennovar::fail(UNRECOGNIZABLE_ARCHIVE);
}

Result<void> unpack_v1(std::string key, ByteSource& reader, const std::filesystem::path& directory) {
    // The whole payload is decrypted before the target directory is even opened.
    auto payload = encryption::decrypt_v1(std::move(key), reader);
    if (!payload) return std::unexpected(std::move(payload.error()));

    // Extractor resolves every entry relative to this descriptor.
    Fd root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return std::unexpected(Error::last_os());

    // input borrows the decrypted payload, which lives until the function returns.
    ZstdInput input(*payload);
    tar::Reader tar_reader(input);
    Extractor extractor(std::move(root));
    // Loops until next() reports the end. An error stops extraction and leaves entries already
    // written in place. Entries the extractor skips have their data discarded by the following
    // next().
    for (;;) {
        auto entry = tar_reader.next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) return {};
        if (auto r = extractor.extract(tar_reader, **entry); !r) return r;
    }
}

}  // namespace vqt_crypt
