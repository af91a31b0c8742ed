// The job's session with the report service and the end-of-job pipeline that
// stores (and, with a session, uploads) a report.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "util/error.hpp"
#include "vqt_client/src/api.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace vqt_client {

using brennovar::Error;
using brennovar::Result;

using api::CreateJobResult;

// Set by another thread to give up an upload that is under way or still to
// come (a Ctrl-C while the process waits at its exit).
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

// A job's session with the report service: registered at job start, used to
// upload the finished report.
class JobSession {
public:
    virtual ~JobSession() = default;
    // The registration result, once registration has succeeded.
    virtual std::optional<CreateJobResult> registration_info() const = 0;
    // Uploads the archive file, waiting at most `wait_for` and no longer than
    // until `abandon` is set; the service's download key (may be absent). The
    // file is opened before this returns, so the caller may remove it at once.
    virtual Result<std::optional<std::string>> upload(const std::filesystem::path& archive,
                                                      std::chrono::milliseconds wait_for,
                                                      AbandonFlag abandon = nullptr) = 0;
};

// Progress of a session's registration.
struct Unregistered {
    std::string message;
    // No attempt can ever succeed (the base URL is unusable): nobody waits for one.
    bool final = false;
};
struct Registered {
    CreateJobResult result;
};
struct AuthorizationFailure {
    std::string message;
};
struct JobRegistrationStatus {
    std::variant<Unregistered, Registered, AuthorizationFailure> value = Unregistered{};
    // "unregistered (...)", "registered (id: ...)", "authorization failure (...)"
    std::string display() const;
};

inline constexpr const char* AUTHENTICATION_ADVICE = "Make sure you're using the correct API key and secret.";

using SteadyTime = std::chrono::steady_clock::time_point;

// The registration's retry delays: exponential from 50 ms, doubling up to
// 500 ms, each drawn within +-25 %, until 15 minutes have passed.
class Backoff {
public:
    Backoff(std::function<SteadyTime()> now, std::function<double()> random);
    // The next delay, or nothing once the time limit is reached.
    std::optional<std::chrono::nanoseconds> next_delay();

private:
    std::function<SteadyTime()> now_;
    std::function<double()> random_;  // uniform in [0, 1)
    SteadyTime start_;
    std::chrono::nanoseconds interval_;
};

// What a session needs from the world; tests replace any of it.
struct SessionHooks {
    std::function<api::HttpResult<CreateJobResult>(std::string base_url, std::string key, std::string secret)>
        register_job;
    std::function<api::HttpResult<void>(std::string base_url, std::string key, std::string secret, api::Uuid job_id,
                                        std::optional<api::OwnedFd> f)>
        upload_report;
    std::function<SteadyTime()> now;
    // Uniform in [0, 1); called on the registration thread only.
    std::function<double()> random;
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Between the upload's looks at the registration, and after a failed attempt.
    std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);

    // The real calls, clock, randomness and sleep.
    static SessionHooks real();
};

// State shared by a session's handle and its registration and upload threads.
class JobSessionInner {
public:
    JobSessionInner(std::string base_url, std::string api_access_key, std::string api_access_secret,
                    SessionHooks hooks);

    JobRegistrationStatus registration_status() const;
    std::string upload_status() const;
    void cancel_registration();
    bool registration_cancelled() const;

    // The registration thread's body.
    void register_with_service();
    // The upload thread's body, given the archive opened by the caller (or why
    // it could not be opened): the download key, or an error text.
    std::expected<std::optional<std::string>, std::string> finish_job(
        const std::expected<std::shared_ptr<api::OwnedFd>, std::string>& archive, const AbandonFlag& abandon);

private:
    void set_registration(JobRegistrationStatus status);
    void set_upload_status(std::string status);

    const std::string api_access_key_;
    const std::string api_access_secret_;
    const std::string base_url_;
    const SessionHooks hooks_;
    mutable std::mutex registration_lock_;
    JobRegistrationStatus registration_;
    mutable std::mutex upload_lock_;
    std::string upload_status_ = "Not started, blocked on job registration.";
    std::atomic<bool> registration_cancelled_{false};
};

// The session with the real service.
class ServiceJobSession final : public JobSession {
public:
    // Starts registering on a thread of its own and returns at once.
    static std::unique_ptr<ServiceJobSession> register_session(std::string base_url, std::string api_access_key,
                                                               std::string api_access_secret,
                                                               SessionHooks hooks = SessionHooks::real());
    explicit ServiceJobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}
    // A session dropped without an upload stops its registration retries.
    ~ServiceJobSession() override;

    std::optional<CreateJobResult> registration_info() const override;
    Result<std::optional<std::string>> upload(const std::filesystem::path& archive,
                                              std::chrono::milliseconds wait_for,
                                              AbandonFlag abandon = nullptr) override;
    const JobSessionInner& inner() const { return *inner_; }

private:
    std::shared_ptr<JobSessionInner> inner_;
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
    // The upload was given up through the abandon flag; nothing more to tell about it.
    bool upload_abandoned = false;
    // The report could not be written into the directory (local_directory is then empty).
    std::optional<Error> local_error;
};

using WriteReport = std::function<Result<void>(vqt_crypt::Archiver&)>;

// Names the report's own top-level entries inside its folder, so that a new
// report removes exactly those of the report it replaces and no file of the user.
inline constexpr const char* REPORT_MANIFEST = ".brennovar-report-files";

// Fills an empty folder with a report.
using FillDirectory = std::function<Result<void>(const std::filesystem::path&)>;

// A report folder opened once; every file of the report is made relative to it.
struct ReportFolder {
    api::OwnedFd fd;
    // When this open made the folder: where, so that a failed report removes it again.
    api::OwnedFd parent;
    std::string name;
    bool created = false;
};

// Opens (with `create`, making what is missing) the folder `path` names,
// following links as the kernel does when it protects them: never a link of
// another user's in a folder anyone may write to (/tmp). A folder of another
// user's in such a folder is refused too. `refused` tells those refusals from
// system errors.
Result<ReportFolder> open_report_folder(const std::filesystem::path& path, bool create, bool* refused = nullptr);

// Puts a report into `directory`, which stays the user's: its owner, mode and
// the entries the report did not write are left alone. The report is filled
// in a private folder inside it, then each entry is renamed into place
// (`index.html` and the manifest last), and the older report's own entries
// (named in its manifest, when that is a file of this user's) go. A failure
// before the renames leaves the folder as it was; a kill during them leaves
// whole files of both reports, which the next report sorts out.
Result<void> install_report_directory(const std::filesystem::path& directory, const FillDirectory& fill);

// The archive lives in an anonymous temporary file, so nothing is left behind
// however the process ends; the local copy is written before the upload starts.
Result<StoreOutcome> store_and_upload_report(JobSession* session, const WriteReport& callback,
                                             std::chrono::milliseconds wait_for,
                                             const std::optional<std::filesystem::path>& write_to_directory,
                                             std::string encryption_key, AbandonFlag abandon = nullptr);

}  // namespace vqt_client
