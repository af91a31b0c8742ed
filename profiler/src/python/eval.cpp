#include "python/eval.hpp"

#include <cxxabi.h>

#include <cstring>
#include <new>

#include <xxhash.h>

#include "memory/api.hpp"
#include "panics.hpp"
#include "python/gil.hpp"
#include "python/thread_stack.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

// Called through the global offset table rather than a PLT stub: one jump
// less on every Python call.
extern "C" PyObject* _PyEval_EvalFrameDefault(PyThreadState* tstate, PyFrameObject* frame, int throwflag)
    __attribute__((noplt));

namespace brennovar::python {

using memory::thread_state::NoTracking;
using memory::thread_state::prevent_tracking;

constinit std::atomic<Py_ssize_t> PYCODE_INDEX{-1};
constinit bool NO_FUNCTION_IDS = false;

namespace {

constexpr std::string_view TARGET = "brennovar::python::eval";
constexpr std::uint64_t FUNCTION_ID_SEED = 0x6272656e6e6f7661ull;

// Runs the failure hook for a failure that must not propagate (the frame
// path has no boundary the interpreter would understand).
void report_failure(std::string_view message) {
    try {
        panics::internal_failure(message);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void send_function_registration(const NoTracking& guard, FunctionId id, std::string file_name,
                                std::string function_name, Linetable linetable) {
    memory::api::UPDATE_STATE->register_function(guard, id, std::move(file_name), std::move(function_name),
                                                 std::move(linetable));
}

void append_u64_le(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

[[gnu::cold]] FunctionId assign_function_id(PyObject* code) {
    if (NO_FUNCTION_IDS) return FunctionId::unknown();
    // A frame may arrive with an exception already set (throw into a fresh
    // generator): keep it out of the way of the calls below.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    FunctionId id = FunctionId::unknown();
    try {
        auto guard = prevent_tracking();
        panics::failpoint("python_eval_wrapper");
        id = set_code_object_function_id(guard, code);
    } catch (abi::__forced_unwind&) {
        PyErr_Restore(type, value, traceback);
        throw;
    } catch (const panics::InternalFailure&) {
        // The hook has marked profiling broken; the frame runs unattributed.
    } catch (const std::exception& e) {
        report_failure(std::string("Failed to assign a function id: ") + e.what());
    } catch (...) {
        report_failure("Failed to assign a function id");
    }
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return id;
}

[[gnu::cold]] FunctionId frame_without_index() {
    report_failure(PYCODE_INDEX.load(std::memory_order_relaxed) < 0
                       ? "Frame evaluated before a code-object extra index was reserved"
                       : "Frame without a code object");
    return FunctionId::unknown();
}

[[gnu::always_inline]] inline FunctionId prepare_frame(PyFrameObject* frame) {
    PyObject* code = reinterpret_cast<PyObject*>(frame->f_code);
    Py_ssize_t index = PYCODE_INDEX.load(std::memory_order_relaxed);
    if (code == nullptr || index < 0) [[unlikely]]
        return frame_without_index();
    if (void* extra = pycode_get_extra_fast(code, index)) [[likely]]
        return FunctionId(reinterpret_cast<std::uintptr_t>(extra) - 1);
    return assign_function_id(code);
}

void register_thread_stack(ThreadStack* stack) {
    try {
        auto guard = prevent_tracking();
        ALL_THREAD_FRAMES->register_current_thread(ThreadStackHandle::share(stack));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const panics::InternalFailure&) {
    } catch (...) {
        report_failure("Failed to register a thread's stack");
    }
}

void unregister_thread_stack() {
    try {
        auto guard = prevent_tracking();
        ALL_THREAD_FRAMES->unregister_current_thread();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const panics::InternalFailure&) {
    } catch (...) {
        report_failure("Failed to unregister a thread's stack");
    }
}

// ---------------------------------------------------------- restoring thread

void restore_default_eval_function() {
    prevent_tracking().forever();
    // An interpreter that is going away must not be touched: taking the lock
    // there would end this thread or, once finalised, crash.
    if (!gil::interpreter_running()) return;
    gil::with_gil([] {
        if (!_Py_IsFinalizing())
            _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
    });
}

}  // namespace

// ------------------------------------------------------------------ evaluator

namespace {

[[gnu::cold, gnu::noinline]] void pop_on_forced_unwind(PyFrameObject* frame) {
    ThreadStack* stack = current_thread_stack();
    if (stack != nullptr && stack->pop(frame->f_back)) unregister_thread_stack();
}

// A tail call, so that the result is not kept across it.
[[gnu::cold, gnu::noinline]] PyObject* last_frame_popped(PyObject* result) {
    unregister_thread_stack();
    return result;
}

// A frame deeper than the mirror's capacity: entered with a tail call, so
// that it costs no C stack beyond the plain interpreter's; its return goes
// unseen.
[[gnu::noinline]] PyObject* eval_beyond_capacity(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
    current_thread_stack()->push_beyond_capacity(frame, frame->f_back);
    return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
}

// Pushed and popped around the call: a thread's outermost frame, the last
// slot's frame, a frame without a parent, a code object seen for the first
// time.
[[gnu::cold, gnu::noinline]] PyObject* eval_frame_slotted(PyThreadState* tstate, PyFrameObject* frame,
                                                           int throwflag, ThreadStack* stack, FunctionId fid) {
    PyFrameObject* parent = frame->f_back;
    if (stack->push(frame, parent, fid, tstate)) register_thread_stack(stack);
    std::uint16_t index = static_cast<std::uint16_t>(stack->depth() - 1);
    PyObject* result;
    try {
        result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
    } catch (abi::__forced_unwind&) {
        // A thread ended by pthread_exit inside Python (a daemon thread at
        // interpreter exit) still leaves its mirror consistent.
        if (stack->pop_to(index, parent)) unregister_thread_stack();
        throw;
    }
    if (stack->pop_to(index, parent)) unregister_thread_stack();
    return result;
}

// Everything but the common path: a code object seen for the first time, a
// thread without a mirror yet, a thread's outermost frame, frames at the
// capacity and beyond.
[[gnu::cold, gnu::noinline]] PyObject* eval_frame_slow(PyThreadState* tstate, PyFrameObject* frame,
                                                        int throwflag) {
    FunctionId fid = prepare_frame(frame);
    ThreadStack* stack = get_or_create_current_thread_stack();
    if (stack == nullptr) return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
    if (stack->depth() >= THREAD_STACK_CAPACITY) return eval_beyond_capacity(tstate, frame, throwflag);
    return eval_frame_slotted(tstate, frame, throwflag, stack, fid);
}

// The part of the common path that stays on the C stack while the frame
// runs: eval_wrapper pushes and then jumps here, so only the frame pointer
// is kept across the nested evaluation (the mirror is read again from the
// thread-local, the parent again from the frame, whose f_back the default
// evaluator leaves alone).
[[gnu::noinline]] PyObject* eval_pushed_frame(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
    PyObject* result;
    try {
        result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
    } catch (abi::__forced_unwind&) {
        pop_on_forced_unwind(frame);
        throw;
    }
    // The mirror that the push found is still there: a thread drops it only
    // at its exit, after its last frame.
    if (current_thread_stack()->pop_inner(frame->f_back)) [[unlikely]]
        return last_frame_popped(result);
    return result;
}

}  // namespace

// Every Python call nests one C frame of the evaluator, so deep recursion
// runs out of C stack sooner by whatever the common path keeps there: it
// ends in a tail call, leaving only eval_pushed_frame's minimal frame, and
// frames deeper than the mirror's capacity keep nothing at all.
namespace {

[[gnu::always_inline]] inline PyObject* eval_common(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
    ThreadStack* stack = current_thread_stack();
    void* extra = pycode_get_extra_fast(reinterpret_cast<PyObject*>(frame->f_code),
                                        PYCODE_INDEX.load(std::memory_order_relaxed));
    PyFrameObject* parent = frame->f_back;
    if (stack == nullptr || extra == nullptr) [[unlikely]]
        return eval_frame_slow(tstate, frame, throwflag);
    std::uint16_t d = stack->depth();
    if (!ThreadStack::is_inner_depth(d) || parent == nullptr) [[unlikely]] {
        if (d >= THREAD_STACK_CAPACITY) return eval_beyond_capacity(tstate, frame, throwflag);
        return eval_frame_slotted(tstate, frame, throwflag, stack,
                                  FunctionId(reinterpret_cast<std::uintptr_t>(extra) - 1));
    }
    stack->push_inner(frame, parent, reinterpret_cast<std::uintptr_t>(extra) - 1, d);
    return eval_pushed_frame(tstate, frame, throwflag);
}

}  // namespace

PyObject* eval_wrapper(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
    return eval_common(tstate, frame, throwflag);
}

FunctionId prepare_frame_for_tracing(PyFrameObject* frame) { return prepare_frame(frame); }

void rebuild_current_thread_stack() {
    ThreadStack* stack = current_thread_stack();
    if (stack == nullptr || stack->depth() == 0) return;
    stack->rebuild(PyEval_GetFrame(), PyThreadState_Get(), [](PyFrameObject* frame) { return prepare_frame(frame); });
    if (stack->depth() != 0) register_thread_stack(stack);
}

std::optional<FunctionId> get_code_object_function_id(PyObject* code) {
    Py_ssize_t index = PYCODE_INDEX.load(std::memory_order_relaxed);
    void* extra = pycode_get_extra_fast(code, index);
    if (extra == nullptr) return std::nullopt;
    return FunctionId(reinterpret_cast<std::uintptr_t>(extra) - 1);
}

namespace {

// As the interpreter's own setter, except that a code object's extra slots
// grow only up to ours: the interpreter sizes them to every index handed out
// and calls each index's free function on each slot when the code object
// goes, so a program's free function would otherwise run for every code
// object we touched, possibly after the program has unloaded it.
bool store_code_extra(PyCodeObject* co, Py_ssize_t index, void* value) {
    struct CodeExtra {
        Py_ssize_t ce_size;
        void* ce_extras[1];
    };
    if (index < 0) return false;
    auto* extra = static_cast<CodeExtra*>(co->co_extra);
    if (extra == nullptr || extra->ce_size <= index) {
        const Py_ssize_t from = extra == nullptr ? 0 : extra->ce_size;
        extra = static_cast<CodeExtra*>(
            PyMem_Realloc(extra, sizeof(CodeExtra) + static_cast<std::size_t>(index) * sizeof(void*)));
        if (extra == nullptr) return false;
        for (Py_ssize_t i = from; i <= index; ++i) extra->ce_extras[i] = nullptr;
        extra->ce_size = index + 1;
        co->co_extra = extra;
    }
    // Our index has no free function: the previous value needs no release.
    extra->ce_extras[index] = value;
    return true;
}

}  // namespace

FunctionId set_code_object_function_id(NoTracking& guard, PyObject* code) {
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    std::string file_name = to_string_lossy(co->co_filename);
    std::string function_name = to_string_lossy(co->co_name);
    Linetable linetable = Linetable::from_code_object(code);
    FunctionId id = calculate_and_register_function_id(guard, file_name, function_name, co->co_firstlineno,
                                                       std::move(linetable));
    std::uint64_t stored = id.as_u64() == FunctionId::UNKNOWN_VALUE ? id.as_u64() : id.as_u64() + 1;
    if (!store_code_extra(co, PYCODE_INDEX.load(std::memory_order_relaxed),
                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(stored)))) {
        panics::internal_failure("Failed to store a function id in a code object");
    }
    return id;
}

namespace {

std::string function_id_bytes(std::string_view file_name, std::string_view function_name, std::int32_t first_line,
                              std::size_t extra) {
    std::string bytes;
    bytes.reserve(file_name.size() + function_name.size() + 20 + extra);
    append_u64_le(bytes, file_name.size());
    bytes.append(file_name);
    append_u64_le(bytes, function_name.size());
    bytes.append(function_name);
    auto line = static_cast<std::uint32_t>(first_line);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((line >> (8 * i)) & 0xff));
    return bytes;
}

// Text compiled without a file ("<string>" of every -c program, exec() and
// eval(), "<stdin>") shares its name with unrelated code.
bool is_pseudo_file(std::string_view file_name) {
    return file_name.size() >= 2 && file_name.front() == '<' && file_name.back() == '>';
}

}  // namespace

FunctionId function_id_hash(std::string_view file_name, std::string_view function_name, std::int32_t first_line) {
    std::string bytes = function_id_bytes(file_name, function_name, first_line, 0);
    return FunctionId(XXH3_64bits_withSeed(bytes.data(), bytes.size(), FUNCTION_ID_SEED));
}

FunctionId function_id_hash(std::string_view file_name, std::string_view function_name, std::int32_t first_line,
                            const Linetable& linetable) {
    if (!is_pseudo_file(file_name)) return function_id_hash(file_name, function_name, first_line);
    std::string bytes = function_id_bytes(file_name, function_name, first_line, 8 + linetable.table.size());
    append_u64_le(bytes, linetable.table.size());
    bytes.append(linetable.table.begin(), linetable.table.end());
    return FunctionId(XXH3_64bits_withSeed(bytes.data(), bytes.size(), FUNCTION_ID_SEED));
}

FunctionId calculate_and_register_function_id(const NoTracking& guard, std::string_view file_name,
                                              std::string_view function_name, std::int32_t first_line,
                                              Linetable linetable) {
    FunctionId id = function_id_hash(file_name, function_name, first_line, linetable);
    send_function_registration(guard, id, std::string(file_name), std::string(function_name), std::move(linetable));
    return id;
}

// ------------------------------------------------------- install and restore

void install_custom_eval_function() {
    BRENNOVAR_ASSERT(PyGILState_Check() == 1, "install_custom_eval_function needs the interpreter lock");
    // The index is reserved before the evaluator goes in, so that a failure
    // leaves the interpreter exactly as it was.
    Py_ssize_t index = get_python_code_index();
    if (index < 0) {
        panics::internal_failure(
            "Could not reserve a code-object extra index for function ids: the interpreter has none left");
    }
    PYCODE_INDEX.store(index, std::memory_order_relaxed);
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), eval_wrapper);

    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty("test", "func", 1));
    if (code == nullptr) {
        PyErr_Clear();
        panics::internal_failure("Setting/getting code object function IDs failed, please file a bug.");
    }
    auto release_code = util::drop_guard([code] { Py_DECREF(code); });
    FunctionId set;
    {
        auto guard = prevent_tracking();
        set = set_code_object_function_id(guard, code);
    }
    auto read = get_code_object_function_id(code);
    if (!read || *read != set) {
        panics::internal_failure("Setting/getting code object function IDs failed, please file a bug.");
    }
}

void schedule_reinstall_default_eval_function() {
    if (!Py_IsInitialized()) return;
    auto started = util::threads::spawn_thread("RestoreEvalFunc", [] { restore_default_eval_function(); });
    if (!started) {
        log::error(TARGET, "Failed to start the thread that restores the default evaluator: {}",
                   started.error().full());
    }
}

// ---------------------------------------------------------------- start-up

std::optional<std::string> python_version_mismatch(long major, long minor) {
    if (major == 3 && minor == 10) return std::nullopt;
    return "Startup check failed: the profiler's compiled code was built against Python 3.10, but the running "
           "interpreter is Python " +
           std::to_string(major) + "." + std::to_string(minor) + ". Please file a bug!";
}

void startup_environment_check() {
    long major = -1;
    long minor = -1;
    gil::with_gil([&] {
        PyObject* info = PySys_GetObject("version_info");  // borrowed
        if (info != nullptr && PyTuple_Check(info) && PyTuple_GET_SIZE(info) >= 2) {
            major = PyLong_AsLong(PyTuple_GET_ITEM(info, 0));
            minor = PyLong_AsLong(PyTuple_GET_ITEM(info, 1));
        }
        if (PyErr_Occurred()) PyErr_Clear();
    });
    if (auto message = python_version_mismatch(major, minor)) panics::internal_failure(*message);
    if (!c_code_check_python_version(3, 10)) {
        panics::internal_failure(
            "Startup check failed: the profiler's native helper functions were compiled against Python " +
            std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) +
            ", a different version than the one running. Please file a bug!");
    }
}

// ------------------------------------------------------------------ helpers

std::string to_string_lossy(PyObject* text) {
    std::string out;
    if (text == nullptr || !PyUnicode_Check(text)) return out;
    if (PyUnicode_READY(text) != 0) {
        PyErr_Clear();
        return out;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {
        out.assign(static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(length));
        return out;
    }
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    out.reserve(static_cast<std::size_t>(length) * 2);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

PyFrameObject* get_current_python_frame() { return PyEval_GetFrame(); }

Py_ssize_t get_python_code_index() { return _PyEval_RequestCodeExtraIndex(nullptr); }

bool c_code_check_python_version(std::int32_t major, std::int32_t minor) {
    return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}

}  // namespace brennovar::python
