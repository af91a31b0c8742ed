/*
 * Gives every tracking command its debug text and binary record encoding, and runs the state
 * thread that applies commands to a TrackerState. Allocation and mapping hooks call
 * SendToStateThread methods. These fingerprint the current stack and push a command, under lock_,
 * into the channel, which the state thread drains in batches. The connection moves from NotStarted
 * to Started through start_thread or start_with_sender. It becomes Stopped after a failed send,
 * abort_profiling, stop_sending or shutdown, and the start methods act only from NotStarted. Dump
 * and memory queries carry a one-slot reply channel, and the caller waits on it with the GIL
 * released.
 */
#include "memory/api.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "configuration.hpp"
#include "python/gil.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace brennovar::memory::api {

namespace enc = util::encoding;

// ---------------------------------------------------------------- debug forms

std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

std::string u64s(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::string AddAllocationCommand::debug() const {
    return "AddAllocationCommand { pid: " + pid.debug() + ", callstack_fingerprint: " + callstack_fingerprint.debug() +
           ", address: " + u64s(address) + ", size: " + u64s(size) + " }";
}

std::string RemoveAllocationCommand::debug() const {
    return "RemoveAllocationCommand { pid: " + pid.debug() + ", address: " + u64s(address) + " }";
}

std::string AddMmapCommand::debug() const {
    return "AddMmapCommand { pid: " + pid.debug() + ", callstack_fingerprint: " + callstack_fingerprint.debug() +
           ", address: " + u64s(address) + ", size: " + u64s(size) + " }";
}

std::string RemoveMmapCommand::debug() const {
    return "RemoveMmapCommand { pid: " + pid.debug() + ", address: " + u64s(address) + ", size: " + u64s(size) +
           " }";
}

std::string RegisterFunctionCommand::debug() const {
    return "RegisterFunctionCommand { id: " + id.debug() + ", filename: " + debug_string(filename) +
           ", function: " + debug_string(function) + ", linetable: " + linetable.debug() + " }";
}

std::string RegisterCallstackCommand::debug() const {
    return "RegisterCallstackCommand { fingerprint: " + fingerprint.debug() + ", callstack: " + callstack.debug() +
           " }";
}

std::string Noop::debug() const { return "Noop { value: " + u64s(value) + " }"; }

std::string DumpCommand::debug() const {
    return "DumpCommand { current_job: " + (current_job ? current_job->debug() : std::string("None")) +
           ", sender: " + sender.debug() + " }";
}

std::string GetCurrentAllocatedMemoryCommand::debug() const {
    return "GetCurrentAllocatedMemoryCommand { sender: " + sender.debug() + " }";
}

std::string ProcessEndedCommand::debug() const { return "ProcessEndedCommand { pid: " + pid.debug() + " }"; }

const char* TrackingCommandEnum::variant_name() const {
    // This table must follow the order of TrackingCommandVariant's eleven alternatives, because
    // the active index picks the name.
    static constexpr const char* NAMES[] = {"AddAllocationCommand",    "RemoveAllocationCommand",
                                            "AddMmapCommand",          "RemoveMmapCommand",
                                            "RegisterFunctionCommand", "RegisterCallstackCommand",
                                            "ResetCommand",            "Noop",
                                            "DumpCommand",             "GetCurrentAllocatedMemoryCommand",
                                            "ProcessEndedCommand"};
    return NAMES[value_.index()];
}

std::string TrackingCommandEnum::debug() const {
    std::string out = variant_name();
    out += '(';
    // Dispatches to the alternative's own debug. A Noop with value 3 gives Noop(Noop { value: 3
    // }).
    out += std::visit([](const auto& c) { return c.debug(); }, value_);
    out += ')';
    return out;
}

void write_trace_line(int fd, const TrackingCommandEnum& command) {
    std::string line = "COMMAND: " + command.debug() + "\n";
    std::string_view rest = line;
    // Loops over partial writes and retries when a signal interrupts. Any other error, or a
    // zero-byte write, drops the rest of the line silently.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// ------------------------------------------------------------------- encoding

Result<void> encode(enc::Encoder& e, const TrackingCommandEnum& command) {
    const std::size_t index = command.index();
    // Only indices 0 to 7 (AddAllocationCommand through Noop) are encodable. DumpCommand has index
    // 8, and 8 >= 8 makes it fail with its name; the memory query and ProcessEndedCommand fail the
    // same way.
    if (index >= ENCODABLE_COMMANDS) {
        return fail(std::string("the enum variant TrackingCommandEnum::") + command.variant_name() +
                    " cannot be serialized");
    }
    // The index comes first so the decoder knows which field layout follows. Each branch's field
    // order must match the matching case in decode_tracking_command.
    e.variant(static_cast<std::uint32_t>(index));
    std::visit(
        [&e](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // Both add commands share one layout: pid, fingerprint, address, size. That lets
            // decode_add serve indices 0 and 2.
            if constexpr (std::is_same_v<C, AddAllocationCommand> || std::is_same_v<C, AddMmapCommand>) {
                enc::encode(e, c.pid);
                enc::encode(e, c.callstack_fingerprint);
                e.u64(c.address);
                e.u64(c.size);
            } else if constexpr (std::is_same_v<C, RemoveAllocationCommand>) {
                enc::encode(e, c.pid);
                e.u64(c.address);
            } else if constexpr (std::is_same_v<C, RemoveMmapCommand>) {
                enc::encode(e, c.pid);
                e.u64(c.address);
                e.u64(c.size);
            } else if constexpr (std::is_same_v<C, RegisterFunctionCommand>) {
                enc::encode(e, c.id);
                e.str(c.filename);
                e.str(c.function);
                enc::encode(e, c.linetable);
            } else if constexpr (std::is_same_v<C, RegisterCallstackCommand>) {
                enc::encode(e, c.fingerprint);
                enc::encode(e, c.callstack);
            } else if constexpr (std::is_same_v<C, Noop>) {
                // ResetCommand matches no branch, so its record is the index alone.
                e.u64(c.value);
            }
        },
        command.get());
    return {};
}

// Binds the result to VAR and returns its error at once on failure. Later lines can therefore
// dereference VAR without checking.
#define TRY(VAR, EXPR)     \
    auto VAR = (EXPR);     \
    if (!VAR) return fail(VAR.error())

namespace {

template <class C>
Result<TrackingCommandEnum> decode_add(enc::Decoder& d) {
    // Reads the fields in exactly the order encode writes them for both add commands.
    TRY(pid, enc::decode_process_uid(d));
    TRY(fp, enc::decode_fingerprint(d));
    TRY(address, d.u64());
    TRY(size, d.u64());
    return TrackingCommandEnum(C{*pid, *fp, *address, *size});
}

}  // namespace

Result<TrackingCommandEnum> decode_tracking_command(enc::Decoder& d) {
    TRY(index, d.variant(ENCODABLE_COMMANDS));
    // Indices 0 to 6 are decoded explicitly. Any other index that d.variant accepts is read with
    // Noop's layout, a single u64.
    switch (*index) {
        case 0: return decode_add<AddAllocationCommand>(d);
        case 1: {
            TRY(pid, enc::decode_process_uid(d));
            TRY(address, d.u64());
            return TrackingCommandEnum(RemoveAllocationCommand{*pid, *address});
        }
        case 2: return decode_add<AddMmapCommand>(d);
        case 3: {
            TRY(pid, enc::decode_process_uid(d));
            TRY(address, d.u64());
            TRY(size, d.u64());
            return TrackingCommandEnum(RemoveMmapCommand{*pid, *address, *size});
        }
        case 4: {
            TRY(id, enc::decode_function_id(d));
            TRY(filename, d.str());
            TRY(function, d.str());
            TRY(linetable, enc::decode_linetable(d));
            return TrackingCommandEnum(
                RegisterFunctionCommand{*id, std::move(*filename), std::move(*function), std::move(*linetable)});
        }
        case 5: {
            TRY(fp, enc::decode_fingerprint(d));
            TRY(callstack, enc::decode_callstack(d));
            return TrackingCommandEnum(RegisterCallstackCommand{*fp, std::move(*callstack)});
        }
        // A reset carries no fields, so nothing more is read.
        case 6: return TrackingCommandEnum(ResetCommand{});
        default: {
            TRY(value, d.u64());
            return TrackingCommandEnum(Noop{*value});
        }
    }
}

#undef TRY

Result<std::vector<std::uint8_t>> encode_to_vec(const TrackingCommandEnum& command) {
    enc::Encoder e;
    if (auto r = encode(e, command); !r) return fail(r.error());
    // The encoder's bytes are returned only when encode succeeded; a failure passes its error
    // through.
    return e.take();
}

Result<TrackingCommandEnum> decode_from(std::span<const std::uint8_t> bytes) {
    enc::Decoder d(bytes);
    // Decodes one command from the start of the bytes. Nothing here checks whether bytes are left
    // over.
    return decode_tracking_command(d);
}

// ------------------------------------------------------------- tracker state

void FingerprintToCallstackId::register_(const CallstackFingerprint& fingerprint, std::uint32_t id) {
#if BRENNOVAR_CHECKED
    // In checked builds, a fingerprint mapped to a second, different id is an internal failure;
    // registering the same id again is accepted. Otherwise the latest id wins.
    if (auto it = map_.find(fingerprint); it != map_.end() && it->second != id) {
        panics::internal_failure("a fingerprint was registered with two different call-stack ids (" +
                                 std::to_string(it->second) + " and " + std::to_string(id) + ")");
    }
#endif
    map_.insert_or_assign(fingerprint, id);
}

void log_dump_notification_failed() {
    log::error(TARGET, "brennovar: Notification of dumping to disk failed: {}", util::channel::SEND_ERROR_TEXT);
}

void log_allocation_size_notification_failed() {
    log::error(TARGET, "brennovar: Notification of allocation size failed: {}", util::channel::SEND_ERROR_TEXT);
}

void failpoint_register_function_command() { panics::failpoint("register_function_command"); }
void failpoint_dump_command() { panics::failpoint("dump_command"); }
void failpoint_wait_for_recv() { panics::failpoint("wait_for_recv"); }

// --------------------------------------------------------------- state thread

void run_parent_state_thread(util::channel::Receiver<TrackingCommandEnum> receiver, bool trace) {
    // The state thread never tracks for its whole life, so its own allocations cannot turn into
    // commands sent back to itself.
    thread_state::prevent_tracking().forever();
    panics::failpoint("run_state_thread");
    auto state = std::make_unique<TrackerState>();
    // Returns only once apply_commands sees that every sender is gone.
    apply_commands(receiver, *state, trace);
}

// ----------------------------------------------------------------- connection

namespace {

SendToStateThread* make_update_state() {
    // Tracking is held off while new runs, so building the connection does not report its own
    // allocation through itself.
    auto guard = thread_state::prevent_tracking();
    return new SendToStateThread(panics::PROFILING_BROKEN);
}

std::uint32_t* make_pid() {
    auto guard = thread_state::prevent_tracking();
    return new std::uint32_t(static_cast<std::uint32_t>(::getpid()));
}

// Stops an internal failure at an operation's boundary; the failure hook has
// already marked profiling broken.
template <class F>
void caught(F&& f) {
    // abi::__forced_unwind is thread cancellation's unwind and must be rethrown. Any other
    // exception, apart from the internal failures already handled, marks profiling broken instead
    // of escaping into the caller.
    try {
        f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (panics::InternalFailure&) {
    } catch (...) {
        panics::PROFILING_BROKEN.set_broken();
    }
}

bool child_ipc_ended() {
    // Gives false before configuration is initialized and outside a child. It gives true only once
    // the child's ipc_done flag reads set.
    if (!configuration::CONFIGURATION.cell().is_initialized()) return false;
    auto* child = configuration::CONFIGURATION->child();
    return child && child->ipc_done && child->ipc_done->load(std::memory_order_acquire);
}

}  // namespace

// Null until a forked child installs its start function. constinit gives it that value before any
// hook can load it.
constinit std::atomic<void (*)()> CHILD_START_REQUEST{nullptr};

BRENNOVAR_DEFINE_SAFE_LAZY(SendToStateThread, UPDATE_STATE, make_update_state)
BRENNOVAR_DEFINE_SAFE_LAZY(std::uint32_t, PID, make_pid)

void SendToStateThread::start_thread(configuration::Configuration& config, const NoTracking&) {
    std::lock_guard l(lock_);
    // Only the first start from NotStarted counts. Calls after tracking has started or stopped do
    // nothing.
    if (!std::holds_alternative<NotStarted>(state_)) return;
    if (auto* child = config.child()) {
        // A child uses the command sender held in its configuration and spawns no state thread of
        // its own. Without such a sender it reports on standard error and stays NotStarted.
        if (auto sender = child->take_command_sender()) {
            state_ = Started{std::move(*sender)};
        } else {
            static constexpr char MESSAGE[] =
                "=Brennovar= No IPC sender; this is a bug in memory profiling startup, email support@brennovar.example\n";
            (void)!::write(2, MESSAGE, sizeof MESSAGE - 1);
        }
        return;
    }
    // Polled, so that busy allocating threads do not wake the state thread per
    // command; traced runs wake it every time, so each line is out before exit.
    bool trace = config.trace;
    auto [sender, receiver] = trace ? util::channel::unbounded<TrackingCommandEnum>()
                                    : util::channel::unbounded_polled<TrackingCommandEnum>();
    // The connection is Started before the thread is spawned, so commands sent meanwhile queue in
    // the channel.
    state_ = Started{std::move(sender)};
    // It writes the report: the deepest work of the profiler's threads.
    auto spawned = util::threads::spawn_thread(
        util::threads::ThreadOptions{.name = nullptr, .detached = true, .stack_size = util::threads::LARGE_STACK},
        [receiver = std::move(receiver), trace]() mutable { run_parent_state_thread(std::move(receiver), trace); });
    if (!spawned) panics::internal_failure(spawned.error().context("Failed to start the memory state thread").full());
}

void SendToStateThread::start_with_sender(util::channel::Sender<TrackingCommandEnum> sender) {
    std::lock_guard l(lock_);
    // Outside NotStarted, the given sender is simply dropped.
    if (std::holds_alternative<NotStarted>(state_)) state_ = Started{std::move(sender)};
}

bool SendToStateThread::is_tracking() {
    std::lock_guard l(lock_);
    return std::holds_alternative<Started>(state_);
}

util::channel::Sender<TrackingCommandEnum> SendToStateThread::get_sender() {
    std::lock_guard l(lock_);
    // Returns a copy of the live sender when Started, otherwise a dead sender.
    if (auto* started = std::get_if<Started>(&state_)) return started->sender;
    return util::channel::Sender<TrackingCommandEnum>::dead();
}

std::size_t SendToStateThread::state_index() {
    std::lock_guard l(lock_);
    return state_.index();
}

bool SendToStateThread::try_send(const NoTracking&, TrackingCommandEnum command) {
    bool failed = false;
    {
        // Sending under lock_ gives every thread's commands one order in the channel. While not
        // Started the command is dropped and true is returned.
        std::lock_guard l(lock_);
        if (auto* started = std::get_if<Started>(&state_)) {
            panics::failpoint("api_try_send");
            // Commands with a reply go through send. All others go through send_lazy.
            bool urgent = command.carries_reply();
            bool sent = urgent ? started->sender.send(std::move(command)) : started->sender.send_lazy(std::move(command));
            if (!sent) {
                // Only the first failed send reports; later ones find the connection stopped.
                state_ = Stopped{};
                failed = true;
            }
        }
    }
    // Logging and abort_profiling run after the lock scope because abort_profiling locks lock_
    // itself, and a std::mutex cannot be taken twice by one thread.
    if (failed) {
        // A child whose channel to its parent has ended stops quietly: that side reported already.
        if (!child_ipc_ended())
            log::error(TARGET, "Sending to brennovar state thread failed {}, stopping tracking.",
                       util::channel::SEND_ERROR_DEBUG);
        abort_profiling();
        return false;
    }
    return true;
}

template <class AddCommand>
void SendToStateThread::add_memory(const NoTracking& guard, std::uint64_t address, std::uint64_t size) {
    // Once profiling is marked broken, each later add only stops the connection again and sends
    // nothing.
    if (profiling_broken_.is_broken()) {
        abort_profiling();
        return;
    }
    // A failure while fingerprinting or sending stays inside caught and never reaches the
    // allocator that called in.
    caught([&] {
        ProcessUid pid = current_pid();
        CallstackFingerprint fp = python::get_current_thread_callstack_fingerprint(guard);
        (void)try_send(guard, AddCommand{pid, fp, address, size});
    });
    // A forked child that holds memory worth reporting connects now.
    if (auto start = CHILD_START_REQUEST.load(std::memory_order_relaxed)) [[unlikely]]
        start();
}

void SendToStateThread::add_allocation(const NoTracking& guard, std::uint64_t address, std::uint64_t size) {
    add_memory<AddAllocationCommand>(guard, address, size);
}

void SendToStateThread::add_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t size) {
    add_memory<AddMmapCommand>(guard, address, size);
}

void SendToStateThread::remove_allocation(const NoTracking& guard, std::uint64_t address) {
    // Frees carry no fingerprint; the state thread matches them by pid and address.
    caught([&] { (void)try_send(guard, RemoveAllocationCommand{current_pid(), address}); });
}

void SendToStateThread::remove_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t size) {
    caught([&] { (void)try_send(guard, RemoveMmapCommand{current_pid(), address, size}); });
}

void SendToStateThread::register_function(const NoTracking& guard, FunctionId id, std::string filename,
                                          std::string function, python::Linetable linetable) {
    caught([&] {
        (void)try_send(guard,
                       RegisterFunctionCommand{id, std::move(filename), std::move(function), std::move(linetable)});
    });
}

void SendToStateThread::register_callstack(const NoTracking& guard, CallstackFingerprint fingerprint,
                                           Callstack callstack) {
    caught([&] { (void)try_send(guard, RegisterCallstackCommand{fingerprint, std::move(callstack)}); });
}

void SendToStateThread::reset(const NoTracking& guard) {
    caught([&] { (void)try_send(guard, ResetCommand{}); });
}

void SendToStateThread::dump(const NoTracking& guard, std::unique_ptr<ReportJob> current_job) {
    caught([&] {
        panics::failpoint("dump_svgs");
        // The one-slot reply channel's sender travels inside the command. If the command is
        // dropped while not Started, the receiver sees it disconnected and the wait ends at once.
        auto [sender, receiver] = util::channel::bounded<Empty>(1);
        if (try_send(guard, DumpCommand{std::move(current_job), std::move(sender)})) {
            (void)python::gil::with_gil_released([&] { return wait_for_recv(receiver, DUMP_WAIT_MS); });
        }
    });
}

std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory(const NoTracking& guard) {
    auto [sender, receiver] = util::channel::bounded<AllocatedMemory>(1);
    // Gives nullopt on a failed send, on timeout after ALLOCATED_MEMORY_WAIT_MS (10 s), or on
    // disconnection.
    if (!try_send(guard, GetCurrentAllocatedMemoryCommand{std::move(sender)})) return std::nullopt;
    return python::gil::with_gil_released([&] { return wait_for_recv(receiver, ALLOCATED_MEMORY_WAIT_MS); });
}

bool SendToStateThread::state_thread_gone() {
    std::lock_guard l(lock_);
    auto* started = std::get_if<Started>(&state_);
    // True only while Started with a sender whose receiver has gone.
    return started && started->sender.is_disconnected();
}

void SendToStateThread::abort_profiling() {
    profiling_broken_.set_broken();
    thread_state::prevent_tracking().forever();
    // The old state is moved out under lock_ and destroyed when the function returns, after the
    // lock is released, so the sender is dropped outside lock_.
    StateThread old;
    {
        std::lock_guard l(lock_);
        old = std::exchange(state_, Stopped{});
    }
}

void SendToStateThread::stop_sending() {
    // Unlike abort_profiling, this neither marks profiling broken nor disables tracking on this
    // thread beyond this call.
    auto guard = thread_state::prevent_tracking();
    StateThread old;
    {
        std::lock_guard l(lock_);
        old = std::exchange(state_, Stopped{});
    }
}

void SendToStateThread::shutdown() {
    auto guard = thread_state::prevent_tracking();
    StateThread old;
    {
        std::lock_guard l(lock_);
        old = std::exchange(state_, Stopped{});
    }
    old = NotStarted{};  // drops the sender now, before the wait
    // The wait below applies only in a child whose configuration has an ipc_done flag.
    if (!configuration::CONFIGURATION.cell().is_initialized()) return;
    auto* child = configuration::CONFIGURATION->child();
    if (!child || !child->ipc_done) return;
    // At most a second; woken as soon as the inter-process side has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        // The change counter is read before the flag is checked. A change that lands between the
        // check and the wait then makes wait_while_equal return at once instead of sleeping.
        const std::uint32_t seen = configuration::IPC_DONE_CHANGES.load(std::memory_order_acquire);
        if (child->ipc_done->load(std::memory_order_acquire)) break;
        const auto left = deadline - std::chrono::steady_clock::now();
        // Ends once the one-second deadline has passed, even if ipc_done was never set.
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        util::threads::wait_while_equal(configuration::IPC_DONE_CHANGES, seen, left);
    }
}

}  // namespace brennovar::memory::api
