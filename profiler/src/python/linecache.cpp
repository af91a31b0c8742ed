/*
 * Fetches source lines by calling Python's linecache.getline with the interpreter lock taken.
 * Every Python failure along the way yields empty text, with the Python error cleared before the
 * lock is given back.
 */
#include "python/linecache.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/eval.hpp"
#include "python/gil.hpp"

namespace brennovar::python::linecache {

namespace {

std::string getline_locked(std::string_view filename, std::uint64_t line) {
    std::string out;
    PyObject* module = PyImport_ImportModule("linecache");
    if (!module) return out;
    PyObject* getline = PyObject_GetAttrString(module, "getline");
    Py_DECREF(module);
    if (!getline) return out;
    // "s#" passes the file name with an explicit length, so the view need not end in a NUL. "K"
    // passes the line as an unsigned long long.
    PyObject* result = PyObject_CallFunction(getline, "s#K", filename.data(),
                                             static_cast<Py_ssize_t>(filename.size()),
                                             static_cast<unsigned long long>(line));
    Py_DECREF(getline);
    if (!result) return out;
    // str() turns any result getline gives into text before it is converted to UTF-8.
    PyObject* text = PyObject_Str(result);
    Py_DECREF(result);
    if (!text) return out;
    out = to_string_lossy(text);
    Py_DECREF(text);
    return out;
}

}  // namespace

std::string LineCacher::get_source_line(std::string_view filename, std::uint64_t line) const {
    if (line == 0 || !gil::interpreter_running()) return {};
    return gil::with_gil([&] {
        std::string out;
        try {
            out = getline_locked(filename, line);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // The pending Python error is cleared before the C++ exception goes on, so the
            // caller's lock is not given back with an error still set.
            PyErr_Clear();
            throw;
        }
        // A step above that returned early on failure leaves its Python error set; it is cleared
        // here.
        if (PyErr_Occurred()) PyErr_Clear();
        return out;
    });
}

}  // namespace brennovar::python::linecache
