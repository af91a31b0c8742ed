"""What a profiled process's Python children cost: N sequential
`python3.10 -c pass` children (added milliseconds per child) and a spawn
Pool(8) running a short CPU task (ratio), each timed inside a top-level
program run plainly and through ./brennovar run, alternating, medians.
Pinned to two cores (`taskset -c 0,1`) when taskset exists."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchlib import bare_env as base_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BENCH_LIBRARY") or os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so")
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
CHILDREN = int(os.environ.get("BENCH_CHILDREN", "50"))
TASKS = int(os.environ.get("BENCH_POOL_TASKS", "64"))
PYTHON = sys.executable
PIN = ["taskset", "-c", os.environ.get("BENCH_PIN", "0,1")] if shutil.which("taskset") else []


def measure(args, profiled, key):
    if profiled:
        env = dict(base_env(), BRENNOVAR_LIBRARY=LIBRARY, BRENNOVAR_NO_REPORT="1")
        cmd = [os.path.join(ROOT, "brennovar"), "run", *args]
    else:
        env, cmd = base_env(), [PYTHON, *args]
    with tempfile.TemporaryDirectory(prefix="brennovar-bench-children-") as tmp:
        env["TMPDIR"] = tmp
        out = subprocess.run(PIN + cmd, env=env, cwd=tmp, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError("{} failed: {}".format(" ".join(cmd), out.stderr[-2000:]))
    for line in out.stdout.splitlines():
        if line.startswith(key + " "):
            return float(line.split()[1])
    raise RuntimeError("{} printed no {}".format(" ".join(cmd), key))


def alternate(args, key):
    plain, profiled = [], []
    for i in range(RUNS):
        for p in ((False, True) if i % 2 == 0 else (True, False)):
            (profiled if p else plain).append(measure(args, p, key))
    return statistics.median(plain), statistics.median(profiled)


def main():
    here = os.path.join(ROOT, "bench", "children")
    load = os.getloadavg()[0]
    print("load average {:.1f}, {} alternating rounds, {}".format(
        load, RUNS, "pinned to cores " + PIN[2] if PIN else "not pinned"))
    print()
    print("| what | plain | profiled | added |")
    print("|---|---|---|---|")
    p, q = alternate([os.path.join(here, "sequential.py"), str(CHILDREN)], "children_s")
    print("| {} sequential `-c pass` children | {:.2f} s | {:.2f} s | {:+.1f} ms each |".format(
        CHILDREN, p, q, (q - p) / CHILDREN * 1000))
    p, q = alternate([os.path.join(here, "spawn_pool.py"), str(TASKS)], "pool_s")
    print("| spawn Pool(8), {} short CPU tasks | {:.2f} s | {:.2f} s | ratio {:.2f} |".format(TASKS, p, q, q / p))


if __name__ == "__main__":
    main()
