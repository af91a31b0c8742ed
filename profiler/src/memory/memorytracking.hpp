// The values in which the whole profiler speaks about Python code positions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brennovar::memory::memorytracking {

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
