"""Helpers for end-to-end tests: run real python3.10 processes with the
profiler library preloaded."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", "")
PYTHON = os.environ.get("BRENNOVAR_PYTHON", sys.executable)
CHECKED = os.environ.get("BRENNOVAR_CHECKED_BUILD") == "1"
SOURCE_DIR = os.environ.get("BRENNOVAR_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("BRENNOVAR_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "release"))
PYTHON_PACKAGE_DIR = os.path.join(SOURCE_DIR, "python")

# Loads the library under its four names, as the outside package does.
PRELUDE = textwrap.dedent("""\
    import sys, os
    sys.path.insert(0, {pkg!r})
    from brennovar import api as _bapi
    _setup = _bapi._load_module("_brennovar_setup")
    _jobs = _bapi._load_module("_brennovar_jobs")
    _bapi._load_module("_brennovar_fork")
    _bapi._load_module("_brennovar_child_ipc")
    InitializationMode = _setup.InitializationMode
    def initialize(mode=InitializationMode.ParentProcessMultipleJobs):
        _setup.brennovar_initialize(mode)
    """).format(pkg=PYTHON_PACKAGE_DIR)

# Defines eval_is_default(): whether the interpreter runs its own frame evaluator.
EVAL_IS_DEFAULT = textwrap.dedent("""
    import ctypes
    _api = ctypes.pythonapi
    _api.PyInterpreterState_Main.restype = ctypes.c_void_p
    _api._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
    _api._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
    def eval_is_default():
        current = _api._PyInterpreterState_GetEvalFrameFunc(_api.PyInterpreterState_Main())
        return current == ctypes.cast(_api._PyEval_EvalFrameDefault, ctypes.c_void_p).value
    """)


# Defines getenv() (the C library's, which sees what the profiler exported)
# and rss(): the process's resident bytes. For programs that talk to a peer.
PEER_HELPERS = textwrap.dedent("""\
    import ctypes
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    def rss():
        with open("/proc/self/status") as f:
            return int(f.read().split("VmRSS:")[1].split()[0]) * 1024
    """)


def ipc_socket_address(value):
    """The address a child connects to for an exported __BRENNOVAR_IPC_DIRECTORY
    value: "@name" is a socket in the abstract namespace, anything else a
    directory holding memory.sock."""
    if value.startswith("@"):
        return "\0" + value[1:]
    return os.path.join(value, "memory.sock")


def clean_env(**overrides):
    """The environment for a profiled child: no inherited profiler settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("BRENNOVAR_") and not k.startswith("__BRENNOVAR")}
    env["BRENNOVAR_LIBRARY"] = LIBRARY
    env.pop("LD_PRELOAD", None)
    env.pop("PYTHONPATH", None)
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_python(code, env=None, preload=True, prelude=True, timeout=300, args=(), cwd=None, input=None):
    """Runs `code` in a fresh python3.10; returns the CompletedProcess (text mode)."""
    if env is None:
        env = clean_env()
    env = dict(env)
    if preload:
        env["LD_PRELOAD"] = LIBRARY
    source = (PRELUDE if prelude else "") + textwrap.dedent(code)
    # A private directory: the script's directory is first on sys.path, and
    # stray modules in a shared /tmp must not shadow the standard library.
    with tempfile.TemporaryDirectory(prefix="brennovar-e2e-") as private:
        path = os.path.join(private, "program.py")
        with open(path, "w") as f:
            f.write(source)
        return subprocess.run([PYTHON, path, *args], env=env, cwd=cwd, capture_output=True, text=True,
                              timeout=timeout, input=input)


def run_profiled_script(script_path, args=(), env=None, timeout=600, cwd=None):
    """Runs a script the way users do: python3.10 -m brennovar run SCRIPT."""
    if env is None:
        env = clean_env()
    env = dict(env)
    env["PYTHONPATH"] = PYTHON_PACKAGE_DIR
    return subprocess.run([PYTHON, "-m", "brennovar", "run", script_path, *args], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


def run_profiled_script_released(script_path, release_when, args=(), env=None, timeout=600, cwd=None,
                                 preexec_fn=None, with_stderr=False):
    """As run_profiled_script, for a program that waits at a line of its standard
    input where it needs something to have happened: each predicate of
    release_when, called with the standard output so far (the profiler's trace
    lines among it), or with_stderr with that and the standard error so far,
    releases one such wait once it holds. A predicate that does not hold within
    the timeout fails with what was seen."""
    if env is None:
        env = clean_env()
    env = dict(env, PYTHONPATH=PYTHON_PACKAGE_DIR)
    command = [PYTHON, "-m", "brennovar", "run", script_path, *args]
    proc = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=cwd, preexec_fn=preexec_fn)
    out, err, changed = [], [], threading.Condition()

    def collect(stream, into):
        for line in stream:
            with changed:
                into.append(line)
                changed.notify_all()
        with changed:
            into.append(None)
            changed.notify_all()

    readers = [threading.Thread(target=collect, args=(proc.stdout, out), daemon=True),
               threading.Thread(target=collect, args=(proc.stderr, err), daemon=True)]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + timeout
    try:
        for number, predicate in enumerate(release_when):
            with changed:
                while not (predicate("".join(line for line in out if line), "".join(line for line in err if line))
                           if with_stderr else predicate("".join(line for line in out if line))):
                    left = deadline - time.monotonic()
                    if left <= 0 or (out and out[-1] is None):
                        raise AssertionError("release %d never came; stdout:\n%s\nstderr:\n%s" % (
                            number, "".join(line for line in out if line)[-3000:],
                            "".join(line for line in err if line)[-3000:]))
                    changed.wait(left)
            proc.stdin.write("\n")
            proc.stdin.flush()
        proc.stdin.close()
        proc.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for reader in readers:
        reader.join()
    proc.stdout.close()
    proc.stderr.close()
    return subprocess.CompletedProcess(command, proc.returncode, "".join(out[:-1]), "".join(err[:-1]))


def require_library(testcase):
    testcase.assertTrue(LIBRARY and os.path.exists(LIBRARY), "BRENNOVAR_LIBRARY must name the built library")


def prof_bytes(directory, name="peak-memory.prof"):
    """Bytes per function name over the folded stacks of a profile (a name
    counts once per stack)."""
    totals = {}
    with open(os.path.join(directory, name)) as f:
        for line in f.read().splitlines():
            stack, count = line.rsplit(" ", 1)
            for function in set(re.findall(r"\(([^();]+)\)", stack)):
                totals[function] = totals.get(function, 0) + int(count)
    return totals


def peak_leaves(directory, name="peak-memory.prof"):
    """Bytes per leaf frame (the last entry of each folded stack) of a profile."""
    by_frame = {}
    with open(os.path.join(directory, name)) as f:
        for line in f.read().splitlines():
            stack, count = line.rsplit(" ", 1)
            leaf = stack.split(";")[-1]
            by_frame[leaf] = by_frame.get(leaf, 0) + int(count)
    return by_frame


def process_timeline_ms(directory, pid):
    """Milliseconds per frame text ("all" for the whole) over the thread
    timelines of process `pid` in a report folder."""
    with open(os.path.join(directory, "index.html"), encoding="utf-8") as f:
        page = f.read()
    section = page.split(f"Process {pid}</h4>", 1)[1].split("<h4", 1)[0]
    times = {}
    for path in re.findall(r'data="(performance/thread-\d+\.svg)"', section):
        with open(os.path.join(directory, path), encoding="utf-8") as f:
            svg = f.read()
        for title, ms in re.findall(r"<title>(.*?) \(([\d,]+) ms, [\d.]+%\)</title>", svg):
            times[title] = times.get(title, 0) + int(ms.replace(",", ""))
    return times


class ProfiledCase(unittest.TestCase):
    """A test case with a private folder, self.tmp, removed when it ends."""

    tmp_prefix = "brennovar-e2e-"

    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix=self.tmp_prefix)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def write_program(self, filename, source):
        """Writes `source` to FILENAME in self.tmp; returns its path."""
        path = os.path.join(self.tmp, filename)
        with open(path, "w") as f:
            f.write(source)
        return path

    def profile_source(self, source, name="prog", args=(), timeout=600, env=None, release_when=()):
        """Writes `source` to NAME.py in self.tmp and runs it profiled, its
        report in NAME-report and its temporary files in self.tmp, with the
        further variables `env`; returns (CompletedProcess, report folder).
        With `release_when`, as run_profiled_script_released."""
        path = self.write_program(name + ".py", source)
        out = os.path.join(self.tmp, name + "-report")
        env = clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp, **(env or {}))
        if release_when:
            result = run_profiled_script_released(path, release_when, args=args, timeout=timeout, env=env)
        else:
            result = run_profiled_script(path, args=args, timeout=timeout, env=env)
        return result, out
