#include "vqt_client/src/lib.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>

#include "panics.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace vqt_client {

namespace {

constexpr std::chrono::nanoseconds INITIAL_INTERVAL = std::chrono::milliseconds(50);
constexpr std::chrono::nanoseconds MAX_INTERVAL = std::chrono::milliseconds(500);
constexpr std::chrono::nanoseconds MAX_ELAPSED = std::chrono::minutes(15);
constexpr double MULTIPLIER = 2.0;
constexpr double RANDOMIZATION = 0.25;
// The registration is looked at this many times before the upload gives up on it.
constexpr std::uint32_t REGISTRATION_POLLS = 100;
constexpr int UPLOAD_ATTEMPTS = 5;
// How soon an upload wait notices that it was abandoned.
constexpr std::chrono::milliseconds ABANDON_POLL{50};
constexpr const char* ABANDONED = "Upload abandoned.";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

double os_random_unit() {
    std::uint64_t bits = 0;
    std::size_t got = 0;
    while (got < sizeof bits) {
        ssize_t n = ::getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0.5;  // no randomness: the middle of the window is as good a delay
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<double>(bits >> 11) * 0x1p-53;
}

void sleep_for(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return;
    timespec ts{.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000), .tv_nsec = static_cast<long>(d.count() % 1'000'000'000)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

using UploadOutcome = std::expected<std::optional<std::string>, std::string>;

// Carries one upload outcome from the upload thread to the waiting caller.
struct UploadChannel {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<UploadOutcome> outcome;
    bool closed = false;

    void close(std::optional<UploadOutcome> value) {
        {
            std::lock_guard guard(lock);
            if (closed) return;
            outcome = std::move(value);
            closed = true;
        }
        ready.notify_all();
    }
};

// Unpacks the finished archive; an error says why the directory holds no report.
Result<void> write_to_disk(vqt_crypt::AnonymousTempFile& file, const std::filesystem::path& directory,
                           const std::string& key) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        brennovar::log::error("vqt_client", "Failed to create report directory: {}", Error::os(ec.value()).full());
    }
    auto rewound = file.file().seek(vqt_crypt::SeekFrom::Start, 0);
    if (!rewound) return brennovar::fail(rewound.error());
    return vqt_crypt::unpack(key, file.file(), directory);
}

}  // namespace

std::string JobRegistrationStatus::display() const {
    return std::visit(Overloaded{
                          [](const Unregistered& s) { return "unregistered (" + s.message + ")"; },
                          [](const Registered& s) { return "registered (id: " + s.result.id.to_string() + ")"; },
                          [](const AuthorizationFailure& s) { return "authorization failure (" + s.message + ")"; },
                      },
                      value);
}

Backoff::Backoff(std::function<SteadyTime()> now, std::function<double()> random)
    : now_(std::move(now)), random_(std::move(random)), start_(now_()), interval_(INITIAL_INTERVAL) {}

std::optional<std::chrono::nanoseconds> Backoff::next_delay() {
    auto elapsed = now_() - start_;
    if (elapsed > MAX_ELAPSED) return std::nullopt;
    const double interval = static_cast<double>(interval_.count());
    const double delta = RANDOMIZATION * interval;
    const double r = random_();
    auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>((interval - delta) + r * (2 * delta + 1)));
    if (interval_.count() >= MAX_INTERVAL.count() / MULTIPLIER)
        interval_ = MAX_INTERVAL;
    else
        interval_ = std::chrono::nanoseconds(static_cast<std::int64_t>(interval * MULTIPLIER));
    if (elapsed + delay > MAX_ELAPSED) return std::nullopt;
    return delay;
}

SessionHooks SessionHooks::real() {
    return SessionHooks{
        .register_job = [](std::string base, std::string key,
                           std::string secret) { return api::register_job(std::move(base), std::move(key), std::move(secret)); },
        .upload_report =
            [](std::string base, std::string key, std::string secret, api::Uuid id, std::optional<api::OwnedFd> f) {
                return api::upload_report(std::move(base), std::move(key), std::move(secret), id, std::move(f));
            },
        .now = [] { return std::chrono::steady_clock::now(); },
        .random = &os_random_unit,
        .sleep = &sleep_for,
    };
}

JobSessionInner::JobSessionInner(std::string base_url, std::string api_access_key, std::string api_access_secret,
                                 SessionHooks hooks)
    : api_access_key_(std::move(api_access_key)),
      api_access_secret_(std::move(api_access_secret)),
      base_url_(std::move(base_url)),
      hooks_(std::move(hooks)) {}

JobRegistrationStatus JobSessionInner::registration_status() const {
    std::lock_guard guard(registration_lock_);
    return registration_;
}

std::string JobSessionInner::upload_status() const {
    std::lock_guard guard(upload_lock_);
    return upload_status_;
}

void JobSessionInner::set_registration(JobRegistrationStatus status) {
    std::lock_guard guard(registration_lock_);
    registration_ = std::move(status);
}

void JobSessionInner::set_upload_status(std::string status) {
    std::lock_guard guard(upload_lock_);
    upload_status_ = std::move(status);
}

void JobSessionInner::cancel_registration() { registration_cancelled_.store(true, std::memory_order_release); }

bool JobSessionInner::registration_cancelled() const { return registration_cancelled_.load(std::memory_order_acquire); }

void JobSessionInner::register_with_service() {
    // Credentials never go out in clear, and a URL that does not parse never
    // will: such a failure is final, neither retried nor waited for.
    if (auto unusable = api::unusable_base_url(base_url_)) {
        brennovar::log::error("vqt_client", "=brennovar= Failed to register with the server: {}", *unusable);
        set_registration({Unregistered{*unusable, true}});
        return;
    }
    Backoff backoff(hooks_.now, hooks_.random);
    for (;;) {
        if (registration_cancelled()) return;
        auto attempt = hooks_.register_job(base_url_, api_access_key_, api_access_secret_);
        if (attempt) {
            set_registration({Registered{std::move(*attempt)}});
            return;
        }
        const api::HttpError& error = attempt.error();
        if (error.status() == 401)
            set_registration({AuthorizationFailure{AUTHENTICATION_ADVICE}});
        else
            set_registration({Unregistered{error.message()}});
        if (error.status() && *error.status() < 500) return;
        auto delay = backoff.next_delay();
        if (!delay) return;
        if (*delay > std::chrono::milliseconds(500))
            brennovar::log::error("vqt_client", "=brennovar= Failed to register with the server: {}", error.message());
        hooks_.sleep(*delay);
    }
}

UploadOutcome JobSessionInner::finish_job(const std::expected<std::shared_ptr<api::OwnedFd>, std::string>& archive,
                                          const AbandonFlag& abandon) {
    struct CancelOnExit {
        JobSessionInner* inner;
        ~CancelOnExit() { inner->cancel_registration(); }
    } cancel{this};

    CreateJobResult registered;
    for (std::uint32_t polls = 0;;) {
        auto status = registration_status();
        if (auto* r = std::get_if<Registered>(&status.value)) {
            registered = r->result;
            break;
        }
        if (auto* a = std::get_if<AuthorizationFailure>(&status.value))
            return std::unexpected("Failed to authenticate: " + a->message);
        const auto& unregistered = std::get<Unregistered>(status.value);
        if (polls < UINT32_MAX) ++polls;
        if (polls > REGISTRATION_POLLS || unregistered.final)
            return std::unexpected("Registration failed: " + unregistered.message);
        if (abandon && abandon->load()) return std::unexpected(std::string(ABANDONED));
        hooks_.sleep(hooks_.poll_interval);
    }

    set_upload_status("trying to upload");
    for (int attempt = 0; attempt < UPLOAD_ATTEMPTS; ++attempt) {
        if (abandon && abandon->load()) return std::unexpected(std::string(ABANDONED));
        std::optional<api::OwnedFd> file;
        if (registered.download_key) {
            if (!archive) return std::unexpected(archive.error());
            // Each attempt reads through a descriptor of its own, from the start
            // (the attempts follow one another, so sharing the position is safe).
            int fd = ::fcntl((*archive)->get(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return std::unexpected(brennovar::Error::last_os().message());
            file.emplace(fd);
            if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(brennovar::Error::last_os().message());
        }
        auto uploaded = hooks_.upload_report(base_url_, api_access_key_, api_access_secret_, registered.id,
                                             std::move(file));
        if (uploaded) return registered.download_key;
        brennovar::log::error("vqt_client", "=brennovar= Failed to finish the job: {}", uploaded.error().message());
        set_upload_status(uploaded.error().message());
        hooks_.sleep(hooks_.poll_interval);
    }
    return std::unexpected("Failed to finish the job: " + upload_status());
}

std::unique_ptr<ServiceJobSession> ServiceJobSession::register_session(std::string base_url,
                                                                       std::string api_access_key,
                                                                       std::string api_access_secret,
                                                                       SessionHooks hooks) {
    auto inner = std::make_shared<JobSessionInner>(std::move(base_url), std::move(api_access_key),
                                                   std::move(api_access_secret), std::move(hooks));
    auto started = brennovar::util::threads::spawn_thread(brennovar::util::threads::ThreadOptions{.name = nullptr},
                                                          [inner] { inner->register_with_service(); });
    if (!started) brennovar::panics::internal_failure("Couldn't start the registration thread: " + started.error().full());
    return std::make_unique<ServiceJobSession>(std::move(inner));
}

ServiceJobSession::~ServiceJobSession() { inner_->cancel_registration(); }

std::optional<CreateJobResult> ServiceJobSession::registration_info() const {
    auto status = inner_->registration_status();
    if (auto* r = std::get_if<Registered>(&status.value)) return r->result;
    return std::nullopt;
}

Result<std::optional<std::string>> ServiceJobSession::upload(const std::filesystem::path& archive,
                                                             std::chrono::milliseconds wait_for,
                                                             AbandonFlag abandon) {
    // Opened here, so the caller may drop the file as soon as this returns:
    // the upload thread holds its own descriptor for as long as it runs.
    std::expected<std::shared_ptr<api::OwnedFd>, std::string> file;
    if (int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0)
        file = std::make_shared<api::OwnedFd>(fd);
    else
        file = std::unexpected(brennovar::Error::last_os().message());

    auto channel = std::make_shared<UploadChannel>();
    auto started = brennovar::util::threads::spawn_thread(
        brennovar::util::threads::ThreadOptions{.name = nullptr},
        [inner = inner_, file, abandon, channel] {
            // However the thread ends, the caller stops waiting for it.
            struct CloseOnExit {
                UploadChannel& channel;
                ~CloseOnExit() { channel.close(std::nullopt); }
            } close{*channel};
            channel->close(inner->finish_job(file, abandon));
        });
    if (!started) brennovar::panics::internal_failure("Couldn't start the upload thread: " + started.error().full());

    std::optional<UploadOutcome> outcome;
    {
        // Looks at the abandon flag between slices of the wait.
        const auto deadline = std::chrono::steady_clock::now() + wait_for;
        std::unique_lock guard(channel->lock);
        while (!channel->closed && !(abandon && abandon->load())) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            channel->ready.wait_for(guard, std::min<std::chrono::nanoseconds>(deadline - now, ABANDON_POLL));
        }
        outcome = channel->outcome;
    }
    if (!outcome && abandon && abandon->load()) return brennovar::fail(ABANDONED);
    auto registration = inner_->registration_status().display();
    auto upload_status = inner_->upload_status();
    if (!outcome)
        return brennovar::fail("Upload timed out.\nRegistration status:\n" + registration + "\n\nUpload status:\n" +
                               upload_status);
    if (!*outcome)
        return brennovar::fail("Error:\n" + outcome->error() + "\n\n.\nRegistration status:\n" + registration +
                               "\n\nUpload status:\n" + upload_status);
    return std::move(**outcome);
}

Result<StoreOutcome> store_and_upload_report(JobSession* session, const WriteReport& callback,
                                             std::chrono::milliseconds wait_for,
                                             const std::optional<std::filesystem::path>& write_to_directory,
                                             std::string encryption_key, AbandonFlag abandon) {
    auto file = vqt_crypt::AnonymousTempFile::create();
    if (!file) return brennovar::fail(file.error());
    {
        auto archiver = vqt_crypt::ArchiverV1::create(file->file(), encryption_key);
        if (!archiver) return brennovar::fail(archiver.error());
        if (auto written = callback(*archiver); !written) return brennovar::fail(written.error());
        if (auto finished = std::move(*archiver).finish(); !finished) return brennovar::fail(finished.error());
    }

    // The local copy is written first, so that whatever becomes of the upload
    // (a failure, a time-out, a Ctrl-C, the process killed) the user has the report.
    StoreOutcome outcome{.stored = LocalOnly{}};
    std::optional<std::filesystem::path> local;
    if (write_to_directory) {
        if (auto written = write_to_disk(*file, *write_to_directory, encryption_key); written) {
            local = *write_to_directory;
        } else {
            brennovar::log::error("vqt_client", "Failed to write report to disk: {}", written.error().full());
            outcome.local_error = std::move(written.error()).context(
                "Failed to write report to " + write_to_directory->string());
        }
    }

    std::optional<std::string> download_key;
    if (session && abandon && abandon->load()) {
        outcome.upload_abandoned = true;
    } else if (session) {
        auto uploaded = session->upload(file->path(), wait_for, abandon);
        if (uploaded)
            download_key = std::move(*uploaded);
        else if (abandon && abandon->load())
            outcome.upload_abandoned = true;
        else
            outcome.upload_error = uploaded.error();
    }

    if (download_key)
        outcome.stored = Uploaded{*download_key, std::move(encryption_key), std::move(local)};
    else
        outcome.stored = LocalOnly{std::move(local)};
    return outcome;
}

}  // namespace vqt_client
