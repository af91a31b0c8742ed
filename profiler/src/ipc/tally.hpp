// Where a child that cannot reach its top-level process says so. Once the
// top-level program has closed the socket children connect through and its
// name could not be taken again (another process took it), the top-level
// process holds an anonymous memory file; a child refused at the name writes
// its pid and cause there through /proc/<top-level pid>/fd, which only the
// same user can open. Nothing is made on disk, and the file ends with the
// top-level process, however it ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "util/fd.hpp"

namespace brennovar::ipc::tally {

// Why a child told the tally it runs unprofiled.
enum class Cause : std::uint32_t {
    NameTaken = 1,  // another process held the socket's name
};

// The top-level process's end: made once, read when a report is written.
class Tally {
public:
    // Makes the file (at most once; later calls do nothing). False when it
    // could not be made.
    bool open();
    // Processes that told `cause`, each counted once. Reads at most a bounded
    // prefix: anyone of the same user may write into it.
    std::uint64_t count(Cause cause) const;

private:
    std::atomic<int> fd_{-1};
    util::fd::Identity identity_{};
};

// A child's end: tells the top-level process `top` once per process (waiting
// up to `wait_ms` for its file to appear). Touches no descriptor of the
// program's. False when it could not be told.
bool tell(pid_t top, Cause cause, int wait_ms);

}  // namespace brennovar::ipc::tally
