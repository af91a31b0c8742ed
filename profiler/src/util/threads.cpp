#include "util/threads.hpp"

#include <cstring>

namespace brennovar::util::threads {

void set_current_thread_name(const char* name) {
    char buffer[16];
    std::strncpy(buffer, name, 15);
    buffer[15] = '\0';
    pthread_setname_np(pthread_self(), buffer);
}

Result<void> join(pthread_t thread) {
    int rc = pthread_join(thread, nullptr);
    if (rc != 0) return fail(Error::os(rc));
    return {};
}

}  // namespace brennovar::util::threads
