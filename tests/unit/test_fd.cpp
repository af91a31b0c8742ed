// The descriptor band below the limit and the identity checks, each in a
// forked process so that its limit and descriptors stay its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "util/fd.hpp"

namespace fd = brennovar::util::fd;

namespace {

// Runs `body` in a forked child under a soft descriptor limit; the child's
// exit status is the number of the first failed check (0: all held).
int in_child(rlim_t soft, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = soft;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace

TEST(DescriptorBand, OwnFilesAtTheTopChildrenBelowThemUntilFull) {
    struct Case {
        rlim_t soft;
        int own_low, low;
    } cases[] = {
        {1024, 1024 - 16, 1024 - 16 - 128},
        {256, 256 - 16, 256 - 16 - 32},
        {8192, 8192 - 16, 8192 - 16 - 1024},
        // Above the ceiling the band stays where it is.
        {65536, 8192 - 16, 8192 - 16 - 1024},
    };
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soft);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < c.soft) continue;
        EXPECT_EQ(in_child(c.soft, [&] {
                      const fd::Band band = fd::band();
                      if (band.own_low != c.own_low || band.low != c.low) return 1;
                      int own = fd::quiet(::open("/dev/null", O_RDONLY));
                      if (own != band.own_low) return 2;
                      if ((::fcntl(own, F_GETFD) & FD_CLOEXEC) == 0) return 3;
                      // Every child slot once, then none.
                      for (int slot = band.low; slot < band.own_low; ++slot)
                          if (fd::quiet_child(::open("/dev/null", O_RDONLY)) != slot) return 4;
                      int extra = ::open("/dev/null", O_RDONLY);
                      if (fd::quiet_child(extra) != -1) return 5;
                      // The refused descriptor was closed: the program gets its number back.
                      if (::open("/dev/null", O_RDONLY) != extra) return 6;
                      return 0;
                  }),
                  0);
    }
}

TEST(DescriptorIdentity, ANumberTheProgramReusedIsNotOurs) {
    EXPECT_EQ(in_child(1024, [] {
                  int ours = fd::quiet(::open("/dev/null", O_RDONLY));
                  auto identity = fd::identify(ours);
                  if (!identity || !fd::still(ours, *identity)) return 1;
                  // The program closes everything and opens a file of its own at that number.
                  ::close(ours);
                  if (fd::still(ours, *identity)) return 2;
                  int pipe_ends[2];
                  if (::pipe(pipe_ends) != 0) return 3;
                  if (::dup2(pipe_ends[0], ours) != ours) return 4;
                  if (fd::still(ours, *identity)) return 5;
                  fd::close_if_still(ours, *identity);
                  if (::fcntl(ours, F_GETFD) < 0) return 6;  // the program's pipe stays open
                  return 0;
              }),
              0);
}
