// Keeps the profiler's long-lived descriptors out of the program's way: they
// sit in a small band just below the descriptor limit (or below a fixed
// ceiling when the limit is huge), so that a program that expects the lowest
// free number from open(), counts how many files it may open, or checks which
// low numbers are open (close_fds, pass_fds) does not meet ours.
//
// The band, from the top: OWN_SLOTS numbers for the profiler's own files,
// then CHILD_SLOTS numbers for connections of child processes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace brennovar::util::fd {

inline constexpr int OWN_SLOTS = 16;
// An eighth of the limit goes to children (128 under the usual 1024), at
// most this many.
inline constexpr int MAX_CHILD_SLOTS = 1024;
// Above this the descriptor table that every fork copies grows large for
// nothing; an eighth of it is MAX_CHILD_SLOTS.
inline constexpr int BAND_CEILING = 8192;

struct Band {
    int low = 0;         // first number for child connections
    int own_low = 0;     // first number for our own files
    int high = 0;        // one past the band
};
// The band under the current soft limit (0/0/0 when the limit leaves no room).
Band band();

// `fd` moved into the own part of the band, close-on-exec; returned unchanged
// when it is negative or there is no room.
int quiet(int fd);
// A close-on-exec duplicate of `fd` in the own part of the band (or the lowest
// free number when there is none); -1 with errno on failure.
int quiet_dup(int fd);
// `fd` moved into the child part of the band: the new number, or -1 when that
// part is full (`fd` is closed either way, unless it is negative).
int quiet_child(int fd);
// The same, but `fd` is left open: a close-on-exec duplicate in the child
// part, or -1 when that part is full.
int child_dup(int fd);
// The first number of the own part. The first call grows the descriptor table
// up to the band; call it before opening anything to move, so that no low
// number of ours is held while the table grows.
int quiet_floor();

// One number kept in the own part of the band for the end of a job: a program
// that holds every other number up to a limit it cannot raise still leaves the
// report its archive. Reserved when a job starts, released at its end.
void reserve_spare();
// Gives the number back just before the report needs it (nothing when the
// program closed or reused it).
void release_spare();

// Runs `f` on a thread of its own whose descriptor table holds only the
// numbers in `keep` (the same files under the same numbers), so that what `f`
// opens needs no free number of the program's and takes none. Where no such
// thread can be had, `f` runs on the caller. Exceptions reach the caller.
void run_on_own_table(std::initializer_list<int> keep, void (*fn)(void*), void* arg);
template <class F>
void run_on_own_table(std::initializer_list<int> keep, F& f) {
    run_on_own_table(keep, [](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// What a descriptor was when it was opened: the program may close one of ours
// and get the number back for a file of its own.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    bool operator==(const Identity&) const = default;
};
std::optional<Identity> identify(int fd);
// True when `fd` still refers to what `identity` recorded.
bool still(int fd, const Identity& identity);
// Closes `fd` only when it is still the recorded one.
void close_if_still(int fd, const Identity& identity);

// Collects, on the calling thread while it lives, the descriptors that
// library code opens for itself (an event loop's epoll and event
// descriptors): their owner can then tell when the program has closed them.
class [[nodiscard]] OpenedBy {
public:
    explicit OpenedBy(std::vector<int>& out);
    ~OpenedBy();
    OpenedBy(const OpenedBy&) = delete;
    OpenedBy& operator=(const OpenedBy&) = delete;

private:
    std::vector<int>* previous_;
};
// Called by the wrappers of those opening calls.
void opened_by_library(int fd);

// A private duplicate of the standard error the program had at start-up, for
// lines meant for the user: the program may close or reuse descriptor 2 later.
// Taken once per process image, at start-up.
void take_user_stderr();
// The descriptor to write such lines to right now, or -1.
int user_stderr();
// Writes every byte to that duplicate (nothing when there was none or it is no
// longer ours; descriptor 2 before start-up took it). Never fails, never
// blocks on a reader: what cannot be written within USER_STDERR_WAIT_MS is
// dropped, and after a drop later lines do not wait until one goes through.
// Allocates nothing.
void write_user_stderr(const char* data, std::size_t size);
// The same for a line in parts (the parts are advanced as they are written).
void write_user_stderr_parts(iovec* parts, int count);
inline constexpr int USER_STDERR_WAIT_MS = 250;

}  // namespace brennovar::util::fd
