// Fork handling: a child forked from Python (without exec) becomes a profiled
// child process of its own that reports to the top-level process.
#pragma once

#include <Python.h>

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

// Interpreter after-fork hook in the child: start-up in child mode when the
// fork was announced. Never raises; a failure is logged.
void reinitialize_in_child();

// Body of the `_brennovar_fork` module.
int fill_fork_module(PyObject* module);

}  // namespace brennovar::fork
