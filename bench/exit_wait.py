"""The end of a run: from a small program's last statement to its process's
exit, plainly and profiled with its report written (this tree's library, and
BENCH_BEFORE_LIBRARY beside it when set). The program starts one Python
child, waits for it, and prints the time of its last statement; alternating
rounds, medians. Standard library only.

Usage: exit_wait.py   (BENCH_RUNS rounds, default 9)"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import base_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so"))
BEFORE = os.environ.get("BENCH_BEFORE_LIBRARY")
RUNS = int(os.environ.get("BENCH_RUNS", "9"))
PYTHON = sys.executable

PROGRAM = """
import subprocess, sys, time
subprocess.run([sys.executable, "-c", "import json; json.dumps(list(range(1000)))"], check=True)
print(time.time(), flush=True)
"""


def end_of_run(cmd, env, cwd):
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    ended = time.time()
    if proc.returncode != 0:
        raise RuntimeError("{} failed: {}".format(" ".join(cmd), err.decode(errors="replace")[-2000:]))
    return ended - float(out.split()[-1])


def main():
    with tempfile.TemporaryDirectory(prefix="brennovar-exit-") as tmp:
        script = os.path.join(tmp, "one_child.py")
        with open(script, "w") as f:
            f.write(PROGRAM)
        report = os.path.join(tmp, "report")
        profiled = dict(base_env(), PYTHONPATH=os.path.join(ROOT, "python"), BRENNOVAR_OUTPUT_PATH=report)
        launch = [os.path.join(ROOT, "brennovar"), "run", script]
        runs = {"plain": ([PYTHON, script], base_env()),
                "profiled": (launch, dict(profiled, BRENNOVAR_LIBRARY=LIBRARY))}
        if BEFORE:
            runs["before"] = (launch, dict(profiled, BRENNOVAR_LIBRARY=BEFORE))
        got = {k: [] for k in runs}
        for i in range(RUNS):
            for key in (list(runs) if i % 2 == 0 else list(runs)[::-1]):
                got[key].append(end_of_run(*runs[key], tmp))
                shutil.rmtree(report, ignore_errors=True)
    print("load average {:.1f}, {} alternating rounds".format(os.getloadavg()[0], RUNS))
    print()
    print("| run | last statement to exit, median | range |")
    print("|---|---|---|")
    for key, values in got.items():
        print("| {} | {:.3f} s | {:.3f}-{:.3f} s |".format(key, statistics.median(values), min(values), max(values)))


if __name__ == "__main__":
    main()
