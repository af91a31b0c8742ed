// The end-of-job report for 10,000 distinct call stacks of depth 30 (every one of them
// drawn: the byte counts fall off slowly, so 99% of the total needs them all).
// WriteReport_* time the whole write_report; the other cases time its stages alone.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "report/flamegraph.hpp"
#include "memory/api.hpp"
#include "report/report.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace {

using namespace brennovar;
using memory::memorytracking::CallSiteId;
using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;
using memory::memorytracking::LineNumberInfo;
using memory::memorytracking::ProcessUid;

constexpr int STACKS = 10'000;
constexpr int DEPTH = 30;
constexpr int FILES = 20;
constexpr int FUNCTIONS = 600;
constexpr int LINES_PER_FILE = 200;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

class MemoryArchiver final : public vqt_crypt::Archiver {
public:
    std::size_t bytes = 0;

protected:
    Result<void> do_add_file(std::string_view, std::span<const std::uint8_t> data) override {
        bytes += data.size();
        return {};
    }
};

class CountingSink final : public vqt_crypt::ByteSink {
public:
    Result<void> write_all(std::span<const std::uint8_t> b) override {
        bytes += b.size();
        return {};
    }
    Result<void> flush() override { return {}; }
    std::size_t bytes = 0;
};

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<memory::api::TrackerState> state;

    Fixture() {
        dir = std::filesystem::temp_directory_path() / fmt::format("report_bench_{}", getpid());
        std::filesystem::create_directories(dir);
        std::vector<std::string> files;
        for (int f = 0; f < FILES; ++f) {
            const auto path = dir / fmt::format("module_{}.py", f);
            std::ofstream out(path);
            for (int l = 1; l <= LINES_PER_FILE; ++l)
                out << fmt::format("    value_{} = compute(x, y + {}); label = '<&>'  # step {}\n", l, l * f, l);
            files.push_back(path.string());
        }
        state = std::make_unique<memory::api::TrackerState>();
        for (int i = 0; i < FUNCTIONS; ++i)
            state->tracker.functions.add_function(FunctionId(1000 + i), files[i % FILES], fmt::format("function_{}", i));
        // A binary tree of call sites: stacks share their first levels and part ways by level 14.
        for (int k = 0; k < STACKS; ++k) {
            std::vector<CallSiteId> calls;
            for (int d = 0; d < DEPTH; ++d) {
                const std::uint64_t node = mix((static_cast<std::uint64_t>(d) << 32) | (k & ((1u << std::min(d, 14)) - 1)));
                calls.push_back(CallSiteId::new_(FunctionId(1000 + node % FUNCTIONS),
                                                 LineNumberInfo::line_number(1 + (node >> 20) % LINES_PER_FILE)));
            }
            const auto id = state->tracker.get_callstack_id(Callstack::from_vec(std::move(calls)));
            state->tracker.add_allocation(ProcessUid(1), 0x10000 + 0x1000ull * k, 16384ull * (1 + STACKS / (k + 1)), id);
        }
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

void BM_WriteReport_MemorySink(benchmark::State& s) {
    auto& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : s) {
        MemoryArchiver archive;
        auto r = report::write_report(*f.state, nullptr, archive, "bench", std::chrono::system_clock::now());
        if (!r) s.SkipWithError(r.error().full().c_str());
        bytes = archive.bytes;
    }
    s.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteReport_MemorySink)->Unit(benchmark::kMillisecond);

constexpr char KEY[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";

class VecSink final : public vqt_crypt::ByteSink {
public:
    Result<void> write_all(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
    }
    Result<void> flush() override { return {}; }
    std::vector<std::uint8_t> bytes;
};

class VecSource final : public vqt_crypt::ByteSource {
public:
    explicit VecSource(const std::vector<std::uint8_t>& b) : bytes_(b) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    Result<std::uint64_t> seek(vqt_crypt::SeekFrom whence, std::int64_t offset) override {
        const std::int64_t base = whence == vqt_crypt::SeekFrom::Start ? 0
                                  : whence == vqt_crypt::SeekFrom::End ? static_cast<std::int64_t>(bytes_.size())
                                                                       : static_cast<std::int64_t>(pos_);
        pos_ = static_cast<std::size_t>(std::clamp<std::int64_t>(base + offset, 0, static_cast<std::int64_t>(bytes_.size())));
        return pos_;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
};

// With the real archive: written, compressed (zstd level 19, worker threads as the machine allows) and sealed.
void BM_WriteReport_ArchiverV1(benchmark::State& s) {
    auto& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : s) {
        CountingSink sink;
        auto archive = vqt_crypt::ArchiverV1::create(sink, KEY);
        auto r = report::write_report(*f.state, nullptr, *archive, "bench", std::chrono::system_clock::now());
        if (r) r = std::move(*archive).finish();
        if (!r) s.SkipWithError(r.error().full().c_str());
        bytes = sink.bytes;
    }
    s.counters["archive_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteReport_ArchiverV1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole trip a user waits for: the report written, archived, and unpacked into a directory
// (target: at most 3 s).
void BM_WriteArchiveUnpack(benchmark::State& s) {
    auto& f = fixture();
    const auto out = f.dir / "unpacked";
    for (auto _ : s) {
        VecSink sink;
        auto archive = vqt_crypt::ArchiverV1::create(sink, KEY);
        auto r = report::write_report(*f.state, nullptr, *archive, "bench", std::chrono::system_clock::now());
        if (r) r = std::move(*archive).finish();
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        VecSource source(sink.bytes);
        if (r) r = vqt_crypt::unpack(KEY, source, out);
        if (!r) s.SkipWithError(r.error().full().c_str());
    }
}
BENCHMARK(BM_WriteArchiveUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The folded lines of one graph with source lines (call-stack text and linecache).
void BM_FoldedLinesWithSource(benchmark::State& s) {
    auto& f = fixture();
    auto graph = f.state->tracker.combine_callstacks(true, f.state->callstack_cleanup).run();
    for (auto _ : s) benchmark::DoNotOptimize(flamegraph::collect_lines(graph.to_lines(true)));
}
BENCHMARK(BM_FoldedLinesWithSource)->Unit(benchmark::kMillisecond);

// The folded lines of peak-memory.prof (no source lines).
void BM_FoldedLinesPlain(benchmark::State& s) {
    auto& f = fixture();
    auto graph = f.state->tracker.combine_callstacks(true, f.state->callstack_cleanup).run();
    for (auto _ : s) benchmark::DoNotOptimize(flamegraph::collect_lines(graph.to_lines(false)));
}
BENCHMARK(BM_FoldedLinesPlain)->Unit(benchmark::kMillisecond);

// Building the graph input from the tracker (filter, copies of the chosen stacks, reader).
void BM_CombineCallstacks(benchmark::State& s) {
    auto& f = fixture();
    for (auto _ : s) benchmark::DoNotOptimize(f.state->tracker.combine_callstacks(true, f.state->callstack_cleanup).run());
}
BENCHMARK(BM_CombineCallstacks)->Unit(benchmark::kMillisecond);

// One memory graph from ready lines: layout, SVG text and post-processing.
void BM_RenderMemoryGraph(benchmark::State& s) {
    auto& f = fixture();
    auto graph = f.state->tracker.combine_callstacks(true, f.state->callstack_cleanup).run();
    const auto lines = flamegraph::collect_lines(graph.to_lines(true));
    std::size_t bytes = 0;
    for (auto _ : s) {
        auto svg = report::get_flamegraph(lines, false, "Peak tracked memory usage (1.0 MiB)");
        if (!svg) s.SkipWithError(svg.error().full().c_str());
        bytes = svg->size();
    }
    s.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderMemoryGraph)->Unit(benchmark::kMillisecond);

// The renderer alone on the same lines (no post-processing).
void BM_RendererOnly(benchmark::State& s) {
    auto& f = fixture();
    auto graph = f.state->tracker.combine_callstacks(true, f.state->callstack_cleanup).run();
    const auto lines = flamegraph::collect_lines(graph.to_lines(true));
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    const auto options = flamegraph::memory_graph_options("Peak tracked memory usage (1.0 MiB)", false);
    for (auto _ : s) {
        std::string out;
        if (auto r = flamegraph::svg::render(options, views, out); !r) s.SkipWithError(r.error().full().c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RendererOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Py_InitializeEx(0);
    PyEval_SaveThread();  // the report code takes the interpreter lock itself
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
