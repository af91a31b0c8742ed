#include "ipc/parent.hpp"

// The loop's waits are bounded by the time asked for, not by a timer
// descriptor that the program may have closed: the listener thread wakes up to
// check its descriptors whatever happened to them.
#define ASIO_DISABLE_TIMERFD 1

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
// How often the listener thread checks that its descriptors are still its own.
constexpr std::chrono::milliseconds LOOP_CHECK{50};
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
    std::atomic<std::uint64_t> next_command_id{0};
    std::uint64_t next_connection_id = 0;  // listener thread only
    // Peer pid -> its newest connection (listener thread only). A process that
    // execs keeps its pid and connects again, perhaps before its old
    // connection's end is read; only the newest one's end may drop its records.
    std::unordered_map<pid_t, std::uint64_t> newest_connection_of;
    bool said_band_full = false;  // listener thread only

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
        // Said before the child or a round can see the end, so the line comes first.
        const bool failed = !is_connection_closed(error);
        if (failed) write_stderr("=Brennovar= Error handling subprocess IPC in parent: Err(" + error.text + ")\n");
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
        if (failed) return;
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

// A loop with its listening socket bound at `path`, or an error.
Result<std::unique_ptr<ChildProcessManager::Impl>> open_loop(ManagerOptions options,
                                                             util::channel::Sender<Command> state,
                                                             const std::string& path) {
    auto listening = listen_at(path);
    if (!listening) return fail(listening.error().context("Failed to bind the IPC socket " + path));
    const int fd = *listening;
    // Only this process accepts; a forked copy must not keep the socket open.
    track_descriptor(fd);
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
        while (!stopping_.load() && impl->descriptors_ours()) impl->io.run_for(LOOP_CHECK);
        if (stopping_.load()) return;
        impl = reopen(impl);
        if (impl == nullptr) {
            listening_.store(false);
            return;
        }
    }
}

ChildProcessManager::Impl* ChildProcessManager::reopen(Impl* broken) {
    static bool said = false;
    // This thread was the only one running the old loop, and it never will
    // again: what of it is still ours can be closed. Its connections end, so
    // their children see the stream close and run on unprofiled.
    std::map<std::uint64_t, std::shared_ptr<ChildSender>> children;
    {
        std::lock_guard l(broken->children_lock);
        children.swap(broken->children);
    }
    // The old loop's connection tasks keep their senders alive for good, so
    // the descriptors are closed here.
    for (auto& [id, sender] : children) {
        if (!util::fd::still(sender->fd, sender->identity)) continue;
        forget_descriptor(sender->fd);
        ::shutdown(sender->fd, SHUT_RDWR);
        ::close(sender->fd);
    }
    for (const auto& [fd, identity] : broken->descriptors) {
        if (!util::fd::still(fd, identity)) continue;
        forget_descriptor(fd);
        ::close(fd);
    }
    auto opened = open_loop(broken->options, broken->state, broken->path);
    if (!opened) {
        log::error(TARGET, "The program closed the descriptors that child processes connect through, and they "
                           "could not be opened again ({}): further children run unprofiled",
                   opened.error().full());
        return nullptr;
    }
    Impl* fresh = opened->release();
    fresh->next_command_id.store(broken->next_command_id.load());
    fresh->next_connection_id = broken->next_connection_id;
    fresh->said_band_full = broken->said_band_full;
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

std::size_t ChildProcessManager::registered_children() {
    Impl& impl = *current_.load(std::memory_order_acquire);
    std::lock_guard l(impl.children_lock);
    return impl.children.size();
}

std::vector<Sample> ChildProcessManager::run_command_in_children_blocking() {
    auto& impl = *current_.load(std::memory_order_acquire);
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
        // The program may have closed the connection and reused its number.
        if (!util::fd::still(sender->fd, sender->identity)) {
            failed.push_back(connection);
            continue;
        }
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
        // A loop given up during the round reads its connections no more: they end.
        const bool live = &impl == current_.load(std::memory_order_acquire);
        for (auto& [connection, sender] : taken) {
            if (std::find(failed.begin(), failed.end(), connection) != failed.end()) continue;
            if (live)
                impl.children.emplace(connection, std::move(sender));
            else if (util::fd::still(sender->fd, sender->identity))
                ::shutdown(sender->fd, SHUT_RDWR);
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
