/*
 * Writes thread statuses, per-status counts and a process's performance sample into the binary
 * record format, and reads them back. Encoding writes the pid, then a length-prefixed list of
 * Python threads (tid, call stack, status), then a length-prefixed list of native-thread counts
 * keyed by function id. The decoders read the same fields in the same order and return the first
 * error they meet.
 */
#include "performance/types.hpp"

#include "panics.hpp"

namespace brennovar::performance {

namespace enc = util::encoding;

ThreadStatus thread_status_from_index(std::uint32_t index) {
    BRENNOVAR_ASSERT(index < THREAD_STATUS_COUNT, "thread status index out of range");
    return static_cast<ThreadStatus>(index);
}

const char* variant_name(ThreadStatus s) {
    switch (s) {
        case ThreadStatus::Running: return "Running";
        case ThreadStatus::Waiting: return "Waiting";
        case ThreadStatus::Uninterruptible: return "Uninterruptible";
        case ThreadStatus::Other: return "Other";
    }
    // Reached only for a value outside the four enumerators, such as one cast from 7.
    return "Other";
}

void encode(enc::Encoder& e, ThreadStatus s) { e.variant(index_of(s)); }

void encode(enc::Encoder& e, const ThreadStatusCounts& c) {
    // The four floats go in index order: Running, Waiting, Uninterruptible, then Other. The
    // decoder fills them in that same order.
    for (float f : c.counts) e.f32(f);
}

// `kept` and `cpu_where_it_ran` are not written, so a decoded sample has them null or empty.
void encode(enc::Encoder& e, const ProcessPerformanceSample& s) {
    e.u64(s.pid);
    e.length(s.python_thread_callstacks.size());
    for (const auto& t : s.python_thread_callstacks) {
        e.u64(t.tid);
        // `stack()` returns the kept stack when one is set, so that stack is the one sent.
        enc::encode(e, t.stack());
        encode(e, t.status);
    }
    e.length(s.native_threads.size());
    for (const auto& [id, counts] : s.native_threads) {
        enc::encode(e, id);
        encode(e, counts);
    }
}

// Declares VAR in the enclosing scope, so each use needs a fresh name.
#define TRY(VAR, EXPR) \
    auto VAR = (EXPR); \
    if (!VAR) return fail(VAR.error())

Result<ThreadStatus> decode_thread_status(enc::Decoder& d) {
    TRY(i, d.variant(THREAD_STATUS_COUNT));
    return static_cast<ThreadStatus>(*i);
}

Result<ThreadStatusCounts> decode_thread_status_counts(enc::Decoder& d) {
    ThreadStatusCounts c;
    for (float& f : c.counts) {
        TRY(v, d.f32());
        f = *v;
    }
    return c;
}

Result<ProcessPerformanceSample> decode_process_performance_sample(enc::Decoder& d) {
    ProcessPerformanceSample s;
    TRY(pid, d.u64());
    s.pid = *pid;
    // Smallest thread entry: id, empty call stack, status.
    TRY(n, d.length(8 + 8 + 4));
    s.python_thread_callstacks.reserve(*n);
    for (std::uint64_t i = 0; i < *n; ++i) {
        TRY(tid, d.u64());
        TRY(stack, enc::decode_callstack(d));
        TRY(status, decode_thread_status(d));
        s.python_thread_callstacks.push_back({*tid, std::move(*stack), *status});
    }
    // The 16 is the four f32 status counts.
    TRY(m, d.length(8 + 16));
    s.native_threads.reserve(*m);
    for (std::uint64_t i = 0; i < *m; ++i) {
        TRY(id, enc::decode_function_id(d));
        TRY(counts, decode_thread_status_counts(d));
        s.native_threads.emplace_back(*id, *counts);
    }
    return s;
}

#undef TRY

}  // namespace brennovar::performance
