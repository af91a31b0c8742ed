// Command semantics on the state thread's tracker state, the trace output,
// and the connection's life: not started, started, the state thread gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "memory/api.hpp"
#include "util/channel.hpp"

namespace api = brennovar::memory::api;
namespace mt = brennovar::memory::memorytracking;
namespace ch = brennovar::util::channel;
namespace ts = brennovar::memory::thread_state;

namespace {

// PID is the process the ProcessEnded test drops; its result there depends on PID not being the
// test's own process. FP is the fingerprint most tests register before adding memory, since adds
// under an unregistered fingerprint count for nothing.
const mt::ProcessUid PID{42};
const brennovar::python::CallstackFingerprint FP{11, 22};

// Builds one call site per function id, in the given order, each at bytecode index 0. For example,
// stack_of({1, 2}) gives FunctionId(1) then FunctionId(2), both shown as BytecodeIndex(0) in the
// trace test.
mt::Callstack stack_of(std::initializer_list<std::uint64_t> functions) {
    std::vector<mt::CallSiteId> calls;
    for (auto f : functions) calls.push_back({mt::FunctionId(f), mt::LineNumberInfo::bytecode_index(0)});
    return mt::Callstack::from_vec(std::move(calls));
}

// Moves the command into run, so each command is consumed once, as the state loop does with what
// it receives.
void run(api::TrackerState& s, api::TrackingCommandEnum c) { std::move(c).run(s); }

TEST(StateThreadCommands, AddNeedsARegisteredFingerprint) {
    api::TrackerState s;
    // FP has no callstack yet, so both adds are dropped and the total stays 0.
    run(s, api::AddAllocationCommand{PID, FP, 0x1000, 1 << 20});
    run(s, api::AddMmapCommand{PID, FP, 0x900000, 8192});
    EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 0u);

    run(s, api::RegisterCallstackCommand{FP, stack_of({1, 2})});
    run(s, api::AddAllocationCommand{PID, FP, 0x1000, 1 << 20});
    run(s, api::AddMmapCommand{PID, FP, 0x900000, 8192});
    // 1 << 20 is 1048576; adding the 8192-byte mmap gives 1056768.
    EXPECT_EQ(s.tracker.get_current_allocated_bytes(), (1u << 20) + 8192);

    // An mmap removal names its length, but a heap removal names only its address. The peak stays
    // at 1056768 after both are gone.
    run(s, api::RemoveMmapCommand{PID, 0x900000, 8192});
    run(s, api::RemoveAllocationCommand{PID, 0x1000});
    EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(s.tracker.get_peak_allocated_bytes(), (1u << 20) + 8192);
}

TEST(StateThreadCommands, SameStackRegisteredTwiceKeepsOneId) {
    api::TrackerState s;
    brennovar::python::CallstackFingerprint other{33, 44};
    run(s, api::RegisterCallstackCommand{FP, stack_of({1, 2})});
    run(s, api::RegisterCallstackCommand{FP, stack_of({1, 2})});
    run(s, api::RegisterCallstackCommand{other, stack_of({3})});
    // Ids follow the order of first registration from 0. Registering FP a second time does not use
    // up id 1, so the other fingerprint still gets it.
    EXPECT_EQ(s.fingerprints.get_callstack_id(FP), 0u);
    EXPECT_EQ(s.fingerprints.get_callstack_id(other), 1u);
    EXPECT_EQ(s.fingerprints.size(), 2u);
}

TEST(StateThreadCommands, ResetKeepsIdsAndFunctions) {
    api::TrackerState s;
    run(s, api::RegisterFunctionCommand{mt::FunctionId(1), "f.py", "f", {}});
    run(s, api::RegisterCallstackCommand{FP, stack_of({1})});
    run(s, api::AddAllocationCommand{PID, FP, 0x1000, 1 << 20});
    // Reset zeroes current and peak bytes. The add at 0x2000 counts without registering FP again,
    // so fingerprint ids survive, and the one registered function survives too.
    run(s, api::ResetCommand{});
    EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(s.tracker.get_peak_allocated_bytes(), 0u);
    run(s, api::AddAllocationCommand{PID, FP, 0x2000, 2 << 20});
    EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 2u << 20);
    EXPECT_EQ(s.tracker.functions.len(), 1u);
}

TEST(StateThreadCommands, EntryPointIsMarkedByFunctionNameOnly) {
    api::TrackerState s;
    // Function 3 carries MAGIC_ENTRY_POINT as its name, while function 4 carries it only as its
    // file. The test's name and the checks below expect only the name to count.
    run(s, api::RegisterFunctionCommand{mt::FunctionId(3), "x.py", api::MAGIC_ENTRY_POINT, {}});
    run(s, api::RegisterFunctionCommand{mt::FunctionId(4), api::MAGIC_ENTRY_POINT, "g", {}});
    // Frames before the first entry point are dropped at report time.
    auto cleaned = s.callstack_cleanup.cleanup(stack_of({1, 2, 3, 5}));
    // From 1,2,3,5 the frames before entry point 3 go, leaving 3 and 5.
    ASSERT_EQ(cleaned.calls.size(), 2u);
    EXPECT_EQ(cleaned.calls[0].function, mt::FunctionId(3));
    // Function 4 is not an entry point by name, so 1,4,5 keeps all 3 frames.
    auto not_cut = s.callstack_cleanup.cleanup(stack_of({1, 4, 5}));
    EXPECT_EQ(not_cut.calls.size(), 3u);
}

TEST(StateThreadCommands, NoopChangesNothing) {
    api::TrackerState s;
    run(s, api::RegisterCallstackCommand{FP, stack_of({1})});
    run(s, api::AddAllocationCommand{PID, FP, 0x1000, 1 << 20});
    // The Noop carries a value but leaves the 1 MiB allocation as it was.
    run(s, api::Noop{0xDEADBEEF});
    EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 1u << 20);
}

TEST(StateThreadCommands, AnEndedProcessIsDroppedButNeverThisOne) {
    api::TrackerState s;
    // Both processes allocate at 0x1000 and both count (3 MiB + 2 MiB = 5 MiB), so allocations are
    // kept apart per process. Ending the test's own process is ignored, ending PID removes its 2
    // MiB, and the peak stays at 5 MiB.
    const mt::ProcessUid self = api::current_pid();
    run(s, api::RegisterCallstackCommand{FP, stack_of({1})});
    run(s, api::AddAllocationCommand{self, FP, 0x1000, 3 << 20});
    run(s, api::AddAllocationCommand{PID, FP, 0x1000, 2 << 20});
    run(s, api::ProcessEndedCommand{self});
    EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 5u << 20);
    run(s, api::ProcessEndedCommand{PID});
    EXPECT_EQ(s.tracker.get_current_allocated_bytes(), 3u << 20);
    EXPECT_EQ(s.tracker.get_peak_allocated_bytes(), 5u << 20);
}

TEST(StateThreadCommands, CurrentAllocatedMemoryChecksThePeakFirst) {
    api::TrackerState s;
    run(s, api::RegisterCallstackCommand{FP, stack_of({1})});
    run(s, api::AddAllocationCommand{PID, FP, 0x1000, 3 << 20});
    // A capacity of 1 holds the single reply. try_recv succeeds only because the command sent it
    // before run returned.
    auto [tx, rx] = ch::bounded<api::AllocatedMemory>(1);
    run(s, api::GetCurrentAllocatedMemoryCommand{tx});
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->peak_bytes, 3u << 20);
    EXPECT_EQ(reply->current_bytes, 3u << 20);
}

TEST(StateThreadCommands, ReplyToAnAskerThatGaveUpIsLogged) {
    api::TrackerState s;
    // Dropping the only receiver closes the reply channel. The command then writes the failure to
    // stderr instead of delivering a reply.
    auto [tx, rx] = ch::bounded<api::AllocatedMemory>(1);
    { auto gone = std::move(rx); }
    ::testing::internal::CaptureStderr();
    run(s, api::GetCurrentAllocatedMemoryCommand{tx});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("brennovar: Notification of allocation size failed: sending on a closed channel"),
              std::string::npos)
        << err;
}

// Counts its runs and records the bytes it saw. Its destructor sets *dropped, so the test can see
// that DumpCommand destroyed the job; both pointers target test locals that outlive the job.
struct RecordingJob : api::ReportJob {
    explicit RecordingJob(int* calls, bool* dropped) : calls(calls), dropped(dropped) {}
    ~RecordingJob() override { *dropped = true; }
    void generate_and_upload_report(api::TrackerState& state) override {
        ++*calls;
        seen_bytes = state.tracker.get_current_allocated_bytes();
    }
    std::string debug() const override { return "RecordingJob"; }
    int* calls;
    bool* dropped;
    std::uint64_t seen_bytes = 0;
};

TEST(StateThreadCommands, DumpReportsRepliesAndDropsTheJob) {
    api::TrackerState s;
    int calls = 0;
    bool dropped = false;
    auto [tx, rx] = ch::bounded<api::Empty>(1);
    // One run of the job, its destruction and an Empty reply on tx are all expected by the time
    // run returns.
    run(s, api::DumpCommand{std::make_unique<RecordingJob>(&calls, &dropped), tx});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(rx.try_recv().has_value());
}

// Runs the state loop on a thread and collects the trace it writes to a pipe.
TEST(StateThreadLoop, TracesEveryCommandInQueueOrder) {
    // O_CLOEXEC keeps these descriptors from being inherited across an exec.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
    std::thread loop([rx = std::move(rx), out = fds[1]]() mutable {
        api::TrackerState state;
        // The true flag turns on tracing to out. The loop returns once every sender is gone;
        // closing the write end afterwards is what lets the read below reach end of file.
        api::apply_commands(rx, state, true, out);
        ::close(out);
    });
    tx.send(api::RegisterCallstackCommand{FP, stack_of({1})});
    tx.send(api::AddAllocationCommand{PID, FP, 16, 1 << 20});
    tx.send(api::ProcessEndedCommand{PID});
    tx.send(api::ResetCommand{});
    { auto done = std::move(tx); }
    // The join returns only because moving tx into the scoped done dropped the last sender.
    // Nothing reads the pipe until the loop ends, so the whole trace must fit in the pipe's
    // buffer.
    loop.join();
    std::string text;
    char buf[4096];
    // Reads until end of file or an error, appending each chunk as it comes.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fds[0]);
    // One line per command in send order; for example, 1 << 20 appears as 1048576 and the address
    // as 16.
    EXPECT_EQ(text,
              "COMMAND: RegisterCallstackCommand(RegisterCallstackCommand { fingerprint: CallstackFingerprint { "
              "hash1: 11, hash2: 22 }, callstack: Callstack { calls: [CallSiteId { function: FunctionId(1), "
              "line_number: BytecodeIndex(0) }] } })\n"
              "COMMAND: AddAllocationCommand(AddAllocationCommand { pid: ProcessUid(42), callstack_fingerprint: "
              "CallstackFingerprint { hash1: 11, hash2: 22 }, address: 16, size: 1048576 })\n"
              "COMMAND: ProcessEndedCommand(ProcessEndedCommand { pid: ProcessUid(42) })\n"
              "COMMAND: ResetCommand(ResetCommand)\n");
}

// The connection, on its own instance so the process-wide one stays untouched.
class Connection : public ::testing::Test {
protected:
    // broken is declared before conn, so it is constructed first and is already alive when conn is
    // built from it.
    brennovar::panics::ProfilingBroken broken;
    api::SendToStateThread conn{broken};
};

TEST_F(Connection, NotStartedDropsCommandsAndRepliesAtOnce) {
    // Every connection call in these tests takes this guard as an argument.
    auto guard = ts::prevent_tracking();
    EXPECT_FALSE(conn.is_tracking());
    // Before start, try_send reports success even though the command goes nowhere.
    EXPECT_TRUE(conn.try_send(guard, api::ResetCommand{}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.get_current_allocated_memory(guard), std::nullopt);
    // At once, not after the wait for a reply (a loaded machine may stretch "at once").
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(api::ALLOCATED_MEMORY_WAIT_MS / 2));
    // An unstarted connection's sender is already disconnected, so a direct send fails.
    EXPECT_TRUE(conn.get_sender().is_disconnected());
    EXPECT_FALSE(conn.get_sender().send(api::ResetCommand{}));
}

TEST_F(Connection, StartedSendsInOrderWithItsPid) {
    auto guard = ts::prevent_tracking();
    auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
    // The test keeps rx, so it sees exactly what the connection sends.
    conn.start_with_sender(tx);
    EXPECT_TRUE(conn.is_tracking());
    conn.remove_allocation(guard, 0x10);
    conn.remove_mmap(guard, 0x20, 4096);
    conn.reset(guard);
    auto a = rx.try_recv();
    auto b = rx.try_recv();
    auto c = rx.try_recv();
    ASSERT_TRUE(a && b && c);
    ASSERT_NE(a->get_if<api::RemoveAllocationCommand>(), nullptr);
    // The pid comes from getpid, cast to 32 bits.
    EXPECT_EQ(a->get_if<api::RemoveAllocationCommand>()->pid, mt::ProcessUid(static_cast<std::uint32_t>(::getpid())));
    EXPECT_NE(b->get_if<api::RemoveMmapCommand>(), nullptr);
    EXPECT_NE(c->get_if<api::ResetCommand>(), nullptr);
}

// The receiver is dropped before any send, so the first send fails.
TEST_F(Connection, StateThreadGoneStopsOnceAndNeverBlocks) {
    auto guard = ts::prevent_tracking();
    auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
    conn.start_with_sender(tx);
    { auto gone = std::move(rx); }
    ::testing::internal::CaptureStderr();
    // The first failure returns false, sets broken and logs one line.
    EXPECT_FALSE(conn.try_send(guard, api::ResetCommand{}));
    EXPECT_TRUE(conn.try_send(guard, api::ResetCommand{}));  // dropped: the connection is stopped
    std::string err = ::testing::internal::GetCapturedStderr();
    // State 2 is what these tests expect once the state thread is gone; 1 is what they expect
    // while the connection is started.
    EXPECT_EQ(conn.state_index(), 2u);
    EXPECT_TRUE(broken.is_broken());
    std::size_t first = err.find("Sending to brennovar state thread failed SendError(..), stopping tracking.");
    EXPECT_NE(first, std::string::npos) << err;
    // Searches past the first message, so a second log line would fail the test.
    EXPECT_EQ(err.find("Sending to brennovar", first + 1), std::string::npos) << "logged twice: " << err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.get_current_allocated_memory(guard), std::nullopt);
    // At once, not after the wait for a reply (a loaded machine may stretch "at once").
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(api::ALLOCATED_MEMORY_WAIT_MS / 2));
}

// reply_tx stays alive throughout, so the early return can only come from noticing that the
// command channel's receiver is gone.
TEST_F(Connection, WaitNoticesTheStateThreadGoingAway) {
    auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
    conn.start_with_sender(tx);
    auto [reply_tx, reply_rx] = ch::bounded<api::AllocatedMemory>(1);
    std::thread killer([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto gone = std::move(rx);
    });
    auto start = std::chrono::steady_clock::now();
    // The limit is 10000 ms, yet the killer drops rx after 50 ms.
    EXPECT_EQ(conn.wait_for_recv(reply_rx, 10'000), std::nullopt);
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the 10 s limit
    EXPECT_EQ(conn.state_index(), 2u);
}

TEST_F(Connection, WaitGivesUpAfterItsLimit) {
    auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
    conn.start_with_sender(tx);
    auto [reply_tx, reply_rx] = ch::bounded<api::AllocatedMemory>(1);
    // With no reply after 30 ms the result is nullopt, but the connection stays in state 1.
    EXPECT_EQ(conn.wait_for_recv(reply_rx, 30), std::nullopt);
    EXPECT_EQ(conn.state_index(), 1u);
    // A reply that arrives after a timed-out wait is still there for the next wait.
    reply_tx.send({1, 2});
    EXPECT_EQ(conn.wait_for_recv(reply_rx, 30), (api::AllocatedMemory{1, 2}));
}

TEST_F(Connection, RepliesComeFromARealStateLoop) {
    auto guard = ts::prevent_tracking();
    auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
    // Dropping the test's own tx leaves the connection holding the only sender, so shutdown at the
    // end is what lets the loop finish.
    conn.start_with_sender(tx);
    { auto ours = std::move(tx); }
    std::thread loop([rx = std::move(rx)]() mutable {
        api::TrackerState state;
        // false turns off tracing, and no output descriptor is given.
        api::apply_commands(rx, state, false);
    });
    // Registering before the add lets the 5 MiB count. Both commands use the same ordered channel,
    // so the reply reflects both.
    conn.register_callstack(guard, FP, stack_of({7}));
    conn.try_send(guard, api::AddAllocationCommand{PID, FP, 0x1000, 5 << 20});
    auto memory = conn.get_current_allocated_memory(guard);
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->current_bytes, 5u << 20);
    conn.shutdown();
    loop.join();  // the last sender is gone, so the loop ends
    EXPECT_EQ(conn.state_index(), 2u);
}

// Each copy of the sender lives in one thread's lambda; recv yields nothing once both have
// finished and their senders are destroyed.
TEST(Channel, DisconnectionAndOrder) {
    auto [tx, rx] = ch::unbounded<int>();
    auto tx2 = tx;
    std::thread a([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(i * 2);
    });
    std::thread b([tx2 = std::move(tx2)]() mutable {
        for (int i = 0; i < 1000; ++i) tx2.send(i * 2 + 1);
    });
    // The start values -2 and -1 lie below the first even (0) and odd (1) values, so each sender's
    // first value passes the check.
    int last_even = -2, last_odd = -1, count = 0;
    while (auto v = rx.recv()) {
        // Each sender's values rise, so per-sender order is checked; the two streams may
        // interleave freely.
        int& last = (*v % 2) ? last_odd : last_even;
        EXPECT_GT(*v, last);
        last = *v;
        ++count;
    }
    a.join();
    b.join();
    EXPECT_EQ(count, 2000);
    EXPECT_TRUE(rx.is_disconnected());
    EXPECT_EQ(rx.try_recv().error(), ch::RecvError::Disconnected);
}

TEST(Channel, TimeoutsAndDeadSenders) {
    auto [tx, rx] = ch::unbounded<int>();
    EXPECT_EQ(rx.try_recv().error(), ch::RecvError::Empty);
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(5)).error(), ch::RecvError::Timeout);
    EXPECT_FALSE(tx.is_disconnected());
    // Copying the receiver makes a second one, and the channel stays open while either lives.
    auto rx2 = rx;
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.send(1)) << "a second receiver keeps the channel open";
    EXPECT_EQ(rx2.recv().value(), 1);
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx.is_disconnected());
    EXPECT_FALSE(tx.send(2));
    // Sender::dead() gives a sender whose send always fails here.
    EXPECT_FALSE(ch::Sender<int>::dead().send(3));
}

TEST(Channel, PolledReceiverFindsLazySendsInOrder) {
    auto [tx, rx] = ch::unbounded_polled<int>();
    std::thread consumer([rx = std::move(rx)]() mutable {
        std::vector<int> batch;
        int expected = 0;
        // recv_batch fills batch, and the test clears it after each round. The final check of 5000
        // shows every value arrived in order before recv_batch returned false.
        while (rx.recv_batch(batch)) {
            for (int v : batch) EXPECT_EQ(v, expected++);
            batch.clear();
        }
        EXPECT_EQ(expected, 5000);
    });
    // A few lazy sends with no backlog: nothing wakes the receiver, it must poll.
    for (int i = 0; i < 3; ++i) tx.send_lazy(i);
    // The sleep leaves the first three sends waiting, so the consumer can find them only by
    // polling.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 3; i < 5000; ++i) tx.send_lazy(i);
    { auto done = std::move(tx); }
    consumer.join();
}

}  // namespace
