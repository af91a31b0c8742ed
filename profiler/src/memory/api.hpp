// The memory state thread, its commands, and the one process-wide connection
// (UPDATE_STATE) through which every other thread reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "memory/function_locations.hpp"
#include "memory/memorytracking.hpp"
#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "python/fingerprint.hpp"
#include "python/linetable.hpp"
#include "util/channel.hpp"
#include "memory/record_encoding.hpp"
#include "util/error.hpp"
#include "util/safe_lazy.hpp"

namespace brennovar::configuration {
struct Configuration;
}

namespace brennovar::memory::api {

using memorytracking::Callstack;
using memorytracking::FunctionId;
using memorytracking::ProcessUid;
using python::CallstackFingerprint;
using thread_state::NoTracking;

// Debug text of a string: double quotes, escapes.
std::string debug_string(std::string_view s);

struct AddAllocationCommand {
    ProcessUid pid;
    CallstackFingerprint callstack_fingerprint;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool operator==(const AddAllocationCommand&) const = default;
    std::string debug() const;
};

struct RemoveAllocationCommand {
    ProcessUid pid;
    std::uint64_t address = 0;
    bool operator==(const RemoveAllocationCommand&) const = default;
    std::string debug() const;
};

struct AddMmapCommand {
    ProcessUid pid;
    CallstackFingerprint callstack_fingerprint;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool operator==(const AddMmapCommand&) const = default;
    std::string debug() const;
};

struct RemoveMmapCommand {
    ProcessUid pid;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool operator==(const RemoveMmapCommand&) const = default;
    std::string debug() const;
};

struct RegisterFunctionCommand {
    FunctionId id;
    std::string filename;
    std::string function;
    python::Linetable linetable;
    bool operator==(const RegisterFunctionCommand&) const = default;
    std::string debug() const;
};

struct RegisterCallstackCommand {
    CallstackFingerprint fingerprint;
    Callstack callstack;
    bool operator==(const RegisterCallstackCommand&) const = default;
    std::string debug() const;
};

struct ResetCommand {
    bool operator==(const ResetCommand&) const = default;
    std::string debug() const { return "ResetCommand"; }
};

struct Noop {
    std::uint64_t value = 0;
    bool operator==(const Noop&) const = default;
    std::string debug() const;
};

struct AllocatedMemory {
    std::uint64_t peak_bytes = 0;
    std::uint64_t current_bytes = 0;
    bool operator==(const AllocatedMemory&) const = default;
};

struct TrackerState;

// A finished job handed to the state thread for its report. The jobs code
// implements it; everything it does, failures included, stays inside.
class ReportJob {
public:
    virtual ~ReportJob() = default;
    virtual void generate_and_upload_report(TrackerState& state) = 0;
    virtual std::string debug() const = 0;
};

struct Empty {};

struct DumpCommand {
    std::unique_ptr<ReportJob> current_job;
    util::channel::Sender<Empty> sender;
    std::string debug() const;
};

struct GetCurrentAllocatedMemoryCommand {
    util::channel::Sender<AllocatedMemory> sender;
    std::string debug() const;
};

// A child's connection to this process has ended (it exited or exec'd): its
// heap records and mappings no longer stand for memory anyone holds.
struct ProcessEndedCommand {
    ProcessUid pid;
    bool operator==(const ProcessEndedCommand&) const = default;
    std::string debug() const;
};

using TrackingCommandVariant =
    std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
                 RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, Noop, DumpCommand,
                 GetCurrentAllocatedMemoryCommand, ProcessEndedCommand>;

inline constexpr std::uint32_t ENCODABLE_COMMANDS = 8;

class TrackingCommandEnum {
public:
    TrackingCommandEnum() : value_(Noop{}) {}
    template <class C>
        requires std::is_constructible_v<TrackingCommandVariant, C&&> &&
                 (!std::is_same_v<std::remove_cvref_t<C>, TrackingCommandEnum>)
    TrackingCommandEnum(C&& command) : value_(std::forward<C>(command)) {}

    std::size_t index() const { return value_.index(); }
    // Someone waits for this command's reply, so it must not sit in a queue.
    bool carries_reply() const {
        return std::holds_alternative<DumpCommand>(value_) ||
               std::holds_alternative<GetCurrentAllocatedMemoryCommand>(value_);
    }
    const char* variant_name() const;
    TrackingCommandVariant& get() { return value_; }
    const TrackingCommandVariant& get() const { return value_; }
    template <class C>
    C* get_if() {
        return std::get_if<C>(&value_);
    }
    template <class C>
    const C* get_if() const {
        return std::get_if<C>(&value_);
    }

    // "AddAllocationCommand(AddAllocationCommand { pid: ProcessUid(7), ... })"
    std::string debug() const;

    // Applies the command to a tracker state (the state thread's own, or a test seam).
    template <class State>
    void run(State& state) &&;

private:
    TrackingCommandVariant value_;
};

// Binary record encoding of a command: u32 variant index, then its fields.
// The dump, memory-query and process-ended commands never leave their process and fail.
Result<void> encode(util::encoding::Encoder& e, const TrackingCommandEnum& command);
Result<TrackingCommandEnum> decode_tracking_command(util::encoding::Decoder& d);
Result<std::vector<std::uint8_t>> encode_to_vec(const TrackingCommandEnum& command);
Result<TrackingCommandEnum> decode_from(std::span<const std::uint8_t> bytes);

// Fingerprint -> interned call-stack id; shared by every process of the tree.
class FingerprintToCallstackId {
public:
    void register_(const CallstackFingerprint& fingerprint, std::uint32_t id);
    std::optional<std::uint32_t> get_callstack_id(const CallstackFingerprint& fingerprint) const {
        auto it = map_.find(fingerprint);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return map_.size(); }

private:
    std::unordered_map<CallstackFingerprint, std::uint32_t, python::CallstackFingerprintHash> map_;
};

inline constexpr const char* MAGIC_ENTRY_POINT = "__magic_brennovar_profile";
inline constexpr const char* TARGET = "brennovar::memory::api";

void log_dump_notification_failed();
void log_allocation_size_notification_failed();
void failpoint_register_function_command();
void failpoint_dump_command();
// Set in a forked child whose connection to the top-level process waits for
// something worth reporting: a sampled allocation or mapping calls it.
extern constinit std::atomic<void (*)()> CHILD_START_REQUEST;

// This process's own id (defined below, after the lazy value it reads).
inline ProcessUid current_pid();

template <class State>
void TrackingCommandEnum::run(State& state) && {
    std::visit(
        [&state](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, AddAllocationCommand>) {
                if (auto id = state.fingerprints.get_callstack_id(c.callstack_fingerprint))
                    state.tracker.add_allocation(c.pid, c.address, c.size, *id);
            } else if constexpr (std::is_same_v<C, RemoveAllocationCommand>) {
                (void)state.tracker.free_allocation(c.pid, c.address);
            } else if constexpr (std::is_same_v<C, AddMmapCommand>) {
                if (auto id = state.fingerprints.get_callstack_id(c.callstack_fingerprint))
                    state.tracker.add_anon_mmap(c.pid, c.address, c.size, *id);
            } else if constexpr (std::is_same_v<C, RemoveMmapCommand>) {
                state.tracker.free_anon_mmap(c.pid, c.address, c.size);
            } else if constexpr (std::is_same_v<C, RegisterFunctionCommand>) {
                failpoint_register_function_command();
                if (c.function == MAGIC_ENTRY_POINT) state.callstack_cleanup.insert_entrypoint_function(c.id);
                state.tracker.functions.add_function(c.id, std::move(c.filename), std::move(c.function));
                state.callstack_cleanup.insert_function_linetable(c.id, std::move(c.linetable));
            } else if constexpr (std::is_same_v<C, RegisterCallstackCommand>) {
                std::uint32_t id = state.tracker.get_callstack_id(c.callstack);
                state.fingerprints.register_(c.fingerprint, id);
            } else if constexpr (std::is_same_v<C, ResetCommand>) {
                state.tracker.reset();
            } else if constexpr (std::is_same_v<C, Noop>) {
            } else if constexpr (std::is_same_v<C, DumpCommand>) {
                // No pause first: the commands sent before the dump are ahead of it in the
                // queue already, and every run with a report would wait for the pause.
                failpoint_dump_command();
                if (c.current_job) {
                    if constexpr (std::is_same_v<State, TrackerState>)
                        c.current_job->generate_and_upload_report(state);
                    else
                        state.on_dump(*c.current_job);
                }
                if (!c.sender.send(Empty{})) log_dump_notification_failed();
                c.current_job.reset();
            } else if constexpr (std::is_same_v<C, GetCurrentAllocatedMemoryCommand>) {
                state.tracker.check_if_new_peak();
                AllocatedMemory reply{state.tracker.get_peak_allocated_bytes(),
                                      state.tracker.get_current_allocated_bytes()};
                if (!c.sender.send(reply)) log_allocation_size_notification_failed();
            } else if constexpr (std::is_same_v<C, ProcessEndedCommand>) {
                if (c.pid != current_pid()) state.tracker.drop_process(c.pid);
            }
        },
        value_);
}

// Owned by the state thread; lent to report generation during a dump.
struct TrackerState {
    TrackerState() : tracker(HashingFunctionLocations::new_()) {}
    memorytracking::AllocationTracker<HashingFunctionLocations> tracker;
    FingerprintToCallstackId fingerprints;
    CallstackCleanup callstack_cleanup;
};

// Takes commands in order until every sender is gone, tracing each when asked.
// `out_fd` receives the trace lines (standard output in the profiler).
template <class State>
void apply_commands(util::channel::Receiver<TrackingCommandEnum>& receiver, State& state, bool trace,
                    int out_fd = 1);

void write_trace_line(int fd, const TrackingCommandEnum& command);

template <class State>
void apply_commands(util::channel::Receiver<TrackingCommandEnum>& receiver, State& state, bool trace, int out_fd) {
    std::vector<TrackingCommandEnum> batch;
    while (receiver.recv_batch(batch)) {
        for (auto& command : batch) {
            if (trace) write_trace_line(out_fd, command);
            std::move(command).run(state);
        }
        batch.clear();
    }
}

// The state thread's body: never tracks, owns the tracker state.
void run_parent_state_thread(util::channel::Receiver<TrackingCommandEnum> receiver, bool trace);

struct NotStarted {};
struct Started {
    util::channel::Sender<TrackingCommandEnum> sender;
};
struct Stopped {};
using StateThread = std::variant<NotStarted, Started, Stopped>;

inline constexpr std::uint64_t DUMP_WAIT_MS = 300'000;
inline constexpr std::uint64_t ALLOCATED_MEMORY_WAIT_MS = 10'000;

class SendToStateThread {
public:
    explicit SendToStateThread(panics::ProfilingBroken& broken) : profiling_broken_(broken) {}

    void start_thread(configuration::Configuration& config, const NoTracking& guard);
    // Starts the connection on an existing sender (a child's local queue, or a test's channel).
    void start_with_sender(util::channel::Sender<TrackingCommandEnum> sender);
    bool is_tracking();
    util::channel::Sender<TrackingCommandEnum> get_sender();
    bool try_send(const NoTracking& guard, TrackingCommandEnum command);

    void add_allocation(const NoTracking& guard, std::uint64_t address, std::uint64_t size);
    void remove_allocation(const NoTracking& guard, std::uint64_t address);
    void add_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t size);
    void remove_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t size);
    void register_function(const NoTracking& guard, FunctionId id, std::string filename, std::string function,
                           python::Linetable linetable);
    void register_callstack(const NoTracking& guard, CallstackFingerprint fingerprint, Callstack callstack);
    void reset(const NoTracking& guard);
    void dump(const NoTracking& guard, std::unique_ptr<ReportJob> current_job);
    std::optional<AllocatedMemory> get_current_allocated_memory(const NoTracking& guard);

    template <class R>
    std::optional<R> wait_for_recv(util::channel::Receiver<R>& receiver, std::uint64_t limit_ms);

    void abort_profiling();
    void shutdown();
    // Stops sending and drops the sender, without waiting for anyone.
    void stop_sending();

    // For tests: which state the connection is in (0 NotStarted, 1 Started, 2 Stopped).
    std::size_t state_index();

private:
    bool state_thread_gone();
    // Fingerprint of the calling thread's stack, then the add command.
    template <class AddCommand>
    void add_memory(const NoTracking& guard, std::uint64_t address, std::uint64_t size);

    panics::ProfilingBroken& profiling_broken_;
    std::mutex lock_;
    StateThread state_;
};

BRENNOVAR_DECLARE_SAFE_LAZY(SendToStateThread, UPDATE_STATE)
BRENNOVAR_DECLARE_SAFE_LAZY(std::uint32_t, PID)

inline ProcessUid current_pid() { return ProcessUid(*PID); }

void failpoint_wait_for_recv();

template <class R>
std::optional<R> SendToStateThread::wait_for_recv(util::channel::Receiver<R>& receiver, std::uint64_t limit_ms) {
    failpoint_wait_for_recv();
    std::uint64_t elapsed = 0;
    for (;;) {
        if (state_thread_gone()) {
            abort_profiling();
            return std::nullopt;
        }
        auto r = receiver.recv_timeout(std::chrono::milliseconds(10));
        if (r) return std::move(*r);
        if (r.error() == util::channel::RecvError::Disconnected) return std::nullopt;
        elapsed = elapsed > UINT64_MAX - 10 ? UINT64_MAX : elapsed + 10;
        if (elapsed > limit_ms) return std::nullopt;
    }
}

}  // namespace brennovar::memory::api
