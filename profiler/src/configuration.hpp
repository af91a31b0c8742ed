// Process-wide settings, read once per process from the environment.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "memory/api.hpp"
#include "util/channel.hpp"
#include "util/error.hpp"
#include "util/safe_lazy.hpp"

namespace brennovar::configuration {

// Base URL of the report service when BRENNOVAR_SERVER is not set.
inline constexpr const char* DEFAULT_SERVER = "https://api.brennovar.example";

struct ParentProcess {
    std::string server;
    std::optional<std::filesystem::path> output_path;
    std::optional<std::string> job_id;
    // The name of the inter-process socket ("@..." in the abstract namespace):
    // nothing on disk, so nothing is left behind however the process ends.
    std::string ipc_socket;
    bool generate_report = true;
};

struct ChildProcess {
    using Command = memory::api::TrackingCommandEnum;
    std::filesystem::path ipc_directory;
    util::channel::Receiver<Command> command_receiver;
    std::shared_ptr<std::atomic<bool>> ipc_done;
    std::unique_ptr<std::mutex> command_sender_lock = std::make_unique<std::mutex>();
    std::optional<util::channel::Sender<Command>> command_sender;

    // Takes the sending end out, once.
    std::optional<util::channel::Sender<Command>> take_command_sender();
    // Takes the receiving end out, once: the inter-process thread holds the
    // only one, so that the queue closes when that thread has ended.
    util::channel::Receiver<Command> take_command_receiver();
};

// Changed (and woken) whenever a child's inter-process side sets its ipc_done.
extern constinit std::atomic<std::uint32_t> IPC_DONE_CHANGES;

using Mode = std::variant<ParentProcess, ChildProcess>;

struct Configuration {
    Mode mode;
    bool trace = false;
    bool open_browser = false;

    bool is_parent() const { return std::holds_alternative<ParentProcess>(mode); }
    const ParentProcess* parent() const { return std::get_if<ParentProcess>(&mode); }
    ChildProcess* child() { return std::get_if<ChildProcess>(&mode); }

    static Result<Configuration> load();
};

// Loads on first use; a configuration error ends the process with status 1.
BRENNOVAR_DECLARE_SAFE_LAZY(Configuration, CONFIGURATION)

// Lossy UTF-8 text of a path, for messages.
std::string path_text(const std::filesystem::path& p);

}  // namespace brennovar::configuration
