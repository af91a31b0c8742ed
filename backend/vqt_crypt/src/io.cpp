/*
 * Provides POSIX file helpers for the byte-stream interfaces. FileRef wraps a descriptor it does
 * not own, retrying reads and writes interrupted by signals. NamedTempFile creates a visible file
 * and on destruction or reassignment unlinks and closes it. AnonymousTempFile prefers an O_TMPFILE
 * file with no name, and otherwise creates a file and unlinks it at once. Both temporary file
 * types honour TMPDIR only when it is an absolute path and fall back to /tmp.
 */
#include "vqt_crypt/src/io.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vqt_crypt {

// A source returning 0 before the buffer is full counts as a truncated input and fails rather than
// looping.
Result<void> read_exact(ByteSource& source, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto n = source.read(buffer);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return brennovar::fail("failed to fill whole buffer: unexpected end of file");
        buffer = buffer.subspan(*n);
    }
    return {};
}

Result<void> FileRef::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // write may accept only part of the bytes, so the loop continues with the rest.
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::last_os());
        }
        // A write of 0 bytes is treated as an error so the loop cannot spin forever.
        if (n == 0) return brennovar::fail("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Returns whatever one read gives, which may be short; 0 means end of file.
Result<std::size_t> FileRef::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(Error::last_os());
    }
}

Result<std::uint64_t> FileRef::seek(SeekFrom whence, std::int64_t offset) {
    // Maps SeekFrom to its lseek counterpart and returns the new absolute offset.
    int how = whence == SeekFrom::Start ? SEEK_SET : whence == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
    if (pos < 0) return std::unexpected(Error::last_os());
    return static_cast<std::uint64_t>(pos);
}

Result<NamedTempFile> NamedTempFile::create() {
    std::string dir = "/tmp";
    // A relative or empty TMPDIR is ignored in favour of /tmp.
    if (const char* env = ::getenv("TMPDIR"); env != nullptr && env[0] == '/') dir = env;
    std::string name = dir + "/.tmpvqt-XXXXXX";
    // mkostemp replaces the XXXXXX in name's own buffer, so name then holds the real path.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::last_os());
    return NamedTempFile(fd, std::filesystem::path(name));
}

// The source gives up its descriptor and path, so its destructor neither unlinks nor closes
// anything.
NamedTempFile::NamedTempFile(NamedTempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), file_(other.fd_) {
    other.fd_ = -1;
    other.path_.clear();
}

NamedTempFile& NamedTempFile::operator=(NamedTempFile&& other) noexcept {
    if (this != &other) {
        // This object's current file is unlinked and closed before it takes over the other's.
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        file_ = FileRef(fd_);
        other.fd_ = -1;
        other.path_.clear();
    }
    return *this;
}

NamedTempFile::~NamedTempFile() { release(); }

void NamedTempFile::release() {
    // A moved-from or already released object owns nothing.
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

Result<AnonymousTempFile> AnonymousTempFile::create() {
    std::string dir = "/tmp";
    if (const char* env = ::getenv("TMPDIR"); env != nullptr && env[0] == '/') dir = env;
    // O_TMPFILE opens an unnamed file inside the directory, which disappears when its last
    // descriptor closes.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return AnonymousTempFile(fd);
    // A file system without unnamed files: the name lives for two calls only.
    std::string name = dir + "/.tmpvqt-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::last_os());
    // The name is removed right away, so only the descriptor keeps the file alive; if that fails,
    // the descriptor is closed and the error returned.
    if (::unlink(name.c_str()) != 0) {
        auto error = Error::last_os();
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    return AnonymousTempFile(fd);
}

AnonymousTempFile::AnonymousTempFile(AnonymousTempFile&& other) noexcept : fd_(other.fd_), file_(other.fd_) {
    other.fd_ = -1;
    // The source's FileRef is also reset, so it no longer points at the moved descriptor.
    other.file_ = FileRef(-1);
}

AnonymousTempFile& AnonymousTempFile::operator=(AnonymousTempFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        file_ = FileRef(fd_);
        other.fd_ = -1;
        other.file_ = FileRef(-1);
    }
    return *this;
}

AnonymousTempFile::~AnonymousTempFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Reaches the open file through procfs, valid only while this object still holds its descriptor.
std::filesystem::path AnonymousTempFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace vqt_crypt
