#include "util/fd.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "util/threads.hpp"

namespace brennovar::util::fd {

namespace {

long long soft_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return BAND_CEILING;
    return static_cast<long long>(limit.rlim_cur);
}

// Moves `fd` to the lowest free number in [low, high); -1 when there is none.
int move_into(int fd, int low, int high) {
    if (high <= low) return -1;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, low);
    if (moved < 0) return -1;
    if (moved >= high) {
        ::close(moved);
        return -1;
    }
    return moved;
}

// How lines reach the user's standard error without ever blocking on it.
enum class WriteKind : int {
    // A regular file or the like: writes do not wait for a reader.
    Plain,
    // A description of our own (a pipe or terminal opened again), non-blocking.
    OwnNonBlocking,
    // A socket: each send asks not to wait.
    Socket,
    // The program's own description of a pipe or terminal, which must stay
    // blocking for the program: wait for room with poll, then write at most
    // what a pipe takes at once.
    Polled,
};

struct UserStderr {
    int fd = -1;
    Identity identity;
    WriteKind kind = WriteKind::Plain;
};
constinit std::atomic<bool> USER_STDERR_CLAIMED{false};
// Published after USER_STDERR is written.
constinit std::atomic<bool> USER_STDERR_TAKEN{false};
constinit UserStderr USER_STDERR{};

}  // namespace

Band band() {
    const long long limit = soft_limit();
    const int high = static_cast<int>(std::min<long long>(limit, BAND_CEILING));
    // Small limits get a smaller share for children: the program needs the rest.
    const int children = std::min(MAX_CHILD_SLOTS, high / 8);
    const int own_low = std::max(3, high - OWN_SLOTS);
    const int low = std::max(3, own_low - children);
    if (high <= own_low) return Band{};
    return Band{.low = low, .own_low = own_low, .high = high};
}

int quiet(int fd) {
    if (fd < 0) return fd;
    const Band b = band();
    if (fd >= b.own_low && fd < b.high) return fd;
    // Our own files overflow into the child part rather than into the program's numbers.
    int high = move_into(fd, b.own_low, b.high);
    if (high < 0) high = move_into(fd, b.low, b.own_low);
    if (high < 0) return fd;
    ::close(fd);
    return high;
}

int quiet_dup(int fd) {
    const Band b = band();
    int high = move_into(fd, b.own_low, b.high);
    if (high < 0) high = move_into(fd, b.low, b.own_low);
    if (high >= 0) return high;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int child_dup(int fd) {
    if (fd < 0) return -1;
    const Band b = band();
    return move_into(fd, b.low, b.own_low);
}

int quiet_child(int fd) {
    const int moved = child_dup(fd);
    if (fd >= 0) ::close(fd);
    return moved;
}

namespace {
constinit thread_local std::vector<int>* OPENED_BY __attribute__((tls_model("initial-exec"))) = nullptr;
}

OpenedBy::OpenedBy(std::vector<int>& out) : previous_(OPENED_BY) { OPENED_BY = &out; }
OpenedBy::~OpenedBy() { OPENED_BY = previous_; }

void opened_by_library(int fd) {
    if (fd >= 0 && OPENED_BY != nullptr) OPENED_BY->push_back(fd);
}

int quiet_floor() {
    static const bool grown = [] {
        // Growing the descriptor table can wait for other threads (an RCU
        // grace period); grow it now, through a standard stream, while the
        // process has one thread.
        const Band b = band();
        if (b.high == 0) return false;
        for (int standard = 0; standard < 3; ++standard) {
            const int top = ::fcntl(standard, F_DUPFD_CLOEXEC, b.high - 1);
            if (top >= 0) {
                ::close(top);
                break;
            }
        }
        return true;
    }();
    (void)grown;
    return band().own_low;
}

namespace {
// Only the job's start and end touch it, one at a time.
constinit int SPARE = -1;
constinit Identity SPARE_IDENTITY{};
}  // namespace

void reserve_spare() {
    const int saved = errno;
    if (SPARE >= 0 && still(SPARE, SPARE_IDENTITY)) return;
    // A file of its own (not /dev/null): its identity is nobody else's.
    const int fd = quiet(::memfd_create("brennovar-spare", MFD_CLOEXEC));
    if (auto id = identify(fd)) {
        SPARE = fd;
        SPARE_IDENTITY = *id;
    } else if (fd >= 0) {
        ::close(fd);
    }
    errno = saved;
}

void release_spare() {
    const int saved = errno;
    if (SPARE >= 0) close_if_still(SPARE, SPARE_IDENTITY);
    SPARE = -1;
    errno = saved;
}

namespace {

// Closes every number of the calling thread's table but those in `keep` (sorted).
bool close_all_but(const std::vector<int>& keep) {
    unsigned from = 0;
    auto close_range = [](unsigned first, unsigned last) {
        if (first > last) return true;
        if (::syscall(SYS_close_range, first, last, 0u) == 0) return true;
        if (errno != ENOSYS) return false;
        const long long top = std::min<long long>(soft_limit(), 1 << 20);
        for (long long fd = first; fd <= std::min<long long>(last, top - 1); ++fd) (void)::close(static_cast<int>(fd));
        return true;
    };
    for (int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
        if (static_cast<unsigned>(fd) > from && !close_range(from, static_cast<unsigned>(fd) - 1)) return false;
        from = static_cast<unsigned>(fd) + 1;
    }
    return close_range(from, ~0u);
}

}  // namespace

void run_on_own_table(std::initializer_list<int> keep, void (*fn)(void*), void* arg) {
    std::vector<int> kept(keep);
    std::sort(kept.begin(), kept.end());
    // 0: not started, 1: runs on its own table, 2: no own table (the caller runs `fn`).
    std::atomic<std::uint32_t> state{0};
    std::exception_ptr failure;
    auto spawned = threads::spawn_thread(threads::ThreadOptions{.name = nullptr, .detached = false,
                                                                .stack_size = threads::LARGE_STACK},
                                         [&] {
                                             if (::unshare(CLONE_FILES) != 0 || !close_all_but(kept)) {
                                                 state.store(2, std::memory_order_release);
                                                 return;
                                             }
                                             state.store(1, std::memory_order_release);
                                             try {
                                                 fn(arg);
                                             } catch (abi::__forced_unwind&) {
                                                 throw;
                                             } catch (...) {
                                                 failure = std::current_exception();
                                             }
                                         });
    if (!spawned) {
        fn(arg);
        return;
    }
    (void)threads::join(*spawned);
    if (state.load(std::memory_order_acquire) != 1) {
        fn(arg);
        return;
    }
    if (failure) std::rethrow_exception(failure);
}

std::optional<Identity> identify(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return Identity{.dev = st.st_dev, .ino = st.st_ino, .type = static_cast<mode_t>(st.st_mode & S_IFMT)};
}

bool still(int fd, const Identity& identity) {
    auto now = identify(fd);
    return now && *now == identity;
}

void close_if_still(int fd, const Identity& identity) {
    if (still(fd, identity)) ::close(fd);
}

void take_user_stderr() {
    if (USER_STDERR_CLAIMED.exchange(true)) return;
    const int saved = errno;
    (void)quiet_floor();
    const auto standard = identify(2);
    int fd = -1;
    WriteKind kind = WriteKind::Plain;
    const int mode = ::fcntl(2, F_GETFL);
    const bool writable = mode >= 0 && (mode & O_ACCMODE) != O_RDONLY;
    if (standard && writable && (standard->type == S_IFIFO || standard->type == S_IFCHR)) {
        // A description of our own may be non-blocking; setting O_NONBLOCK on
        // the shared one would change the program's descriptor 2 as well.
        // (Not for a regular file: a new description would not append after
        // the program's own writes.)
        const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            if (identify(own) == standard) {
                fd = quiet(own);
                kind = WriteKind::OwnNonBlocking;
            } else {
                ::close(own);
            }
        }
        if (fd < 0) kind = WriteKind::Polled;
    } else if (standard && standard->type == S_IFSOCK) {
        kind = WriteKind::Socket;
    }
    if (fd < 0) fd = quiet_dup(2);
    if (fd >= 0) {
        if (auto id = identify(fd)) {
            USER_STDERR.identity = *id;
            USER_STDERR.fd = fd;
            USER_STDERR.kind = kind;
        } else {
            ::close(fd);
        }
    }
    USER_STDERR_TAKEN.store(true, std::memory_order_release);
    errno = saved;
}

namespace {

// Set when a line was dropped because nobody read: later lines then do not
// wait at all until one goes through again, so that a run of lines (the end
// of a job) never waits more than one bound in all.
constinit std::atomic<bool> USER_STDERR_STALLED{false};

struct Target {
    int fd = -1;
    WriteKind kind = WriteKind::Plain;
};

Target user_target() {
    // Before start-up took its duplicate, the standard error is still the one the program started with.
    if (!USER_STDERR_TAKEN.load(std::memory_order_acquire)) {
        const auto standard = identify(2);
        if (!standard) return {};
        const bool waits = standard->type == S_IFIFO || standard->type == S_IFCHR;
        return {2, standard->type == S_IFSOCK ? WriteKind::Socket : waits ? WriteKind::Polled : WriteKind::Plain};
    }
    int fd = USER_STDERR.fd;
    WriteKind kind = USER_STDERR.kind;
    // A program that closed ours (closing everything above 2) may still have
    // the same file as its descriptor 2; one that reused the number gets none
    // of our lines.
    if (fd >= 0 && !still(fd, USER_STDERR.identity)) {
        if (!still(2, USER_STDERR.identity)) return {};
        fd = 2;
        if (kind == WriteKind::OwnNonBlocking) kind = WriteKind::Polled;
    }
    return {fd, kind};
}

long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One attempt that never blocks: bytes written, 0 for "no room now", -1 to give up.
ssize_t write_once(const Target& target, const iovec* parts, int count) {
    for (;;) {
        ssize_t n;
        if (target.kind == WriteKind::Socket) {
            msghdr message{};
            message.msg_iov = const_cast<iovec*>(parts);
            message.msg_iovlen = static_cast<std::size_t>(count);
            n = ::sendmsg(target.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (target.kind == WriteKind::Polled) {
            // Only when poll says there is room, and no more than a pipe
            // takes whole: a blocking write of that much does not wait.
            pollfd p{target.fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return ready == 0 ? 0 : -1;
            if (p.revents & (POLLERR | POLLNVAL)) return -1;
            iovec first = parts[0];
            first.iov_len = std::min<std::size_t>(first.iov_len, PIPE_BUF);
            n = ::writev(target.fd, &first, 1);
        } else {
            n = ::writev(target.fd, parts, count);
        }
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

int user_stderr() {
    const int saved = errno;
    const int fd = user_target().fd;
    errno = saved;
    return fd;
}

void write_user_stderr_parts(iovec* parts, int count) {
    const int saved = errno;
    const Target target = user_target();
    long long deadline = -1;
    while (target.fd >= 0 && count > 0) {
        if (parts->iov_len == 0) {
            ++parts;
            --count;
            continue;
        }
        const ssize_t n = write_once(target, parts, count);
        if (n < 0) break;
        if (n == 0) {
            if (USER_STDERR_STALLED.load(std::memory_order_relaxed)) break;
            const long long now = now_ms();
            if (deadline < 0) deadline = now + USER_STDERR_WAIT_MS;
            if (now >= deadline) {
                USER_STDERR_STALLED.store(true, std::memory_order_relaxed);
                break;
            }
            pollfd p{target.fd, POLLOUT, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<long long>(deadline - now, 20)));
            continue;
        }
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    if (count == 0) USER_STDERR_STALLED.store(false, std::memory_order_relaxed);
    errno = saved;
}

void write_user_stderr(const char* data, std::size_t size) {
    iovec part{const_cast<char*>(data), size};
    write_user_stderr_parts(&part, 1);
}

}  // namespace brennovar::util::fd
