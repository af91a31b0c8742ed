// The per-thread stack mirror, its registry and the process-memory reader,
// driven with hand-made frame objects (only the fields the mirror reads).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <pthread.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "performance/linux.hpp"
#include "python/thread_stack.hpp"

namespace {

using brennovar::memory::memorytracking::CallSiteId;
using brennovar::memory::memorytracking::Callstack;
using brennovar::memory::memorytracking::FunctionId;
using brennovar::memory::memorytracking::LineNumberInfo;
using brennovar::python::CurrentPythonFrames;
using brennovar::python::MemoryReader;
using brennovar::python::THREAD_STACK_CAPACITY;
using brennovar::python::ThreadStack;
using brennovar::python::ThreadStackHandle;

// Frames whose code objects carry a first line; frame i stands for a function
// with id 100 + i defined at line 10 + i.
class Frames {
public:
    PyFrameObject* make(std::int32_t first_line, PyFrameObject* back, int lasti = 0) {
        auto code = std::make_unique<PyCodeObject>();
        code->co_firstlineno = first_line;
        auto frame = std::make_unique<PyFrameObject>();
        frame->f_code = code.get();
        frame->f_back = back;
        frame->f_lasti = lasti;
        PyFrameObject* raw = frame.get();
        codes_.push_back(std::move(code));
        frames_.push_back(std::move(frame));
        return raw;
    }

private:
    std::deque<std::unique_ptr<PyCodeObject>> codes_;
    std::deque<std::unique_ptr<PyFrameObject>> frames_;
};

MemoryReader reader() {
    auto r = MemoryReader::new_();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

CallSiteId site(std::uint64_t id, std::int32_t position) {
    return CallSiteId{FunctionId(id), LineNumberInfo::bytecode_index(position)};
}

// Pushes `depth` nested frames, each caller at instruction 1000 + its depth.
std::vector<PyFrameObject*> push_chain(Frames& frames, ThreadStack& stack, std::size_t depth,
                                       PyThreadState* tstate = nullptr) {
    std::vector<PyFrameObject*> chain;
    PyFrameObject* parent = nullptr;
    for (std::size_t i = 0; i < depth; ++i) {
        if (parent) parent->f_lasti = static_cast<int>(1000 + i - 1);
        PyFrameObject* f = frames.make(static_cast<std::int32_t>(10 + i), parent);
        EXPECT_EQ(stack.push(f, parent, FunctionId(100 + i), tstate), i == 0);
        chain.push_back(f);
        parent = f;
    }
    return chain;
}

TEST(ThreadStack, PushPopKeepsCallerPositionsAndLivePosition) {
    Frames frames;
    auto stack = std::make_unique<ThreadStack>();
    auto r = reader();
    EXPECT_EQ(stack->get_callstack(r), std::nullopt);
    EXPECT_EQ(stack->current_function_id(), std::nullopt);

    auto chain = push_chain(frames, *stack, 3);
    chain[2]->f_lasti = 7;
    EXPECT_EQ(stack->get_callstack(r)->calls, (std::vector{site(100, 1000), site(101, 1001), site(102, 7)}));
    EXPECT_EQ(stack->current_function_id(), FunctionId(102));

    // The live position follows the top frame as it runs.
    chain[2]->f_lasti = 9;
    EXPECT_EQ(stack->get_current_bytecode_index(r), 9);

    // Popping hands the live position back to the caller.
    EXPECT_FALSE(stack->pop(chain[1]));
    chain[1]->f_lasti = 1003;
    EXPECT_EQ(stack->get_callstack(r)->calls, (std::vector{site(100, 1000), site(101, 1003)}));
    EXPECT_FALSE(stack->pop(chain[0]));
    EXPECT_TRUE(stack->pop(nullptr));
    EXPECT_EQ(stack->get_callstack(r), std::nullopt);
    EXPECT_EQ(stack->depth(), 0);

    // The first frame after a frame without a parent starts at its first line.
    PyFrameObject* fresh = frames.make(-5, nullptr, 3);
    EXPECT_TRUE(stack->push(fresh, nullptr, FunctionId(7)));
    EXPECT_TRUE(stack->pop(nullptr));
}

TEST(ThreadStack, DepthAroundCapacity) {
    struct Case {
        std::size_t depth;
        std::size_t sites;
        bool live_top;
    };
    for (Case c : {Case{1, 1, true}, Case{1999, 1999, true}, Case{2000, 2000, true}, Case{2001, 2000, false},
                   Case{2500, 2000, false}}) {
        Frames frames;
        auto stack = std::make_unique<ThreadStack>();
        auto chain = push_chain(frames, *stack, c.depth);
        chain.back()->f_lasti = 55;
        auto r = reader();
        auto calls = stack->get_callstack(r)->calls;
        ASSERT_EQ(calls.size(), c.sites) << c.depth;
        if (c.depth > 1) {
            EXPECT_EQ(calls.front(), site(100, 1000)) << c.depth;
        }
        if (c.live_top) {
            EXPECT_EQ(calls.back(), site(100 + c.depth - 1, 55)) << c.depth;
            EXPECT_EQ(stack->current_function_id(), FunctionId(100 + c.depth - 1)) << c.depth;
        } else {
            // Every outermost frame shows the call it is making.
            EXPECT_EQ(calls.back(), site(100 + 1999, 1000 + 1999)) << c.depth;
            EXPECT_EQ(stack->current_function_id(), std::nullopt) << c.depth;
        }
        // The live position is still tracked beyond the capacity.
        EXPECT_EQ(stack->get_current_bytecode_index(r), 55) << c.depth;
        for (std::size_t i = c.depth; i-- > 0;) {
            EXPECT_EQ(stack->pop(i ? chain[i - 1] : nullptr), i == 0);
        }
    }
}

// Frames above the last slot are entered without a pop to follow: the
// thread's current frame tells readers what still runs there.
TEST(ThreadStack, ReturnsBeyondCapacityGoUnseen) {
    Frames frames;
    auto stack = std::make_unique<ThreadStack>();
    auto tstate = std::make_unique<PyThreadState>();
    auto chain = push_chain(frames, *stack, THREAD_STACK_CAPACITY, tstate.get());
    PyFrameObject* last = chain.back();
    last->f_lasti = 1999 + 1000;
    PyFrameObject* top = last;
    for (int i = 0; i < 300; ++i) {
        top = frames.make(5000 + i, top, 40 + i);
        stack->push_beyond_capacity(top, top->f_back);
    }
    tstate->frame = top;
    auto r = reader();
    auto calls = stack->get_callstack(r)->calls;
    ASSERT_EQ(calls.size(), THREAD_STACK_CAPACITY);
    EXPECT_EQ(calls.back(), site(100 + 1999, 1000 + 1999));
    EXPECT_EQ(stack->get_current_bytecode_index(r), 40 + 299);

    // All of them have returned: the last slot's frame runs again, live.
    tstate->frame = last;
    last->f_lasti = 77;
    calls = stack->get_callstack(r)->calls;
    ASSERT_EQ(calls.size(), THREAD_STACK_CAPACITY);
    EXPECT_EQ(calls.back(), site(100 + 1999, 77));
    EXPECT_EQ(stack->get_current_bytecode_index(r), 77);

    // Its next call settles the depth and records where it calls from.
    last->f_lasti = 1234;
    PyFrameObject* next = frames.make(9000, last, 3);
    stack->push_beyond_capacity(next, last);
    tstate->frame = next;
    EXPECT_EQ(stack->depth(), THREAD_STACK_CAPACITY + 1);
    calls = stack->get_callstack(r)->calls;
    EXPECT_EQ(calls.back(), site(100 + 1999, 1234));
    EXPECT_EQ(stack->get_current_bytecode_index(r), 3);

    // The last slot's frame returns: everything above it has ended.
    EXPECT_FALSE(stack->pop_to(THREAD_STACK_CAPACITY - 1, chain[1998]));
    EXPECT_EQ(stack->depth(), THREAD_STACK_CAPACITY - 1);
    chain[1998]->f_lasti = 88;
    calls = stack->get_callstack(r)->calls;
    ASSERT_EQ(calls.size(), THREAD_STACK_CAPACITY - 1);
    EXPECT_EQ(calls.back(), site(100 + 1998, 88));
    EXPECT_TRUE(stack->pop_to(0, nullptr));
    EXPECT_EQ(stack->get_callstack(r), std::nullopt);
}

// A fork deep in a recursion: the child's mirror holds what still runs, not
// the upper bound left by returns that went unseen.
TEST(ThreadStack, RebuildCountsWhatStillRunsBeyondCapacity) {
    Frames frames;
    auto stack = std::make_unique<ThreadStack>();
    auto chain = push_chain(frames, *stack, THREAD_STACK_CAPACITY);
    chain.back()->f_lasti = 1000 + 1999;
    for (int i = 0; i < 300; ++i) {
        chain.push_back(frames.make(5000 + i, chain.back(), 40 + i));
        stack->push_beyond_capacity(chain.back(), chain.back()->f_back);
    }
    stack->rebuild(chain[THREAD_STACK_CAPACITY + 99], nullptr, [](PyFrameObject* f) {
        return FunctionId(static_cast<std::uint64_t>(f->f_code->co_firstlineno));
    });
    EXPECT_EQ(stack->depth(), THREAD_STACK_CAPACITY + 100);
    auto r = reader();
    auto calls = stack->get_callstack(r)->calls;
    ASSERT_EQ(calls.size(), THREAD_STACK_CAPACITY);
    EXPECT_EQ(calls.front(), site(10, 1000));
    EXPECT_EQ(calls.back(), site(10 + 1999, 1000 + 1999));
}

TEST(ThreadStack, PopToNeverRaisesTheDepth) {
    Frames frames;
    auto stack = std::make_unique<ThreadStack>();
    auto chain = push_chain(frames, *stack, 5);
    // A frame that thinks itself deeper than the mirror (after a fork).
    EXPECT_FALSE(stack->pop_to(9, chain[3]));
    EXPECT_EQ(stack->depth(), 4);
    EXPECT_FALSE(stack->pop_to(2, chain[1]));
    EXPECT_EQ(stack->depth(), 2);
    stack->reset();
    EXPECT_FALSE(stack->pop_to(0, nullptr));
    EXPECT_EQ(stack->depth(), 0);
}

TEST(ThreadStack, FrameWithoutParentLeavesPlaceholderBelow) {
    Frames frames;
    auto stack = std::make_unique<ThreadStack>();
    PyFrameObject* outer = frames.make(42, nullptr, 500);
    stack->push(outer, nullptr, FunctionId(1));
    PyFrameObject* detached = frames.make(60, nullptr, 4);
    EXPECT_FALSE(stack->push(detached, nullptr, FunctionId(2)));
    auto r = reader();
    EXPECT_EQ(stack->get_callstack(r)->calls, (std::vector{site(1, 42), site(2, 4)}));
    // Its pop keeps the pointer on the detached frame.
    EXPECT_FALSE(stack->pop(nullptr));
    EXPECT_EQ(stack->get_current_bytecode_index(r), 4);
}

TEST(ThreadStack, DepthSaturatesAndNeverUnderflows) {
    Frames frames;
    auto stack = std::make_unique<ThreadStack>();
    PyFrameObject* f = frames.make(1, nullptr);
    for (int i = 0; i < 65536 + 10; ++i) stack->push(f, f, FunctionId(1));
    EXPECT_EQ(stack->depth(), 65535);
    stack->pop(f);
    EXPECT_EQ(stack->depth(), 65534);

    // After a fork the mirror is emptied while frames are still running.
    stack->reset();
    auto r = reader();
    EXPECT_EQ(stack->get_current_bytecode_index(r), 0);
    EXPECT_FALSE(stack->pop(f));
    EXPECT_EQ(stack->depth(), 0);
    EXPECT_TRUE(stack->push(f, nullptr, FunctionId(3)));
}

TEST(MemoryReader, ReadsMappedAndRefusesUnmapped) {
    auto r = reader();
    std::int32_t value = -123456;
    EXPECT_EQ(r.read_i32(reinterpret_cast<std::uintptr_t>(&value)), -123456);

    long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(munmap(p, page), 0);
    for (std::uintptr_t bad : {reinterpret_cast<std::uintptr_t>(p), std::uintptr_t{8}, ~std::uintptr_t{0},
                               std::uintptr_t{1} << 63}) {
        EXPECT_FALSE(r.read_i32(bad).has_value()) << bad;
    }
    // A read that runs into an unmapped page is short: an error as well.
    void* two = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(munmap(static_cast<char*>(two) + page, page), 0);
    EXPECT_FALSE(r.read_i32(reinterpret_cast<std::uintptr_t>(two) + page - 2).has_value());
    munmap(two, page);
}

// Many values in one go: one that cannot be read is 0 and the reads go on
// past it, wherever it stands.
TEST(MemoryReader, ManyReadsGoOnPastUnreadableValues) {
    auto r = reader();
    const long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(munmap(p, page), 0);
    const auto gone = reinterpret_cast<std::uintptr_t>(p);
    std::vector<std::int32_t> values(600);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i + 1);
    const auto at = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(&values[i]); };
    struct Case {
        const char* what;
        std::vector<std::size_t> bad;  // positions given an unreadable address
        std::size_t n;
    };
    const std::vector<Case> cases = {
        {"none", {}, 3},
        {"first", {0}, 3},
        {"middle", {1}, 3},
        {"last", {2}, 3},
        {"all", {0, 1, 2}, 3},
        {"beyond one batch, around its edge", {0, 255, 256, 599}, 600},
        {"nothing to read", {}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uintptr_t> addresses;
        for (std::size_t i = 0; i < c.n; ++i) addresses.push_back(at(i));
        for (std::size_t b : c.bad) addresses[b] = b % 2 ? gone : ~std::uintptr_t{0};
        std::vector<std::int32_t> out(c.n, -1);
        r.read_i32s(addresses.data(), out.data(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            const bool bad = std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end();
            EXPECT_EQ(out[i], bad ? 0 : values[i]) << c.what << " at " << i;
        }
    }
}

// The reader holds no descriptor, so a program that closes every descriptor
// it does not know (the daemon idiom) leaves it reading.
TEST(MemoryReader, NeedsNoDescriptor) {
    const auto count = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = count();
    auto r = reader();
    EXPECT_EQ(count(), before);
    const MemoryReader* shared = MemoryReader::for_this_process();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(count(), before);
    std::int32_t value = 77;
    EXPECT_EQ(shared->read_i32(reinterpret_cast<std::uintptr_t>(&value)), 77);
}

TEST(CurrentPythonFrames, InsertionOrderWithSwapRemoval) {
    Frames frames;
    CurrentPythonFrames registry;
    std::vector<ThreadStackHandle> stacks;
    for (int i = 0; i < 4; ++i) {
        stacks.push_back(ThreadStackHandle::adopt(new ThreadStack()));
        if (i != 3) stacks[i]->push(frames.make(10 * i, nullptr, 5 + i), nullptr, FunctionId(i));
        registry.register_thread(1000 + i, stacks[i]);
    }
    registry.unregister_thread(1001);
    registry.unregister_thread(4242);  // unknown: nothing happens
    auto got = registry.get_callstacks();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 1000u);
    EXPECT_EQ(got[1].first, 1003u);  // the last entry took the removed one's place
    EXPECT_EQ(got[2].first, 1002u);
    EXPECT_EQ(got[0].second.calls, (std::vector{site(0, 5)}));
    EXPECT_TRUE(got[1].second.calls.empty());  // registered but momentarily empty

    // Registering a thread id again replaces and drops the old handle.
    EXPECT_EQ(stacks[0]->ref_count(), 2u);
    registry.register_thread(1000, stacks[2]);
    EXPECT_EQ(stacks[0]->ref_count(), 1u);
    EXPECT_EQ(registry.len(), 3u);
    EXPECT_EQ(registry.get_callstacks()[0].second.calls, (std::vector{site(2, 7)}));
}

TEST(CurrentPythonFrames, CurrentThreadAndFreshRegistryAfterFork) {
    using brennovar::python::ALL_THREAD_FRAMES;
    auto handle = ThreadStackHandle::adopt(new ThreadStack());
    ALL_THREAD_FRAMES->register_current_thread(handle);
    auto got = ALL_THREAD_FRAMES->get_callstacks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, brennovar::performance::linux::gettid());
    CurrentPythonFrames* old = &*ALL_THREAD_FRAMES;
    brennovar::python::reinitialize_ALL_THREAD_FRAMES_static();
    EXPECT_NE(&*ALL_THREAD_FRAMES, old);
    EXPECT_EQ(ALL_THREAD_FRAMES->len(), 0u);
    // The abandoned registry still holds its handle: nothing was destroyed.
    EXPECT_EQ(handle->ref_count(), 2u);
    EXPECT_EQ(old->len(), 1u);
}

// A thread's own mirror: created on first use, and its reference dropped
// when the thread ends, without a C++ thread_local destructor.
void* thread_body(void* out) {
    auto* handle = static_cast<ThreadStackHandle*>(out);
    if (brennovar::python::current_thread_stack() != nullptr) return nullptr;
    ThreadStack* stack = brennovar::python::get_or_create_current_thread_stack();
    if (stack == nullptr || brennovar::python::get_or_create_current_thread_stack() != stack) return nullptr;
    *handle = ThreadStackHandle::share(stack);
    return stack;
}

TEST(ThreadStackLocal, DroppedAtThreadExit) {
    ThreadStackHandle handle;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, &thread_body, &handle), 0);
    void* created = nullptr;
    ASSERT_EQ(pthread_join(t, &created), 0);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(handle.get(), created);
    EXPECT_EQ(handle->ref_count(), 1u);
    EXPECT_NE(brennovar::python::current_thread_stack(), created);
}

TEST(ThreadStackLocal, ReinitializeEmptiesTheCallingThreadsMirror) {
    Frames frames;
    ThreadStack* stack = brennovar::python::get_or_create_current_thread_stack();
    ASSERT_NE(stack, nullptr);
    stack->push(frames.make(1, nullptr), nullptr, FunctionId(1));
    brennovar::python::reinitialize_THREAD_STACK();
    EXPECT_EQ(brennovar::python::current_thread_stack(), stack);
    EXPECT_EQ(stack->depth(), 0);
}

}  // namespace
