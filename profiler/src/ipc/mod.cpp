/*
 * Frames messages between a child process and the top-level process, and handles the sockets that
 * carry them. Each frame is a header of a 32-bit payload length and a zero word, followed by the
 * payload. Requests to a child carry a bare command id, and an empty payload means "not taken".
 * Messages from a child start with a variant index: 0 for a memory update, 1 for a sampling
 * response. FrameReader collects received bytes in a sliding buffer and cuts frames from it, and
 * write_all sends a whole buffer, waiting up to an optional deadline. The rest tracks descriptors
 * for closing in forked children and creates, listens on, and connects to Unix sockets.
 */
#include "ipc/mod.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "util/fd.hpp"

namespace brennovar::ipc {

namespace enc = util::encoding;

// ECONNRESET and EPIPE name the peer going away. EBADF and ENOTSOCK mean the number no longer
// names our socket (Lost). Everything else is Other, and the OS message is kept in every case.
IoError IoError::from_errno(int err) {
    Kind kind = Kind::Other;
    if (err == ECONNRESET) kind = Kind::ConnectionReset;
    else if (err == EPIPE) kind = Kind::BrokenPipe;
    else if (err == EBADF || err == ENOTSOCK) kind = Kind::Lost;
    return IoError{kind, Error::os(err).message()};
}

// Lost is left out on purpose: a descriptor the program closed under us is reported apart from the
// peer ending the connection, while a truncated read counts as closed.
bool is_connection_closed(const IoError& e) {
    return e.kind == IoError::Kind::ConnectionReset || e.kind == IoError::Kind::BrokenPipe ||
           e.kind == IoError::Kind::UnexpectedEof;
}

// ------------------------------------------------------------------- encoding

namespace {

// Reserves the header, returns where it starts; `finish_frame` fills it in.
std::size_t begin_frame(std::vector<std::uint8_t>& out) {
    std::size_t at = out.size();
    // resize zero-fills the reserved header bytes, and the payload is appended after them.
    out.resize(at + FRAME_HEADER_SIZE);
    return at;
}

void finish_frame(std::vector<std::uint8_t>& out, std::size_t at) {
    // For example, a request frame begun at offset 0 ends with the vector at 16 bytes, so length =
    // 16 - 0 - 8 = 8.
    std::uint64_t length = out.size() - at - FRAME_HEADER_SIZE;
    // Our own messages are far below the cap; a larger one is a bug, not input.
    BRENNOVAR_ASSERT(length <= MAX_FRAME_PAYLOAD, "an inter-process message exceeds the frame size limit");
    // The header words are copied in host byte order; both ends must run on the same host.
    std::uint32_t header[2] = {static_cast<std::uint32_t>(length), 0};
    std::memcpy(out.data() + at, header, sizeof header);
}

}  // namespace

// The payload is only the 8-byte id, with no variant tag; decode_message_to_child tells it from
// NotTaken by the payload being non-empty.
void append_request_frame(std::vector<std::uint8_t>& out, const RunCommandInChild& request) {
    std::size_t at = begin_frame(out);
    std::uint8_t id[8];
    std::memcpy(id, &request.command_id, 8);
    out.insert(out.end(), id, id + 8);
    finish_frame(out, at);
}

// A header with an empty payload; the decoder maps an empty payload to NotTaken.
void append_not_taken_frame(std::vector<std::uint8_t>& out) { finish_frame(out, begin_frame(out)); }

Result<void> append_update_frame(std::vector<std::uint8_t>& out, const memory::api::TrackingCommandEnum& command) {
    // The command is encoded into a separate encoder first, so a failed encode returns before a
    // header is reserved and leaves `out` untouched.
    enc::Encoder e;
    e.variant(0);
    if (auto r = memory::api::encode(e, command); !r) return r;
    std::size_t at = begin_frame(out);
    out.insert(out.end(), e.buffer().begin(), e.buffer().end());
    finish_frame(out, at);
    return {};
}

void append_response_frame(std::vector<std::uint8_t>& out, std::uint64_t command_id,
                           const performance::ProcessPerformanceSample& sample) {
    enc::Encoder e;
    e.variant(1);
    e.u64(command_id);
    performance::encode(e, sample);
    std::size_t at = begin_frame(out);
    out.insert(out.end(), e.buffer().begin(), e.buffer().end());
    finish_frame(out, at);
}

namespace {

// A truncated payload becomes UnexpectedEof, which is_connection_closed treats as a closed
// connection; any other decode failure becomes InvalidData.
IoError decode_error(const Error& e) {
    for (const auto& m : e.chain())
        if (m == enc::UNEXPECTED_END) return IoError{IoError::Kind::UnexpectedEof, e.full()};
    return IoError{IoError::Kind::InvalidData, e.full()};
}

}  // namespace

IoResult<RunCommandInChild> decode_request(std::span<const std::uint8_t> payload) {
    enc::Decoder d(payload);
    auto id = d.u64();
    if (!id) return std::unexpected(decode_error(id.error()));
    return RunCommandInChild{*id};
}

IoResult<MessageToChild> decode_message_to_child(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return MessageToChild(NotTaken{});
    auto request = decode_request(payload);
    if (!request) return std::unexpected(request.error());
    return MessageToChild(*request);
}

IoResult<MessageFromChild> decode_message_from_child(std::span<const std::uint8_t> payload) {
    enc::Decoder d(payload);
    auto index = d.variant(2);
    if (!index) return std::unexpected(decode_error(index.error()));
    // Index 0 is an update. Any other index that variant(2) accepts is read as a response: an id
    // followed by a sample.
    if (*index == 0) {
        auto command = memory::api::decode_tracking_command(d);
        if (!command) return std::unexpected(decode_error(command.error()));
        return MessageFromChild(UpdateFromChild{std::move(*command)});
    }
    auto id = d.u64();
    if (!id) return std::unexpected(decode_error(id.error()));
    auto sample = performance::decode_process_performance_sample(d);
    if (!sample) return std::unexpected(decode_error(sample.error()));
    return MessageFromChild(Response{*id, std::move(*sample)});
}

// -------------------------------------------------------------------- framing

void FrameReader::make_room(std::size_t wanted) {
    // Once every byte has been consumed, writing restarts at the front, so no move is needed.
    if (start_ == end_) start_ = end_ = 0;
    if (buffer_.size() - end_ >= wanted) return;
    // Unread bytes are moved to the front before growing. Example: with size 100, start 60, end 90
    // and 20 wanted, only 10 bytes are free, so 30 bytes move, end becomes 30 and 70 bytes are
    // free.
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // Growth at least doubles the buffer. Example: size 100, end 30, 200 wanted gives max(200,
    // 230) = 230.
    if (buffer_.size() - end_ < wanted) buffer_.resize(std::max(buffer_.size() * 2, end_ + wanted));
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    make_room(bytes.size());
    std::memcpy(buffer_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

// Capacity above 256 KiB is released only when nothing is unread, so one burst of large frames
// does not hold its memory afterwards.
void FrameReader::shrink_when_empty() {
    constexpr std::size_t KEPT = 256 * 1024;
    if (start_ != end_ || buffer_.capacity() <= KEPT) return;
    std::vector<std::uint8_t>().swap(buffer_);
    start_ = end_ = 0;
}

// EINTR retries. EAGAIN sets would_block and returns 0, so a caller can tell it from data; a
// zero-byte read is end of stream.
IoResult<std::size_t> read_into(int fd, std::span<std::uint8_t> into, bool& would_block) {
    would_block = false;
    for (;;) {
        iovec iov{into.data(), into.size()};
        // Room for up to 64 descriptors passed over the socket. Every one received is closed at
        // once, and MSG_CMSG_CLOEXEC keeps them from an exec in between.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                would_block = true;
                return 0;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The descriptor count comes from the control message length minus its header.
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                ::close(passed);
            }
        }
        // End of stream is checked only after the descriptor loop, so descriptors arriving with
        // the last read are still closed.
        if (n == 0) return std::unexpected(IoError{IoError::Kind::UnexpectedEof, "could not read"});
        return static_cast<std::size_t>(n);
    }
}

IoResult<std::size_t> FrameReader::read_some(int fd, bool& would_block) {
    // At least 64 KiB is kept free before each read.
    make_room(64 * 1024);
    auto n = read_into(fd, std::span(buffer_.data() + end_, buffer_.size() - end_), would_block);
    if (n) end_ += *n;
    return n;
}

// Returns nullopt until a whole header and payload are buffered. The span points into buffer_, so
// it is valid only until the next feed or read_some, which may move or resize it.
IoResult<std::optional<std::span<const std::uint8_t>>> FrameReader::next_payload() {
    std::size_t have = end_ - start_;
    if (have < FRAME_HEADER_SIZE) return std::nullopt;
    std::uint32_t length;
    std::memcpy(&length, buffer_.data() + start_, 4);
    // An oversized announced length is rejected now rather than waited for.
    if (auto r = check_length(length); !r) return std::unexpected(r.error());
    // The buffer grows with what arrives, not with what a header announces.
    if (have - FRAME_HEADER_SIZE < length) return std::nullopt;
    std::span<const std::uint8_t> payload(buffer_.data() + start_ + FRAME_HEADER_SIZE, length);
    // start_ moves past the frame before returning, so the next call sees the following frame.
    start_ += FRAME_HEADER_SIZE + length;
    return payload;
}

// ---------------------------------------------------------------------- I/O

IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                         std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t* written) {
    // `written` is filled on every exit, failures included, so a caller knows how much went out.
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    std::size_t done = 0;
    auto finish = [&](IoResult<void> r) {
        if (written) *written = done;
        return r;
    };
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return finish(std::unexpected(IoError{IoError::Kind::WriteZero, "could not send"}));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return finish(std::unexpected(IoError::from_errno(errno)));
        // With no deadline, poll waits without limit. The remaining time is rounded up, so 0.3 ms
        // left polls for 1 ms instead of 0.
        int timeout_ms = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return finish(std::unexpected(IoError{IoError::Kind::TimedOut, "timed out sending"}));
            timeout_ms = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLOUT, 0};
        // Only poll errors are acted on; the loop then retries send, which reports the socket's
        // real state.
        if (::poll(&p, 1, timeout_ms) < 0 && errno != EINTR)
            return finish(std::unexpected(IoError::from_errno(errno)));
    }
    return finish({});
}

namespace {

// Slots hold descriptor + 1; 0 is free. Lock-free, so the fork's child handler
// needs no lock that another thread may have held at fork time. The identity
// is written before the slot is published and read after.
// Every child connection the band has room for, and our own files.
constexpr std::size_t TRACKED_SLOTS = util::fd::MAX_CHILD_SLOTS + 2 * util::fd::OWN_SLOTS;
struct TrackedSlot {
    // 0 is free, -1 is claimed while the identity is written, and fd + 1 is published.
    std::atomic<int> fd{0};
    util::fd::Identity identity{};
};
constinit std::array<TrackedSlot, TRACKED_SLOTS> TRACKED{};
constinit std::atomic<bool> ATFORK_REGISTERED{false};

// Installed with pthread_atfork; it runs in the child right after a fork.
void close_in_forked_child() { close_tracked_descriptors(); }

// Returns false when the path does not fit. A filesystem path needs room for its terminating NUL,
// hence >=. For an abstract name, '@' takes the leading NUL's place: "@abc" leaves sun_path[0]
// zero, copies "abc" after it, and the length is the sun_path offset plus 4.
bool fill_address(const std::string& path, sockaddr_un& address, socklen_t& length) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (!path.empty() && path.front() == '@') {
        // Abstract: a leading NUL, and the length says where the name ends.
        if (path.size() > sizeof address.sun_path) return false;
        std::memcpy(address.sun_path + 1, path.data() + 1, path.size() - 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        return true;
    }
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = sizeof address;
    return true;
}

}  // namespace

void track_descriptor(int fd) {
    // Read first: a write would copy the page in every forked child's time.
    if (!ATFORK_REGISTERED.load(std::memory_order_acquire) && !ATFORK_REGISTERED.exchange(true, std::memory_order_acq_rel))
        ::pthread_atfork(nullptr, nullptr, close_in_forked_child);
    // The identity lets the forked child close this number only while it still names the same
    // file.
    auto identity = util::fd::identify(fd);
    if (!identity) return;
    for (auto& slot : TRACKED) {
        // A relaxed read skips busy slots cheaply; the compare-exchange decides which caller
        // claims a slot.
        if (slot.fd.load(std::memory_order_relaxed) != 0) continue;
        int expected = 0;
        // Claimed with -1 while the identity is written.
        if (!slot.fd.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) continue;
        slot.identity = *identity;
        slot.fd.store(fd + 1, std::memory_order_release);
        return;
    }
    // Full: this descriptor simply stays open in forked children.
}

// A claimed slot (-1) never matches, and forgetting an untracked number does nothing.
void forget_descriptor(int fd) {
    for (auto& slot : TRACKED) {
        int expected = fd + 1;
        if (slot.fd.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    }
}

void close_tracked_descriptors() {
    for (auto& slot : TRACKED) {
        int value = slot.fd.load(std::memory_order_acquire);
        if (value <= 0) continue;
        // The slot is cleared before closing. close_if_still compares identities, so a number
        // reused for another file stays open.
        slot.fd.store(0, std::memory_order_relaxed);
        util::fd::close_if_still(value - 1, slot.identity);
    }
}

// An abstract name starting with '@' is used as given. Otherwise one '/' is ensured and
// MEMORY_SOCKET is appended, for example "/tmp/x" becomes "/tmp/x/" + MEMORY_SOCKET.
std::string socket_path_in(const std::string& dir) {
    if (!dir.empty() && dir.front() == '@') return dir;
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    return path + MEMORY_SOCKET;
}

Result<int> listen_at(const std::string& socket_path) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!fill_address(socket_path, address, length))
        return fail("socket path is too long for a Unix socket: " + socket_path);
    (void)util::fd::quiet_floor();
    int fd = util::fd::quiet(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) return fail(Error::last_os());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // The error is taken before close, since close may change errno.
        Error error = Error::last_os();
        ::close(fd);
        return fail(std::move(error));
    }
    return fd;
}

std::string new_socket_name() {
    std::uint8_t random[12];
    std::size_t got = 0;
    // The loop retries EINTR and short reads, and stops on any other error or a zero return.
    while (got < sizeof random) {
        ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof random) {
        // No randomness: the process id and the clock still make it unique here.
        std::uint64_t fallback[2] = {static_cast<std::uint64_t>(::getpid()),
                                     static_cast<std::uint64_t>(
                                         std::chrono::steady_clock::now().time_since_epoch().count())};
        // Only the first 12 of the fallback's 16 bytes fit: the whole process id and 4 bytes of
        // the clock.
        std::memcpy(random, fallback, sizeof random);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name = "@brennovar-";
    // Each byte becomes two lowercase hex digits, high half first; 0x3c gives "3c".
    for (std::uint8_t b : random) {
        name += HEX[b >> 4];
        name += HEX[b & 15];
    }
    return name;
}

namespace {

// A close-on-exec stream socket in the own part of the band, and what it is.
// The program may close any number at any moment: the low number the socket
// is made at is closed only while it is still that socket.
std::optional<std::pair<int, util::fd::Identity>> new_socket() {
    (void)util::fd::quiet_floor();
    const int low = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (low < 0) return std::nullopt;
    const auto identity = util::fd::identify(low);
    // A number that no longer names a socket was closed and reused by the program, so it is left
    // alone.
    if (!identity || identity->type != S_IFSOCK) return std::nullopt;  // no longer ours: not ours to close
    // The socket is duplicated into the own band, and the low number is closed only if it is still
    // this socket.
    const int fd = util::fd::quiet_dup(low);
    util::fd::close_if_still(low, *identity);
    if (fd < 0) return std::nullopt;
    if (!util::fd::still(fd, *identity)) return std::nullopt;
    return std::make_pair(fd, *identity);
}

}  // namespace

// Optional outputs: `unreachable` receives ECONNREFUSED or ENOENT instead of adding the
// ended-process note, `lost` is set when the descriptor vanished, and `taken` is set when the peer
// was refused.
Result<int> connect_to(const std::string& socket_path, int* unreachable, pid_t listener, bool* lost, bool* taken) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!fill_address(socket_path, address, length))
        return fail("socket path is too long for a Unix socket: " + socket_path);
    if (lost != nullptr) *lost = false;
    if (taken != nullptr) *taken = false;
    const auto closed = [&] {
        if (lost != nullptr) *lost = true;
        return fail(Error("the program closed the socket's descriptor while it was being connected")
                        .context("Couldn't connect to the top-level process's socket " + socket_path));
    };
    auto made = new_socket();
    // EMFILE and ENFILE are reported as OS errors; any other failure to make the socket is treated
    // as a lost descriptor.
    if (!made) return errno == EMFILE || errno == ENFILE ? fail(Error::last_os()) : closed();
    const auto [fd, identity] = *made;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        // The identity is checked before closing, so a number now owned by the program is never
        // closed.
        if (!util::fd::still(fd, identity)) return closed();
        ::close(fd);
        std::string reason = Error::os(err).message();
        if (err == ECONNREFUSED || err == ENOENT) {
            if (unreachable != nullptr)
                *unreachable = err;
            else
                reason += "; the top-level profiled process has ended";
        }
        return fail(Error(reason).context("Couldn't connect to the top-level process's socket " + socket_path));
    }
    // An abstract name can be taken by anyone once its owner has closed it.
    // What the kernel says is trusted only when it was said of our socket.
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    // SO_PEERCRED gives the uid and pid of the process that holds the listening end.
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0;
    if (!util::fd::still(fd, identity)) return closed();
    // The peer must run under this process's effective uid.
    if (!known || peer.uid != ::geteuid()) {
        ::close(fd);
        if (taken != nullptr) *taken = true;
        return fail("Refused to connect to the socket " + socket_path + ": it belongs to uid " +
                    std::to_string(peer.uid));
    }
    // A listener pid of 0 or less skips the process check.
    if (listener > 0 && peer.pid != listener) {
        ::close(fd);
        if (taken != nullptr) *taken = true;
        return fail("Refused to connect to the socket " + socket_path + ": it is held by process " +
                    std::to_string(peer.pid) + ", not by the top-level profiled process (pid " +
                    std::to_string(listener) + ")");
    }
    // The caller owns the returned descriptor.
    return fd;
}

}  // namespace brennovar::ipc
