// The C library's after-fork handlers: what a forked child replaces, and what
// it leaves alone when the fork was not announced from Python.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "fork.hpp"
#include "job.hpp"
#include "memory/api.hpp"
#include "memory/thread_state.hpp"
#include "native_thread.hpp"
#include "python/fingerprint.hpp"
#include "python/thread_stack.hpp"
#include "util/channel.hpp"
#include "util/safe_lazy.hpp"

namespace fk = brennovar::fork;
namespace api = brennovar::memory::api;
namespace ts = brennovar::memory::thread_state;
namespace job = brennovar::job;
namespace py = brennovar::python;
namespace nt = brennovar::native_thread;

namespace {

// The counters are shared by all Probes. generation records the count at construction, so the
// newest Probe's generation equals created.
struct Probe {
    static inline int created = 0;
    static inline int destroyed = 0;
    int generation = ++created;
    ~Probe() { ++destroyed; }
};
Probe* make_probe() { return new Probe(); }

}  // namespace

// The macros define PROBE as lazily built by make_probe, along with reinitialize_PROBE_static.
BRENNOVAR_DECLARE_SAFE_LAZY(Probe, PROBE)
BRENNOVAR_DEFINE_SAFE_LAZY(Probe, PROBE, &make_probe)

TEST(SafeLazyWrapper, ReplacementAbandonsTheOldValueAndCreatesAFreshOneOnNextUse) {
    // Dereferencing creates the value on first use.
    Probe* old = &*PROBE;
    EXPECT_EQ(old->generation, Probe::created);
    // Reinitializing empties the cell but never destroys the old Probe, so the pointer taken
    // before stays readable.
    reinitialize_PROBE_static();
    EXPECT_FALSE(PROBE.cell().is_initialized());
    EXPECT_EQ(Probe::destroyed, 0);
    EXPECT_EQ(old->generation, Probe::created);  // still readable: never destroyed
    // The next use builds a new Probe, and further uses return that same one.
    EXPECT_NE(&*PROBE, old);
    EXPECT_EQ(PROBE->generation, Probe::created);
    EXPECT_EQ(&*PROBE, &*PROBE);
}

namespace {

// One bit per condition checked in the child, so the child can send all its results as one uint32
// through a pipe.
enum Check : std::uint32_t {
    FLAG_CLEARED = 1u << 0,
    NOT_TRACKING = 1u << 1,
    PID_IS_CHILD = 1u << 2,
    PID_IS_PARENT = 1u << 3,
    CONNECTION_NOT_STARTED = 1u << 4,
    JOB_SLOT_FRESH_AND_FREE = 1u << 5,
    JOB_SLOT_INHERITED = 1u << 6,
    REGISTRIES_FRESH = 1u << 7,
    DLL_RESET = 1u << 8,
};

// Forks with the given announcement, runs the child handler as the C library
// would, and returns what held in the child.
std::uint32_t checks_in_child(bool announce) {
    // Values as the parent leaves them: created, a started connection, and the
    // job slot's lock held (by a thread that the child does not have).
    const auto parent_pid = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(*api::PID, parent_pid);
    auto [tx, rx] = brennovar::util::channel::unbounded<api::TrackingCommandEnum>();
    // Starting the connection moves the parent's update state to index 1, which is checked again
    // after the fork.
    api::UPDATE_STATE->start_with_sender(tx);
    job::JobSlot* old_slot = &*job::JOB_SESSION;
    auto* old_frames = &*py::ALL_THREAD_FRAMES;
    auto* old_fingerprints = &*py::LOCAL_PROCESS_FINGERPRINT_REGISTRY;
    // The slot's lock is held by this thread, so a child that inherited the slot would find it
    // locked. try_lock below tells the two cases apart.
    old_slot->lock.lock();
    nt::THREAD_LOCAL_DLL = brennovar::memory::memorytracking::FunctionId(42);
    ts::THREAD_STATE = ts::ThreadState::tracking(1u << 30);

    // The child cannot report through gtest before _exit, so its results travel back over this
    // pipe.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The flag is set before the fork, as an announcement from Python would set it, and the child
    // sees the same value.
    fk::FORK_WITHOUT_EXECVE = announce;
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child runs the after-fork handler itself, as the C library would.
        fk::reset_after_fork();
        std::uint32_t got = 0;
        if (!fk::FORK_WITHOUT_EXECVE) got |= FLAG_CLEARED;
        if (ts::THREAD_STATE == ts::ThreadState::not_tracking()) got |= NOT_TRACKING;
        // is_initialized must be read first: dereferencing PID initializes it, here to the child's
        // own pid.
        if (!api::PID.cell().is_initialized() && *api::PID == static_cast<std::uint32_t>(::getpid())) got |= PID_IS_CHILD;
        if (api::PID.cell().is_initialized() && *api::PID == parent_pid) got |= PID_IS_PARENT;
        if (api::UPDATE_STATE->state_index() == 0) got |= CONNECTION_NOT_STARTED;
        // try_lock succeeds only on a lock that no thread holds, which the inherited slot's lock
        // is not.
        if (&*job::JOB_SESSION != old_slot && job::JOB_SESSION->lock.try_lock() && !job::JOB_SESSION->job)
            got |= JOB_SLOT_FRESH_AND_FREE;
        if (&*job::JOB_SESSION == old_slot) got |= JOB_SLOT_INHERITED;
        if (&*py::ALL_THREAD_FRAMES != old_frames && &*py::LOCAL_PROCESS_FINGERPRINT_REGISTRY != old_fingerprints)
            got |= REGISTRIES_FRESH;
        if (nt::THREAD_LOCAL_DLL != std::optional(brennovar::memory::memorytracking::FunctionId(42))) got |= DLL_RESET;
        (void)!::write(fds[1], &got, sizeof got);
        ::_exit(0);
    }
    // The parent's handler must clear the announcement flag.
    fk::after_fork_in_parent_process();
    EXPECT_FALSE(fk::FORK_WITHOUT_EXECVE);
    // Undoes the parent-side setup, so later tests start untracked with a free slot.
    old_slot->lock.unlock();
    ts::THREAD_STATE = ts::ThreadState::not_tracking();
    ::close(fds[1]);
    std::uint32_t got = 0;
    EXPECT_EQ(::read(fds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent keeps its own values.
    EXPECT_EQ(&*job::JOB_SESSION, old_slot);
    // The parent's connection stays started whatever the child did.
    EXPECT_EQ(api::UPDATE_STATE->state_index(), 1u);
    return got;
}

}  // namespace

TEST(ForkHandlers, AnnouncedForkGivesTheChildFreshValues) {
    // An announced fork replaces everything in the child: pid, connection, job slot, registries
    // and the thread-local DLL id.
    EXPECT_EQ(checks_in_child(true), FLAG_CLEARED | NOT_TRACKING | PID_IS_CHILD | CONNECTION_NOT_STARTED |
                                         JOB_SLOT_FRESH_AND_FREE | REGISTRIES_FRESH | DLL_RESET);
}

TEST(ForkHandlers, UnannouncedForkKeepsTheParentsValuesAndStopsTracking) {
    // An unannounced fork only clears the flag and stops tracking. The pid, connection, job slot,
    // registries and DLL id stay as the parent left them.
    EXPECT_EQ(checks_in_child(false), FLAG_CLEARED | NOT_TRACKING | PID_IS_PARENT | JOB_SLOT_INHERITED);
}
