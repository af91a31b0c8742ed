"""What memory tracking costs a program: wall-time ratios of profiled against
plain runs of the scripts in bench/memory and of bench/workloads/large_buffers.py,
alternating plain and profiled runs (medians of per-pair ratios, each pair
pinned to the same cores), and the address space a profiled interpreter has
reserved at start (VmSize after `pass`). Standard library only; bench/run calls it.

Usage: memory_cost.py [NAME...]   (BENCH_RUNS pairs, default 5; BENCH_CPUS, default "2,3")"""

import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import base_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so"))
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
CPUS = os.environ.get("BENCH_CPUS", "2,3")
PYTHON = sys.executable


def profiled_env():
    return dict(base_env(), PYTHONPATH=os.path.join(ROOT, "python"), BRENNOVAR_LIBRARY=LIBRARY,
                BRENNOVAR_NO_REPORT="1")


def timed(cmd, env):
    start = time.perf_counter()
    result = subprocess.run(["taskset", "-c", CPUS] + cmd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError("{} failed: {}".format(" ".join(cmd), result.stderr.decode(errors="replace")[-2000:]))
    return elapsed


def ratio(script):
    plain, profiled, ratios = [], [], []
    launch = [os.path.join(ROOT, "brennovar"), "run", script]
    for i in range(RUNS):
        pair = [("plain", [PYTHON, script], base_env()), ("profiled", launch, profiled_env())]
        if i % 2:
            pair.reverse()
        t = {key: timed(cmd, env) for key, cmd, env in pair}
        plain.append(t["plain"])
        profiled.append(t["profiled"])
        ratios.append(t["profiled"] / t["plain"])
    return statistics.median(plain), statistics.median(profiled), statistics.median(ratios), min(ratios), max(ratios)


VMSIZE = """
import os
with open("/proc/self/status") as f:
    for line in f:
        if line.startswith(("VmSize", "Threads")):
            print(line.split()[1], end=" ")
"""


def vmsize():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "vmsize.py")
        with open(path, "w") as f:
            f.write(VMSIZE)
        plain = subprocess.run([PYTHON, path], env=base_env(), capture_output=True, text=True, check=True)
        prof = subprocess.run([os.path.join(ROOT, "brennovar"), "run", path], env=profiled_env(),
                              capture_output=True, text=True, check=True)
    p = plain.stdout.split()
    q = prof.stdout.split()
    return int(p[0]) / 1024, int(q[0]) / 1024, int(q[1])


def main():
    scripts = sorted(glob.glob(os.path.join(ROOT, "bench", "memory", "*.py")))
    scripts.append(os.path.join(ROOT, "bench", "workloads", "large_buffers.py"))
    if len(sys.argv) > 1:
        scripts = [s for s in scripts if any(a in s for a in sys.argv[1:])]
    print("| script | plain s | profiled s | ratio (median) | ratio range |")
    print("|---|---|---|---|---|")
    for script in scripts:
        name = os.path.splitext(os.path.basename(script))[0]
        p, q, r, lo, hi = ratio(script)
        print("| {} | {:.2f} | {:.2f} | {:.3f} | {:.3f}-{:.3f} |".format(name, p, q, r, lo, hi), flush=True)
    if len(sys.argv) == 1 or "vmsize" in sys.argv[1:]:
        plain, prof, threads = vmsize()
        print()
        print("VmSize at start: plain {:.0f} MiB, profiled {:.0f} MiB (+{:.0f} MiB, {} threads)".format(
            plain, prof, prof - plain, threads))


if __name__ == "__main__":
    main()
