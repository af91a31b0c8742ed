// Places the profiler's long-lived descriptors far above the program's own
// numbers: a program that expects the lowest free number from open(), or
// checks which low numbers are open (close_fds, pass_fds), should not see ours.
#pragma once

namespace brennovar::util::fd {

// `fd` moved to a number at or above quiet_floor(), close-on-exec; returned
// unchanged when it is negative or the descriptor limit leaves no room.
int quiet(int fd);
// A close-on-exec duplicate of `fd` at or above quiet_floor() (or the lowest
// free number when there is no floor); -1 with errno on failure.
int quiet_dup(int fd);
// The lowest number quiet() moves to (0: none). The first call grows the
// descriptor table; call it before opening anything to move, so that no low
// number of ours is held while the table grows.
int quiet_floor();

}  // namespace brennovar::util::fd
