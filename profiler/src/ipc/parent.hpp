// The top-level process's end of the inter-process channel: listens on
// memory.sock in its private temporary directory, passes every child's memory
// commands unchanged into the state thread's channel, and runs the rounds in
// which the sampler asks every connected child for its performance sample.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ipc/mod.hpp"
#include "ipc/tally.hpp"
#include "memory/api.hpp"
#include "performance/types.hpp"
#include "util/channel.hpp"

namespace brennovar::ipc::parent {

using ipc::MEMORY_SOCKET;

// Why a child process ran unprofiled (or stopped being profiled).
enum class Unprofiled {
    TooManyChildren,     // the numbers kept for child connections were all taken by children
    ProgramDescriptors,  // the program's own descriptors filled those numbers
    MemoryBound,         // it sent more than the parent keeps for all children together
    NameTaken,           // another process took the socket's name after the program closed ours
};
inline constexpr int UNPROFILED_CAUSES = 4;
// Why a connection was refused or ended by the parent.
enum class Refusal { OtherUser, NotAChild, Misbehaved, Broken };
inline constexpr int REFUSAL_CAUSES = 4;

// Processes that ran unprofiled over this process's life, by cause.
struct UnprofiledCounts {
    std::uint64_t by_cause[UNPROFILED_CAUSES] = {};
    std::uint64_t total() const;
    // What was added since `earlier`.
    UnprofiledCounts since(const UnprofiledCounts& earlier) const;
    // "3 processes ran unprofiled: 2 because ..., 1 because ..." ("" for none).
    std::string describe() const;
    // The report.json members that say it, each with a leading comma ("" for none).
    std::string json_members() const;
};
struct ManagerOptions {
    // How long a round waits for answers, from before its first send.
    std::chrono::microseconds answer_timeout{5000};
    // Pause after a failed accept, so that a persistent error does not spin.
    std::chrono::milliseconds accept_pause{10};
    // What all connections together may make the parent hold: unfinished
    // frames, and function and call-stack names (new ones, at their size).
    std::size_t buffer_budget = std::size_t{64} << 20;
    std::uint64_t names_budget = std::uint64_t{64} << 20;
    // Takes connections from this very process as a child's (tests, whose
    // fake children are threads of the test).
    bool own_process_is_a_child = false;
};

class ChildProcessManager {
public:
    // Binds the socket (an abstract name, or memory.sock in a directory: see
    // socket_path_in) and starts the listener thread; when it returns,
    // children can connect. Failures are internal failures.
    static std::unique_ptr<ChildProcessManager> run_parent(
        const std::string& address, util::channel::Sender<memory::api::TrackingCommandEnum> state,
        ManagerOptions options = {});
    // Stops the listener thread and closes every connection (tests only: the
    // process's manager lives until the process ends).
    ~ChildProcessManager();
    ChildProcessManager(const ChildProcessManager&) = delete;
    ChildProcessManager& operator=(const ChildProcessManager&) = delete;

    // One round: asks every registered child, waits at most the answer timeout
    // (counted from before the first send) and returns the samples that came,
    // then the answers that came too late for an earlier round (a child
    // may have two). `unanswered` gets the pids of the children that live on
    // without a sample in this round (behind, stopped, or late).
    std::vector<performance::ProcessPerformanceSample> run_command_in_children_blocking(
        std::vector<std::uint64_t>* unanswered = nullptr);

    // Drops now the records of children that lost their connection and have
    // ended or exec'd since (the listener thread does it within moments; the
    // end of a run must not wait for that).
    void settle_ended();

    // Children registered right now (tests).
    std::size_t registered_children();

    // Processes that ran unprofiled over the manager's life.
    UnprofiledCounts unprofiled_counts() const;
    // See the free function.
    void say_refusals();

    // The program may close every descriptor (os.closerange), the listening
    // socket and the event loop's own among them: the listener thread notices
    // within a fraction of a second and opens them again. Called before a
    // child starts, this waits (briefly) until it has, so that the child finds
    // the socket.
    void ensure_listening();

    struct Impl;

private:
    explicit ChildProcessManager(std::unique_ptr<Impl> impl);
    void run_listener();
    Impl* reopen(Impl* broken);
    std::unique_ptr<Impl> impl_;  // the first; those that replace it are never freed
    std::atomic<Impl*> current_{nullptr};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_{true};
    pthread_t thread_{};
    bool thread_started_ = false;
    // Made when the socket could not be opened again: children refused at
    // its name say so there.
    tally::Tally tally_;
    pid_t owner_ = 0;  // a forked child inherits the manager, not its thread
};

// Of the process's manager (none in a child).
UnprofiledCounts unprofiled_counts();
void settle_ended();

// Refusals since the last call are written as one line with their count
// (each cause's first one had a line of its own when it happened). Called
// when a report is written.
void say_refusals();

// The process-wide set-once cell; null until the manager is started (never in a child).
ChildProcessManager* child_process_manager();
// Stores the process's manager; a second one is an internal failure.
void set_child_process_manager(std::unique_ptr<ChildProcessManager> manager);

}  // namespace brennovar::ipc::parent
