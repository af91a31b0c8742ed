// Attribution of threads to the shared library whose code started them, and
// the interposed pthread_create that records it.
#pragma once

#include <pthread.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "memory/memorytracking.hpp"
#include "performance/types.hpp"
#include "util/safe_lazy.hpp"

namespace brennovar::native_thread {

using memory::memorytracking::FunctionId;
using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

inline constexpr const char* NATIVE_THREAD_FUNCTION = "non-python-thread";

// The next pthread_create after this library, looked up once; an internal
// failure ("Failed to load pthread_create()") when there is none.
PthreadCreate real_pthread_create();
void startup_environment_check();

// Present with the unattributed id on threads the interposer never saw; none on
// the profiler's own threads.
extern thread_local constinit std::optional<FunctionId> THREAD_LOCAL_DLL __attribute__((tls_model("initial-exec")));

std::optional<FunctionId> get_current_thread_function_id();
// One frame (the attribution at line 0), or none on the profiler's own threads.
std::optional<memory::memorytracking::Callstack> get_current_thread_callstack();

struct TidToDll {
    std::mutex lock;
    std::unordered_map<performance::ThreadId, std::optional<FunctionId>> map;
};
BRENNOVAR_DECLARE_SAFE_LAZY(TidToDll, TID_TO_DLL)

// A copy of TID_TO_DLL taken once per sample.
class NativeThreadsIdentifier {
public:
    static NativeThreadsIdentifier new_();
    // Unattributed id when unknown; none for the profiler's own threads.
    std::optional<FunctionId> get_function_id(performance::ThreadId tid) const;

private:
    std::unordered_map<performance::ThreadId, std::optional<FunctionId>> map_;
};

void reinitialize_THREAD_LOCAL_DLL();

// File name of the shared object holding `address` (lossy UTF-8), or none.
std::optional<std::string> get_dll_name(const void* address);
bool is_openblas(const std::string& file_name);

// Marks the calling thread as one of the profiler's own (no attribution).
void register_profiler_thread();

// Attributes a thread the interposer never saw, met in the allocator, to the
// shared object holding `caller`: the code that asked for its first memory.
// Runs inside the allocator: the object is found without the loader's locks.
void attribute_unseen_thread(const void* caller);

// The body of the exported pthread_create.
int pthread_create_impl(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);

}  // namespace brennovar::native_thread
