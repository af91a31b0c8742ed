// Fork handling: a child forked from Python (without exec) becomes a profiled
// child process of its own that reports to the top-level process.
#pragma once

#include <Python.h>

#include <atomic>

namespace brennovar::fork {

inline constexpr const char* TARGET = "brennovar::fork";

// True on a thread between its announcing a fork from Python and that fork.
extern thread_local constinit bool FORK_WITHOUT_EXECVE __attribute__((tls_model("initial-exec")));

// Announces forks from Python and registers the after-fork handlers; a forked
// child inherits both, so only a first start-up calls this.
void register_fork_handlers();

// The C library's after-fork handlers.
void after_fork_in_parent_process();
// Child: replaces every value the parent left behind by a fresh one and stops
// tracking on the only thread. Runs before the interpreter has made itself
// usable again, so it touches no Python state; the rest of the re-initialisation
// runs from the interpreter's own after-fork hook.
void reset_after_fork();

// Interpreter after-fork hook in the child of an announced fork: the child
// queues what it tracks from here on, and a thread of its own connects to the
// top-level process once the child does something worth reporting: a sampled
// allocation or mapping, or a grace of CPU time, whatever its main thread is
// doing. A child that execs or ends before that opens no connection. Never
// raises; a failure is logged.
void reinitialize_in_child();

// Asks a pending forked child's start; callable from any thread, also inside
// the allocator (it only wakes the start thread).
void request_child_start();

// Body of the `_brennovar_fork` module.
int fill_fork_module(PyObject* module);

}  // namespace brennovar::fork
