#include "job.hpp"

#include <sys/resource.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "configuration.hpp"
#include "ipc/parent.hpp"
#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "report/procinfo.hpp"
#include "python/eval.hpp"
#include "python/gil.hpp"
#include "python/snippet.hpp"
#include "report/report.hpp"
#include "setup.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "vqt_crypt/src/encryption.hpp"

namespace brennovar::job {

namespace {

// How often a thread waiting for its job's report looks for a Ctrl-C.
constexpr std::uint64_t WAIT_SLICE_MS = 50;

JobSlot* make_job_slot() { return new JobSlot(); }

// Text of the Python exception in flight (cleared).
std::string fetch_python_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    std::string text;
    if (PyObject* s = value ? PyObject_Str(value) : (type ? PyObject_Str(type) : nullptr)) {
        if (const char* c = PyUnicode_AsUTF8(s)) text = c;
        Py_DECREF(s);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

// Runs `code` with the __main__ namespace as globals and `locals`; false on a
// Python error (whose text goes to *error).
bool run_in_main(const char* code, const char* name, PyObject* locals, std::string* error) {
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
    PyObject* result = python::run_snippet(code, name, globals, locals);
    if (!result) {
        if (error) *error = fetch_python_error();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(result);
    return true;
}

PyObject* optional_str(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

std::uint64_t whole_seconds_since_epoch(WallTime t) {
    auto d = t.time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void open_in_browser(const std::filesystem::path& index) {
    if (!python::gil::interpreter_running()) return;
    std::string url = "file://" + index.string();
    python::gil::with_gil([&] {
        PyObject* locals = PyDict_New();
        if (locals) {
            if (set_item(locals, "url", PyUnicode_DecodeFSDefault(url.c_str())))
                (void)run_in_main("\nimport webbrowser\nwebbrowser.open(url)\n", "browser", locals, nullptr);
            Py_DECREF(locals);
        }
        PyErr_Clear();
    });
}

}  // namespace

BRENNOVAR_DEFINE_SAFE_LAZY(JobSlot, JOB_SESSION, &make_job_slot)

std::string format_double(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, end);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string JobMetadata::to_json() const {
    std::string out = "{\"id\":";
    util::json::append_string(out, id);
    out += ",\"start_time_secs_since_epoch\":" + format_double(start_time_secs_since_epoch);
    out += ",\"duration_ms\":" + format_double(duration_ms);
    out += ",\"peak_memory_kb\":" + format_double(peak_memory_kb);
    out += unprofiled.json_members();
    out += ",\"report_json_file_format_version\":" + std::to_string(report_json_file_format_version) + "}";
    return out;
}

Result<std::unique_ptr<CurrentJob>> CurrentJob::make() {
    auto job = std::make_unique<CurrentJob>();
    job->start_time = std::chrono::system_clock::now();
    job->performance_tracker = std::make_unique<performance::PerformanceTracker>();
    auto key = vqt_crypt::encryption::generate_combo_key();
    if (!key) return fail(key.error());
    job->encryption_key = std::move(*key);
    return job;
}

std::chrono::nanoseconds CurrentJob::duration_so_far() const {
    WallTime end = end_time.value_or(std::chrono::system_clock::now());
    auto d = end - start_time;
    if (d.count() < 0) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

void CurrentJob::finish() {
    BRENNOVAR_ASSERT(!end_time, "A job can only be finished once");
    end_time = std::chrono::system_clock::now();
    performance_tracker->stop();
    performance_tracker->join();
}

std::uint64_t CurrentJob::start_time_secs_since_epoch() const { return whole_seconds_since_epoch(start_time); }

JobMetadata CurrentJob::metadata(std::uint64_t peak_kb) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration_so_far()).count();
    return JobMetadata{
        .id = job_id.value_or("unknown"),
        .start_time_secs_since_epoch = static_cast<double>(start_time_secs_since_epoch()),
        .duration_ms = static_cast<double>(ms),
        .peak_memory_kb = static_cast<double>(peak_kb),
        .unprofiled = ipc::parent::unprofiled_counts().since(unprofiled_at_start),
    };
}

namespace {
// The report needs a few descriptors of its own however many the program
// holds: the soft limit goes up to the hard one while it is written.
struct DescriptorRoom {
    rlimit before{};
    bool raised = false;
    DescriptorRoom() {
        if (::getrlimit(RLIMIT_NOFILE, &before) != 0 || before.rlim_cur >= before.rlim_max) return;
        rlimit wider = before;
        wider.rlim_cur = before.rlim_max;
        raised = ::setrlimit(RLIMIT_NOFILE, &wider) == 0;
    }
    ~DescriptorRoom() {
        if (raised) (void)::setrlimit(RLIMIT_NOFILE, &before);
    }
    DescriptorRoom(const DescriptorRoom&) = delete;
    DescriptorRoom& operator=(const DescriptorRoom&) = delete;
};
}  // namespace

void CurrentJob::generate_and_upload_report(memory::api::TrackerState& state) {
    DescriptorRoom room;
    state.tracker.check_if_new_peak();
    std::uint64_t peak_kb = state.tracker.get_peak_allocated_bytes() / 1024;
    std::string job_id_text = job_id.value_or("unknown");

    const JobMetadata facts = metadata(peak_kb);
    vqt_client::WriteReport callback = [&](vqt_crypt::Archiver& archive) -> Result<void> {
        std::string json = facts.to_json();
        if (auto added = archive.add_file("report.json", std::string_view(json)); !added) return added;
        return report::write_report(state, performance_tracker.get(), archive, job_id_text, start_time, command,
                                    facts.unprofiled.describe());
    };
    // Connections refused during the job, counted, before the report's own lines.
    ipc::parent::say_refusals();
    // Its number is the archive's when the program holds all the others (the
    // next job reserves one again).
    util::fd::release_spare();
    auto outcome = vqt_client::store_and_upload_report(
        job_session.get(), callback, std::chrono::duration_cast<std::chrono::milliseconds>(UPLOAD_WAIT),
        output_path, encryption_key, upload_abandoned);
    if (!outcome) {
        log_error("Failed to generate or upload Brennovar report: " + outcome.error().full());
        return;
    }
    if (outcome->upload_error)
        log_error("Failed to generate or upload Brennovar report: " + outcome->upload_error->full());
    if (outcome->local_error)
        log_error("Failed to generate or upload Brennovar report: " + outcome->local_error->full());
    if (auto* up = std::get_if<vqt_client::Uploaded>(&outcome->stored)) {
        report_success_to_user(up->download_key, up->decryption_key, peak_kb, up->local_directory);
        return;
    }
    // A report stored locally is told about with or without a directory; a
    // failed write or upload with nothing on disk has been told already.
    auto& local = std::get<vqt_client::LocalOnly>(outcome->stored).local_directory;
    if (local || (!outcome->upload_error && !outcome->upload_abandoned && !outcome->local_error))
        report_success_to_user(std::nullopt, std::nullopt, peak_kb, local);
}

void CurrentJob::report_success_to_user(const std::optional<std::string>& download_key,
                                        const std::optional<std::string>& decryption_key, std::uint64_t peak_kb,
                                        const std::optional<std::filesystem::path>& directory) {
    // An exiting interpreter can no longer tell the user; the report is written.
    if (!python::gil::interpreter_running()) return;
    std::string error;
    bool ok = python::gil::with_gil([&] {
        PyObject* locals = PyDict_New();
        bool done = locals &&
                    set_item(locals, "job_secs_since_epoch", PyLong_FromUnsignedLongLong(start_time_secs_since_epoch())) &&
                    set_item(locals, "download_key", optional_str(download_key)) &&
                    set_item(locals, "decryption_key", optional_str(decryption_key)) &&
                    set_item(locals, "job_id", optional_str(job_id)) &&
                    set_item(locals, "report_path",
                             directory ? PyUnicode_DecodeFSDefault(directory->c_str()) : (Py_INCREF(Py_None), Py_None)) &&
                    set_item(locals, "peak_memory_kb", PyLong_FromUnsignedLongLong(peak_kb));
        if (!done) {
            error = fetch_python_error();
        } else {
            done = run_in_main(
                // The path stays a str: importing pathlib would cost every run's exit several milliseconds.
                "\nfrom brennovar.api import _log_result\n"
                "_log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb)\n",
                "result", locals, &error);
        }
        Py_XDECREF(locals);
        return done;
    });
    if (!ok) log::error(TARGET, "Error logging result: {}", error);

    if (directory && configuration::CONFIGURATION->open_browser) {
        std::error_code ec;
        auto absolute = std::filesystem::canonical(*directory, ec);
        if (!ec && std::filesystem::exists(absolute / "index.html", ec)) open_in_browser(absolute / "index.html");
    }
}

void CurrentJob::log_error(const std::string& message) {
    // An exiting interpreter has no logger left to ask; the message is not lost.
    if (!python::gil::interpreter_running()) {
        log::error(TARGET, "{}", message);
        return;
    }
    std::string error;
    bool ok = python::gil::with_gil([&] {
        PyObject* locals = PyDict_New();
        bool done =
            locals && set_item(locals, "message", PyUnicode_DecodeUTF8(message.data(), message.size(), "replace"));
        if (done)
            done = run_in_main("\nfrom brennovar.api import _LOGGER\n_LOGGER.error(message)\n", "log", locals, &error);
        else
            error = fetch_python_error();
        Py_XDECREF(locals);
        return done;
    });
    if (!ok) log::error(TARGET, "Error logging result: {}", error);
}

namespace {

// The command as the program sees its own: sys.orig_argv, which the launcher
// sets to what the user gave it (the interpreter, its options and the
// program) in place of its entry point; the process's arguments without it.
// Called with the interpreter lock held.
std::string program_command() {
    PyObject* argv = PySys_GetObject("orig_argv");  // borrowed
    if (!argv || !PyList_Check(argv) || PyList_GET_SIZE(argv) == 0) return procinfo::command_line();
    std::string joined;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(argv); ++i) {
        PyObject* item = PyList_GET_ITEM(argv, i);
        if (!PyUnicode_Check(item)) return procinfo::command_line();
        if (i != 0) joined.push_back(' ');
        joined += python::to_string_lossy(item);
    }
    return joined;
}

}  // namespace

std::expected<void, std::string> start_job(std::optional<std::string> job_id,
                                           std::optional<std::filesystem::path> output_path) {
    auto guard = memory::thread_state::prevent_tracking();
    auto& slot = *JOB_SESSION;
    {
        std::lock_guard lock(slot.lock);
        if (slot.job) return std::unexpected(std::string(ALREADY_RUNNING));
    }
    auto& config = *configuration::CONFIGURATION;
    if (!config.is_parent()) return std::unexpected(std::string(IN_CHILD));
    std::string server = config.parent()->server;
    // A job still being handed over queues its dump before this reset. Its
    // finisher holds the hand-off without the interpreter lock, so wait for it
    // without the lock too.
    python::gil::with_gil_released([&] {
        std::lock_guard handoff(slot.handoff);
        memory::api::UPDATE_STATE->reset(guard);
    });
    // Credentials are read at every start. Without both there is no session
    // and the report is stored locally only.
    const char* access_key = std::getenv("BRENNOVAR_ACCESS_KEY");
    const char* access_secret = std::getenv("BRENNOVAR_ACCESS_SECRET");
    std::unique_ptr<vqt_client::JobSession> session;
    if (access_key && access_secret && util::valid_utf8(access_key) && util::valid_utf8(access_secret))
        session = vqt_client::ServiceJobSession::register_session(std::move(server), access_key, access_secret);

    auto made = CurrentJob::make();
    if (!made) panics::internal_failure(made.error().full());
    auto job = std::move(*made);
    job->job_id = std::move(job_id);
    job->output_path = std::move(output_path);
    job->command = program_command();
    job->job_session = std::move(session);
    util::fd::reserve_spare();
    {
        std::lock_guard lock(slot.lock);
        slot.job = std::move(job);
    }
    return {};
}

std::optional<RaisedWhileWaiting> finish_job() {
    auto guard = memory::thread_state::prevent_tracking();
    auto& slot = *JOB_SESSION;
    // Its sampler and state thread are not in this process, and another
    // parent thread may have held the slot's locks at the fork.
    if (slot.owner != ::getpid()) return std::nullopt;
    std::unique_lock handoff(slot.handoff);
    std::unique_ptr<CurrentJob> job;
    {
        std::lock_guard lock(slot.lock);
        job = std::move(slot.job);
    }
    if (!job) return std::nullopt;
    // Children that lost their connection and ended since are gone from the report too.
    ipc::parent::settle_ended();
    job->finish();
    auto& config = *configuration::CONFIGURATION;
    const auto* parent = config.parent();
    if (!parent || !parent->generate_report) return std::nullopt;
    const bool uploads = job->job_session != nullptr;
    const vqt_client::AbandonFlag abandon = job->upload_abandoned;

    auto [sender, receiver] = util::channel::bounded<memory::api::Empty>(1);
    auto& connection = *memory::api::UPDATE_STATE;
    bool sent = false;
    try {
        panics::failpoint("dump_svgs");
        sent = connection.try_send(guard, memory::api::DumpCommand{std::move(job), std::move(sender)});
    } catch (const panics::InternalFailure&) {
        // Profiling is broken now; the job is dropped without a report.
    }
    handoff.unlock();
    if (!sent) return std::nullopt;

    // Python runs signal handlers only between bytecodes, so the main thread
    // looks for them itself while it waits. The first exception one raises (a
    // Ctrl-C) gives up the upload but still lets the local report be written;
    // a second one ends the wait at once.
    const bool main_thread = ::gettid() == ::getpid();
    std::optional<RaisedWhileWaiting> raised;
    const auto deadline = std::chrono::steady_clock::now() + DUMP_WAIT;
    auto wait = [&] {
        for (;;) {
            if (connection.wait_for_recv(receiver, WAIT_SLICE_MS)) return;
            if (receiver.is_disconnected() || panics::PROFILING_BROKEN.is_broken() ||
                std::chrono::steady_clock::now() >= deadline)
                return;
            if (!main_thread || !python::gil::interpreter_running()) continue;
            auto got = python::gil::with_gil([]() -> std::optional<RaisedWhileWaiting> {
                if (PyErr_CheckSignals() == 0) return std::nullopt;
                RaisedWhileWaiting r;
                PyErr_Fetch(&r.type, &r.value, &r.traceback);
                return r;
            });
            if (!got) continue;
            if (!raised) {
                raised = got;
                abandon->store(true);
                CurrentJob::log_error(uploads ? "Interrupted: the upload is abandoned." :
                                    "Interrupted: finishing the local report; interrupt again to stop waiting.");
                continue;
            }
            python::gil::with_gil([&] {
                Py_XDECREF(got->type);
                Py_XDECREF(got->value);
                Py_XDECREF(got->traceback);
            });
            CurrentJob::log_error("Interrupted again: no longer waiting for the report.");
            return;
        }
    };
    python::gil::with_gil_released(wait);
    return raised;
}

void register_shutdown_hook_for_process_mode() {
    std::string error;
    bool ok = python::gil::with_gil([&] {
        return run_in_main("\nimport atexit\nfrom brennovar.api import _finish_job\natexit.register(_finish_job)\n",
                           "exit", nullptr, &error);
    });
    if (!ok) panics::internal_failure("Couldn't register the interpreter-exit hook: " + error);
}

}  // namespace brennovar::job
