#include "ipc/parent.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace brennovar::ipc::parent {

namespace {

constexpr const char* TARGET = "brennovar::ipc::parent";
// Reads per wake-up before a busy connection lets the others have a turn.
constexpr int READS_PER_WAKE = 16;

using Command = memory::api::TrackingCommandEnum;
using Sample = performance::ProcessPerformanceSample;

void write_stderr(std::string_view text) { log::user_line(text); }

// Buffered bytes of all connections together; past it the connection holding
// the most is ended (a peer that sends half frames and waits).
constexpr std::size_t BUFFER_BUDGET = 64u << 20;
// Function and call-stack registrations one connection may send, in payload bytes.
constexpr std::uint64_t REGISTRATION_BUDGET = 64u << 20;

template <class T, class... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
    std::size_t i = 0;
    bool found = false;
    ((found = found || std::is_same_v<T, Ts>, i += found ? 0 : 1), ...);
    return i;
}
constexpr std::size_t REGISTER_FUNCTION =
    index_in<memory::api::RegisterFunctionCommand>(static_cast<const memory::api::TrackingCommandVariant*>(nullptr));
constexpr std::size_t REGISTER_CALLSTACK = index_in<memory::api::RegisterCallstackCommand>(
    static_cast<const memory::api::TrackingCommandVariant*>(nullptr));

// The one descriptor of a connection: read by its task, written by rounds,
// closed when both are done with it, and only while it is still ours.
struct ChildSender {
    explicit ChildSender(int fd) : fd(fd), identity(util::fd::identify(fd).value_or(util::fd::Identity{})) {
        track_descriptor(fd);
    }
    ~ChildSender() {
        forget_descriptor(fd);
        util::fd::close_if_still(fd, identity);
    }
    int fd;
    util::fd::Identity identity;
};

std::atomic<ChildProcessManager*> MANAGER{nullptr};

}  // namespace

struct ChildProcessManager::Impl {
    Impl(ManagerOptions opts, util::channel::Sender<Command> state_sender)
        : options(opts), listener(io), pause(io), state(std::move(state_sender)), uid(::geteuid()) {}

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
    std::atomic<std::uint64_t> next_command_id{0};
    std::uint64_t next_connection_id = 0;  // listener thread only
    // Peer pid -> its newest connection (listener thread only). A process that
    // execs keeps its pid and connects again, perhaps before its old
    // connection's end is read; only the newest one's end may drop its records.
    std::unordered_map<pid_t, std::uint64_t> newest_connection_of;
    bool said_band_full = false;  // listener thread only

    pthread_t thread{};
    bool thread_started = false;

    void listen();
    void accept_ready();
    void handle_connection(int fd);
    void deliver(std::uint64_t command_id, Sample sample);
    std::vector<std::pair<std::uint64_t, util::channel::Receiver<Sample>>> new_commands(std::size_t n);
};

namespace {

}  // namespace

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(ChildProcessManager::Impl& impl, std::uint64_t id, std::shared_ptr<ChildSender> socket,
               pid_t peer_pid)
        : impl(impl), id(id), peer_pid(peer_pid), socket(std::move(socket)), stream(impl.io, this->socket->fd),
          state(impl.state) {
        impl.connections[id] = this;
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
    void charge() {
        impl.buffered_total -= charged;
        charged = reader.capacity();
        impl.buffered_total += charged;
    }

    void wait() {
        stream.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const std::error_code& ec) { self->readable(ec); });
    }

    void readable(const std::error_code& ec) {
        if (ended || ec == asio::error::operation_aborted) return;
        if (ec) return end(IoError{IoError::Kind::Other, ec.message()});
        auto self = shared_from_this();
        for (int i = 0; i < READS_PER_WAKE; ++i) {
            bool would_block = false;
            auto n = reader.read_some(stream.native_handle(), would_block);
            charge();
            if (!n) {
                // What was read before the end still counts.
                if (auto r = drain(); !r) return end(r.error());
                return end(n.error());
            }
            if (auto r = drain(); !r) return end(r.error());
            reader.shrink_when_empty();
            charge();
            if (impl.buffered_total > BUFFER_BUDGET) end_the_largest();
            if (ended) return;
            if (would_block) break;
        }
        wait();
    }

    void end_the_largest() {
        Connection* largest = this;
        for (auto& [other_id, other] : impl.connections)
            if (other->charged > largest->charged) largest = other;
        largest->end(IoError{IoError::Kind::InvalidData,
                             "more than " + std::to_string(BUFFER_BUDGET >> 20) +
                                 " MiB of unfinished frames buffered across all connections"});
    }

    IoResult<void> drain() {
        for (;;) {
            auto payload = reader.next_payload();
            if (!payload) return std::unexpected(payload.error());
            if (!*payload) return {};
            auto message = decode_message_from_child(**payload);
            if (!message) return std::unexpected(message.error());
            if (auto* update = std::get_if<UpdateFromChild>(&*message)) {
                const auto kind = update->command.index();
                if (kind == REGISTER_FUNCTION || kind == REGISTER_CALLSTACK) {
                    registered += (*payload)->size();
                    if (registered > REGISTRATION_BUDGET)
                        return std::unexpected(IoError{
                            IoError::Kind::InvalidData,
                            "more than " + std::to_string(REGISTRATION_BUDGET >> 20) +
                                " MiB of function and call-stack registrations from one process"});
                }
                if (!state.send_lazy(std::move(update->command)))
                    return std::unexpected(IoError{IoError::Kind::Other, util::channel::SEND_ERROR_TEXT});
            } else {
                auto& response = std::get<Response>(*message);
                impl.deliver(response.command_id, std::move(response.response));
            }
        }
    }

    void end(const IoError& error) {
        if (ended) return;
        ended = true;
        reader = FrameReader{};
        uncharge();
        {
            std::lock_guard l(impl.children_lock);
            impl.children.erase(id);
        }
        // The round may still hold this connection's sender: shut the socket
        // itself down, so that the child sees it closed and later sends fail.
        if (util::fd::still(socket->fd, socket->identity)) ::shutdown(socket->fd, SHUT_RDWR);
        bool newest = false;
        if (auto it = impl.newest_connection_of.find(peer_pid);
            it != impl.newest_connection_of.end() && it->second == id) {
            newest = true;
            impl.newest_connection_of.erase(it);
        }
        if (!is_connection_closed(error)) {
            write_stderr("=Brennovar= Error handling subprocess IPC in parent: Err(" + error.text + ")\n");
            return;
        }
        // The child exited or exec'd: what it still held at its exit hook
        // (module globals, a pool worker's os._exit) is freed with it. Sent
        // after its last update from this same task, so the drop comes after
        // all of them. When a newer connection of the same pid exists (an exec
        // raced ahead of this end), its records can't be told apart from this
        // one's: they stay until the newer connection ends and drops them all.
        if (newest)
            (void)state.send_lazy(
                memory::api::ProcessEndedCommand{memory::api::ProcessUid(static_cast<std::uint32_t>(peer_pid))});
    }

    ChildProcessManager::Impl& impl;
    std::uint64_t id;
    pid_t peer_pid;
    std::shared_ptr<ChildSender> socket;
    asio::posix::stream_descriptor stream;
    util::channel::Sender<Command> state;
    FrameReader reader;
    std::size_t charged = 0;
    std::uint64_t registered = 0;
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
        int accepted = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted >= 0) {
            // One number per child, in the band's child part, or none: that
            // child sees its connection closed and runs unprofiled.
            int fd = util::fd::quiet_child(accepted);
            if (fd >= 0) {
                handle_connection(fd);
            } else if (!said_band_full) {
                said_band_full = true;
                write_stderr("=Brennovar= Too many child processes connected at once for the descriptor limit: "
                             "further children run unprofiled\n");
            }
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        write_stderr("=Brennovar= Error accepting unix socket for subprocess IPC: " + Error::last_os().message() +
                     "\n");
        pause.expires_after(options.accept_pause);
        pause.async_wait([this](const std::error_code& ec) {
            if (ec != asio::error::operation_aborted) listen();
        });
        return;
    }
    listen();
}

void ChildProcessManager::Impl::handle_connection(int fd) {
    // Nothing is read from a peer of another user.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != uid) {
        log::warn(TARGET, "Refused a subprocess IPC connection from uid {} (pid {})", peer.uid, peer.pid);
        ::close(fd);
        return;
    }
    auto socket = std::make_shared<ChildSender>(fd);
    std::uint64_t id = next_connection_id++;
    // The kernel's word for who connected, known before any command: a child
    // that ends before its first heap command still has a pid to drop, and a
    // pid inside the commands could be stale or absent. Each profiled process
    // image connects once for itself, so the peer is the commands' process.
    newest_connection_of[peer.pid] = id;
    {
        std::lock_guard l(children_lock);
        children[id] = socket;
    }
    std::make_shared<Connection>(*this, id, std::move(socket), peer.pid)->wait();
}

void ChildProcessManager::Impl::deliver(std::uint64_t command_id, Sample sample) {
    std::optional<util::channel::Sender<Sample>> waiting;
    {
        std::lock_guard l(pending_lock);
        if (auto it = pending_responses.find(command_id); it != pending_responses.end()) {
            waiting = std::move(it->second);
            pending_responses.erase(it);
        }
    }
    // A late answer, or a round that stopped waiting: dropped.
    if (waiting) (void)waiting->send(std::move(sample));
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

ChildProcessManager::ChildProcessManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcessManager::~ChildProcessManager() {
    impl_->io.stop();
    if (impl_->thread_started) (void)util::threads::join(impl_->thread);
    forget_descriptor(impl_->listener.native_handle());
}

std::unique_ptr<ChildProcessManager> ChildProcessManager::run_parent(const std::string& address,
                                                                     util::channel::Sender<Command> state,
                                                                     ManagerOptions options) {
    const std::string path = socket_path_in(address);
    auto listening = listen_at(path);
    if (!listening) panics::internal_failure("Failed to bind the IPC socket " + path + ": " + listening.error().full());
    const int fd = *listening;
    // Only this process accepts; a forked copy must not keep the socket open.
    track_descriptor(fd);

    auto impl = std::make_unique<Impl>(options, std::move(state));
    std::error_code ec;
    impl->listener.assign(fd, ec);
    if (ec) {
        forget_descriptor(fd);
        ::close(fd);
        panics::internal_failure("Failed to listen on Unix socket: " + ec.message());
    }
    impl->listen();
    Impl* raw = impl.get();
    auto spawned = util::threads::spawn_thread(util::threads::ThreadOptions{.name = nullptr, .detached = false},
                                               [raw] {
                                                   memory::thread_state::prevent_tracking().forever();
                                                   auto work = asio::make_work_guard(raw->io);
                                                   raw->io.run();
                                               });
    if (!spawned) panics::internal_failure(spawned.error().context("Failed to start the IPC listener thread").full());
    impl->thread = *spawned;
    impl->thread_started = true;
    return std::unique_ptr<ChildProcessManager>(new ChildProcessManager(std::move(impl)));
}

std::size_t ChildProcessManager::registered_children() {
    std::lock_guard l(impl_->children_lock);
    return impl_->children.size();
}

std::vector<Sample> ChildProcessManager::run_command_in_children_blocking() {
    auto& impl = *impl_;
    std::map<std::uint64_t, std::shared_ptr<ChildSender>> taken;
    {
        std::lock_guard l(impl.children_lock);
        taken.swap(impl.children);
    }
    auto commands = impl.new_commands(taken.size());
    if (taken.empty()) return {};

    // Every child's deadline runs from before the first send.
    const auto deadline = std::chrono::steady_clock::now() + impl.options.answer_timeout;
    std::vector<std::uint64_t> failed;
    std::vector<std::uint8_t> frame;
    std::size_t i = 0;
    for (auto& [connection, sender] : taken) {
        frame.clear();
        append_request_frame(frame, RunCommandInChild::new_(commands[i++].first));
        std::size_t written = 0;
        auto sent = write_all(sender->fd, frame, deadline, &written);
        if (sent) continue;
        failed.push_back(connection);
        // Half a frame would garble everything after it on this stream.
        if (written != 0 && util::fd::still(sender->fd, sender->identity)) ::shutdown(sender->fd, SHUT_RDWR);
        if (!is_connection_closed(sent.error()))
            write_stderr("=Brennovar= Unexpected error sending command to child process via IPC: " +
                         sent.error().text + "\n");
    }

    std::vector<Sample> samples;
    samples.reserve(commands.size());
    for (auto& [id, receiver] : commands) {
        auto left = deadline - std::chrono::steady_clock::now();
        auto answer = left > std::chrono::steady_clock::duration::zero() ? receiver.recv_timeout(left)
                                                                         : receiver.try_recv();
        if (answer) samples.push_back(std::move(*answer));
    }

    {
        std::lock_guard l(impl.children_lock);
        for (auto& [connection, sender] : taken) {
            if (std::find(failed.begin(), failed.end(), connection) == failed.end())
                impl.children.emplace(connection, std::move(sender));
        }
    }
    return samples;
}

ChildProcessManager* child_process_manager() { return MANAGER.load(std::memory_order_acquire); }

void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager) {
    ChildProcessManager* expected = nullptr;
    BRENNOVAR_ASSERT(MANAGER.compare_exchange_strong(expected, manager.get(), std::memory_order_acq_rel),
                     "a child-process manager was already started in this process");
    (void)manager.release();  // lives until the process ends
}

}  // namespace brennovar::ipc::parent
