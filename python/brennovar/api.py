"""The functions the profiler library calls back into."""

# The import system's own modules, loaded before anything else: the importlib
# package would import more (warnings among them) into every profiled process.
import _frozen_importlib
import _frozen_importlib_external
import os
import sys


class _UserStderr:
    """The standard error the program started with: the program may have closed
    descriptor 2 or put a file of its own there since."""

    def write(self, text):
        _load_module("_brennovar_setup").write_user_stderr(text)
        return len(text)

    def flush(self):
        pass


_USER_STDERR = _UserStderr()


class _Logger:
    """The package's logger, set up on first use: importing logging costs the
    profiled program's start-up time."""

    _logger = None

    def _get(self):
        if _Logger._logger is None:
            import logging
            logger = logging.getLogger("brennovar")
            if not logger.handlers:
                handler = logging.StreamHandler(_USER_STDERR)
                handler.setFormatter(logging.Formatter("=brennovar= %(message)s"))
                logger.addHandler(handler)
                logger.propagate = False
            _Logger._logger = logger
        return _Logger._logger

    def __getattr__(self, name):
        return getattr(self._get(), name)


_LOGGER = _Logger()

_LIBRARY_PATH = None

MODULE_NAMES = ("_brennovar_setup", "_brennovar_jobs", "_brennovar_fork", "_brennovar_child_ipc")


def library_path():
    """Path of the profiler library: BRENNOVAR_LIBRARY, else the release build."""
    global _LIBRARY_PATH
    if _LIBRARY_PATH is None:
        path = os.environ.get("BRENNOVAR_LIBRARY")
        if not path:
            root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
            path = os.path.join(root, "build", "release", "libbrennovar_profiler.so")
        _LIBRARY_PATH = path
    return _LIBRARY_PATH


def _load_module(name):
    """Returns the library's module of the given name, loading it once."""
    if name in sys.modules:
        return sys.modules[name]
    path = library_path()
    loader = _frozen_importlib_external.ExtensionFileLoader(name, path)
    module_spec = _frozen_importlib.ModuleSpec(name, loader, origin=path)
    module = loader.create_module(module_spec)
    module.__spec__, module.__loader__, module.__file__ = module_spec, loader, path
    loader.exec_module(module)
    sys.modules[name] = module
    return module


def _log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb):
    """Tells the user where the finished job's report is."""
    lines = []
    if report_path is not None:
        lines.append("Report written to {}".format(os.path.join(str(report_path), "index.html")))
    if download_key is not None:
        lines.append("Report uploaded: download key {}".format(download_key))
    if decryption_key is not None:
        lines.append("Decryption key: {}".format(decryption_key))
    lines.append("Peak tracked memory: {:.1f} MiB".format(peak_memory_kb / 1024))
    if job_id is not None:
        lines.append("Job id: {}".format(job_id))
    # Whatever the program still has buffered for its standard error comes first.
    try:
        sys.stderr.flush()
    except Exception:
        pass
    _USER_STDERR.write("".join("=brennovar= " + line + "\n" for line in lines))


# Set by the launcher when an uncaught KeyboardInterrupt ended the program.
_exit_by_sigint = False


def _finish_job():
    """Finishes the running job (the interpreter-exit hook of single-job mode)."""
    try:
        _load_module("_brennovar_jobs").finish_job()
    except KeyboardInterrupt:
        # Ctrl-C while the exit waited for the report: the run ends as Ctrl-C ends it.
        _set_unhandled_keyboard_interrupt()
        return
    if _exit_by_sigint:
        # Every Python text the report step ran cleared the interpreter's flag.
        _set_unhandled_keyboard_interrupt()


def _set_unhandled_keyboard_interrupt():
    """Sets the interpreter's flag for an unhandled KeyboardInterrupt: after
    finalising it ends the process by SIGINT, so that a shell sees ^C."""
    import ctypes
    ctypes.c_int.in_dll(ctypes.pythonapi, "_Py_UnhandledKeyboardInterrupt").value = 1
