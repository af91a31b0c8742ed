"""Fork cost for bench/run: the time per fork profiled against unprofiled, and
each workload's overhead ratio in a forked worker against a top-level process
(medians over alternating rounds; standard library only)."""

import glob
import os
import statistics
import subprocess
import sys
import tempfile

from benchlib import base_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BENCH_LIBRARY") or os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so")
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
PYTHON = sys.executable
FORKS = int(os.environ.get("BENCH_FORKS", "200"))
EXEC_CHILDREN = int(os.environ.get("BENCH_EXEC_CHILDREN", "100"))
# Which parts run (fork, exec, workers), and the cores every run is pinned to ("6,7"; empty: not pinned).
PARTS = os.environ.get("BENCH_FORK_PARTS", "fork,exec,workers").split(",")
PIN = ["taskset", "-c", os.environ["BENCH_PIN"]] if os.environ.get("BENCH_PIN") else []


def measure(args, profiled, key):
    """Runs a helper script plainly or profiled; returns the figure it prints under `key`."""
    figures = measure_all(args, profiled)
    if key not in figures:
        raise RuntimeError("{} printed no {}".format(" ".join(args), key))
    return figures[key]


def measure_all(args, profiled):
    """Runs a helper script plainly or profiled; returns every "key value" figure it prints."""
    if profiled:
        env = dict(base_env(), PYTHONPATH=os.path.join(ROOT, "python"), BRENNOVAR_LIBRARY=LIBRARY,
                   BRENNOVAR_NO_REPORT="1")
        cmd = [os.path.join(ROOT, "brennovar"), "run", *args]
    else:
        env, cmd = base_env(), [PYTHON, *args]
    with tempfile.TemporaryDirectory(prefix="brennovar-bench-fork-") as tmp:
        env["TMPDIR"] = tmp
        out = subprocess.run(PIN + cmd, env=env, cwd=tmp, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError("{} failed: {}".format(" ".join(cmd), out.stderr[-2000:]))
    figures = {}
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                figures[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return figures


def fork_cost():
    loop = [os.path.join(ROOT, "bench", "fork", "fork_loop.py"), str(FORKS)]
    plain, profiled = [], []
    for i in range(RUNS):
        order = (False, True) if i % 2 == 0 else (True, False)
        for p in order:
            (profiled if p else plain).append(measure(loop, p, "per_fork_ms"))
    p, q = statistics.median(plain), statistics.median(profiled)
    print("| fork + exit + wait | plain ms | profiled ms | added ms |")
    print("|---|---|---|---|")
    print("| {} forks | {:.3f} | {:.3f} | {:.3f} |".format(FORKS, p, q, q - p))


def exec_child_cost():
    """Children that exec /bin/true before they report anything: what each costs
    the program, in wall time, in CPU time and in page faults (the program's and
    its children's)."""
    loop = [os.path.join(ROOT, "bench", "fork", "exec_loop.py"), str(EXEC_CHILDREN)]
    keys = ("preexec_fn_ms", "closerange_exec_ms", "preexec_fn_ms_cpu", "closerange_exec_ms_cpu",
            "preexec_fn_ms_faults", "closerange_exec_ms_faults")
    plain = {k: [] for k in keys}
    profiled = {k: [] for k in keys}
    for i in range(RUNS):
        order = (False, True) if i % 2 == 0 else (True, False)
        for p in order:
            figures = measure_all(loop, p)
            for k in keys:
                (profiled if p else plain)[k].append(figures[k])
    print()
    print("load average {:.1f}, {} alternating rounds, {}".format(
        os.getloadavg()[0], RUNS, "pinned to cores " + PIN[2] if PIN else "not pinned"))
    print("| child that execs /bin/true at once | plain ms | profiled ms | added ms |")
    print("|---|---|---|---|")
    labels = ("subprocess preexec_fn", "fork + closerange + exec", "subprocess preexec_fn, CPU",
              "fork + closerange + exec, CPU", "subprocess preexec_fn, page faults (not ms)",
              "fork + closerange + exec, page faults (not ms)")
    for k, label in zip(keys, labels):
        p, q = statistics.median(plain[k]), statistics.median(profiled[k])
        print("| {} ({} calls) | {:.3f} | {:.3f} | {:.3f} |".format(label, EXEC_CHILDREN, p, q, q - p))


def worker_ratios(filters):
    wrapper = os.path.join(ROOT, "bench", "fork", "timed_workload.py")
    workloads = sorted(glob.glob(os.path.join(ROOT, "bench", "workloads", "*.py")))
    if filters:
        workloads = [w for w in workloads if any(a in w for a in filters)]
    print()
    print("| workload | top-level ratio | forked worker ratio | difference |")
    print("|---|---|---|---|")
    for script in workloads:
        ratios = {"inline": [], "fork": []}
        for i in range(RUNS):
            for how in ("inline", "fork") if i % 2 == 0 else ("fork", "inline"):
                plain = measure([wrapper, how, script], False, "workload_s")
                profiled = measure([wrapper, how, script], True, "workload_s")
                ratios[how].append(profiled / plain)
        top, worker = statistics.median(ratios["inline"]), statistics.median(ratios["fork"])
        print("| {} | {:.3f} | {:.3f} | {:+.3f} |".format(
            os.path.splitext(os.path.basename(script))[0], top, worker, worker - top))


if __name__ == "__main__":
    if "fork" in PARTS:
        fork_cost()
    if "exec" in PARTS:
        exec_child_cost()
    if "workers" in PARTS:
        worker_ratios(sys.argv[1:])
