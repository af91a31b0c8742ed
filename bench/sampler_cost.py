"""The sampler thread's own CPU time with 50 Python threads 30 frames deep.

Runs a profiled interpreter whose threads recurse 30 levels and then wait,
reads the sampler thread's time on CPU from /proc (schedstat, nanoseconds)
over a measured window, and prints the cost per slice and as a share of one
core. Standard library only; bench/run calls it."""

import os
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so"))
THREADS = int(os.environ.get("SAMPLER_THREADS", "50"))
DEPTH = int(os.environ.get("SAMPLER_DEPTH", "30"))
SECONDS = float(os.environ.get("SAMPLER_SECONDS", "5"))

PROGRAM = textwrap.dedent('''\
    import os, sys, threading, time
    sys.path.insert(0, {pkg!r})
    from brennovar import api
    setup = api._load_module("_brennovar_setup")
    jobs = api._load_module("_brennovar_jobs")
    api._load_module("_brennovar_fork")
    api._load_module("_brennovar_child_ipc")
    setup.brennovar_initialize(setup.InitializationMode.ParentProcessMultipleJobs)

    def sampler_ns():
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{{tid}}/comm") as f:
                    if f.read().strip() != "PerformanceTrac":
                        continue
                with open(f"/proc/self/task/{{tid}}/schedstat") as f:
                    return int(f.read().split()[0])
            except OSError:
                pass
        raise SystemExit("no sampler thread")

    ready = threading.Barrier({threads} + 1)
    done = threading.Event()

    def deep(n):
        if n > 1:
            return deep(n - 1)
        ready.wait()
        done.wait()

    jobs.start_job("sampler-cost", output_path={out!r})
    workers = [threading.Thread(target=deep, args=({depth} - 1,)) for _ in range({threads})]
    for w in workers:
        w.start()
    ready.wait()
    time.sleep(0.5)
    t0, c0 = time.monotonic(), sampler_ns()
    time.sleep({seconds})
    t1, c1 = time.monotonic(), sampler_ns()
    done.set()
    for w in workers:
        w.join()
    slices = (t1 - t0) * 1000 / 47
    print(f"{{(c1 - c0) / 1e6 / slices:.3f}} {{(c1 - c0) / 1e9 / (t1 - t0) * 100:.3f}}")
    ''')


def main():
    import tempfile
    with tempfile.TemporaryDirectory(prefix="brennovar-sampler-") as tmp:
        code = PROGRAM.format(pkg=os.path.join(ROOT, "python"), threads=THREADS, depth=DEPTH, seconds=SECONDS,
                              out=os.path.join(tmp, "report"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRENNOVAR_")}
        env.update(LD_PRELOAD=LIBRARY, BRENNOVAR_LIBRARY=LIBRARY, BRENNOVAR_NO_REPORT="1")
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
        if result.returncode != 0:
            raise SystemExit(result.stderr[-2000:])
        per_slice, share = result.stdout.split()
        print(f"| sampler, {THREADS} threads of depth {DEPTH} | {per_slice} ms per slice | "
              f"{share} % of one core |")


if __name__ == "__main__":
    main()
