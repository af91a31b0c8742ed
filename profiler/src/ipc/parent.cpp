#include "ipc/parent.hpp"

// The loop's waits are bounded by the time asked for, not by a timer
// descriptor that the program may have closed: the listener thread wakes up to
// check its descriptors whatever happened to them.
#define ASIO_DISABLE_TIMERFD 1

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace brennovar::ipc::parent {

namespace {

constexpr const char* TARGET = "brennovar::ipc::parent";
// How often the listener thread checks that its descriptors are still its own.
constexpr std::chrono::milliseconds LOOP_CHECK{50};
// Reads per wake-up before a busy connection lets the others have a turn.
constexpr int READS_PER_WAKE = 16;

using Command = memory::api::TrackingCommandEnum;
using Sample = performance::ProcessPerformanceSample;

void write_stderr(std::string_view text) { log::user_line(text); }

// Charged per new name on top of its payload: the entry that remembers it.
constexpr std::uint64_t NAME_ENTRY_COST = 64;
// One read's worth, shared by all connections (the listener thread reads them in turn).
constexpr std::size_t READ_CHUNK = 256 * 1024;
// Late answers kept per child until the next round.
constexpr std::ptrdiff_t MAX_LATE_ANSWERS = 2;
// An unfinished frame's buffer up to this size is kept for the next one.
constexpr std::size_t KEPT_BUFFER = 4096;
// The end of the user address space (five-level paging): no record lies beyond.
constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{1} << 56;

}  // namespace

// Counted over the manager's life, whatever loop is current.
struct Counters {
    std::atomic<std::uint64_t> unprofiled[UNPROFILED_CAUSES]{};
    std::atomic<std::uint64_t> refused[REFUSAL_CAUSES]{};
    std::atomic<bool> said_refused[REFUSAL_CAUSES]{};
    std::atomic<bool> said_unprofiled[UNPROFILED_CAUSES]{};
    std::atomic<std::uint64_t> refused_told{0};
};

namespace {

// Counts one; true for the cause's first, which alone gets a line.
bool count_unprofiled(Counters& counters, Unprofiled cause) {
    const int i = static_cast<int>(cause);
    counters.unprofiled[i].fetch_add(1, std::memory_order_relaxed);
    return !counters.said_unprofiled[i].exchange(true, std::memory_order_relaxed);
}

// One line per cause per run; the rest are counted and told at the end.
void refuse(Counters& counters, Refusal cause, std::string_view line) {
    const int i = static_cast<int>(cause);
    counters.refused[i].fetch_add(1, std::memory_order_relaxed);
    if (!counters.said_refused[i].exchange(true, std::memory_order_relaxed)) write_stderr(line);
}

// Tells a child whose connection the parent closes on purpose not to connect
// again (without it, the end is the program's closing its descriptors). A
// number the program closed is left alone.
void close_not_taken(int fd, const util::fd::Identity& identity) {
    if (!util::fd::still(fd, identity)) return;
    std::vector<std::uint8_t> frame;
    append_not_taken_frame(frame);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

bool within_address_space(std::uint64_t address, std::uint64_t size) {
    return address <= ADDRESS_SPACE_END && size <= ADDRESS_SPACE_END - address;
}

// The one descriptor of a connection: read by its task, written by rounds,
// closed when both are done with it, and only while it is still ours.
struct ChildSender {
    ChildSender(int fd, pid_t pid)
        : fd(fd), identity(util::fd::identify(fd).value_or(util::fd::Identity{})), pid(pid) {
        track_descriptor(fd);
    }
    ~ChildSender() {
        forget_descriptor(fd);
        util::fd::close_if_still(fd, identity);
    }
    // Sends one request without waiting: true when it went out (or its
    // start did: the rest goes before any later one), false when the child
    // has not yet read what it was sent before. Rounds only, one at a time.
    IoResult<bool> ask(std::span<const std::uint8_t> frame) {
        std::lock_guard l(lock);
        if (!unsent.empty()) {
            auto n = send_some(unsent);
            if (!n) return std::unexpected(n.error());
            unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(*n));
            if (!unsent.empty()) return false;
        }
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) return false;
        auto n = send_some(frame);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return false;
        // Only a tail the socket did not take is kept.
        unsent.assign(frame.begin() + static_cast<std::ptrdiff_t>(*n), frame.end());
        return true;
    }
    // Before the parent ends the connection on purpose: the child must not
    // connect again. Not after the start of a request, which it would break.
    void say_not_taken() {
        std::lock_guard l(lock);
        if (!unsent.empty() || !util::fd::still(fd, identity)) return;
        std::vector<std::uint8_t> frame;
        append_not_taken_frame(frame);
        (void)send_some(frame);
    }
    int fd;
    util::fd::Identity identity;
    pid_t pid;
    // The tail of a request the socket did not take whole.
    std::vector<std::uint8_t> unsent;

private:
    std::mutex lock;
    // Writes what the socket takes now: how many bytes it took.
    IoResult<std::size_t> send_some(std::span<const std::uint8_t> bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) return std::unexpected(IoError{IoError::Kind::WriteZero, "could not send"});
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
            return std::unexpected(IoError::from_errno(errno));
        }
        return sent;
    }
};

std::atomic<ChildProcessManager*> MANAGER{nullptr};

// Held from the making of a socket of ours until it is tracked: a fork in
// between would hand it to the forked child, which would keep it open (a
// connection whose child then writes into nothing, or a listener that
// holds the name and never accepts).
std::mutex ACCEPTING;

void hold_accepting() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        (void)::pthread_atfork([] { ACCEPTING.lock(); }, [] { ACCEPTING.unlock(); }, [] { ACCEPTING.unlock(); });
    });
}

// Where a process's program code lies (/proc/PID/stat, startcode): another
// value after an exec (the loader places each image anew), 0 once the process
// has let go of its memory on the way out or is gone. -1 when it cannot be read.
long long image_of(pid_t pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? 0 : -1;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    const char* p = std::strrchr(text, ')');
    if (p == nullptr || p[1] != ' ') return -1;
    p += 2;
    if (*p == 'Z' || *p == 'X') return 0;
    // The state is field 3; startcode is field 26.
    for (int field = 3; field < 26; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return -1;
        ++p;
    }
    return std::strtoll(p, nullptr, 10);
}

}  // namespace

struct ChildProcessManager::Impl {
    Impl(ManagerOptions opts, util::channel::Sender<Command> state_sender, std::string socket_path)
        : options(opts), listener(io), pause(io), state(std::move(state_sender)), uid(::geteuid()),
          path(std::move(socket_path)) {}

    // Live connection tasks and the bytes their buffers hold (listener thread
    // only). Above the event loop: its end destroys the tasks, which leave here.
    std::map<std::uint64_t, struct Connection*> connections;
    std::size_t buffered_total = 0;
    // Declared first, destroyed last: everything below may refer to it.
    asio::io_context io{1};
    ManagerOptions options;
    asio::posix::stream_descriptor listener;
    asio::steady_timer pause;
    util::channel::Sender<Command> state;
    uid_t uid;

    std::mutex children_lock;
    // Keyed by a connection id that is never reused, so a late removal can
    // never hit a newer connection that got the same descriptor number.
    std::map<std::uint64_t, std::shared_ptr<ChildSender>> children;
    std::mutex pending_lock;
    std::unordered_map<std::uint64_t, util::channel::Sender<Sample>> pending_responses;
    // Answers that came after their round stopped waiting, for the next one
    // (under pending_lock): a late answer still holds the child's CPU.
    std::vector<Sample> late_answers;
    std::atomic<std::uint64_t> next_command_id{0};
    std::uint64_t next_connection_id = 0;  // listener thread only
    // Processes whose connection ended while they live on in the same image
    // (their program closed our descriptor): their records stay until they
    // connect again, exec or end (listener thread only; see check_ended).
    std::unordered_map<pid_t, long long> ended_alive;
    // Guards ended_alive and newest_connection_of: the end of a run settles
    // ended_alive from another thread.
    std::mutex ended_lock;
    // Peer pid -> its newest connection (listener thread only). A process that
    // execs keeps its pid and connects again, perhaps before its old
    // connection's end is read; only the newest one's end may drop its records.
    std::unordered_map<pid_t, std::uint64_t> newest_connection_of;
    // Names registered through any connection, and what they cost (listener
    // thread only; handed on to a reopened loop).
    struct Names {
        std::unordered_set<std::uint64_t> functions;
        std::unordered_set<std::uint64_t> callstacks;
        std::uint64_t charged = 0;
        std::unordered_set<pid_t> cut_off;  // processes ended for passing the bounds
    };
    std::shared_ptr<Names> names = std::make_shared<Names>();
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::vector<std::uint8_t> scratch;  // one read, listener thread only

    std::string path;
    // The listening socket and the loop's own descriptors, as opened: once
    // the program has closed one, this loop is left alone for good.
    std::vector<std::pair<int, util::fd::Identity>> descriptors;
    // Kept for good: its end could wake the loop through a descriptor that is
    // no longer ours.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    bool descriptors_ours() const {
        for (const auto& [fd, identity] : descriptors)
            if (!util::fd::still(fd, identity)) return false;
        return true;
    }
    void listen();
    // Drops the records of the processes in ended_alive that have ended or
    // exec'd since.
    void check_ended();  // with ended_lock held
    void accept_ready();
    void handle_connection(int fd);
    void deliver(std::uint64_t command_id, Sample sample);
    std::vector<Sample> take_late_answers();
    std::vector<std::pair<std::uint64_t, util::channel::Receiver<Sample>>> new_commands(std::size_t n);
};

namespace {

}  // namespace

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(ChildProcessManager::Impl& impl, std::uint64_t id, std::shared_ptr<ChildSender> socket,
               pid_t peer_pid, long long peer_image)
        : impl(impl), id(id), peer_pid(peer_pid), peer_image(peer_image), socket(std::move(socket)),
          stream(impl.io), state(impl.state) {
        impl.connections[id] = this;
        // Not thrown: the program may have closed the descriptor, or one of
        // the loop's own, meanwhile (see wait). Thrown, it would end the
        // listener thread, and with it every child's reporting, unsaid.
        stream.assign(this->socket->fd, unwatched);
    }
    ~Connection() {
        impl.connections.erase(id);
        uncharge();
        // The descriptor belongs to the shared sender, which closes it.
        (void)stream.release();
    }

    void uncharge() {
        impl.buffered_total -= charged;
        charged = 0;
    }
    // After a read: what the reader holds now, giving back a large buffer it
    // no longer needs.
    void settle() {
        if (reader.buffered() == 0 && reader.capacity() > KEPT_BUFFER) reader = FrameReader{};
        impl.buffered_total -= charged;
        charged = reader.capacity();
        impl.buffered_total += charged;
    }
    // Room for `extra` more bytes of unfinished frames, made by ending the
    // connection that holds the most when that is another one holding more.
    bool grow(std::size_t extra) {
        while (impl.buffered_total + extra > impl.options.buffer_budget) {
            Connection* largest = nullptr;
            for (auto& [other_id, other] : impl.connections)
                if (other != this && !other->ended && (!largest || other->charged > largest->charged))
                    largest = other;
            if (!largest || largest->charged <= charged + extra) return false;
            largest->end_over_budget();
        }
        impl.buffered_total += extra;
        charged += extra;
        return true;
    }
    void end_over_budget() {
        end(IoError{IoError::Kind::OverBudget, ""});
    }

    void wait() {
        if (unwatched) {
            if (lost()) return end(lost_error());
            // The program closed a descriptor of the loop's own: the next loop
            // takes this connection on, unread bytes and all.
            if (!impl.descriptors_ours()) {
                kept = shared_from_this();
                return;
            }
            return end(IoError{IoError::Kind::Other, unwatched.message()});
        }
        stream.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const std::error_code& ec) { self->readable(ec); });
    }

    // The program closed this connection's descriptor (os.closerange): its
    // child connects again. Nothing is read from a number that may be reused.
    bool lost() const { return !util::fd::still(socket->fd, socket->identity); }
    static IoError lost_error() { return IoError{IoError::Kind::Lost, "closed by the program"}; }

    void readable(const std::error_code& ec) {
        if (ended || ec == asio::error::operation_aborted) return;
        if (lost()) return end(lost_error());
        if (ec) return end(IoError{IoError::Kind::Other, ec.message()});
        auto self = shared_from_this();
        auto& scratch = impl.scratch;
        if (scratch.size() < READ_CHUNK) scratch.resize(READ_CHUNK);
        for (int i = 0; i < READS_PER_WAKE; ++i) {
            bool would_block = false;
            if (lost()) return end(lost_error());
            auto n = read_into(stream.native_handle(), scratch, would_block);
            if (!n) return end(lost() ? lost_error() : n.error());
            auto taken = reader.consume(
                std::span<const std::uint8_t>(scratch.data(), *n),
                [this](std::span<const std::uint8_t> payload) { return take(payload); },
                [this](std::size_t extra) { return grow(extra); });
            if (ended) return;
            settle();
            if (!taken) return end(taken.error());
            if (would_block) break;
        }
        wait();
    }

    static IoResult<void> refused(std::string text) {
        return std::unexpected(IoError{IoError::Kind::Refused, std::move(text)});
    }

    // Only what a child sends, about itself, within the address space.
    IoResult<void> admit(Command& command, std::size_t payload_size) {
        const auto own = [this](memory::api::ProcessUid pid) -> IoResult<void> {
            if (pid.as_u32() == static_cast<std::uint32_t>(peer_pid)) return {};
            return refused("a record of process " + std::to_string(pid.as_u32()) + " from process " +
                           std::to_string(peer_pid));
        };
        const auto range = [](std::uint64_t address, std::uint64_t size) -> IoResult<void> {
            if (within_address_space(address, size)) return {};
            return refused("a record of " + std::to_string(size) + " bytes at " + std::to_string(address) +
                           " beyond the address space");
        };
        const auto name = [&](std::unordered_set<std::uint64_t>& seen, std::uint64_t key) -> IoResult<void> {
            auto& names = *impl.names;
            if (seen.contains(key)) return {};
            const std::uint64_t cost = payload_size + NAME_ENTRY_COST;
            // Checked before anything is kept: the state thread keeps what passes.
            if (names.charged + cost > impl.options.names_budget) {
                over_names = true;
                return refused("more than " + std::to_string(impl.options.names_budget >> 20) +
                               " MiB of function and call-stack names from child processes");
            }
            names.charged += cost;
            seen.insert(key);
            return {};
        };
        return std::visit(
            [&](auto& c) -> IoResult<void> {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, memory::api::AddAllocationCommand> ||
                              std::is_same_v<C, memory::api::AddMmapCommand> ||
                              std::is_same_v<C, memory::api::RemoveMmapCommand>) {
                    if (auto r = own(c.pid); !r) return r;
                    return range(c.address, c.size);
                } else if constexpr (std::is_same_v<C, memory::api::RemoveAllocationCommand>) {
                    return own(c.pid);
                } else if constexpr (std::is_same_v<C, memory::api::RegisterFunctionCommand>) {
                    return name(impl.names->functions, c.id.as_u64());
                } else if constexpr (std::is_same_v<C, memory::api::RegisterCallstackCommand>) {
                    return name(impl.names->callstacks,
                                c.fingerprint.hash1 ^ (c.fingerprint.hash2 * 0x9e3779b97f4a7c15ull));
                } else if constexpr (std::is_same_v<C, memory::api::Noop>) {
                    return {};
                } else {
                    return refused(std::string("a ") + command.variant_name() + ", which no child sends");
                }
            },
            command.get());
    }

    IoResult<void> take(std::span<const std::uint8_t> payload) {
        auto message = decode_message_from_child(payload);
        if (!message) return std::unexpected(message.error());
        if (auto* update = std::get_if<UpdateFromChild>(&*message)) {
            if (auto r = admit(update->command, payload.size()); !r) return r;
            if (auto* noop = std::get_if<memory::api::Noop>(&update->command.get()); noop && noop->value == GOODBYE) {
                said_goodbye = true;
                return {};
            }
            if (!state.send_lazy(std::move(update->command)))
                return std::unexpected(IoError{IoError::Kind::Other, util::channel::SEND_ERROR_TEXT});
        } else {
            auto& response = std::get<Response>(*message);
            if (response.response.pid != static_cast<std::uint64_t>(peer_pid))
                return refused("a sample of process " + std::to_string(response.response.pid) + " from process " +
                               std::to_string(peer_pid));
            impl.deliver(response.command_id, std::move(response.response));
        }
        return {};
    }

    void end(const IoError& error) {
        if (ended) return;
        ended = true;
        reader = FrameReader{};
        uncharge();
        // Said before the child or a round can see the end, so the line comes first.
        const bool failed = !is_connection_closed(error) && error.kind != IoError::Kind::Lost;
        if (error.kind == IoError::Kind::OverBudget || over_names) {
            // Once per process, however often it connects again.
            const bool first = impl.names->cut_off.insert(peer_pid).second &&
                               count_unprofiled(*impl.counters, Unprofiled::MemoryBound);
            if (first)
                write_stderr("=Brennovar= A child process sent more than the parent keeps for all children (" +
                             std::to_string(impl.options.buffer_budget >> 20) + " MiB of unfinished messages, " +
                             std::to_string(impl.options.names_budget >> 20) + " MiB of names): process " +
                             std::to_string(peer_pid) + " runs on unprofiled\n");
        } else if (error.kind == IoError::Kind::Refused) {
            refuse(*impl.counters, Refusal::Misbehaved,
                   "=Brennovar= Ended a subprocess IPC connection from process " + std::to_string(peer_pid) +
                       " that sent " + error.text + "\n");
        } else if (failed) {
            refuse(*impl.counters, Refusal::Broken,
                   "=Brennovar= Error handling subprocess IPC in parent: Err(" + error.text + ")\n");
        }
        {
            std::lock_guard l(impl.children_lock);
            impl.children.erase(id);
        }
        if (failed) socket->say_not_taken();
        // The round may still hold this connection's sender: shut the socket
        // itself down, so that the child sees it closed and later sends fail.
        if (util::fd::still(socket->fd, socket->identity)) ::shutdown(socket->fd, SHUT_RDWR);
        std::lock_guard ended_guard(impl.ended_lock);
        bool newest = false;
        if (auto it = impl.newest_connection_of.find(peer_pid);
            it != impl.newest_connection_of.end() && it->second == id) {
            newest = true;
            impl.newest_connection_of.erase(it);
        }
        if (failed) return;
        // The child exited or exec'd: what it still held at its exit hook
        // (module globals, a pool worker's os._exit) is freed with it. Sent
        // after its last update from this same task, so the drop comes after
        // all of them. When a newer connection of the same pid exists (an exec
        // raced ahead of this end), its records can't be told apart from this
        // one's: they stay until the newer connection ends and drops them all.
        // A process that lives on in the same image lost its connection to its
        // program (a daemon closing every descriptor): it connects again, and
        // what it holds stays meanwhile.
        if (newest && !said_goodbye && peer_image > 0 && image_of(peer_pid) == peer_image) {
            impl.ended_alive[peer_pid] = peer_image;
            return;
        }
        if (newest)
            (void)state.send_lazy(
                memory::api::ProcessEndedCommand{memory::api::ProcessUid(static_cast<std::uint32_t>(peer_pid))});
    }

    ChildProcessManager::Impl& impl;
    std::uint64_t id;
    pid_t peer_pid;
    long long peer_image;  // image_of(peer_pid) when it connected
    std::shared_ptr<ChildSender> socket;
    asio::posix::stream_descriptor stream;
    // Why the loop could not watch the descriptor, if it could not.
    std::error_code unwatched;
    // Holds a connection the loop could not watch until the next loop takes it on.
    std::shared_ptr<Connection> kept;
    util::channel::Sender<Command> state;
    FrameReader reader;
    std::size_t charged = 0;
    bool over_names = false;
    bool said_goodbye = false;
    bool ended = false;
};

void ChildProcessManager::Impl::listen() {
    listener.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        accept_ready();
    });
}

void ChildProcessManager::Impl::accept_ready() {
    for (;;) {
        // The program may have closed the listener, and reused its number:
        // the loop is opened again.
        if (!descriptors_ours()) return;
        std::unique_lock accepting(ACCEPTING);
        int accepted = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted >= 0) {
            handle_connection(accepted);
            continue;
        }
        const int error = errno;
        accepting.unlock();
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (!descriptors_ours()) return;
        write_stderr("=Brennovar= Error accepting unix socket for subprocess IPC: " + Error::os(error).message() +
                     "\n");
        pause.expires_after(options.accept_pause);
        pause.async_wait([this](const std::error_code& ec) {
            if (ec != asio::error::operation_aborted) listen();
        });
        return;
    }
    listen();
}

void ChildProcessManager::Impl::handle_connection(int accepted) {
    // Nothing is read from a peer of another user, nor from one the kernel
    // cannot name (or names as this very process): its records would be
    // charged to nobody, or to this process.
    const util::fd::Identity identity = util::fd::identify(accepted).value_or(util::fd::Identity{});
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    // Closed by the program meanwhile (os.closerange): nothing to say, its child connects again.
    if (!util::fd::still(accepted, identity)) return;
    // The line goes out before the peer can see its connection end.
    if (!known || peer.uid != uid) {
        refuse(*counters, Refusal::OtherUser,
               "=Brennovar= Refused a subprocess IPC connection from uid " + std::to_string(peer.uid) + " (pid " +
                   std::to_string(peer.pid) + "); further refusals are counted at the end\n");
        close_not_taken(accepted, identity);
        return;
    }
    if (peer.pid <= 0 || (peer.pid == ::getpid() && !options.own_process_is_a_child)) {
        refuse(*counters, Refusal::NotAChild,
               "=Brennovar= Refused a subprocess IPC connection from pid " + std::to_string(peer.pid) +
                   ", which is not a child process\n");
        close_not_taken(accepted, identity);
        return;
    }
    // One number per child, in the band's child part, or none: that child
    // sees its connection closed and runs unprofiled.
    const int fd = util::fd::child_dup(accepted);
    if (fd >= 0) ::close(accepted);
    if (fd < 0) {
        if (!util::fd::still(accepted, identity)) return;
        close_not_taken(accepted, identity);
        const util::fd::Band band = util::fd::band();
        const std::size_t room = static_cast<std::size_t>(std::max(0, band.own_low - band.low));
        std::size_t ours = 0;
        for (const auto& [id, connection] : connections) ours += connection->ended ? 0 : 1;
        const Unprofiled cause = ours >= room ? Unprofiled::TooManyChildren : Unprofiled::ProgramDescriptors;
        if (count_unprofiled(*counters, cause)) {
            if (cause == Unprofiled::TooManyChildren)
                write_stderr("=Brennovar= Too many child processes connected at once (" + std::to_string(room) +
                             " under the descriptor limit): further children run unprofiled, and the report "
                             "counts them\n");
            else
                write_stderr("=Brennovar= The program's own descriptors fill the numbers " +
                             std::to_string(band.low) + "-" + std::to_string(band.own_low - 1) +
                             " kept for child connections (" + std::to_string(ours) +
                             " children connected): further children run unprofiled, and the report counts "
                             "them\n");
        }
        return;
    }
    auto socket = std::make_shared<ChildSender>(fd, peer.pid);
    std::uint64_t id = next_connection_id++;
    // The kernel's word for who connected, known before any command: a child
    // that ends before its first heap command still has a pid to drop, and
    // every record of the connection must be that process's own.
    {
        std::lock_guard ended_guard(ended_lock);
        newest_connection_of[peer.pid] = id;
        // Connected again after losing its connection: its records go on.
        ended_alive.erase(peer.pid);
    }
    {
        std::lock_guard l(children_lock);
        children[id] = socket;
    }
    std::make_shared<Connection>(*this, id, std::move(socket), peer.pid, image_of(peer.pid))->wait();
}

void ChildProcessManager::Impl::check_ended() {
    for (auto it = ended_alive.begin(); it != ended_alive.end();) {
        const pid_t pid = it->first;
        if (image_of(pid) == it->second) {
            ++it;
            continue;
        }
        if (!newest_connection_of.contains(pid))
            (void)state.send_lazy(memory::api::ProcessEndedCommand{memory::api::ProcessUid(static_cast<std::uint32_t>(pid))});
        it = ended_alive.erase(it);
    }
}

void ChildProcessManager::Impl::deliver(std::uint64_t command_id, Sample sample) {
    // Sent under the lock: a round takes its ids out of the map, under the
    // lock, before it drops their receivers, so no send can fail.
    std::lock_guard l(pending_lock);
    if (auto it = pending_responses.find(command_id); it != pending_responses.end()) {
        (void)it->second.send(std::move(sample));
        pending_responses.erase(it);
        return;
    }
    // A child has one request out at a time: more late answers than that are
    // a misbehaving peer's, and dropped.
    const auto held = std::count_if(late_answers.begin(), late_answers.end(),
                                    [&](const Sample& s) { return s.pid == sample.pid; });
    if (held < MAX_LATE_ANSWERS) late_answers.push_back(std::move(sample));
}

std::vector<Sample> ChildProcessManager::Impl::take_late_answers() {
    std::lock_guard l(pending_lock);
    return std::exchange(late_answers, {});
}

std::vector<std::pair<std::uint64_t, util::channel::Receiver<Sample>>> ChildProcessManager::Impl::new_commands(
    std::size_t n) {
    std::vector<std::pair<std::uint64_t, util::channel::Receiver<Sample>>> out;
    out.reserve(n);
    std::lock_guard l(pending_lock);
    pending_responses.clear();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t id = next_command_id.fetch_add(1, std::memory_order_relaxed);
        auto [sender, receiver] = util::channel::bounded<Sample>(1);
        pending_responses.emplace(id, std::move(sender));
        out.emplace_back(id, std::move(receiver));
    }
    return out;
}

ChildProcessManager::ChildProcessManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), owner_(::getpid()) {
    current_.store(impl_.get(), std::memory_order_release);
}

ChildProcessManager::~ChildProcessManager() {
    stopping_.store(true);
    Impl* impl = current_.load(std::memory_order_acquire);
    impl->io.stop();
    if (thread_started_) (void)util::threads::join(thread_);
    forget_descriptor(impl->listener.native_handle());
    // A loop given up is never touched again, its end included.
    if (impl_.get() != impl) (void)impl_.release();
}

namespace {

// A loop with its listening socket bound at `path`, or an error. `kept`: a
// socket already listening there (see carry_listening), used instead.
Result<std::unique_ptr<ChildProcessManager::Impl>> open_loop(ManagerOptions options,
                                                             util::channel::Sender<Command> state,
                                                             const std::string& path, int kept = -1) {
    hold_accepting();
    std::unique_lock accepting(ACCEPTING);
    int fd = kept;
    if (fd < 0) {
        auto listening = listen_at(path);
        if (!listening) return fail(listening.error().context("Failed to bind the IPC socket " + path));
        fd = *listening;
        // Only this process accepts; a forked copy must not keep the socket open.
        track_descriptor(fd);
    }
    accepting.unlock();
    std::vector<int> opened{fd};
    std::unique_ptr<ChildProcessManager::Impl> impl;
    {
        util::fd::OpenedBy capture(opened);
        impl = std::make_unique<ChildProcessManager::Impl>(options, std::move(state), path);
    }
    std::error_code ec;
    impl->listener.assign(fd, ec);
    if (ec) {
        forget_descriptor(fd);
        ::close(fd);
        return fail("Failed to listen on Unix socket: " + ec.message());
    }
    for (int opened_fd : opened)
        if (auto identity = util::fd::identify(opened_fd)) impl->descriptors.emplace_back(opened_fd, *identity);
    impl->work.emplace(asio::make_work_guard(impl->io));
    impl->listen();
    return impl;
}

// The listening socket of a loop given up, when the program left it open: a
// new number for it, so that the children waiting in its backlog, connected
// and perhaps already sending, are accepted by the new loop rather than
// dropped with it. -1 when it is gone.
int carry_listening(ChildProcessManager::Impl& broken) {
    hold_accepting();
    std::lock_guard accepting(ACCEPTING);
    const int fd = broken.listener.native_handle();
    for (const auto& [open, identity] : broken.descriptors) {
        if (open != fd || !util::fd::still(fd, identity)) continue;
        const int kept = util::fd::quiet_dup(fd);
        if (kept >= 0) track_descriptor(kept);
        return kept;
    }
    return -1;
}

}  // namespace

std::unique_ptr<ChildProcessManager> ChildProcessManager::run_parent(const std::string& address,
                                                                     util::channel::Sender<Command> state,
                                                                     ManagerOptions options) {
    auto opened = open_loop(options, std::move(state), socket_path_in(address));
    if (!opened) panics::internal_failure(opened.error().full());
    std::unique_ptr<ChildProcessManager> manager(new ChildProcessManager(std::move(*opened)));
    ChildProcessManager* raw = manager.get();
    auto spawned = util::threads::spawn_thread(util::threads::ThreadOptions{.name = nullptr, .detached = false,
                                                                            .stack_size = util::threads::LARGE_STACK},
                                               [raw] { raw->run_listener(); });
    if (!spawned) panics::internal_failure(spawned.error().context("Failed to start the IPC listener thread").full());
    manager->thread_ = *spawned;
    manager->thread_started_ = true;
    return manager;
}

void ChildProcessManager::run_listener() {
    memory::thread_state::prevent_tracking().forever();
    Impl* impl = current_.load(std::memory_order_acquire);
    for (;;) {
        while (!stopping_.load() && impl->descriptors_ours()) {
            impl->io.run_for(LOOP_CHECK);
            std::lock_guard ended_guard(impl->ended_lock);
            if (!impl->ended_alive.empty()) impl->check_ended();
        }
        if (stopping_.load()) return;
        impl = reopen(impl);
        if (impl == nullptr) {
            (void)tally_.open();
            listening_.store(false);
            return;
        }
    }
}

ChildProcessManager::Impl* ChildProcessManager::reopen(Impl* broken) {
    static bool said = false;
    // This thread was the only one running the old loop, and it never will
    // again: what of it is still ours can be closed. Connections whose
    // descriptors are still ours go on in the new loop, unfinished frames
    // and all; those the program closed are simply left: their children
    // connect again, and the records they sent so far stay.
    {
        std::lock_guard l(broken->children_lock);
        broken->children.clear();
    }
    const int kept = carry_listening(*broken);
    for (const auto& [fd, identity] : broken->descriptors) {
        if (!util::fd::still(fd, identity)) continue;
        forget_descriptor(fd);
        ::close(fd);
    }
    auto opened = open_loop(broken->options, broken->state, broken->path, kept);
    if (!opened) {
        log::error(TARGET, "The program closed the descriptors that child processes connect through, and they "
                           "could not be opened again ({}): further children run unprofiled",
                   opened.error().full());
        for (auto& [id, connection] : broken->connections)
            if (!connection->ended && util::fd::still(connection->socket->fd, connection->socket->identity))
                ::shutdown(connection->socket->fd, SHUT_RDWR);
        return nullptr;
    }
    Impl* fresh = opened->release();
    fresh->next_command_id.store(broken->next_command_id.load());
    fresh->next_connection_id = broken->next_connection_id;
    fresh->names = broken->names;
    {
        std::scoped_lock both(broken->ended_lock, fresh->ended_lock);
        fresh->ended_alive = std::move(broken->ended_alive);
    }
    fresh->counters = broken->counters;
    for (auto& [id, connection] : broken->connections) {
        if (connection->ended) continue;
        // The old loop never runs again, so this one never acts again.
        connection->ended = true;
        if (!util::fd::still(connection->socket->fd, connection->socket->identity)) continue;
        auto moved = std::make_shared<Connection>(*fresh, id, connection->socket, connection->peer_pid,
                                                  connection->peer_image);
        moved->reader = std::move(connection->reader);
        connection->reader = FrameReader{};
        connection->uncharge();
        moved->settle();
        if (auto it = broken->newest_connection_of.find(connection->peer_pid);
            it != broken->newest_connection_of.end() && it->second == id)
            fresh->newest_connection_of[connection->peer_pid] = id;
        {
            std::lock_guard l(fresh->children_lock);
            fresh->children[id] = connection->socket;
        }
        moved->wait();
    }
    // Nothing was lost: said only at the info level, out of the program's output.
    if (!std::exchange(said, true))
        log::info(TARGET, "The program closed the descriptors that child processes connect through; opened them "
                          "again");
    // The old loop is never freed: a round may still be using it.
    current_.store(fresh, std::memory_order_release);
    return fresh;
}

void ChildProcessManager::ensure_listening() {
    // The listener thread looks every LOOP_CHECK; a child started before it
    // has reopened would find no socket.
    if (::getpid() != owner_) return;
    for (int waited = 0; waited < 4 * LOOP_CHECK.count(); ++waited) {
        if (!listening_.load() || stopping_.load() || current_.load(std::memory_order_acquire)->descriptors_ours())
            return;
        ::usleep(1000);
    }
}

void ChildProcessManager::settle_ended() {
    Impl& impl = *current_.load(std::memory_order_acquire);
    std::lock_guard ended_guard(impl.ended_lock);
    impl.check_ended();
}

void settle_ended() {
    if (auto* manager = child_process_manager()) manager->settle_ended();
}

std::size_t ChildProcessManager::registered_children() {
    Impl& impl = *current_.load(std::memory_order_acquire);
    std::lock_guard l(impl.children_lock);
    return impl.children.size();
}

std::vector<Sample> ChildProcessManager::run_command_in_children_blocking(std::vector<std::uint64_t>* unanswered) {
    auto& impl = *current_.load(std::memory_order_acquire);
    std::map<std::uint64_t, std::shared_ptr<ChildSender>> taken;
    {
        std::lock_guard l(impl.children_lock);
        taken.swap(impl.children);
    }
    auto commands = impl.new_commands(taken.size());
    if (taken.empty()) return impl.take_late_answers();

    // Every child's deadline runs from before the first send.
    const auto deadline = std::chrono::steady_clock::now() + impl.options.answer_timeout;
    std::vector<std::uint64_t> failed;
    std::vector<bool> asked(commands.size(), false);
    std::vector<std::uint8_t> frame;
    std::size_t i = 0;
    for (auto& [connection, sender] : taken) {
        const std::size_t index = i++;
        // The program may have closed the connection and reused its number.
        if (!util::fd::still(sender->fd, sender->identity)) {
            failed.push_back(connection);
            continue;
        }
        // A child that has not read its last request yet (stopped, busy, its
        // socket full) is left out of this round, never dropped: it is asked
        // again once it has read that one.
        frame.clear();
        append_request_frame(frame, RunCommandInChild::new_(commands[index].first));
        auto sent = sender->ask(frame);
        if (!sent) {
            failed.push_back(connection);
            // Closed by the program between the check above and the send: nothing to say.
            if (!is_connection_closed(sent.error()) && util::fd::still(sender->fd, sender->identity))
                write_stderr("=Brennovar= Unexpected error sending command to child process via IPC: " +
                             sent.error().text + "\n");
            continue;
        }
        asked[index] = *sent;
    }

    std::vector<Sample> samples;
    samples.reserve(commands.size());
    std::vector<bool> missing(commands.size(), true);
    for (std::size_t k = 0; k < commands.size(); ++k) {
        if (!asked[k]) continue;
        auto& receiver = commands[k].second;
        auto left = deadline - std::chrono::steady_clock::now();
        auto answer = left > std::chrono::steady_clock::duration::zero() ? receiver.recv_timeout(left)
                                                                         : receiver.try_recv();
        if (!answer) continue;
        samples.push_back(std::move(*answer));
        missing[k] = false;
    }
    // From here on an answer of this round is a late one, for the next round;
    // those of earlier rounds count in this one.
    {
        std::lock_guard l(impl.pending_lock);
        for (std::size_t k = 0; k < commands.size(); ++k) {
            if (!missing[k]) continue;
            impl.pending_responses.erase(commands[k].first);
            if (auto answer = commands[k].second.try_recv()) {
                samples.push_back(std::move(*answer));
                missing[k] = false;
            }
        }
        for (auto& late : impl.late_answers) samples.push_back(std::move(late));
        impl.late_answers.clear();
    }
    if (unanswered) {
        std::size_t k = 0;
        for (auto& [connection, sender] : taken) {
            const bool gone = std::find(failed.begin(), failed.end(), connection) != failed.end();
            const auto pid = static_cast<std::uint64_t>(sender->pid);
            const bool late = missing[k] && std::any_of(samples.begin(), samples.end(),
                                                        [&](const Sample& s) { return s.pid == pid; });
            if (missing[k] && !gone && !late) unanswered->push_back(pid);
            ++k;
        }
    }

    {
        std::lock_guard l(impl.children_lock);
        // A loop given up during the round handed its live connections on to
        // the new one, which has them registered already.
        const bool live = &impl == current_.load(std::memory_order_acquire);
        for (auto& [connection, sender] : taken) {
            if (!live) break;
            if (std::find(failed.begin(), failed.end(), connection) != failed.end()) continue;
            impl.children.emplace(connection, std::move(sender));
        }
    }
    return samples;
}

std::uint64_t UnprofiledCounts::total() const {
    std::uint64_t sum = 0;
    for (auto n : by_cause) sum += n;
    return sum;
}

UnprofiledCounts UnprofiledCounts::since(const UnprofiledCounts& earlier) const {
    UnprofiledCounts out;
    for (int i = 0; i < UNPROFILED_CAUSES; ++i)
        out.by_cause[i] = by_cause[i] >= earlier.by_cause[i] ? by_cause[i] - earlier.by_cause[i] : 0;
    return out;
}

namespace {
constexpr const char* UNPROFILED_WHY[UNPROFILED_CAUSES] = {
    "too many children were connected at once",
    "the program's own descriptors filled the numbers kept for children",
    "they sent more than the parent keeps for all children",
    "another process took the socket's name",
};
constexpr const char* UNPROFILED_KEYS[UNPROFILED_CAUSES] = {"too_many_children", "program_descriptors",
                                                            "memory_bound", "name_taken"};
}  // namespace

std::string UnprofiledCounts::describe() const {
    const std::uint64_t n = total();
    if (n == 0) return {};
    std::string out = std::to_string(n) + (n == 1 ? " process" : " processes") + " ran unprofiled:";
    const char* separator = " ";
    for (int i = 0; i < UNPROFILED_CAUSES; ++i) {
        if (by_cause[i] == 0) continue;
        out += separator;
        out += std::to_string(by_cause[i]) + " because " + UNPROFILED_WHY[i];
        separator = "; ";
    }
    return out;
}

std::string UnprofiledCounts::json_members() const {
    if (total() == 0) return {};
    std::string out = ",\"unprofiled_processes\":" + std::to_string(total()) + ",\"unprofiled_causes\":{";
    const char* separator = "";
    for (int i = 0; i < UNPROFILED_CAUSES; ++i) {
        if (by_cause[i] == 0) continue;
        out += separator;
        out += std::string("\"") + UNPROFILED_KEYS[i] + "\":" + std::to_string(by_cause[i]);
        separator = ",";
    }
    return out + "}";
}

UnprofiledCounts ChildProcessManager::unprofiled_counts() const {
    const Counters& counters = *current_.load(std::memory_order_acquire)->counters;
    UnprofiledCounts out;
    for (int i = 0; i < UNPROFILED_CAUSES; ++i)
        out.by_cause[i] = counters.unprofiled[i].load(std::memory_order_relaxed);
    out.by_cause[static_cast<int>(Unprofiled::NameTaken)] += tally_.count(tally::Cause::NameTaken);
    return out;
}

UnprofiledCounts unprofiled_counts() {
    auto* manager = child_process_manager();
    return manager ? manager->unprofiled_counts() : UnprofiledCounts{};
}

void say_refusals() {
    if (auto* manager = child_process_manager()) manager->say_refusals();
}

void ChildProcessManager::say_refusals() {
    Counters& counters = *current_.load(std::memory_order_acquire)->counters;
    std::uint64_t by_cause[REFUSAL_CAUSES];
    std::uint64_t total = 0;
    for (int i = 0; i < REFUSAL_CAUSES; ++i)
        total += by_cause[i] = counters.refused[i].load(std::memory_order_relaxed);
    const std::uint64_t told = counters.refused_told.exchange(total, std::memory_order_relaxed);
    if (total <= told) return;
    static constexpr const char* WHY[REFUSAL_CAUSES] = {"from other users", "from processes that are no children",
                                                        "for messages no child sends", "for transport errors"};
    std::string line = "=Brennovar= Subprocess IPC: " + std::to_string(total - told) +
                       " connections refused or ended in all (";
    const char* separator = "";
    for (int i = 0; i < REFUSAL_CAUSES; ++i) {
        if (by_cause[i] == 0) continue;
        line += separator + std::to_string(by_cause[i]) + " " + WHY[i];
        separator = ", ";
    }
    write_stderr(line + ")\n");
}

ChildProcessManager* child_process_manager() { return MANAGER.load(std::memory_order_acquire); }

void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager) {
    ChildProcessManager* expected = nullptr;
    BRENNOVAR_ASSERT(MANAGER.compare_exchange_strong(expected, manager.get(), std::memory_order_acq_rel),
                     "a child-process manager was already started in this process");
    (void)manager.release();  // lives until the process ends
}

}  // namespace brennovar::ipc::parent
