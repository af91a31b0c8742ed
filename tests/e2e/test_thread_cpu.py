"""A thread's "CPU" in the runtime graphs is what its own CPU clock says it
ran: not the time it spent runnable, waiting for a core, and not less than
the short bursts it ran between two samples. Each program measures its
threads' own clocks (time.thread_time) and prints the share of wall time
they ran; the report must agree."""

import json
import os
import re
import subprocess
import textwrap
import unittest

from brennovar_testlib import PYTHON, ProfiledCase, clean_env, run_profiled_script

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
            # About 60 samples per worker; a share of a whole slice is half a sample at most.
            self.assertGreaterEqual(total, 30, (name, samples))
            self.assertAlmostEqual(cpu / total, share, delta=0.05, msg=(name, cpu, total, share))

    def test_light_thread_on_a_core_shared_with_busy_processes(self):
        # Runnable for much longer than it runs: it waits for the core after each sleep.
        cpu = max(os.sched_getaffinity(0))
        self.busy_processes(cpu, 3)
        clocks, samples, _, _ = self.profile([cpu], "light", 1, 3.0)
        self.assertLess(clocks["worker_0"], 0.5, clocks)
        self.assert_shares_follow_the_clocks(clocks, samples)

    def test_pool_of_more_threads_than_cores(self):
        # Twelve workers of short bursts on at most two cores: each is
        # runnable most of the time, runs a small share of it, and often
        # sleeps when sampled.
        cpus = sorted(os.sched_getaffinity(0))[-2:]
        clocks, samples, cpu_total, duration_ms = self.profile(cpus, "pool", 12, 3.0)
        self.assert_shares_follow_the_clocks(clocks, samples)
        # Never more CPU than the cores had, over the whole job (every thread).
        self.assertLessEqual(cpu_total, len(cpus) * duration_ms / SLICE_MS + 6, (cpu_total, duration_ms))


if __name__ == "__main__":
    unittest.main()
