// What travels between a child process and the top-level process: the socket's
// name, the framing, the two message types, and the stream I/O both sides use.
//
// Frame: u32 payload length, u32 descriptor count (always 0 here), payload.
// Parent -> child: RunCommandInChild (payload: the u64 command id), or
//   NotTaken (an empty payload), sent just before the parent closes a
//   connection it will not serve.
// Child -> parent: MessageFromChild, u32 variant index then its data:
//   0 UpdateFromChild: one memory command in its own encoding;
//   1 Response: u64 command id, the process's performance sample.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "memory/api.hpp"
#include "performance/linux.hpp"
#include "performance/types.hpp"
#include "util/error.hpp"

namespace brennovar::ipc {

inline constexpr const char* MEMORY_SOCKET = "memory.sock";
inline constexpr std::size_t FRAME_HEADER_SIZE = 8;
// Far above any real message; a larger announced length is a broken peer.
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 64u << 20;

// A child's last update on a connection when it ends in order (its queue
// closed at exit): a Noop with this value. A connection that ends without it
// was lost, or its process exec'd or ended at once.
inline constexpr std::uint64_t GOODBYE = 0x676f6f64627965ull;

// A transport error: what went wrong, and whether it means the peer has gone.
struct IoError {
    // Lost: the descriptor is no longer ours (the program closed it, perhaps
    // reusing the number); nothing more may be done with it.
    // OverBudget: keeping more of an unfinished frame was refused. Refused: the
    // peer sent what no child sends (another command, another process's
    // records, a range beyond the address space).
    enum class Kind {
        ConnectionReset,
        BrokenPipe,
        UnexpectedEof,
        WriteZero,
        TimedOut,
        InvalidData,
        Lost,
        OverBudget,
        Refused,
        Other
    };
    Kind kind = Kind::Other;
    std::string text;

    static IoError from_errno(int err);
    Error to_error() const { return Error(text); }
};

// True exactly when the peer is gone: reset, broken pipe, or the stream ended
// (also in the middle of a frame).
bool is_connection_closed(const IoError& e);

template <class T>
using IoResult = std::expected<T, IoError>;

// The one command the parent runs in children: its own performance sample,
// read through the reader that the child keeps for the purpose.
struct GetCurrentProcessCallstacks {
    using Response = performance::ProcessPerformanceSample;
    Response call(performance::linux::ProcessInfoReader& system) const {
        return performance::ProcessPerformanceSample::current_process(system);
    }
};

struct RunCommandInChild {
    std::uint64_t command_id = 0;
    static RunCommandInChild new_(std::uint64_t id) { return RunCommandInChild{id}; }
    bool operator==(const RunCommandInChild&) const = default;
};

// The parent will not serve this connection: the child must not connect
// again. A connection that ends without it was closed by a program.
struct NotTaken {
    bool operator==(const NotTaken&) const = default;
};
using MessageToChild = std::variant<RunCommandInChild, NotTaken>;

struct UpdateFromChild {
    memory::api::TrackingCommandEnum command;
};
struct Response {
    std::uint64_t command_id = 0;
    performance::ProcessPerformanceSample response;
};
using MessageFromChild = std::variant<UpdateFromChild, Response>;

// Each appends one whole frame to `out`. A command that cannot be encoded
// (one that never leaves its process) fails and leaves `out` as it was.
void append_request_frame(std::vector<std::uint8_t>& out, const RunCommandInChild& request);
void append_not_taken_frame(std::vector<std::uint8_t>& out);
Result<void> append_update_frame(std::vector<std::uint8_t>& out, const memory::api::TrackingCommandEnum& command);
void append_response_frame(std::vector<std::uint8_t>& out, std::uint64_t command_id,
                           const performance::ProcessPerformanceSample& sample);

// Payload decoders. A payload cut short is UnexpectedEof (the peer died while
// writing); anything else that does not decode is InvalidData.
IoResult<RunCommandInChild> decode_request(std::span<const std::uint8_t> payload);
IoResult<MessageToChild> decode_message_to_child(std::span<const std::uint8_t> payload);
IoResult<MessageFromChild> decode_message_from_child(std::span<const std::uint8_t> payload);

// One read of what the socket has into `into`, closing any descriptors that
// came with it (no message of ours carries any). 0 with `would_block` set when
// a non-blocking socket had nothing; the end of the stream is UnexpectedEof.
IoResult<std::size_t> read_into(int fd, std::span<std::uint8_t> into, bool& would_block);

// Collects bytes from a stream and cuts them into frames. The announced length
// is checked against MAX_FRAME_PAYLOAD before anything is reserved for it.
class FrameReader {
public:
    // Reads what the socket has (once). Descriptors that arrive with the data
    // are closed: no message of ours carries any. Returns the bytes read;
    // 0 with `would_block` set when nothing was there on a non-blocking socket.
    IoResult<std::size_t> read_some(int fd, bool& would_block);
    // The next complete payload, if one is buffered. An oversized frame is an error.
    IoResult<std::optional<std::span<const std::uint8_t>>> next_payload();
    // Feeds bytes directly (tests, benchmarks).
    void feed(std::span<const std::uint8_t> bytes);
    std::size_t buffered() const { return end_ - start_; }
    // Memory held for buffering, whatever of it is in use.
    std::size_t capacity() const { return buffer_.capacity(); }
    // Gives a large buffer back once everything in it has been taken.
    void shrink_when_empty();

    // Takes bytes read elsewhere: each complete frame goes to `take` (a
    // payload -> IoResult<void>), straight from `bytes` when it lies whole
    // there. Only an unfinished frame is kept, and before the buffer grows
    // `grow(extra)` (bytes of capacity -> bool) must allow it; a refusal fails
    // with OverBudget. Stops at the first error.
    template <class Take, class Grow>
    IoResult<void> consume(std::span<const std::uint8_t> bytes, Take&& take, Grow&& grow);

private:
    void make_room(std::size_t wanted);
    IoResult<void> check_length(std::uint32_t length) const;
    // `frame` is the whole kept frame's size once its header is known: the
    // buffer never grows past it, so what it holds does not depend on how
    // the bytes happened to be cut into reads.
    template <class Grow>
    IoResult<void> keep(std::span<const std::uint8_t> bytes, std::size_t frame, Grow& grow);
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

inline IoResult<void> FrameReader::check_length(std::uint32_t length) const {
    if (length <= MAX_FRAME_PAYLOAD) return {};
    return std::unexpected(IoError{IoError::Kind::InvalidData, "frame of " + std::to_string(length) +
                                                                   " bytes exceeds the limit of " +
                                                                   std::to_string(MAX_FRAME_PAYLOAD) + " bytes"});
}

template <class Grow>
IoResult<void> FrameReader::keep(std::span<const std::uint8_t> bytes, std::size_t frame, Grow& grow) {
    if (bytes.empty()) return {};
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buffer_.size() - end_ < bytes.size()) {
        const std::size_t size = std::max<std::size_t>(
            end_ + bytes.size(), std::min<std::size_t>(std::max<std::size_t>(buffer_.size() * 2, 4096), frame));
        if (!grow(size - buffer_.size()))
            return std::unexpected(IoError{IoError::Kind::OverBudget, "no room to keep an unfinished frame"});
        buffer_.reserve(size);  // exactly: a plain resize may double the capacity past what grow allowed
        buffer_.resize(size);
    }
    std::memcpy(buffer_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
    return {};
}

template <class Take, class Grow>
IoResult<void> FrameReader::consume(std::span<const std::uint8_t> bytes, Take&& take, Grow&& grow) {
    while (!bytes.empty()) {
        const std::size_t have = end_ - start_;
        if (have == 0) {
            // Nothing kept: frames are taken where they lie.
            if (bytes.size() < FRAME_HEADER_SIZE) return keep(bytes, FRAME_HEADER_SIZE, grow);
            std::uint32_t length;
            std::memcpy(&length, bytes.data(), 4);
            if (auto r = check_length(length); !r) return r;
            if (bytes.size() - FRAME_HEADER_SIZE < length) return keep(bytes, FRAME_HEADER_SIZE + length, grow);
            if (auto r = take(bytes.subspan(FRAME_HEADER_SIZE, length)); !r) return r;
            bytes = bytes.subspan(FRAME_HEADER_SIZE + length);
            continue;
        }
        // Complete the kept frame first: its header, then its payload.
        std::size_t wanted = FRAME_HEADER_SIZE - std::min(have, FRAME_HEADER_SIZE);
        std::size_t frame = FRAME_HEADER_SIZE;
        if (wanted == 0) {
            std::uint32_t length;
            std::memcpy(&length, buffer_.data() + start_, 4);
            frame = FRAME_HEADER_SIZE + length;
            wanted = frame - have;
        }
        const std::size_t n = std::min(wanted, bytes.size());
        if (auto r = keep(bytes.first(n), frame, grow); !r) return r;
        bytes = bytes.subspan(n);
        if (end_ - start_ < FRAME_HEADER_SIZE) continue;
        std::uint32_t length;
        std::memcpy(&length, buffer_.data() + start_, 4);
        if (auto r = check_length(length); !r) return r;
        if (end_ - start_ < FRAME_HEADER_SIZE + length) continue;
        auto r = take(std::span<const std::uint8_t>(buffer_.data() + start_ + FRAME_HEADER_SIZE, length));
        start_ = end_ = 0;
        if (!r) return r;
    }
    return {};
}

// Writes every byte, waiting for the socket while it is full; never raises
// SIGPIPE. With a deadline, a socket that stays full fails with TimedOut.
// `written` tells how much went out before a failure.
IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                         std::size_t* written = nullptr);

// Connects a close-on-exec stream socket, in the own part of the descriptor
// band, to `socket_path` (see socket_path_in). A socket whose listener belongs
// to another user is refused. Errors name the socket and, where it is known,
// why nobody listens there. With `unreachable`, a socket nobody listens at
// sets it to the error and leaves the reason to the caller. With `listener`, a
// socket held by any other process is refused. The program may close the new
// descriptor at any moment: that is found before the connection is used, fails
// with `lost` set, and nothing of the program's is touched. A refusal sets
// `taken`: another process holds the name.
Result<int> connect_to(const std::string& socket_path, int* unreachable = nullptr, pid_t listener = 0,
                       bool* lost = nullptr, bool* taken = nullptr);

// A non-blocking, close-on-exec listening socket bound at `socket_path` (see
// socket_path_in), in the own part of the descriptor band.
Result<int> listen_at(const std::string& socket_path);

// A new, unguessable name for a top-level process's socket: "@" and then a name
// in the abstract namespace, which lives in no directory and vanishes with the
// listening socket however the process ends.
std::string new_socket_name();

// The descriptors of this process's connections and listening socket. A
// forked child closes every one still open (the fork's child handler), so a
// connection ends when the process that used it ends, not when the last
// forked copy does. Track after opening, forget before closing. A number that
// no longer holds what was tracked (the program closed ours and reused the
// number) is left alone.
void track_descriptor(int fd);
void forget_descriptor(int fd);
void close_tracked_descriptors();

// Where a child connects for the value its parent exported: an abstract name
// ("@...") stands for itself; anything else is a directory holding memory.sock.
std::string socket_path_in(const std::string& dir);

}  // namespace brennovar::ipc
