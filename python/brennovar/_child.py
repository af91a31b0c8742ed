"""Brings the profiler into a Python child of a profiled process.

A child inherits __BRENNOVAR_IPC_DIRECTORY but not the preload, which start-up
removed from the parent's environment. The site customisation starts the
interpreter once more with the library preloaded (the allocator must be in
place before the interpreter runs); that second start lands here and
initialises the profiler, which connects to the parent. A top-level process
that exec'd itself comes here the same way and starts a job of its own."""

import os
import sys

_STAGE = "__BRENNOVAR_CHILD_PRELOADED"
_SAVED_PRELOAD = "__BRENNOVAR_CHILD_SAVED_PRELOAD"
_STDERR = "__BRENNOVAR_CHILD_STDERR"


def _restore_stderr(saved):
    # The first start muted this one's start-up diagnostics; the program's
    # standard error comes back before anything else is written.
    try:
        fd = int(saved)
        os.dup2(fd, 2)
        os.close(fd)
    except (ValueError, OSError):
        pass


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


def start(stage):
    os.environ.pop(_STAGE, None)
    saved = os.environ.pop(_SAVED_PRELOAD, "")
    stderr = os.environ.pop(_STDERR, None)
    if stderr is not None:
        _restore_stderr(stderr)
    try:
        _initialize()
    except Exception as exc:  # the program runs on unprofiled
        print("=brennovar= profiling this {} failed: {}".format(
            "process" if stage == "top" else "child", exc), file=sys.stderr)
    _restore_preload(saved)
