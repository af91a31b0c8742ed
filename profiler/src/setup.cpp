/*
 * Provides the `_brennovar_setup` module, which exposes an InitializationMode type and the
 * brennovar_initialize entry point, and sets the order of the profiler's start-up.
 * brennovar_initialize first turns on allocation tracking, then runs logging, configuration and
 * environment cleanup, starts the state thread, installs the eval hook and fork handlers, and
 * finally hands over either to the child side of the channel or to the parent's job and
 * child-process manager. A forked child runs only the fork-specific subset: begin_forked_child
 * does its part at the fork, and start_child_side finishes it later. remove_preload_variables
 * rewrites LD_PRELOAD in the C environment and in os.environ separately, so descendants keep the
 * small start library while Python code sees the original value.
 */
#include "setup.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <stdexcept>

#include "configuration.hpp"
#include "fork.hpp"
#include "ipc/child.hpp"
#include "ipc/parent.hpp"
#include "job.hpp"
#include "memory/allocation.hpp"
#include "memory/api.hpp"
#include "memory/thread_state.hpp"
#include "native_thread.hpp"
#include "panics.hpp"
#include "python/eval.hpp"
#include "python/gil.hpp"
#include "util/log.hpp"

namespace brennovar::setup {

namespace {

// Set once by python_version and never reset, so the reference that python_version returns stays
// valid for the life of the process.
std::string* PYTHON_VERSION = nullptr;
std::once_flag PYTHON_VERSION_ONCE;

struct ModeObject {
    // PyObject_HEAD must come first so a PyObject* can be cast to ModeObject* and back.
    PyObject_HEAD
    InitializationMode value;
};

// These names are also the class-attribute keys made in ready_mode_type, so the repr and the
// attribute agree; "?" covers integers outside the enum.
const char* mode_name(InitializationMode m) {
    switch (m) {
        case InitializationMode::ParentProcessSingleJob: return "ParentProcessSingleJob";
        case InitializationMode::ParentProcessMultipleJobs: return "ParentProcessMultipleJobs";
        case InitializationMode::ChildProcessPostFork: return "ChildProcessPostFork";
    }
    return "?";
}

PyObject* mode_repr(PyObject* self) {
    auto* m = reinterpret_cast<ModeObject*>(self);
    return PyUnicode_FromFormat("InitializationMode.%s", mode_name(m->value));
}

// int(mode) gives the enum's number, e.g. ChildProcessPostFork gives 2.
PyObject* mode_int(PyObject* self) {
    return PyLong_FromLong(static_cast<long>(reinterpret_cast<ModeObject*>(self)->value));
}

// Declared ahead because MODE_TYPE's initializer needs this function, while the function's body
// needs MODE_TYPE for its type checks.
PyObject* mode_richcompare(PyObject* a, PyObject* b, int op);

PyNumberMethods MODE_NUMBER = [] {
    PyNumberMethods n{};
    n.nb_int = mode_int;
    return n;
}();

PyTypeObject MODE_TYPE = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_brennovar_setup.InitializationMode";
    t.tp_basicsize = sizeof(ModeObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "How we're initializing Brennovar.";
    t.tp_repr = mode_repr;
    t.tp_as_number = &MODE_NUMBER;
    t.tp_richcompare = mode_richcompare;
    // With no tp_new, the only instances are the three that ready_mode_type creates.
    t.tp_new = nullptr;  // no constructor from Python
    return t;
}();

PyObject* mode_richcompare(PyObject* a, PyObject* b, int op) {
    // Only == and != between two modes are handled; anything else returns NotImplemented, so
    // Python falls back to identity for ==/!= and raises TypeError for ordering.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(a, &MODE_TYPE) || !PyObject_TypeCheck(b, &MODE_TYPE))
        Py_RETURN_NOTIMPLEMENTED;
    bool equal = reinterpret_cast<ModeObject*>(a)->value == reinterpret_cast<ModeObject*>(b)->value;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

bool MODE_TYPE_READY = false;

// Can be called more than once: after the first success it does nothing. It stores one instance
// per enum value in the type's dict, so Python code writes
// InitializationMode.ChildProcessPostFork.
int ready_mode_type() {
    if (MODE_TYPE_READY) return 0;
    if (PyType_Ready(&MODE_TYPE) < 0) return -1;
    for (auto value : {InitializationMode::ParentProcessSingleJob, InitializationMode::ParentProcessMultipleJobs,
                       InitializationMode::ChildProcessPostFork}) {
        auto* obj = PyObject_New(ModeObject, &MODE_TYPE);
        if (!obj) return -1;
        obj->value = value;
        int rc = PyDict_SetItemString(MODE_TYPE.tp_dict, mode_name(value), reinterpret_cast<PyObject*>(obj));
        // The dict holds its own reference, so ours is dropped whether or not the insert
        // succeeded.
        Py_DECREF(obj);
        if (rc < 0) return -1;
    }
    // Required because tp_dict was edited directly; without it, the type attribute cache could
    // serve stale lookups.
    PyType_Modified(&MODE_TYPE);
    MODE_TYPE_READY = true;
    return 0;
}

PyObject* py_brennovar_initialize(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"mode", nullptr};
    PyObject* mode = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:brennovar_initialize", const_cast<char**>(kwlist), &mode))
        return nullptr;
    // Only the three prebuilt instances pass this check; plain integers are rejected with a
    // TypeError.
    if (!PyObject_TypeCheck(mode, &MODE_TYPE)) {
        PyErr_Format(PyExc_TypeError, "argument 'mode': '%s' object is not an instance of 'InitializationMode'",
                     Py_TYPE(mode)->tp_name);
        return nullptr;
    }
    // C++ exceptions must not unwind through the interpreter's frames, so each one becomes a
    // Python RuntimeError here.
    try {
        brennovar_initialize(reinterpret_cast<ModeObject*>(mode)->value);
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* py_write_user_stderr(PyObject*, PyObject* arg) {
    Py_ssize_t size = 0;
    // A non-str argument makes this return null with a TypeError already set. The UTF-8 buffer
    // belongs to `arg`, which the caller keeps alive while the GIL is released.
    const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!text) return nullptr;
    // A full pipe must not stop the program's other threads.
    Py_BEGIN_ALLOW_THREADS
    log::user_line(std::string_view(text, static_cast<std::size_t>(size)));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// brennovar_initialize takes keyword arguments, so it has three parameters; the cast through
// void(*)() fits it into the two-parameter PyCFunction slot, and METH_KEYWORDS makes Python call
// it with three.
PyMethodDef SETUP_METHODS[] = {
    {"write_user_stderr", py_write_user_stderr, METH_O,
     "Writes text to the standard error the program started with."},
    {"brennovar_initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_brennovar_initialize)),
     METH_VARARGS | METH_KEYWORDS,
     "Minimal initialization, just enough that we can get some logging going in\ncase things go wrong, and to do "
     "some other initialization. Call from Python\non startup."},
    {nullptr, nullptr, 0, nullptr},
};

// The pid of the process that registered flush_trace_at_exit; it stays 0 unless tracing is on in a
// top-level process.
pid_t TRACE_FLUSH_PID = 0;

// Trace lines are printed by the state thread as it takes each command; at the
// end of the interpreter one answered query shows that every earlier line is out.
void flush_trace_at_exit() {
    // A forked child inherits the hook but has no state thread to answer it.
    if (::getpid() != TRACE_FLUSH_PID) return;
    try {
        // The guard keeps the query's own allocations out of the profile; only the round trip
        // matters, so the value is discarded.
        auto guard = memory::thread_state::prevent_tracking();
        (void)memory::api::UPDATE_STATE->get_current_allocated_memory(guard);
    } catch (abi::__forced_unwind&) {
        // A forced unwind (thread cancellation) has to be rethrown, because swallowing it aborts
        // the process; other errors are ignored at exit.
        throw;
    } catch (...) {
    }
}

// This library's path, as the loader took it.
std::string own_library() {
    Dl_info info{};
    // dladdr on one of this library's own functions gives the library's path; an empty string
    // means it could not be found.
    if (::dladdr(reinterpret_cast<void*>(&own_library), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

// For "/a/b/x.so" this gives "x.so"; a path with no slash is returned whole.
std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view TREE_START = "libbrennovar_start.so";

// The C environment keeps, in front of LD_PRELOAD, only the small library
// that starts the profiler in every Python descendant (through shells and
// whatever environment a step in between gives), and names the profiler and
// its start-up directory for it. Python's copy, os.environ, shows LD_PRELOAD
// as the program was given it, without either library of ours.
void remove_preload_variables() {
    static constexpr const char* CHANNEL[] = {"__BRENNOVAR_IPC_DIRECTORY", "__BRENNOVAR_TOP_LEVEL_PID",
                                              "__BRENNOVAR_PROFILER", "__BRENNOVAR_STARTUP"};
    ::unsetenv("DYLD_INSERT_LIBRARIES");
    // The start library is looked for beside this one, e.g. "/p/libprof.so" gives
    // "/p/libbrennovar_start.so", and is dropped if it cannot be read.
    const std::string self = own_library();
    std::string start;
    if (const auto slash = self.rfind('/'); slash != std::string::npos) {
        start = self.substr(0, slash + 1) + std::string(TREE_START);
        if (::access(start.c_str(), R_OK) != 0) start.clear();
    }
    std::string rest;
    if (const char* preload = std::getenv("LD_PRELOAD")) {
        std::string_view all(preload);
        while (!all.empty()) {
            // Entries are split on colons and spaces, as the loader does. For "a.so
            // b.so::libbrennovar_start.so", rest becomes "a.so:b.so": the empty entry and both of
            // our libraries (matched by file name) are skipped.
            const auto cut = all.find_first_of(": ");
            const std::string_view entry = all.substr(0, cut);
            all = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);
            if (entry.empty() || file_name(entry) == TREE_START || file_name(entry) == file_name(self)) continue;
            if (!rest.empty()) rest += ':';
            rest += entry;
        }
    }
    // If the start library was found, it goes first, followed by the rest, and
    // __BRENNOVAR_PROFILER is set to this library's path; otherwise only the rest is kept, or
    // LD_PRELOAD is removed when nothing is left.
    if (!start.empty()) {
        ::setenv("LD_PRELOAD", (rest.empty() ? start : start + ":" + rest).c_str(), 1);
        ::setenv("__BRENNOVAR_PROFILER", self.c_str(), 1);
    } else if (rest.empty()) {
        ::unsetenv("LD_PRELOAD");
    } else {
        ::setenv("LD_PRELOAD", rest.c_str(), 1);
    }
    python::gil::with_gil([&rest] {
        // An inherited value is kept; it is only computed in the first process of the tree.
        if (std::getenv("__BRENNOVAR_STARTUP") == nullptr) {
            // Where the package was imported from holds the children's site hook.
            if (PyObject* package = PyImport_ImportModule("brennovar")) {
                if (PyObject* file = PyObject_GetAttrString(package, "__file__")) {
                    if (const char* text = PyUnicode_AsUTF8(file)) {
                        std::string dir(text);
                        // Strips two path components, so ".../site/brennovar/__init__.py" becomes
                        // ".../site"; the max with 1 turns a top-level "/x" into "/" instead of an
                        // empty string.
                        for (int up = 0; up < 2; ++up) dir = dir.substr(0, std::max<std::size_t>(dir.rfind('/'), 1));
                        ::setenv("__BRENNOVAR_STARTUP", dir.c_str(), 1);
                    }
                    Py_DECREF(file);
                }
                Py_DECREF(package);
            }
            // A failed import just leaves __BRENNOVAR_STARTUP unset; clearing the error lets the
            // os.environ step still run.
            PyErr_Clear();
        }
        if (PyObject* os = PyImport_ImportModule("os")) {
            if (PyObject* environ = PyObject_GetAttrString(os, "environ")) {
                // Only Python's copy: the C environment keeps what it was set to above.
                if (PyObject* data = PyObject_GetAttrString(environ, "_data")) {
                    // _data's keys and values are bytes, so the key is built as bytes, not str.
                    PyObject* key = PyBytes_FromString("LD_PRELOAD");
                    if (key != nullptr && rest.empty()) {
                        // A missing key raises KeyError, which is cleared.
                        if (PyDict_DelItem(data, key) < 0) PyErr_Clear();
                    } else if (key != nullptr) {
                        PyObject* value = PyBytes_FromStringAndSize(rest.data(), static_cast<Py_ssize_t>(rest.size()));
                        if (value == nullptr || PyDict_SetItem(data, key, value) < 0) PyErr_Clear();
                        Py_XDECREF(value);
                    }
                    Py_XDECREF(key);
                    Py_DECREF(data);
                }
                // Python's copy was read at start-up; what start-up set since goes in too, so a
                // child given env=dict(os.environ, ...) stays in the tree.
                for (const char* name : CHANNEL) {
                    const char* value = std::getenv(name);
                    if (value == nullptr) continue;
                    PyObject* text = PyUnicode_DecodeFSDefault(value);
                    // This goes through the mapping rather than _data, so the C environment is
                    // written too, with the value it already holds.
                    if (text == nullptr || PyMapping_SetItemString(environ, name, text) < 0) PyErr_Clear();
                    Py_XDECREF(text);
                }
                Py_DECREF(environ);
            }
            Py_DECREF(os);
        }
        // Leaves no Python exception pending for the code that called this.
        if (PyErr_Occurred()) PyErr_Clear();
    });
}

// Python children of this interpreter then start once, preloaded, instead of
// starting again from the site customisation. Without the package the
// children still find their own way.
void preload_spawned_children() {
    python::gil::with_gil([] {
        if (PyObject* child = PyImport_ImportModule("brennovar._child")) {
            // Failures, including a missing brennovar._child module, are cleared below.
            PyObject* done = PyObject_CallMethod(child, "preload_spawned_children", nullptr);
            Py_XDECREF(done);
            Py_DECREF(child);
        }
        if (PyErr_Occurred()) PyErr_Clear();
    });
}

}  // namespace

// Must run inside a catch block: the bare rethrow lets the exception in flight be sorted by type,
// and each type becomes a RuntimeError carrying its text.
void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const panics::InternalFailure& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Brennovar: unknown internal error");
    }
}

const std::string& python_version() {
    std::call_once(PYTHON_VERSION_ONCE, [] {
        // Py_GetVersion is read under the GIL, only once; later calls from any thread just return
        // the saved string.
        python::gil::with_gil([] { PYTHON_VERSION = new std::string(Py_GetVersion()); });
    });
    return *PYTHON_VERSION;
}

void brennovar_initialize(InitializationMode mode) {
    // Each post_fork test skips a step that begin_forked_child already ran at the fork, or whose
    // effect the child inherited from its parent.
    const bool post_fork = mode == InitializationMode::ChildProcessPostFork;

    // A forked child's thread tracks since the fork (begin_forked_child).
    if (!post_fork) memory::thread_state::enable_tracking_on_thread_start();
    // Threads started behind the interposer's back (an explicit C-library
    // handle, timer callbacks) are tracked from their first allocation on.
    if (!post_fork) memory::thread_state::track_unseen_threads(&native_thread::attribute_unseen_thread);
    // A forked child runs the image its parent checked.
    if (!post_fork) memory::allocation::startup_environment_check();
    // Held until the function returns, so none of the start-up's own allocations are tracked.
    auto guard = memory::thread_state::prevent_tracking();

    if (!post_fork) {
        // Logging has to work before anything else can report a failure, so failing to set it up
        // is fatal.
        if (auto logged = log::init(); !logged) panics::internal_failure(logged.error().full());
        panics::install_panic_hook();
    }

    auto& config = *configuration::CONFIGURATION;
    if (post_fork) BRENNOVAR_ASSERT(!config.is_parent(), "post-fork start-up found a top-level configuration");

    // A forked child's environment is its parent's, already cleaned.
    if (!post_fork) {
        ipc::child::remember_top_level();
        remove_preload_variables();
    }

    // A top-level process starts its state thread; a child feeds its local queue.
    memory::api::UPDATE_STATE->start_thread(config, guard);

    if (!post_fork) {
        python::startup_environment_check();
        native_thread::startup_environment_check();
        (void)python_version();
    }

    // A forked child took its fresh code index at the fork (begin_forked_child).
    if (!post_fork) python::gil::with_gil([] { python::install_custom_eval_function(); });

    if (!post_fork) {
        fork::register_fork_handlers();
        preload_spawned_children();
    }
    // Only top-level trace runs register the exit flush; recording the pid lets forked children
    // that inherit the hook skip it.
    if (config.trace && config.is_parent()) {
        TRACE_FLUSH_PID = ::getpid();
        Py_AtExit(flush_trace_at_exit);
    }

    // Children end here; connect_here is true only for a forked child.
    if (!config.is_parent()) {
        start_child_side(config, post_fork);
        return;
    }
    // Only single-job mode starts a job here; its failure is thrown as a runtime_error, which the
    // Python wrapper turns into a RuntimeError.
    if (mode == InitializationMode::ParentProcessSingleJob) {
        job::register_shutdown_hook_for_process_mode();
        const auto* parent = config.parent();
        if (auto started = job::start_job(parent->job_id, parent->output_path); !started)
            throw std::runtime_error(started.error());
    }
    // Started after the state thread, whose sender the manager is given.
    start_child_process_manager(config);
}

// Runs the same steps that brennovar_initialize skips for ChildProcessPostFork, in the same order,
// with tracking turned off while they run.
void begin_forked_child() {
    memory::thread_state::enable_tracking_on_thread_start();
    memory::thread_state::track_unseen_threads(&native_thread::attribute_unseen_thread);
    auto guard = memory::thread_state::prevent_tracking();
    auto& config = *configuration::CONFIGURATION;
    BRENNOVAR_ASSERT(!config.is_parent(), "post-fork start-up found a top-level configuration");
    memory::api::UPDATE_STATE->start_thread(config, guard);
    // Every function the child runs registers again, into its queue.
    python::gil::with_gil([] { python::install_custom_eval_function(); });
}

void start_child_side(configuration::Configuration& config, bool connect_here) {
    auto* child = config.child();
    BRENNOVAR_ASSERT(child, "the child side of the inter-process channel started in a top-level process");
    // A forked child connects on the calling thread through run_child_connected_here; any other
    // child uses run_child. On either path, a failure ends in internal_failure.
    if (connect_here) {
        auto started =
            ipc::child::run_child_connected_here(child->ipc_directory, child->take_command_receiver(), child->ipc_done);
        if (!started)
            panics::internal_failure(started.error().context("Failed to start the subprocess IPC thread").full());
        ipc::child::register_shutdown_hook();
        return;
    }
    auto started = ipc::child::run_child(child->ipc_directory, child->take_command_receiver(), child->ipc_done);
    if (!started) panics::internal_failure(started.error().context("Failed to start the subprocess IPC thread").full());
    ipc::child::register_shutdown_hook();
}

void start_child_process_manager(configuration::Configuration& config) {
    const auto* parent = config.parent();
    BRENNOVAR_ASSERT(parent && !parent->ipc_socket.empty(), "the child-process manager started without a socket");
    // At most one manager per process; a second start fails the assertion.
    BRENNOVAR_ASSERT(!ipc::parent::child_process_manager(), "a child-process manager was already started");
    ipc::parent::set_child_process_manager(
        ipc::parent::ChildProcessManager::run_parent(parent->ipc_socket, memory::api::UPDATE_STATE->get_sender()));
}

// Adds the functions, readies the type, then adds the type. PyModule_AddObject takes over a
// reference only when it succeeds, hence the INCREF before it and the DECREF on failure.
int fill_setup_module(PyObject* module) {
    if (PyModule_AddFunctions(module, SETUP_METHODS) < 0) return -1;
    if (ready_mode_type() < 0) return -1;
    Py_INCREF(&MODE_TYPE);
    if (PyModule_AddObject(module, "InitializationMode", reinterpret_cast<PyObject*>(&MODE_TYPE)) < 0) {
        Py_DECREF(&MODE_TYPE);
        return -1;
    }
    return 0;
}

}  // namespace brennovar::setup
