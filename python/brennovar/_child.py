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
# Set by the start-up library when it put the profiler's directory in front of
# PYTHONPATH: "+" and what PYTHONPATH was, or "-" when there was none.
_GIVEN_PATH = "__BRENNOVAR_PYTHONPATH"
_TREE_START = "libbrennovar_start.so"
_PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _restore_stderr(saved):
    # The first start muted this one's start-up diagnostics; the program's
    # standard error comes back before anything else is written.
    try:
        fd = int(saved)
        os.dup2(fd, 2)
        os.close(fd)
    except (ValueError, OSError):
        pass


def forget_directory(ours, given):
    """Takes the directory `ours`, which start-up put in front of PYTHONPATH,
    off sys.path. When the PYTHONPATH given (None for none) names it too, site
    merged the two into the first: it goes back where the given one stands."""
    def same(p):
        return p and os.path.realpath(p) == ours
    where = next((i for i, p in enumerate(sys.path) if same(p)), None)
    if where is None:
        return
    del sys.path[where]
    entries = given.split(os.pathsep) if given else []
    if not any(same(p) for p in entries) or any(same(p) for p in sys.path):
        return
    before = entries[:next(k for k, p in enumerate(entries) if same(p))]
    at = where
    for k, p in enumerate(sys.path):
        if before and p == before[-1]:
            at = k + 1
    sys.path.insert(at, next(p for p in entries if same(p)))


def _restore_pythonpath(given):
    # The process sees the PYTHONPATH it was given, and sys.path as it would be.
    value = given[1:] if given.startswith("+") else None
    if value is not None:
        os.environ["PYTHONPATH"] = value
    else:
        os.environ.pop("PYTHONPATH", None)
    forget_directory(os.path.realpath(_PYTHON_DIR), value)


def _initialize():
    from brennovar import api
    setup = api._load_module("_brennovar_setup")
    for name in api.MODULE_NAMES[1:]:
        api._load_module(name)
    setup.brennovar_initialize(setup.InitializationMode.ParentProcessSingleJob)


def start(stage):
    os.environ.pop(_STAGE, None)
    saved = os.environ.pop(_SAVED_PRELOAD, None)
    stderr = os.environ.pop(_STDERR, None)
    if stderr is not None:
        _restore_stderr(stderr)
    given = os.environ.pop(_GIVEN_PATH, None)
    if given is not None:
        _restore_pythonpath(given)
    try:
        # Start-up shows os.environ's LD_PRELOAD without the profiler's libraries.
        _initialize()
    except Exception as exc:  # the program runs on unprofiled
        print("=brennovar= profiling this {} failed: {}".format(
            "process" if stage == "top" else "child", exc), file=sys.stderr)
        if saved is not None:
            os.environ["LD_PRELOAD"] = saved


# ------------------------------------------- children started from this process

_IPC_DIRECTORY = b"__BRENNOVAR_IPC_DIRECTORY"
_read_c_environment = None
_running = None


def _c_environment():
    # A child started without env= gets the C library's environment, which
    # may hold more than os.environ.
    global _read_c_environment
    if _read_c_environment is None:
        from brennovar.api import _load_module
        _read_c_environment = _load_module("_brennovar_fork")._c_environment
    return _read_c_environment()


def _runs_site(args):
    """Whether an interpreter started with these arguments runs the site
    customisation from PYTHONPATH."""
    args = [os.fsencode(a) for a in args[1:]]
    i = 0
    while i < len(args):
        arg = args[i]
        if not arg.startswith(b"-") or arg in (b"-", b"--"):
            return True
        for j, c in enumerate(arg[1:].decode("latin-1"), 2):
            if c in "EIS":
                return False
            if c in "cm":
                return True
            if c in "WX":
                if j == len(arg):
                    i += 1  # its value is the next argument
                break
        i += 1
    return True


def _preloaded_environment(args, executable_list, env):
    """The environment that starts a Python child of the running interpreter
    preloaded at once, or None when the child must find its own way."""
    global _running
    if _running is None:
        _running = os.path.realpath("/proc/self/exe")
    if not executable_list or os.path.realpath(os.fsdecode(executable_list[0])) != _running:
        return None
    env = list(_c_environment() if env is None else env)
    values = {}
    for entry in env:
        name, _, value = bytes(entry).partition(b"=")
        values.setdefault(name, value)
    if _IPC_DIRECTORY not in values or _STAGE.encode() in values or not _runs_site(args):
        return None
    library = os.environ.get("__BRENNOVAR_PROFILER")
    if not library or not os.path.isfile(library):
        return None
    start = os.path.join(os.path.dirname(library), _TREE_START)
    names = {os.path.basename(library).encode(), _TREE_START.encode()}
    previous = [p for p in values.get(b"LD_PRELOAD", b"").replace(b" ", b":").split(b":")
                if p and os.path.basename(p) not in names]
    added = {b"LD_PRELOAD": b":".join([os.fsencode(library), os.fsencode(start)] + previous),
             _STAGE.encode(): b"child"}
    return [e for e in env if bytes(e).partition(b"=")[0] not in added] + [k + b"=" + v for k, v in added.items()]


def preload_spawned_children():
    """Starts Python children of this very interpreter with the library
    preloaded, so that each starts once, not twice."""
    import _posixsubprocess
    fork_exec = _posixsubprocess.fork_exec
    if getattr(fork_exec, "__wrapped__", None) is not None:
        return
    try:
        from brennovar.api import _load_module
        before_child_start = _load_module("_brennovar_fork")._before_child_start
    except Exception:
        def before_child_start():
            pass

    def brennovar_fork_exec(*args):
        before_child_start()
        try:
            # A preexec_fn may change the inherited environment after the fork.
            preloaded = None if args[5] is None and args[-1] is not None else \
                _preloaded_environment(args[0], args[1], args[5])
        except Exception:
            preloaded = None
        if preloaded is not None:
            args = args[:5] + (preloaded,) + args[6:]
        return fork_exec(*args)

    brennovar_fork_exec.__wrapped__ = fork_exec
    _posixsubprocess.fork_exec = brennovar_fork_exec
