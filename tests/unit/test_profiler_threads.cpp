// The profiler's threads take no signal meant for the program.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include "util/threads.hpp"

namespace {

TEST(ProfilerThreads, BlockEveryAsynchronousSignalFromTheStart) {
    sigset_t none, before;
    sigemptyset(&none);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &before), 0);
    sigset_t seen;
    sigemptyset(&seen);
    auto thread = brennovar::util::threads::spawn_thread(
        brennovar::util::threads::ThreadOptions{.name = "SignalCheck", .detached = false},
        [&] { pthread_sigmask(SIG_SETMASK, nullptr, &seen); });
    ASSERT_TRUE(thread.has_value()) << thread.error().full();
    ASSERT_TRUE(brennovar::util::threads::join(*thread).has_value());

    struct Case {
        int signal;
        bool blocked;
    };
    // A fault of the thread's own must still reach its handler.
    for (const Case& c : {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGCHLD, true}, Case{SIGALRM, true},
                          Case{SIGUSR1, true}, Case{SIGPIPE, true}, Case{SIGRTMIN + 1, true}, Case{SIGSEGV, false},
                          Case{SIGBUS, false}, Case{SIGFPE, false}, Case{SIGILL, false}}) {
        EXPECT_EQ(sigismember(&seen, c.signal) == 1, c.blocked) << "signal " << c.signal;
    }
    // The thread that started it keeps its own mask.
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGINT), 0);
}

}  // namespace
