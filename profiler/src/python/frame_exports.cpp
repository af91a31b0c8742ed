// Exported helpers for callers outside the profiler: the current line number
// and a cross-check of the stack mirror against the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cxxabi.h>

#include <cstdint>
#include <string>

#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "python/eval.hpp"
#include "python/linetable.hpp"
#include "python/thread_stack.hpp"
#include "setup.hpp"

namespace brennovar::python {
namespace {

// Formats an optional id for failure messages, for example "Some(42)" or "None".
std::string optional_id_text(const std::optional<FunctionId>& id) {
    return id ? "Some(" + std::to_string(id->as_u64()) + ")" : std::string("None");
}

void check_frame_correct() {
    PyFrameObject* frame = get_current_python_frame();
    if (frame == nullptr) panics::internal_failure("No current Python frame to check the stack mirror against");
    ThreadStack* stack = current_thread_stack();
    PyObject* code = reinterpret_cast<PyObject*>(frame->f_code);

    // Deeper than its capacity the mirror holds no top slot to compare.
    if (stack == nullptr || stack->depth() <= THREAD_STACK_CAPACITY) {
        auto mirrored = stack ? stack->current_function_id() : std::nullopt;
        auto actual = get_code_object_function_id(code);
        if (mirrored != actual) {
            panics::internal_failure("Stack mirror has function " + optional_id_text(mirrored) +
                                     " on top, but the current frame's code object has " +
                                     optional_id_text(actual));
        }
    }

    // A fresh reader is opened here rather than the shared one, so a refused read reports its own
    // error text.
    auto reader = MemoryReader::new_();
    if (!reader) panics::internal_failure("Failed to open the process memory: " + reader.error().full());
    // Without a mirror, the position is 0.
    std::int32_t position = stack ? stack->get_current_bytecode_index(*reader) : 0;
    // The line is rebuilt from the mirrored bytecode position through the code object's own line
    // table, with -1 standing for no line. It must match the interpreter's own answer.
    std::int32_t mirrored_line = Linetable::from_code_object(code).get_line_number(position).value_or(-1);
    int actual_line = PyFrame_GetLineNumber(frame);
    if (mirrored_line != actual_line) {
        panics::internal_failure("Stack mirror gives line " + std::to_string(mirrored_line) +
                                 ", but the current frame is at line " + std::to_string(actual_line));
    }
}

}  // namespace
}  // namespace brennovar::python

using namespace brennovar;

// Returns -1 when there is no Python frame or on any ordinary exception. A forced unwind is
// rethrown so the thread's exit can go on.
extern "C" __attribute__((visibility("default"))) std::int32_t brennovar_get_current_line_number() {
    try {
        auto guard = memory::thread_state::prevent_tracking();
        PyFrameObject* frame = python::get_current_python_frame();
        if (frame == nullptr) return -1;
        auto linetable = python::Linetable::from_code_object(reinterpret_cast<PyObject*>(frame->f_code));
        return linetable.get_line_number(python::get_bytecode_index(frame)).value_or(-1);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return -1;
    }
}

// Called with the interpreter lock held (ctypes.PyDLL): a mismatch, after the
// failure hook has run, becomes a RuntimeError in the caller.
extern "C" __attribute__((visibility("default"))) void brennovar_assert_frame_correct() {
    try {
        auto guard = memory::thread_state::prevent_tracking();
        python::check_frame_correct();
    } catch (...) {
        setup::set_python_error_from_current_exception();
    }
}
