"""Workload timing for bench/run (standard library only)."""

import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import base_env, run_with_usage

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so")
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
PYTHON = sys.executable


def timed(cmd, env, cwd):
    start = time.perf_counter()
    usage = run_with_usage(cmd, env, cwd)
    return time.perf_counter() - start, usage.ru_maxrss / 1024.0


# A profiled parent that waits for its children: the workload then runs as
# its child, reporting to it over the inter-process channel.
PARENT = """
import ctypes, sys
getenv = ctypes.CDLL(None).getenv
getenv.restype = ctypes.c_char_p
print(getenv(b"__BRENNOVAR_IPC_DIRECTORY").decode(), flush=True)
sys.stdin.read()
"""


def start_parent(outdir):
    path = os.path.join(outdir, "parent.py")
    with open(path, "w") as f:
        f.write(PARENT)
    env = dict(base_env(), PYTHONPATH=os.path.join(ROOT, "python"), BRENNOVAR_LIBRARY=LIBRARY,
               BRENNOVAR_NO_REPORT="1")
    parent = subprocess.Popen([os.path.join(ROOT, "brennovar"), "run", path], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    return parent, parent.stdout.readline().strip()


def variants(script, outdir, ipc_directory):
    profiled_env = base_env()
    profiled_env.update(PYTHONPATH=os.path.join(ROOT, "python"), BRENNOVAR_LIBRARY=LIBRARY)
    no_report = dict(profiled_env, BRENNOVAR_NO_REPORT="1")
    with_report = dict(profiled_env, BRENNOVAR_OUTPUT_PATH=outdir)
    child = dict(profiled_env, __BRENNOVAR_IPC_DIRECTORY=ipc_directory)
    launch = [os.path.join(ROOT, "brennovar"), "run", script]
    return {
        "plain": ([PYTHON, script], base_env()),
        "profiled": (launch, no_report),
        "profiled child": ([PYTHON, script], child),
        "profiled+report": (launch, with_report),
        "tracemalloc": ([PYTHON, "-X", "tracemalloc=1", script], base_env()),
        "cProfile": ([PYTHON, "-m", "cProfile", "-o", os.devnull, script], base_env()),
    }


def main():
    workloads = sorted(glob.glob(os.path.join(ROOT, "bench", "workloads", "*.py")))
    if len(sys.argv) > 1:
        workloads = [w for w in workloads if any(a in w for a in sys.argv[1:])]
    rows = []
    for script in workloads:
        name = os.path.splitext(os.path.basename(script))[0]
        outdir = tempfile.mkdtemp(prefix="brennovar-bench-")
        parent, ipc_directory = start_parent(outdir)
        try:
            runs = variants(script, outdir, ipc_directory)
            times = {k: [] for k in runs}
            rss = {k: [] for k in runs}
            for i in range(RUNS):
                # Each round times every variant once, plain first and again
                # last, and compares within the round: the machine's speed
                # drifts between rounds more than within one.
                order = list(runs)
                if i % 2:
                    order = [order[0]] + order[:0:-1]
                round_times = {}
                for key in order + ["plain"]:
                    cmd, env = runs[key]
                    t, r = timed(cmd, env, os.path.dirname(script))
                    round_times.setdefault(key, []).append(t)
                    rss[key].append(r)
                plain = statistics.mean(round_times["plain"])
                for key in runs:
                    times[key].append(statistics.mean(round_times[key]) / plain if key != "plain" else plain)
            ratio = {k: statistics.median(v) for k, v in times.items()}
            report_ok = os.path.exists(os.path.join(outdir, "index.html"))
            plain_s = ratio["plain"]
            rows.append((name, plain_s, ratio["profiled"], ratio["profiled child"], ratio["tracemalloc"],
                         ratio["cProfile"], statistics.median(rss["plain"]), statistics.median(rss["profiled"]),
                         (ratio["profiled+report"] - ratio["profiled"]) * plain_s if report_ok else None,
                         statistics.median(rss["profiled+report"]) - statistics.median(rss["profiled"])
                         if report_ok else None))
        finally:
            parent.stdin.close()
            parent.wait(timeout=120)
            shutil.rmtree(outdir, ignore_errors=True)
    header = ("workload", "plain s", "profiled", "profiled child", "tracemalloc", "cProfile", "RSS plain MiB",
              "RSS profiled MiB", "report s", "report +RSS MiB")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for name, plain, prof, child, tm, cp, rp, rq, rep, rep_rss in rows:
        print("| {} | {:.2f} | {:.3f} | {:.3f} | {:.2f} | {:.2f} | {:.0f} | {:.0f} | {} | {} |".format(
            name, plain, prof, child, tm, cp, rp, rq, "n/a" if rep is None else "{:.2f}".format(rep),
            "n/a" if rep_rss is None else "{:.1f}".format(rep_rss)))


if __name__ == "__main__":
    main()
