#include "performance/linux.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace brennovar::performance::linux {

ThreadId gettid() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

}  // namespace brennovar::performance::linux
