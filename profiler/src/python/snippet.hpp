// Running the profiler's own Python source texts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brennovar::python {

// Compiles `source` as a module under the file name "<brennovar-NAME>": code
// of a program run with -c or exec() is "<string>", and a function id shared
// with it would lend the program the profiler's line table.
PyObject* compile_snippet(const char* source, const char* name);

// Compiles and runs `source` with `globals` and `locals` (globals when null),
// as PyRun_String does. A new reference, or null with a Python error set.
PyObject* run_snippet(const char* source, const char* name, PyObject* globals, PyObject* locals = nullptr);

}  // namespace brennovar::python
