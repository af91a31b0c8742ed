// The memory state thread's side of tracking: how fast the allocation tracker
// takes a recorded mix of commands, what a peak snapshot costs as call stacks
// and live blocks grow, how unmapping scales with thousands of arenas, and
// clean-up plus text for the 10,000 call stacks a graph can hold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "memory/api.hpp"
#include "memory/function_locations.hpp"
#include "memory/memorytracking.hpp"

namespace {

using namespace brennovar::memory::memorytracking;
using brennovar::memory::api::CallstackCleanup;
using brennovar::memory::api::FunctionLocationsReader;
using brennovar::memory::api::HashingFunctionLocations;
using Tracker = AllocationTracker<HashingFunctionLocations>;

std::uint64_t next(std::uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

Callstack make_stack(std::uint64_t seed, std::size_t depth) {
    std::vector<CallSiteId> calls;
    for (std::size_t d = 0; d < depth; ++d)
        calls.push_back(CallSiteId::new_(FunctionId(1000 + (seed * 7 + d * 13) % 5000),
                                         LineNumberInfo::bytecode_index(static_cast<std::int32_t>((seed + d * 31) % 1000000))));
    return Callstack::from_vec(std::move(calls));
}

struct Command {
    enum Kind : std::uint8_t { Add, Remove, AddMmap, RemoveMmap } kind;
    std::uint32_t id;
    std::uint64_t address;
    std::uint64_t size;
};

// What the allocator sends: sampled adds (about one per MiB allocated), the
// releases of those blocks, and many more releases of large blocks that were
// never sampled (every free of a block of 16 KiB or more is reported).
// `live` blocks stay allocated throughout, so lookups hit a populated table.
std::vector<Command> record_heap_mix(std::size_t commands, std::uint32_t callstacks, std::size_t live,
                                     std::uint32_t unsampled_per_add) {
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    std::vector<Command> out;
    out.reserve(commands + live);
    std::vector<std::uint64_t> alive;
    std::uint64_t heap = 0x7f0000000000ULL;
    for (std::size_t i = 0; i < live; ++i) {
        heap += 16384 + (next(x) % 64) * 16;
        out.push_back({Command::Add, static_cast<std::uint32_t>(next(x) % callstacks), heap, (1 << 20) + next(x) % 4096});
    }
    while (out.size() < commands + live) {
        heap += 16384 + (next(x) % 64) * 16;
        out.push_back({Command::Add, static_cast<std::uint32_t>(next(x) % callstacks), heap, (1 << 20) + next(x) % 4096});
        alive.push_back(heap);
        for (std::uint32_t u = 0; u < unsampled_per_add; ++u)
            out.push_back({Command::Remove, 0, heap + 0x100000000ULL + u * 32768, 0});
        if (alive.size() > 64 || next(x) % 2) {
            std::size_t k = next(x) % alive.size();
            out.push_back({Command::Remove, 0, alive[k], 0});
            alive[k] = alive.back();
            alive.pop_back();
        }
    }
    return out;
}

Tracker tracker_with(std::uint32_t callstacks) {
    Tracker tracker(HashingFunctionLocations::new_());
    for (std::uint32_t i = 0; i < callstacks; ++i) tracker.get_callstack_id(make_stack(i, 12));
    if (tracker.interner().len() != callstacks) std::abort();
    return tracker;
}

void apply(Tracker& tracker, const Command& c, ProcessUid pid) {
    switch (c.kind) {
        case Command::Add: tracker.add_allocation(pid, c.address, c.size, c.id); break;
        case Command::Remove: benchmark::DoNotOptimize(tracker.free_allocation(pid, c.address)); break;
        case Command::AddMmap: tracker.add_anon_mmap(pid, c.address, c.size, c.id); break;
        case Command::RemoveMmap: tracker.free_anon_mmap(pid, c.address, c.size); break;
    }
}

// Commands per second for add/remove traffic; arg 0: unsampled releases per
// sampled add (0 = plain add/remove pairs), arg 1: live blocks held throughout.
void BM_HeapCommands(benchmark::State& state) {
    const auto unsampled = static_cast<std::uint32_t>(state.range(0));
    const auto live = static_cast<std::size_t>(state.range(1));
    const std::size_t n = 1 << 20;
    auto commands = record_heap_mix(n, 2000, live, unsampled);
    const ProcessUid pid(4242);
    for (auto _ : state) {
        state.PauseTiming();
        Tracker tracker = tracker_with(2000);
        for (std::size_t i = 0; i < live; ++i) apply(tracker, commands[i], pid);
        state.ResumeTiming();
        for (std::size_t i = live; i < commands.size(); ++i) apply(tracker, commands[i], pid);
        benchmark::DoNotOptimize(tracker.get_peak_allocated_bytes());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (commands.size() - live)));
}
BENCHMARK(BM_HeapCommands)->Args({0, 0})->Args({0, 100000})->Args({4, 100000})->Unit(benchmark::kMillisecond);

// The same mix through the state thread's own command objects and fingerprint map.
void BM_HeapCommandsThroughTrackerState(benchmark::State& state) {
    using namespace brennovar::memory::api;
    const std::size_t n = 1 << 20;
    auto recorded = record_heap_mix(n, 2000, 0, 0);
    const ProcessUid pid(4242);
    auto build = [&] {
        std::vector<TrackingCommandEnum> commands;
        commands.reserve(recorded.size());
        for (const auto& c : recorded) {
            if (c.kind == Command::Add)
                commands.emplace_back(
                    AddAllocationCommand{pid, {c.id * 0x9E3779B97F4A7C15ULL, c.id + 1ULL}, c.address, c.size});
            else
                commands.emplace_back(RemoveAllocationCommand{pid, c.address});
        }
        return commands;
    };
    for (auto _ : state) {
        state.PauseTiming();
        auto tracker_state = std::make_unique<TrackerState>();
        for (std::uint32_t i = 0; i < 2000; ++i)
            TrackingCommandEnum(RegisterCallstackCommand{{i * 0x9E3779B97F4A7C15ULL, i + 1ULL}, make_stack(i, 12)})
                .run(*tracker_state);
        auto commands = build();
        state.ResumeTiming();
        for (auto& c : commands) std::move(c).run(*tracker_state);
        benchmark::DoNotOptimize(tracker_state->tracker.get_peak_allocated_bytes());
        state.PauseTiming();
        commands.clear();
        tracker_state.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * recorded.size()));
}
BENCHMARK(BM_HeapCommandsThroughTrackerState)->Unit(benchmark::kMillisecond);

// Maps `arg` arenas of 64 MiB, then unmaps them all in random order (plus a
// partial unmap of each first): total cost should grow like n log n.
void BM_MappingChurn(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::vector<std::uint64_t> order(n);
    for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
    std::uint64_t x = 12345;
    for (std::uint64_t i = n; i > 1; --i) std::swap(order[i - 1], order[next(x) % i]);
    const std::uint64_t arena = 64ULL << 20;
    const std::uint64_t base = 0x7e0000000000ULL;
    const ProcessUid pid(1);
    for (auto _ : state) {
        Tracker tracker = tracker_with(64);
        for (std::uint64_t i = 0; i < n; ++i) tracker.add_anon_mmap(pid, base + i * arena * 2, arena, i % 64);
        for (std::uint64_t i : order) tracker.free_anon_mmap(pid, base + i * arena * 2 + arena / 2, arena / 4);
        for (std::uint64_t i : order) tracker.free_anon_mmap(pid, base + i * arena * 2, arena);
        benchmark::DoNotOptimize(tracker.get_current_allocated_bytes());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n * 3));
    state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_MappingChurn)->RangeMultiplier(4)->Range(64, 16384)->Complexity()->Unit(benchmark::kMicrosecond);

// One new peak seen before a release, then writes to the snapshotted vector:
// arg 0 call stacks, arg 1 live blocks. The cost follows arg 0 only.
void BM_PeakSnapshot(benchmark::State& state) {
    const auto callstacks = static_cast<std::uint32_t>(state.range(0));
    const auto live = static_cast<std::uint64_t>(state.range(1));
    Tracker tracker = tracker_with(callstacks);
    const ProcessUid pid(1);
    for (std::uint64_t i = 0; i < live; ++i) tracker.add_allocation(pid, 0x10000 + i * 0x10000, 1 << 20, i % callstacks);
    std::uint64_t x = 99;
    std::uint64_t address = 0x100000000000ULL;
    for (auto _ : state) {
        // Grow, then release: the release finds a new peak and snapshots.
        tracker.add_allocation(pid, address, 2 << 20, next(x) % callstacks);
        tracker.add_allocation(pid, address + 0x100000, 1 << 20, next(x) % callstacks);
        tracker.free_allocation(pid, address + 0x100000);
        // The writes after the snapshot pay for unsharing what they touch.
        tracker.add_allocation(pid, address + 0x200000, 1 << 20, next(x) % callstacks);
        tracker.free_allocation(pid, address + 0x200000);
        address += 0x400000;
    }
    benchmark::DoNotOptimize(tracker.get_peak_allocated_bytes());
}
BENCHMARK(BM_PeakSnapshot)
    ->Args({1000, 1000})
    ->Args({1000, 1000000})
    ->Args({10000, 1000})
    ->Args({10000, 1000000})
    ->Args({100000, 1000});

class FakeLines {
public:
    std::string get_source_line(std::string_view, std::uint64_t line) {
        return line == 0 ? std::string() : "        value = compute(items[index]); total += value  \n";
    }
};

// Clean-up and text of 10,000 distinct call stacks 20 frames deep, as one
// memory graph prints them (plain for the folded file, escaped for the SVG).
void BM_CleanupAndText(benchmark::State& state) {
    const bool post_processed = state.range(0) != 0;
    HashingFunctionLocations store;
    CallstackCleanup cleanup;
    for (std::uint64_t f = 1000; f < 6000; ++f) {
        store.add_function(FunctionId(f), "/home/user/project/package/module_" + std::to_string(f % 300) + ".py",
                           "function_" + std::to_string(f));
        std::vector<std::uint8_t> table;
        for (int k = 0; k < 60; ++k) {
            table.push_back(static_cast<std::uint8_t>(2 + k % 6));
            table.push_back(1);
        }
        cleanup.insert_function_linetable(FunctionId(f), brennovar::python::Linetable{table, 10});
    }
    cleanup.insert_entrypoint_function(FunctionId(1002));
    FunctionLocationsReader reader(store.map(), {});
    std::vector<Callstack> stacks;
    for (std::uint64_t i = 0; i < 10000; ++i) stacks.push_back(make_stack(i, 20));
    FakeLines lines;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& s : stacks) {
            Callstack cleaned = cleanup.cleanup(s);
            std::string text = cleaned.as_string(post_processed, reader, ";", lines);
            bytes += text.size();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stacks.size()));
    state.counters["bytes/stack"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * stacks.size());
}
BENCHMARK(BM_CleanupAndText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
