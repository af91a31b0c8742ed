#include "vqt_client/src/lib.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <set>
#include <system_error>

#include "panics.hpp"
#include "util/fd.hpp"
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

namespace fs = std::filesystem;

// The private folder a report is written in before its files are renamed into place.
constexpr std::string_view TEMPORARY_PREFIX = ".brennovar-tmp-";
// What earlier versions left behind when they were killed.
constexpr std::string_view OLD_STAGING_PREFIX = ".brennovar-new-";
// Stands for an older report's folder while an exchange is not possible.
constexpr const char* REPLACED = ".replaced";

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool stale_part(std::string_view name) {
    return name.starts_with(".unpack-") && name.ends_with(".part");
}

// A folder where anyone may create names but only their owners may remove them (/tmp).
bool sticky_shared(const struct stat& dir) { return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH); }

Result<std::vector<std::string>> entries(int dir) {
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return brennovar::fail(Error::last_os());
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return brennovar::fail(Error::last_os());
    }
    std::vector<std::string> out;
    while (const dirent* e = ::readdir(listing))
        if (plain_name(e->d_name)) out.emplace_back(e->d_name);
    ::closedir(listing);
    std::sort(out.begin(), out.end());
    return out;
}

// The mount an entry lives on: a folder mounted below the report is never ours.
std::optional<std::uint64_t> mount_of(int dir, const char* name) {
    struct statx sx {};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH), STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    return sx.stx_mnt_id;
}

// Removes an entry this process may call its own: a folder depth-first, never
// through a link and never into another mount.
void remove_own(int dir, const char* name, std::optional<std::uint64_t> mount) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dir, name, 0);
        return;
    }
    if (mount_of(dir, name) != mount) return;
    api::OwnedFd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return;
    if (auto names = entries(sub.get()))
        for (const auto& entry : *names) remove_own(sub.get(), entry.c_str(), mount);
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

// The older report's own entries, when the manifest is a file of this user's;
// `usable` says whether the name may be replaced by the new one.
struct OldManifest {
    std::set<std::string> names;
    bool usable = true;
};

OldManifest read_manifest(int dir) {
    OldManifest out;
    // Not blocking: a FIFO in its place would hold the run for ever.
    api::OwnedFd file(::openat(dir, REPORT_MANIFEST, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0) {
        if (errno == ENOENT) return out;
        // A link, or something this user may not even read.
        out.usable = ::fstatat(dir, REPORT_MANIFEST, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        return out;
    }
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.usable = false;
        return out;
    }
    // Another user's list (planted in a shared folder) names nothing of ours.
    if (st.st_uid != ::geteuid()) return out;
    std::string text;
    char buffer[4096];
    while (text.size() < (1u << 20)) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        if (plain_name(name) && name != REPORT_MANIFEST) out.names.insert(std::move(name));
        start = end + 1;
    }
    return out;
}

// Written into the private folder, from where it is renamed into place.
Result<void> write_manifest(int staging, const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        if (name != REPORT_MANIFEST) text += name + "\n";
    ::unlinkat(staging, REPORT_MANIFEST, 0);
    api::OwnedFd file(::openat(staging, REPORT_MANIFEST, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return brennovar::fail(Error::last_os().context("failed to write " + std::string(REPORT_MANIFEST)));
    auto written = vqt_crypt::FileRef(file.get()).write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (written && ::close(file.release()) != 0) written = brennovar::fail(Error::last_os());
    if (!written)
        return brennovar::fail(std::move(written.error()).context("failed to write " + std::string(REPORT_MANIFEST)));
    return {};
}

std::string unique_suffix() {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<std::uint64_t>(::time(nullptr)) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    char text[48];
    std::snprintf(text, sizeof text, "%d-%016llx", static_cast<int>(::getpid()), static_cast<unsigned long long>(bits));
    return text;
}

// Private folders of killed runs (a live run holds a lock on its own) and
// older versions' temporaries: only this user's, only such names.
void remove_stale_temporaries(int folder, std::optional<std::uint64_t> mount) {
    auto names = entries(folder);
    if (!names) return;
    const uid_t me = ::geteuid();
    for (const auto& name : *names) {
        const bool staging = name.starts_with(TEMPORARY_PREFIX) || name.starts_with(OLD_STAGING_PREFIX);
        if (!staging && !stale_part(name)) continue;
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
        if (stale_part(name)) {
            if (S_ISREG(st.st_mode)) ::unlinkat(folder, name.c_str(), 0);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        api::OwnedFd dir(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0 || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
        remove_own(folder, name.c_str(), mount);
    }
}

// The private folder inside the report folder, locked while this run uses it.
struct Staging {
    int folder;
    std::string name;
    api::OwnedFd fd{-1};
    std::optional<std::uint64_t> mount;
    ~Staging() {
        if (fd.get() >= 0) remove_own(folder, name.c_str(), mount);
    }
};

Result<void> make_staging(Staging& staging) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        staging.name = std::string(TEMPORARY_PREFIX) + unique_suffix();
        // No access for others at any moment, whatever the folder allows.
        if (::mkdirat(staging.folder, staging.name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return brennovar::fail(Error::last_os());
        }
        api::OwnedFd fd(::openat(staging.folder, staging.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return brennovar::fail(Error::last_os());
        if (st.st_uid != ::geteuid()) return brennovar::fail(Error::os(EEXIST));
        (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
        staging.fd = std::move(fd);
        return {};
    }
    return brennovar::fail(Error::os(EEXIST));
}

// How one entry of the new report takes its place.
struct Placement {
    enum Kind { Absent, Replace, Exchange, Merge } kind = Absent;
    std::string name;
    std::vector<Placement> inner;  // Merge: the folder's own entries
};

const char* what_is(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISREG(mode)) return "a file";
    return "a device";
}

// Decides, before anything moves, where each new entry goes. A file of the
// report replaces a file, a folder of the older report is exchanged whole,
// any other folder takes the report's files in; anything else in the way is
// left as it is and fails the write.
Result<std::vector<Placement>> plan(int from, int to, const std::vector<std::string>& names,
                                    const std::set<std::string>* own, std::optional<std::uint64_t> mount,
                                    const std::string& shown) {
    std::vector<Placement> out;
    for (const auto& name : names) {
        struct stat fresh {}, there {};
        if (::fstatat(from, name.c_str(), &fresh, AT_SYMLINK_NOFOLLOW) != 0) return brennovar::fail(Error::last_os());
        Placement p{.name = name};
        if (::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return brennovar::fail(Error::last_os().context("failed to look at " + shown + name));
        } else if (S_ISREG(there.st_mode) && !S_ISDIR(fresh.st_mode)) {
            p.kind = Placement::Replace;
        } else if (S_ISDIR(there.st_mode) && S_ISDIR(fresh.st_mode)) {
            if (own && own->contains(name) && there.st_uid == ::geteuid() && mount_of(to, name.c_str()) == mount) {
                p.kind = Placement::Exchange;
            } else {
                p.kind = Placement::Merge;
                api::OwnedFd sub_from(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                api::OwnedFd sub_to(::openat(to, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub_from.get() < 0 || sub_to.get() < 0) return brennovar::fail(Error::last_os());
                auto inner_names = entries(sub_from.get());
                if (!inner_names) return brennovar::fail(std::move(inner_names.error()));
                auto inner = plan(sub_from.get(), sub_to.get(), *inner_names, nullptr, mount, shown + name + "/");
                if (!inner) return inner;
                p.inner = std::move(*inner);
            }
        } else {
            return brennovar::fail(shown + name + " is " + what_is(there.st_mode) + " of someone else's in the way");
        }
        out.push_back(std::move(p));
    }
    return out;
}

Result<void> place(int from, int to, const Placement& p) {
    const char* n = p.name.c_str();
    auto failed = [&] { return brennovar::fail(Error::last_os().context("failed to move " + p.name + " into place")); };
    switch (p.kind) {
        case Placement::Absent:
            if (::renameat2(from, n, to, n, RENAME_NOREPLACE) == 0) return {};
            // Someone's new entry under that name stays; a file system without
            // the flag gets a plain rename.
            if (errno != EINVAL && errno != ENOSYS) return failed();
            if (::renameat(from, n, to, n) == 0) return {};
            return failed();
        case Placement::Replace:
            if (::renameat(from, n, to, n) == 0) return {};
            return failed();
        case Placement::Exchange:
            // The older folder ends in the private one, removed with it.
            if (::renameat2(from, n, to, n, RENAME_EXCHANGE) == 0) return {};
            if (errno != EINVAL && errno != ENOSYS) return failed();
            if (::renameat(to, n, from, REPLACED) != 0 || ::renameat(from, n, to, n) != 0) return failed();
            remove_own(from, REPLACED, mount_of(from, ""));
            return {};
        case Placement::Merge: {
            api::OwnedFd sub_from(::openat(from, n, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            api::OwnedFd sub_to(::openat(to, n, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub_from.get() < 0 || sub_to.get() < 0) return failed();
            for (const auto& q : p.inner)
                if (auto r = place(sub_from.get(), sub_to.get(), q); !r) return r;
            return {};
        }
    }
    return {};
}

// Unpacks the finished archive; an error says why the directory holds no report.
// Unpacks the finished archive; an error says why the directory holds no report.
Result<void> write_to_disk(vqt_crypt::AnonymousTempFile& file, const std::filesystem::path& directory,
                           const std::string& key) {
    Result<void> installed;
    auto install = [&] {
        installed = install_report_directory(directory, [&](const fs::path& into) -> Result<void> {
            auto rewound = file.file().seek(vqt_crypt::SeekFrom::Start, 0);
            if (!rewound) return brennovar::fail(rewound.error());
            auto unpacked = vqt_crypt::unpack(key, file.file(), into);
            // Stands for a kill between the unpack and the renames into place.
            brennovar::panics::failpoint("report_unpacked");
            return unpacked;
        });
    };
    // The report's files need numbers even when the program holds every one it
    // may. Descriptor 2 stays for the failure handler's line.
    brennovar::util::fd::run_on_own_table({file.file().fd(), brennovar::util::fd::user_stderr(), 2}, install);
    return installed;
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
        // The last attempt's error is told once, when the upload has given up.
        brennovar::log::debug("vqt_client", "Failed to finish the job: {}", uploaded.error().message());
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
    // One line, however the attempts went.
    auto one_line = [](std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    };
    const std::string statuses = " (registration status: " + registration + "; upload status: " + upload_status + ")";
    if (!outcome) return brennovar::fail(one_line("Upload timed out" + statuses));
    if (!*outcome) return brennovar::fail(one_line(outcome->error() + statuses));
    return std::move(**outcome);
}

Result<ReportFolder> open_report_folder(const fs::path& path, bool create, bool* refused) {
    if (refused) *refused = false;
    auto refuse = [&](std::string why) {
        if (refused) *refused = true;
        return brennovar::fail(std::move(why));
    };
    std::deque<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    api::OwnedFd current(::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return brennovar::fail(Error::last_os());
    ReportFolder out{.fd = api::OwnedFd(-1), .parent = api::OwnedFd(-1)};
    const uid_t me = ::geteuid();
    int links = 0;
    bool just_made = false;  // the last component, by this call
    while (!parts.empty()) {
        std::string part = std::move(parts.front());
        parts.pop_front();
        if (part.empty() || part == ".") continue;
        struct stat st {};
        if (part != ".." && ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create) return brennovar::fail(Error::last_os());
            if (::mkdirat(current.get(), part.c_str(), 0777) == 0)
                just_made = parts.empty();
            else if (errno != EEXIST)
                return brennovar::fail(Error::last_os());
            parts.push_front(std::move(part));  // looked at again: someone may have been quicker
            continue;
        }
        if (part != ".." && S_ISLNK(st.st_mode)) {
            // The rule the kernel applies when told to protect links.
            just_made = false;
            struct stat dir {};
            if (::fstat(current.get(), &dir) != 0) return brennovar::fail(Error::last_os());
            if (sticky_shared(dir) && st.st_uid != me && st.st_uid != dir.st_uid)
                return refuse(part + " is a link of another user's in a folder anyone may write to");
            if (++links > 40) return brennovar::fail(Error::os(ELOOP));
            std::string target(static_cast<std::size_t>(st.st_size) + 1 > 4096 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
            const ssize_t n = ::readlinkat(current.get(), part.c_str(), target.data(), target.size());
            if (n < 0) return brennovar::fail(Error::last_os());
            target.resize(static_cast<std::size_t>(n));
            const fs::path followed(target);
            std::vector<std::string> more;
            for (const auto& p : followed.relative_path()) more.push_back(p.string());
            parts.insert(parts.begin(), more.begin(), more.end());
            if (followed.is_absolute()) {
                current = api::OwnedFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (current.get() < 0) return brennovar::fail(Error::last_os());
            }
            continue;
        }
        if (part != ".." && !S_ISDIR(st.st_mode)) return brennovar::fail(Error::os(ENOTDIR));
        api::OwnedFd next(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return brennovar::fail(Error::last_os());
        if (parts.empty() && just_made) {
            out.created = true;
            out.name = part;
            out.parent = std::move(current);
        }
        just_made = false;
        current = std::move(next);
    }
    out.fd = api::OwnedFd(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.fd.get() < 0) return brennovar::fail(Error::last_os());
    struct stat folder {}, parent {};
    api::OwnedFd above(::openat(out.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (::fstat(out.fd.get(), &folder) != 0 || above.get() < 0 || ::fstat(above.get(), &parent) != 0)
        return brennovar::fail(Error::last_os());
    if (sticky_shared(parent) && folder.st_uid != me)
        return refuse("it belongs to another user, in a folder anyone may write to");
    return out;
}

Result<void> install_report_directory(const fs::path& directory, const FillDirectory& fill) {
    auto opened = open_report_folder(directory, true);
    if (!opened) return brennovar::fail(std::move(opened.error()));
    ReportFolder& folder = *opened;
    const int dir = folder.fd.get();
    // A folder made for a report that then failed goes again (only while empty).
    struct RemoveIfUnused {
        ReportFolder& folder;
        bool keep = false;
        ~RemoveIfUnused() {
            if (!keep && folder.created && folder.parent.get() >= 0)
                ::unlinkat(folder.parent.get(), folder.name.c_str(), AT_REMOVEDIR);
        }
    } made{folder};
    const auto mount = mount_of(dir, "");
    remove_stale_temporaries(dir, mount);

    Staging staging{.folder = dir, .mount = mount};
    if (auto s = make_staging(staging); !s) return brennovar::fail(std::move(s.error()).context("failed to create a temporary folder"));
    // The unpack opens the private folder itself, not whatever its path names by then.
    std::string into = "/proc/thread-self/fd/" + std::to_string(staging.fd.get());
    if (::access(into.c_str(), F_OK) != 0) into = (directory / staging.name).string();
    if (auto filled = fill(into); !filled) return brennovar::fail(std::move(filled.error()));
    auto listed = entries(staging.fd.get());
    if (!listed) return brennovar::fail(std::move(listed.error()));
    std::vector<std::string> names;
    for (auto& name : *listed)
        if (name != REPORT_MANIFEST) names.push_back(std::move(name));
    // The page last, so that it never stands beside files of the older report it does not show.
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "index.html"; });

    const OldManifest old = read_manifest(dir);
    auto planned = plan(staging.fd.get(), dir, names, &old.names, mount, "");
    if (!planned) return brennovar::fail(std::move(planned.error()));
    made.keep = true;

    const std::set<std::string> fresh(names.begin(), names.end());
    auto put_manifest = [&](const std::set<std::string>& listed_names) -> Result<void> {
        if (!old.usable) return {};
        if (auto w = write_manifest(staging.fd.get(), listed_names); !w) return w;
        if (::renameat(staging.fd.get(), REPORT_MANIFEST, dir, REPORT_MANIFEST) != 0)
            return brennovar::fail(Error::last_os().context("failed to move " + std::string(REPORT_MANIFEST)));
        return {};
    };
    // Until the older report's entries are gone, the list names them and the
    // new ones: a run killed on the way leaves all of them to the next.
    if (!std::includes(old.names.begin(), old.names.end(), fresh.begin(), fresh.end())) {
        std::set<std::string> both = old.names;
        both.insert(fresh.begin(), fresh.end());
        if (auto m = put_manifest(both); !m) return m;
    }
    for (const auto& p : *planned)
        if (auto r = place(staging.fd.get(), dir, p); !r) return r;
    const uid_t me = ::geteuid();
    for (const auto& name : old.names) {
        if (fresh.contains(name)) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
        if (S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && mount_of(dir, name.c_str()) == mount))
            remove_own(dir, name.c_str(), mount);
    }
    if (auto m = put_manifest(fresh); !m) return m;
    if (!old.usable)
        brennovar::log::user_line("=brennovar= " + (directory / REPORT_MANIFEST).string() +
                                  " is not a file of the report's: it stays as it is, and the list of the "
                                  "report's own files was not written\n");
    return {};
}

Result<StoreOutcome> store_and_upload_report(JobSession* session, const WriteReport& callback,
                                             std::chrono::milliseconds wait_for,
                                             const std::optional<std::filesystem::path>& write_to_directory,
                                             std::string encryption_key, AbandonFlag abandon) {
    // Where the archive itself cannot be written (a full disk, a file size
    // limit), the error names the folder that stays without a report.
    auto for_directory = [&](Error e) {
        return write_to_directory ? std::move(e).context("Failed to write report to " + write_to_directory->string())
                                  : std::move(e);
    };
    auto file = vqt_crypt::AnonymousTempFile::create();
    if (!file) return brennovar::fail(for_directory(file.error()));
    {
        auto archiver = vqt_crypt::ArchiverV1::create(file->file(), encryption_key);
        if (!archiver) return brennovar::fail(archiver.error());
        if (auto written = callback(*archiver); !written) return brennovar::fail(written.error());
        if (auto finished = std::move(*archiver).finish(); !finished)
            return brennovar::fail(for_directory(finished.error()));
    }

    // The local copy is written first, so that whatever becomes of the upload
    // (a failure, a time-out, a Ctrl-C, the process killed) the user has the report.
    StoreOutcome outcome{.stored = LocalOnly{}};
    std::optional<std::filesystem::path> local;
    if (write_to_directory) {
        if (auto written = write_to_disk(*file, *write_to_directory, encryption_key); written) {
            local = *write_to_directory;
        } else {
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
