#include "vqt_client/src/lib.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>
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

namespace fs = std::filesystem;

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// What an older unpacker left behind when it was killed.
bool stale_part(std::string_view name) {
    return name.starts_with(".unpack-") && name.ends_with(".part");
}

Result<std::vector<std::string>> entries(int dir) {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return brennovar::fail(Error::last_os());
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return brennovar::fail(Error::last_os());
    }
    ::rewinddir(listing);
    std::vector<std::string> out;
    while (const dirent* e = ::readdir(listing))
        if (plain_name(e->d_name)) out.emplace_back(e->d_name);
    ::closedir(listing);
    std::sort(out.begin(), out.end());
    return out;
}

// The older report's own entries; none when it has no manifest.
std::set<std::string> read_manifest(int dir) {
    std::set<std::string> names;
    api::OwnedFd file(::openat(dir, REPORT_MANIFEST, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return names;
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
        if (plain_name(name) && name != REPORT_MANIFEST) names.insert(std::move(name));
        start = end + 1;
    }
    return names;
}

// Written under a temporary name and renamed, so it is whole or absent.
Result<void> write_manifest(int dir, const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        if (name != REPORT_MANIFEST) text += name + "\n";
    const std::string temporary = std::string(REPORT_MANIFEST) + ".part";
    api::OwnedFd file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return brennovar::fail(Error::last_os().context("failed to write " + std::string(REPORT_MANIFEST)));
    auto written = vqt_crypt::FileRef(file.get()).write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (written && ::close(file.release()) != 0) written = brennovar::fail(Error::last_os());
    if (written && ::renameat(dir, temporary.c_str(), dir, REPORT_MANIFEST) != 0)
        written = brennovar::fail(Error::last_os());
    if (!written) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return brennovar::fail(std::move(written.error()).context("failed to write " + std::string(REPORT_MANIFEST)));
    }
    return {};
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // never follows a link
}

std::string unique_suffix() {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<std::uint64_t>(::time(nullptr)) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    char text[48];
    std::snprintf(text, sizeof text, "%d-%016llx", static_cast<int>(::getpid()), static_cast<unsigned long long>(bits));
    return text;
}

// A hidden empty folder inside `parent` for the new report.
Result<fs::path> make_staging(const fs::path& parent, const std::string& prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path staging = parent / (prefix + unique_suffix());
        if (::mkdir(staging.c_str(), 0777) == 0) return staging;
        if (errno != EEXIST) return brennovar::fail(Error::last_os());
    }
    return brennovar::fail(Error::os(EEXIST));
}

// Fills a hidden folder and names its entries in the manifest.
Result<std::vector<std::string>> fill_staging(const fs::path& staging, const FillDirectory& fill) {
    auto filled = fill(staging);
    if (!filled) return brennovar::fail(std::move(filled.error()));
    api::OwnedFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return brennovar::fail(Error::last_os());
    auto names = entries(dir.get());
    if (!names) return names;
    if (auto m = write_manifest(dir.get(), *names); !m) return brennovar::fail(std::move(m.error()));
    return names;
}

// Without an exchange: a hidden folder inside the target, then each entry
// renamed into place and the older report's other entries removed.
Result<void> install_in_place(const fs::path& target, const FillDirectory& fill) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return brennovar::fail(Error::os(ec.value()).context("failed to create the folder"));
    api::OwnedFd dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return brennovar::fail(Error::last_os());
    auto staging = make_staging(target, ".brennovar-new-");
    if (!staging) return brennovar::fail(std::move(staging.error()));
    auto names = fill_staging(*staging, fill);
    if (!names) {
        remove_tree(*staging);
        return brennovar::fail(std::move(names.error()));
    }
    const std::set<std::string> old = read_manifest(dir.get());
    api::OwnedFd from(::open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Result<void> moved;
    if (from.get() < 0) moved = brennovar::fail(Error::last_os());
    for (const auto& name : *names) {
        if (!moved || name == REPORT_MANIFEST) continue;
        const char* n = name.c_str();
        if (::renameat(from.get(), n, dir.get(), n) == 0) continue;
        if (errno == ENOTEMPTY || errno == EEXIST || errno == EISDIR) {
            // A folder of the older report: exchanged, then removed from the hidden one.
            if (::renameat2(from.get(), n, dir.get(), n, RENAME_EXCHANGE) == 0) {
                remove_tree(*staging / name);
                continue;
            }
        } else if (errno == ENOTDIR && ::unlinkat(dir.get(), n, 0) == 0 && ::renameat(from.get(), n, dir.get(), n) == 0) {
            continue;
        }
        moved = brennovar::fail(Error::last_os().context("failed to move " + name + " into place"));
    }
    if (moved) {
        const std::set<std::string> fresh(names->begin(), names->end());
        for (const auto& name : old)
            if (!fresh.contains(name)) remove_tree(target / name);
        if (::renameat(from.get(), REPORT_MANIFEST, dir.get(), REPORT_MANIFEST) != 0)
            moved = brennovar::fail(Error::last_os().context("failed to move " + std::string(REPORT_MANIFEST)));
    }
    remove_tree(*staging);
    return moved;
}

// Unpacks the finished archive; an error says why the directory holds no report.
Result<void> write_to_disk(vqt_crypt::AnonymousTempFile& file, const std::filesystem::path& directory,
                           const std::string& key) {
    return install_report_directory(directory, [&](const fs::path& into) -> Result<void> {
        auto rewound = file.file().seek(vqt_crypt::SeekFrom::Start, 0);
        if (!rewound) return brennovar::fail(rewound.error());
        auto unpacked = vqt_crypt::unpack(key, file.file(), into);
        // Stands for a kill between the unpack and the folder's exchange.
        brennovar::panics::failpoint("report_unpacked");
        return unpacked;
    });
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

Result<void> install_report_directory(const fs::path& directory, const FillDirectory& fill) {
    fs::path target = directory.lexically_normal();
    if (!target.has_filename() && target.has_parent_path() && target != target.root_path())
        target = target.parent_path();
    std::error_code ec;
    if (target.is_relative()) target = fs::absolute(target, ec);
    // A link to a folder: the report goes into the folder, the link stays.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        auto real = fs::canonical(target, ec);
        if (ec) return brennovar::fail(Error::os(ec.value()));
        target = real;
    }
    const fs::path parent = target.parent_path();
    const std::string name = target.filename().string();
    if (name.empty() || parent == target) return install_in_place(target, fill);
    fs::create_directories(parent, ec);
    if (ec) return brennovar::fail(Error::os(ec.value()).context("failed to create " + parent.string()));
    auto made = make_staging(parent, "." + name + ".brennovar-");
    if (!made) return install_in_place(target, fill);  // the parent is not ours to write
    const fs::path staging = *made;
    auto names = fill_staging(staging, fill);
    if (!names) {
        remove_tree(staging);
        return brennovar::fail(std::move(names.error()));
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};

    api::OwnedFd old(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    api::OwnedFd fresh(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (old.get() < 0 || fresh.get() < 0 || ::fstat(old.get(), &st) != 0) {
        const int err = errno;
        remove_tree(staging);
        return brennovar::fail(Error::os(err));
    }
    // The user's own entries come along: files as second links (a kill at any
    // point leaves them where they were), folders moved once the exchange is done.
    const std::set<std::string> replaced = read_manifest(old.get());
    const std::set<std::string> added(names->begin(), names->end());
    auto listed = entries(old.get());
    bool linked = listed.has_value();
    std::vector<std::string> folders;
    for (const auto& entry : listed ? *listed : std::vector<std::string>{}) {
        if (entry == REPORT_MANIFEST || replaced.contains(entry) || added.contains(entry) || stale_part(entry)) continue;
        struct stat est {};
        if (::fstatat(old.get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(est.st_mode)) {
            folders.push_back(entry);
        } else if (::linkat(old.get(), entry.c_str(), fresh.get(), entry.c_str(), 0) != 0) {
            linked = false;
            break;
        }
    }
    if (linked) (void)::fchmod(fresh.get(), st.st_mode & 07777);
    if (!linked || ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        // A mount point, a file system without the exchange, links refused.
        remove_tree(staging);
        return install_in_place(target, fill);
    }
    // `old` and the staging path now hold the older report.
    bool carried = true;
    for (const auto& folder : folders)
        if (::renameat(old.get(), folder.c_str(), fresh.get(), folder.c_str()) != 0) carried = false;
    if (carried)
        remove_tree(staging);
    else
        brennovar::log::warn("vqt_client", "The older report stays in {}: some of its folders could not be moved",
                             staging.string());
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
