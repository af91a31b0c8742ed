#include "fork.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "configuration.hpp"
#include "ipc/child.hpp"
#include "ipc/parent.hpp"
#include "job.hpp"
#include "memory/api.hpp"
#include "memory/profiler_heap.hpp"
#include "memory/sampled_blocks.hpp"
#include "memory/thread_state.hpp"
#include "native_thread.hpp"
#include "panics.hpp"
#include "python/eval.hpp"
#include "python/fingerprint.hpp"
#include "python/gil.hpp"
#include "python/snippet.hpp"
#include "python/thread_stack.hpp"
#include "setup.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace brennovar::fork {

thread_local constinit bool FORK_WITHOUT_EXECVE __attribute__((tls_model("initial-exec"))) = false;

namespace {

// Set by the C child handler of an announced fork, taken by the interpreter's
// after-fork hook. The child has one thread when either runs.
constinit bool REINITIALIZE_PENDING = false;

// A forked child that runs for less CPU time than this (and samples nothing)
// before it execs or ends costs no connection and no re-registration. CPU
// time, not wall time: a loaded machine does not make a few after-fork calls
// look like work.
constexpr std::int64_t START_GRACE_CPU_NS = 10'000'000;
// How often the start thread looks at the child's CPU time: often at first,
// then less, so that a child that waits for work costs few wake-ups.
constexpr std::chrono::milliseconds EARLY_CHECK{5};
constexpr std::chrono::milliseconds LATE_CHECK{20};
constexpr int EARLY_CHECKS = 10;

// A forked child's start: pending (the start thread waits), asked (something
// worth reporting was recorded) or taken (by the start thread, or by the exit
// of a child that ended first).
enum StartState : std::uint32_t { START_PENDING = 0, START_ASKED = 1, START_TAKEN = 2 };
constinit std::atomic<std::uint32_t> START_STATE{START_TAKEN};
constinit pid_t PENDING_PID = 0;

// Takes the start for the caller: the state it took it in, or START_TAKEN
// when another has it.
std::uint32_t take_start() {
    std::uint32_t state = START_STATE.load(std::memory_order_acquire);
    while (state != START_TAKEN) {
        if (START_STATE.compare_exchange_weak(state, START_TAKEN, std::memory_order_acq_rel)) {
            memory::api::CHILD_START_REQUEST.store(nullptr, std::memory_order_relaxed);
            return state;
        }
    }
    return START_TAKEN;
}

// CPU time of the whole child, which started at zero with the fork.
std::int64_t process_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

template <class F>
void logging_failure(F&& f) {
    std::string error;
    try {
        f();
        return;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (PyErr_Occurred()) PyErr_Clear();
    log::error(TARGET, "Error reinitializing Brennovar in subprocess: {}", error);
}

// The start of a forked child, on a thread of its own: it waits until the
// child records something worth reporting or has run for the grace of CPU
// time, then connects and becomes the child's inter-process thread. It needs
// nothing of the main thread, which may stay in one C call, a loop without
// calls or a wait to its end; a child that execs or ends first takes it along.
void run_start_thread() {
    auto guard = memory::thread_state::prevent_tracking();
    for (int checks = 0;; ++checks) {
        const std::uint32_t state = START_STATE.load(std::memory_order_acquire);
        if (state == START_TAKEN) return;
        if (state == START_ASKED || process_cpu_ns() >= START_GRACE_CPU_NS) {
            if (take_start() != START_TAKEN) break;
            return;
        }
        util::threads::wait_while_equal(START_STATE, START_PENDING, checks < EARLY_CHECKS ? EARLY_CHECK : LATE_CHECK);
    }
    if (panics::PROFILING_BROKEN.is_broken()) return;
    auto* child = configuration::CONFIGURATION->child();
    if (child == nullptr) return;
    // The exit hook is registered on the main thread whenever it next runs
    // Python; a child ending before that drains from its last exit step.
    ipc::child::register_shutdown_hook();
    ipc::child::serve_here(child->ipc_directory, child->take_command_receiver(), child->ipc_done);
}

constexpr const char* REGISTER_SNIPPET =
    "\nimport os\nimport sys\ndef __handler():\n    from brennovar.api import _load_module\n"
    "    module =  _load_module(\"_brennovar_fork\")\n"
    "    os.register_at_fork(before=module.before_fork_without_execve)\n__handler()\n";

// Debug form (repr) of the Python exception in flight, which is cleared.
std::string fetch_python_error_repr() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "unknown error";
    if (PyObject* r = value ? PyObject_Repr(value) : nullptr) {
        if (const char* c = PyUnicode_AsUTF8(r)) text = c;
        Py_DECREF(r);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

// The fork that subprocess makes to run a preexec_fn: its child runs that
// function, closes descriptors and execs. It gets fresh values (no lock of a
// parent thread), but is not started as a child: it costs next to nothing and
// reports nothing.
constinit thread_local bool FORK_TO_EXEC __attribute__((tls_model("initial-exec"))) = false;

bool code_is(PyFrameObject* frame, std::string_view function, std::string_view file_suffix) {
    PyCodeObject* code = PyFrame_GetCode(frame);
    if (!code) return false;
    const char* name = PyUnicode_AsUTF8(code->co_name);
    const char* file = PyUnicode_AsUTF8(code->co_filename);
    bool is = name && file && std::string_view(name) == function && std::string_view(file).ends_with(file_suffix);
    Py_DECREF(code);
    return is;
}

bool forking_to_exec() {
    PyFrameObject* frame = PyEval_GetFrame();
    // Children of this interpreter are started through our wrapper of fork_exec.
    if (frame && code_is(frame, "brennovar_fork_exec", "/brennovar/_child.py")) frame = frame->f_back;
    bool exec = frame && code_is(frame, "_execute_child", "/subprocess.py");
    if (PyErr_Occurred()) PyErr_Clear();
    return exec;
}

// A child about to start finds the socket to connect to, even when the
// program has just closed every descriptor.
void let_children_connect() {
    auto* manager = ipc::parent::child_process_manager();
    if (manager == nullptr) return;
    Py_BEGIN_ALLOW_THREADS
    manager->ensure_listening();
    Py_END_ALLOW_THREADS
}

PyObject* py_before_fork_without_execve(PyObject*, PyObject*) {
    FORK_WITHOUT_EXECVE = true;
    FORK_TO_EXEC = forking_to_exec();
    if (!FORK_TO_EXEC) let_children_connect();
    Py_RETURN_NONE;
}

PyObject* py_before_child_start(PyObject*, PyObject*) {
    let_children_connect();
    Py_RETURN_NONE;
}

// The C library's environment, which a child started without env= gets: it
// may hold more than os.environ. Read here rather than through ctypes, whose
// import would cost the program's first child start several milliseconds.
PyObject* py_c_environment(PyObject*, PyObject*) {
    PyObject* entries = PyList_New(0);
    if (entries == nullptr) return nullptr;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        PyObject* bytes = PyBytes_FromString(*entry);
        if (bytes == nullptr || PyList_Append(entries, bytes) < 0) {
            Py_XDECREF(bytes);
            Py_DECREF(entries);
            return nullptr;
        }
        Py_DECREF(bytes);
    }
    return entries;
}

PyObject* py_after_fork_in_child(PyObject*, PyObject*) {
    reinitialize_in_child();
    Py_RETURN_NONE;
}

PyMethodDef FORK_METHODS[] = {
    {"before_fork_without_execve", py_before_fork_without_execve, METH_NOARGS, "Prepare for fork()-without-execve()."},
    {"_before_child_start", py_before_child_start, METH_NOARGS, "Lets a child that starts now connect."},
    {"_c_environment", py_c_environment, METH_NOARGS, "The C library's environment, as a list of bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// Not part of the module: the interpreter holds the only reference.
PyMethodDef AFTER_IN_CHILD = {"_brennovar_after_fork_in_child", py_after_fork_in_child, METH_NOARGS, nullptr};

// Registers the after-in-child hook with the interpreter. False with a Python
// error set on failure.
bool register_after_in_child() {
    PyObject* os = PyImport_ImportModule("os");
    if (!os) return false;
    PyObject* register_at_fork = PyObject_GetAttrString(os, "register_at_fork");
    Py_DECREF(os);
    if (!register_at_fork) return false;
    PyObject* hook = PyCFunction_New(&AFTER_IN_CHILD, nullptr);
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = hook ? Py_BuildValue("{s:O}", "after_in_child", hook) : nullptr;
    PyObject* result = args && kwargs ? PyObject_Call(register_at_fork, args, kwargs) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(hook);
    Py_DECREF(register_at_fork);
    return result != nullptr;
}

// At the very end of a forked child that ends normally. One that was never
// started connects now, so that what it queued (functions it registered)
// still reaches the parent; one that was started waits for its queue to
// drain. A child that execs or ends through os._exit never comes here.
void finish_forked_child_at_exit() {
    if (PENDING_PID != ::getpid()) return;
    const std::uint32_t took = take_start();
    util::threads::wake_all(START_STATE);
    if (panics::PROFILING_BROKEN.is_broken()) return;
    try {
        auto guard = memory::thread_state::prevent_tracking();
        if (took == START_TAKEN) {
            memory::api::UPDATE_STATE->shutdown();
            return;
        }
        auto* child = configuration::CONFIGURATION->child();
        if (child == nullptr) return;
        auto receiver = child->take_command_receiver();
        // The queue closes behind what it holds; forwarding ends there.
        memory::api::UPDATE_STATE->stop_sending();
        (void)ipc::child::connect(child->ipc_directory, receiver);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace

void register_fork_handlers() {
    std::string error;
    bool ok = python::gil::with_gil([&] {
        PyObject* main = PyImport_AddModule("__main__");
        PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
        PyObject* result = globals ? python::run_snippet(REGISTER_SNIPPET, "fork", globals) : nullptr;
        bool done = result != nullptr && register_after_in_child();
        Py_XDECREF(result);
        if (done) ipc::child::prepare_shutdown_hook();
        if (!done) error = fetch_python_error_repr();
        return done;
    });
    if (!ok) panics::internal_failure("Failed to register the fork handlers: " + error);
    (void)::pthread_atfork(nullptr, after_fork_in_parent_process, reset_after_fork);
    (void)Py_AtExit(finish_forked_child_at_exit);
}

void after_fork_in_parent_process() {
    FORK_WITHOUT_EXECVE = false;
    FORK_TO_EXEC = false;
}

void reset_after_fork() {
    // The parent's start thread, if any, is not here.
    START_STATE.store(START_TAKEN, std::memory_order_relaxed);
    PENDING_PID = 0;
    memory::api::CHILD_START_REQUEST.store(nullptr, std::memory_order_relaxed);
    const bool announced = FORK_WITHOUT_EXECVE;
    const bool to_exec = FORK_TO_EXEC;
    FORK_WITHOUT_EXECVE = false;
    FORK_TO_EXEC = false;
    // From here on nothing this thread allocates is tracked. A fork made from
    // native code keeps every other value of the parent, but its thread must
    // not queue commands for a state thread that is not here, through locks
    // another parent thread may have held at the fork.
    memory::thread_state::reinitialize_THREAD_STATE();
    memory::sampled_blocks::reinitialize_after_fork();
    memory::profiler_heap::reinitialize_after_fork();
    if (!announced) return;

    {
        auto guard = memory::thread_state::prevent_tracking();
        // The forking thread's mirror is kept: its frames still run here and
        // pop it, and the after-fork step rebuilds it under the child's ids.
        native_thread::reinitialize_THREAD_LOCAL_DLL();
        memory::api::reinitialize_PID_static();
        memory::api::reinitialize_UPDATE_STATE_static();
        native_thread::reinitialize_TID_TO_DLL_static();
        python::reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();
        python::reinitialize_ALL_THREAD_FRAMES_static();
        configuration::reinitialize_CONFIGURATION_static();
        job::reinitialize_JOB_SESSION_static();
    }
    REINITIALIZE_PENDING = !to_exec;
    // The child of subprocess's preexec_fn fork only runs that function and
    // execs: nothing it runs is registered.
    python::NO_FUNCTION_IDS = to_exec;
}

void reinitialize_in_child() {
    if (!REINITIALIZE_PENDING) return;
    REINITIALIZE_PENDING = false;
    logging_failure([] {
        panics::failpoint("reinitialize_after_fork");
        setup::begin_forked_child();
        // What the child records in the frames that forked carries their
        // lines, under the child's own function ids.
        python::rebuild_current_thread_stack();
        PENDING_PID = ::getpid();
        START_STATE.store(START_PENDING, std::memory_order_release);
        memory::api::CHILD_START_REQUEST.store(request_child_start, std::memory_order_relaxed);
        auto started = util::threads::spawn_thread(util::threads::ThreadOptions{.name = nullptr, .detached = true},
                                                   [] { run_start_thread(); });
        if (!started) {
            // Without its thread the child still reports what it queued if it ends normally.
            memory::api::CHILD_START_REQUEST.store(nullptr, std::memory_order_relaxed);
            START_STATE.store(START_ASKED, std::memory_order_release);
            throw std::runtime_error(started.error().context("Failed to start the child's start thread").full());
        }
    });
}

void request_child_start() {
    std::uint32_t pending = START_PENDING;
    if (START_STATE.compare_exchange_strong(pending, START_ASKED, std::memory_order_acq_rel)) {
        memory::api::CHILD_START_REQUEST.store(nullptr, std::memory_order_relaxed);
        // Called inside the program's allocation: its errno stays as it was.
        const int saved = errno;
        util::threads::wake_all(START_STATE);
        errno = saved;
    }
}

int fill_fork_module(PyObject* module) { return PyModule_AddFunctions(module, FORK_METHODS); }

}  // namespace brennovar::fork
