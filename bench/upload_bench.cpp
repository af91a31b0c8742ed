// Uploading a report archive to the fake report service on 127.0.0.1.
// Upload50MiB: one 50 MiB archive through a fresh client; the counters give the
// throughput and how far the resident set grew above where it stood before
// (the archive is streamed from its file, never held in memory).
// SessionUploadWhenRegistered vs DirectUpload: the same small archive through a
// session whose registration already succeeded, and straight through the call;
// the difference is what the session adds at the end of a job.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../backend/vqt_client/tests/helpers.hpp"
#include "vqt_client/src/lib.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vqt_client;

const api::Uuid JOB = *api::Uuid::parse("0123abcd-4567-89ef-0123-456789abcdef");

fs::path make_file(std::size_t size, const char* tag) {
    fs::path p = fs::temp_directory_path() / ("brennovar-upload-bench-" + std::to_string(::getpid()) + "-" + tag);
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t written = 0; written < size; written += block.size()) {
        for (auto& c : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    return p;
}

// "VmRSS" or "VmHWM" of this process, in KiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Upload50MiB(benchmark::State& state) {
    testing::clear_proxy_variables();
    testing::FakeService service({"--no-bodies"});
    const std::size_t size = 50u << 20;
    fs::path file = make_file(size, "50m");
    long worst_growth_kib = 0;
    for (auto _ : state) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        long before = status_kib("VmRSS:");
        reset_peak_rss();
        auto r = api::upload_report(service.url(), "key", "secret", JOB, api::OwnedFd(fd));
        worst_growth_kib = std::max(worst_growth_kib, status_kib("VmHWM:") - before);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    fs::remove(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["rss_growth_MiB"] = static_cast<double>(worst_growth_kib) / 1024.0;
}
BENCHMARK(Upload50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void SessionUploadWhenRegistered(benchmark::State& state) {
    testing::clear_proxy_variables();
    testing::FakeService service;
    fs::path file = make_file(256 << 10, "session");
    auto session = ServiceJobSession::register_session(service.url(), "key", "secret");
    for (int i = 0; i < 2000 && !session->registration_info(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto _ : state) {
        auto r = session->upload(file, std::chrono::seconds(60));
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    fs::remove(file);
}
BENCHMARK(SessionUploadWhenRegistered)->Unit(benchmark::kMillisecond)->UseRealTime();

void DirectUpload(benchmark::State& state) {
    testing::clear_proxy_variables();
    testing::FakeService service;
    fs::path file = make_file(256 << 10, "direct");
    for (auto _ : state) {
        auto r = api::upload_report(service.url(), "key", "secret", JOB,
                                    api::OwnedFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    fs::remove(file);
}
BENCHMARK(DirectUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
