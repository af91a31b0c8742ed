// The exported pthread_create: threads started by native libraries are
// attributed to the library whose code they run.
#include "native_thread.hpp"

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                    void* (*start)(void*), void* arg) {
    return brennovar::native_thread::pthread_create_impl(thread, attr, start, arg);
}
