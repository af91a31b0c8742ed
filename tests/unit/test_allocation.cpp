// The interposed allocator and mapping paths, driven directly on this thread
// with the process-wide connection feeding a test channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "memory/allocation.hpp"
#include "memory/api.hpp"
#include "memory/profiler_heap.hpp"
#include "memory/sampled_blocks.hpp"
#include "memory/thread_state.hpp"

namespace alloc = brennovar::memory::allocation;
namespace api = brennovar::memory::api;
namespace sb = brennovar::memory::sampled_blocks;
namespace ts = brennovar::memory::thread_state;
namespace ch = brennovar::util::channel;
namespace lo = brennovar::libc_overrides;

namespace {

// One mebibyte; 1 << 20 fits in int before it is widened to 64 bits.
constexpr std::uint64_t MIB = 1 << 20;

// Labels a scanner case with its address and how many bytes of the table each feed carried, so a
// failure shows which split broke.
std::string fmt_address(std::uint64_t address, std::size_t piece) {
    return "address " + std::to_string(address) + ", fed " + std::to_string(piece) + " bytes at a time";
}

// Each test starts with a fresh update state whose commands go into an unbounded channel held
// here, so the allocation paths, run on the test thread, can be checked by draining the receiver.
class AllocationPaths : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
        // Reinitialized before being started so each test begins with a connection no earlier test
        // has started.
        api::reinitialize_UPDATE_STATE_static();
        api::UPDATE_STATE->start_with_sender(std::move(tx));
        receiver = std::move(rx);
        // Tracking begins with the sample point far away, so a request is sampled only where a
        // test calls next_request_sampled.
        no_sample_for_a_while();
    }
    void TearDown() override {
        // Reset to not tracking so later allocations on this thread take the untracked path.
        ts::THREAD_STATE = ts::ThreadState::not_tracking();
        api::reinitialize_UPDATE_STATE_static();  // a fresh, not started connection for other tests
    }

    // Everything sent so far, registrations left out.
    std::vector<api::TrackingCommandEnum> sent() {
        // Drains what is queued now without waiting; calling it also discards earlier commands,
        // which tests use before the step they check.
        std::vector<api::TrackingCommandEnum> out;
        while (auto c = receiver.try_recv()) {
            // Callstack registrations are dropped so only add and remove commands are compared.
            if (c->get_if<api::RegisterCallstackCommand>()) continue;
            out.push_back(std::move(*c));
        }
        return out;
    }

    // The next non-empty request holds a sample point.
    void next_request_sampled() { ts::THREAD_STATE = ts::ThreadState::tracking(0); }
    // The next sample point lies far beyond what a test requests.
    void no_sample_for_a_while() { ts::THREAD_STATE = ts::ThreadState::tracking(FAR); }

    // Far beyond any request here: after an unsampled 100-byte request the state is tracking(FAR -
    // 100), so the countdown falls by the bytes requested.
    static constexpr std::uint32_t FAR = 1u << 30;

    ch::Receiver<api::TrackingCommandEnum> receiver;
};

// The one command sent, which must be a C (a copy: the list is a temporary).
template <class C>
C only(const std::vector<api::TrackingCommandEnum>& commands) {
    // EXPECT_EQ records a wrong count but goes on; the throw ends the test when the first command
    // is missing or of another kind, and gtest reports the exception as a failure.
    EXPECT_EQ(commands.size(), 1u);
    const C* c = commands.empty() ? nullptr : commands[0].get_if<C>();
    if (!c) throw std::runtime_error("unexpected command");
    return *c;
}

// A sampled block is the C library's block of the size asked for: a larger one
// would sit where the program's heap would not have put it.
constexpr std::size_t PLAIN_USABLE_LIMIT = 1024;

// A sample point of 0 makes this 100-byte request sampled; a usable size below 1024 shows the
// block was not enlarged.
TEST_F(AllocationPaths, SampledMallocKeepsItsSizeAndItsFreeIsReported) {
    next_request_sampled();
    void* p = alloc::malloc_impl(100);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(malloc_usable_size(p), PLAIN_USABLE_LIMIT);
    const auto add = only<api::AddAllocationCommand>(sent());
    EXPECT_EQ(add.address, reinterpret_cast<std::uintptr_t>(p));
    EXPECT_EQ(add.size, ts::sample_charge(100)) << "what the request stands for, not its size";
    EXPECT_EQ(add.pid.as_u32(), static_cast<std::uint32_t>(::getpid()));
    // Taking a sample leaves the thread tracking rather than suspended.
    EXPECT_EQ(ts::THREAD_STATE.variant, ts::ThreadState::Variant::Tracking);
    alloc::free_impl(p);
    // Freeing a sampled block reports its address once.
    EXPECT_EQ(only<api::RemoveAllocationCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(p));
}

// An unsampled allocation, its free and a free of null send nothing; only the request size comes
// off the countdown, FAR down to FAR - 100, and the free gives nothing back.
TEST_F(AllocationPaths, UnsampledSmallBlocksSendNothing) {
    void* p = alloc::malloc_impl(100);
    alloc::free_impl(p);
    alloc::free_impl(nullptr);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ts::THREAD_STATE, ts::ThreadState::tracking(FAR - 100));
}

// Releases by free and by realloc to size 0 send no remove for blocks that were never sampled;
// realloc to 0 returns null.
TEST_F(AllocationPaths, LargeUnsampledReleasesSendNothing) {
    void* p = alloc::malloc_impl(20000);  // not sampled, though large enough to have been
    void* q = alloc::malloc_impl(300000);
    EXPECT_TRUE(sent().empty());
    alloc::free_impl(q);
    p = alloc::realloc_impl(p, 40000);
    EXPECT_EQ(alloc::realloc_impl(p, 0), nullptr);
    EXPECT_TRUE(sent().empty());
}

// The sample is taken with the countdown at 0, which is then pushed far off so the moved block is
// not sampled again.
TEST_F(AllocationPaths, SampledBlockMovedByReallocIsRemovedOnce) {
    next_request_sampled();
    void* p = alloc::malloc_impl(20000);
    const auto old_address = only<api::AddAllocationCommand>(sent()).address;
    no_sample_for_a_while();
    void* q = alloc::realloc_impl(p, 600000);
    ASSERT_NE(q, nullptr);
    // Moving a sampled block reports the old address as removed.
    EXPECT_EQ(only<api::RemoveAllocationCommand>(sent()).address, old_address);
    alloc::free_impl(q);
    EXPECT_TRUE(sent().empty()) << "the block at the new address was never sampled";
}

TEST_F(AllocationPaths, SampledBlockReleasedOnAnUntrackedThreadIsForgotten) {
    next_request_sampled();
    void* p = alloc::malloc_impl(100);
    no_sample_for_a_while();
    (void)sent();
    // sb::size counts recorded sampled blocks; the free on another thread must drop one of them
    // even though that thread sends nothing.
    const std::size_t recorded = sb::size();
    std::thread([p] { alloc::free_impl(p); }).join();  // that thread does not track: nothing is sent
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sb::size(), recorded - 1);
    void* again = alloc::malloc_impl(100000);  // may well get the same address back, unsampled
    alloc::free_impl(again);
    // A new block at the old address must not produce a remove for the forgotten record.
    EXPECT_TRUE(sent().empty());
}

TEST_F(AllocationPaths, FailedSampledRequestSendsNoAddAndKeepsErrno) {
    next_request_sampled();
    errno = 0;
    // 2^62 bytes cannot be obtained, so the request fails with ENOMEM even though it was chosen
    // for sampling, and no add is sent.
    void* p = alloc::malloc_impl(std::size_t{1} << 62);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(sent().empty());
    next_request_sampled();
    // Each factor is 2^40; their product does not fit in 64 bits, and the call must still fail
    // without an add.
    EXPECT_EQ(alloc::calloc_impl(std::size_t{1} << 40, std::size_t{1} << 40), nullptr) << "saturated product";
    EXPECT_TRUE(sent().empty());
}

TEST_F(AllocationPaths, SampledCallocKeepsItsSizeAndIsZeroed) {
    next_request_sampled();
    // 4 elements of 100 bytes: all 400 bytes checked below must be zero.
    auto* p = static_cast<unsigned char*>(alloc::calloc_impl(4, 100));
    ASSERT_NE(p, nullptr);
    ASSERT_LT(malloc_usable_size(p), PLAIN_USABLE_LIMIT);
    for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(only<api::AddAllocationCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(p));
    alloc::free_impl(p);
}

TEST_F(AllocationPaths, PosixMemalign) {
    next_request_sampled();
    void* p = nullptr;
    EXPECT_EQ(alloc::posix_memalign_impl(&p, 64, 100), 0);
    ASSERT_NE(p, nullptr);
    // The returned block must honor the 64-byte alignment.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_LT(malloc_usable_size(p), PLAIN_USABLE_LIMIT);
    EXPECT_EQ(only<api::AddAllocationCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(p));
    alloc::free_impl(p);
    (void)sent();

    void* q = reinterpret_cast<void*>(1);
    // 24 is not a power of two, so the call fails with EINVAL.
    EXPECT_EQ(alloc::posix_memalign_impl(&q, 24, 100), EINVAL);
    EXPECT_EQ(q, reinterpret_cast<void*>(1)) << "nothing stored on a rejected alignment";
    void* z = reinterpret_cast<void*>(1);
    // A size of 0 succeeds and stores a pointer that std::free accepts.
    EXPECT_EQ(alloc::posix_memalign_impl(&z, 64, 0), 0);
    std::free(z);  // null or a minimal block, either is fine
    EXPECT_TRUE(sent().empty());
}

TEST_F(AllocationPaths, Mappings) {
    // A marker value: finding it unchanged after a successful mmap_impl shows the call leaves
    // errno alone.
    errno = 77;
    void* anon = lo::mmap_impl(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anon, MAP_FAILED);
    EXPECT_EQ(errno, 77);
    const auto add = only<api::AddMmapCommand>(sent());
    EXPECT_EQ(add.address, reinterpret_cast<std::uintptr_t>(anon));
    // The command carries the length asked for, 10000, not a page-rounded one.
    EXPECT_EQ(add.size, 10000u);
    EXPECT_EQ(lo::munmap_impl(anon, 10000), 0);
    const auto remove = only<api::RemoveMmapCommand>(sent());
    EXPECT_EQ(remove.address, reinterpret_cast<std::uintptr_t>(anon));
    EXPECT_EQ(remove.size, 10000u);

    // A zero-length mapping fails with EINVAL and sends nothing.
    EXPECT_EQ(lo::mmap_impl(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(sent().empty());

    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A private read-only mapping of the test's own executable serves as a file-backed mapping.
    void* file = lo::mmap_impl(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(file, MAP_FAILED);
    EXPECT_TRUE(sent().empty()) << "file-backed mappings are not added";
    lo::munmap_impl(file, 4096);
    // Unmapping is reported even for a range that was never added.
    EXPECT_EQ(only<api::RemoveMmapCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(file));
}

TEST_F(AllocationPaths, UntrackedAndSuspendedThreadsSendNothing) {
    // Both the untracked and the suspended state are tried; the 5 MiB request and the mapping must
    // leave either state as it was.
    for (auto state : {ts::ThreadState::not_tracking(), ts::ThreadState::temporarily_not_tracking(MIB - 1, 0)}) {
        ts::THREAD_STATE = state;
        void* p = alloc::malloc_impl(5 * MIB);
        alloc::free_impl(p);
        void* m = lo::mmap_impl(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        lo::munmap_impl(m, 8192);
        EXPECT_TRUE(sent().empty()) << state.debug();
        EXPECT_EQ(ts::THREAD_STATE, state) << "sizes are not counted";
    }
}

// What the profiler itself asks for on a program's thread, under a guard, never
// enters the C library's heap; the program's own requests always do.
TEST_F(AllocationPaths, GuardedRequestsStayOutOfTheProgramsHeap) {
    // Allocated before the guard, so it comes from the C library's heap.
    void* program_block = alloc::malloc_impl(300);
    {
        // While the guard lives, every allocation function called here must return a block that
        // profiler_heap owns.
        auto guard = ts::prevent_tracking();
        void* small = alloc::malloc_impl(100);
        void* large = alloc::malloc_impl(300000);
        void* zeroed = alloc::calloc_impl(10, 10);
        void* grown = alloc::realloc_impl(nullptr, 5000);
        void* aligned = alloc::aligned_alloc_impl(256, 256);
        void* posix = nullptr;
        ASSERT_EQ(alloc::posix_memalign_impl(&posix, 64, 64), 0);
        for (void* p : {small, large, zeroed, grown, aligned, posix}) {
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(brennovar::memory::profiler_heap::owns(p)) << p;
        }
        // calloc through the profiler heap must still zero the block; byte 99 is the last of the
        // 10 by 10.
        EXPECT_EQ(static_cast<unsigned char*>(zeroed)[99], 0);
        grown = alloc::realloc_impl(grown, 9000);
        EXPECT_TRUE(brennovar::memory::profiler_heap::owns(grown));
        // A block of the program resized or released by the profiler stays the C library's.
        program_block = alloc::realloc_impl(program_block, 600);
        EXPECT_FALSE(brennovar::memory::profiler_heap::owns(program_block));
        for (void* p : {small, large, zeroed, grown, aligned, posix}) alloc::free_impl(p);
    }
    // Released on the program's thread after the guard, as the program's memory may be.
    void* after = alloc::malloc_impl(100);
    EXPECT_FALSE(brennovar::memory::profiler_heap::owns(after));
    alloc::free_impl(after);
    alloc::free_impl(program_block);
    // Nothing is sent: the countdown was far off, and guarded requests are not reported.
    EXPECT_TRUE(sent().empty());
}

// Each resize of an anonymous mapping is reported as a remove of the old range followed by an add
// of the new one, for private and shared mappings alike.
TEST_F(AllocationPaths, ResizedMappings) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (int flags : {MAP_PRIVATE | MAP_ANONYMOUS, MAP_SHARED | MAP_ANONYMOUS}) {
        SCOPED_TRACE(flags);
        void* m = lo::mmap_impl(nullptr, 4 * page, PROT_READ | PROT_WRITE, flags, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        // Drains the add for the new mapping so only the resize's commands are counted below.
        sent();
        // Marker checked after a successful mremap_impl, as in Mappings.
        errno = 77;
        void* grown = lo::mremap_impl(m, 4 * page, 64 * page, MREMAP_MAYMOVE, nullptr);
        ASSERT_NE(grown, MAP_FAILED);
        EXPECT_EQ(errno, 77);
        auto commands = sent();
        ASSERT_EQ(commands.size(), 2u);
        const auto* removed = commands[0].get_if<api::RemoveMmapCommand>();
        const auto* added = commands[1].get_if<api::AddMmapCommand>();
        ASSERT_TRUE(removed && added) << "the old range goes before the new one comes";
        EXPECT_EQ(removed->address, reinterpret_cast<std::uintptr_t>(m));
        EXPECT_EQ(removed->size, 4 * page);
        EXPECT_EQ(added->address, reinterpret_cast<std::uintptr_t>(grown));
        EXPECT_EQ(added->size, 64 * page);

        // Shrinking without flags keeps the address: 64 pages removed, 2 pages added.
        void* shrunk = lo::mremap_impl(grown, 64 * page, 2 * page, 0, nullptr);
        ASSERT_EQ(shrunk, grown);
        commands = sent();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0].get_if<api::RemoveMmapCommand>()->size, 64 * page);
        EXPECT_EQ(commands[1].get_if<api::AddMmapCommand>()->size, 2 * page);

        // Growing in place without leave to move fails where the next pages are taken: the mapping
        // is still there, and still counted.
        void* blocker = ::mmap(static_cast<char*>(shrunk) + 2 * page, page, PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping, so when the page
        // after the mapping is already taken this part is skipped.
        if (blocker != MAP_FAILED) {
            EXPECT_EQ(lo::mremap_impl(shrunk, 2 * page, 8 * page, 0, nullptr), MAP_FAILED);
            EXPECT_EQ(errno, ENOMEM);
            commands = sent();
            ASSERT_EQ(commands.size(), 2u);
            // The failed grow still sends a remove and an add, and the add puts back the unchanged
            // 2-page range at the same address.
            EXPECT_EQ(commands[1].get_if<api::AddMmapCommand>()->address, reinterpret_cast<std::uintptr_t>(shrunk));
            EXPECT_EQ(commands[1].get_if<api::AddMmapCommand>()->size, 2 * page);
            ::munmap(blocker, page);
        }
        ::munmap(shrunk, 2 * page);
    }

    // A file mapping that is resized is only removed, never added.
    char path[] = "/tmp/brennovar-mremap-XXXXXX";
    // The file is unlinked at once but stays open, and is sized to 8 pages so a mapping grown to 8
    // pages lies within it.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(8 * page)), 0);
    void* file = ::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(file, MAP_FAILED);
    void* file_grown = lo::mremap_impl(file, 2 * page, 8 * page, MREMAP_MAYMOVE, nullptr);
    ASSERT_NE(file_grown, MAP_FAILED);
    // Only the remove is sent for the file mapping, with its old address.
    EXPECT_EQ(only<api::RemoveMmapCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(file));
    ::munmap(file_grown, 8 * page);

    // On an untracked thread, resizing an anonymous mapping sends nothing.
    ts::THREAD_STATE = ts::ThreadState::not_tracking();
    void* quiet = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* quiet_grown = lo::mremap_impl(quiet, page, 4 * page, MREMAP_MAYMOVE, nullptr);
    EXPECT_NE(quiet_grown, MAP_FAILED);
    EXPECT_TRUE(sent().empty());
    ::munmap(quiet_grown, 4 * page);
}

// Each case is fed in pieces of 1 byte, 7 bytes and the whole table, so a line split across feeds
// must parse like a whole one.
TEST(MapsScanner, FindsTheMappingThatHoldsTheAddress) {
    // Lines in the format of /proc/self/maps: file, heap, shared and private anonymous, memfd, a
    // path that only starts like the zero device, huge pages and stack.
    const std::string maps =
        "55d0c0a00000-55d0c0a21000 r--p 00000000 fe:01 1234567                    /usr/bin/python3.10\n"
        "55d0c1000000-55d0c1200000 rw-p 00000000 00:00 0                          [heap]\n"
        "7f0000000000-7f0000100000 rw-s 00000000 00:01 4096                       /dev/zero (deleted)\n"
        "7f0000100000-7f0000200000 rw-p 00000000 00:00 0 \n"
        "7f0000200000-7f0000300000 rw-s 00000000 00:05 77                         /memfd:buffer (deleted)\n"
        "7f0000300000-7f0000400000 r--p 00000000 fe:01 99                         /dev/zero (deleted)x\n"
        "7f0000400000-7f0000600000 rw-s 00000000 00:0f 1234                       /anon_hugepage (deleted)\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n";
    struct Case {
        std::uint64_t address;
        bool found, anonymous;
    };
    const Case cases[] = {
        {0x55d0c0a00000, true, false},  // executable file
        {0x55d0c1000010, true, true},   // heap
        {0x7f0000000000, true, true},   // shared anonymous
        {0x7f00000fffff, true, true},
        {0x7f0000100000, true, true},   // private anonymous, no path
        {0x7f0000200000, true, false},  // memfd: a file
        {0x7f0000300000, true, false},  // only the zero device itself counts
        {0x7f0000400000, true, true},   // shared anonymous huge pages
        {0x7ffd00000100, true, true},
        {0x7ffd00021000, false, false},  // end is exclusive
        {0x1000, false, false},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, maps.size()}) {
            SCOPED_TRACE(fmt_address(c.address, piece));
            lo::MapsScanner scanner(c.address);
            // Feeding stops once the scanner reports a find.
            for (std::size_t i = 0; i < maps.size() && !scanner.found(); i += piece)
                scanner.feed(std::string_view(maps).substr(i, piece));
            EXPECT_EQ(scanner.found(), c.found);
            EXPECT_EQ(scanner.anonymous(), c.anonymous);
        }
    }
    // The live table agrees for a mapping of each kind.
    void* anon = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_TRUE(lo::is_anonymous_mapping(reinterpret_cast<std::uintptr_t>(anon)));
    ::munmap(anon, 4096);
    // The address of open lies in the C library's code, which is a file mapping.
    EXPECT_FALSE(lo::is_anonymous_mapping(reinterpret_cast<std::uintptr_t>(&::open)));
}

// The usable size answers for the C library's blocks, heap and mapped, as the
// C library itself does (also before its function is found), and for the
// profiler threads' blocks by address.
TEST(UsableSize, CLibraryAndProfilerBlocks) {
    // Sizes from 1 byte to 1 MiB; the three ways of reading the C library's usable size must all
    // match malloc_usable_size.
    for (std::size_t size : {1ul, 24ul, 1000ul, 20000ul, 200000ul, 1ul << 20}) {
        SCOPED_TRACE(size);
        void* p = __libc_malloc(size);
        EXPECT_EQ(alloc::usable_size_from_header(p), malloc_usable_size(p));
        EXPECT_EQ(alloc::libc_usable_size(p), malloc_usable_size(p));
        EXPECT_EQ(alloc::usable_size_impl(p), malloc_usable_size(p));
        __libc_free(p);
        // A profiler-heap block is answered with that heap's own usable size, which is at least
        // the size asked for.
        void* q = brennovar::memory::profiler_heap::allocate(size);
        EXPECT_EQ(alloc::usable_size_impl(q), brennovar::memory::profiler_heap::usable_size(q));
        EXPECT_GE(alloc::usable_size_impl(q), size);
        brennovar::memory::profiler_heap::release(q);
    }
    // A null pointer gives 0.
    EXPECT_EQ(alloc::usable_size_impl(nullptr), 0u);
}

}  // namespace
