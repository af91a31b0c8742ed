// A lock-free mirror of each thread's Python call stack, written by its own
// thread on every frame and read by other threads without the interpreter lock,
// and the process-wide registry of the mirrors of threads that run Python.
#pragma once

#include <sys/types.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "memory/memorytracking.hpp"
#include "panics.hpp"
#include "performance/types.hpp"
#include "util/error.hpp"
#include "util/safe_lazy.hpp"

namespace brennovar::python {

// Reads the process's own memory with process_vm_readv, so that a stale
// address yields an error instead of a fault. It holds no descriptor: a
// program that closes every descriptor it does not know leaves it working.
class MemoryReader {
public:
    // Fails when the system refuses the process reads of its own memory.
    static Result<MemoryReader> new_();
    MemoryReader(MemoryReader&& other) noexcept = default;
    MemoryReader(const MemoryReader&) = delete;
    MemoryReader& operator=(const MemoryReader&) = delete;
    MemoryReader& operator=(MemoryReader&&) = delete;
    ~MemoryReader() = default;

    Result<std::int32_t> read_i32(std::uintptr_t address) const;
    Result<std::uintptr_t> read_pointer(std::uintptr_t address) const;
    // `out[i]` = the value at `addresses[i]`, 0 where it cannot be read; in
    // as few system calls as the failures allow.
    void read_i32s(const std::uintptr_t* addresses, std::int32_t* out, std::size_t n) const;

    // One reader for the whole process (reads carry their own process id, so
    // threads share it); renewed in a forked child. Null if reads are refused.
    static const MemoryReader* for_this_process();
    // The same when the caller has just asked for the process id.
    static const MemoryReader* for_this_process(pid_t current_pid);

private:
    explicit MemoryReader(pid_t pid) : pid_(pid) {}
    pid_t pid_ = 0;
};

inline constexpr std::size_t THREAD_STACK_CAPACITY = 2000;

// The frame's current instruction index (16-bit code units), read directly.
inline std::int32_t get_bytecode_index(PyFrameObject* frame) { return frame->f_lasti; }

// Frames up to the last slot are pushed and popped one by one. Deeper frames
// are entered by the evaluator as a tail call, so that the C stack of a deep
// recursion grows as it does without the profiler: their returns go unseen.
// The depth above the last slot is therefore an upper bound, settled when a
// new frame's parent is the last slot's frame; until then readers tell from
// the thread's current frame whether anything above the last slot still runs.
class ThreadStack {
public:
    struct Slot {
        std::atomic<std::uint64_t> function{memory::memorytracking::FunctionId::UNKNOWN_VALUE};
        std::atomic<std::int32_t> position{0};
    };

    ThreadStack() = default;
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;

    // Owner thread only. True when the stack was empty before. `tstate` is
    // the thread state running the frame, kept for readers of a mirror
    // deeper than its capacity.
    [[gnu::always_inline]] bool push(PyFrameObject* frame, PyFrameObject* parent,
                                     memory::memorytracking::FunctionId fid, PyThreadState* tstate = nullptr) {
        std::int32_t first = frame->f_code->co_firstlineno;
        if (first < 0) first = 0;
        std::uint16_t d = depth_.load(std::memory_order_relaxed);
        if (d != 0 && parent != nullptr && d - 1u < THREAD_STACK_CAPACITY) {
            frames_[d - 1].position.store(parent->f_lasti, std::memory_order_relaxed);
        }
        if (d < THREAD_STACK_CAPACITY) {
            frames_[d].function.store(fid.as_u64(), std::memory_order_relaxed);
            frames_[d].position.store(first, std::memory_order_relaxed);
        }
        if (d == THREAD_STACK_CAPACITY - 1) [[unlikely]] {
            last_slot_frame_.store(frame, std::memory_order_relaxed);
            tstate_.store(tstate, std::memory_order_relaxed);
        }
        bytecode_index_ptr_.store(&frame->f_lasti, std::memory_order_relaxed);
        depth_.store(d == UINT16_MAX ? d : static_cast<std::uint16_t>(d + 1), std::memory_order_release);
        return d == 0;
    }

    // Owner thread only. True when the stack has become empty.
    [[gnu::always_inline]] bool pop(PyFrameObject* parent) {
        std::uint16_t d = depth_.load(std::memory_order_relaxed);
        if (d > 1 && parent != nullptr) {
            bytecode_index_ptr_.store(&parent->f_lasti, std::memory_order_relaxed);
        }
        depth_.store(d == 0 ? 0 : static_cast<std::uint16_t>(d - 1), std::memory_order_release);
        return d == 1;
    }

    // Whether a frame pushed at depth `d` takes a slot between the first and
    // the last: the evaluator's common path.
    [[gnu::always_inline]] static bool is_inner_depth(std::uint16_t d) {
        return d - 1u < THREAD_STACK_CAPACITY - 2;
    }

    // Owner thread only: `push` for an inner depth `d` (the current one) and
    // a frame with a parent.
    [[gnu::always_inline]] void push_inner(PyFrameObject* frame, PyFrameObject* parent, std::uint64_t fid,
                                           std::uint16_t d) {
        std::int32_t first = frame->f_code->co_firstlineno;
        frames_[d - 1].position.store(parent->f_lasti, std::memory_order_relaxed);
        frames_[d].function.store(fid, std::memory_order_relaxed);
        frames_[d].position.store(first < 0 ? 0 : first, std::memory_order_relaxed);
        bytecode_index_ptr_.store(&frame->f_lasti, std::memory_order_relaxed);
        depth_.store(static_cast<std::uint16_t>(d + 1), std::memory_order_release);
    }

    // Owner thread only: the return of a frame pushed with `push_inner`,
    // whose depth has come back to what it made it. True when the stack has
    // become empty.
    [[gnu::always_inline]] bool pop_inner(PyFrameObject* parent) {
        std::uint16_t d = depth_.load(std::memory_order_relaxed);
        if (parent != nullptr) [[likely]] {
            if (d > 1) [[likely]] {
                bytecode_index_ptr_.store(&parent->f_lasti, std::memory_order_relaxed);
                depth_.store(static_cast<std::uint16_t>(d - 1), std::memory_order_release);
                return false;
            }
        }
        return pop(parent);
    }

    // Owner thread only: the return of a frame that `push` put at `index`:
    // whatever ran above it has ended too. True when the stack has become
    // empty.
    bool pop_to(std::uint16_t index, PyFrameObject* parent) {
        std::uint16_t d = depth_.load(std::memory_order_relaxed);
        if (d == 0) return false;
        std::uint16_t now = index < d - 1 ? index : static_cast<std::uint16_t>(d - 1);
        if (now != 0 && parent != nullptr) bytecode_index_ptr_.store(&parent->f_lasti, std::memory_order_relaxed);
        depth_.store(now, std::memory_order_release);
        return now == 0;
    }

    // Owner thread only: a frame entered deeper than the capacity, whose
    // return will go unseen. When its parent is the last slot's frame, every
    // frame that ran above that one has ended, and the parent's call
    // position is recorded.
    void push_beyond_capacity(PyFrameObject* frame, PyFrameObject* parent) {
        std::uint16_t d = depth_.load(std::memory_order_relaxed);
        if (parent != nullptr && parent == last_slot_frame_.load(std::memory_order_relaxed) &&
            d >= THREAD_STACK_CAPACITY) {
            frames_[THREAD_STACK_CAPACITY - 1].position.store(parent->f_lasti, std::memory_order_relaxed);
            d = THREAD_STACK_CAPACITY;
        }
        bytecode_index_ptr_.store(&frame->f_lasti, std::memory_order_relaxed);
        depth_.store(d == UINT16_MAX ? d : static_cast<std::uint16_t>(d + 1), std::memory_order_release);
    }

    void update_bytecode_index_pointer(PyFrameObject* frame) {
        bytecode_index_ptr_.store(&frame->f_lasti, std::memory_order_relaxed);
    }

    // After a fork: the forking thread starts over with an empty mirror.
    void reset() {
        bytecode_index_ptr_.store(nullptr, std::memory_order_relaxed);
        depth_.store(0, std::memory_order_relaxed);
    }

    // Owner thread only, after a fork: the mirror takes the ids and call
    // positions of the innermost frames of the chain ending in `top`, as many
    // as it held, so that the frames still running pop it back to empty.
    template <class IdOf>
    void rebuild(PyFrameObject* top, PyThreadState* tstate, IdOf&& id_of) {
        std::uint32_t held = depth_.load(std::memory_order_relaxed);
        if (held > THREAD_STACK_CAPACITY) {
            // Only an upper bound there: count what still runs above the last slot.
            PyFrameObject* last = last_slot_frame_.load(std::memory_order_relaxed);
            std::uint32_t above = 0;
            PyFrameObject* f = top;
            for (; f != nullptr && f != last; f = f->f_back) ++above;
            if (f != nullptr) held = THREAD_STACK_CAPACITY + above;
        }
        std::uint32_t found = 0;
        for (PyFrameObject* f = top; f != nullptr && found < held; f = f->f_back) ++found;
        std::uint32_t i = found;
        for (PyFrameObject* f = top; i > 0; f = f->f_back) {
            --i;
            if (i == THREAD_STACK_CAPACITY - 1) last_slot_frame_.store(f, std::memory_order_relaxed);
            if (i >= THREAD_STACK_CAPACITY) continue;
            std::int32_t position = f->f_lasti;
            if (f == top) position = f->f_code->co_firstlineno < 0 ? 0 : f->f_code->co_firstlineno;
            frames_[i].function.store(id_of(f).as_u64(), std::memory_order_relaxed);
            frames_[i].position.store(position, std::memory_order_relaxed);
        }
        tstate_.store(tstate, std::memory_order_relaxed);
        bytecode_index_ptr_.store(found != 0 ? &top->f_lasti : nullptr, std::memory_order_relaxed);
        depth_.store(static_cast<std::uint16_t>(found), std::memory_order_release);
    }

    // Any thread. None when the mirror is empty.
    std::optional<memory::memorytracking::Callstack> get_callstack(const MemoryReader& reader) const;
    // Owner thread only: the call stack without a read through the reader, when
    // the thread holds the interpreter lock and runs the innermost mirrored
    // frame (which then cannot go away); nothing otherwise.
    std::optional<memory::memorytracking::Callstack> get_own_callstack() const;
    // Any thread: `get_callstack` without reading the process's memory; the
    // top frame keeps the position it was entered at, and the address of its
    // live position is returned for the caller to read (null when none).
    const int* read_frames(const MemoryReader& reader, memory::memorytracking::Callstack& out) const;
    // Live position of the top frame; 0 when unknown or unreadable.
    std::int32_t get_current_bytecode_index(const MemoryReader& reader) const;
    // None when empty or deeper than the mirror's capacity.
    std::optional<memory::memorytracking::FunctionId> current_function_id() const;

    std::uint16_t depth() const { return depth_.load(std::memory_order_relaxed); }

    // Shared ownership between the thread and the registry.
    void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release();
    std::size_t ref_count() const { return refs_.load(std::memory_order_relaxed); }

private:
    // The first `n` mirrored frames, at their stored positions.
    memory::memorytracking::Callstack mirrored(std::size_t n) const;
    // The thread's current frame, read through `reader`; null when unknown.
    std::uintptr_t current_frame(const MemoryReader& reader) const;

    // Written on every frame, so kept together at the start.
    std::atomic<std::uint16_t> depth_{0};
    std::atomic<const int*> bytecode_index_ptr_{nullptr};
    // The frame in the last slot and the thread state that ran it.
    std::atomic<PyFrameObject*> last_slot_frame_{nullptr};
    std::atomic<PyThreadState*> tstate_{nullptr};
    std::atomic<std::size_t> refs_{1};
    Slot frames_[THREAD_STACK_CAPACITY];
};

// A shared handle of a ThreadStack.
class ThreadStackHandle {
public:
    ThreadStackHandle() = default;
    // Adopts one reference that the caller already owns.
    static ThreadStackHandle adopt(ThreadStack* stack) { return ThreadStackHandle(stack); }
    // Takes a further reference.
    static ThreadStackHandle share(ThreadStack* stack) {
        if (stack) stack->add_ref();
        return ThreadStackHandle(stack);
    }
    ThreadStackHandle(const ThreadStackHandle& o) : p_(o.p_) {
        if (p_) p_->add_ref();
    }
    ThreadStackHandle(ThreadStackHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ThreadStackHandle& operator=(ThreadStackHandle o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ThreadStackHandle() {
        if (p_) p_->release();
    }
    ThreadStack* get() const { return p_; }
    ThreadStack* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit ThreadStackHandle(ThreadStack* p) : p_(p) {}
    ThreadStack* p_ = nullptr;
};

// The calling thread's mirror, or null before its first Python frame and
// once the thread's exit has dropped it. Holds one reference, dropped by a
// thread-exit key destructor (a C++ thread_local destructor would run too
// early and allocate).
extern thread_local constinit ThreadStack* THREAD_STACK __attribute__((tls_model("initial-exec")));

// Never creates a mirror; safe during thread exit.
[[gnu::always_inline]] inline ThreadStack* current_thread_stack() { return THREAD_STACK; }

// Creates the calling thread's mirror on first use (memory tracking suspended
// meanwhile). Null only when it could not be created.
ThreadStack* create_current_thread_stack();
[[gnu::always_inline]] inline ThreadStack* get_or_create_current_thread_stack() {
    ThreadStack* s = THREAD_STACK;
    if (s) [[likely]]
        return s;
    return create_current_thread_stack();
}

// After a fork: empties the calling thread's mirror in place.
void reinitialize_THREAD_STACK();

// Maps each thread that currently runs Python code to its mirror.
class CurrentPythonFrames {
public:
    static CurrentPythonFrames* new_() { return new CurrentPythonFrames(); }

    void register_current_thread(ThreadStackHandle stack);
    void unregister_current_thread();
    std::vector<std::pair<performance::ThreadId, memory::memorytracking::Callstack>> get_callstacks();
    // The same through a reader the caller keeps open.
    std::vector<std::pair<performance::ThreadId, memory::memorytracking::Callstack>> get_callstacks(
        const MemoryReader& reader);
    std::size_t len();

    struct ThreadCallstack {
        performance::ThreadId tid;
        const ThreadStack* stack;
        // None when the caller said it keeps this thread's call stack.
        std::optional<memory::memorytracking::Callstack> callstack;
    };
    // Every registered thread, each read as `get_callstacks` does unless
    // `keep(tid, stack)` says the caller still holds its call stack; the live
    // positions of the top frames are read together.
    template <class Keep>
    std::vector<ThreadCallstack> read_callstacks(const MemoryReader& reader, Keep&& keep);

    // Keyed by an explicit thread id, for callers that already know it.
    void register_thread(performance::ThreadId tid, ThreadStackHandle stack);
    void unregister_thread(performance::ThreadId tid);

private:
    std::mutex lock_;
    std::vector<std::pair<performance::ThreadId, ThreadStackHandle>> entries_;
};

template <class Keep>
std::vector<CurrentPythonFrames::ThreadCallstack> CurrentPythonFrames::read_callstacks(const MemoryReader& reader,
                                                                                    Keep&& keep) {
    std::vector<ThreadCallstack> out;
    std::vector<std::uintptr_t> addresses;
    std::vector<std::size_t> owners;
    {
        std::lock_guard lock(lock_);
        out.reserve(entries_.size());
        for (const auto& [tid, stack] : entries_) {
            panics::failpoint("perf_get_callstacks");
            ThreadCallstack& t = out.emplace_back(ThreadCallstack{tid, stack.get(), std::nullopt});
            if (keep(tid, static_cast<const ThreadStack*>(stack.get()))) continue;
            t.callstack.emplace();
            if (const int* live = stack->read_frames(reader, *t.callstack)) {
                addresses.push_back(reinterpret_cast<std::uintptr_t>(live));
                owners.push_back(out.size() - 1);
            }
        }
    }
    // Read after the lock: a thread that ends meanwhile leaves a frame that
    // may be gone, which the reads tolerate.
    std::vector<std::int32_t> positions(addresses.size());
    reader.read_i32s(addresses.data(), positions.data(), addresses.size());
    for (std::size_t i = 0; i < owners.size(); ++i) {
        out[owners[i]].callstack->calls.back().line_number =
            memory::memorytracking::LineNumberInfo::bytecode_index(positions[i]);
    }
    return out;
}

BRENNOVAR_DECLARE_SAFE_LAZY(CurrentPythonFrames, ALL_THREAD_FRAMES)

}  // namespace brennovar::python
