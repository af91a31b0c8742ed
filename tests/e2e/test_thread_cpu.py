"""A thread's "CPU" in the runtime graphs is what its own CPU clock says it
ran: not the time it spent runnable, waiting for a core, and not less than
the short bursts it ran between two samples; and it is drawn on the function
that ran, not where the thread waits. Each program measures its threads' own
clocks (time.thread_time) and prints what they ran; the report must agree."""

import json
import math
import os
import re
import resource
import subprocess
import textwrap
import time
import unittest

from brennovar_testlib import PYTHON, ProfiledCase, clean_env, process_timeline_ms, run_profiled_script

CPU = "\u27a4 CPU \u27a4"
SLICE_MS = 47

# Every worker runs in a function of its own name, so that its samples can be
# told apart in the folded stacks; each prints its clock's share of its wall time.
PROGRAM = textwrap.dedent('''\
    import hashlib, os, sys, threading, time

    cpus = {int(c) for c in sys.argv[1].split(",")}
    kind, workers, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    # Pins this thread and every thread it starts.
    os.sched_setaffinity(0, cpus)
    data = bytes(256 * 1024)

    def light_bursts(end):
        # A short burst of Python, then a 2 ms sleep.
        while time.monotonic() < end:
            n = 0
            for i in range(2000):
                n += i
            time.sleep(0.002)

    def hashing_bursts(end):
        # Hashing drops the interpreter lock: the workers compete for cores, not the lock.
        while time.monotonic() < end:
            hashlib.sha256(data).digest()
            time.sleep(0.0005)

    def measured(body):
        def run():
            cpu0, wall0 = time.thread_time(), time.monotonic()
            body(wall0 + seconds)
            share = (time.thread_time() - cpu0) / (time.monotonic() - wall0)
            print(f"share {threading.current_thread().name} {share:.4f}", flush=True)
        return run

    body = light_bursts if kind == "light" else hashing_bursts
    threads = []
    for i in range(workers):
        # A function named worker_<i> whose only frame calls the body.
        ns = {}
        exec(f"def worker_{i}(run):\\n    run()\\n", ns)
        threads.append(threading.Thread(target=ns[f"worker_{i}"], args=(measured(body),), name=f"worker_{i}"))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ''')


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class ThreadCpu(ProfiledCase):
    tmp_prefix = "brennovar-thread-cpu-"

    def setUp(self):
        super().setUp()
        self.script = self.write_program("work.py", PROGRAM)

    def busy_processes(self, cpu, n):
        """Plain busy loops pinned to `cpu`, ended with the test."""
        for _ in range(n):
            p = subprocess.Popen([PYTHON, "-c", "while True: pass"])
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)
            os.sched_setaffinity(p.pid, {cpu})

    def profile(self, cpus, kind, workers, seconds):
        """Runs the program profiled; the clocks' shares, the report's shares
        per worker and the report's CPU samples of all threads."""
        report = os.path.join(self.tmp, "report")
        result = run_profiled_script(self.script, args=[",".join(map(str, cpus)), kind, str(workers), str(seconds)],
                                     env=clean_env(BRENNOVAR_OUTPUT_PATH=report), cwd=self.tmp, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(report, "index.html")), result.stderr)
        clocks = {name: float(share) for name, share in re.findall(r"share (worker_\d+) ([\d.]+)", result.stdout)}
        self.assertEqual(len(clocks), workers, result.stdout)
        samples = {name: [0, 0] for name in clocks}  # CPU, all
        cpu_total = 0
        for line in read(os.path.join(report, "performance.prof")).splitlines():
            stack, count = line.rsplit(" ", 1)
            frames = stack.split(";")
            on_cpu = frames[-1] == CPU
            cpu_total += int(count) if on_cpu else 0
            for name in {m for f in frames for m in re.findall(r"\((worker_\d+)\)", f)}:
                samples[name][0] += int(count) if on_cpu else 0
                samples[name][1] += int(count)
        meta = json.loads(read(os.path.join(report, "report.json")))
        return clocks, samples, cpu_total, meta["duration_ms"]

    def assert_shares_follow_the_clocks(self, clocks, samples):
        for name, share in clocks.items():
            cpu, total = samples[name]
            # About 100 samples per worker, half as many when the machine
            # keeps the sampler waiting. A thread's CPU samples follow its
            # clock to within about two: the sample and a half it may be
            # behind or ahead of it at any time, and the fraction drawn at its
            # end; a run that few samples cover is held to that.
            self.assertGreaterEqual(total, 30, (name, samples))
            self.assertAlmostEqual(cpu / total, share, delta=max(0.05, 2 / total), msg=(name, cpu, total, share))

    def test_light_thread_on_a_core_shared_with_busy_processes(self):
        # Runnable for much longer than it runs: it waits for the core after each sleep.
        cpu = max(os.sched_getaffinity(0))
        self.busy_processes(cpu, 3)
        clocks, samples, _, _ = self.profile([cpu], "light", 1, 5.0)
        self.assertLess(clocks["worker_0"], 0.5, clocks)
        self.assert_shares_follow_the_clocks(clocks, samples)

    def test_pool_of_more_threads_than_cores(self):
        # Twelve workers of short bursts on at most two cores: each is
        # runnable most of the time, runs a small share of it, and often
        # sleeps when sampled.
        cpus = sorted(os.sched_getaffinity(0))[-2:]
        clocks, samples, cpu_total, duration_ms = self.profile(cpus, "pool", 12, 5.0)
        self.assert_shares_follow_the_clocks(clocks, samples)
        # Never more CPU than the cores had, over the whole job (every thread).
        self.assertLessEqual(cpu_total, len(cpus) * duration_ms / SLICE_MS + 6, (cpu_total, duration_ms))


# Each case prints the truth by its threads' own clocks: "cpu NAME SECONDS"
# for the functions checked, "thread SECONDS" for every thread of the program
# (its whole clock at its end) and "wall SECONDS" for main()'s span. Work is
# measured in CPU time, not wall time, so a loaded machine only stretches it.
FUNCTIONS = textwrap.dedent('''\
    import http.server, os, sys, threading, time, urllib.request

    tt = time.thread_time
    totals, lock = {}, threading.Lock()

    def record(name, seconds):
        with lock:
            totals[name] = totals.get(name, 0.0) + seconds

    def burn(seconds):
        end = tt() + seconds
        while tt() < end:
            pass

    # A function's truth is its thread's clock around the call, as the
    # profile draws it: all that the function itself runs.
    def timed(function, *args):
        t0 = tt(); function(*args); record(function.__name__, tt() - t0)

    def thread_done():
        record("threads", tt())

    # 1. Short threads, one after another, each running 3 ms of Python.
    # Timed inside: a short thread's CPU not seen is drawn where it was last
    # seen running, and its own bookkeeping is part of the work it stands for.
    def short_work():
        t0 = tt(); burn(0.003); record("short_work", tt() - t0)

    def short_thread():
        short_work(); thread_done()

    def short_threads():
        for _ in range(800):
            t = threading.Thread(target=short_thread); t.start(); t.join()

    # 2. A thread per request, rendering 4 ms of Python; the client in main().
    def render():
        burn(0.004)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            timed(render)
            body = b"ok" * 100
            self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
            self.wfile.write(body)
        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        def process_request_thread(self, request, address):
            super().process_request_thread(request, address); thread_done()

    def fetch(url):
        urllib.request.urlopen(url).read()

    def server():
        httpd = Server(("127.0.0.1", 0), Handler)
        serving = threading.Thread(target=lambda: (httpd.serve_forever(0.01), thread_done()))
        serving.start()
        for _ in range(600):
            timed(fetch, f"http://127.0.0.1:{httpd.server_address[1]}/")
        httpd.shutdown(); serving.join(); httpd.server_close()

    # 3. A pool of 8 threads on one core, taking turns at a lock: long
    # enough for the share to be held to 5 points.
    LOCK = threading.Lock()

    def compute():
        burn(0.001)

    def pool_worker():
        for _ in range(1200):
            with LOCK:
                timed(compute)
        thread_done()

    def lock_pool():
        os.sched_setaffinity(0, {int(sys.argv[2])})  # this thread and the ones it starts
        pool = [threading.Thread(target=pool_worker) for _ in range(8)]
        for t in pool: t.start()
        for t in pool: t.join()

    # 4. A light thread: 1 ms bursts, 2 ms asleep, on a core of busy loops.
    def burst():
        burn(0.001)

    def light():
        for _ in range(1200):
            timed(burst); time.sleep(0.002)
        thread_done()

    def light_thread():
        os.sched_setaffinity(0, {int(sys.argv[2])})
        t = threading.Thread(target=light); t.start(); t.join()

    def main():
        wall, cpu = time.monotonic(), tt()
        globals()[sys.argv[1]]()
        print(f"wall {time.monotonic() - wall:.4f}")
        record("threads", tt() - cpu)
        for name, seconds in totals.items():
            print(f"cpu {name} {seconds:.4f}")

    main()
    ''')


def core_busy_seconds(cpu):
    """Time core `cpu` spent running anything (the machine's own count)."""
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0] == f"cpu{cpu}":
                user, nice, system, _idle, _iowait, irq, softirq = map(int, fields[1:8])
                return (user + nice + system + irq + softirq) / os.sysconf("SC_CLK_TCK")
    return 0.0


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class CpuWhereItRan(ProfiledCase):
    """Per case: each function's share of the CPU samples against its share of
    the program's CPU, and the CPU samples against the CPU (both by the
    threads' own clocks). main()'s own samples count the slices it spanned."""
    tmp_prefix = "brennovar-cpu-lines-"

    def test_cpu_samples_follow_the_functions_that_ran(self):
        script = self.write_program("functions.py", FUNCTIONS)
        busy = max(os.sched_getaffinity(0))
        # (case, functions whose share is checked, busy loops on the case's
        # core, where the case's threads run: anywhere, pinned to that core
        # with the profiler's threads elsewhere, or all on that core)
        cases = [
            ("short_threads", ["short_work"], 0, None),
            ("server", ["render", "fetch"], 0, None),
            ("lock_pool", ["compute"], 0, "apart"),
            ("lock_pool", ["compute"], 0, "shared"),
            ("light_thread", ["burst"], 3, "apart"),
        ]
        for case, functions, loops, pinned in cases:
            with self.subTest(case, pinned=pinned):
                if pinned == "shared" and not os.path.exists("/proc/thread-self/sched"):
                    self.skipTest("no scheduler file: the sampler cannot tell a thread it took its core from")
                stoppers = []
                for _ in range(loops):
                    p = subprocess.Popen([PYTHON, "-c", "while True: pass"])
                    os.sched_setaffinity(p.pid, {busy})
                    stoppers.append(p)
                try:
                    self.check_case(script, case, functions, busy, pinned)
                finally:
                    for p in stoppers:
                        p.kill()
                        p.wait()

    def check_case(self, script, case, functions, cpu, pinned):
        report = os.path.join(self.tmp, f"{case}-{pinned}")
        # Apart: the profiler's threads start off the core the case pins its
        # threads to. Shared: they start on it, as on a one-core machine, and
        # the sampler only ever reads a thread it took the core from.
        mask = os.sched_getaffinity(0)
        if pinned == "shared":
            os.sched_setaffinity(0, {cpu})
        elif pinned and len(mask) > 1:
            os.sched_setaffinity(0, mask - {cpu})
        busy_before, ours_before, start = core_busy_seconds(cpu), children_cpu_seconds(), time.monotonic()
        try:
            result = run_profiled_script(script, args=[case, str(cpu)], env=clean_env(BRENNOVAR_OUTPUT_PATH=report),
                                         cwd=self.tmp, timeout=300)
        finally:
            os.sched_setaffinity(0, mask)
        busy = core_busy_seconds(cpu) - busy_before
        ours = children_cpu_seconds() - ours_before
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stderr)
        truth = {name: float(v) for name, v in re.findall(r"^cpu (\w+) ([\d.]+)$", result.stdout, re.M)}
        wall = float(re.search(r"^wall ([\d.]+)$", result.stdout, re.M).group(1))
        cpu_samples = {name: 0 for name in functions}
        total_cpu = slices = 0
        for line in read(os.path.join(report, "performance.prof")).splitlines():
            stack, count = line.rsplit(" ", 1)
            names = set(re.findall(r"\((\w+)\)", stack))
            # main()'s thread has one sample per slice, whatever its state.
            slices += int(count) if "main" in names else 0
            # What ran before main() (start-up) is not in the truth.
            if not stack.endswith(CPU) or not names & {"main", "_bootstrap"}:
                continue
            total_cpu += int(count)
            for name in functions:
                cpu_samples[name] += int(count) if name in names else 0
        self.assertGreater(slices, 20, (case, slices))
        # No CPU lost: the samples stand for the program's CPU.
        expected = truth["threads"] / wall * slices
        self.assertAlmostEqual(total_cpu, expected, delta=max(0.05 * expected, 3 * math.sqrt(expected)),
                               msg=(case, truth, wall, slices, total_cpu))
        # Sharing the sampler's core: where anything else runs on the machine,
        # the sampler often finds no thread of the program holding its stamp
        # (it took the core from another process, or the thread ran again
        # before it was read), and the slice's CPU is drawn where the threads
        # were last seen running, partly where they wait: 0.65 against 0.98
        # once beside other tests on two cores. Such a slice can be 0.7 off
        # (without the stamp, `compute` read 0.3 here against 0.97), so the
        # bound also grows with the share of the core other processes took.
        others = min(max(busy - ours, 0.0) / max(elapsed, 0.001), 1.0)
        bound = 0.4 + 0.7 * others if pinned == "shared" else 0.05
        for name in functions:
            share = truth[name] / truth["threads"]
            spread = 3 * math.sqrt(share * (1 - share) / max(total_cpu, 1))
            self.assertAlmostEqual(cpu_samples[name] / max(total_cpu, 1), share, delta=max(bound, spread),
                                   msg=(case, name, cpu_samples, total_cpu, truth, f"others took {others:.2f} of the core"))


# A fork pool of four workers, each running its tasks in a function named
# after it, beside an idle child that waits on an event. Each worker's truth
# is its own clock around its tasks (the thread's: the profiler's threads in
# the worker are not the program's): "clock worker_<i> SECONDS".
POOL = textwrap.dedent('''\
    import multiprocessing as mp, sys, time

    def burn(seconds):
        end = time.thread_time() + seconds
        while time.thread_time() < end:
            pass

    def setup(counter):
        global worker
        with counter.get_lock():
            index = counter.value
            counter.value += 1
        ns = {"burn": burn}
        exec(f"def worker_{index}(seconds):\\n    burn(seconds)\\n", ns)
        worker = ns[f"worker_{index}"]

    def task(seconds):
        t0 = time.thread_time()
        worker(seconds)
        return worker.__name__, time.thread_time() - t0

    def idle(ready, done):
        ready.set()
        done.wait()

    if __name__ == "__main__":
        mp.set_start_method("fork")
        tasks, seconds = int(sys.argv[1]), float(sys.argv[2])
        ready, done = mp.Event(), mp.Event()
        waiting = mp.Process(target=idle, args=(ready, done))
        waiting.start()
        ready.wait()
        print("idle", waiting.pid, flush=True)
        counter = mp.Value("i", 0)
        clocks = {}
        with mp.Pool(4, initializer=setup, initargs=(counter,)) as pool:
            for name, clock in pool.imap_unordered(task, [seconds] * tasks):
                clocks[name] = clocks.get(name, 0.0) + clock
        done.set()
        waiting.join()
        for name, clock in sorted(clocks.items()):
            print("clock", name, f"{clock:.4f}", flush=True)
    ''')


class ChildrenCpu(ProfiledCase):
    """Pool workers that the machine keeps from answering the sampler in time
    still show the CPU of their own clocks, and an idle child its state."""
    tmp_prefix = "brennovar-children-cpu-"

    def test_pool_workers_beside_busy_loops(self):
        for _ in os.sched_getaffinity(0):
            p = subprocess.Popen([PYTHON, "-c", "while True: pass"])
            self.addCleanup(p.wait)
            self.addCleanup(p.kill)
        script = self.write_program("pool.py", POOL)
        report = os.path.join(self.tmp, "report")
        result = run_profiled_script(script, args=["40", "0.2"], env=clean_env(BRENNOVAR_OUTPUT_PATH=report),
                                     cwd=self.tmp, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        clocks = {name: float(v) for name, v in re.findall(r"^clock (worker_\d+) ([\d.]+)$", result.stdout, re.M)}
        self.assertTrue(clocks, result.stdout)
        cpu = {name: 0 for name in clocks}
        for line in read(os.path.join(report, "performance.prof")).splitlines():
            stack, count = line.rsplit(" ", 1)
            if stack.endswith(CPU):
                for name in set(re.findall(r"\((worker_\d+)\)", stack)) & cpu.keys():
                    cpu[name] += int(count)

        def close(got, seconds, what):
            expected = seconds * 1000 / SLICE_MS
            self.assertAlmostEqual(got, expected, delta=max(0.05 * expected, 3 * math.sqrt(expected)),
                                   msg=(what, cpu, clocks))

        for name, seconds in clocks.items():
            close(cpu[name], seconds, name)
        close(sum(cpu.values()), sum(clocks.values()), "all workers")

        # The idle child's timeline shows it waiting, not a process without samples.
        idle = re.search(r"^idle (\d+)$", result.stdout, re.M).group(1)
        times = process_timeline_ms(report, idle)
        whole = times.get("all", 0)
        unsampled = sum(ms for title, ms in times.items() if "No sample" in title)
        waiting = sum(ms for title, ms in times.items() if "Waiting" in title)
        self.assertGreater(whole, 0, times)
        # Its last slice may miss the answer of a child on its way out.
        self.assertLessEqual(unsampled, max(0.05 * whole, 2 * SLICE_MS), times)
        self.assertGreaterEqual(waiting, 0.5 * whole, times)


if __name__ == "__main__":
    unittest.main()
