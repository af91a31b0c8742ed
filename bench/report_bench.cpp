// The end-of-job report for 10,000 distinct call stacks of depth 30 (every one of them
// drawn: the byte counts fall off slowly, so 99% of the total needs them all).
// WriteReport_* time the whole write_report; the other cases time its stages alone.
// DeepProfile_* write the sampler's share of the report for 4 threads recursing 850 to
// 900 deep with varying stacks (bench/thread_scale.py deep): the argument is the number of
// 47 ms slices (1276: the 60 s program; 319: a quarter of it).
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

#include <sys/resource.h>

#include <map>
#include <random>

#include "performance/mod.hpp"
#include "report/performance_report.hpp"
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

// 10,000 stacks of 30 frames each give 300,000 call sites in all.
constexpr int STACKS = 10'000;
constexpr int DEPTH = 30;
// Functions go to files by i % 20, so each of the 20 files holds 30 functions, and every line
// number drawn below lies in 1 to 200.
constexpr int FILES = 20;
constexpr int FUNCTIONS = 600;
constexpr int LINES_PER_FILE = 200;

// Alternating xor-shifts and multiplications spread each input bit across the whole result, so
// neighbouring keys give unrelated function and line choices.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

// Counts the bytes of each file write_report adds and keeps nothing, so the timing leaves out
// compression and disk writes.
class MemoryArchiver final : public vqt_crypt::Archiver {
public:
    std::size_t bytes = 0;

protected:
    Result<void> do_add_file(std::string_view, std::span<const std::uint8_t> data) override {
        bytes += data.size();
        return {};
    }
};

// Counts the bytes the real archive writes out, which is the size of the compressed, sealed
// result; flush does nothing.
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

    // Builds the shared input once: 20 source files of 200 lines in a per-process temp directory,
    // 600 functions registered in them, and 10,000 stacks each with one allocation.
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
        // Function 1000 + i lives in module_(i % 20), so function_25 is in module_5.py.
        for (int i = 0; i < FUNCTIONS; ++i)
            state->tracker.functions.add_function(FunctionId(1000 + i), files[i % FILES], fmt::format("function_{}", i));
        // A binary tree of call sites: stacks share their first levels and part ways by level 14.
        for (int k = 0; k < STACKS; ++k) {
            std::vector<CallSiteId> calls;
            for (int d = 0; d < DEPTH; ++d) {
                // The key puts level d in the high 32 bits and k masked to its lowest min(d, 14)
                // bits in the low ones: at d = 0 the mask is 0 and all stacks share the frame, at
                // d = 2 the mask is 3 so k = 5 falls in group 1, and from d = 14 the mask 16383
                // keeps all of k, which stays below 10,000.
                const std::uint64_t node = mix((static_cast<std::uint64_t>(d) << 32) | (k & ((1u << std::min(d, 14)) - 1)));
                calls.push_back(CallSiteId::new_(FunctionId(1000 + node % FUNCTIONS),
                                                 LineNumberInfo::line_number(1 + (node >> 20) % LINES_PER_FILE)));
            }
            const auto id = state->tracker.get_callstack_id(Callstack::from_vec(std::move(calls)));
            // Addresses are 4 KiB apart and sizes fall off like 1/k through integer division: k =
            // 0 gets 16384 * 10001 bytes, k = 9 gets 16384 * 1001, and k = 9999 gets 16384 * 2.
            state->tracker.add_allocation(ProcessUid(1), 0x10000 + 0x1000ull * k, 16384ull * (1 + STACKS / (k + 1)), id);
        }
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    // Built on first use and never freed, so every benchmark calling fixture() shares one setup
    // and pays for it before its timed loop.
    static Fixture* f = new Fixture();
    return *f;
}

// report_bytes is the total seen by the last iteration's fresh archiver.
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

// The same key seals the archive and later unpacks it in BM_WriteArchiveUnpack.
constexpr char KEY[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUm";

// Keeps every written byte so the archive can be read back from memory.
class VecSink final : public vqt_crypt::ByteSink {
public:
    Result<void> write_all(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
    }
    Result<void> flush() override { return {}; }
    std::vector<std::uint8_t> bytes;
};

// Reads from a borrowed vector, which must outlive the source; read copies min(requested,
// remaining) bytes and returns 0 at the end.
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
        // The base is 0, the size or the current position according to whence, and the result is
        // clamped into [0, size]: with 100 bytes at position 90, Current + 20 lands on 100 and End
        // - 150 on 0.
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
        // finish runs only when the report was written, and r carries whichever step failed first;
        // finish consumes the archive, which is not touched afterwards.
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
        // out is removed and recreated inside the timed loop, so unpack always writes into an
        // empty directory.
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        // source borrows sink.bytes, which lives until the iteration ends.
        VecSource source(sink.bytes);
        if (r) r = vqt_crypt::unpack(KEY, source, out);
        if (!r) s.SkipWithError(r.error().full().c_str());
    }
}
BENCHMARK(BM_WriteArchiveUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The folded lines of one graph with source lines (call-stack text and linecache).
void BM_FoldedLinesWithSource(benchmark::State& s) {
    auto& f = fixture();
    // The graph is built once outside the loop, so only to_lines and collect_lines are timed.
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
    // DoNotOptimize keeps the result so the whole build cannot be discarded.
    for (auto _ : s) benchmark::DoNotOptimize(f.state->tracker.combine_callstacks(true, f.state->callstack_cleanup).run());
}
BENCHMARK(BM_CombineCallstacks)->Unit(benchmark::kMillisecond);

// One memory graph from ready lines: layout, SVG text and post-processing.
void BM_RenderMemoryGraph(benchmark::State& s) {
    auto& f = fixture();
    auto graph = f.state->tracker.combine_callstacks(true, f.state->callstack_cleanup).run();
    // Lines are prepared outside the loop; only get_flamegraph is timed.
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
    // views point into lines, which stays alive for the whole function.
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    const auto options = flamegraph::memory_graph_options("Peak tracked memory usage (1.0 MiB)", false);
    for (auto _ : s) {
        std::string out;
        if (auto r = flamegraph::svg::render(options, views, out); !r) s.SkipWithError(r.error().full().c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RendererOnly)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The 900-deep program's samples, made up; its own source file is named, so
// source lines are read as in a real report (the line numbers below are its).
constexpr char DEEP_PROGRAM[] = BRENNOVAR_SOURCE_DIR "/bench/thread_scale/deep.py";

struct DeepFixture {
    // The ids follow in declaration order from 5000, so LEAF is 5007, clear of the 1000 to 1599
    // range Fixture uses.
    enum : std::uint64_t { BOOTSTRAP = 5000, BOOTSTRAP_INNER, RUN, WORK, A, B, C, LEAF };
    std::filesystem::path dir;
    std::unique_ptr<memory::api::TrackerState> state;

    DeepFixture() {
        dir = std::filesystem::temp_directory_path() / fmt::format("report_bench_deep_{}", getpid());
        std::filesystem::create_directories(dir);
        const std::string program = DEEP_PROGRAM;
        const auto threading = (dir / "threading.py").string();
        {
            std::ofstream out(threading);
            for (int l = 1; l <= 1000; ++l) out << fmt::format("        self._step_{}()  # bootstrap\n", l);
        }
        state = std::make_unique<memory::api::TrackerState>();
        auto& fns = state->tracker.functions;
        fns.add_function(FunctionId(BOOTSTRAP), threading, "_bootstrap");
        fns.add_function(FunctionId(BOOTSTRAP_INNER), threading, "_bootstrap_inner");
        fns.add_function(FunctionId(RUN), threading, "run");
        fns.add_function(FunctionId(WORK), program, "work");
        fns.add_function(FunctionId(A), program, "a");
        fns.add_function(FunctionId(B), program, "b");
        fns.add_function(FunctionId(C), program, "c");
        fns.add_function(FunctionId(LEAF), program, "leaf");
    }
    ~DeepFixture() { std::filesystem::remove_all(dir); }

    static CallSiteId at(std::uint64_t f, std::uint32_t line) {
        return CallSiteId::new_(FunctionId(f), LineNumberInfo::line_number(line));
    }

    // One thread's stack as the sampler would see it: mostly in the leaf at the
    // bottom of a descent, otherwise somewhere on the way down.
    static Callstack stack(std::mt19937_64& rng) {
        // Every stack starts with the same four frames: three in threading.py and work in the
        // program.
        std::vector<CallSiteId> calls{at(BOOTSTRAP, 973), at(BOOTSTRAP_INNER, 1016), at(RUN, 953), at(WORK, 19)};
        const int depth = 850 + static_cast<int>(rng() % 50);
        // depth is 850 to 899; with chance 7 in 10 stop equals depth for a full descent, otherwise
        // a second draw cuts it somewhere in [0, depth).
        const int stop = rng() % 10 < 7 ? depth : static_cast<int>(rng() % static_cast<std::uint64_t>(depth));
        std::uint64_t f = A;
        for (int n = depth; n > depth - stop && n > 0; --n) {
            calls.push_back(at(f, f == A ? 6 : f == B ? 8 : 10));
            f = f == B ? (rng() & 1 ? A : C) : f == A ? B : A;
        }
        if (stop == depth) calls.push_back(at(LEAF, 13 + static_cast<std::uint32_t>(rng() % 3)));
        return Callstack::from_vec(std::move(calls));
    }

    // Each call starts a fresh tracker from seed 42, so every call yields the same slices; the
    // braced list draws the stack before the status, and a thread is Waiting unless rng() % 4 is
    // 0, three times in four.
    std::shared_ptr<performance::PerformanceTrackerInner> filled(int slices) const {
        auto inner = std::make_shared<performance::PerformanceTrackerInner>();
        std::mt19937_64 rng(42);
        for (int s = 0; s < slices; ++s) {
            performance::ProcessPerformanceSample p;
            p.pid = 4242;
            for (int t = 0; t < 4; ++t)
                p.python_thread_callstacks.push_back({static_cast<performance::ThreadId>(7000 + t), stack(rng),
                                                      rng() % 4 ? performance::ThreadStatus::Waiting
                                                                : performance::ThreadStatus::Running});
            std::vector<performance::ProcessPerformanceSample> slice;
            slice.push_back(std::move(p));
            // Each slice holds one process sample, pid 4242, with threads 7000 to 7003.
            inner->add_time_slice_of(std::move(slice));
        }
        return inner;
    }
};

DeepFixture& deep_fixture() {
    static DeepFixture* f = new DeepFixture();
    return *f;
}

// Sizes of the sampler's files by kind.
class SizingArchiver final : public vqt_crypt::Archiver {
public:
    std::map<std::string, std::size_t> by_kind;
    std::size_t total = 0;

protected:
    // Every path under performance/thread- counts as one kind, timelines; other files keep their
    // own path as kind, and total covers all of them.
    Result<void> do_add_file(std::string_view path, std::span<const std::uint8_t> data) override {
        std::string kind(path);
        if (kind.starts_with("performance/thread-")) kind = "timelines";
        by_kind[kind] += data.size();
        total += data.size();
        // REPORT_BENCH_DUMP=DIR keeps the files, e.g. to try compressors on them.
        if (const char* dump = std::getenv("REPORT_BENCH_DUMP")) {
            const auto to = std::filesystem::path(dump) / path;
            // Missing parent directories of the dumped file are made first.
            std::filesystem::create_directories(to.parent_path());
            std::ofstream(to, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                      static_cast<std::streamsize>(data.size()));
        }
        return {};
    }
};

long max_rss_kib() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    // On Linux ru_maxrss is in kilobytes, hence the name and the division by 1024 below.
    return u.ru_maxrss;
}

// Filling the tracker and resetting sizes happen with the timer paused, so only dump_profile is
// timed; with Iterations(1) each argument runs once, and per-kind counters appear only for kinds
// above 100,000 bytes.
void BM_DeepProfile_MemorySink(benchmark::State& s) {
    auto& f = deep_fixture();
    // The function reader is made once, outside the timed loop.
    const auto functions = f.state->tracker.functions.cheap_clone().to_reader();
    SizingArchiver sizes;
    for (auto _ : s) {
        s.PauseTiming();
        auto inner = f.filled(static_cast<int>(s.range(0)));
        sizes = SizingArchiver();
        s.ResumeTiming();
        auto timelines = performance::report::dump_profile(inner->take_data(), sizes, functions, f.state->callstack_cleanup);
        if (!timelines) s.SkipWithError("dump failed");
    }
    s.counters["MB"] = static_cast<double>(sizes.total) / 1e6;
    for (const auto& [kind, bytes] : sizes.by_kind)
        if (bytes > 100'000) s.counters[kind + "_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_DeepProfile_MemorySink)->Arg(319)->Arg(1276)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same into the real archive, compressed and sealed; peak_MiB is the process's peak RSS so far.
void BM_DeepProfile_ArchiverV1(benchmark::State& s) {
    auto& f = deep_fixture();
    const auto functions = f.state->tracker.functions.cheap_clone().to_reader();
    std::size_t bytes = 0;
    long before = 0;
    for (auto _ : s) {
        s.PauseTiming();
        auto inner = f.filled(static_cast<int>(s.range(0)));
        CountingSink sink;
        // before is read just before timing resumes; as ru_maxrss only rises, peak_rise_MiB is 0
        // unless the dump went above the earlier peak.
        before = max_rss_kib();
        s.ResumeTiming();
        auto archive = vqt_crypt::ArchiverV1::create(sink, KEY);
        auto timelines = performance::report::dump_profile(inner->take_data(), *archive, functions, f.state->callstack_cleanup);
        auto r = std::move(*archive).finish();
        // Both results are checked together after finish.
        if (!timelines || !r) s.SkipWithError("dump failed");
        bytes = sink.bytes;
    }
    s.counters["archive_MB"] = static_cast<double>(bytes) / 1e6;
    s.counters["peak_MiB"] = static_cast<double>(max_rss_kib()) / 1024.0;
    s.counters["peak_rise_MiB"] = static_cast<double>(max_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_DeepProfile_ArchiverV1)->Arg(319)->Arg(1276)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Py_InitializeEx(0) starts the interpreter without installing its signal handlers.
    Py_InitializeEx(0);
    PyEval_SaveThread();  // the report code takes the interpreter lock itself
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
