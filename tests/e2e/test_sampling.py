"""Run-time sampling seen from real profiled programs: the runtime flame
graphs, one timeline per thread, native-thread charts and the time axis."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ET

from brennovar_testlib import (BUILD_DIR, CHECKED, clean_env, require_library, run_profiled_script,
                               run_python)

SLEEPERS = os.path.join(BUILD_DIR, "fixtures", "libsleeping_threads.so")
CPU = "\u27a4 CPU \u27a4"
WAITING = "\u29d7 Waiting \u29d7"
SLICE_MS = 47

PROGRAM = textwrap.dedent('''\
    import ctypes, sys, threading, time

    burned = 0.0

    def burn_cpu(seconds):
        global burned
        cpu0 = time.thread_time()
        end = time.monotonic() + seconds
        n = 0
        while time.monotonic() < end:
            n += 1
        burned += time.thread_time() - cpu0
        return n

    def sleep_a_while(seconds):
        time.sleep(seconds)

    def late_sleeper():
        time.sleep(0.6)

    def main():
        sleepers = ctypes.CDLL(sys.argv[1])
        sleepers.start_sleeping_threads(2, 1500)
        burn_cpu(0.5)
        t = threading.Thread(target=late_sleeper)
        t.start()
        burn_cpu(1.5)
        print("late thread", t.native_id, "burned", burned, file=sys.stderr, flush=True)
        sleep_a_while(1.0)
        sleepers.join_sleeping_threads()
        t.join()

    main()
    ''')


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def frame_x(svg, css_class):
    """fg:x of every frame of the given class, in document order."""
    return [int(m.group(1)) for m in re.finditer(
        r'<g class="' + css_class + r'">\s*<title>[^<]*</title>\s*<rect [^>]*fg:x="(\d+)"', svg)]


def xmllint_ok(path):
    if shutil.which("xmllint") is None:
        ET.parse(path)
        return True
    return subprocess.run(["xmllint", "--noout", path], capture_output=True, timeout=60).returncode == 0


class Sampling(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.assertTrue(os.path.exists(SLEEPERS), SLEEPERS)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-sampling-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_cpu_and_waiting_time_threads_and_native_charts(self):
        script = os.path.join(self.tmp, "work.py")
        with open(script, "w") as f:
            f.write(PROGRAM)
        report = os.path.join(self.tmp, "report")
        result = run_profiled_script(script, args=[SLEEPERS], env=clean_env(BRENNOVAR_OUTPUT_PATH=report),
                                     cwd=self.tmp, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(report, "index.html")), result.stderr)
        said = re.search(r"late thread (\d+) burned ([\d.]+)", result.stderr)
        late_tid, burned_ms = int(said.group(1)), float(said.group(2)) * 1000

        # The runtime counts: the innermost frame is the thread's state.
        burning = waiting = 0
        for line in read(os.path.join(report, "performance.prof")).splitlines():
            stack, count = line.rsplit(" ", 1)
            frames = stack.split(";")
            if any("(burn_cpu)" in f for f in frames) and frames[-1] == CPU:
                burning += int(count)
            if any("(sleep_a_while)" in f for f in frames) and frames[-1] == WAITING:
                waiting += int(count)
        # About 42 and 21 slices, CPU as far as the burning thread's own
        # clock says it ran (less than 2 s on a loaded machine). A sampler
        # that falls behind takes the slices it owes late, in whichever phase
        # comes next (the grid itself is unit-tested), so the bounds allow
        # some hundreds of milliseconds of that; a wrong period or state is
        # far outside.
        self.assertGreaterEqual(burning, burned_ms / SLICE_MS - 12, burned_ms)
        # Never more than the clock: what ran just before a burn may add a sample at its start.
        self.assertLessEqual(burning, burned_ms / SLICE_MS + 4, burned_ms)
        self.assertGreaterEqual(waiting, 12)
        self.assertLessEqual(waiting, 30)
        for name in ("performance.svg", "performance-reversed.svg"):
            path = os.path.join(report, name)
            svg = read(path)
            self.assertTrue(xmllint_ok(path), name)
            self.assertIn('<g class="running-frame">', svg)
            self.assertIn('<g class="waiting-frame">', svg)
            self.assertTrue(svg.endswith(".running-frame rect { fill: #b2b2ff; }\n</style></svg>"), name)

        # One timeline per Python thread, numbered without gaps.
        page = read(os.path.join(report, "index.html"))
        timelines = sorted(int(n) for n in re.findall(r"thread-(\d+)\.svg", " ".join(os.listdir(
            os.path.join(report, "performance")))))
        self.assertGreaterEqual(len(timelines), 2)
        self.assertEqual(timelines, list(range(1, len(timelines) + 1)))
        titles = re.findall(r'<h5 class="timeline-headline">Thread (\d+) timeline</h5>\s*<div class="svg-container">'
                            r'<object type="image/svg\+xml" data="performance/thread-(\d+)\.svg"', page)
        self.assertEqual(len(titles), len(timelines))
        self.assertIn(f'<h4 class="timeline-headline">Process ', page)
        late_file = dict((int(t), n) for t, n in titles)[late_tid]
        late = read(os.path.join(report, "performance", f"thread-{late_file}.svg"))
        # Unstarted, then waiting, then finished, from left to right.
        unstarted, asleep, dead = frame_x(late, "unstarted-frame"), frame_x(late, "waiting-frame"), \
            frame_x(late, "dead-frame")
        self.assertTrue(unstarted and asleep and dead, (unstarted, asleep, dead))
        self.assertEqual(min(unstarted), 0)
        self.assertLess(max(unstarted), min(asleep))
        self.assertLess(max(asleep), min(dead))

        # The axis is as long as every timeline and spans the job, within the
        # slices lost at its start and end: one each, and the sampler's start
        # and its lag at the stop, which a loaded machine stretches.
        meta = json.loads(read(os.path.join(report, "report.json")))
        axis = read(os.path.join(report, "performance", "timeline_axis.svg"))
        last = re.findall(r'text-anchor="end">\n (\d+)\.(\d{3})s\n</text>', axis)
        self.assertEqual(len(last), 1, axis[-400:])
        axis_ms = int(last[0][0]) * 1000 + int(last[0][1])
        for n in timelines:
            total = re.search(r"\nvar total = (\d+);\n", read(os.path.join(report, "performance", f"thread-{n}.svg")))
            self.assertEqual(int(total.group(1)), axis_ms, n)
        self.assertLessEqual(axis_ms, meta["duration_ms"])
        self.assertLessEqual(meta["duration_ms"] - axis_ms, 10 * SLICE_MS)
        self.assertEqual(axis_ms % SLICE_MS, 0)

        # The fixture's sleeping threads are charted under their library; the profiler's own never are.
        charts = re.findall(r'<h5 class="timeline-headline">([^<]*) threads</h5>\s*<div class="svg-container-2">'
                            r'<img src="performance/nativethreads-(\d+)\.svg"', page)
        libraries = {name: int(n) for name, n in charts}
        self.assertIn("libsleeping_threads.so", libraries)
        self.assertFalse([n for n in libraries if "brennovar" in n], libraries)
        n = libraries["libsleeping_threads.so"]
        data = json.loads(read(os.path.join(report, "performance", f"nativethreads-{n}.json")))
        self.assertEqual(list(data), ["max_threads", "status_counts", "num_samples", "shared_library"])
        self.assertEqual(data["shared_library"], "libsleeping_threads.so")
        self.assertEqual(data["max_threads"], 2)
        self.assertEqual(max(data["status_counts"]["Waiting"]), 2.0)
        chart_path = os.path.join(report, "performance", f"nativethreads-{n}.svg")
        self.assertTrue(xmllint_ok(chart_path))
        self.assertNotIn(' width="1150" ', read(chart_path))

    def test_job_shorter_than_one_slice_has_no_runtime_data(self):
        out = os.path.join(self.tmp, "short")
        result = run_python(f"""
            initialize()
            _jobs.start_job("short", output_path={out!r})
            _jobs.finish_job()
            """, env=clean_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(os.path.join(out, "performance.prof")),
                         "No runtime data available, perhaps the job was too short-lived 1")
        axis = read(os.path.join(out, "performance", "timeline_axis.svg"))
        self.assertEqual(axis.count("\n 0.000s\n"), 11)
        self.assertNotIn("thread-1.svg", read(os.path.join(out, "index.html")))

    def test_samples_stay_on_their_lines_after_the_program_closes_every_descriptor(self):
        # The daemon idiom closes the profiler's descriptors along with the
        # program's; the live line of every sampled frame must still be read.
        script = os.path.join(self.tmp, "daemon.py")
        with open(script, "w") as f:
            f.write(textwrap.dedent("""\
                import os, time

                def spin(seconds):
                    end = time.monotonic() + seconds
                    n = 0
                    while time.monotonic() < end:
                        n += 1
                    return n

                os.closerange(3, 1 << 16)
                spin(1.0)
                """))
        report = os.path.join(self.tmp, "report")
        result = run_profiled_script(script, env=clean_env(BRENNOVAR_OUTPUT_PATH=report), cwd=self.tmp, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(report, "index.html")), result.stderr)
        lines = {}
        for line in read(os.path.join(report, "performance.prof")).splitlines():
            stack, count = line.rsplit(" ", 1)
            m = re.search(r"daemon\.py:(\d+) \(spin\)", stack)
            if m:
                lines[int(m.group(1))] = lines.get(int(m.group(1)), 0) + int(count)
        # Line 3 is the def line, where a frame whose live position is lost sits.
        self.assertGreaterEqual(sum(lines.values()), 5, lines)
        self.assertEqual(set(lines) - {5, 6, 7}, set(), lines)

    def test_threads_that_came_and_went_are_folded_and_said_so(self):
        script = os.path.join(self.tmp, "churn.py")
        with open(script, "w") as f:
            f.write(textwrap.dedent("""\
                import os, threading, time

                # The job's phases go by how often the profiler's sampling thread got a
                # core (about once a 47 ms slice, up to twice while threads come and go),
                # not by wall time, which a loaded machine stretches while it waits.
                tasks = "/proc/self/task/"

                def samplers():
                    found = []
                    for t in os.listdir(tasks):
                        try:
                            with open(tasks + t + "/comm") as f:
                                if f.read() == "PerformanceTrac\\n":
                                    found.append(t)
                        except FileNotFoundError:
                            pass
                    return found

                # One that ends may still be there at the start.
                deadline = time.monotonic() + 60
                while len(samplers()) != 1:
                    if time.monotonic() > deadline:
                        raise SystemExit("sampling threads: %s" % samplers())
                    time.sleep(0.01)
                runs_file = tasks + samplers()[0] + "/schedstat"

                def sampler_runs():
                    with open(runs_file) as f:
                        return int(f.read().split()[2])

                def wait_runs(n):
                    end = sampler_runs() + n
                    while sampler_runs() < end:
                        time.sleep(0.005)

                def short_task():
                    wait_runs(4)  # a sample sees it

                # The threads below live far less than a quarter of the job.
                wait_runs(60)
                for _ in range(12):
                    batch = [threading.Thread(target=short_task) for _ in range(10)]
                    for t in batch:
                        t.start()
                    for t in batch:
                        t.join()
                # Over 21 slices after the last ended, when ended threads fold.
                wait_runs(46)
                """))
        report = os.path.join(self.tmp, "report")
        result = run_profiled_script(script, env=clean_env(BRENNOVAR_OUTPUT_PATH=report), cwd=self.tmp, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        page = read(os.path.join(report, "index.html"))
        own = re.findall(r'<h5 class="timeline-headline">Thread \d+ timeline</h5>', page)
        folded = re.findall(r'<h5 class="timeline-headline">Finished threads timeline \((\d+) threads folded into '
                            r'this one\)</h5>\s*<div class="svg-container"><object type="image/svg\+xml" '
                            r'data="performance/thread-(\d+)\.svg"', page)
        # The main thread and at most 64 finished threads keep their own; the
        # rest of the 120 are in the one folded timeline, drawn last.
        self.assertEqual(len(folded), 1, page[-3000:])
        count, number = int(folded[0][0]), int(folded[0][1])
        self.assertLessEqual(len(own), 1 + 64)
        self.assertGreaterEqual(len(own) + count, 1 + 100)
        self.assertEqual(number, len(own) + 1)
        svg = read(os.path.join(report, "performance", f"thread-{number}.svg"))
        self.assertIn("(short_task)", svg)

    @unittest.skipUnless(CHECKED, "failpoints exist only in the checking build")
    def test_broken_sampler_ends_quietly_and_the_program_keeps_its_exit_status(self):
        out = os.path.join(self.tmp, "broken")
        result = run_python(f"""
            import threading, time
            initialize()
            _jobs.start_job("broken", output_path={out!r})
            print("in job", _jobs.job_status()["in_job"], flush=True)
            time.sleep(0.3)
            worker = threading.Thread(target=lambda: print("still running", flush=True))
            worker.start(); worker.join()
            _jobs.finish_job()
            sys.exit(3)
            """, env=clean_env(BRENNOVAR_FAILPOINT="performance_thread"), timeout=120)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("in job True", result.stdout)
        self.assertIn("still running", result.stdout)
        # The failure handler's line, once; the sampler itself says nothing more.
        self.assertEqual(result.stderr.count("Failpoint injected: performance_thread"), 1, result.stderr)
        self.assertEqual(result.stderr.strip().count("\n"), 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
