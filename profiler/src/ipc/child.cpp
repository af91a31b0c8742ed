#include "ipc/child.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "configuration.hpp"
#include "ipc/tally.hpp"
#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "performance/mod.hpp"
#include "python/gil.hpp"
#include "python/snippet.hpp"
#include "setup.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace brennovar::ipc::child {

namespace {

// Frames of one batch are written together up to this size.
constexpr std::size_t FLUSH_BYTES = 256 * 1024;

constexpr char EXIT_HOOK_SNIPPET[] =
    "\nimport atexit\n"
    "from brennovar.api import _load_module\n"
    "child_ipc = _load_module(\"_brennovar_child_ipc\")\n"
    "atexit.register(child_ipc.clear_child_ipc_queue)\n";
static_assert(sizeof EXIT_HOOK_SNIPPET - 1 == 152);

void write_stderr(std::string_view text) { log::user_line(text); }

// The top-level process of this tree, when known: it tells a parent that has
// ended from one that is alive but out of reach.
constinit pid_t TOP_LEVEL_PID = 0;
// How often a connection the program closes while it is being made is made again.
constexpr int MAX_TAKEN = 64;
// Set when the top-level process was found ended: this process runs on
// unprofiled, and nobody is told, since nobody asked for its report.
constinit bool TOP_LEVEL_ENDED = false;

// This process image's side of the channel was started (the exit hook of a
// process that never connected has nothing to wait for).
constinit pid_t SERVING_PID = 0;

// Alive and not yet a zombie (one that has ended but was not reaped yet
// listens nowhere). A process we may not signal is alive.
bool process_alive(pid_t pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char text[256];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return true;
    text[n] = 0;
    const char* close = std::strrchr(text, ')');
    return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

// A top-level process that closed its socket opens it again within 50 ms of
// its listener thread's time; a loaded machine may give that thread a core
// many times later.
constexpr auto LISTENER_WAIT = std::chrono::milliseconds(1000);

// Connects to `path` (held by `listener`, when known); while nobody listens
// there and `may_return()` says a listener may still come, tries again every
// few milliseconds until `wait` is over. A socket that the program closed
// while it was being connected is made again. `unreachable` is left at the
// error of a socket nobody listened at.
template <class MayReturn>
Result<int> connect_waiting(const std::string& path, pid_t listener, std::chrono::milliseconds wait,
                            int& unreachable, MayReturn&& may_return) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    for (int closed = 0;;) {
        unreachable = 0;
        bool lost = false;
        bool taken = false;
        auto fd = connect_to(path, &unreachable, listener, &lost, &taken);
        if (lost && ++closed < MAX_TAKEN) continue;
        // The top-level process counts this one among those that ran unprofiled.
        if (taken) (void)tally::tell(listener, tally::Cause::NameTaken, static_cast<int>(LISTENER_WAIT.count()));
        if (fd || unreachable == 0 || !may_return() || std::chrono::steady_clock::now() >= give_up) return fd;
        timespec pause{0, 5'000'000};
        (void)::nanosleep(&pause, nullptr);
    }
}

enum class Unreachable { Ended, OtherNetworkNamespace, NotListening };

// Both sides' network namespaces, when both can be read: an abstract socket
// lives in one.
bool in_other_network_namespace(pid_t top) {
    char own[64], theirs[64], path[48];
    const ssize_t a = ::readlink("/proc/self/ns/net", own, sizeof own);
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(top));
    const ssize_t b = ::readlink(path, theirs, sizeof theirs);
    return a > 0 && b > 0 && (a != b || std::memcmp(own, theirs, static_cast<std::size_t>(a)) != 0);
}

Unreachable why_unreachable() {
    const pid_t top = TOP_LEVEL_PID;
    if (!process_alive(top)) return Unreachable::Ended;
    if (in_other_network_namespace(top)) return Unreachable::OtherNetworkNamespace;
    return Unreachable::NotListening;
}

std::string unreachable_text(Unreachable why, std::chrono::milliseconds waited) {
    switch (why) {
        case Unreachable::Ended: return "the top-level profiled process has ended";
        case Unreachable::OtherNetworkNamespace:
            return "the top-level profiled process (pid " + std::to_string(TOP_LEVEL_PID) +
                   ") is running in another network namespace, which its socket belongs to";
        case Unreachable::NotListening:
            return "the top-level profiled process (pid " + std::to_string(TOP_LEVEL_PID) +
                   ") is running but nobody listened at its socket within " +
                   std::to_string(waited.count()) + " ms";
    }
    return {};
}

// Connects to the top-level process, waiting a little for a listener that is
// being reopened; a failure names why nobody could be reached.
Result<int> connect_to_parent(const std::filesystem::path& ipc_directory, const ListenerWait& wait) {
    const std::string path = socket_path_in(ipc_directory.native());
    int unreachable = 0;
    Unreachable why = Unreachable::NotListening;
    auto fd = connect_waiting(path, TOP_LEVEL_PID, wait.limit, unreachable, [&why, &wait] {
        why = why_unreachable();
        if (why != Unreachable::NotListening) return false;
        if (wait.after_miss) wait.after_miss();
        return true;
    });
    if (fd || unreachable == 0) return fd;
    if (why == Unreachable::Ended && TOP_LEVEL_PID > 0) TOP_LEVEL_ENDED = true;
    return fail(Error(Error::os(unreachable).message() + "; " + unreachable_text(why, wait.limit))
                    .context("Couldn't connect to the top-level process's socket " + path));
}

// The exit hook sleeps until this side has ended.
void set_done(std::atomic<bool>& done) {
    done.store(true, std::memory_order_release);
    configuration::IPC_DONE_CHANGES.fetch_add(1, std::memory_order_acq_rel);
    util::threads::wake_all(configuration::IPC_DONE_CHANGES);
}

IoError lost() { return IoError{IoError::Kind::Lost, "the connection's descriptor was closed by the program"}; }

// A connection that ended because the program took its descriptor away (a
// child about to exec closing everything): nothing to tell anyone.
bool ended_quietly(const IoError& e) { return is_connection_closed(e) || e.kind == IoError::Kind::Lost; }

// The child's one descriptor of the socket, shared by the forwarding loop, the
// answers and the request reader; one whole batch of frames at a time, never
// interleaved. Used, shut down and closed only while it is still ours.
struct SharedSender {
    explicit SharedSender(int fd) : fd(fd), identity(util::fd::identify(fd).value_or(util::fd::Identity{})) {
        track_descriptor(fd);
    }
    ~SharedSender() {
        forget_descriptor(fd);
        util::fd::close_if_still(fd, identity);
    }
    bool ours() const { return util::fd::still(fd, identity); }
    IoResult<void> send(std::span<const std::uint8_t> bytes) {
        std::lock_guard l(lock);
        if (!ours()) return std::unexpected(lost());
        auto written = write_all(fd, bytes);
        // Closed by the program between the check and the send (EBADF, or
        // ENOTSOCK once the number went to a file): the batch is kept for a
        // new connection, as for a close seen before.
        if (!written && !ours()) return std::unexpected(lost());
        return written;
    }
    void end_sending() {
        std::lock_guard l(lock);
        if (ours()) ::shutdown(fd, SHUT_WR);
    }
    // Until the reader has read the connection to its end: a refusal may
    // still be on its way.
    bool wait_for_reader(std::chrono::nanoseconds limit) const {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (reading.load(std::memory_order_acquire) != 0) {
            const auto left = give_up - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return false;
            util::threads::wait_while_equal(reading, 1, left);
        }
        return true;
    }
    void reader_ended() {
        reading.store(0, std::memory_order_release);
        util::threads::wake_all(reading);
    }
    int fd;
    util::fd::Identity identity;
    std::mutex lock;
    // The parent said it will not serve this process: it must not connect again.
    std::atomic<bool> not_taken{false};
    std::atomic<std::uint32_t> reading{1};
};

// Reads the parent's requests and answers them. Requests that queued up while
// a sample was being taken are answered once, for the latest id: the parent
// only waits for its latest round.
// What a child reads its own samples with, kept across requests: threads
// whose clocks did not move are not read again.
using OwnSampler = performance::linux::OwnProcessReader;

void handle_incoming_commands(const std::shared_ptr<SharedSender>& sender, OwnSampler& own) {
    auto ended = util::drop_guard([&sender] { sender->reader_ended(); });
    FrameReader reader;
    auto& system = own.reader;
    // An answer stands for the time since the last one, however many rounds
    // this process could not answer meanwhile (a busy machine): its CPU
    // is counted in the sampler's slices and sent, none of it lost.
    {
        const std::lock_guard hold(own.in_use);
        system.count_in_slices_of(
            static_cast<std::uint64_t>(std::chrono::nanoseconds(performance::SAMPLE_INTERVAL).count()));
    }
    std::vector<std::uint8_t> out;
    for (;;) {
        bool would_block = false;
        auto n = sender->ours() ? reader.read_some(sender->fd, would_block) : IoResult<std::size_t>(std::unexpected(lost()));
        std::optional<IoError> failure;
        if (!n) failure = n.error();
        std::optional<std::uint64_t> latest;
        while (!failure) {
            auto payload = reader.next_payload();
            if (!payload) {
                failure = payload.error();
                break;
            }
            if (!*payload) break;
            auto message = decode_message_to_child(**payload);
            if (!message) {
                failure = message.error();
                break;
            }
            if (std::holds_alternative<NotTaken>(*message)) {
                sender->not_taken.store(true, std::memory_order_relaxed);
                return;
            }
            latest = std::get<RunCommandInChild>(*message).command_id;
        }
        if (latest) {
            try {
                const std::lock_guard hold(own.in_use);
                auto sample = GetCurrentProcessCallstacks{}.call(system);
                out.clear();
                append_response_frame(out, *latest, sample);
                (void)sender->send(out);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                // An internal failure has marked profiling broken; nothing is answered.
            }
        }
        if (failure) {
            if (!ended_quietly(*failure))
                write_stderr("=Brennovar= Error reading IPC command from parent: " + failure->text + "\n");
            break;
        }
    }
}

// Where a connection stands after a send.
enum class Link { Open, ClosedByParent, ClosedByProgram };

// A batch that met the end of the connection stays in `out`, for a new
// connection to the same parent (see reconnect).
Result<void> flush(SharedSender& sender, std::vector<std::uint8_t>& out, Link& link) {
    link = Link::Open;
    if (out.empty()) return {};
    auto written = sender.send(out);
    if (written) {
        out.clear();
        return {};
    }
    if (ended_quietly(written.error())) {
        link = is_connection_closed(written.error()) ? Link::ClosedByParent : Link::ClosedByProgram;
        return {};
    }
    out.clear();
    return fail(written.error().to_error().context("Error sending from IPC child to parent"));
}

// For how long a child tries to reach its parent again.
constexpr auto RECONNECT_WAIT = std::chrono::milliseconds(1000);

// The connection ended while the top-level process lives on: its program
// closed the parent's descriptors (os.closerange), and the parent listens again
// under the same name within moments, or this process's program closed ours
// (a daemon closing everything). A new connection, or none when the parent is
// gone, does not come back, or said it will not serve this process. A
// refusal that never arrived costs at most MAX_RECONNECTS refused tries.
std::shared_ptr<SharedSender> reconnect(const std::string& socket_path, const SharedSender& old, Link link,
                                        int& reconnects) {
    pid_t top = TOP_LEVEL_PID;
    if (link == Link::ClosedByParent) {
        if (reconnects >= MAX_RECONNECTS) return nullptr;
        // The parent writes its refusal before it closes: the reader has it
        // once it has read to the end.
        (void)old.wait_for_reader(RECONNECT_WAIT);
        if (old.not_taken.load(std::memory_order_relaxed)) return nullptr;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (!util::fd::still(old.fd, old.identity) ||
            ::getsockopt(old.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            return nullptr;
        ++reconnects;
        if (top <= 0) top = peer.pid;
    }
    if (!process_alive(top)) return nullptr;
    int unreachable = 0;
    auto fd = connect_waiting(socket_path, top, RECONNECT_WAIT, unreachable, [top] { return process_alive(top); });
    return fd ? std::make_shared<SharedSender>(*fd) : nullptr;
}

// Compiled once per process image: a forked child inherits it.
PyObject* EXIT_HOOK_CODE = nullptr;

PyObject* exit_hook_code() {
    if (!EXIT_HOOK_CODE) EXIT_HOOK_CODE = python::compile_snippet(EXIT_HOOK_SNIPPET, "child-exit");
    return EXIT_HOOK_CODE;
}

int run_exit_hook_registration(void*) {
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* result = nullptr;
    if (main) {
        PyObject* globals = PyModule_GetDict(main);
        PyObject* code = exit_hook_code();
        result = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
    }
    if (result) {
        Py_DECREF(result);
        return 0;
    }
    std::string shown = "<unknown exception>";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) {
        if (PyObject* repr = PyObject_Repr(value)) {
            if (const char* text = PyUnicode_AsUTF8(repr)) shown = text;
            Py_DECREF(repr);
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    try {
        panics::internal_failure("Failed to register the child's exit hook: " + shown);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    return 0;
}

PyObject* py_clear_child_ipc_queue(PyObject*, PyObject*) {
    // A forked process inherits the hook; one that never connected has no
    // connection to drain and must not wait for one.
    if (panics::PROFILING_BROKEN.is_broken() || SERVING_PID != ::getpid()) Py_RETURN_NONE;
    try {
        python::gil::with_gil_released([] { memory::api::UPDATE_STATE->shutdown(); });
    } catch (...) {
        setup::set_python_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef CHILD_IPC_METHODS[] = {
    {"clear_child_ipc_queue", py_clear_child_ipc_queue, METH_NOARGS,
     "Try to clear out the child's IPC queue to be sent to parent; to be run at\nchild process shutdown."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {

// `own`: made where the child's profiling starts, or null to make it here.
Result<void> forward(const std::string& socket_path, int connected, util::channel::Receiver<Command>& receiver,
                     std::shared_ptr<OwnSampler> own = nullptr);

}  // namespace

namespace {

Result<void> connect_with(const std::filesystem::path& ipc_directory, util::channel::Receiver<Command>& receiver,
                          std::shared_ptr<OwnSampler> own, const ListenerWait& wait = {}) {
    panics::failpoint("child_ipc");
    const std::string path = socket_path_in(ipc_directory.native());
    auto fd = connect_to_parent(ipc_directory, wait);
    if (!fd) return fail(fd.error());
    return forward(path, *fd, receiver, std::move(own));
}

}  // namespace

Result<void> connect(const std::filesystem::path& ipc_directory, util::channel::Receiver<Command>& receiver,
                     const ListenerWait& wait) {
    return connect_with(ipc_directory, receiver, nullptr, wait);
}

namespace {

Result<void> forward(const std::string& socket_path, int connected, util::channel::Receiver<Command>& receiver,
                     std::shared_ptr<OwnSampler> own) {
    auto sender = std::make_shared<SharedSender>(connected);
    if (!own) own = std::make_shared<OwnSampler>();
    const auto read_requests = [&own](const std::shared_ptr<SharedSender>& on) -> Result<void> {
        auto spawned = util::threads::spawn_thread(util::threads::ThreadOptions{.name = nullptr, .detached = true},
                                                   [on, own] {
                                                       memory::thread_state::prevent_tracking().forever();
                                                       handle_incoming_commands(on, *own);
                                                   });
        if (!spawned) return fail(spawned.error().context("Failed to start reading IPC commands from parent"));
        return {};
    };
    if (auto r = read_requests(sender); !r) return r;

    // Once this side has ended it stays ended: the parent sees the stream end
    // and stops asking, and late answers fail quietly.
    auto end_stream = util::drop_guard([&sender] { sender->end_sending(); });
    std::vector<Command> batch;
    std::vector<std::uint8_t> out;
    int reconnects = 0;
    // Sends `out`, on a new connection when the parent closed the old one
    // while it lives on; false when this side ends (with `r`).
    const auto send_out = [&](Result<void>& r) {
        for (;;) {
            Link link{};
            r = flush(*sender, out, link);
            if (!r) return false;
            if (link == Link::Open) return true;
            auto again = reconnect(socket_path, *sender, link, reconnects);
            if (!again) return false;
            sender->end_sending();
            sender = std::move(again);
            if (r = read_requests(sender); !r) return false;
        }
    };
    Result<void> r;
    while (receiver.recv_batch(batch)) {
        std::optional<Error> unencodable;
        for (auto& command : batch) {
            if (auto a = append_update_frame(out, command); !a) {
                unencodable = std::move(a.error());
                break;
            }
            if (out.size() >= FLUSH_BYTES && !send_out(r)) return r;
        }
        batch.clear();
        if (!send_out(r)) return r;
        if (unencodable) return fail(std::move(*unencodable).context("Error sending from IPC child to parent"));
    }
    // Tells an end in order from a lost connection, which the parent waits on.
    if (append_update_frame(out, memory::api::TrackingCommandEnum(memory::api::Noop{GOODBYE}))) (void)send_out(r);
    return {};
}

}  // namespace

namespace {

// The inter-process thread's whole life, on the calling thread.
void serve(const std::filesystem::path& dir, util::channel::Receiver<Command>& receiver, std::atomic<bool>& done,
           int connected, std::shared_ptr<OwnSampler> own) {
    panics::failpoint("child_ipc_startup");
    auto guard = memory::thread_state::prevent_tracking();
    auto routine = connected >= 0 ? forward(socket_path_in(dir.native()), connected, receiver, std::move(own))
                                  : connect_with(dir, receiver, std::move(own));
    // Said before the exit hook may go on: an ending process would cut it off.
    if (!routine && !TOP_LEVEL_ENDED) write_stderr("=Brennovar= Error in subprocess IPC: " + routine.error().full() + "\n");
    set_done(done);
    // Nothing drains the queue any more: let further sends fail.
    receiver = {};
}

Result<pthread_t> run_child_with(std::filesystem::path ipc_directory, util::channel::Receiver<Command> receiver,
                                 std::shared_ptr<std::atomic<bool>> ipc_done, int connected,
                                 std::shared_ptr<OwnSampler> own) {
    SERVING_PID = ::getpid();
    return util::threads::spawn_thread(
        util::threads::ThreadOptions{.name = nullptr, .detached = true},
        [dir = std::move(ipc_directory), receiver = std::move(receiver), done = std::move(ipc_done), connected,
         own = std::move(own)]() mutable { serve(dir, receiver, *done, connected, std::move(own)); });
}

}  // namespace

Result<pthread_t> run_child(std::filesystem::path ipc_directory, util::channel::Receiver<Command> receiver,
                            std::shared_ptr<std::atomic<bool>> ipc_done, int connected) {
    // Made on the calling thread, where the child's profiling starts: its kept
    // file is opened before the program can race for the lowest number.
    return run_child_with(std::move(ipc_directory), std::move(receiver), std::move(ipc_done), connected,
                          std::make_shared<OwnSampler>());
}

Result<pthread_t> run_child_connected_here(std::filesystem::path ipc_directory,
                                          util::channel::Receiver<Command> receiver,
                                          std::shared_ptr<std::atomic<bool>> ipc_done) {
    auto guard = memory::thread_state::prevent_tracking();
    SERVING_PID = ::getpid();
    auto connected = connect_to_parent(ipc_directory, ListenerWait{});
    if (!connected) {
        if (!TOP_LEVEL_ENDED)
            write_stderr("=Brennovar= Error in subprocess IPC: " + connected.error().full() + "\n");
        set_done(*ipc_done);
        // The receiver is dropped with this frame: further sends fail and tracking stops.
        return pthread_t{};
    }
    auto started = run_child_with(std::move(ipc_directory), std::move(receiver), ipc_done, *connected,
                                  std::make_shared<OwnSampler>());
    if (!started) ::close(*connected);
    return started;
}

void serve_here(const std::filesystem::path& ipc_directory, util::channel::Receiver<Command> receiver,
                std::shared_ptr<std::atomic<bool>> ipc_done) {
    SERVING_PID = ::getpid();
    serve(ipc_directory, receiver, *ipc_done, -1, nullptr);
}

void remember_top_level() {
    const char* text = std::getenv("__BRENNOVAR_TOP_LEVEL_PID");
    TOP_LEVEL_PID = text != nullptr ? static_cast<pid_t>(std::atoi(text)) : 0;
}

void prepare_shutdown_hook() {
    if (!exit_hook_code()) PyErr_Clear();
}

void register_shutdown_hook() { (void)Py_AddPendingCall(run_exit_hook_registration, nullptr); }

int fill_child_ipc_module(PyObject* module) { return PyModule_AddFunctions(module, CHILD_IPC_METHODS); }

}  // namespace brennovar::ipc::child
