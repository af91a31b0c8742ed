"""Profiles Python children of a profiled process (see brennovar._child); any
other process notices nothing. The site customisation this one shadows still runs.

A child's first start only decides and starts the interpreter again with the
library preloaded, so it imports nothing beyond what site already has."""

import os

_IPC_DIRECTORY = "__BRENNOVAR_IPC_DIRECTORY"
_TOP_LEVEL_PID = "__BRENNOVAR_TOP_LEVEL_PID"
_STAGE = "__BRENNOVAR_CHILD_PRELOADED"
_SAVED_PRELOAD = "__BRENNOVAR_CHILD_SAVED_PRELOAD"
_STDERR = "__BRENNOVAR_CHILD_STDERR"


def _library_path():
    path = os.environ.get("BRENNOVAR_LIBRARY")
    if path:
        return path
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(root, "build", "release", "libbrennovar_profiler.so")


def _mapped(library):
    """Whether this process image already holds the library: site runs again
    in every sub-interpreter, which must not start the process anew."""
    try:
        with open("/proc/self/maps", "rb") as f:
            maps = f.read()
    except OSError:
        return False
    return (" " + os.path.realpath(library)).encode() in maps


def _running_executable(sys):
    """The interpreter running now. sys.executable comes from argv[0] through
    PATH and may name another interpreter."""
    try:
        exe = os.readlink("/proc/self/exe")
    except OSError:
        return None
    if not exe.startswith("/") or not os.path.isfile(exe):
        return None
    # Keep the name the program was started under when it is this very file.
    if sys.executable and os.path.realpath(sys.executable) == exe:
        return sys.executable
    return exe


def _restart_preloaded(sys):
    library = _library_path()
    argv = getattr(sys, "orig_argv", None)
    executable = _running_executable(sys)
    if not argv or executable is None or not os.path.isfile(library) or _mapped(library):
        return
    env = dict(os.environ)
    if env.get(_TOP_LEVEL_PID) == str(os.getpid()):
        # The top-level process exec'd itself: its new image starts a new
        # top-level job; nothing serves the old channel any more. The channel
        # is a name in the abstract namespace: nothing on disk to remove.
        env.pop(_IPC_DIRECTORY)
        env.pop(_TOP_LEVEL_PID)
        env[_STAGE] = "top"
    else:
        env[_STAGE] = "child"
    previous = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = library + (":" + previous if previous else "")
    env[_SAVED_PRELOAD] = previous
    env["BRENNOVAR_LIBRARY"] = library
    # The next start prints its own start-up diagnostics from where this one
    # stopped: until the profiler is in, its standard error goes nowhere.
    diagnostics = sys.flags.verbose or sys._xoptions.get("importtime") or os.environ.get("PYTHONPROFILEIMPORTTIME")
    saved = None
    try:
        if diagnostics:
            sys.stderr.flush()
            saved = os.dup(2)
            os.set_inheritable(saved, True)
            env[_STDERR] = str(saved)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 2)
            os.close(null)
        os.execve(executable, argv, env)
    except OSError:
        pass
    if saved is not None:
        os.dup2(saved, 2)
        os.close(saved)


def _brennovar_child():
    stage = os.environ.get(_STAGE)
    if stage is None and _IPC_DIRECTORY not in os.environ:
        return
    import sys
    if sys.version_info[:2] != (3, 10):
        return
    if stage is None:
        _restart_preloaded(sys)
    else:
        from brennovar import _child
        _child.start(stage)


def _run_shadowed():
    # The import system's own modules, loaded before any site hook.
    import _frozen_importlib
    import _frozen_importlib_external
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    path = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    spec = _frozen_importlib_external.PathFinder.find_spec("sitecustomize", path)
    if spec is None or spec.loader is None:
        return
    module = _frozen_importlib.module_from_spec(spec)
    sys.modules["sitecustomize"] = module
    spec.loader.exec_module(module)


_brennovar_child()
_run_shadowed()
