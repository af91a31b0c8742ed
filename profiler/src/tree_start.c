// The small library that every process of a profiled tree keeps preloaded
// (libbrennovar_start.so). It needs nothing but the C library, so a shell,
// compiler or other program started from the profiled program pays almost
// nothing for it. It does two things:
//  - in every process of the tree, it keeps itself in the environment of the
//    programs exec'd from there, whatever environment they are given;
//  - in a Python 3.10 interpreter of the tree, before the interpreter runs, it
//    starts the same command again with the profiler preloaded (the allocator
//    must be in place first), and then puts the profiler's start-up directory
//    in front of PYTHONPATH, saying what it was; the site hook found there
//    puts PYTHONPATH and sys.path back as they were and starts profiling.
// So no PYTHONPATH that the program or a step in between sets, replaces or
// unsets loses a descendant, and none sees the profiler's directory.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define VISIBLE __attribute__((visibility("default")))

extern char** environ;

static const char NAME[] = "libbrennovar_start.so";
// Set in every child of a tree; set by this library for the second start.
static const char IPC[] = "__BRENNOVAR_IPC_DIRECTORY=";
static const char STAGE[] = "__BRENNOVAR_CHILD_PRELOADED=";
static const char PRELOAD[] = "LD_PRELOAD=";

// This library's path, as the loader took it from LD_PRELOAD.
static char SELF[PATH_MAX];

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*fexecve_fn)(int, char* const[], char* const[]);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);
static execve_fn real_execve;
static execve_fn real_execvpe;
static fexecve_fn real_fexecve;
static spawn_fn real_posix_spawn;
static spawn_fn real_posix_spawnp;

static int starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Whether a LD_PRELOAD value names this library (by its file name: the same
// build may be reached through another path).
static int names_us(const char* value) {
    const size_t n = sizeof NAME - 1;
    for (const char* p = value; (p = strstr(p, NAME)) != NULL; p += n) {
        const int starts = p == value || p[-1] == '/' || p[-1] == ':' || p[-1] == ' ';
        const int ends = p[n] == 0 || p[n] == ':' || p[n] == ' ';
        if (starts && ends) return 1;
    }
    return 0;
}

// How much room env_with_us needs: 0 when `envp` may be used as it is (not
// a tree's environment, or one that preloads this library already).
static size_t room_needed(char* const envp[], size_t* count) {
    if (envp == NULL || SELF[0] == 0) return 0;
    int tree = 0;
    const char* preload = NULL;
    size_t n = 0;
    for (; envp[n] != NULL; ++n) {
        if (starts_with(envp[n], IPC) || starts_with(envp[n], STAGE)) tree = 1;
        else if (preload == NULL && starts_with(envp[n], PRELOAD)) preload = envp[n] + sizeof PRELOAD - 1;
    }
    *count = n;
    if (!tree || (preload != NULL && names_us(preload))) return 0;
    return sizeof PRELOAD + strlen(SELF) + 1 + (preload ? strlen(preload) : 0);
}

// Fills `out` (count + 2 pointers) with `envp` whose LD_PRELOAD starts with
// this library, written into `text`. No allocation: this runs between a
// fork (or vfork) and an exec.
static char* const* env_with_us(char* const envp[], size_t count, char** out, char* text) {
    const char* preload = NULL;
    size_t j = 0;
    for (size_t i = 0; i < count; ++i) {
        if (preload == NULL && starts_with(envp[i], PRELOAD)) {
            preload = envp[i] + sizeof PRELOAD - 1;
            continue;
        }
        out[j++] = envp[i];
    }
    char* p = stpcpy(stpcpy(text, PRELOAD), SELF);
    if (preload != NULL && *preload) stpcpy(stpcpy(p, ":"), preload);
    out[j++] = text;
    out[j] = NULL;
    return out;
}

// Runs `call` with the environment `envp`, or a copy that preloads this
// library, kept on the stack.
#define WITH_ENV(envp, call)                                                  \
    do {                                                                      \
        size_t count_ = 0;                                                    \
        const size_t room_ = room_needed((envp), &count_);                    \
        if (room_ == 0) {                                                     \
            char* const* env_ = (envp);                                       \
            return call;                                                      \
        }                                                                     \
        char* slots_[count_ + 2];                                             \
        char text_[room_];                                                    \
        char* const* env_ = env_with_us((envp), count_, slots_, text_);       \
        return call;                                                          \
    } while (0)

VISIBLE int execve(const char* path, char* const argv[], char* const envp[]) {
    WITH_ENV(envp, real_execve(path, argv, env_));
}

VISIBLE int execvpe(const char* file, char* const argv[], char* const envp[]) {
    WITH_ENV(envp, real_execvpe(file, argv, env_));
}

VISIBLE int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

VISIBLE int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

VISIBLE int fexecve(int fd, char* const argv[], char* const envp[]) { WITH_ENV(envp, real_fexecve(fd, argv, env_)); }

VISIBLE int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    WITH_ENV(envp, real_posix_spawn(pid, path, actions, attr, argv, env_));
}

VISIBLE int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    WITH_ENV(envp, real_posix_spawnp(pid, file, actions, attr, argv, env_));
}

// A Python 3.10 interpreter: its entry point is in this process, and says 3.10.
static int is_python_310(void) {
    if (dlsym(RTLD_DEFAULT, "Py_BytesMain") == NULL) return 0;
    const char* (*version)(void) = (const char* (*)(void))dlsym(RTLD_DEFAULT, "Py_GetVersion");
    return version != NULL && starts_with(version(), "3.10.");
}

// Whether an interpreter started with these arguments reads PYTHONPATH and
// runs the site hook (-E, -I and -S stop either).
static int runs_site(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == 0 || strcmp(arg, "--") == 0) return 1;
        if (arg[1] == '-') {
            if (strcmp(arg, "--check-hash-based-pycs") == 0) ++i;
            continue;
        }
        for (const char* c = arg + 1; *c; ++c) {
            if (*c == 'E' || *c == 'I' || *c == 'S') return 0;
            if (*c == 'c' || *c == 'm') return 1;
            if (*c == 'W' || *c == 'X') {
                if (c[1] == 0) ++i;  // its value is the next argument
                break;
            }
        }
    }
    return 1;
}

// The first start: the same command again, with the profiler in front.
static void start_preloaded(char** argv, const char* library) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = 0;
    const char* top = getenv("__BRENNOVAR_TOP_LEVEL_PID");
    char pid[24];
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    if (top != NULL && strcmp(top, pid) == 0) {
        // The top-level process exec'd itself: the new image starts a job of
        // its own; nothing serves the old channel any more.
        unsetenv("__BRENNOVAR_IPC_DIRECTORY");
        unsetenv("__BRENNOVAR_TOP_LEVEL_PID");
        setenv("__BRENNOVAR_CHILD_PRELOADED", "top", 1);
    } else {
        setenv("__BRENNOVAR_CHILD_PRELOADED", "child", 1);
    }
    const char* previous = getenv("LD_PRELOAD");
    const size_t size = strlen(library) + 2 + (previous ? strlen(previous) : 0);
    char* value = malloc(size);
    char* kept = previous ? strdup(previous) : NULL;
    if (value != NULL && (previous == NULL || kept != NULL)) {
        snprintf(value, size, "%s%s%s", library, previous && *previous ? ":" : "", previous ? previous : "");
        setenv("LD_PRELOAD", value, 1);
        real_execve(exe, argv, environ);
        // Not started again: this one runs unprofiled, its environment as it was given.
        if (kept != NULL) setenv("LD_PRELOAD", kept, 1);
        else unsetenv("LD_PRELOAD");
    }
    free(value);
    free(kept);
    unsetenv("__BRENNOVAR_CHILD_PRELOADED");
}

// The second start: the start-up directory goes in front of PYTHONPATH, and
// what PYTHONPATH was ("+" and its value, or "-" for none) goes beside it.
static void put_startup_on_path(const char* startup) {
    const char* previous = getenv("PYTHONPATH");
    const size_t size = strlen(startup) + 2 + (previous ? strlen(previous) : 0);
    char* path = malloc(size);
    char* saved = malloc(size);
    if (path != NULL && saved != NULL) {
        snprintf(path, size, "%s%s%s", startup, previous && *previous ? ":" : "", previous ? previous : "");
        snprintf(saved, size, "%s%s", previous ? "+" : "-", previous ? previous : "");
        setenv("__BRENNOVAR_PYTHONPATH", saved, 1);
        setenv("PYTHONPATH", path, 1);
    }
    free(path);
    free(saved);
}

__attribute__((constructor)) static void tree_start(int argc, char** argv, char** envp) {
    (void)envp;
    real_execve = (execve_fn)dlsym(RTLD_NEXT, "execve");
    real_execvpe = (execve_fn)dlsym(RTLD_NEXT, "execvpe");
    real_fexecve = (fexecve_fn)dlsym(RTLD_NEXT, "fexecve");
    real_posix_spawn = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawn");
    real_posix_spawnp = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawnp");
    Dl_info info;
    if (dladdr((void*)&tree_start, &info) != 0 && info.dli_fname != NULL && strlen(info.dli_fname) < sizeof SELF)
        strcpy(SELF, info.dli_fname);

    const char* stage = getenv("__BRENNOVAR_CHILD_PRELOADED");
    if (getenv("__BRENNOVAR_IPC_DIRECTORY") == NULL && stage == NULL) return;
    const char* library = getenv("__BRENNOVAR_PROFILER");
    const char* startup = getenv("__BRENNOVAR_STARTUP");
    if (library == NULL || startup == NULL || argv == NULL || !is_python_310() || !runs_site(argc, argv)) return;
    if (dlsym(RTLD_DEFAULT, "PyInit__brennovar_setup") == NULL) {
        if (access(library, R_OK) == 0) start_preloaded(argv, library);
        return;
    }
    if (stage == NULL) setenv("__BRENNOVAR_CHILD_PRELOADED", "child", 1);
    put_startup_on_path(startup);
}
