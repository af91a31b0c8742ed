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

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The parent's half of one connection for writing requests; only a round uses it.
struct ChildSender {
    explicit ChildSender(int fd) : fd(fd) { track_descriptor(fd); }
    ~ChildSender() {
        forget_descriptor(fd);
        ::close(fd);
    }
    int fd;
};

std::atomic<ChildProcessManager*> MANAGER{nullptr};

}  // namespace

struct ChildProcessManager::Impl {
    Impl(ManagerOptions opts, util::channel::Sender<Command> state_sender)
        : options(opts), listener(io), pause(io), state(std::move(state_sender)), uid(::geteuid()) {}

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

    pthread_t thread{};
    bool thread_started = false;

    void listen();
    void accept_ready();
    void handle_connection(int fd);
    void deliver(std::uint64_t command_id, Sample sample);
    std::vector<std::pair<std::uint64_t, util::channel::Receiver<Sample>>> new_commands(std::size_t n);
};

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(ChildProcessManager::Impl& impl, std::uint64_t id, int fd, pid_t peer_pid)
        : impl(impl), id(id), peer_pid(peer_pid), stream(impl.io, fd), state(impl.state) {}
    ~Connection() { forget_descriptor(stream.native_handle()); }

    void wait() {
        stream.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const std::error_code& ec) { self->readable(ec); });
    }

    void readable(const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) return end(IoError{IoError::Kind::Other, ec.message()});
        for (int i = 0; i < READS_PER_WAKE; ++i) {
            bool would_block = false;
            auto n = reader.read_some(stream.native_handle(), would_block);
            if (!n) {
                // What was read before the end still counts.
                if (auto r = drain(); !r) return end(r.error());
                return end(n.error());
            }
            if (auto r = drain(); !r) return end(r.error());
            if (would_block) break;
        }
        wait();
    }

    IoResult<void> drain() {
        for (;;) {
            auto payload = reader.next_payload();
            if (!payload) return std::unexpected(payload.error());
            if (!*payload) return {};
            auto message = decode_message_from_child(**payload);
            if (!message) return std::unexpected(message.error());
            if (auto* update = std::get_if<UpdateFromChild>(&*message)) {
                if (!state.send_lazy(std::move(update->command)))
                    return std::unexpected(IoError{IoError::Kind::Other, util::channel::SEND_ERROR_TEXT});
            } else {
                auto& response = std::get<Response>(*message);
                impl.deliver(response.command_id, std::move(response.response));
            }
        }
    }

    void end(const IoError& error) {
        {
            std::lock_guard l(impl.children_lock);
            impl.children.erase(id);
        }
        // The round may still hold this connection's sender: shut the socket
        // itself down, so that the child sees it closed and later sends fail.
        ::shutdown(stream.native_handle(), SHUT_RDWR);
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
    asio::posix::stream_descriptor stream;
    util::channel::Sender<Command> state;
    FrameReader reader;
};

}  // namespace

void ChildProcessManager::Impl::listen() {
    listener.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        accept_ready();
    });
}

void ChildProcessManager::Impl::accept_ready() {
    for (;;) {
        int fd = util::fd::quiet(
            ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd >= 0) {
            track_descriptor(fd);
            handle_connection(fd);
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
        forget_descriptor(fd);
        ::close(fd);
        return;
    }
    int sender_fd = util::fd::quiet_dup(fd);
    if (sender_fd < 0) {
        write_stderr("=Brennovar= Error handling subprocess IPC in parent: Err(" + Error::last_os().message() +
                     ")\n");
        forget_descriptor(fd);
        ::close(fd);
        return;
    }
    std::uint64_t id = next_connection_id++;
    // The kernel's word for who connected, known before any command: a child
    // that ends before its first heap command still has a pid to drop, and a
    // pid inside the commands could be stale or absent. Each profiled process
    // image connects once for itself, so the peer is the commands' process.
    newest_connection_of[peer.pid] = id;
    {
        std::lock_guard l(children_lock);
        children[id] = std::make_shared<ChildSender>(sender_fd);
    }
    std::make_shared<Connection>(*this, id, fd, peer.pid)->wait();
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

std::unique_ptr<ChildProcessManager> ChildProcessManager::run_parent(const std::filesystem::path& ipc_tempdir,
                                                                     util::channel::Sender<Command> state,
                                                                     ManagerOptions options) {
    std::string path = socket_path_in(ipc_tempdir.native());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        panics::internal_failure("Failed to bind the IPC socket: path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    (void)util::fd::quiet_floor();
    int fd = util::fd::quiet(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) panics::internal_failure("Failed to bind the IPC socket: " + Error::last_os().message());
    // Only this process accepts; a forked copy must not keep the socket open.
    track_descriptor(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        std::string text = Error::last_os().message();
        forget_descriptor(fd);
        ::close(fd);
        panics::internal_failure("Failed to bind the IPC socket " + path + ": " + text);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        forget_descriptor(fd);
        ::close(fd);
        panics::internal_failure("Couldn't set IPC socket to non-blocking?!");
    }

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
        if (written != 0) ::shutdown(sender->fd, SHUT_RDWR);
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

namespace {

struct ExitCleanup {
    pid_t owner;
    std::string socket;
    std::string directory;
};
ExitCleanup* EXIT_CLEANUP = nullptr;

void remove_socket_directory() {
    // A forked copy of this process must not take the socket from the others.
    if (!EXIT_CLEANUP || ::getpid() != EXIT_CLEANUP->owner) return;
    ::unlink(EXIT_CLEANUP->socket.c_str());
    ::rmdir(EXIT_CLEANUP->directory.c_str());
}

}  // namespace

void remove_at_exit(const std::filesystem::path& ipc_tempdir) {
    if (EXIT_CLEANUP) return;
    EXIT_CLEANUP = new ExitCleanup{::getpid(), socket_path_in(ipc_tempdir.native()), ipc_tempdir.native()};
    ::atexit(remove_socket_directory);
}

}  // namespace brennovar::ipc::parent
