// A profiler thread whose descriptor table is its own. Whatever it opens
// (short-lived /proc files) never takes a number from the program's table,
// not even for a moment: a program's open() racing with it gets the number it
// would get plainly, and a fork of the program never copies one of ours.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <pthread.h>

namespace brennovar::util {

class PrivateTableThread {
public:
    // `on_start` runs first on the new thread (switching tracking off).
    PrivateTableThread(const char* name, void (*on_start)()) : name_(name), on_start_(on_start) {}
    ~PrivateTableThread();
    PrivateTableThread(const PrivateTableThread&) = delete;
    PrivateTableThread& operator=(const PrivateTableThread&) = delete;

    // Runs `f` there and waits for it. The thread starts at the first call (and
    // again in a forked child); where it cannot start or cannot own a table,
    // `f` runs on the caller, as it would without it. One caller at a time.
    template <class F>
    void run(F& f) {
        run_raw([](void* p) { (*static_cast<F*>(p))(); }, &f);
    }

    // Whether the last call ran on a private table, and the calls so far (tests).
    bool ran_privately() const { return ran_privately_; }
    std::uint32_t calls() const { return calls_; }
    // Its kernel thread id once started (0 before).
    pid_t tid() const { return tid_.load(std::memory_order_acquire); }

private:
    enum : std::uint32_t { NONE, STARTING, READY, FAILED };
    void run_raw(void (*fn)(void*), void* arg);
    void start();
    void serve();

    const char* name_;
    void (*on_start_)();
    pid_t owner_ = 0;
    pthread_t thread_{};
    bool joinable_ = false;
    bool ran_privately_ = false;
    std::uint32_t calls_ = 0;
    std::atomic<std::uint32_t> state_{NONE};
    std::atomic<std::uint32_t> request_{0};
    std::atomic<std::uint32_t> done_{0};
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    void (*fn_)(void*) = nullptr;
    void* arg_ = nullptr;
    std::exception_ptr failure_;
};

}  // namespace brennovar::util
