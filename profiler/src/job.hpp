// Jobs: the running job, starting and finishing it, and the jobs module.
#pragma once

#include <Python.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace brennovar::job {

// Returns one of the two refusal texts when the job cannot be started.
std::expected<void, std::string> start_job(std::optional<std::string> job_id,
                                           std::optional<std::filesystem::path> output_path);
void finish_job();
void register_shutdown_hook_for_process_mode();

int fill_jobs_module(PyObject* module);

}  // namespace brennovar::job
