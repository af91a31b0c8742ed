// The interposed allocator and mapping paths, driven directly on this thread
// with the process-wide connection feeding a test channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "memory/allocation.hpp"
#include "memory/api.hpp"
#include "memory/thread_state.hpp"

namespace alloc = brennovar::memory::allocation;
namespace api = brennovar::memory::api;
namespace ts = brennovar::memory::thread_state;
namespace ch = brennovar::util::channel;
namespace lo = brennovar::libc_overrides;

namespace {

constexpr std::uint64_t MIB = 1 << 20;

class AllocationPaths : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = ch::unbounded<api::TrackingCommandEnum>();
        api::reinitialize_UPDATE_STATE_static();
        api::UPDATE_STATE->start_with_sender(std::move(tx));
        receiver = std::move(rx);
        ts::THREAD_STATE = ts::ThreadState::tracking(0);
    }
    void TearDown() override {
        ts::THREAD_STATE = ts::ThreadState::not_tracking();
        api::reinitialize_UPDATE_STATE_static();  // a fresh, not started connection for other tests
    }

    // Everything sent so far, registrations left out.
    std::vector<api::TrackingCommandEnum> sent() {
        std::vector<api::TrackingCommandEnum> out;
        while (auto c = receiver.try_recv()) {
            if (c->get_if<api::RegisterCallstackCommand>()) continue;
            out.push_back(std::move(*c));
        }
        return out;
    }

    // Puts the thread's counter just below the threshold, so the next request is sampled.
    void next_request_sampled() { ts::THREAD_STATE = ts::ThreadState::tracking(MIB - 1); }

    ch::Receiver<api::TrackingCommandEnum> receiver;
};

// The one command sent, which must be a C (a copy: the list is a temporary).
template <class C>
C only(const std::vector<api::TrackingCommandEnum>& commands) {
    EXPECT_EQ(commands.size(), 1u);
    const C* c = commands.empty() ? nullptr : commands[0].get_if<C>();
    if (!c) throw std::runtime_error("unexpected command");
    return *c;
}

TEST_F(AllocationPaths, SampledMallocIsRaisedAndItsFreeReported) {
    next_request_sampled();
    void* p = alloc::malloc_impl(100);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(malloc_usable_size(p), alloc::MINIMUM_SAMPLED_SIZE);
    const auto add = only<api::AddAllocationCommand>(sent());
    EXPECT_EQ(add.address, reinterpret_cast<std::uintptr_t>(p));
    EXPECT_EQ(add.size, MIB - 1 + 100) << "the accumulated count, not the request";
    EXPECT_EQ(add.pid.as_u32(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(ts::THREAD_STATE, ts::ThreadState::tracking(0));
    alloc::free_impl(p);
    EXPECT_EQ(only<api::RemoveAllocationCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(p));
}

TEST_F(AllocationPaths, UnsampledSmallBlocksSendNothing) {
    void* p = alloc::malloc_impl(100);
    alloc::free_impl(p);
    alloc::free_impl(nullptr);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ts::THREAD_STATE, ts::ThreadState::tracking(100));
}

TEST_F(AllocationPaths, LargeUnsampledReleaseIsReported) {
    void* p = alloc::malloc_impl(20000);  // not sampled, but large enough to look sampled
    EXPECT_TRUE(sent().empty());
    void* q = alloc::realloc_impl(p, 0);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(only<api::RemoveAllocationCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(p));
}

TEST_F(AllocationPaths, FailedSampledRequestSendsNoAddAndKeepsErrno) {
    next_request_sampled();
    errno = 0;
    void* p = alloc::malloc_impl(std::size_t{1} << 62);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(sent().empty());
    next_request_sampled();
    EXPECT_EQ(alloc::calloc_impl(std::size_t{1} << 40, std::size_t{1} << 40), nullptr) << "saturated product";
    EXPECT_TRUE(sent().empty());
}

TEST_F(AllocationPaths, SampledCallocIsRaisedAndZeroed) {
    next_request_sampled();
    auto* p = static_cast<unsigned char*>(alloc::calloc_impl(4, 1000));
    ASSERT_NE(p, nullptr);
    ASSERT_GE(malloc_usable_size(p), alloc::MINIMUM_SAMPLED_SIZE);
    for (std::size_t i = 0; i < alloc::MINIMUM_SAMPLED_SIZE; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(only<api::AddAllocationCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(p));
    alloc::free_impl(p);
}

TEST_F(AllocationPaths, PosixMemalign) {
    next_request_sampled();
    void* p = nullptr;
    EXPECT_EQ(alloc::posix_memalign_impl(&p, 64, 100), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_GE(malloc_usable_size(p), alloc::MINIMUM_SAMPLED_SIZE);
    EXPECT_EQ(only<api::AddAllocationCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(p));
    alloc::free_impl(p);
    (void)sent();

    void* q = reinterpret_cast<void*>(1);
    EXPECT_EQ(alloc::posix_memalign_impl(&q, 24, 100), EINVAL);
    EXPECT_EQ(q, reinterpret_cast<void*>(1)) << "nothing stored on a rejected alignment";
    void* z = reinterpret_cast<void*>(1);
    EXPECT_EQ(alloc::posix_memalign_impl(&z, 64, 0), 0);
    std::free(z);  // null or a minimal block, either is fine
    EXPECT_TRUE(sent().empty());
}

TEST_F(AllocationPaths, Mappings) {
    errno = 77;
    void* anon = lo::mmap_impl(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anon, MAP_FAILED);
    EXPECT_EQ(errno, 77);
    const auto add = only<api::AddMmapCommand>(sent());
    EXPECT_EQ(add.address, reinterpret_cast<std::uintptr_t>(anon));
    EXPECT_EQ(add.size, 10000u);
    EXPECT_EQ(lo::munmap_impl(anon, 10000), 0);
    const auto remove = only<api::RemoveMmapCommand>(sent());
    EXPECT_EQ(remove.address, reinterpret_cast<std::uintptr_t>(anon));
    EXPECT_EQ(remove.size, 10000u);

    EXPECT_EQ(lo::mmap_impl(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(sent().empty());

    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* file = lo::mmap_impl(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(file, MAP_FAILED);
    EXPECT_TRUE(sent().empty()) << "file-backed mappings are not added";
    lo::munmap_impl(file, 4096);
    EXPECT_EQ(only<api::RemoveMmapCommand>(sent()).address, reinterpret_cast<std::uintptr_t>(file));
}

TEST_F(AllocationPaths, UntrackedAndSuspendedThreadsSendNothing) {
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

}  // namespace
