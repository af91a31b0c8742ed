// The frame evaluator that mirrors every thread's Python call stack, the
// function ids kept in code objects, and the interpreter checks of start-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/memorytracking.hpp"
#include "memory/thread_state.hpp"
#include "python/linetable.hpp"

namespace brennovar::python {

using memory::memorytracking::FunctionId;

// Index of the code-object extra slot holding function ids; -1 until start-up.
extern constinit std::atomic<Py_ssize_t> PYCODE_INDEX;
// Set in a process that reports nothing (the child of subprocess's
// preexec_fn fork): code objects get no function id.
extern constinit bool NO_FUNCTION_IDS;

// Called under the interpreter lock by start-up.
void install_custom_eval_function();

// The frame-evaluation function given to the interpreter.
PyObject* eval_wrapper(PyThreadState* tstate, PyFrameObject* frame, int throwflag);

// The id of the frame's code object, assigned on first sight; the unattributed
// id when that fails.
FunctionId prepare_frame_for_tracing(PyFrameObject* frame);

std::optional<FunctionId> get_code_object_function_id(PyObject* code);

// Computes, registers and stores the id of a code object.
FunctionId set_code_object_function_id(memory::thread_state::NoTracking& guard, PyObject* code);

// Hashes the triple and registers the function with the state thread.
FunctionId calculate_and_register_function_id(const memory::thread_state::NoTracking& guard,
                                              std::string_view file_name, std::string_view function_name,
                                              std::int32_t first_line, Linetable linetable);

// The fixed-seed id of a function, the same in every process.
FunctionId function_id_hash(std::string_view file_name, std::string_view function_name, std::int32_t first_line);
// The id registered for code: code compiled from text, whose file name is a
// placeholder such as "<string>", is told apart by its line table as well.
FunctionId function_id_hash(std::string_view file_name, std::string_view function_name, std::int32_t first_line,
                            const Linetable& linetable);

// After a fork, in the child's after-fork step: the forking thread's mirror
// is rebuilt from the interpreter's frames with ids registered anew.
void rebuild_current_thread_stack();

// Puts the default evaluator back from a detached thread (profiling broken).
void schedule_reinstall_default_eval_function();

// Python 3.10 at run time and in the compiled helpers; internal failure otherwise.
void startup_environment_check();
// The message of the first check for a running interpreter X.Y; none when it is 3.10.
std::optional<std::string> python_version_mismatch(long major, long minor);

// UTF-8 of a Python str; a lone surrogate becomes U+FFFD, never fails
// (anything but a str gives empty text).
std::string to_string_lossy(PyObject* text);

// Native helpers wrapping CPython calls.
PyFrameObject* get_current_python_frame();
Py_ssize_t get_python_code_index();
// The code object's extra value at `index`; null when it has none there.
[[gnu::always_inline]] inline void* pycode_get_extra_fast(PyObject* code, Py_ssize_t index) {
    struct CodeExtra {
        Py_ssize_t ce_size;
        void* ce_extras[1];
    };
    auto* extra = static_cast<CodeExtra*>(reinterpret_cast<PyCodeObject*>(code)->co_extra);
    // One unsigned comparison also refuses a negative index.
    if (extra == nullptr || static_cast<std::size_t>(index) >= static_cast<std::size_t>(extra->ce_size))
        return nullptr;
    return extra->ce_extras[index];
}
bool c_code_check_python_version(std::int32_t major, std::int32_t minor);

}  // namespace brennovar::python
