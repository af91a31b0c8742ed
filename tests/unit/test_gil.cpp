// Giving up and taking back the interpreter lock, in the normal flow, on an
// exception and when the thread is ended inside.
#include "python/gil.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace gil = brennovar::python::gil;

namespace {

class InterpreterLock : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
            PyEval_SaveThread();
        }
    }
};

TEST_F(InterpreterLock, ReleasedAroundTheCallAndTakenBackAfterwards) {
    EXPECT_TRUE(gil::interpreter_running());
    EXPECT_FALSE(gil::held());
    int result = gil::with_gil([] {
        EXPECT_TRUE(gil::held());
        int inner = gil::with_gil_released([] {
            EXPECT_FALSE(gil::held());
            return 42;
        });
        EXPECT_TRUE(gil::held());
        return inner;
    });
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(gil::held());
}

TEST_F(InterpreterLock, AThreadWithoutTheLockJustRuns) {
    bool ran = false;
    gil::with_gil_released([&] {
        EXPECT_FALSE(gil::held());
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(gil::held());
}

TEST_F(InterpreterLock, TakenBackOrGivenBackBeforeAnExceptionGoesOn) {
    gil::with_gil([] {
        EXPECT_THROW(gil::with_gil_released([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
        EXPECT_TRUE(gil::held());
    });
    EXPECT_THROW(gil::with_gil([] { throw std::runtime_error("inside"); }), std::runtime_error);
    EXPECT_FALSE(gil::held());
    // Given back: taking it again does not wait forever.
    EXPECT_TRUE(gil::with_gil([] { return gil::held(); }));
}

void* ended_inside(void*) {
    gil::with_gil([] {
        gil::with_gil_released([] { pthread_exit(nullptr); });
        ADD_FAILURE() << "the thread went on after pthread_exit";
    });
    ADD_FAILURE() << "the thread went on after pthread_exit";
    return nullptr;
}

// CPython ends a thread that asks for the lock during interpreter exit with
// pthread_exit; the forced unwind passes both helpers, and neither takes nor
// gives back a lock the thread does not hold.
TEST_F(InterpreterLock, AThreadEndedWithoutTheLockLeavesItFree) {
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &ended_inside, nullptr), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_TRUE(gil::with_gil([] { return gil::held(); }));
}

}  // namespace
