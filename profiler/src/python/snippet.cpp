/*
 * Compiles the profiler's own Python sources under a distinctive file name and runs them the way
 * PyRun_String would. The name keeps their function ids apart from a program's "<string>" code.
 */
#include "python/snippet.hpp"

#include <string>

namespace brennovar::python {

PyObject* compile_snippet(const char* source, const char* name) {
    std::string file_name = std::string("<brennovar-") + name + ">";
    return Py_CompileString(source, file_name.c_str(), Py_file_input);
}

PyObject* run_snippet(const char* source, const char* name, PyObject* globals, PyObject* locals) {
    if (globals == nullptr) return nullptr;
    if (locals == nullptr) locals = globals;
    PyObject* code = compile_snippet(source, name);
    if (code == nullptr) return nullptr;
    // As PyRun_String: a namespace without builtins gets the interpreter's.
    PyObject* result = nullptr;
    // Builtins are added only when the globals lack them. If that insertion fails, the code is not
    // run, and null is returned with the error set.
    if (PyDict_GetItemString(globals, "__builtins__") != nullptr ||
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0) {
        result = PyEval_EvalCode(code, globals, locals);
    }
    // The code object is released whether or not the run succeeded.
    Py_DECREF(code);
    return result;
}

}  // namespace brennovar::python
