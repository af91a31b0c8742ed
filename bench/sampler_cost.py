"""The sampler thread's own CPU time with Python threads 30 frames deep.

Runs a profiled interpreter whose threads recurse 30 levels and then wait,
reads the sampler thread's time on CPU from /proc (schedstat, nanoseconds)
over a measured window, and prints the cost per slice, per thread and as a
share of one core. Each round runs every thread count with every library, and
a plain interpreter whose one extra thread only wakes every 47 ms (what any
thread that wakes at that rate costs on the machine: the floor under the
sampler's figures), one after the other; the table gives medians over the
rounds.

    SAMPLER_THREADS=0,50,1000 SAMPLER_ROUNDS=3 bench/sampler_cost.py [LIBRARY...]

SAMPLER_WORK=bursts makes the threads run instead of wait: 1 ms of Python,
then 2 ms asleep, over and over (threads that ran are read again each slice).

LIBRARY defaults to build/release's (name a saved earlier build beside it to
compare). Pin it to two cores (taskset -c 6,7) on a shared machine. Standard
library only; bench/run calls it."""

import os
import statistics
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so"))
THREADS = [int(n) for n in os.environ.get("SAMPLER_THREADS", "50").split(",")]
ROUNDS = int(os.environ.get("SAMPLER_ROUNDS", "1"))
DEPTH = int(os.environ.get("SAMPLER_DEPTH", "30"))
SECONDS = float(os.environ.get("SAMPLER_SECONDS", "5"))
BURSTS = os.environ.get("SAMPLER_WORK", "wait") == "bursts"

WAKER = textwrap.dedent('''\
    import os, threading, time
    tid = []
    done = threading.Event()
    def waker():
        tid.append(threading.get_native_id())
        while not done.is_set():
            time.sleep(0.047)
    t = threading.Thread(target=waker)
    t.start()
    time.sleep(0.5)
    def ns():
        with open(f"/proc/self/task/{{tid[0]}}/schedstat") as f:
            return int(f.read().split()[0])
    t0, c0 = time.monotonic(), ns()
    time.sleep({seconds})
    t1, c1 = time.monotonic(), ns()
    done.set()
    t.join()
    print(f"{{(c1 - c0) / 1e6 / ((t1 - t0) * 1000 / 47):.4f}} 0")
    ''')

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
        # The sampler and the thread that opens its /proc files.
        total, found = 0, False
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{{tid}}/comm") as f:
                    if f.read().strip() not in ("PerformanceTrac", "PerformanceFile"):
                        continue
                with open(f"/proc/self/task/{{tid}}/schedstat") as f:
                    total += int(f.read().split()[0])
                    found = True
            except OSError:
                pass
        if not found:
            raise SystemExit("no sampler thread")
        return total

    ready = threading.Barrier({threads} + 1)
    done = threading.Event()

    def deep(n):
        if n > 1:
            return deep(n - 1)
        ready.wait()
        while {bursts} and not done.is_set():
            end = time.thread_time() + 0.001
            while time.thread_time() < end:
                pass
            time.sleep(0.002)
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


def measure(library, threads, tmp):
    """(ms per slice, % of one core) of one run; `library` None runs the waker."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRENNOVAR_")}
    if library is None:
        code = WAKER.format(seconds=SECONDS)
    else:
        code = PROGRAM.format(pkg=os.path.join(ROOT, "python"), threads=threads, depth=DEPTH, seconds=SECONDS,
                              out=os.path.join(tmp, "report"), bursts=BURSTS)
        env.update(LD_PRELOAD=library, BRENNOVAR_LIBRARY=library, BRENNOVAR_NO_REPORT="1")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise SystemExit(result.stderr[-2000:])
    per_slice, share = result.stdout.split()
    return float(per_slice), float(share)


def main():
    import tempfile
    libraries = sys.argv[1:] or [LIBRARY]
    runs = {}
    with tempfile.TemporaryDirectory(prefix="brennovar-sampler-") as tmp:
        for _ in range(ROUNDS):
            runs.setdefault(("waker", 0), []).append(measure(None, 0, tmp))
            for threads in THREADS:
                for library in libraries:
                    runs.setdefault((library, threads), []).append(measure(library, threads, tmp))
    floor = statistics.median(r[0] for r in runs[("waker", 0)])
    print(f"| a plain thread waking every 47 ms (the floor) | {floor:.3f} ms per wake | |")
    for (library, threads), got in runs.items():
        if library == "waker":
            continue
        ms = statistics.median(r[0] for r in got)
        share = statistics.median(r[1] for r in got)
        name = os.path.relpath(library, ROOT) if len(libraries) > 1 else "sampler"
        per_thread = f"{ms * 1000 / threads:.1f} µs per thread ({(ms - floor) * 1000 / threads:.1f} above the floor)" \
            if threads else ""
        print(f"| {name}, {threads} threads of depth {DEPTH} | {ms:.3f} ms per slice "
              f"({', '.join(f'{r[0]:.3f}' for r in got)}) | {per_thread} | {share:.3f} % of one core |")


if __name__ == "__main__":
    main()
