// Multi-producer FIFO channels: a mutex and a condition variable around a
// queue, with counts of live senders and receivers.
//
//   auto [tx, rx] = channel::unbounded<T>();   // or channel::bounded<T>(1)
//
// Sender<T> (copyable; each copy counts as one sender):
//   bool send(T)             false when every receiver is gone (the value is dropped).
//                            Never blocks on an unbounded channel; on a bounded one
//                            it waits for room (a single-slot reply channel carries
//                            one value, so it never waits there either).
//   bool is_disconnected()   true when no receiver is left (a dead sender is one).
//   static Sender dead()     a sender whose every send fails.
// Receiver<T> (copyable; each copy counts as one receiver, all share one queue):
//   std::optional<T> recv()                 blocks; nullopt once every sender is gone
//                                           and the queue is empty.
//   Recv<T> recv_timeout(duration)          value, RecvError::Timeout or ::Disconnected.
//   Recv<T> try_recv()                      value, RecvError::Empty or ::Disconnected.
//   bool is_disconnected()                  no sender left (values may still be queued).
//
// One lock orders every push, so all producers share one global order. Values
// are moved, never copied. Default-constructed ends belong to no channel: they
// behave as disconnected.
//
// unbounded_polled<T>() makes a channel whose receiver polls: Sender::send_lazy
// then wakes it only once a backlog has built up, and the receiver finds the
// rest on its own within at most POLL_MAX. Busy producers so cost the consumer
// one wake-up per batch instead of one per value. send() always wakes. Its
// first poll after each wait is POLL_MIN unless given: a receiver for which
// latency does not matter polls less often.
// Receiver::recv_batch(out) moves everything queued into `out` at once.
#pragma once

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <vector>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brennovar::util::channel {

enum class RecvError { Empty, Timeout, Disconnected };

inline const char* recv_error_text(RecvError e) {
    switch (e) {
        case RecvError::Empty: return "receiving on an empty channel";
        case RecvError::Timeout: return "timed out waiting on channel";
        case RecvError::Disconnected: return "receiving on a closed channel";
    }
    return "?";
}

// Text of a failed send; its debug form is "SendError(..)".
inline constexpr const char* SEND_ERROR_TEXT = "sending on a closed channel";
inline constexpr const char* SEND_ERROR_DEBUG = "SendError(..)";

template <class T>
using Recv = std::expected<T, RecvError>;

namespace detail {

inline constexpr std::chrono::microseconds POLL_MIN{1000};
inline constexpr std::chrono::microseconds POLL_MAX{20000};
inline constexpr std::size_t LAZY_BACKLOG = 512;

template <class T>
struct Core {
    explicit Core(std::size_t cap, bool polled_ = false, std::chrono::microseconds first_poll_ = POLL_MIN)
        : capacity(cap), polled(polled_), first_poll(first_poll_) {}
    std::mutex lock;
    std::condition_variable readable;
    std::condition_variable writable;
    // A vector with a read position: a batch receive swaps it with the
    // receiver's emptied one, so in steady state no push allocates.
    std::vector<T> items;
    std::size_t head = 0;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    std::size_t capacity;  // 0: unbounded
    bool polled;
    std::chrono::microseconds first_poll;
    std::size_t waiting = 0;  // receivers blocked in a wait

    // Waits until a value is queued or every sender is gone.
    bool empty() const { return head == items.size(); }
    std::size_t size() const { return items.size() - head; }

    void wait_readable(std::unique_lock<std::mutex>& l) {
        auto ready = [&] { return !empty() || senders == 0; };
        ++waiting;
        if (!polled) {
            readable.wait(l, ready);
        } else {
            auto interval = first_poll;
            while (!readable.wait_for(l, interval, ready)) interval = std::min(interval * 2, POLL_MAX);
        }
        --waiting;
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard l(core_->lock);
            ++core_->senders;
        }
    }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Sender() { release(); }

    bool send(T value) { return push(std::move(value), false); }

    // On a polled channel: queue without waking the receiver unless a backlog
    // has built up. Elsewhere the same as send().
    bool send_lazy(T value) { return push(std::move(value), true); }

    bool is_disconnected() const {
        if (!core_) return true;
        std::lock_guard l(core_->lock);
        return core_->receivers == 0;
    }

    static Sender dead() {
        auto core = std::make_shared<detail::Core<T>>(0);
        core->receivers = 0;
        return Sender(std::move(core));
    }

    std::string debug() const { return "Sender { .. }"; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, bool, std::chrono::microseconds);
    explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

    bool push(T value, bool lazy) {
        if (!core_) return false;
        std::unique_lock l(core_->lock);
        if (core_->capacity) {
            core_->writable.wait(l, [&] { return core_->receivers == 0 || core_->size() < core_->capacity; });
        }
        if (core_->receivers == 0) return false;
        core_->items.push_back(std::move(value));
        bool wake = core_->waiting != 0 &&
                    (!lazy || !core_->polled || core_->size() >= detail::LAZY_BACKLOG);
        l.unlock();
        if (wake) core_->readable.notify_one();
        return true;
    }

    void release() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard l(core_->lock);
            last = --core_->senders == 0;
        }
        if (last) core_->readable.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard l(core_->lock);
            ++core_->receivers;
        }
    }
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(const Receiver& o) {
        if (this != &o) {
            Receiver copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock l(core_->lock);
        core_->wait_readable(l);
        if (core_->empty()) return std::nullopt;
        return pop(l);
    }

    // Blocks like recv(), then moves every queued value into `out` (which
    // should be empty). False once every sender is gone and nothing is left.
    bool recv_batch(std::vector<T>& out) {
        if (!core_) return false;
        std::unique_lock l(core_->lock);
        core_->wait_readable(l);
        if (core_->empty()) return false;
        out.clear();
        if (core_->head == 0) {
            out.swap(core_->items);
        } else {
            for (std::size_t i = core_->head; i < core_->items.size(); ++i) out.push_back(std::move(core_->items[i]));
            core_->items.clear();
            core_->head = 0;
        }
        bool bounded = core_->capacity != 0;
        l.unlock();
        if (bounded) core_->writable.notify_all();
        return true;
    }

    template <class Rep, class Period>
    Recv<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock l(core_->lock);
        ++core_->waiting;
        bool ready = core_->readable.wait_for(l, timeout, [&] { return !core_->empty() || core_->senders == 0; });
        --core_->waiting;
        if (!core_->empty()) return pop(l);
        if (!ready) return std::unexpected(RecvError::Timeout);
        return std::unexpected(RecvError::Disconnected);
    }

    Recv<T> try_recv() {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock l(core_->lock);
        if (!core_->empty()) return pop(l);
        if (core_->senders == 0) return std::unexpected(RecvError::Disconnected);
        return std::unexpected(RecvError::Empty);
    }

    bool is_disconnected() const {
        if (!core_) return true;
        std::lock_guard l(core_->lock);
        return core_->senders == 0;
    }

    std::string debug() const { return "Receiver { .. }"; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, bool, std::chrono::microseconds);
    explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

    T pop(std::unique_lock<std::mutex>& l) {
        T value = std::move(core_->items[core_->head++]);
        if (core_->head == core_->items.size()) {
            core_->items.clear();
            core_->head = 0;
        }
        bool bounded = core_->capacity != 0;
        l.unlock();
        if (bounded) core_->writable.notify_one();
        return value;
    }

    void release() {
        if (!core_) return;
        std::vector<T> dropped;
        bool last;
        {
            std::lock_guard l(core_->lock);
            last = --core_->receivers == 0;
            // Queued values die with the last receiver (outside the lock), so
            // that reply senders inside them disconnect their waiters at once.
            if (last) {
                dropped.swap(core_->items);
                core_->head = 0;
            }
        }
        if (last) core_->writable.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, bool polled,
                                               std::chrono::microseconds first_poll = detail::POLL_MIN) {
    auto core = std::make_shared<detail::Core<T>>(capacity, polled, first_poll);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make_channel<T>(0, false);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_polled(std::chrono::microseconds first_poll = detail::POLL_MIN) {
    return make_channel<T>(0, true, first_poll);
}

// Capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return make_channel<T>(capacity == 0 ? 1 : capacity, false);
}

}  // namespace brennovar::util::channel
