// The part of util/threads that knows the native-thread code: a profiler
// thread is created with the real pthread_create and marks itself as one of
// ours before it runs anything.
#include "util/threads.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "memory/profiler_heap.hpp"
#include "memory/thread_state.hpp"
#include "native_thread.hpp"
#include "performance/linux.hpp"

extern "C" void* brennovar_profiler_thread_main(void* raw) {
    using namespace brennovar;
    // Before anything can allocate: this thread's blocks come from the profiler's heap.
    memory::profiler_heap::ON_PROFILER_THREAD = true;
    auto* body = static_cast<util::threads::detail::Body*>(raw);
    // What it ran after the sampler's last read belongs on no Python stack.
    struct Ending {
        ~Ending() { performance::linux::report_thread_end(false); }
    } ending;
    try {
        {
            auto guard = memory::thread_state::prevent_tracking();
            native_thread::register_profiler_thread();
        }
        if (body->name[0]) pthread_setname_np(pthread_self(), body->name);
        body->run();
    } catch (abi::__forced_unwind&) {
        delete body;
        throw;
    } catch (...) {
        // An internal failure already ran the failure hook; the thread just ends.
    }
    delete body;
    return nullptr;
}

namespace brennovar::util::threads::detail {

namespace {

// Every signal but those a fault of the thread itself raises: a signal sent to
// the process then always lands on one of the program's threads.
sigset_t asynchronous_signals() {
    sigset_t set;
    sigfillset(&set);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, synchronous);
    return set;
}

}  // namespace

Result<pthread_t> spawn_body(ThreadOptions options, Body* body) {
    if (options.name) std::strncpy(body->name, options.name, 15);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Set before the thread exists, so that it never runs with a signal open.
    const sigset_t blocked = asynchronous_signals();
    pthread_attr_setsigmask_np(&attr, &blocked);
    if (options.detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (options.stack_size) pthread_attr_setstacksize(&attr, options.stack_size);
    pthread_t thread{};
    int rc;
    try {
        // EAGAIN is the kernel briefly short of a task or of room for a stack
        // (many processes starting at once): a short wait usually clears it.
        for (long wait_ns = 1'000'000;; wait_ns *= 2) {
            rc = native_thread::real_pthread_create()(&thread, &attr, &brennovar_profiler_thread_main, body);
            if (rc != EAGAIN || wait_ns > 32'000'000) break;
            timespec pause{0, wait_ns};
            ::nanosleep(&pause, nullptr);
        }
    } catch (...) {
        pthread_attr_destroy(&attr);
        delete body;
        throw;
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete body;
        return fail(Error::os(rc).context("Failed to start a thread"));
    }
    return thread;
}

}  // namespace brennovar::util::threads::detail
