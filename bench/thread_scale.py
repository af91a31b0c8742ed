"""Thread-heavy and deep-stack programs, profiled and plain: the profiler's
memory over time, the report's size, the time from the program's end to the
process's exit, the memory while the report is written, and whether the time
axis spans the job.

    bench/thread_scale.py SCENARIO [SCALE]

SCENARIO is one of: timeline (500 threads 30 deep waiting, 50 s), churn
(20,000 short-lived threads over 60 s, about 20 alive), live (4,000 live
threads, 30 s), deep (4 threads recursing 900 deep with varying stacks, 60 s).
SCALE (default 1) multiplies the durations and the churn's thread count.
Standard library only; prints one Markdown table row per measure."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("BRENNOVAR_LIBRARY", os.path.join(ROOT, "build", "release", "libbrennovar_profiler.so"))
PYTHON = sys.executable

PROGRAMS = {
    "timeline": '''
        import sys, threading, time
        THREADS, DEPTH, SECONDS = 500, 30, 50 * SCALE
        ready = threading.Barrier(THREADS + 1)
        done = threading.Event()
        def deep(n):
            if n > 1:
                return deep(n - 1)
            ready.wait()
            done.wait()
        threading.stack_size(256 * 1024)
        workers = [threading.Thread(target=deep, args=(DEPTH - 1,)) for _ in range(THREADS)]
        for w in workers:
            w.start()
        ready.wait()
        time.sleep(SECONDS)
        done.set()
        for w in workers:
            w.join()
    ''',
    "churn": '''
        import threading, time
        TOTAL, SECONDS = int(20000 * SCALE), 60 * SCALE
        def short():
            time.sleep(0.05)
        start = time.monotonic()
        alive = []
        for i in range(TOTAL):
            due = start + SECONDS * i / TOTAL
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            t = threading.Thread(target=short)
            t.start()
            alive.append(t)
            if len(alive) > 64:
                alive = [t for t in alive if t.is_alive()]
        for t in alive:
            t.join()
    ''',
    "live": '''
        import threading, time
        THREADS, SECONDS = 4000, 30 * SCALE
        done = threading.Event()
        threading.stack_size(128 * 1024)
        workers = [threading.Thread(target=done.wait) for _ in range(THREADS)]
        for w in workers:
            w.start()
        time.sleep(SECONDS)
        done.set()
        for w in workers:
            w.join()
    ''',
    # Shared with report_bench, which makes up this program's samples.
    "deep": open(os.path.join(ROOT, "bench", "thread_scale", "deep.py")).read(),
}

SUFFIX = '''
import sys, time
print("END", time.monotonic(), file=sys.stderr, flush=True)
'''


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def run(scenario, scale, profiled, tmp):
    script = os.path.join(tmp, f"{scenario}.py")
    with open(script, "w") as f:
        f.write(f"SCALE = {scale}\n" + textwrap.dedent(PROGRAMS[scenario]) + SUFFIX)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("BRENNOVAR_", "__BRENNOVAR"))}
    env.pop("LD_PRELOAD", None)
    env["BENCH_SCALE"] = str(scale)
    report = os.path.join(tmp, f"report-{scenario}")
    if profiled:
        env.update(BRENNOVAR_LIBRARY=LIBRARY, BRENNOVAR_OUTPUT_PATH=report,
                   PYTHONPATH=os.path.join(ROOT, "python"))
        cmd = [PYTHON, "-m", "brennovar", "run", script]
    else:
        cmd = [PYTHON, script]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    samples = []  # (seconds since start, RSS MiB)
    ended = []
    err = []

    def read_stderr():
        for line in proc.stderr:
            err.append(line)
            if line.startswith("END "):
                ended.append(time.monotonic())

    reader = threading.Thread(target=read_stderr)
    reader.start()
    while proc.poll() is None:
        r = rss_mib(proc.pid)
        if r is not None:
            samples.append((time.monotonic() - start, r, bool(ended)))
        time.sleep(0.1)
    exited = time.monotonic()
    reader.join()
    if proc.returncode != 0 or not ended:
        raise SystemExit("".join(err)[-3000:])
    out = {
        "samples": samples,
        "end_to_exit": exited - ended[0],
        "peak_running": max((r for _, r, e in samples if not e), default=0.0),
        "peak_writing": max((r for _, r, e in samples if e), default=0.0),
    }
    if profiled:
        size = 0
        for root, _, files in os.walk(report):
            size += sum(os.path.getsize(os.path.join(root, f)) for f in files)
        out["report_mb"] = size / 1e6
        meta_path = os.path.join(report, "report.json")
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                out["duration_ms"] = json.load(f).get("duration_ms")
        axis_path = os.path.join(report, "performance", "timeline_axis.svg")
        if os.path.exists(axis_path):
            import re
            with open(axis_path) as f:
                axis = f.read()
            m = re.findall(r'text-anchor="end">\n ([^\n]*)\n</text>', axis)
            out["axis_end"] = m[0] if m else "?"
        page = os.path.join(report, "index.html")
        if os.path.exists(page):
            with open(page) as f:
                text = f.read()
            import re
            out["timelines"] = len(re.findall(r">Thread \d+ timeline<", text)) + text.count("Finished threads timeline")
            folded = re.findall(r"\((\d+) threads folded", text)
            out["folded"] = int(folded[0]) if folded else 0
            late = re.findall(r"(\d+) sampling slices came late", text)
            out["late"] = int(late[0]) if late else 0
    return out


def at(samples, seconds):
    best = None
    for t, r, _ in samples:
        if t <= seconds:
            best = r
    return best


def main():
    scenario = sys.argv[1]
    scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    with tempfile.TemporaryDirectory(prefix="brennovar-scale-") as tmp:
        plain = run(scenario, scale, False, tmp)
        prof = run(scenario, scale, True, tmp)
    length = max(t for t, _, _ in prof["samples"])
    marks = [length * k / 5 for k in range(1, 6)]
    over = []
    for m in marks:
        p, q = at(prof["samples"], m), at(plain["samples"], m)
        over.append(f"{m:.0f}s: {p:.0f} ({p - q:+.0f})" if p is not None and q is not None else f"{m:.0f}s: ?")
    print(f"| {scenario} x{scale:g} | RSS MiB profiled (vs plain) | {', '.join(over)} |")
    print(f"| {scenario} x{scale:g} | peak RSS MiB running / writing the report (plain peak) | "
          f"{prof['peak_running']:.0f} / {prof['peak_writing']:.0f} ({plain['peak_running']:.0f}) |")
    print(f"| {scenario} x{scale:g} | report size, end of program to exit (plain) | {prof.get('report_mb', 0):.1f} MB, "
          f"{prof['end_to_exit']:.2f} s ({plain['end_to_exit']:.2f} s) |")
    print(f"| {scenario} x{scale:g} | job duration, axis end, timelines, folded, late slices | "
          f"{prof.get('duration_ms')} ms, {prof.get('axis_end')}, {prof.get('timelines')}, {prof.get('folded')}, "
          f"{prof.get('late')} |")


if __name__ == "__main__":
    main()
