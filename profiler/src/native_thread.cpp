#include "native_thread.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>

#include <atomic>
#include <cxxabi.h>

#include "memory/api.hpp"
#include "memory/thread_state.hpp"
#include "panics.hpp"
#include "performance/linux.hpp"
#include "python/eval.hpp"
#include "python/thread_stack.hpp"

namespace brennovar::native_thread {

namespace {

constinit std::atomic<PthreadCreate> REAL_PTHREAD_CREATE{nullptr};

TidToDll* make_tid_to_dll() {
    auto guard = memory::thread_state::prevent_tracking();
    return new TidToDll();
}

struct PthreadMainData {
    void* (*start)(void*);
    void* arg;
    std::optional<FunctionId> id;
    bool openblas;
    bool untracked;  // started from one of the profiler's threads: never tracked, never charted
};

std::string lossy_utf8(const char* text) {
    std::string s(text);
    if (util::encoding::is_valid_utf8(s)) return s;
    // Replace every byte of an invalid sequence with U+FFFD.
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (len > 1 && i + len <= s.size() && util::encoding::is_valid_utf8(std::string_view(s).substr(i, len))) {
            out.append(s, i, len);
            i += len;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void record_current_thread(std::optional<FunctionId> id) {
    THREAD_LOCAL_DLL = id;
    auto& tids = *TID_TO_DLL;
    std::lock_guard l(tids.lock);
    tids.map.insert_or_assign(performance::linux::gettid(), id);
}

}  // namespace

}  // namespace brennovar::native_thread

// The start routine of every thread created through the interposer. It lives
// in this library, which is how the interposer recognises our own threads.
extern "C" void* brennovar_pthread_main_shim(void* raw) {
    using namespace brennovar;
    using namespace brennovar::native_thread;
    memory::thread_state::initialize_thread_local();
    auto* data = static_cast<PthreadMainData*>(raw);
    bool tracking = false;
    try {
        tracking = memory::api::UPDATE_STATE->is_tracking();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    if (tracking && !data->untracked) memory::thread_state::enable_tracking_on_new_thread();
    {
        auto guard = memory::thread_state::prevent_tracking();
        try {
            record_current_thread(data->id);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
    }
    if (data->openblas || data->untracked) memory::thread_state::prevent_tracking().forever();
    // Once the routine is over, also when the thread ends by pthread_exit:
    // the sampler learns what the thread ran since it last read it (its
    // mirror is still there, dropped later by the thread's key destructors).
    struct Release {
        PthreadMainData* data;
        ~Release() {
            delete data;
            performance::linux::report_thread_end(python::current_thread_stack() != nullptr);
        }
    } release{data};
    void* result = data->start(data->arg);
    return result;
}

namespace brennovar::native_thread {

thread_local constinit std::optional<FunctionId> THREAD_LOCAL_DLL __attribute__((tls_model("initial-exec"))) =
    FunctionId::unknown();

BRENNOVAR_DEFINE_SAFE_LAZY(TidToDll, TID_TO_DLL, make_tid_to_dll)

PthreadCreate real_pthread_create() {
    PthreadCreate f = REAL_PTHREAD_CREATE.load(std::memory_order_acquire);
    if (f) [[likely]]
        return f;
    f = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!f) panics::internal_failure("Failed to load pthread_create()");
    REAL_PTHREAD_CREATE.store(f, std::memory_order_release);
    return f;
}

void startup_environment_check() { (void)real_pthread_create(); }

std::optional<FunctionId> get_current_thread_function_id() { return THREAD_LOCAL_DLL; }

std::optional<memory::memorytracking::Callstack> get_current_thread_callstack() {
    std::optional<FunctionId> id = THREAD_LOCAL_DLL;
    if (!id) return std::nullopt;
    return memory::memorytracking::Callstack::from_vec(
        {memory::memorytracking::CallSiteId{*id, memory::memorytracking::LineNumberInfo::line_number(0)}});
}

NativeThreadsIdentifier NativeThreadsIdentifier::new_() {
    NativeThreadsIdentifier out;
    auto& tids = *TID_TO_DLL;
    std::lock_guard l(tids.lock);
    out.map_ = tids.map;
    return out;
}

std::optional<FunctionId> NativeThreadsIdentifier::get_function_id(performance::ThreadId tid) const {
    auto it = map_.find(tid);
    if (it == map_.end()) return FunctionId::unknown();
    return it->second;
}

void reinitialize_THREAD_LOCAL_DLL() { THREAD_LOCAL_DLL = FunctionId::unknown(); }

std::optional<std::string> get_dll_name(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    return lossy_utf8(info.dli_fname);
}

bool is_openblas(const std::string& file_name) {
    return file_name.find("libopenblas") != std::string::npos ||
           file_name.find("libscipy_openblas") != std::string::npos;
}

void register_profiler_thread() { record_current_thread(std::nullopt); }

void attribute_unseen_thread(const void* caller) {
    auto guard = memory::thread_state::prevent_tracking();
    try {
        // Lock-free, unlike dladdr: the thread may be inside the loader or hold a lock a loading thread wants.
        dl_find_object found{};
        if (_dl_find_object(const_cast<void*>(caller), &found) != 0 || found.dlfo_link_map == nullptr) return;
        const char* name = found.dlfo_link_map->l_name;
        // The main program's entry has an empty name.
        const std::string file = lossy_utf8(name != nullptr && *name ? name : program_invocation_name);
        record_current_thread(python::calculate_and_register_function_id(guard, file, NATIVE_THREAD_FUNCTION, 0,
                                                                         python::Linetable{}));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Profiling is broken by now; the thread stays unattributed.
    }
}

int pthread_create_impl(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    int saved_errno = errno;
    if (panics::PROFILING_BROKEN.is_broken()) return real_pthread_create()(thread, attr, start, arg);
    auto guard = memory::thread_state::prevent_tracking();
    PthreadMainData* data = nullptr;
    try {
        // A thread started from one of the profiler's own threads (the compressor's workers on the
        // state thread, say) does the profiler's work: like its parent it has no attribution.
        const bool from_profiler = !THREAD_LOCAL_DLL.has_value();
        std::optional<FunctionId> id;
        bool openblas = false;
        if (!from_profiler) {
            auto ours = get_dll_name(reinterpret_cast<const void*>(&brennovar_pthread_main_shim));
            auto theirs = get_dll_name(reinterpret_cast<const void*>(start));
            openblas = theirs && is_openblas(*theirs);
            if (theirs != ours) {
                id = python::calculate_and_register_function_id(guard, theirs ? *theirs : std::string("Unknown"),
                                                                NATIVE_THREAD_FUNCTION, 0, python::Linetable{});
            }
        }
        (void)*TID_TO_DLL;
        data = new PthreadMainData{start, arg, id, openblas, from_profiler};
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Profiling is broken by now; start the thread unwrapped.
        delete data;
        errno = saved_errno;
        return real_pthread_create()(thread, attr, start, arg);
    }
    errno = saved_errno;
    int rc = real_pthread_create()(thread, attr, &brennovar_pthread_main_shim, data);
    if (rc != 0) {
        int e = errno;
        delete data;
        errno = e;
    }
    return rc;
}

}  // namespace brennovar::native_thread
