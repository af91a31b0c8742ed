// Start-up (`brennovar_initialize`) and the setup module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

namespace brennovar::configuration {
struct Configuration;
}

namespace brennovar::setup {

enum class InitializationMode : std::int32_t {
    ParentProcessSingleJob = 0,
    ParentProcessMultipleJobs = 1,
    ChildProcessPostFork = 2,
};

// Runs start-up; throws panics::InternalFailure, or std::runtime_error with the
// job start's text when the single job cannot be started.
void brennovar_initialize(InitializationMode mode);

// The first part of a forked child's start-up, run at the fork: tracking on
// for the forking thread, into the child's local queue, and a fresh
// code-object index for the child's function ids. The child's start thread
// (see fork.hpp) connects it later.
void begin_forked_child();

// The last start-up step of a child (also after a fork): starts its side of the
// inter-process channel on the local queue and schedules its exit hook.
// `connect_here`: connect on the calling thread first (a forked child).
void start_child_side(configuration::Configuration& config, bool connect_here = false);
// The last start-up step of a top-level process: the child-process manager.
void start_child_process_manager(configuration::Configuration& config);

// The interpreter's full version text, captured at start-up.
const std::string& python_version();

// Module bodies; each returns 0 or -1 with a Python exception set.
int fill_setup_module(PyObject* module);

// Turns the exception in flight into a Python exception (a thread's forced
// unwind passes on); call inside a catch(...).
void set_python_error_from_current_exception();

}  // namespace brennovar::setup

namespace brennovar {
using setup::python_version;
}
