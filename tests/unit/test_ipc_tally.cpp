// The tally through which children refused at a taken name are counted by
// the top-level process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ipc/tally.hpp"

namespace tally = brennovar::ipc::tally;

namespace {

// Runs `f` in a forked child; its exit status.
template <class F>
int in_child(F f) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(f());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Its descriptor, as a child finds it.
int tally_fd() {
    for (int fd = 0; fd < 65536; ++fd) {
        char link[64] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == "/memfd:brennovar-unprofiled (deleted)")
            return fd;
    }
    return -1;
}

}  // namespace

TEST(IpcTally, CountsEachRefusedProcessOnceWhateverElseIsWritten) {
    const pid_t top = ::getpid();
    // A memory file of another name is never written into.
    const int decoy = ::memfd_create("brennovar-other", MFD_CLOEXEC);
    ASSERT_GE(decoy, 0);
    // Before the top-level process made its tally, a child finds none and waits no longer than it was told.
    EXPECT_EQ(in_child([top] { return tally::tell(top, tally::Cause::NameTaken, 20) ? 1 : 0; }), 0);

    tally::Tally own;
    EXPECT_EQ(own.count(tally::Cause::NameTaken), 0u);
    ASSERT_TRUE(own.open());
    ASSERT_TRUE(own.open());
    for (int i = 0; i < 3; ++i) {
        // Each child tells once, however often it is refused.
        EXPECT_EQ(in_child([top] {
                      bool told = tally::tell(top, tally::Cause::NameTaken, 1000);
                      told = told && tally::tell(top, tally::Cause::NameTaken, 1000);
                      return told ? 1 : 0;
                  }),
                  1);
    }
    EXPECT_EQ(own.count(tally::Cause::NameTaken), 3u);
    EXPECT_EQ(::lseek(decoy, 0, SEEK_END), 0);

    // Anyone of the user may write into it: repeats count once, other causes
    // not at all, and nothing past a bounded prefix is read, however large.
    const int kept = tally_fd();
    ASSERT_GE(kept, 0);
    const int fd = ::open(("/proc/self/fd/" + std::to_string(kept)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint32_t repeat[2] = {static_cast<std::uint32_t>(top), 1};
    const std::uint32_t other_cause[2] = {7, 99};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(::write(fd, repeat, sizeof repeat), static_cast<ssize_t>(sizeof repeat));
        ASSERT_EQ(::write(fd, other_cause, sizeof other_cause), static_cast<ssize_t>(sizeof other_cause));
    }
    EXPECT_EQ(own.count(tally::Cause::NameTaken), 4u);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    const std::uint32_t late[2] = {12345, 1};
    ASSERT_EQ(::pwrite(fd, late, sizeof late, off_t{1} << 39), static_cast<ssize_t>(sizeof late));
    EXPECT_EQ(own.count(tally::Cause::NameTaken), 4u);

    ::close(fd);

    // The program closed it and took the number for a file of its own: nothing is read from that.
    ASSERT_EQ(::close(kept), 0);
    const int program = ::memfd_create("program", MFD_CLOEXEC);
    ASSERT_GE(program, 0);
    const std::uint32_t looks_like_one[2] = {5, 1};
    ASSERT_EQ(::write(program, looks_like_one, sizeof looks_like_one), static_cast<ssize_t>(sizeof looks_like_one));
    if (program != kept) {
        ASSERT_EQ(::dup2(program, kept), kept);
        ::close(program);
    }
    EXPECT_EQ(own.count(tally::Cause::NameTaken), 0u);
    ::close(kept);
    ::close(decoy);
}
