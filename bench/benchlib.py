"""What the benchmark scripts share (standard library only): the environment
of a plain run, and running a command to its end with its resource usage."""

import os
import subprocess


def base_env():
    """This environment without the profiler: none of its variables, no preload."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("BRENNOVAR_", "__BRENNOVAR"))}
    env.pop("LD_PRELOAD", None)
    return env


def bare_env():
    """base_env() without PYTHONPATH either, as a user's shell would have it."""
    env = base_env()
    env.pop("PYTHONPATH", None)
    return env


def run_with_usage(cmd, env, cwd=None):
    """Runs cmd to its end with its output dropped; returns its resource usage.
    A failure raises with the tail of its standard error."""
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError("{} failed ({}): {}".format(" ".join(cmd), code, err[-2000:]))
    return usage
