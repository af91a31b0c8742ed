"""Fixed cost of a profiled process: `brennovar run -c pass` with and without
its report against plain `python3.10 -c pass`, and where the time goes.

Whole processes, pinned to CPUs 0 and 1 (as `taskset -c 0,1`), every round
running each variant once in alternating order; the table shows medians of
the per-round difference from the plain run of the same round. The stage
variants add one thing at a time:

  preload only      the library preloaded into a plain `-c pass`
  site hook         the launcher's site hook and imports, profiler not started
  started, no job   initialisation in multi-job mode (state thread, IPC
                    listener, evaluator), no job, no exit hook
  run, no report    `brennovar run -c pass` with BRENNOVAR_NO_REPORT=1
  run + report      the same, writing its report to a directory

The in-process split (`BENCH_SPLIT=1`, the default) times the steps inside
one process: the imports, brennovar_initialize with its job start, and
finishing the job (sampler stop, and the report with its archive).

Standard library only. BENCH_RUNS rounds (default 41); BENCH_BASELINE names
another checkout, built, whose runs join the same rounds."""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import bare_env as base_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY") or os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so")
PYTHON = sys.executable
RUNS = int(os.environ.get("BENCH_RUNS", "41"))
BASELINE = os.environ.get("BENCH_BASELINE")
LAUNCHER = os.path.join(ROOT, "brennovar")
PACKAGE = os.path.join(ROOT, "python")
SITE = os.path.join(PACKAGE, "brennovar", "_site")

# Multi-job initialisation: everything but the job and the exit hook.
STARTED = """\
from brennovar import api
setup = api._load_module("_brennovar_setup")
for name in api.MODULE_NAMES[1:]:
    api._load_module(name)
setup.brennovar_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
"""

# The steps of a single-job run timed inside the process.
SPLIT = """\
import time
t0 = time.perf_counter()
import os, sys
from brennovar import api
setup = api._load_module("_brennovar_setup")
for name in api.MODULE_NAMES[1:]:
    api._load_module(name)
t1 = time.perf_counter()
setup.brennovar_initialize(setup.InitializationMode.ParentProcessSingleJob)
t2 = time.perf_counter()
api._finish_job()
t3 = time.perf_counter()
os.write(1, b"%f %f %f\\n" % ((t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3))
"""


def variants(outdir):
    plain = base_env()
    preload = dict(plain, LD_PRELOAD=LIBRARY)
    site = dict(plain, PYTHONPATH=SITE + os.pathsep + PACKAGE)
    started = dict(preload, PYTHONPATH=PACKAGE, BRENNOVAR_LIBRARY=LIBRARY)
    run = dict(plain, BRENNOVAR_LIBRARY=LIBRARY, BRENNOVAR_PYTHON=PYTHON)
    found = {
        "plain": ([PYTHON, "-c", "pass"], plain),
        "preload only": ([PYTHON, "-c", "pass"], preload),
        "site hook": ([PYTHON, "-c", "pass"], site),
        "started, no job": ([PYTHON, "-c", STARTED], started),
        "run, no report": ([LAUNCHER, "run", "-c", "pass"], dict(run, BRENNOVAR_NO_REPORT="1")),
        "run + report": ([LAUNCHER, "run", "-c", "pass"], dict(run, BRENNOVAR_OUTPUT_PATH=outdir)),
    }
    if BASELINE:
        # Another checkout (with its own build) in the same rounds: before and after a change.
        other = dict(run, BRENNOVAR_LIBRARY=os.path.join(BASELINE, "build", "release", "libbrennovar_profiler.so"))
        launcher = [os.path.join(BASELINE, "brennovar"), "run", "-c", "pass"]
        found["baseline: run, no report"] = (launcher, dict(other, BRENNOVAR_NO_REPORT="1"))
        found["baseline: run + report"] = (launcher, dict(other, BRENNOVAR_OUTPUT_PATH=outdir + "-baseline"))
    return found


def timed(cmd, env, cwd):
    """Wall and CPU milliseconds (user + system, all threads and processes
    of the run) of one run, and its standard output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise RuntimeError("{} failed ({}): {}".format(" ".join(cmd), done.returncode, done.stderr[-2000:]))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed * 1e3, cpu * 1e3, done.stdout


def split(outdir, cwd):
    env = dict(base_env(), LD_PRELOAD=LIBRARY, PYTHONPATH=PACKAGE, BRENNOVAR_LIBRARY=LIBRARY)
    steps = {"no report": dict(env, BRENNOVAR_NO_REPORT="1"), "report": dict(env, BRENNOVAR_OUTPUT_PATH=outdir)}
    figures = {k: [] for k in steps}
    for _ in range(max(5, RUNS // 2)):
        for key, e in steps.items():
            _, _, out = timed([PYTHON, "-c", SPLIT], e, cwd)
            figures[key].append([float(x) for x in out.split()])
    print()
    print("| in-process step, ms (median) | imports + module loads | initialize + job start | finish job |")
    print("|---|---|---|---|")
    for key, rows in figures.items():
        print("| {} | {:.1f} | {:.1f} | {:.1f} |".format(key, *(statistics.median(c) for c in zip(*rows))))


def main():
    os.sched_setaffinity(0, {0, 1})
    # ./brennovar builds on first use; once is enough.
    if not os.path.exists(LIBRARY):
        sys.exit("build the library first: scripts/build release")
    work = tempfile.mkdtemp(prefix="brennovar-bench-startup-")
    try:
        outdir = os.path.join(work, "report")
        runs = variants(outdir)
        for key in runs:  # the launchers write their compiled entry points on first use
            timed(*runs[key], work)
        added = {k: [] for k in runs if k != "plain"}
        added_cpu = {k: [] for k in added}
        plain_times, plain_cpu = [], []
        for i in range(RUNS):
            order = list(runs) if i % 2 == 0 else list(reversed(runs))
            got = {key: timed(*runs[key], work)[:2] for key in order}
            plain_times.append(got["plain"][0])
            plain_cpu.append(got["plain"][1])
            for key in added:
                added[key].append(got[key][0] - got["plain"][0])
                added_cpu[key].append(got[key][1] - got["plain"][1])
        print("CPUs 0,1; {} rounds; load average {:.1f}".format(RUNS, os.getloadavg()[0]))
        print()
        print("| variant | wall ms added (median) | quartiles | CPU ms added (median) |")
        print("|---|---|---|---|")
        print("| plain `python3.10 -c pass` | {:.1f} (whole) | | {:.1f} (whole) |".format(
            statistics.median(plain_times), statistics.median(plain_cpu)))
        for key, values in added.items():
            q = statistics.quantiles(values, n=4)
            print("| {} | +{:.1f} | {:.1f} .. {:.1f} | +{:.1f} |".format(
                key, statistics.median(values), q[0], q[2], statistics.median(added_cpu[key])))
        if os.environ.get("BENCH_SPLIT", "1") == "1":
            split(outdir, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
