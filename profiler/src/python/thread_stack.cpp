/*
 * Reads the per-thread mirrors of Python call stacks. The owning thread can read its mirror
 * directly; any other thread reads it through process_vm_readv on the process's own memory, where
 * an address that is no longer valid gives an error rather than a crash. MemoryReader wraps those
 * reads. ThreadStack is a reference-counted mirror holding a fixed number of slots, the depth, a
 * pointer to the top frame's f_lasti and the last slot's frame. THREAD_STACK and a pthread key tie
 * one mirror to each thread and release it at thread exit. CurrentPythonFrames keeps a locked list
 * of thread ids and mirror handles and snapshots every registered thread.
 */
#include "python/thread_stack.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "performance/linux.hpp"

namespace brennovar::python {

using memory::memorytracking::CallSiteId;
using memory::memorytracking::Callstack;
using memory::memorytracking::FunctionId;
using memory::memorytracking::LineNumberInfo;

// ---------------------------------------------------------------- MemoryReader

namespace {

// One vectored read; the count of bytes read, or -1 with errno.
ssize_t read_own_memory(pid_t pid, void* to, std::uintptr_t from, std::size_t size) {
    // Exactly one local and one remote vector of the same size. With this process's pid, the copy
    // is a read of its own memory.
    iovec local{to, size};
    iovec remote{reinterpret_cast<void*>(from), size};
    ssize_t n;
    do {
        n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

Result<MemoryReader> MemoryReader::new_() {
    // On failure the error is captured from errno first, then errno is put back, so callers see it
    // unchanged.
    const int saved = errno;
    const pid_t pid = ::getpid();
    // A read of a value of our own tells whether the system allows these reads.
    static const std::int32_t probe = 1;
    std::int32_t value = 0;
    // A short read counts as refused, just like an error.
    if (read_own_memory(pid, &value, reinterpret_cast<std::uintptr_t>(&probe), sizeof value) != sizeof value) {
        auto error = Error::last_os().context("Failed to read the process's own memory");
        errno = saved;
        return fail(std::move(error));
    }
    return MemoryReader(pid);
}

const MemoryReader* MemoryReader::for_this_process() { return for_this_process(::getpid()); }

// The shared reader is keyed by pid. After a fork getpid differs, so the child opens its own
// reader instead of using the parent's.
const MemoryReader* MemoryReader::for_this_process(pid_t pid) {
    // Never freed: another thread may still be reading through the old one.
    static constinit std::atomic<MemoryReader*> shared{nullptr};
    MemoryReader* current = shared.load(std::memory_order_acquire);
    if (current && current->pid_ == pid) return current;
    auto opened = new_();
    if (!opened) return nullptr;
    auto* fresh = new MemoryReader(std::move(*opened));
    // On a lost race, compare_exchange reloads current with the winner's reader. That reader is
    // used when its pid matches, and null is returned otherwise.
    if (shared.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another thread made one first
    return current && current->pid_ == pid ? current : nullptr;
}

namespace {
// One value of type T read from the process's memory; errno is left as it was.
template <typename T>
Result<T> read_value(pid_t pid, std::uintptr_t address) {
    // An address whose end would pass INT64_MAX fails with EINVAL, without any system call.
    if (address > static_cast<std::uintptr_t>(INT64_MAX) - sizeof(T)) return fail(Error::os(EINVAL));
    const int saved = errno;
    T value{};
    const ssize_t n = read_own_memory(pid, &value, address, sizeof value);
    if (n < 0) {
        auto error = Error::last_os();
        errno = saved;
        return fail(std::move(error));
    }
    // A partial read of a value is a failure, never a half-filled value.
    if (n != static_cast<ssize_t>(sizeof(value))) return fail("Short read from process memory");
    return value;
}
}  // namespace

Result<std::int32_t> MemoryReader::read_i32(std::uintptr_t address) const {
    return read_value<std::int32_t>(pid_, address);
}

Result<std::uintptr_t> MemoryReader::read_pointer(std::uintptr_t address) const {
    return read_value<std::uintptr_t>(pid_, address);
}

void MemoryReader::read_i32s(const std::uintptr_t* addresses, std::int32_t* out, std::size_t n) const {
    constexpr std::size_t BATCH = 256;  // within every system's limit of vectors per call
    const int saved = errno;
    iovec local[BATCH];
    iovec remote[BATCH];
    std::size_t i = 0;
    while (i < n) {
        // An out-of-range address gets 0 and is stepped over on its own, without being sent to the
        // kernel.
        if (addresses[i] > static_cast<std::uintptr_t>(INT64_MAX) - sizeof(std::int32_t)) {
            out[i++] = 0;
            continue;
        }
        std::size_t count = 0;
        // A batch grows until it has 256 vectors, reaches the end of the input or meets an
        // out-of-range address. Each value is zeroed first, so anything unread ends as 0.
        while (count < BATCH && i + count < n &&
               addresses[i + count] <= static_cast<std::uintptr_t>(INT64_MAX) - sizeof(std::int32_t)) {
            out[i + count] = 0;
            local[count] = iovec{&out[i + count], sizeof(std::int32_t)};
            remote[count] = iovec{reinterpret_cast<void*>(addresses[i + count]), sizeof(std::int32_t)};
            ++count;
        }
        ssize_t got;
        do {
            got = ::process_vm_readv(pid_, local, count, remote, count, 0);
        } while (got < 0 && errno == EINTR);
        // EFAULT only marks an unreadable first value. Any other error, such as a refused
        // permission, zeroes everything that is left.
        if (got < 0 && errno != EFAULT) {
            // Reads refused altogether: every value stays 0.
            for (; i < n; ++i) out[i] = 0;
            break;
        }
        // A read stops at the first value it cannot read (never inside one);
        // that one stays 0 and the reads go on after it.
        const std::size_t done = got < 0 ? 0 : static_cast<std::size_t>(got) / sizeof(std::int32_t);
        // Example: a batch of 5 returns 8 bytes, so done is 2. Values 0 and 1 were read, value 2
        // stays 0, and the next batch starts at value 3. A full 20 bytes advances by all 5.
        i += done < count ? done + 1 : count;
    }
    errno = saved;
}

// ----------------------------------------------------------------- ThreadStack

void ThreadStack::release() {
    // fetch_sub returns the old count, so 1 means this was the last reference. acq_rel makes every
    // earlier holder's writes visible before the delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto guard = memory::thread_state::prevent_tracking();
        delete this;
    }
}

std::uintptr_t ThreadStack::current_frame(const MemoryReader& reader) const {
    // With no thread state there is no frame, and 0 also stands for a failed read.
    PyThreadState* tstate = tstate_.load(std::memory_order_relaxed);
    if (tstate == nullptr) return 0;
    // The frame pointer is read through the reader, because the thread state may belong to another
    // running thread.
    auto frame = reader.read_pointer(reinterpret_cast<std::uintptr_t>(tstate) + offsetof(PyThreadState, frame));
    return frame ? *frame : 0;
}

std::int32_t ThreadStack::get_current_bytecode_index(const MemoryReader& reader) const {
    const int* ptr = bytecode_index_ptr_.load(std::memory_order_relaxed);
    // Deeper than the capacity the pointer may be left on a frame that has
    // returned unseen: the thread's own current frame tells.
    if (depth_.load(std::memory_order_acquire) > THREAD_STACK_CAPACITY) {
        // The position is then the f_lasti of the thread's actual current frame, read through its
        // thread state.
        if (std::uintptr_t frame = current_frame(reader)) ptr = &reinterpret_cast<PyFrameObject*>(frame)->f_lasti;
    }
    if (ptr == nullptr) return 0;
    auto value = reader.read_i32(reinterpret_cast<std::uintptr_t>(ptr));
    // A position that cannot be read counts as 0.
    return value ? *value : 0;
}

Callstack ThreadStack::mirrored(std::size_t n) const {
    Callstack out;
    // Each slot's stored position becomes that call's bytecode index. Callers replace the top one
    // with the live position.
    out.calls.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.calls.push_back(CallSiteId{
            FunctionId(frames_[i].function.load(std::memory_order_relaxed)),
            LineNumberInfo::bytecode_index(frames_[i].position.load(std::memory_order_relaxed))});
    }
    return out;
}

std::optional<Callstack> ThreadStack::get_callstack(const MemoryReader& reader) const {
    Callstack out;
    const int* live = read_frames(reader, out);
    // An empty mirror gives no stack, so the caller falls back to other sources.
    if (out.calls.empty()) return std::nullopt;
    if (live != nullptr) {
        auto value = reader.read_i32(reinterpret_cast<std::uintptr_t>(live));
        // The live f_lasti replaces the top slot's stored position; an unreadable one gives 0.
        out.calls.back().line_number = LineNumberInfo::bytecode_index(value ? *value : 0);
    }
    return out;
}

std::optional<Callstack> ThreadStack::get_own_callstack() const {
    const int* ptr = bytecode_index_ptr_.load(std::memory_order_relaxed);
    if (ptr == nullptr) return std::nullopt;
    PyThreadState* running = _PyThreadState_UncheckedGet();
    // The own path needs this thread to hold the lock, and the mirrored pointer to be the running
    // frame's own f_lasti. Otherwise it defers to the reader's path.
    if (running == nullptr || running != PyGILState_GetThisThreadState() || running->frame == nullptr ||
        &running->frame->f_lasti != ptr)
        return std::nullopt;
    // Deeper than the mirror holds: the reader's path knows which position is live.
    const std::uint16_t d = depth_.load(std::memory_order_acquire);
    if (d == 0 || d > THREAD_STACK_CAPACITY) return std::nullopt;
    Callstack out = mirrored(d);
    // A plain dereference is enough here, because this thread's own current frame is running.
    out.calls.back().line_number = LineNumberInfo::bytecode_index(*ptr);
    return out;
}

const int* ThreadStack::read_frames(const MemoryReader& reader, Callstack& out) const {
    std::uint16_t d = depth_.load(std::memory_order_acquire);
    if (d == 0) return nullptr;
    // n is the smaller of depth and capacity. For example, with depth capacity+3, only the
    // capacity slots are returned.
    std::size_t n = d < THREAD_STACK_CAPACITY ? d : THREAD_STACK_CAPACITY;
    // Frames above the last slot may all have returned unseen, leaving the
    // last slot's frame on top: only then does the top have a live position.
    const int* deep_live = nullptr;
    if (d > THREAD_STACK_CAPACITY) {
        PyFrameObject* last = last_slot_frame_.load(std::memory_order_relaxed);
        if (last != nullptr && current_frame(reader) == reinterpret_cast<std::uintptr_t>(last))
            deep_live = &last->f_lasti;
    }
    out = mirrored(n);
    // A truncated stack returns only the deep live pointer, which may be null; the top then keeps
    // the last slot's stored position.
    if (n != d) return deep_live;
    const int* live = bytecode_index_ptr_.load(std::memory_order_relaxed);
    // Unknown is 0, as a single read gives it.
    if (live == nullptr) out.calls.back().line_number = LineNumberInfo::bytecode_index(0);
    return live;
}

std::optional<FunctionId> ThreadStack::current_function_id() const {
    std::uint16_t d = depth_.load(std::memory_order_relaxed);
    // Deeper than the capacity, the top function is in no slot, so there is none to report.
    if (d == 0 || d > THREAD_STACK_CAPACITY) return std::nullopt;
    return FunctionId(frames_[d - 1].function.load(std::memory_order_relaxed));
}

// ---------------------------------------------------------------- THREAD_STACK

thread_local constinit ThreadStack* THREAD_STACK __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Thread exit: forget the mirror first, so that anything running later in
// the thread's teardown sees no mirror, then drop the thread's reference.
void drop_thread_stack(void* value) {
    auto guard = memory::thread_state::prevent_tracking();
    auto* stack = static_cast<ThreadStack*>(value);
    // THREAD_STACK is cleared only while it still points at this mirror, so a newer one set by the
    // thread is left alone.
    if (THREAD_STACK == stack) THREAD_STACK = nullptr;
    // This drops the key's reference. Handles held in CurrentPythonFrames keep the mirror alive
    // until they are dropped too.
    stack->release();
}

// Created once, never deleted; a forked child keeps using it.
pthread_key_t thread_stack_key() {
    // A function-local static creates the key once, even with threads racing to be first; a
    // failure is an internal failure.
    static const pthread_key_t key = [] {
        pthread_key_t k;
        int err = pthread_key_create(&k, &drop_thread_stack);
        if (err != 0) panics::internal_failure("Failed to create the thread-stack key: " + Error::os(err).message());
        return k;
    }();
    return key;
}

}  // namespace

ThreadStack* create_current_thread_stack() {
    try {
        auto guard = memory::thread_state::prevent_tracking();
        pthread_key_t key = thread_stack_key();
        auto* stack = new ThreadStack();
        // When the key cannot hold the mirror, it is deleted and null is returned with
        // THREAD_STACK left unset.
        if (int err = pthread_setspecific(key, stack); err != 0) {
            delete stack;
            return nullptr;
        }
        // THREAD_STACK is set only after the key holds the mirror, so thread exit always releases
        // it.
        THREAD_STACK = stack;
        return stack;
    } catch (const panics::InternalFailure&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void reinitialize_THREAD_STACK() {
    // Only the calling thread's mirror, if it has one, is reset.
    if (ThreadStack* stack = THREAD_STACK) stack->reset();
}

// ----------------------------------------------------------- CurrentPythonFrames

void CurrentPythonFrames::register_current_thread(ThreadStackHandle stack) {
    // Threads are keyed by their kernel thread id.
    register_thread(performance::linux::gettid(), std::move(stack));
}

void CurrentPythonFrames::unregister_current_thread() { unregister_thread(performance::linux::gettid()); }

void CurrentPythonFrames::register_thread(performance::ThreadId tid, ThreadStackHandle stack) {
    // The handle is declared before the lock guard, so it is destroyed after the unlock. Dropping
    // a last reference then deletes the mirror outside the lock.
    ThreadStackHandle previous;  // dropped after the lock is released
    std::lock_guard lock(lock_);
    for (auto& entry : entries_) {
        if (entry.first == tid) {
            // A tid that is registered again has its handle replaced, so each tid keeps one entry.
            previous = std::exchange(entry.second, std::move(stack));
            return;
        }
    }
    entries_.emplace_back(tid, std::move(stack));
}

void CurrentPythonFrames::unregister_thread(performance::ThreadId tid) {
    ThreadStackHandle removed;  // dropped after the lock is released
    std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == tid) {
            removed = std::move(entries_[i].second);
            // The last entry is moved into the gap, so removal is constant time but the list's
            // order is not kept.
            if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
            entries_.pop_back();
            return;
        }
    }
}

std::vector<std::pair<performance::ThreadId, Callstack>> CurrentPythonFrames::get_callstacks() {
    auto reader = MemoryReader::new_();
    // When memory reads are refused, no thread is reported at all.
    if (!reader) return {};
    return get_callstacks(*reader);
}

std::vector<std::pair<performance::ThreadId, Callstack>> CurrentPythonFrames::get_callstacks(
    const MemoryReader& reader) {
    std::vector<std::pair<performance::ThreadId, Callstack>> out;
    // A thread whose stack cannot be read still appears, with an empty callstack.
    for (auto& t : read_callstacks(reader, [](performance::ThreadId, const ThreadStack*) { return false; }))
        out.emplace_back(t.tid, std::move(t.callstack).value_or(Callstack{}));
    return out;
}

std::size_t CurrentPythonFrames::len() {
    std::lock_guard lock(lock_);
    return entries_.size();
}

// The registry is created on first use through new_.
BRENNOVAR_DEFINE_SAFE_LAZY(CurrentPythonFrames, ALL_THREAD_FRAMES, &CurrentPythonFrames::new_)

}  // namespace brennovar::python
