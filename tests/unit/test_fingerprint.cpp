// Call-stack fingerprints and native-thread attribution.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "memory/api.hpp"
#include "memory/thread_state.hpp"
#include "native_thread.hpp"
#include "performance/linux.hpp"
#include "python/fingerprint.hpp"
#include "util/threads.hpp"

namespace mt = brennovar::memory::memorytracking;
namespace py = brennovar::python;
namespace nt = brennovar::native_thread;

namespace {

// Wraps a braced list of call sites into a Callstack, so each case below reads as the frames it
// holds.
mt::Callstack stack(std::vector<mt::CallSiteId> calls) { return mt::Callstack::from_vec(std::move(calls)); }

TEST(Fingerprint, FixedAcrossProcessesAndRuns) {
    // Other processes compute the same numbers: a change here breaks merging
    // the call stacks of a parent and its children.
    auto fp = py::callstack_fingerprint(stack({{mt::FunctionId(1), mt::LineNumberInfo::line_number(7)},
                                               {mt::FunctionId(2), mt::LineNumberInfo::bytecode_index(3)}}));
    // Two separately built stacks with equal frames must give equal fingerprints: the result
    // depends only on the frames' values, not on which object holds them.
    EXPECT_EQ(fp, py::callstack_fingerprint(stack({{mt::FunctionId(1), mt::LineNumberInfo::line_number(7)},
                                                   {mt::FunctionId(2), mt::LineNumberInfo::bytecode_index(3)}})));
    // debug() prints both halves in decimal, in the same form std::to_string gives, and the test
    // checks that exact text.
    EXPECT_EQ(fp.debug(), "CallstackFingerprint { hash1: " + std::to_string(fp.hash1) +
                              ", hash2: " + std::to_string(fp.hash2) + " }");
    // For this stack the two halves must differ, so hash2 is not a copy of hash1.
    EXPECT_NE(fp.hash1, fp.hash2);
    // The empty stack's fingerprint is pinned to fixed numbers, so any change to the seeds or to
    // the bytes fed to the hash fails here. The failure message prints the new pair.
    EXPECT_EQ(py::callstack_fingerprint(mt::Callstack()), (py::CallstackFingerprint{2604299701563118651ull, 1754279644422268852ull}))
        << "seeds or byte layout changed: " << py::callstack_fingerprint(mt::Callstack()).debug();
}

// Each stack in the list differs from every other stack, so any two of them must give different
// fingerprints.
TEST(Fingerprint, EveryPartOfTheStackCounts) {
    // a and b differ only in the function.
    const mt::CallSiteId a{mt::FunctionId(1), mt::LineNumberInfo::bytecode_index(5)};
    const mt::CallSiteId b{mt::FunctionId(2), mt::LineNumberInfo::bytecode_index(5)};
    // a_line keeps a's function and the number 5 but holds a line number instead of a bytecode
    // index, so the kind of line info must count too. a_next differs from a only in the index.
    const mt::CallSiteId a_line{mt::FunctionId(1), mt::LineNumberInfo::line_number(5)};
    const mt::CallSiteId a_next{mt::FunctionId(1), mt::LineNumberInfo::bytecode_index(6)};
    // {a, b} against {b, a} checks that frame order counts. {a, a} against {a} checks that a
    // repeated frame counts.
    const std::vector<mt::Callstack> distinct = {
        stack({}), stack({a}), stack({b}), stack({a_line}), stack({a_next}), stack({a, b}), stack({b, a}),
        stack({a, a}),
    };
    // Compares every pair once, 28 pairs for 8 stacks. The streamed indices name any pair that
    // collides.
    for (std::size_t i = 0; i < distinct.size(); ++i)
        for (std::size_t j = i + 1; j < distinct.size(); ++j)
            EXPECT_NE(py::callstack_fingerprint(distinct[i]), py::callstack_fingerprint(distinct[j])) << i << " " << j;
}

TEST(Fingerprint, RegistryReportsEachFingerprintOnce) {
    py::FingerprintRegistry registry;
    // maybe_register answers true only the first time a fingerprint is seen.
    EXPECT_TRUE(registry.maybe_register({1, 2}));
    EXPECT_FALSE(registry.maybe_register({1, 2}));
    // {2, 1} is new even though it holds the same two numbers as {1, 2}, so the halves are not
    // interchangeable.
    EXPECT_TRUE(registry.maybe_register({2, 1}));
}

TEST(NativeThread, UnseenThreadsAreUnattributed) {
    // The test's own thread was never registered. It still gets a stack, not nullopt: one frame
    // with the unknown function and line number 0.
    auto callstack = nt::get_current_thread_callstack();
    ASSERT_TRUE(callstack.has_value());
    ASSERT_EQ(callstack->calls.size(), 1u);
    EXPECT_EQ(callstack->calls[0].function, mt::FunctionId::unknown());
    EXPECT_EQ(callstack->calls[0].line_number, mt::LineNumberInfo::line_number(0));
    // A freshly made identifier answers unknown for this id. Profiler threads in the next test get
    // nullopt instead.
    EXPECT_EQ(nt::NativeThreadsIdentifier::new_().get_function_id(0xFFFFFFFF), mt::FunctionId::unknown());
}

TEST(NativeThread, ProfilerThreadsHaveNoAttribution) {
    std::atomic<bool> done{false};
    // Both start non-empty, so the nullopt checks below prove the thread wrote nullopt, not that
    // it never ran.
    std::optional<mt::FunctionId> seen = mt::FunctionId(1);
    std::optional<mt::Callstack> seen_stack = mt::Callstack();
    std::atomic<std::uint64_t> tid{0};
    auto thread = brennovar::util::threads::spawn_thread(
        brennovar::util::threads::ThreadOptions{.name = "PerformanceTracker", .detached = false}, [&] {
            seen = nt::get_current_thread_function_id();
            seen_stack = nt::get_current_thread_callstack();
            tid = brennovar::performance::linux::gettid();
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            // Linux keeps at most 15 characters of a thread name plus the terminator, so the
            // 18-character name reads back cut short.
            EXPECT_STREQ(name, "PerformanceTrac");
            done = true;
        });
    ASSERT_TRUE(thread.has_value()) << thread.error().full();
    ASSERT_TRUE(brennovar::util::threads::join(*thread).has_value());
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_EQ(seen_stack, std::nullopt);
    // Even a newly made identifier reports nullopt for that tid, so the mark is not held only in
    // the thread's own local state.
    EXPECT_EQ(nt::NativeThreadsIdentifier::new_().get_function_id(tid), std::nullopt);
}

TEST(NativeThread, OpenblasNames) {
    // The match must also cover a renamed OpenBLAS copy bundled with scipy, while a generic BLAS
    // library stays unmatched.
    EXPECT_TRUE(nt::is_openblas("/usr/lib/libopenblas64_p-r0.3.so"));
    EXPECT_TRUE(nt::is_openblas("/site-packages/scipy.libs/libscipy_openblas-abc.so"));
    EXPECT_FALSE(nt::is_openblas("/usr/lib/libblas.so.3"));
}

// Threads that the profiler's own threads start (the compressor's workers) do the profiler's work:
// no attribution and no tracking, even while tracking is on; an application thread's are tracked.
TEST(NativeThread, ThreadsStartedFromProfilerThreadsAreNeverTracked) {
    namespace api = brennovar::memory::api;
    namespace ts = brennovar::memory::thread_state;
    // Tracking is started on a fresh update state, so that should_track can come out true for an
    // application thread.
    auto [tx, rx] = brennovar::util::channel::unbounded<api::TrackingCommandEnum>();
    api::reinitialize_UPDATE_STATE_static();
    api::UPDATE_STATE->start_with_sender(std::move(tx));
    struct Seen {
        bool tracks = false;
        // id starts as a real function, so a nullopt afterwards proves the child thread wrote it.
        std::optional<mt::FunctionId> id = mt::FunctionId(1);
        std::uint64_t tid = 0;
    };
    auto start = [](Seen* seen) {
        pthread_t child{};
        // The child is started through nt::pthread_create_impl, the code under test, so tracking
        // and attribution are decided as for any thread the program creates.
        int rc = nt::pthread_create_impl(
            &child, nullptr,
            [](void* raw) -> void* {
                auto* s = static_cast<Seen*>(raw);
                s->tracks = ts::THREAD_STATE.should_track();
                s->id = nt::get_current_thread_function_id();
                s->tid = brennovar::performance::linux::gettid();
                return nullptr;
            },
            seen);
        EXPECT_EQ(rc, 0);
        // The join comes before start returns, so the Seen on the caller's stack is fully written
        // when it is read.
        pthread_join(child, nullptr);
    };
    Seen from_application;
    start(&from_application);
    // A child started from the test's own thread is tracked.
    EXPECT_TRUE(from_application.tracks);

    Seen from_profiler;
    // The name marks the starting thread as one of the profiler's own, so its child must be
    // neither tracked nor attributed.
    auto thread = brennovar::util::threads::spawn_thread(
        brennovar::util::threads::ThreadOptions{.name = "StateThread", .detached = false}, [&] { start(&from_profiler); });
    ASSERT_TRUE(thread.has_value()) << thread.error().full();
    ASSERT_TRUE(brennovar::util::threads::join(*thread).has_value());
    EXPECT_FALSE(from_profiler.tracks);
    EXPECT_EQ(from_profiler.id, std::nullopt);
    EXPECT_EQ(nt::NativeThreadsIdentifier::new_().get_function_id(from_profiler.tid), std::nullopt);
    // Resets the update state started above, so later tests do not inherit a started connection.
    api::reinitialize_UPDATE_STATE_static();
}

}  // namespace
