// The report service's two HTTP calls: creating a job and uploading its report.
// Each call uses a fresh client, retries nothing, logs nothing and keeps no state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vqt_client::api {

// A UUID; its text form is the hyphenated lower-case one.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Accepts the standard hyphenated form, in either case.
    static std::optional<Uuid> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const Uuid&) const = default;
};

struct CreateJobResult {
    Uuid id;
    // Absent when the service gives none; the upload then sends no archive.
    std::optional<std::string> download_key;
};

// An HTTP-client failure. Only a reply with an error status (4xx, 5xx) carries a status.
class HttpError {
public:
    explicit HttpError(std::string message, std::optional<int> status = std::nullopt)
        : message_(std::move(message)), status_(status) {}
    const std::string& message() const { return message_; }
    std::optional<int> status() const { return status_; }

private:
    std::string message_;
    std::optional<int> status_;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// An open file descriptor that closes itself.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    int get() const { return fd_; }
    // Gives the descriptor up unclosed, for a caller that must see close() fail.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct Timeouts {
    std::chrono::milliseconds connect;
    // The whole exchange: connecting, sending and reading the reply.
    std::chrono::milliseconds request;
};
inline constexpr Timeouts REGISTER_TIMEOUTS{std::chrono::seconds(10), std::chrono::seconds(30)};
inline constexpr Timeouts UPLOAD_TIMEOUTS{std::chrono::seconds(10), std::chrono::seconds(600)};

// POST {base_url}/v1/jobs/create with Basic authentication and no body.
HttpResult<CreateJobResult> register_job(std::string base_url, std::string api_access_key,
                                         std::string api_access_secret, Timeouts timeouts = REGISTER_TIMEOUTS);

// POST {base_url}/v1/jobs/{job_id}/report: the whole file from its first byte,
// or an empty body with "content-length: 0". Takes the file and closes it.
HttpResult<void> upload_report(std::string base_url, std::string api_access_key, std::string api_access_secret,
                               Uuid job_id, std::optional<OwnedFd> f, Timeouts timeouts = UPLOAD_TIMEOUTS);

// The job-creation reply: an object with a UUID string "id" and an optional
// "download_key" (string or null); other keys are skipped, a repeated key fails.
HttpResult<CreateJobResult> decode_create_job(std::string_view body);
// The upload reply: JSON null or a string.
HttpResult<void> decode_upload_reply(std::string_view body);

// "401 Unauthorized"
std::string status_text(int code);

// Why credentials may not be sent to this base URL (plain http to a host that
// is not a loopback address, or a scheme that is neither http nor https);
// nothing when they may, or when the URL does not parse (the call then fails
// with "builder error").
std::optional<std::string> refuse_insecure_base_url(std::string_view base_url);

// Why no request to this base URL can ever be made: "builder error" when it
// does not parse (an empty one, say), else the refusal above; nothing when
// requests may be tried. Such a failure is final, never worth a retry.
std::optional<std::string> unusable_base_url(std::string_view base_url);

// The two request URLs: the path appended to the base URL as it stands.
std::string create_job_url(std::string_view base_url);
std::string report_url(std::string_view base_url, const Uuid& job_id);

// The URL with any user name and password taken out, for error texts.
std::string redact_url(std::string_view url);

namespace testing {
// Replaces the compiled-in root certificates with these PEM certificates, so
// tests can reach a server whose certificate a throw-away CA signed. Not
// reachable from outside the library: no setting or exported symbol leads here.
void trust_only_for_tests(std::string pem);
}  // namespace testing

}  // namespace vqt_client::api
