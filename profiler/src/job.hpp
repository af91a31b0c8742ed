// Jobs: the running job, starting and finishing it, and the jobs module.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include "ipc/parent.hpp"
#include "memory/api.hpp"
#include "performance/mod.hpp"
#include "util/safe_lazy.hpp"
#include "vqt_client/src/lib.hpp"

namespace brennovar::job {

inline constexpr const char* ALREADY_RUNNING = "Can't start a job if a job is already running";
inline constexpr const char* IN_CHILD = "Can't a start a job in a child process";
inline constexpr const char* TARGET = "brennovar::job";

// How long the report step waits for an upload, and how long finish_job waits
// for the report step (longer, so an exit never cuts a running upload short).
inline constexpr std::chrono::seconds UPLOAD_WAIT{600};
inline constexpr std::chrono::seconds DUMP_WAIT{900};

using WallTime = std::chrono::system_clock::time_point;

struct JobMetadata {
    std::string id;
    double start_time_secs_since_epoch = 0;
    double duration_ms = 0;
    double peak_memory_kb = 0;
    // Child processes that ran unprofiled during the job; said beside the
    // peak only when there were any.
    ipc::parent::UnprofiledCounts unprofiled;
    std::uint64_t report_json_file_format_version = 1;

    // Compact JSON, keys in field order.
    std::string to_json() const;
};

// Shortest decimal text that reads back as the same double, always with a
// fractional part or an exponent ("12.0").
std::string format_double(double value);

class CurrentJob final : public memory::api::ReportJob {
public:
    // Reads the clock, starts the sampler and makes the job's key.
    static Result<std::unique_ptr<CurrentJob>> make();

    std::string encryption_key;
    std::optional<std::string> job_id;
    std::optional<std::filesystem::path> output_path;
    // The program's command line, read when the job starts.
    std::string command;
    WallTime start_time;
    std::optional<WallTime> end_time;
    std::unique_ptr<performance::PerformanceTracker> performance_tracker;
    std::unique_ptr<vqt_client::JobSession> job_session;
    // The count at the job's start: its report says what was added since.
    ipc::parent::UnprofiledCounts unprofiled_at_start = ipc::parent::unprofiled_counts();
    // Set by the thread that waits for this job's report when it is
    // interrupted: the upload is given up, the local report is still written.
    vqt_client::AbandonFlag upload_abandoned = std::make_shared<std::atomic<bool>>(false);

    std::chrono::nanoseconds duration_so_far() const;
    void finish();
    std::uint64_t start_time_secs_since_epoch() const;
    JobMetadata metadata(std::uint64_t peak_kb) const;

    void generate_and_upload_report(memory::api::TrackerState& state) override;
    std::string debug() const override { return "CurrentJob {}"; }

    void report_success_to_user(const std::optional<std::string>& download_key,
                                const std::optional<std::string>& decryption_key, std::uint64_t peak_kb,
                                const std::optional<std::filesystem::path>& directory);
    static void log_error(const std::string& message);
};

struct JobSlot {
    // The process whose job this slot holds: a forked child that inherited
    // the slot never finishes (or waits for) its parent's job.
    pid_t owner = ::getpid();
    std::mutex lock;
    std::unique_ptr<CurrentJob> job;
    // Held from taking a finishing job out of the slot until its dump is
    // queued, so that a new job's reset never overtakes that dump.
    std::mutex handoff;
};

BRENNOVAR_DECLARE_SAFE_LAZY(JobSlot, JOB_SESSION)

// An exception that a Python signal handler raised while finish_job waited
// for the report (a Ctrl-C): the caller raises it with the interpreter lock.
struct RaisedWhileWaiting {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

// Returns one of the two refusal texts when the job cannot be started.
std::expected<void, std::string> start_job(std::optional<std::string> job_id,
                                           std::optional<std::filesystem::path> output_path);
// Runs with the interpreter lock released.
std::optional<RaisedWhileWaiting> finish_job();
void register_shutdown_hook_for_process_mode();

int fill_jobs_module(PyObject* module);

}  // namespace brennovar::job
