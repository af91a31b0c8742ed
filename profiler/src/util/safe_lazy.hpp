// Lazily created process-wide values that a forked child can replace without
// destroying the parent's value (its locks, threads and files are abandoned).
#pragma once

#include <atomic>
#include <new>

#include <sched.h>

namespace brennovar::fork {

template <class T>
class LazyCell {
public:
    using Init = T* (*)();
    constexpr explicit LazyCell(Init init) : init_(init) {}

    [[gnu::always_inline]] T& get() {
        T* p = value_.load(std::memory_order_acquire);
        if (p) [[likely]]
            return *p;
        return slow();
    }
    bool is_initialized() const { return value_.load(std::memory_order_acquire) != nullptr; }
    Init initializer() const { return init_; }

private:
    [[gnu::noinline]] T& slow() {
        while (lock_.exchange(true, std::memory_order_acquire)) sched_yield();
        T* p = value_.load(std::memory_order_acquire);
        if (!p) {
            try {
                p = init_();
            } catch (...) {
                lock_.store(false, std::memory_order_release);
                throw;
            }
            value_.store(p, std::memory_order_release);
        }
        lock_.store(false, std::memory_order_release);
        return *p;
    }

    Init init_;
    std::atomic<T*> value_{nullptr};
    std::atomic<bool> lock_{false};
};

template <class T>
class SafeLazyWrapper {
public:
    constexpr explicit SafeLazyWrapper(LazyCell<T>* storage) : storage_(storage) {}

    [[gnu::always_inline]] T& operator*() const { return storage_->get(); }
    [[gnu::always_inline]] T* operator->() const { return &storage_->get(); }
    LazyCell<T>& cell() const { return *storage_; }

    // Overwrites the storage with a fresh, not yet created cell; the old value
    // is neither read nor destroyed.
    void reinitialize() const { ::new (static_cast<void*>(storage_)) LazyCell<T>(storage_->initializer()); }

private:
    LazyCell<T>* storage_;
};

}  // namespace brennovar::fork

// Declares, in a header, a wrapped value NAME of type TYPE and its reinitialiser.
#define BRENNOVAR_DECLARE_SAFE_LAZY(TYPE, NAME)                     \
    extern constinit ::brennovar::fork::LazyCell<TYPE> _real_##NAME; \
    extern const ::brennovar::fork::SafeLazyWrapper<TYPE> NAME;      \
    void reinitialize_##NAME##_static();

// Defines it in one source file; INIT is a function `TYPE* ()` that creates the value.
#define BRENNOVAR_DEFINE_SAFE_LAZY(TYPE, NAME, INIT)                                          \
    constinit ::brennovar::fork::LazyCell<TYPE> _real_##NAME{INIT};                            \
    constinit const ::brennovar::fork::SafeLazyWrapper<TYPE> NAME{&_real_##NAME};              \
    void reinitialize_##NAME##_static() { NAME.reinitialize(); }
