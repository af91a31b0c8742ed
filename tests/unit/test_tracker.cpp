// The allocation tracker: per-call-stack current and peak bytes, the peak
// snapshot, size compression, reset, and the consistency check after each step.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "memory/function_locations.hpp"
#include "memory/memorytracking.hpp"
#include "panics.hpp"

namespace brennovar::memory::memorytracking {
// Writes next_id_ directly, so a test can start the id counter next to UINT32_MAX instead of
// interning four billion stacks.
struct InternerTestAccess {
    static void set_next_id(CallstackInterner& interner, std::uint32_t id) { interner.next_id_ = id; }
};
}  // namespace brennovar::memory::memorytracking

namespace {

using namespace brennovar::memory::memorytracking;
using brennovar::memory::api::CallstackCleanup;
using brennovar::memory::api::HashingFunctionLocations;
using brennovar::panics::InternalFailure;

using Tracker = AllocationTracker<HashingFunctionLocations>;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;
// Process used by most tests; others use 200, 300 and 7 as second processes or ones never seen.
const ProcessUid PID{100};

// Builds a one-frame call stack. Each distinct function number gives a distinct stack and so its
// own interned id.
Callstack stack(std::uint64_t function, std::uint32_t line) {
    return Callstack::from_vec({CallSiteId::new_(FunctionId(function), LineNumberInfo::line_number(line))});
}

// Copies a UsageVector through size() and operator[] into a std::vector, so gtest can compare and
// print a whole vector at once.
std::vector<std::uint64_t> values(const AllocationTrackerCore::UsageVector& v) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// A tracker with call stacks 0, 1, 2 interned and the totals checked after every step.
class TrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint64_t f = 1; f <= 3; ++f) ids.push_back(tracker.get_callstack_id(stack(f, 1)));
    }
    // Runs the consistency check on each test's final state as well. Tests that end with saturated
    // totals call reset first, leaving the tracker empty for this check.
    void TearDown() override { check(); }
    // The consistency check holds once the peak has been brought up to date.
    void check() {
        tracker.check_if_new_peak();
        tracker.validate();
    }

    Tracker tracker = Tracker::new_(HashingFunctionLocations::new_());
    std::vector<std::uint32_t> ids;
};

// A known stack keeps its id. A new one, even the empty Callstack, gets the next id (3) and adds a
// slot to the current usage vector. The reverse map is indexed by id.
TEST_F(TrackerTest, IdsAreGivenInOrderOfFirstSightAndKept) {
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(tracker.get_callstack_id(stack(2, 1)), 1u);
    EXPECT_EQ(tracker.get_callstack_id(Callstack()), 3u);
    EXPECT_EQ(tracker.current_memory_usage().size(), 4u);
    const auto& reverse = tracker.interner().get_reverse_map();
    ASSERT_EQ(reverse.size(), 4u);
    EXPECT_EQ(*reverse[1], stack(2, 1));
    EXPECT_EQ(*reverse[3], Callstack());
}

// From UINT32_MAX - 1 the first new stack takes that id and the second takes UINT32_MAX. A third
// new stack shares UINT32_MAX rather than wrapping to 0. The callback fires for each stack not
// seen before (3 times), and a known stack keeps its old id.
TEST(CallstackInterner, NextIdSaturatesInsteadOfWrapping) {
    CallstackInterner interner;
    InternerTestAccess::set_next_id(interner, UINT32_MAX - 1);
    int fresh = 0;
    auto count = [&fresh] { ++fresh; };
    EXPECT_EQ(interner.get_or_insert_id(stack(1, 1), count), UINT32_MAX - 1);
    EXPECT_EQ(interner.get_or_insert_id(stack(2, 1), count), UINT32_MAX);
    EXPECT_EQ(interner.get_or_insert_id(stack(3, 1), count), UINT32_MAX);
    EXPECT_EQ(interner.get_or_insert_id(stack(1, 1), count), UINT32_MAX - 1);
    EXPECT_EQ(fresh, 3);
    EXPECT_EQ(interner.next_id(), UINT32_MAX);
}

// Sizes up to 2147483647 are kept exactly. From 2^31 on they are recorded in whole MiB rounded to
// nearest. So 3 GiB + 524288 (half a MiB) becomes 3073 MiB, and one byte less becomes 3072 MiB.
// The free returns the recorded size, so the totals fall back to exactly zero.
TEST_F(TrackerTest, SizesAreCompressedAndTheSameAmountIsReleased) {
    struct Case {
        std::uint64_t size;
        std::uint64_t recorded;
    };
    const Case cases[] = {
        {0, 0},
        {2147483647, 2147483647},
        {2147483648, 2048 * MiB},
        {3 * GiB + 524288, 3073 * MiB},
        {3 * GiB + 524287, 3072 * MiB},
        // Beyond what 31 bits of MiB hold: saturates rather than spilling into the flag bit.
        {std::uint64_t{1} << 52, 0x7FFFFFFFull * MiB},
    };
    // Each case takes a fresh address 0x1000 above the last, so no case reuses an address.
    std::uint64_t address = 0x10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Allocation::new_(0, c.size).size(), c.recorded);
        tracker.add_allocation(PID, address, c.size, ids[0]);
        EXPECT_EQ(tracker.get_current_allocated_bytes(), c.recorded);
        EXPECT_EQ(tracker.current_memory_usage()[ids[0]], c.recorded);
        check();
        EXPECT_EQ(tracker.free_allocation(PID, address), c.recorded);
        EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
        EXPECT_EQ(tracker.current_memory_usage()[ids[0]], 0u);
        address += 0x1000;
    }
}

// Rounding UINT64_MAX up by half a MiB overflows. Checked builds throw InternalFailure, and other
// builds clamp to the largest 31-bit MiB count.
TEST(Allocation, SizeWhoseRoundingOverflows) {
#if BRENNOVAR_CHECKED
    EXPECT_THROW(Allocation::new_(0, UINT64_MAX), InternalFailure);
#else
    EXPECT_EQ(Allocation::new_(0, UINT64_MAX).size(), 0x7FFFFFFFull * MiB);
#endif
}

// Peak before release: at 15 MiB (10 on stack 0, 5 on stack 1) the free of 0x1000 records the
// snapshot first. The later 1 MiB only reaches 6 MiB, so the 15 MiB peak and its per-stack split
// of 10/5/0 stay.
TEST_F(TrackerTest, PeakIsTakenBeforeTheRelease) {
    tracker.add_allocation(PID, 0x1000, 10 * MiB, ids[0]);
    tracker.add_allocation(PID, 0x2000, 5 * MiB, ids[1]);
    EXPECT_EQ(tracker.free_allocation(PID, 0x1000), 10 * MiB);
    check();
    tracker.add_allocation(PID, 0x3000, 1 * MiB, ids[2]);
    tracker.check_if_new_peak();
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 15 * MiB);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 6 * MiB);
    EXPECT_EQ(values(tracker.peak_memory_usage()), (std::vector<std::uint64_t>{10 * MiB, 5 * MiB, 0}));
    EXPECT_EQ(values(tracker.current_memory_usage()), (std::vector<std::uint64_t>{0, 5 * MiB, 1 * MiB}));
}

// The second 10 MiB block reaches the same total but does not exceed it. The snapshot therefore
// still credits stack 0 and not stack 1.
TEST_F(TrackerTest, AnEqualPeakKeepsTheFirstSnapshot) {
    tracker.add_allocation(PID, 0x1000, 10 * MiB, ids[0]);
    tracker.free_allocation(PID, 0x1000);
    tracker.add_allocation(PID, 0x2000, 10 * MiB, ids[1]);
    tracker.free_allocation(PID, 0x2000);
    tracker.check_if_new_peak();
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 10 * MiB);
    EXPECT_EQ(values(tracker.peak_memory_usage()), (std::vector<std::uint64_t>{10 * MiB, 0, 0}));
}

// Adding at an address that is still live replaces the old 10 MiB record without a free. The peak
// is taken before that record is released, so the snapshot shows 10/0/0 while current holds only
// the 3 MiB block.
TEST_F(TrackerTest, ReusedAddressReleasesTheUnreportedBlockAfterAPeakCheck) {
    tracker.add_allocation(PID, 0x1000, 10 * MiB, ids[0]);
    tracker.add_allocation(PID, 0x1000, 3 * MiB, ids[1]);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 3 * MiB);
    EXPECT_EQ(values(tracker.current_memory_usage()), (std::vector<std::uint64_t>{0, 3 * MiB, 0}));
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 10 * MiB);
    EXPECT_EQ(values(tracker.peak_memory_usage()), (std::vector<std::uint64_t>{10 * MiB, 0, 0}));
    EXPECT_EQ(tracker.allocation_count(PID), 1u);
}

// Records are keyed by process and address. 0x1000 in two processes is two blocks, and a second
// free of the child's block finds nothing.
TEST_F(TrackerTest, ProcessesKeepSeparateRecords) {
    const ProcessUid child{200};
    tracker.add_allocation(PID, 0x1000, 1 * MiB, ids[0]);
    tracker.add_allocation(child, 0x1000, 2 * MiB, ids[1]);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 3 * MiB);
    EXPECT_EQ(tracker.free_allocation(child, 0x1000), 2 * MiB);
    EXPECT_EQ(tracker.free_allocation(child, 0x1000), std::nullopt);
    EXPECT_EQ(tracker.free_allocation(PID, 0x1000), 1 * MiB);
}

TEST_F(TrackerTest, DroppingAnEndedProcessReleasesAllItsRecordsAfterAPeakCheck) {
    const ProcessUid child{200};
    const ProcessUid other{300};
    // Before the drop the totals are 10 + 1 + 4 + 2 MiB + 8192 = 17 MiB + 8192. Per stack that is
    // 11 MiB, 6 MiB and 8192. The drop removes the child's 5 MiB + 8192, leaving 12 MiB split
    // 10/2/0.
    tracker.add_allocation(PID, 0x1000, 10 * MiB, ids[0]);
    tracker.add_allocation(child, 0x1000, 1 * MiB, ids[0]);
    tracker.add_allocation(child, 0x2000, 4 * MiB, ids[1]);
    tracker.add_anon_mmap(child, 0x100000, 8192, ids[2]);
    tracker.add_allocation(other, 0x3000, 2 * MiB, ids[1]);
    // No release has checked the peak yet: the drop must, before subtracting.
    tracker.drop_process(child);
    check();
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 17 * MiB + 8192);
    EXPECT_EQ(values(tracker.peak_memory_usage()), (std::vector<std::uint64_t>{11 * MiB, 6 * MiB, 8192}));
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 12 * MiB);
    EXPECT_EQ(values(tracker.current_memory_usage()), (std::vector<std::uint64_t>{10 * MiB, 2 * MiB, 0}));
    EXPECT_EQ(tracker.allocation_count(child), 0u);
    EXPECT_EQ(tracker.anon_mmaps(child), nullptr);
    EXPECT_EQ(tracker.allocation_count(PID), 1u);
    EXPECT_EQ(tracker.allocation_count(other), 1u);

    // Dropping again, or a process never seen, changes nothing; a later
    // process with the reused pid starts from empty records.
    tracker.drop_process(child);
    // A process that was never tracked is ignored without error.
    tracker.drop_process(ProcessUid{7});
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 12 * MiB);
    // The child's old record at 0x2000 went with the drop, so the reused pid begins with none.
    EXPECT_EQ(tracker.free_allocation(child, 0x2000), std::nullopt);
    tracker.add_allocation(child, 0x2000, 3 * MiB, ids[2]);
    EXPECT_EQ(tracker.free_allocation(child, 0x2000), 3 * MiB);
    EXPECT_EQ(tracker.free_allocation(other, 0x3000), 2 * MiB);
    // No later step exceeded 17 MiB + 8192, so the peak from before the drop remains.
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 17 * MiB + 8192);
}

// A free at an address not recorded, a free in an unknown process and an unmap of a range with no
// mapping all leave the totals and records as they were.
TEST_F(TrackerTest, FreeingAnUnknownAddressChangesNothing) {
    tracker.add_allocation(PID, 0x1000, 1 * MiB, ids[0]);
    EXPECT_EQ(tracker.free_allocation(PID, 0x2000), std::nullopt);
    EXPECT_EQ(tracker.free_allocation(ProcessUid{7}, 0x1000), std::nullopt);
    tracker.free_anon_mmap(PID, 0x100000, 4096);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 1 * MiB);
    EXPECT_EQ(tracker.allocation_count(PID), 1u);
}

TEST_F(TrackerTest, ResetClearsCountsButKeepsIds) {
    tracker.add_allocation(PID, 0x1000, 10 * MiB, ids[0]);
    tracker.add_anon_mmap(ProcessUid{200}, 0x100000, 8192, ids[1]);
    tracker.free_allocation(PID, 0x1000);
    // Reset zeroes the totals and empties the peak snapshot, leaving no slots. The current vector
    // keeps one zero slot per interned id. Per-process records and mappings are dropped, but the
    // interner is kept.
    tracker.reset();
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 0u);
    EXPECT_TRUE(tracker.peak_memory_usage().empty());
    EXPECT_EQ(values(tracker.current_memory_usage()), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(tracker.allocation_count(PID), 0u);
    EXPECT_EQ(tracker.anon_mmaps(ProcessUid{200}), nullptr);
    EXPECT_EQ(tracker.get_callstack_id(stack(2, 1)), ids[1]);
    // The process's map comes back on first use after the reset.
    tracker.add_allocation(PID, 0x1000, 2 * MiB, ids[2]);
    EXPECT_EQ(tracker.free_allocation(PID, 0x1000), 2 * MiB);
}

// Mappings are counted in exact bytes with no MiB rounding. A zero-length mapping adds nothing.
// Unmapping 4096 bytes from offset 2048 of the 8192-byte mapping removes 4096 bytes. It leaves
// 2048 bytes on each side, so two pieces remain.
TEST_F(TrackerTest, MappingsAreCountedExactlyAndCutByUnmapping) {
    tracker.add_anon_mmap(PID, 0x100000, 8192, ids[0]);
    tracker.add_anon_mmap(PID, 0x100000, 0, ids[1]);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 8192u);
    tracker.free_anon_mmap(PID, 0x100000 + 2048, 4096);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 4096u);
    EXPECT_EQ(tracker.current_memory_usage()[ids[0]], 4096u);
    ASSERT_NE(tracker.anon_mmaps(PID), nullptr);
    EXPECT_EQ(tracker.anon_mmaps(PID)->len(), 2u);
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 8192u);
    // Overlapping mappings are all counted.
    tracker.add_anon_mmap(PID, 0x100000, 8192, ids[2]);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 4096u + 8192u);
    // This range covers both 2048-byte pieces and the whole third mapping, so all 12288 bytes are
    // released. The peak stays at 12288.
    tracker.free_anon_mmap(PID, 0x100000, 8192);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 4096u + 8192u);
}

// 2^52 is recorded as 0x7FFFFFFF MiB. Sixteen mappings of 2^60 already sum to 2^64, so by the 17th
// both the global total and stack 0's slot are clamped at UINT64_MAX.
TEST_F(TrackerTest, ArithmeticSaturates) {
    tracker.add_allocation(PID, 0x1000, std::uint64_t{1} << 52, ids[0]);
    for (int i = 0; i < 17; ++i) tracker.add_anon_mmap(PID, 0, std::uint64_t{1} << 60, ids[0]);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), UINT64_MAX);
    EXPECT_EQ(tracker.current_memory_usage()[ids[0]], UINT64_MAX);
    // The records' own sum no longer fits: the consistency check says so.
    tracker.check_if_new_peak();
    try {
        tracker.validate();
        ADD_FAILURE() << "validate passed on saturated totals";
    } catch (const InternalFailure& failure) {
        EXPECT_STREQ(failure.what(), "overflow while summing tracked allocations and mappings");
    }
    // Subtraction clamps at zero, so freeing the block and unmapping every byte brings the
    // saturated totals to 0. The peak keeps UINT64_MAX.
    tracker.free_allocation(PID, 0x1000);
    tracker.free_anon_mmap(PID, 0, UINT64_MAX);
    EXPECT_EQ(tracker.get_current_allocated_bytes(), 0u);
    EXPECT_EQ(tracker.current_memory_usage()[ids[0]], 0u);
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), UINT64_MAX);
    tracker.reset();
}

TEST_F(TrackerTest, ValidateReportsTheMismatchOfASaturatedTotal) {
    // The mappings [0, 2^63) and [2^63, 2^64 - 1) fill a u64 exactly. One more byte truly makes
    // 2^64, but the total clamps at UINT64_MAX. Unmapping 2^63 - 1 then leaves a running total of
    // 2^63, while the remaining records sum to 2^63 + 1. Validate reports this pair.
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    tracker.add_anon_mmap(PID, 0, half, ids[0]);
    tracker.add_anon_mmap(PID, half, half - 1, ids[1]);
    tracker.add_anon_mmap(PID, 0, 1, ids[2]);  // one byte more than a u64 holds
    EXPECT_EQ(tracker.get_current_allocated_bytes(), UINT64_MAX);
    tracker.free_anon_mmap(PID, half, half - 1);
    tracker.check_if_new_peak();
    try {
        tracker.validate();
        ADD_FAILURE() << "validate passed";
    } catch (const InternalFailure& failure) {
        EXPECT_STREQ(failure.what(), "9223372036854775809 != 9223372036854775808");
    }
    tracker.reset();
}

TEST_F(TrackerTest, CombineCallstacksPicksThePeakAndCopiesTheStacks) {
    CallstackCleanup cleanup;
    {
        // Never released: the peak check inside makes the graph show the present.
        tracker.add_allocation(PID, 0x1000, 3 * MiB, ids[0]);
        tracker.add_allocation(PID, 0x2000, 1 * MiB, ids[2]);
        // Passing true selects the peak. The peak check runs inside the call, so the unreleased 4
        // MiB shows up. Results are keyed by call stack, and stack 2, with 0 bytes, is left out.
        auto combined = tracker.combine_callstacks(true, cleanup);
        EXPECT_EQ(tracker.get_peak_allocated_bytes(), 4 * MiB);
        const auto& data = combined.data();
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(data.at(stack(1, 1)), 3 * MiB);
        EXPECT_EQ(data.at(stack(3, 1)), 1 * MiB);
    }
    {
        tracker.free_allocation(PID, 0x1000);
        // Passing false selects current usage. After the 3 MiB free, only stack 3's 1 MiB remains.
        auto current = tracker.combine_callstacks(false, cleanup);
        ASSERT_EQ(current.data().size(), 1u);
        EXPECT_EQ(current.data().at(stack(3, 1)), 1 * MiB);
        // The deferred step holds copies: later changes do not reach it.
        tracker.add_allocation(PID, 0x3000, 9 * MiB, ids[1]);
        EXPECT_EQ(current.data().size(), 1u);
    }
    tracker.reset();
    // After reset both views are empty: the peak snapshot was cleared and every current slot is
    // zero.
    EXPECT_TRUE(tracker.combine_callstacks(true, cleanup).data().empty());
    EXPECT_TRUE(tracker.combine_callstacks(false, cleanup).data().empty());
}

TEST(TrackerSnapshot, PeakSnapshotIsUntouchedByLaterWritesAcrossChunks) {
    Tracker tracker = Tracker::new_(HashingFunctionLocations::new_());
    std::vector<std::uint32_t> ids;
    // Interns 1000 stacks so the usage vectors hold 1000 slots, with slot i given i + 1 bytes.
    for (std::uint64_t f = 0; f < 1000; ++f) ids.push_back(tracker.get_callstack_id(stack(f, 7)));
    for (std::uint64_t i = 0; i < 1000; ++i) tracker.add_allocation(PID, 0x1000 * (i + 1), i + 1, ids[i]);
    // This free takes the snapshot with every block live: slot i holds i + 1, for a total of
    // 500500.
    tracker.free_allocation(PID, 0x1000);  // snapshot at 1..1000
    for (std::uint64_t i = 1; i < 1000; ++i) tracker.free_allocation(PID, 0x1000 * (i + 1));
    // Re-adding 1 byte at every third id writes new current values into slots the snapshot also
    // holds. The snapshot must not see these writes. The 334 bytes stay far below the peak.
    for (std::uint64_t i = 0; i < 1000; i += 3) tracker.add_allocation(PID, 0x1000 * (i + 1), 1, ids[i]);
    const auto& peak = tracker.peak_memory_usage();
    ASSERT_EQ(peak.size(), 1000u);
    for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(peak[i], i + 1) << i;
    EXPECT_EQ(tracker.get_peak_allocated_bytes(), 1000u * 1001u / 2);
    tracker.check_if_new_peak();
    tracker.validate();
}

}  // namespace
