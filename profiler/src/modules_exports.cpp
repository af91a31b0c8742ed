// The four module entry points: one library file answers to every name.
#include <Python.h>

#include "fork.hpp"
#include "ipc/child.hpp"
#include "job.hpp"
#include "setup.hpp"

namespace {

// A size of -1 tells Python each module keeps its state in globals, so it cannot be re-created per
// sub-interpreter. The trailing nullptr leaves the method table empty: everything a module offers
// is added by its fill callback.
PyModuleDef SETUP_DEF = {PyModuleDef_HEAD_INIT, "_brennovar_setup", "", -1, nullptr};
PyModuleDef JOBS_DEF = {PyModuleDef_HEAD_INIT, "_brennovar_jobs", "Define a new Python module.", -1, nullptr};
PyModuleDef FORK_DEF = {PyModuleDef_HEAD_INIT, "_brennovar_fork", "Define a new Python module.", -1, nullptr};
PyModuleDef CHILD_IPC_DEF = {PyModuleDef_HEAD_INIT, "_brennovar_child_ipc", "Define a new Python module.", -1,
                             nullptr};

// Creates the module, then lets `fill` populate it. A negative result from `fill` drops the only
// reference and returns null, so the import fails. A null `fill` yields an empty module.
PyObject* make(PyModuleDef* def, int (*fill)(PyObject*)) {
    PyObject* module = PyModule_Create(def);
    if (!module) return nullptr;
    if (fill && fill(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

extern "C" {
// Each entry name must be PyInit_ plus its definition's module name, because the importer looks
// the symbol up by that name. Default visibility keeps it exported.
__attribute__((visibility("default"))) PyObject* PyInit__brennovar_setup() {
    return make(&SETUP_DEF, brennovar::setup::fill_setup_module);
}
__attribute__((visibility("default"))) PyObject* PyInit__brennovar_jobs() {
    return make(&JOBS_DEF, brennovar::job::fill_jobs_module);
}
__attribute__((visibility("default"))) PyObject* PyInit__brennovar_fork() {
    return make(&FORK_DEF, brennovar::fork::fill_fork_module);
}
__attribute__((visibility("default"))) PyObject* PyInit__brennovar_child_ipc() {
    return make(&CHILD_IPC_DEF, brennovar::ipc::child::fill_child_ipc_module);
}
}
