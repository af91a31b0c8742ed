// A child process's end of the inter-process channel: one thread connects to
// the top-level process's socket, forwards every memory command of the local
// queue in order, and answers the parent's sampling requests. At interpreter
// exit the state connection is stopped so that the queue drains to the parent.
#pragma once

#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "ipc/mod.hpp"
#include "memory/api.hpp"
#include "util/channel.hpp"

namespace brennovar::ipc::child {

using ipc::MEMORY_SOCKET;
using Command = memory::api::TrackingCommandEnum;

// How often a child connects again after the parent's side of its connection
// closed without a refusal (the top-level program closed its descriptors).
inline constexpr int MAX_RECONNECTS = 8;

// Starts the child's inter-process thread and returns at once. The thread
// holds the only receiving end of the queue, so once it has ended (parent
// gone, connection failed) every further send into the queue fails and the
// state connection stops instead of queueing forever.
// `connected`: a socket already connected to the parent, or -1 to connect on the thread.
Result<pthread_t> run_child(std::filesystem::path ipc_directory, util::channel::Receiver<Command> receiver,
                            std::shared_ptr<std::atomic<bool>> ipc_done, int connected = -1);

// The same, but connected on the calling thread before the thread starts: a
// forked child's program may close every descriptor right after the fork, and
// a socket made on another thread holds a low number for a moment, which the
// program could close and reuse. A failed connection is reported here.
Result<pthread_t> run_child_connected_here(std::filesystem::path ipc_directory,
                                          util::channel::Receiver<Command> receiver,
                                          std::shared_ptr<std::atomic<bool>> ipc_done);

// The inter-process thread's work on the calling thread: connect, forward
// until the queue closes, mark `ipc_done`, and tell the user of a failure.
void serve_here(const std::filesystem::path& ipc_directory, util::channel::Receiver<Command> receiver,
                std::shared_ptr<std::atomic<bool>> ipc_done);

// Reads, at start-up, which process is the top of this tree; a forked child
// inherits it. Lets a child that cannot connect say why.
void remember_top_level();

// How long a child waits for a top-level process's listener that is being
// reopened (it comes back within 50 ms), and what it calls each time a try
// found nobody listening while that process runs (tests bring the listener
// in then).
struct ListenerWait {
    std::chrono::milliseconds limit{1000};
    std::function<void()> after_miss;
};

// The connection routine: connect, then forward until the queue closes (Ok),
// the parent goes away (Ok) or a transport error happens. Runs on the calling thread.
Result<void> connect(const std::filesystem::path& ipc_directory, util::channel::Receiver<Command>& receiver,
                     const ListenerWait& wait = {});

// Asks the interpreter to register the exit hook (clear_child_ipc_queue) on its main thread.
void register_shutdown_hook();
// Compiles the exit-hook registration ahead (interpreter lock held), so that
// children forked from here do not parse it each.
void prepare_shutdown_hook();

// Body of the _brennovar_child_ipc module.
int fill_child_ipc_module(PyObject* module);

}  // namespace brennovar::ipc::child
