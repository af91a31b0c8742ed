"""Brings the profiler into a Python child of a profiled process.

A child inherits __BRENNOVAR_IPC_DIRECTORY but not the preload, which start-up
removed from the parent's environment. The child starts itself once more with
the library preloaded (the allocator must be in place before the interpreter
runs), then initialises the profiler, which connects to the parent."""

import os
import sys

IPC_DIRECTORY = "__BRENNOVAR_IPC_DIRECTORY"
_STAGE = "__BRENNOVAR_CHILD_PRELOADED"
_SAVED_PRELOAD = "__BRENNOVAR_CHILD_SAVED_PRELOAD"


def _restore_preload(saved):
    # Start-up took the library out of the C environment; the program sees
    # the preload it was started with, as without the profiler.
    if saved:
        os.environ["LD_PRELOAD"] = saved
    else:
        os.environ.pop("LD_PRELOAD", None)


def _initialize():
    from brennovar import api
    setup = api._load_module("_brennovar_setup")
    for name in api.MODULE_NAMES[1:]:
        api._load_module(name)
    setup.brennovar_initialize(setup.InitializationMode.ParentProcessSingleJob)


def _reexec():
    from brennovar import api
    library = api.library_path()
    executable = sys.executable
    argv = getattr(sys, "orig_argv", None)
    if not executable or not argv or not os.path.exists(library) or not os.access(executable, os.X_OK):
        return
    env = dict(os.environ)
    previous = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = library + (":" + previous if previous else "")
    env[_SAVED_PRELOAD] = previous
    env[_STAGE] = "1"
    env["BRENNOVAR_LIBRARY"] = library
    os.execve(executable, argv, env)


def bootstrap():
    if IPC_DIRECTORY not in os.environ or sys.version_info[:2] != (3, 10):
        return
    if os.environ.get(_STAGE) == "1":
        os.environ.pop(_STAGE, None)
        saved = os.environ.pop(_SAVED_PRELOAD, "")
        try:
            _initialize()
        except Exception as exc:  # the child runs on unprofiled
            print("=brennovar= profiling this child failed: {}".format(exc), file=sys.stderr)
        _restore_preload(saved)
    else:
        _reexec()
