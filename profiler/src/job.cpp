#include "job.hpp"

#include "panics.hpp"

namespace brennovar::job {

std::expected<void, std::string> start_job(std::optional<std::string>, std::optional<std::filesystem::path>) {
    return {};
}

void finish_job() {}

void register_shutdown_hook_for_process_mode() {
    PyGILState_STATE g = PyGILState_Ensure();
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* ns = main ? PyModule_GetDict(main) : nullptr;
    PyObject* r = ns ? PyRun_String("\nimport atexit\nfrom brennovar.api import _finish_job\natexit.register(_finish_job)\n",
                                    Py_file_input, ns, ns)
                     : nullptr;
    if (!r) {
        PyErr_Clear();
        PyGILState_Release(g);
        panics::internal_failure("Couldn't register the shutdown hook");
    }
    Py_DECREF(r);
    PyGILState_Release(g);
}

int fill_jobs_module(PyObject*) { return 0; }

}  // namespace brennovar::job
