/*
 * Writes the call-stack identifiers, process id, fingerprint and line table to an Encoder and
 * reads them back from a Decoder. Each decoder reads fields in the order its encode overload
 * writes them, so the two must change together. Composite values nest: a call stack is a count of
 * call sites, and each call site is a function id followed by line information. Decoders stop at
 * the first failing read and pass its error up.
 */
#include "memory/record_encoding.hpp"

namespace brennovar::util::encoding {

namespace mt = memory::memorytracking;

void encode(Encoder& e, mt::FunctionId v) { e.u64(v.as_u64()); }

void encode(Encoder& e, const mt::LineNumberInfo& v) {
    // decode_line_number_info reads tag 0 as a line number and any other accepted tag as a
    // bytecode index, so the values of kind() must keep that mapping.
    e.variant(static_cast<std::uint32_t>(v.kind()));
    e.u32(v.raw());
}

void encode(Encoder& e, const mt::CallSiteId& v) {
    encode(e, v.function);
    encode(e, v.line_number);
}

void encode(Encoder& e, const mt::Callstack& v) {
    e.length(v.calls.size());
    for (const auto& c : v.calls) encode(e, c);
}

void encode(Encoder& e, mt::ProcessUid v) { e.u32(v.as_u32()); }

void encode(Encoder& e, const python::CallstackFingerprint& v) {
    e.u64(v.hash1);
    e.u64(v.hash2);
}

void encode(Encoder& e, const python::Linetable& v) {
    e.bytes(v.table);
    e.i32(v.function_line_number);
}

// Binds the Result to VAR and returns its error early; after it, *VAR is the value.
#define TRY(VAR, EXPR)                     \
    auto VAR = (EXPR);                     \
    if (!VAR) return fail(VAR.error())

Result<mt::FunctionId> decode_function_id(Decoder& d) {
    TRY(v, d.u64());
    return mt::FunctionId(*v);
}

Result<mt::LineNumberInfo> decode_line_number_info(Decoder& d) {
    TRY(k, d.variant(2));
    if (*k == 0) {
        TRY(line, d.u32());
        return mt::LineNumberInfo::line_number(*line);
    }
    TRY(index, d.i32());
    return mt::LineNumberInfo::bytecode_index(*index);
}

Result<mt::CallSiteId> decode_call_site_id(Decoder& d) {
    TRY(f, decode_function_id(d));
    TRY(l, decode_line_number_info(d));
    return mt::CallSiteId{*f, *l};
}

Result<mt::Callstack> decode_callstack(Decoder& d) {
    constexpr std::size_t FRAME_SIZE = 16;
    TRY(n, d.length(FRAME_SIZE));
    std::vector<mt::CallSiteId> calls;
    calls.reserve(*n);
    for (std::uint64_t i = 0; i < *n; ++i) {
        TRY(c, decode_call_site_id(d));
        calls.push_back(*c);
    }
    return mt::Callstack::from_vec(std::move(calls));
}

Result<mt::ProcessUid> decode_process_uid(Decoder& d) {
    TRY(v, d.u32());
    return mt::ProcessUid(*v);
}

Result<python::CallstackFingerprint> decode_fingerprint(Decoder& d) {
    TRY(a, d.u64());
    TRY(b, d.u64());
    return python::CallstackFingerprint{*a, *b};
}

Result<python::Linetable> decode_linetable(Decoder& d) {
    TRY(table, d.bytes());
    TRY(first, d.i32());
    python::Linetable t;
    t.table = std::move(*table);
    t.function_line_number = *first;
    return t;
}

#undef TRY

}  // namespace brennovar::util::encoding
