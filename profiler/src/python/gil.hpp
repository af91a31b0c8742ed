// Giving up and taking back the interpreter lock.
//
// Once the interpreter is finalising, CPython ends every thread that asks for
// the lock with pthread_exit, a forced unwind through our frames. So the lock
// is only ever taken (back) here, in the normal flow: never from a destructor
// or a noexcept function, where the unwind would end in std::terminate. A
// thread that is being ended does not hold the lock and touches nothing of the
// interpreter on its way out.
#pragma once

#include <cxxabi.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace brennovar::python::gil {

// Whether this thread holds the interpreter lock; false before start-up and
// after finalisation.
bool held();

// Whether the interpreter runs and is not finalising: profiler threads ask for
// the lock only then (a finalising interpreter would end them, a finalised one
// must not be touched). Asking may still end the thread when finalisation
// begins meanwhile.
bool interpreter_running();

namespace detail {

using Saved = void*;
Saved save();
void restore(Saved saved);
int ensure();
void release(int state);

// Runs f; on an ordinary exception runs `back` before it goes on. A forced
// unwind passes untouched: the thread did not get the lock back.
template <class F, class Back>
void run_then_on_error(F& f, Back&& back) {
    try {
        f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        back();
        throw;
    }
}

template <class F, class Back>
std::invoke_result_t<F&> run_then(F& f, Back&& back) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        run_then_on_error(f, back);
        back();
    } else {
        std::optional<R> result;
        auto call = [&] { result.emplace(f()); };
        run_then_on_error(call, back);
        back();
        return std::move(*result);
    }
}

}  // namespace detail

// Runs f with the interpreter lock released when this thread holds it, and
// takes it back afterwards, also when f throws (before the exception goes on).
// A thread without the lock just runs f.
template <class F>
std::invoke_result_t<F&> with_gil_released(F&& f) {
    if (!held()) return f();
    detail::Saved saved = detail::save();
    return detail::run_then(f, [saved] { detail::restore(saved); });
}

// Runs f holding the interpreter lock (PyGILState_Ensure), and gives it back
// afterwards, also when f throws. On a profiler thread, check
// `interpreter_running` first.
template <class F>
std::invoke_result_t<F&> with_gil(F&& f) {
    int state = detail::ensure();
    return detail::run_then(f, [state] { detail::release(state); });
}

}  // namespace brennovar::python::gil
