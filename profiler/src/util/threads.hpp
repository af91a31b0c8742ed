// Starts the profiler's own threads. They go through the C library's real
// pthread_create with a start routine that lives in this library, so they are
// never attributed to another library, never pass the interposed
// pthread_create (and its locks), and carry no attribution of their own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "util/error.hpp"

namespace brennovar::util::threads {

// Stack sizes of the profiler's threads: each is reserved whole, so it counts
// in the program's address space. Their deepest work is iterative (report
// writing, flame graphs, JSON) or in C libraries (compression, TLS); the
// state thread also runs Python (source lines of the report), so it gets more.
inline constexpr std::size_t SMALL_STACK = std::size_t{512} << 10;
inline constexpr std::size_t LARGE_STACK = std::size_t{4} << 20;

struct ThreadOptions {
    // Linux keeps 15 bytes of a name; longer names are cut. Null: unnamed.
    const char* name = nullptr;
    bool detached = true;
    // Bytes of stack; 0 takes the C library's default (the stack limit, often 8 MiB).
    std::size_t stack_size = SMALL_STACK;
};

namespace detail {

struct Body {
    char name[16] = {};
    virtual ~Body() = default;
    virtual void run() = 0;
};

template <class F>
struct BodyOf final : Body {
    explicit BodyOf(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
};

// Takes ownership of `body` in every case. Defined with the native-thread
// code (profiler_threads.cpp): it needs the real pthread_create.
Result<pthread_t> spawn_body(ThreadOptions options, Body* body);

}  // namespace detail

// Runs `f` on a new thread. Exceptions that escape `f` end the thread quietly
// (an internal failure has already run the failure hook); a forced unwind
// (pthread_exit, cancellation) passes through.
template <class F>
Result<pthread_t> spawn_thread(ThreadOptions options, F&& f) {
    auto* body = new detail::BodyOf<std::decay_t<F>>(std::forward<F>(f));
    return detail::spawn_body(options, body);
}

template <class F>
Result<pthread_t> spawn_thread(const char* name, F&& f) {
    return spawn_thread(ThreadOptions{.name = name, .detached = true}, std::forward<F>(f));
}

// The name as Linux will hold it (at most 15 bytes).
void set_current_thread_name(const char* name);

// Joins a thread started with detached = false.
Result<void> join(pthread_t thread);

// Sleeps until `word` no longer holds `seen`, a wake-up, or the timeout.
void wait_while_equal(const std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds timeout);
// Wakes every thread waiting on `word` (after changing it).
void wake_all(std::atomic<std::uint32_t>& word);

}  // namespace brennovar::util::threads
