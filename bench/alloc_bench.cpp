// The interposed allocator's paths against the plain C library's, and the
// state thread's work per command.
//
//   BM_LibcMallocFree           the C library alone (the baseline)
//   BM_MallocFree/Untracked     a thread that is not tracked
//   BM_MallocFree/Tracked       a tracked thread, unsampled requests (the usual case)
//   BM_MallocFreeLarge/Tracked  a tracked thread, 64 KiB blocks: every free asks the usable size
//                               and sends a removal; one malloc in 16 is sampled on average
//   BM_SampledMalloc            one sampled request and its release, end to end into the queue
//   BM_StateThreadAddRemove     the state thread applying one add and one remove
#include <benchmark/benchmark.h>

#include <thread>

#include "memory/allocation.hpp"
#include "memory/api.hpp"
#include "memory/thread_state.hpp"

namespace {

namespace alloc = brennovar::memory::allocation;
namespace api = brennovar::memory::api;
namespace ts = brennovar::memory::thread_state;
namespace ch = brennovar::util::channel;

// A live connection with a state loop draining it, so sends have a consumer.
struct LiveConnection {
    LiveConnection() {
        auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
        api::UPDATE_STATE->start_with_sender(std::move(tx));
        std::thread([rx = std::move(rx)]() mutable {
            ts::prevent_tracking().forever();
            api::TrackerState state;
            api::apply_commands(rx, state, false);
        }).detach();
    }
};

void ensure_connection() {
    static LiveConnection* live = new LiveConnection();
    (void)live;
}

struct TrackingScope {
    explicit TrackingScope(bool on) {
        ts::THREAD_STATE = on ? ts::ThreadState::tracking(0) : ts::ThreadState::not_tracking();
    }
    ~TrackingScope() { ts::THREAD_STATE = ts::ThreadState::not_tracking(); }
};

void BM_LibcMallocFree(benchmark::State& state) {
    ensure_connection();  // the same multi-threaded process as the others
    const std::size_t size = state.range(0);
    for (auto _ : state) {
        void* p = __libc_malloc(size);
        benchmark::DoNotOptimize(p);
        __libc_free(p);
    }
}
BENCHMARK(BM_LibcMallocFree)->Arg(64)->Arg(65536);

void BM_MallocFree(benchmark::State& state, bool tracked) {
    ensure_connection();
    TrackingScope scope(tracked);
    const std::size_t size = state.range(0);
    for (auto _ : state) {
        void* p = alloc::malloc_impl(size);
        benchmark::DoNotOptimize(p);
        alloc::free_impl(p);
    }
}
BENCHMARK_CAPTURE(BM_MallocFree, Untracked, false)->Arg(64);
BENCHMARK_CAPTURE(BM_MallocFree, Tracked, true)->Arg(64);
BENCHMARK_CAPTURE(BM_MallocFree, UntrackedLarge, false)->Arg(65536);
BENCHMARK_CAPTURE(BM_MallocFree, TrackedLarge, true)->Arg(65536);

void BM_SampledMalloc(benchmark::State& state) {
    ensure_connection();
    TrackingScope scope(true);
    for (auto _ : state) {
        ts::THREAD_STATE = ts::ThreadState::tracking(0);  // the next request holds a sample point
        void* p = alloc::malloc_impl(1 << 20);
        benchmark::DoNotOptimize(p);
        alloc::free_impl(p);
    }
}
BENCHMARK(BM_SampledMalloc);

void BM_StateThreadAddRemove(benchmark::State& state) {
    api::TrackerState tracker;
    brennovar::python::CallstackFingerprint fp{1, 2};
    std::vector<brennovar::memory::memorytracking::CallSiteId> calls(
        20, {brennovar::memory::memorytracking::FunctionId(7),
             brennovar::memory::memorytracking::LineNumberInfo::bytecode_index(3)});
    api::TrackingCommandEnum(api::RegisterCallstackCommand{fp, brennovar::memory::memorytracking::Callstack::from_vec(calls)})
        .run(tracker);
    const brennovar::memory::memorytracking::ProcessUid pid(1);
    std::uint64_t address = 0x10000;
    for (auto _ : state) {
        api::TrackingCommandEnum(api::AddAllocationCommand{pid, fp, address, 1 << 20}).run(tracker);
        api::TrackingCommandEnum(api::RemoveAllocationCommand{pid, address}).run(tracker);
        address += 64;
    }
}
BENCHMARK(BM_StateThreadAddRemove);

}  // namespace

BENCHMARK_MAIN();
