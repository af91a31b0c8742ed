// Function locations (file and function name per function id, display names
// of notebook cells) and the clean-up of recorded call stacks for reports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "report/flamegraph.hpp"
#include "memory/memorytracking.hpp"
#include "python/linetable.hpp"
#include "util/cow.hpp"

namespace brennovar::memory::api {

using memorytracking::Callstack;
using memorytracking::FunctionId;

class FunctionLocationsReader;

// The state thread's store of function locations; copies share structure.
class HashingFunctionLocations {
public:
    struct Entry {
        std::string filename;
        std::string function;
    };
    using Map = util::CowHashMap<FunctionId, std::shared_ptr<const Entry>>;

    HashingFunctionLocations() = default;
    static HashingFunctionLocations new_() { return {}; }

    // Replaces an earlier entry of the id.
    void add_function(FunctionId id, std::string filename, std::string function);
    // Constant time; later additions to either side do not show in the other.
    HashingFunctionLocations cheap_clone() const { return *this; }
    // Asks the notebook shell, if any, for display names (takes the interpreter lock).
    FunctionLocationsReader to_reader() &&;

    std::size_t len() const { return functions_.size(); }
    const Map& map() const { return functions_; }

private:
    Map functions_;
};

using DisplayNames = std::unordered_map<std::string, std::string>;

class FunctionLocationsReader final : public memorytracking::ReadFunctionLocations {
public:
    FunctionLocationsReader(HashingFunctionLocations::Map functions, DisplayNames display_names)
        : functions_(std::move(functions)), display_names_(std::move(display_names)) {}

    // "UNKNOWN" three times for an id never registered.
    Location get_function_and_filename_and_display_filename(FunctionId id) const override;

    const DisplayNames& display_names() const { return display_names_; }

private:
    HashingFunctionLocations::Map functions_;
    DisplayNames display_names_;
};

// Display names of notebook-cell files from the interactive shell, if one is
// running; on a Python error logs it and gives none. Takes the interpreter lock.
DisplayNames query_display_names(const std::vector<std::string>& filenames);

// Turns recorded call stacks into what reports print.
class CallstackCleanup final : public flamegraph::CallstackCleaner {
public:
    CallstackCleanup() = default;
    static CallstackCleanup new_() { return {}; }

    // Replaces an earlier table of the id.
    void insert_function_linetable(FunctionId id, python::Linetable table);
    void insert_entrypoint_function(FunctionId id);

    // Frames nearer the root than the first entry-point frame dropped,
    // bytecode indices turned into line numbers (0 where none is known).
    Callstack cleanup(const Callstack& callstack) const override;

    std::size_t linetable_count() const { return linetables_.size(); }
    std::size_t entrypoint_count() const { return entrypoints_.size(); }

private:
    std::unordered_map<FunctionId, python::Linetable> linetables_;
    std::unordered_set<FunctionId> entrypoints_;
};

}  // namespace brennovar::memory::api

namespace brennovar::memory::memorytracking {

// The deferred half of combine_callstacks: holds copies only, never the tracker.
template <class FunctionLocations, class Cleaner>
class CombinedCallstacks {
public:
    using Data = std::unordered_map<Callstack, std::uint64_t>;

    CombinedCallstacks(Data data, FunctionLocations functions, const Cleaner& cleaner,
                       flamegraph::LeftOut left_out = {})
        : data_(std::move(data)), functions_(std::move(functions)), cleaner_(&cleaner), left_out_(left_out) {}

    const Data& data() const { return data_; }

    // Runs Python under the interpreter lock (display names).
    auto run() && {
        auto reader = std::move(functions_).to_reader();
        return flamegraph::FlamegraphCallstacks<Data, decltype(reader), Cleaner>::new_(
            std::move(data_), std::move(reader), *cleaner_, left_out_);
    }

private:
    Data data_;
    FunctionLocations functions_;
    const Cleaner* cleaner_;
    flamegraph::LeftOut left_out_;
};

template <class FunctionLocations>
template <class Cleaner>
auto AllocationTracker<FunctionLocations>::combine_callstacks(bool peak, const Cleaner& cleaner) {
    auto [pairs, total] = usage_pairs(peak);
    auto useful = flamegraph::filter_to_useful_callstacks(pairs, total);
    const auto& reverse = interner().get_reverse_map();
    typename CombinedCallstacks<FunctionLocations, Cleaner>::Data data;
    data.reserve(useful.size());
    std::uint64_t drawn = 0;
    for (const auto& [id, bytes] : useful) {
        if (id < reverse.size() && reverse[id]) {
            data.emplace(*reverse[id], bytes);
            drawn += bytes;
        }
    }
    // What is not drawn one by one is drawn as one frame: the graph's root is the whole total.
    flamegraph::LeftOut left_out;
    for (const auto& pair : pairs) left_out.stacks += pair.second != 0;
    left_out.stacks -= data.size();
    left_out.bytes = total > drawn ? total - drawn : 0;
    if (left_out.bytes == 0) left_out = {};
    return CombinedCallstacks<FunctionLocations, Cleaner>(std::move(data), functions.cheap_clone(), cleaner,
                                                          left_out);
}

}  // namespace brennovar::memory::memorytracking
