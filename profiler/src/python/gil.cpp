/*
 * Thin wrappers over CPython's thread-state calls, so that gil.hpp itself needs no Python.h.
 */
#include "python/gil.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brennovar::python::gil {

bool held() {
    PyThreadState* mine = PyGILState_GetThisThreadState();
    // Holding the lock means this thread's registered state is the one currently running; no
    // registered state means false.
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

bool interpreter_running() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

namespace detail {

Saved save() { return PyEval_SaveThread(); }

void restore(Saved saved) { PyEval_RestoreThread(static_cast<PyThreadState*>(saved)); }

int ensure() { return static_cast<int>(PyGILState_Ensure()); }

void release(int state) { PyGILState_Release(static_cast<PyGILState_STATE>(state)); }

}  // namespace detail

}  // namespace brennovar::python::gil
