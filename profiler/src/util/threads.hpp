// Starts the profiler's own threads. They go through the C library's real
// pthread_create with a start routine that lives in this library, so they are
// never attributed to another library, never pass the interposed
// pthread_create (and its locks), and carry no attribution of their own.
#pragma once

#include <pthread.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "util/error.hpp"

namespace brennovar::util::threads {

struct ThreadOptions {
    // Linux keeps 15 bytes of a name; longer names are cut. Null: unnamed.
    const char* name = nullptr;
    bool detached = true;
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

}  // namespace brennovar::util::threads
