"""What writing the report adds to a process's peak RSS: each program in
bench/report_memory run profiled without a report and with one (this tree's
library, and BENCH_BEFORE_LIBRARY beside it when set), and plainly, in
alternating rounds; medians of the peak RSS each process reached. Standard
library only.

Usage: report_memory.py [NAME...]   (BENCH_RUNS rounds, default 3)"""

import glob
import os
import shutil
import statistics
import sys
import tempfile

from benchlib import base_env, run_with_usage

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so"))
BEFORE = os.environ.get("BENCH_BEFORE_LIBRARY")
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
PYTHON = sys.executable


def peak_rss(cmd, env, cwd):
    return run_with_usage(cmd, env, cwd).ru_maxrss / 1024.0


def variants(script, report):
    launch = [os.path.join(ROOT, "brennovar"), "run", script]
    profiled = dict(base_env(), PYTHONPATH=os.path.join(ROOT, "python"), BRENNOVAR_OUTPUT_PATH=report)
    out = {"plain": ([PYTHON, script], base_env())}
    for name, library in (("", LIBRARY), ("before ", BEFORE)):
        if library:
            out[name + "no report"] = (launch, dict(profiled, BRENNOVAR_LIBRARY=library, BRENNOVAR_NO_REPORT="1"))
            out[name + "report"] = (launch, dict(profiled, BRENNOVAR_LIBRARY=library))
    return out


def main():
    scripts = sorted(glob.glob(os.path.join(ROOT, "bench", "report_memory", "*.py")))
    if len(sys.argv) > 1:
        scripts = [s for s in scripts if any(a in s for a in sys.argv[1:])]
    print("load average {:.1f}, {} alternating rounds; peak RSS in MiB".format(os.getloadavg()[0], RUNS))
    print()
    header = ["program", "plain", "no report", "report", "added by the report"]
    if BEFORE:
        header += ["before: no report", "before: report", "before: added"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for script in scripts:
        name = os.path.splitext(os.path.basename(script))[0]
        with tempfile.TemporaryDirectory(prefix="brennovar-report-memory-") as tmp:
            runs = variants(script, os.path.join(tmp, "report"))
            got = {k: [] for k in runs}
            for i in range(RUNS):
                for key in (list(runs) if i % 2 == 0 else list(runs)[::-1]):
                    work = os.path.join(tmp, "work")
                    os.makedirs(work, exist_ok=True)
                    got[key].append(peak_rss(*runs[key], work))
                    shutil.rmtree(work, ignore_errors=True)
        m = {k: statistics.median(v) for k, v in got.items()}
        row = [name, m["plain"], m["no report"], m["report"], m["report"] - m["no report"]]
        if BEFORE:
            row += [m["before no report"], m["before report"], m["before report"] - m["before no report"]]
        print("| " + " | ".join([row[0]] + ["{:.1f}".format(v) for v in row[1:]]) + " |", flush=True)


if __name__ == "__main__":
    main()
