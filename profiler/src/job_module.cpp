// The jobs module: the Python face of starting, renaming, querying and finishing jobs.
#include <filesystem>

#include "configuration.hpp"
#include "job.hpp"
#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "python/gil.hpp"
#include "setup.hpp"

namespace brennovar::job {

namespace {

// Copies a Python str as UTF-8 with its explicit length, so embedded NUL characters survive. On
// failure, for example a lone surrogate, Python's error is already set, and nullopt tells the
// caller to return null.
std::optional<std::string> str_arg(PyObject* obj) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

// Renames the active job while holding the session slot's lock. When no job is active, the new ID
// is dropped and None is still returned.
PyObject* py_set_job_id(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"job_id", nullptr};
    PyObject* job_id = nullptr;
    // The "U" format accepts only str, so a bytes or int argument raises TypeError before any job
    // state is touched.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:set_job_id", const_cast<char**>(kwlist), &job_id))
        return nullptr;
    auto text = str_arg(job_id);
    if (!text) return nullptr;
    try {
        // The guard is held for the whole update, so any allocation made while the ID is stored
        // counts as the profiler's own and is not reported.
        auto guard = memory::thread_state::prevent_tracking();
        auto& slot = *JOB_SESSION;
        std::lock_guard lock(slot.lock);
        if (slot.job) slot.job->job_id = std::move(*text);
    } catch (...) {
        setup::set_python_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Starts a job from a str ID and an optional path-like output location. A failure that start_job
// returns becomes a RuntimeError carrying its message.
PyObject* py_start_job(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"job_id", "output_path", nullptr};
    PyObject* job_id = nullptr;
    PyObject* output_path = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:start_job", const_cast<char**>(kwlist), &job_id,
                                     &output_path))
        return nullptr;
    auto id = str_arg(job_id);
    if (!id) return nullptr;
    std::optional<std::filesystem::path> path;
    if (output_path != Py_None) {
        // Follows os.fspath: str, bytes or any object with __fspath__ is accepted here, but only a
        // str result goes on, so a bytes path gets the TypeError below.
        PyObject* fs = PyOS_FSPath(output_path);
        if (!fs) return nullptr;
        if (!PyUnicode_Check(fs)) {
            PyErr_Format(PyExc_TypeError, "argument 'output_path': expected str, got %s", Py_TYPE(fs)->tp_name);
            Py_DECREF(fs);
            return nullptr;
        }
        // Encoding with the filesystem encoding turns the name back into the bytes the OS uses, so
        // a name decoded with surrogateescape regains its undecodable bytes.
        PyObject* encoded = PyUnicode_EncodeFSDefault(fs);
        Py_DECREF(fs);
        if (!encoded) return nullptr;
        // The bytes are copied into the path before encoded is released.
        path = std::filesystem::path(std::string(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
    }
    try {
        auto started = start_job(std::move(*id), std::move(path));
        if (!started) {
            PyErr_SetString(PyExc_RuntimeError, started.error().c_str());
            return nullptr;
        }
    } catch (...) {
        setup::set_python_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Finishes the current job with the GIL released, so other Python threads run while finish_job
// waits. It does nothing once profiling is marked broken.
PyObject* py_finish_job(PyObject*, PyObject*) {
    if (panics::PROFILING_BROKEN.is_broken()) Py_RETURN_NONE;
    std::optional<RaisedWhileWaiting> raised;
    try {
        // finish_job runs without the GIL, so a Python exception it collected is restored only
        // after the lambda returns and the GIL is held again.
        python::gil::with_gil_released([&] { raised = finish_job(); });
    } catch (const panics::InternalFailure&) {
        PyErr_SetString(PyExc_RuntimeError, "Brennovar failed to finish the job");
        return nullptr;
    } catch (...) {
        setup::set_python_error_from_current_exception();
        return nullptr;
    }
    if (raised) {
        // PyErr_Restore takes over the three references held in raised.
        PyErr_Restore(raised->type, raised->value, raised->traceback);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Builds a dict with in_job and, when a job is active, also id, peak_memory_kb, download_key and
// decryption_key. A registered job with no download key shows None, and an unregistered job shows
// "N/A" for both keys.
PyObject* py_job_status(PyObject*, PyObject*) {
    auto guard = memory::thread_state::prevent_tracking();
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    // Copy what is needed and let go of the slot before waiting for the
    // state thread, so no thread can hold the slot while wanting the GIL.
    bool in_job = false;
    std::string id;
    std::optional<vqt_client::CreateJobResult> registration;
    std::string key;
    try {
        auto& slot = *JOB_SESSION;
        std::lock_guard lock(slot.lock);
        if (slot.job) {
            in_job = true;
            id = slot.job->job_id.value_or("Not set");
            if (slot.job->job_session) registration = slot.job->job_session->registration_info();
            key = slot.job->encryption_key;
        }
    } catch (...) {
        Py_DECREF(dict);
        setup::set_python_error_from_current_exception();
        return nullptr;
    }
    // add takes over value's reference in every case. A null value means its constructor already
    // set a Python error, and the && chains below stop at the first failure.
    auto add = [&](const char* name, PyObject* value) {
        if (!value) return false;
        int rc = PyDict_SetItemString(dict, name, value);
        Py_DECREF(value);
        return rc == 0;
    };
    // Decoding with "replace" puts U+FFFD in place of invalid UTF-8 instead of failing.
    auto text = [](const std::string& s) { return PyUnicode_DecodeUTF8(s.data(), s.size(), "replace"); };
    bool ok = add("in_job", PyBool_FromLong(in_job));
    if (ok && in_job) {
        std::uint64_t peak_kb = 0;
        try {
            // The peak is reported in whole KiB, truncated, so 5000 peak bytes give 4. An internal
            // failure, or no reading at all, leaves 0 rather than failing the call.
            if (auto memory = memory::api::UPDATE_STATE->get_current_allocated_memory(guard))
                peak_kb = memory->peak_bytes / 1024;
        } catch (const panics::InternalFailure&) {
        }
        ok = add("id", text(id)) && add("peak_memory_kb", PyLong_FromUnsignedLongLong(peak_kb));
        if (ok && registration) {
            PyObject* dl = registration->download_key ? text(*registration->download_key) : (Py_INCREF(Py_None), Py_None);
            ok = add("download_key", dl) && add("decryption_key", text(key));
        } else if (ok) {
            ok = add("download_key", PyUnicode_FromString("N/A")) && add("decryption_key", PyUnicode_FromString("N/A"));
        }
    }
    if (!ok) {
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

PyObject* py_abort_profiling(PyObject*, PyObject*) {
    try {
        memory::api::UPDATE_STATE->abort_profiling();
    } catch (...) {
        setup::set_python_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* py_is_parent_process(PyObject*, PyObject*) {
    try {
        return PyBool_FromLong(configuration::CONFIGURATION->is_parent());
    } catch (...) {
        setup::set_python_error_from_current_exception();
        return nullptr;
    }
}

// Passes the handler through void(*)() so that one of any signature fits the table's PyCFunction
// field; each entry's flags tell Python which signature to call it with.
template <class F>
PyCFunction cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The all-null entry ends the table.
PyMethodDef JOBS_METHODS[] = {
    {"set_job_id", cfunc(py_set_job_id), METH_VARARGS | METH_KEYWORDS,
     "set_job_id(job_id)\n--\n\nSet the job ID for the current job. Called from brennovar/api.py."},
    {"start_job", cfunc(py_start_job), METH_VARARGS | METH_KEYWORDS,
     "start_job(job_id, output_path=None)\n--\n\nStart a new job, the Python API."},
    {"finish_job", cfunc(py_finish_job), METH_NOARGS, "finish_job()\n--\n\nFinish the current job."},
    {"job_status", cfunc(py_job_status), METH_NOARGS, "job_status($module)\n--\n\nGet the job status."},
    {"abort_profiling", cfunc(py_abort_profiling), METH_NOARGS,
     "abort_profiling()\n--\n\nCompletely shut down profiling."},
    {"is_parent_process", cfunc(py_is_parent_process), METH_NOARGS,
     "is_parent_process()\n--\n\nAre we parent process?"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds every table function to the module and returns PyModule_AddFunctions' result, which is 0,
// or -1 with a Python error set.
int fill_jobs_module(PyObject* module) { return PyModule_AddFunctions(module, JOBS_METHODS); }

}  // namespace brennovar::job
