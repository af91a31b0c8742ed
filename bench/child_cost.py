"""What each connected child costs the top-level process: its own CPU (every
thread of it, children excluded) per forked child that allocates and so
connects (40 forks), and a multiprocessing fork pool with maxtasksperchild=1
(100 tasks). Each launcher given runs the same program, alternating, and the
medians are printed beside the plain run's:

    python3.10 bench/child_cost.py [LAUNCHER...]

LAUNCHER is a ./brennovar of some checkout (default: this one); the plain run
is python3.10 itself. BENCH_RUNS sets the rounds (default 5)."""

import os
import statistics
import subprocess
import sys
import tempfile

from benchlib import bare_env as base_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
FORKS = 40
POOL_TASKS = 100

PROGRAM = """
import multiprocessing, os, resource, sys

def own_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

def task(n):
    return len(bytearray(256 << 10)) + n

if __name__ == "__main__":
    start = own_cpu()
    for _ in range({forks}):
        pid = os.fork()
        if pid == 0:
            held = [bytearray(64 << 10) for _ in range(16)]
            os._exit(0)
        os.waitpid(pid, 0)
    print("fork_ms", (own_cpu() - start) * 1000 / {forks})
    start = own_cpu()
    with multiprocessing.get_context("fork").Pool(4, maxtasksperchild=1) as pool:
        pool.map(task, range({tasks}), chunksize=1)
    print("pool_s", own_cpu() - start)
"""


def run(launcher, path, output):
    command = [sys.executable, path] if launcher is None else [launcher, "run", path]
    env = dict(base_env(), BRENNOVAR_OUTPUT_PATH=output)
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return {k: float(v) for k, v in (line.split() for line in done.stdout.splitlines() if line.strip())}


def main():
    launchers = [None] + (sys.argv[1:] or [os.path.join(ROOT, "brennovar")])
    figures = {launcher: {"fork_ms": [], "pool_s": []} for launcher in launchers}
    with tempfile.TemporaryDirectory(prefix="brennovar-child-cost-") as tmp:
        path = os.path.join(tmp, "program.py")
        with open(path, "w") as f:
            f.write(PROGRAM.format(forks=FORKS, tasks=POOL_TASKS))
        for _ in range(RUNS):
            for launcher in launchers:
                for key, value in run(launcher, path, os.path.join(tmp, "report")).items():
                    figures[launcher][key].append(value)
    plain = {key: statistics.median(values) for key, values in figures[None].items()}
    print("%-40s %22s %24s" % ("run", "top-level CPU per fork", "maxtasksperchild=1 pool"))
    for launcher in launchers:
        fork = statistics.median(figures[launcher]["fork_ms"])
        pool = statistics.median(figures[launcher]["pool_s"])
        name = "plain" if launcher is None else launcher
        print("%-40s %10.2f ms (+%6.2f) %12.2f s (x%.2f)" % (name[-40:], fork, fork - plain["fork_ms"], pool,
                                                           pool / plain["pool_s"]))


if __name__ == "__main__":
    main()
