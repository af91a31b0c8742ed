"""What profiling does to the C library's heap: the scripts in bench/heap and
bench/memory/churn_20k.py (none fixes a mapping threshold) run plainly,
profiled with this tree's library, and profiled with another library
(BENCH_BEFORE_LIBRARY, for a side-by-side against an older build), in
alternating rounds. Prints the medians of user and system CPU, the CPU ratio
to plain, minor page faults (from the process's own resource usage), and,
when strace is installed (BENCH_STRACE=0 skips it), the brk calls of one
extra run of each. Standard library only.

Usage: heap_cost.py [NAME...]   (BENCH_RUNS rounds, default 5; BENCH_CPUS, default "2,3")"""

import glob
import os
import shutil
import statistics
import sys
import tempfile

import benchlib
from benchlib import run_with_usage

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so"))
BEFORE = os.environ.get("BENCH_BEFORE_LIBRARY")
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
CPUS = os.environ.get("BENCH_CPUS", "2,3")
PYTHON = sys.executable
ARGS = {"churn_20k": ["1000000"]}


def base_env():
    # Nor anything that tunes the C library's heap.
    env = {k: v for k, v in benchlib.base_env().items() if not k.startswith("MALLOC_")}
    env.pop("GLIBC_TUNABLES", None)
    return env


def variants(script):
    args = ARGS.get(os.path.splitext(os.path.basename(script))[0], [])
    launch = [os.path.join(ROOT, "brennovar"), "run", script] + args
    profiled = dict(base_env(), PYTHONPATH=os.path.join(ROOT, "python"), BRENNOVAR_NO_REPORT="1")
    out = {"plain": ([PYTHON, script] + args, base_env()),
           "profiled": (launch, dict(profiled, BRENNOVAR_LIBRARY=LIBRARY))}
    if BEFORE:
        out["before"] = (launch, dict(profiled, BRENNOVAR_LIBRARY=BEFORE))
    return out


def pin():
    return ["taskset", "-c", CPUS] if shutil.which("taskset") else []


def run(cmd, env, prefix=()):
    usage = run_with_usage(list(prefix) + pin() + cmd, env)
    return usage.ru_utime, usage.ru_stime, usage.ru_minflt


def brk_calls(cmd, env):
    if os.environ.get("BENCH_STRACE", "1") == "0" or not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as f:
        run(cmd, env, ["strace", "-f", "-c", "-e", "trace=brk", "-o", f.name])
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "brk":
                return int(fields[3])
    return 0


def measure(script):
    runs = variants(script)
    got = {k: [] for k in runs}
    for i in range(RUNS):
        order = list(runs) if i % 2 == 0 else list(runs)[::-1]
        for key in order:
            got[key].append(run(*runs[key]))
    rows = []
    plain_cpu = statistics.median(u + s for u, s, _ in got["plain"])
    for key in runs:
        user = statistics.median(u for u, _, _ in got[key])
        system = statistics.median(s for _, s, _ in got[key])
        cpu = statistics.median(u + s for u, s, _ in got[key])
        faults = statistics.median(f for _, _, f in got[key])
        rows.append((key, user, system, cpu / plain_cpu, faults, brk_calls(*runs[key])))
    return rows


def main():
    scripts = sorted(glob.glob(os.path.join(ROOT, "bench", "heap", "*.py")))
    scripts.append(os.path.join(ROOT, "bench", "memory", "churn_20k.py"))
    if len(sys.argv) > 1:
        scripts = [s for s in scripts if any(a in s for a in sys.argv[1:])]
    print("load average {:.1f}, {} alternating rounds, cores {}".format(os.getloadavg()[0], RUNS, CPUS))
    print()
    print("| workload | run | user s | system s | CPU ratio | minor faults | brk calls |")
    print("|---|---|---|---|---|---|---|")
    for script in scripts:
        name = os.path.splitext(os.path.basename(script))[0]
        for key, user, system, ratio, faults, brk in measure(script):
            print("| {} | {} | {:.2f} | {:.2f} | {:.3f} | {:.0f} | {} |".format(
                name, key, user, system, ratio, faults, "n/a" if brk is None else brk), flush=True)


if __name__ == "__main__":
    main()
