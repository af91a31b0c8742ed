"""Fork cost for bench/run: the time per fork profiled against unprofiled, and
each workload's overhead ratio in a forked worker against a top-level process
(medians over alternating rounds; standard library only)."""

import glob
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so")
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
PYTHON = sys.executable
FORKS = int(os.environ.get("BENCH_FORKS", "200"))
EXEC_CHILDREN = int(os.environ.get("BENCH_EXEC_CHILDREN", "100"))


def base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("BRENNOVAR_", "__BRENNOVAR"))}
    env.pop("LD_PRELOAD", None)
    return env


def measure(args, profiled, key):
    """Runs a helper script plainly or profiled; returns the figure it prints under `key`."""
    if profiled:
        env = dict(base_env(), PYTHONPATH=os.path.join(ROOT, "python"), BRENNOVAR_LIBRARY=LIBRARY,
                   BRENNOVAR_NO_REPORT="1")
        cmd = [os.path.join(ROOT, "brennovar"), "run", *args]
    else:
        env, cmd = base_env(), [PYTHON, *args]
    with tempfile.TemporaryDirectory(prefix="brennovar-bench-fork-") as tmp:
        env["TMPDIR"] = tmp
        out = subprocess.run(cmd, env=env, cwd=tmp, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError("{} failed: {}".format(" ".join(cmd), out.stderr[-2000:]))
    for line in out.stdout.splitlines():
        if line.startswith(key + " "):
            return float(line.split()[1])
    raise RuntimeError("{} printed no {}".format(" ".join(cmd), key))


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
    """Children that exec before they report anything: what each costs the program."""
    loop = [os.path.join(ROOT, "bench", "fork", "exec_loop.py"), str(EXEC_CHILDREN)]
    keys = ("preexec_fn_ms", "closerange_exec_ms")
    plain = {k: [] for k in keys}
    profiled = {k: [] for k in keys}
    for i in range(RUNS):
        order = (False, True) if i % 2 == 0 else (True, False)
        for p in order:
            for k in keys:
                (profiled if p else plain)[k].append(measure(loop, p, k))
    print()
    print("| child that execs at once | plain ms | profiled ms | added ms |")
    print("|---|---|---|---|")
    for k, label in zip(keys, ("subprocess preexec_fn", "fork + closerange + exec")):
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
    fork_cost()
    exec_child_cost()
    worker_ratios(sys.argv[1:])
