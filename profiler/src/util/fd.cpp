#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace brennovar::util::fd {

int quiet(int fd) {
    if (fd < 0) return fd;
    const int floor = quiet_floor();
    if (floor == 0 || fd >= floor) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (high < 0) return fd;
    ::close(fd);
    return high;
}

int quiet_dup(int fd) {
    const int floor = quiet_floor();
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (high >= 0 || floor == 0) return high;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int quiet_floor() {
    static const int floor = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
        const auto cur = static_cast<long long>(limit.rlim_cur);
        // Room above the floor for every file we keep; never so high that the
        // descriptor table grows large.
        if (cur < 1024) return 0;
        const int high = static_cast<int>(std::min<long long>(cur - 300, 4096));
        // Growing the descriptor table can wait for other threads (an RCU
        // grace period); grow it now through a standard stream.
        for (int standard = 0; standard < 3; ++standard) {
            const int grown = ::fcntl(standard, F_DUPFD_CLOEXEC, high + 300 - 1);
            if (grown >= 0) {
                ::close(grown);
                break;
            }
        }
        return high;
    }();
    return floor;
}

}  // namespace brennovar::util::fd
