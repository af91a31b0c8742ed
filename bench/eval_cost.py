"""What the frame evaluator costs a Python call: C stack and instructions.

Headroom: a recursion that writes its depth as it goes runs until the C stack
overflows (main thread, 8 MiB stack), plainly and profiled in turn; prints the
median deepest frame of each and their ratio, and each run's exit status.

Instructions (only where valgrind is installed; BENCH_CALLGRIND=0 skips it):
callgrind counts the main thread's instructions on a tenth of
bench/workloads/call_heavy.py, plainly and profiled without a report, and the
instructions spent in the evaluator's own functions per Python call. These
counts do not depend on the machine's load. Standard library only."""

import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile

from benchlib import base_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so"))
PACKAGE = os.path.join(ROOT, "python", "brennovar")
ROUNDS = int(os.environ.get("BENCH_RUNS", "3"))
PYTHON = sys.executable

DEEP = """\
import os, sys
sys.setrecursionlimit(10 ** 7)
def down(n):
    if n % 10 == 0:
        os.write(1, b"%d\\n" % n)
    down(n + 1)
down(1)
"""

# A tenth of call_heavy's work.
TENTH = [("fib(27)", "fib(22)"), ("range(1000)", "range(100)"), ("1_000_000", "100_000"), ("1_400_000", "140_000")]

HOOK = re.compile(r"brennovar::python::.*eval_(wrapper|pushed_frame|beyond_capacity|frame_)")


def profiled_env():
    # What the launcher sets, without the launcher's shell in between.
    env = base_env()
    env.update(BRENNOVAR_LIBRARY=LIBRARY, LD_PRELOAD=LIBRARY, __BRENNOVAR_LAUNCHER_PRELOADED="1",
               PYTHONPATH=os.path.join(PACKAGE, "_site") + ":" + os.path.join(ROOT, "python"),
               BRENNOVAR_NO_REPORT="1")
    return env


def entry():
    path = os.path.join(PACKAGE, "__pycache__", "_entry.launch.pyc")
    if not os.path.exists(path):
        # The launcher writes it on first use.
        subprocess.run([os.path.join(ROOT, "brennovar"), "run", "-c", "pass"], env=dict(
            base_env(), BRENNOVAR_NO_REPORT="1"), check=True)
    return path


def limits():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))


def headroom(tmp):
    script = os.path.join(tmp, "deep.py")
    with open(script, "w") as f:
        f.write(DEEP)
    variants = {"plain": ([PYTHON, script], base_env()), "profiled": ([PYTHON, entry(), script], profiled_env())}
    depth = {k: [] for k in variants}
    status = {k: set() for k in variants}
    for _ in range(ROUNDS):
        for key, (cmd, env) in variants.items():
            run = subprocess.run(cmd, env=env, capture_output=True, text=True, preexec_fn=limits, cwd=tmp)
            depth[key].append(int(run.stdout.split()[-1]))
            status[key].add(run.returncode)
    plain, profiled = statistics.median(depth["plain"]), statistics.median(depth["profiled"])
    print("| recursion until the C stack overflows | plain | profiled | ratio |")
    print("|---|---|---|---|")
    print("| deepest frame (median of {}) | {:.0f} | {:.0f} | {:.4f} |".format(ROUNDS, plain, profiled,
                                                                             profiled / plain))
    print("| exit status | {} | {} | |".format(sorted(status["plain"]), sorted(status["profiled"])))


def callgrind(tmp):
    with open(os.path.join(ROOT, "bench", "workloads", "call_heavy.py")) as f:
        text = f.read()
    for old, new in TENTH:
        text = text.replace(old, new)
    script = os.path.join(tmp, "call_tenth.py")
    with open(script, "w") as f:
        f.write(text)
    counts = {}
    for key, cmd, env in (("plain", [PYTHON, script], base_env()),
                          ("profiled", [PYTHON, entry(), script], profiled_env())):
        out = os.path.join(tmp, "cg." + key)
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes", "--callgrind-out-file=" + out] +
                       cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, cwd=tmp)
        counts[key] = read_main_thread(out + "-01")
    plain_total, calls, _ = counts["plain"]
    total, _, hook = counts["profiled"]
    print("| callgrind, a tenth of call_heavy, main thread | plain | profiled | ratio |")
    print("|---|---|---|---|")
    print("| instructions (millions) | {:.1f} | {:.1f} | {:.4f} |".format(plain_total / 1e6, total / 1e6,
                                                                       total / plain_total))
    print("| evaluator instructions per Python call ({} calls) | | {:.1f} | |".format(calls, hook / calls))


def read_main_thread(path):
    """Total instructions, calls of the default evaluator, and instructions
    spent in the evaluator hook's own functions (exclusive)."""
    names, total, calls, hook = {}, 0, 0, 0
    fn, cfn = "", ""
    with open(path) as f:
        for line in f:
            m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
            if m:
                name = m.group(3) or names.get(m.group(2), "")
                names[m.group(2)] = name
                if m.group(1) == "fn":
                    fn = name
                else:
                    cfn = name
                continue
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
                continue
            m = re.match(r"calls=(\d+)", line)
            if m:
                if cfn.startswith("_PyEval_EvalFrameDefault"):
                    calls += int(m.group(1))
                next(f)  # the inclusive cost line of that call
                cfn = ""
                continue
            m = re.match(r"(?:\*|[+-]?\d+) (\d+)$", line)
            if m and HOOK.search(fn):
                hook += int(m.group(1))
    return total, calls, hook


def main():
    with tempfile.TemporaryDirectory(prefix="brennovar-eval-") as tmp:
        headroom(tmp)
        if os.environ.get("BENCH_CALLGRIND", "1") == "1" and subprocess.run(
                ["which", "valgrind"], capture_output=True).returncode == 0:
            print()
            callgrind(tmp)


if __name__ == "__main__":
    main()
