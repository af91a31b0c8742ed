#include "fork.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <string>
#include <string_view>

#include "configuration.hpp"
#include "ipc/child.hpp"
#include "job.hpp"
#include "memory/api.hpp"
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

namespace brennovar::fork {

thread_local constinit bool FORK_WITHOUT_EXECVE __attribute__((tls_model("initial-exec"))) = false;

namespace {

// Set by the C child handler of an announced fork, taken by the interpreter's
// after-fork hook. The child has one thread when either runs.
constinit bool REINITIALIZE_PENDING = false;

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

bool forking_to_exec() {
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame) return false;
    PyCodeObject* code = PyFrame_GetCode(frame);
    bool exec = false;
    if (code) {
        const char* name = PyUnicode_AsUTF8(code->co_name);
        const char* file = PyUnicode_AsUTF8(code->co_filename);
        std::string_view f = file ? file : "";
        exec = name && std::string_view(name) == "_execute_child" && f.ends_with("/subprocess.py");
        Py_DECREF(code);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return exec;
}

PyObject* py_before_fork_without_execve(PyObject*, PyObject*) {
    FORK_WITHOUT_EXECVE = true;
    FORK_TO_EXEC = forking_to_exec();
    Py_RETURN_NONE;
}

PyObject* py_after_fork_in_child(PyObject*, PyObject*) {
    reinitialize_in_child();
    Py_RETURN_NONE;
}

PyMethodDef FORK_METHODS[] = {
    {"before_fork_without_execve", py_before_fork_without_execve, METH_NOARGS, "Prepare for fork()-without-execve()."},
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
}

void after_fork_in_parent_process() {
    FORK_WITHOUT_EXECVE = false;
    FORK_TO_EXEC = false;
}

void reset_after_fork() {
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
}

void reinitialize_in_child() {
    if (!REINITIALIZE_PENDING) return;
    REINITIALIZE_PENDING = false;
    std::string error;
    try {
        panics::failpoint("reinitialize_after_fork");
        setup::brennovar_initialize(setup::InitializationMode::ChildProcessPostFork);
        python::rebuild_current_thread_stack();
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

int fill_fork_module(PyObject* module) { return PyModule_AddFunctions(module, FORK_METHODS); }

}  // namespace brennovar::fork
