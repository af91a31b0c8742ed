#include <gtest/gtest.h>

#include "memory/thread_state.hpp"
#include "panics.hpp"

using namespace brennovar;

TEST(DropGuard, RunsOnceAlsoWhenUnwinding) {
    int runs = 0;
    {
        auto guard = util::drop_guard([&] { ++runs; });
        auto moved = std::move(guard);
    }
    EXPECT_EQ(runs, 1);
    try {
        auto guard = util::drop_guard([&] { ++runs; });
        panics::internal_failure("unwinding through a guard");
    } catch (const panics::InternalFailure& e) {
        EXPECT_STREQ(e.what(), "unwinding through a guard");
    }
    EXPECT_EQ(runs, 2);
}

TEST(InternalFailure, BeforeTheHookOnlyReachesTheCaller) {
    // The hook is installed by start-up; a failure before that must not mark
    // profiling broken, only unwind.
    ASSERT_FALSE(panics::PANIC_HANDLER_INITIALIZED.load());
    EXPECT_THROW(panics::internal_failure("early"), panics::InternalFailure);
    EXPECT_FALSE(panics::PROFILING_BROKEN.is_broken());
}
