// The job's session with the report service and the end-of-job pipeline that
// stores (and, with a session, uploads) a report.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "util/error.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace vqt_client {

using brennovar::Error;
using brennovar::Result;

struct CreateJobResult {
    std::string id;
    std::optional<std::string> download_key;
};

// A job's session with the report service: registered at job start, used to
// upload the finished report.
class JobSession {
public:
    virtual ~JobSession() = default;
    // The registration result, once registration has succeeded.
    virtual std::optional<CreateJobResult> registration_info() const = 0;
    // Uploads the archive file, waiting at most `wait_for`; the service's download key (may be absent).
    virtual Result<std::optional<std::string>> upload(const std::filesystem::path& archive,
                                                      std::chrono::milliseconds wait_for) = 0;
};

struct Uploaded {
    std::string download_key;
    std::string decryption_key;
    std::optional<std::filesystem::path> local_directory;
};

struct LocalOnly {
    std::optional<std::filesystem::path> local_directory;
};

using StoredReport = std::variant<Uploaded, LocalOnly>;

// What the pipeline achieved, and what went wrong on the way without stopping it.
struct StoreOutcome {
    StoredReport stored;
    // The upload failed (the report was still written locally when there is a directory).
    std::optional<Error> upload_error;
    // The report could not be written into the directory (local_directory is then empty).
    std::optional<Error> local_error;
};

using WriteReport = std::function<Result<void>(vqt_crypt::Archiver&)>;

Result<StoreOutcome> store_and_upload_report(JobSession* session, const WriteReport& callback,
                                             std::chrono::milliseconds wait_for,
                                             const std::optional<std::filesystem::path>& write_to_directory,
                                             std::string encryption_key);

}  // namespace vqt_client
