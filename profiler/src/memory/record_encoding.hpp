// The record encoding of the call-stack vocabulary and the small shared
// records (util/encoding holds the plain values).
#pragma once

#include "memory/memorytracking.hpp"
#include "python/fingerprint.hpp"
#include "python/linetable.hpp"
#include "util/encoding.hpp"

namespace brennovar::util::encoding {

// Overloads are chosen by argument type; each writes fields in the order its decode_* counterpart
// reads them.
void encode(Encoder& e, memory::memorytracking::FunctionId v);
void encode(Encoder& e, const memory::memorytracking::LineNumberInfo& v);
void encode(Encoder& e, const memory::memorytracking::CallSiteId& v);
void encode(Encoder& e, const memory::memorytracking::Callstack& v);
void encode(Encoder& e, memory::memorytracking::ProcessUid v);
void encode(Encoder& e, const python::CallstackFingerprint& v);
void encode(Encoder& e, const python::Linetable& v);

// Named per type because the decoders differ only in return type, which cannot select an overload;
// each returns the error of the first read that fails.
Result<memory::memorytracking::FunctionId> decode_function_id(Decoder& d);
Result<memory::memorytracking::LineNumberInfo> decode_line_number_info(Decoder& d);
Result<memory::memorytracking::CallSiteId> decode_call_site_id(Decoder& d);
// A call stack is its length, then that many call sites.
Result<memory::memorytracking::Callstack> decode_callstack(Decoder& d);
Result<memory::memorytracking::ProcessUid> decode_process_uid(Decoder& d);
Result<python::CallstackFingerprint> decode_fingerprint(Decoder& d);
Result<python::Linetable> decode_linetable(Decoder& d);

}  // namespace brennovar::util::encoding
