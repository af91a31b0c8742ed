/*
 * Builds the debug text of the code-position types and the in-process hash of a call stack. The
 * hash streams each frame's function id, line kind and raw payload, in stack order, into one XXH3
 * state, so equal stacks hash equal and reordered frames give different input.
 */
#include "memory/memorytracking.hpp"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "panics.hpp"

namespace brennovar::memory::memorytracking {

std::string FunctionId::debug() const { return "FunctionId(" + std::to_string(value_) + ")"; }

std::uint32_t LineNumberInfo::get_line_number() const {
    if (kind_ == Kind::LineNumber) return payload_;
#if BRENNOVAR_CHECKED
    panics::internal_failure("This should never happen.");
#endif
    return 0;
}

std::string LineNumberInfo::debug() const {
    if (kind_ == Kind::LineNumber) return "LineNumber(" + std::to_string(payload_) + ")";
    // The payload is printed signed, so bits 0xFFFFFFFF read as "BytecodeIndex(-1)".
    return "BytecodeIndex(" + std::to_string(bytecode_index_value()) + ")";
}

std::string CallSiteId::debug() const {
    return "CallSiteId { function: " + function.debug() + ", line_number: " + line_number.debug() + " }";
}

std::string Callstack::debug() const {
    std::string out = "Callstack { calls: [";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // A separator goes before every frame but the first.
        if (i) out += ", ";
        out += calls[i].debug();
    }
    out += "] }";
    return out;
}

std::string ProcessUid::debug() const { return "ProcessUid(" + std::to_string(value_) + ")"; }

std::size_t CallstackHash::operator()(const Callstack& c) const noexcept {
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (const auto& s : c.calls) {
        std::uint64_t f = s.function.as_u64();
        // The kind is hashed too, so LineNumber 5 and BytecodeIndex 5 feed different bytes.
        std::uint32_t k = static_cast<std::uint32_t>(s.line_number.kind());
        std::uint32_t p = s.line_number.raw();
        // Fields are fed one by one, so no struct padding reaches the hash.
        XXH3_64bits_update(&state, &f, sizeof f);
        XXH3_64bits_update(&state, &k, sizeof k);
        XXH3_64bits_update(&state, &p, sizeof p);
    }
    return static_cast<std::size_t>(XXH3_64bits_digest(&state));
}

}  // namespace brennovar::memory::memorytracking
