// The I/O reactor of the inter-process listener (and any other library code
// linked in here) opens its epoll, event and timer descriptors itself; the
// link wraps those three calls (in this library only) so that they land far
// above the program's numbers like the rest of ours.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include "util/fd.hpp"

#define BRENNOVAR_HIDDEN extern "C" __attribute__((visibility("hidden")))

extern "C" int __real_epoll_create1(int flags);
extern "C" int __real_eventfd(unsigned int initval, int flags);
extern "C" int __real_timerfd_create(int clockid, int flags);

BRENNOVAR_HIDDEN int __wrap_epoll_create1(int flags) {
    (void)brennovar::util::fd::quiet_floor();
    int fd = brennovar::util::fd::quiet(__real_epoll_create1(flags));
    brennovar::util::fd::opened_by_library(fd);
    return fd;
}

BRENNOVAR_HIDDEN int __wrap_eventfd(unsigned int initval, int flags) {
    (void)brennovar::util::fd::quiet_floor();
    int fd = brennovar::util::fd::quiet(__real_eventfd(initval, flags));
    brennovar::util::fd::opened_by_library(fd);
    return fd;
}

BRENNOVAR_HIDDEN int __wrap_timerfd_create(int clockid, int flags) {
    (void)brennovar::util::fd::quiet_floor();
    int fd = brennovar::util::fd::quiet(__real_timerfd_create(clockid, flags));
    brennovar::util::fd::opened_by_library(fd);
    return fd;
}
