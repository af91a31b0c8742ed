// The sampler's share of the end-of-job report: the runtime graphs and 50
// thread timelines of 999 samples each (stacks 30 deep, source lines read),
// plus native-thread charts; and the cost of adding one slice of 50 threads.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "memory/api.hpp"
#include "performance/mod.hpp"
#include "report/performance_report.hpp"
#include "vqt_crypt/src/lib.hpp"

namespace {

using namespace brennovar;
using memory::memorytracking::CallSiteId;
using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;
using memory::memorytracking::LineNumberInfo;

constexpr int THREADS = 50;
constexpr int DEPTH = 30;
constexpr int SLICES = 999;  // one short of the first halving: the most items a timeline holds
constexpr int FILES = 20;
constexpr int FUNCTIONS = 600;
constexpr int LINES_PER_FILE = 200;
constexpr int VARIANTS = 40;  // distinct stacks per thread over the job

class MemoryArchiver final : public vqt_crypt::Archiver {
public:
    std::size_t bytes = 0;
    std::size_t files = 0;

protected:
    Result<void> do_add_file(std::string_view, std::span<const std::uint8_t> data) override {
        bytes += data.size();
        ++files;
        return {};
    }
};

// Thread t's stack in variant v (each thread moves to another stack, and
// perhaps another state, every 25 slices): a shared trunk, then frames of its own.
Callstack stack_of(int t, int v) {
    std::vector<CallSiteId> calls;
    for (int d = 0; d < DEPTH; ++d) {
        const int f = d < 10 ? d : (t * 7 + v * 13 + d * 31) % FUNCTIONS;
        calls.push_back(CallSiteId::new_(FunctionId(1000 + f), LineNumberInfo::line_number(1 + (f * 17 + d) % LINES_PER_FILE)));
    }
    return Callstack::from_vec(std::move(calls));
}

std::vector<performance::ProcessPerformanceSample> slice(int s) {
    performance::ProcessPerformanceSample p;
    p.pid = 4242;
    for (int t = 0; t < THREADS; ++t) {
        const int v = (s / 25 + t) % VARIANTS;
        p.python_thread_callstacks.push_back({static_cast<performance::ThreadId>(5000 + t), stack_of(t, v),
                                              (s / 25 + t) % 3 ? performance::ThreadStatus::Running
                                                               : performance::ThreadStatus::Waiting});
    }
    for (int lib = 0; lib < 3; ++lib)
        p.native_threads.emplace_back(FunctionId(1000 + lib),
                                      performance::ThreadStatusCounts{{static_cast<float>(s % 4), 2, 0, 0}});
    return {std::move(p)};
}

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<memory::api::TrackerState> state;

    Fixture() {
        dir = std::filesystem::temp_directory_path() / fmt::format("sampler_bench_{}", getpid());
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
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    std::shared_ptr<performance::PerformanceTrackerInner> filled() const {
        auto inner = std::make_shared<performance::PerformanceTrackerInner>();
        for (int s = 0; s < SLICES; ++s) inner->add_time_slice_of(slice(s));
        return inner;
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

// Everything the sampler adds to a report: its target is at most 1 s.
void BM_DumpProfile_50Timelines(benchmark::State& s) {
    auto& f = fixture();
    const auto functions = f.state->tracker.functions.cheap_clone().to_reader();
    std::size_t bytes = 0, files = 0;
    for (auto _ : s) {
        s.PauseTiming();
        auto inner = f.filled();
        MemoryArchiver archive;
        s.ResumeTiming();
        auto timelines = performance::report::dump_profile(inner->take_data(), archive, functions, f.state->callstack_cleanup);
        if (!timelines) s.SkipWithError("dump failed");
        bytes = archive.bytes;
        files = archive.files;
    }
    s.counters["bytes"] = static_cast<double>(bytes);
    s.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_DumpProfile_50Timelines)->Unit(benchmark::kMillisecond)->Iterations(3);

// The runtime graphs alone.
void BM_DumpFlamegraphs(benchmark::State& s) {
    auto& f = fixture();
    const auto functions = f.state->tracker.functions.cheap_clone().to_reader();
    const auto data = f.filled()->take_data();
    for (auto _ : s) {
        MemoryArchiver archive;
        flamegraph::MemoizedLineSource cacher;
        if (!performance::report::dump_flamegraphs(data.counts, archive, functions, f.state->callstack_cleanup, cacher))
            s.SkipWithError("dump failed");
    }
}
BENCHMARK(BM_DumpFlamegraphs)->Unit(benchmark::kMillisecond);

// One slice's bookkeeping for 50 threads (counts and both timelines), without reading /proc.
void BM_AddTimeSlice_50Threads(benchmark::State& s) {
    auto inner = std::make_shared<performance::PerformanceTrackerInner>();
    int n = 0;
    for (auto _ : s) {
        s.PauseTiming();
        auto samples = slice(n++);
        s.ResumeTiming();
        inner->add_time_slice_of(std::move(samples));
    }
}
BENCHMARK(BM_AddTimeSlice_50Threads)->Unit(benchmark::kMicrosecond);

// This process's own sample with 50 extra sleeping threads: the /proc part of a slice.
void BM_CurrentProcess_50Threads(benchmark::State& s) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&] {
            while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    performance::linux::ProcessInfoReader system;
    for (auto _ : s) benchmark::DoNotOptimize(performance::ProcessPerformanceSample::current_process(system));
    stop = true;
    for (auto& t : threads) t.join();
}
BENCHMARK(BM_CurrentProcess_50Threads)->Unit(benchmark::kMicrosecond);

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
