/*
 * Runs caller-supplied work on a dedicated thread that gets its own copy of the descriptor table
 * and closes every descriptor in that copy. The caller and the thread hand work over through three
 * 32-bit counters, each used as a futex word. run_raw stores the function and argument, increments
 * request_, and sleeps until done_ reaches that count. serve waits for request_ to move, runs the
 * work, then publishes the count in done_. A pid check in run_raw detects a forked child, where
 * the thread is absent, and starts a new one there.
 */
#include "util/private_table.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "util/threads.hpp"

namespace brennovar::util {

namespace {

// Closes every descriptor of the calling thread's (private) table: copies of
// the program's files held here would keep its pipes and sockets open.
bool close_every_descriptor() {
    // Closes the whole range 0 to ~0u in one call; the loop below runs only when the kernel lacks
    // close_range (ENOSYS).
    if (::syscall(SYS_close_range, 0u, ~0u, 0u) == 0) return true;
    if (errno != ENOSYS) return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // Caps the loop at 1<<20 descriptors; with a soft limit of 1024 it closes 0 to 1023, and
    // errors for unused numbers are ignored.
    const rlim_t top = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20) ? (1u << 20) : limit.rlim_cur;
    for (rlim_t fd = 0; fd < top; ++fd) (void)::close(static_cast<int>(fd));
    return true;
}

}  // namespace

PrivateTableThread::~PrivateTableThread() {
    // A forked child never owns the thread, so it must not try to stop or join it.
    if (!joinable_ || owner_ != ::getpid()) return;
    stop_.store(true, std::memory_order_release);
    // stop_ is not a futex word, so request_ is incremented to wake serve's wait.
    request_.fetch_add(1, std::memory_order_acq_rel);
    threads::wake_all(request_);
    (void)threads::join(thread_);
}

void PrivateTableThread::start() {
    state_.store(STARTING, std::memory_order_release);
    auto spawned = threads::spawn_thread(threads::ThreadOptions{.name = name_, .detached = false},
                                         [this] { serve(); });
    if (!spawned) {
        state_.store(FAILED, std::memory_order_release);
        return;
    }
    thread_ = *spawned;
    joinable_ = true;
    std::uint32_t seen;
    // Loops because a futex wait can time out or wake early; the state is rechecked every 100 ms.
    while ((seen = state_.load(std::memory_order_acquire)) == STARTING)
        threads::wait_while_equal(state_, seen, std::chrono::milliseconds(100));
}

void PrivateTableThread::serve() {
    tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
    if (on_start_) on_start_();
    // unshare(CLONE_FILES) gives this thread a private copy of the table, so closing everything
    // here leaves the program's descriptors open.
    const bool own = ::unshare(CLONE_FILES) == 0 && close_every_descriptor();
    // FAILED makes every later run_raw call run the work on the caller.
    state_.store(own ? READY : FAILED, std::memory_order_release);
    threads::wake_all(state_);
    if (!own) return;
    // Requests not yet served are those past the last one done.
    std::uint32_t seen = done_.load(std::memory_order_acquire);
    for (;;) {
        std::uint32_t now;
        while ((now = request_.load(std::memory_order_acquire)) == seen && !stop_.load(std::memory_order_acquire))
            threads::wait_while_equal(request_, seen, std::chrono::seconds(1));
        if (stop_.load(std::memory_order_acquire)) return;
        seen = now;
        try {
            fn_(arg_);
        } catch (...) {
            // Kept for run_raw, which rethrows it on the caller's thread.
            failure_ = std::current_exception();
        }
        // Stores the request count itself, so the caller's wait for `wanted` ends exactly here.
        done_.store(seen, std::memory_order_release);
        threads::wake_all(done_);
    }
}

void PrivateTableThread::run_raw(void (*fn)(void*), void* arg) {
    const pid_t pid = ::getpid();
    if (owner_ != pid) {
        // A forked child: the thread of that object stayed in the parent.
        owner_ = pid;
        joinable_ = false;
        // Clearing these makes the next check see NONE and call start() in this process.
        tid_.store(0, std::memory_order_relaxed);
        state_.store(NONE, std::memory_order_relaxed);
        request_.store(0, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
    }
    ++calls_;
    if (state_.load(std::memory_order_acquire) == NONE) start();
    ran_privately_ = state_.load(std::memory_order_acquire) == READY;
    if (!ran_privately_) {
        fn(arg);
        return;
    }
    // Written before the acq_rel increment, so serve's acquire load of request_ also sees them.
    fn_ = fn;
    arg_ = arg;
    // With request_ at 3 this yields 4, and the caller waits until done_ equals 4.
    const std::uint32_t wanted = request_.fetch_add(1, std::memory_order_acq_rel) + 1;
    threads::wake_all(request_);
    std::uint32_t seen;
    while ((seen = done_.load(std::memory_order_acquire)) != wanted)
        threads::wait_while_equal(done_, seen, std::chrono::milliseconds(100));
    // exchange clears failure_, so a later successful call does not rethrow it.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace brennovar::util
