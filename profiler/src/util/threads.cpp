/*
 * Wraps pthread naming and joining, plus futex wait and wake on process-private 32-bit atomics
 * that callers use as counters.
 */
#include "util/threads.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace brennovar::util::threads {

void set_current_thread_name(const char* name) {
    char buffer[16];
    // strncpy copies at most 15 bytes, and the forced terminator keeps the name within the 16
    // bytes Linux holds.
    std::strncpy(buffer, name, 15);
    buffer[15] = '\0';
    pthread_setname_np(pthread_self(), buffer);
}

Result<void> join(pthread_t thread) {
    int rc = pthread_join(thread, nullptr);
    // pthread_join returns its error number instead of setting errno.
    if (rc != 0) return fail(Error::os(rc));
    return {};
}

// The futex calls pass the atomic's address as a plain 32-bit word.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void wait_while_equal(const std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds timeout) {
    if (word.load(std::memory_order_acquire) != seen || timeout.count() <= 0) return;
    // Splits nanoseconds into a relative timespec, e.g. 1.5 s becomes {1, 500000000}.
    timespec t{static_cast<time_t>(timeout.count() / 1'000'000'000), static_cast<long>(timeout.count() % 1'000'000'000)};
    (void)::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &t, nullptr, 0);
}

// INT32_MAX wakes every waiter; PRIVATE suffices because the words never leave this process.
void wake_all(std::atomic<std::uint32_t>& word) {
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
                    nullptr, 0);
}

}  // namespace brennovar::util::threads
