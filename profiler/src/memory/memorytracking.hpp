// The values in which the whole profiler speaks about Python code positions.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/rangemap.hpp"
#include "util/address_map.hpp"
#include "util/cow.hpp"

namespace brennovar::flamegraph {
class CallstackCleaner;
}

namespace brennovar::memory::memorytracking {

class ReadFunctionLocations;

class FunctionId {
public:
    static constexpr std::uint64_t UNKNOWN_VALUE = ~std::uint64_t{0};

    constexpr FunctionId() = default;
    constexpr explicit FunctionId(std::uint64_t v) : value_(v) {}
    static constexpr FunctionId new_(std::uint64_t v) { return FunctionId(v); }
    // All ones: a code object or thread we could not attribute.
    static constexpr FunctionId unknown() { return FunctionId(UNKNOWN_VALUE); }

    constexpr std::uint64_t as_u64() const { return value_; }
    constexpr bool operator==(const FunctionId&) const = default;
    std::string debug() const;

private:
    std::uint64_t value_ = 0;
};

class LineNumberInfo {
public:
    enum class Kind : std::uint32_t { LineNumber = 0, BytecodeIndex = 1 };

    constexpr LineNumberInfo() = default;
    static constexpr LineNumberInfo line_number(std::uint32_t line) { return {Kind::LineNumber, line}; }
    static constexpr LineNumberInfo bytecode_index(std::int32_t index) {
        return {Kind::BytecodeIndex, static_cast<std::uint32_t>(index)};
    }

    constexpr Kind kind() const { return kind_; }
    constexpr bool is_line_number() const { return kind_ == Kind::LineNumber; }
    constexpr bool is_bytecode_index() const { return kind_ == Kind::BytecodeIndex; }
    // Raw payload bits (u32 for a line, the i32 index's bits for a bytecode index).
    constexpr std::uint32_t raw() const { return payload_; }
    constexpr std::int32_t bytecode_index_value() const { return static_cast<std::int32_t>(payload_); }
    // The line of a LineNumber; 0 for a BytecodeIndex (a checking build treats that as a bug).
    std::uint32_t get_line_number() const;

    constexpr bool operator==(const LineNumberInfo&) const = default;
    std::string debug() const;

private:
    constexpr LineNumberInfo(Kind k, std::uint32_t p) : kind_(k), payload_(p) {}
    Kind kind_ = Kind::LineNumber;
    std::uint32_t payload_ = 0;
};

struct CallSiteId {
    FunctionId function;
    LineNumberInfo line_number;

    static constexpr CallSiteId new_(FunctionId f, LineNumberInfo l) { return CallSiteId{f, l}; }
    constexpr bool operator==(const CallSiteId&) const = default;
    std::string debug() const;
};

struct Callstack {
    std::vector<CallSiteId> calls;  // root first

    Callstack() = default;
    static Callstack from_vec(std::vector<CallSiteId> calls) {
        Callstack c;
        c.calls = std::move(calls);
        return c;
    }
    std::vector<CallSiteId> to_vec() const { return calls; }
    bool operator==(const Callstack&) const = default;
    std::string debug() const;

    // The text of this (cleaned) call stack in a folded flame-graph line. The
    // line source is a `python::linecache::LineCacher` or anything with its
    // `get_source_line(filename, line)`.
    template <class LineSource>
    std::string as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                          std::string_view separator, LineSource& linecache) const;
};

class ProcessUid {
public:
    constexpr ProcessUid() = default;
    constexpr explicit ProcessUid(std::uint32_t pid) : value_(pid) {}
    constexpr std::uint32_t as_u32() const { return value_; }
    constexpr auto operator<=>(const ProcessUid&) const = default;
    std::string debug() const;

private:
    std::uint32_t value_ = 0;
};

// In-process hashing (any hash consistent with equality will do).
struct CallstackHash {
    std::size_t operator()(const Callstack& c) const noexcept;
};

}  // namespace brennovar::memory::memorytracking

template <>
struct std::hash<brennovar::memory::memorytracking::FunctionId> {
    std::size_t operator()(const brennovar::memory::memorytracking::FunctionId& f) const noexcept {
        return std::hash<std::uint64_t>{}(f.as_u64());
    }
};
template <>
struct std::hash<brennovar::memory::memorytracking::ProcessUid> {
    std::size_t operator()(const brennovar::memory::memorytracking::ProcessUid& p) const noexcept {
        return std::hash<std::uint32_t>{}(p.as_u32());
    }
};
template <>
struct std::hash<brennovar::memory::memorytracking::Callstack> {
    std::size_t operator()(const brennovar::memory::memorytracking::Callstack& c) const noexcept {
        return brennovar::memory::memorytracking::CallstackHash{}(c);
    }
};

namespace brennovar::memory::memorytracking {

// ---------------------------------------------------------------------------
// Function locations: the reader side (what reports print for a function id)
// and the store side (what the state thread fills and snapshots).

class ReadFunctionLocations {
public:
    // Function name, file name, display file name; borrowed from the reader.
    using Location = std::tuple<std::string_view, std::string_view, std::string_view>;

    virtual ~ReadFunctionLocations() = default;
    virtual Location get_function_and_filename_and_display_filename(FunctionId id) const = 0;
};

template <class W>
concept WriteFunctionLocations = requires(W& w, const W& cw) {
    { cw.cheap_clone() } -> std::same_as<W>;
    { std::move(w).to_reader() } -> std::derived_from<ReadFunctionLocations>;
};

// ---------------------------------------------------------------------------
// Call-stack text.

using SourceLineFn = std::string (*)(void* context, const std::string& filename, std::uint32_t line);

std::string callstack_as_string(const Callstack& callstack, bool to_be_post_processed,
                                const ReadFunctionLocations& functions, std::string_view separator,
                                SourceLineFn source_line, void* context);

// The escaped source-line part of a post-processed frame.
std::string transform_source_line(std::string_view line);

template <class LineSource>
std::string Callstack::as_string(bool to_be_post_processed, const ReadFunctionLocations& functions,
                                 std::string_view separator, LineSource& linecache) const {
    SourceLineFn fetch = [](void* context, const std::string& filename, std::uint32_t line) -> std::string {
        return std::string(static_cast<LineSource*>(context)->get_source_line(filename, line));
    };
    return callstack_as_string(*this, to_be_post_processed, functions, separator, fetch, &linecache);
}

// ---------------------------------------------------------------------------
// The allocation tracker.

// One sampled heap block in 8 bytes.
struct Allocation {
    static constexpr std::uint32_t LARGE = 0x80000000u;
    static constexpr std::uint64_t LARGE_THRESHOLD = std::uint64_t{1} << 31;

    std::uint32_t callstack_id = 0;
    std::uint32_t compressed_size = 0;

    static Allocation new_(std::uint32_t callstack_id, std::uint64_t size) {
        return Allocation{callstack_id, compress_size(size)};
    }
    // Below 2 GiB exact; above, whole MiB rounded half up, saturating at the
    // largest count the 31 bits hold.
    static std::uint32_t compress_size(std::uint64_t size);
    static constexpr std::uint64_t decompress_size(std::uint32_t compressed) {
        if (compressed & LARGE) return std::uint64_t{compressed & ~LARGE} << 20;
        return compressed;
    }
    std::uint64_t size() const { return decompress_size(compressed_size); }
    bool operator==(const Allocation&) const = default;
};
static_assert(sizeof(Allocation) == 8);

// Call stack <-> small dense id, ids in order of first sight, never forgotten.
class CallstackInterner {
public:
    CallstackInterner();

    // The id of `callstack`, copying it in and running `on_new` when it is new.
    template <class OnNew>
    std::uint32_t get_or_insert_id(const Callstack& callstack, OnNew&& on_new) {
        auto it = callstack_to_id_.find(callstack);
        if (it != callstack_to_id_.end()) return it->second;
        std::uint32_t id = next_id_;
        if (next_id_ != UINT32_MAX) ++next_id_;
        auto [pos, inserted] = callstack_to_id_.emplace(callstack, id);
        if (id >= by_id_.size()) by_id_.push_back(&pos->first);
        on_new();
        return id;
    }

    // id -> call stack, borrowed from the interner.
    const std::vector<const Callstack*>& get_reverse_map() const { return by_id_; }
    std::size_t len() const { return callstack_to_id_.size(); }
    std::uint32_t next_id() const { return next_id_; }

private:
    struct Hash {
        std::uint64_t seed;
        std::size_t operator()(const Callstack& c) const noexcept;
    };
    std::unordered_map<Callstack, std::uint32_t, Hash> callstack_to_id_;
    std::vector<const Callstack*> by_id_;
    std::uint32_t next_id_ = 0;

    friend struct InternerTestAccess;
};

// Everything of the tracker that does not depend on the function store.
class AllocationTrackerCore {
public:
    using UsageVector = util::CowChunkedVector<std::uint64_t>;

    AllocationTrackerCore();
    AllocationTrackerCore(AllocationTrackerCore&&) = default;
    AllocationTrackerCore& operator=(AllocationTrackerCore&&) = default;

    std::uint64_t get_current_allocated_bytes() const { return current_allocated_bytes_; }
    std::uint64_t get_peak_allocated_bytes() const { return peak_allocated_bytes_; }

    void check_if_new_peak() {
        if (peak_allocated_bytes_ < current_allocated_bytes_) take_peak_snapshot();
    }

    std::uint32_t get_callstack_id(const Callstack& callstack);
    void add_allocation(ProcessUid pid, std::uint64_t address, std::uint64_t size, std::uint32_t callstack_id);
    std::optional<std::uint64_t> free_allocation(ProcessUid pid, std::uint64_t address);
    void add_anon_mmap(ProcessUid pid, std::uint64_t address, std::uint64_t length, std::uint32_t callstack_id);
    void free_anon_mmap(ProcessUid pid, std::uint64_t address, std::uint64_t length);
    // Releases every live heap record and mapping of a process that has ended;
    // the peak is history and stays.
    void drop_process(ProcessUid pid);
    void reset();
    // Consistency of the totals; a mismatch is an internal failure.
    void validate() const;

    const UsageVector& current_memory_usage() const { return current_memory_usage_; }
    const UsageVector& peak_memory_usage() const { return peak_memory_usage_; }
    const CallstackInterner& interner() const { return interner_; }
    // Bytes of every live heap record and mapping of one process (for tests and diagnostics).
    std::size_t allocation_count(ProcessUid pid) const;
    const rangemap::RangeMap<std::uint32_t>* anon_mmaps(ProcessUid pid) const;

protected:
    // (id, bytes) pairs of the chosen vector in id order, and their sum.
    std::pair<std::vector<std::pair<std::uint32_t, std::uint64_t>>, std::uint64_t> usage_pairs(bool peak);

private:
    using Allocations = util::AddressMap<Allocation>;

    void add_memory_usage(std::uint32_t callstack_id, std::uint64_t bytes);
    void remove_memory_usage(std::uint32_t callstack_id, std::uint64_t bytes);
    [[gnu::noinline]] void take_peak_snapshot();
    Allocations& allocations_of(ProcessUid pid);

    UsageVector current_memory_usage_;
    UsageVector peak_memory_usage_;
    CallstackInterner interner_;
    std::map<ProcessUid, Allocations> current_allocations_;
    std::map<ProcessUid, rangemap::RangeMap<std::uint32_t>> current_anon_mmaps_;
    std::uint64_t current_allocated_bytes_ = 0;
    std::uint64_t peak_allocated_bytes_ = 0;
    std::uint64_t address_seed_ = 0;
    // The process of the last heap command: most commands in a row come from one process.
    std::optional<ProcessUid> last_pid_;
    Allocations* last_allocations_ = nullptr;
};

// The state thread's account of tracked memory, generic over its function store.
template <class FunctionLocations>
class AllocationTracker : public AllocationTrackerCore {
public:
    explicit AllocationTracker(FunctionLocations functions_) : functions(std::move(functions_)) {}
    static AllocationTracker new_(FunctionLocations functions_) { return AllocationTracker(std::move(functions_)); }

    // The call stacks worth drawing with their bytes (the peak snapshot when
    // `peak`), and a constant-time copy of the function store; `run` on the
    // result turns the copy into a reader and builds the flame-graph input.
    // Defined beside the function store (memory/function_locations.hpp),
    // which every instantiation needs anyway.
    template <class Cleaner = flamegraph::CallstackCleaner>
    auto combine_callstacks(bool peak, const Cleaner& cleaner);

    FunctionLocations functions;
};

}  // namespace brennovar::memory::memorytracking
