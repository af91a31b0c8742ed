#include "configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "ipc/mod.hpp"
#include "memory/thread_state.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "vqt_client/src/lib.hpp"

namespace brennovar::configuration {

namespace {


// Unset, or not valid Unicode: absent.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!util::valid_utf8(s)) return std::nullopt;
    return s;
}

// A yes/no setting: 1/0, true/false, yes/no, on/off in any case. Anything else
// keeps the default, said once by the top-level process (children share its
// environment, so they would only repeat it).
bool flag(const char* name, bool fallback, bool say) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    std::string lower(v);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* yes : {"1", "true", "yes", "on"})
        if (lower == yes) return true;
    for (const char* no : {"0", "false", "no", "off"})
        if (lower == no) return false;
    if (say)
        log::user_line(fmt::format("=brennovar= {}={} is not understood: it takes 1/0, true/false, yes/no or on/off "
                                   "(any case); the default ({}) applies\n",
                                   name, util::lossy_utf8(v), fallback ? "yes" : "no"));
    return fallback;
}

Result<void> probe_output_directory(const std::filesystem::path& path) {
    std::string shown = path_text(path);
    struct stat st {};
    bool refused = false;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return fail(Error::last_os().context("Couldn't check if output directory " + shown + " exists"));
        // Made and removed again: the report makes it once more, as safely.
        auto made = vqt_client::open_report_folder(path, true, &refused);
        if (!made && refused) return fail(made.error().context("Output directory " + shown + " cannot be used"));
        if (!made) return fail(made.error().context("Could not create output directory " + shown));
        if (made->created && ::unlinkat(made->parent.get(), made->name.c_str(), AT_REMOVEDIR) != 0)
            return fail(Error::last_os().context("Couldn't clean up output directory"));
        return {};
    }
    // Opened as the report will open it, so that another user's folder or link
    // is refused before the program runs.
    auto folder = vqt_client::open_report_folder(path, false, &refused);
    if (!folder && refused) return fail(folder.error().context("Output directory " + shown + " cannot be used"));
    if (!folder) return fail(folder.error().context("Output directory " + shown + " is not writable"));
    // Create the probe exclusively and never through a link, so nothing that
    // was already there is truncated or deleted.
    const int dir = folder->fd.get();
    std::string probe = ".test";
    int fd = ::openat(dir, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        std::random_device rd;
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, ".test-%08x", static_cast<unsigned>(rd()));
            probe = name;
            fd = ::openat(dir, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    if (fd < 0) return fail(Error::last_os().context("Output directory " + shown + " is not writable"));
    ::close(fd);
    if (::unlinkat(dir, probe.c_str(), 0) != 0)
        return fail(Error::last_os().context("Couldn't delete test file in output directory?!"));
    return {};
}

Configuration* initialize_configuration() {
    auto guard = memory::thread_state::prevent_tracking();
    auto loaded = Configuration::load();
    if (!loaded) {
        log::user_line("=brennovar= Configuration error, exiting: " + loaded.error().full() + "\n");
        // Nothing is torn down: other threads may still run.
        std::fflush(stdout);
        ::_exit(1);
    }
    return new Configuration(std::move(*loaded));
}

}  // namespace

constinit std::atomic<std::uint32_t> IPC_DONE_CHANGES{0};

std::optional<util::channel::Sender<ChildProcess::Command>> ChildProcess::take_command_sender() {
    std::lock_guard lock(*command_sender_lock);
    auto out = std::move(command_sender);
    command_sender.reset();
    return out;
}

util::channel::Receiver<ChildProcess::Command> ChildProcess::take_command_receiver() {
    std::lock_guard lock(*command_sender_lock);
    return std::move(command_receiver);
}

std::string path_text(const std::filesystem::path& p) { return util::lossy_utf8(p.native()); }

Result<Configuration> Configuration::load() {
    // Set in every child of a profiled tree; absent in its top-level process.
    const auto dir = env("__BRENNOVAR_IPC_DIRECTORY");
    bool trace = flag("BRENNOVAR_TRACE", false, !dir);
    std::string server = env("BRENNOVAR_SERVER").value_or(DEFAULT_SERVER);
    std::optional<std::string> job_id = env("BRENNOVAR_JOB_ID");
    // A forked child finds it set already, and spares a write to its copy of the table.
    if (env("BRENNOVAR_MODE") != std::optional<std::string>("process")) ::setenv("BRENNOVAR_MODE", "process", 1);

    if (dir) {
        // Polled: busy threads queue without waking the inter-process thread
        // per command. Nothing waits for a child's updates before its end, so
        // it forwards them in a few larger writes: each wake-up is a context
        // switch here and one more in the top-level process.
        auto [sender, receiver] =
            util::channel::unbounded_polled<ChildProcess::Command>(util::channel::detail::POLL_MAX);
        ChildProcess child{
            .ipc_directory = std::filesystem::path(*dir),
            .command_receiver = std::move(receiver),
            .ipc_done = std::make_shared<std::atomic<bool>>(false),
        };
        child.command_sender.emplace(std::move(sender));
        return Configuration{.mode = std::move(child), .trace = trace, .open_browser = false};
    }

    std::string ipc_socket = ipc::new_socket_name();
    ::setenv("__BRENNOVAR_IPC_DIRECTORY", ipc_socket.c_str(), 1);
    // Tells a new image of this same process (an exec of itself) that it is
    // still the top-level process, not a child of the old image.
    ::setenv("__BRENNOVAR_TOP_LEVEL_PID", std::to_string(::getpid()).c_str(), 1);

    bool generate_report = !flag("BRENNOVAR_NO_REPORT", false, true);
    bool open_browser = flag("BRENNOVAR_OPEN_BROWSER", false, true);
    std::optional<std::filesystem::path> output_path;
    if (const char* raw = std::getenv("BRENNOVAR_OUTPUT_PATH")) {
        // The report's own texts name the path: one that is not UTF-8 cannot be used.
        if (!util::valid_utf8(raw))
            return fail("Output directory " + util::lossy_utf8(raw) + " cannot be used: its name is not valid UTF-8");
        output_path = std::filesystem::path(raw);
    }
    if (output_path) {
        if (auto probed = probe_output_directory(*output_path); !probed) return fail(probed.error());
    }
    return Configuration{
        .mode = ParentProcess{.server = std::move(server),
                              .output_path = std::move(output_path),
                              .job_id = std::move(job_id),
                              .ipc_socket = std::move(ipc_socket),
                              .generate_report = generate_report},
        .trace = trace,
        .open_browser = open_browser,
    };
}

BRENNOVAR_DEFINE_SAFE_LAZY(Configuration, CONFIGURATION, &initialize_configuration)

}  // namespace brennovar::configuration
