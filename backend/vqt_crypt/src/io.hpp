// Byte sinks and sources the archive is written to and read from, and the file types behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "util/error.hpp"

namespace vqt_crypt {

using brennovar::Error;
using brennovar::Result;

// Anything the archive can be written to.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes every byte or fails; bytes written before a failure stay written.
    virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
    virtual Result<void> flush() = 0;
};

enum class SeekFrom { Start, Current, End };

// Anything the archive can be read back from; reading needs the total length, hence seeking.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at most buffer.size() bytes; 0 means end of file.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // Returns the new position from the start.
    virtual Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) = 0;
};

// Fills the whole buffer; a file that ends first is an error.
Result<void> read_exact(ByteSource& source, std::span<std::uint8_t> buffer);

// An open file descriptor used as sink and source; does not own the descriptor.
class FileRef final : public ByteSink, public ByteSource {
public:
    explicit FileRef(int fd) : fd_(fd) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    // Writes go straight to the descriptor, so there is nothing to push out.
    Result<void> flush() override { return {}; }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

// A new, uniquely named file created exclusively in the temporary directory ($TMPDIR, else /tmp),
// open for reading and writing; removed and closed when destroyed.
class NamedTempFile {
public:
    static Result<NamedTempFile> create();
    NamedTempFile(NamedTempFile&& other) noexcept;
    NamedTempFile& operator=(NamedTempFile&& other) noexcept;
    NamedTempFile(const NamedTempFile&) = delete;
    NamedTempFile& operator=(const NamedTempFile&) = delete;
    ~NamedTempFile();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] FileRef& file() { return file_; }

private:
    NamedTempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)), file_(fd) {}
    void release();

    int fd_ = -1;
    std::filesystem::path path_;
    FileRef file_{-1};
};

// A temporary file without a name, in the temporary directory ($TMPDIR, else
// /tmp), open for reading and writing: nothing is left behind however the
// process ends. Closed when destroyed.
class AnonymousTempFile {
public:
    static Result<AnonymousTempFile> create();
    AnonymousTempFile(AnonymousTempFile&& other) noexcept;
    AnonymousTempFile& operator=(AnonymousTempFile&& other) noexcept;
    AnonymousTempFile(const AnonymousTempFile&) = delete;
    AnonymousTempFile& operator=(const AnonymousTempFile&) = delete;
    ~AnonymousTempFile();

    // Opens the file anew, for as long as this object keeps it open.
    [[nodiscard]] std::filesystem::path path() const;
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] FileRef& file() { return file_; }

private:
    explicit AnonymousTempFile(int fd) : fd_(fd), file_(fd) {}

    int fd_ = -1;
    FileRef file_{-1};
};

}  // namespace vqt_crypt
