// Test fixtures: the fake report service run as a child process, standard-error
// capture, and a throw-away certificate authority made with the openssl command.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vqt_client::testing {

inline std::string base64_decode(std::string_view in) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        auto pos = ALPHABET.find(c);
        if (pos == std::string::npos) continue;
        bits = bits << 6 | static_cast<unsigned>(pos);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

inline std::string base64_encode(std::string_view in) {
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                     static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += ALPHABET[(v >> s) & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < in.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

struct Recorded {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::size_t body_len = 0;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() &&
                std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                return v;
        }
        return std::nullopt;
    }
};

// The fake report service (tests/e2e/fake_report_service.py) in a child process,
// driven through its standard input; it ends when this object goes.
class FakeService {
public:
    explicit FakeService(std::vector<std::string> extra = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {BRENNOVAR_PYTHON, std::string(BRENNOVAR_SOURCE_DIR) + "/tests/e2e/fake_report_service.py",
                                         "--max-seconds", "300"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn fake service");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
        std::string first = read_line();
        if (first.rfind("port ", 0) != 0) throw std::runtime_error("fake service said: " + first);
        port_ = std::stoi(first.substr(5));
        scheme_ = std::find(extra.begin(), extra.end(), "--tls") != extra.end() ? "https" : "http";
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;
    ~FakeService() {
        ::close(to_child_);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::close(from_child_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ::close(from_child_);
    }

    int port() const { return port_; }
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

    // Answers for paths matching `pattern` (fnmatch), in order; the last one repeats.
    void script(const std::string& pattern, nlohmann::json answers) {
        command({{"op", "script"}, {"pattern", pattern}, {"answers", std::move(answers)}});
    }
    void clear() { command({{"op", "clear"}}); }

    std::vector<Recorded> requests(const std::string& pattern = "*") {
        auto reply = command({{"op", "requests"}, {"pattern", pattern}});
        std::vector<Recorded> out;
        for (const auto& r : reply["requests"]) {
            Recorded rec{.method = r["method"], .path = r["path"]};
            for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
            rec.body_len = r["body_len"];
            if (r.contains("body_b64")) rec.body = base64_decode(r["body_b64"].get<std::string>());
            out.push_back(std::move(rec));
        }
        return out;
    }

private:
    nlohmann::json command(const nlohmann::json& cmd) {
        std::string line = cmd.dump() + "\n";
        if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("fake service gone");
        return nlohmann::json::parse(read_line());
    }

    std::string read_line() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("fake service did not answer");
            pollfd p{from_child_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(from_child_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("fake service ended");
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int port_ = 0;
    std::string scheme_;
    std::string buffer_;
};

// Everything written to standard error while it lives.
class CapturedStderr {
public:
    CapturedStderr() {
        path_ = std::filesystem::temp_directory_path() / ("vqt-client-stderr-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter()++));
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~CapturedStderr() {
        restore();
        std::filesystem::remove(path_);
    }
    std::string text() {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            ::close(fd_);
            saved_ = -1;
        }
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
    int fd_ = -1;
    int saved_ = -1;
};

inline int count_of(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// No proxy variable of the developer's machine may send a test's requests elsewhere.
inline void clear_proxy_variables() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

}  // namespace vqt_client::testing
