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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

template <class T>
struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    std::mutex lock;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    std::size_t capacity;  // 0: unbounded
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

    bool send(T value) {
        if (!core_) return false;
        std::unique_lock l(core_->lock);
        if (core_->capacity) {
            core_->writable.wait(l, [&] { return core_->receivers == 0 || core_->queue.size() < core_->capacity; });
        }
        if (core_->receivers == 0) return false;
        core_->queue.push_back(std::move(value));
        l.unlock();
        core_->readable.notify_one();
        return true;
    }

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
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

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
        core_->readable.wait(l, [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (core_->queue.empty()) return std::nullopt;
        return pop(l);
    }

    template <class Rep, class Period>
    Recv<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock l(core_->lock);
        bool ready = core_->readable.wait_for(l, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (!core_->queue.empty()) return pop(l);
        if (!ready) return std::unexpected(RecvError::Timeout);
        return std::unexpected(RecvError::Disconnected);
    }

    Recv<T> try_recv() {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock l(core_->lock);
        if (!core_->queue.empty()) return pop(l);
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
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

    T pop(std::unique_lock<std::mutex>& l) {
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        bool bounded = core_->capacity != 0;
        l.unlock();
        if (bounded) core_->writable.notify_one();
        return value;
    }

    void release() {
        if (!core_) return;
        std::deque<T> dropped;
        bool last;
        {
            std::lock_guard l(core_->lock);
            last = --core_->receivers == 0;
            // Queued values die with the last receiver (outside the lock), so
            // that reply senders inside them disconnect their waiters at once.
            if (last) dropped.swap(core_->queue);
        }
        if (last) core_->writable.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::Core<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make_channel<T>(0);
}

// Capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return make_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace brennovar::util::channel
