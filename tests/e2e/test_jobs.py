"""Jobs end to end: single-job runs through the launcher, multiple jobs through
the jobs module, report.json, and the switches that change what reaches the user."""

import json
import math
import os
import re
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

from brennovar_testlib import (PYTHON, PYTHON_PACKAGE_DIR, SOURCE_DIR, clean_env, require_library,
                               run_profiled_script, run_python)

REPORT_JSON = re.compile(r'^\{"id":"(?P<id>[^"]*)","start_time_secs_since_epoch":(?P<start>\d+\.0),'
                         r'"duration_ms":(?P<duration>\d+\.0),"peak_memory_kb":(?P<peak>\d+\.0),'
                         r'"report_json_file_format_version":1\}$')

MiB = 1 << 20
MAIN_REPORT_FILES = {"index.html", "report.json", "peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"}


def read(path):
    with open(path) as f:
        return f.read()


# The one line that stands for the smallest stacks when there are too many to draw.
LEFT_OUT = re.compile(r"\[\d+ smaller call stacks? together: [\d.]+ MiB\]")


def prof_lines(directory):
    """(frames, bytes) of each folded line of peak-memory.prof, without the
    line of smallest stacks drawn together."""
    out = []
    for line in read(os.path.join(directory, "peak-memory.prof")).splitlines():
        stack, count = line.rsplit(" ", 1)
        if LEFT_OUT.fullmatch(stack):
            continue
        out.append((stack.split(";"), int(count)))
    return out


class JobTestCase(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-jobs-")
        # The archive's temporary file must be gone afterwards: give each run its own TMPDIR.
        self.tmpdir = os.path.join(self.tmp, "tmp")
        os.mkdir(self.tmpdir)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, **kw):
        return clean_env(TMPDIR=self.tmpdir, **kw)

    def script(self, name, body):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(body))
        return path

    def assert_no_archive_left(self):
        # Only the inter-process directories (.tmpXXXXXX) may stay.
        for entry in os.listdir(self.tmpdir):
            self.assertTrue(os.path.isdir(os.path.join(self.tmpdir, entry)), entry)


class SingleJob(JobTestCase):
    def test_main_road(self):
        result = subprocess.run([os.path.join(SOURCE_DIR, "brennovar"), "run",
                                 os.path.join(SOURCE_DIR, "examples", "peak_memory.py")],
                                cwd=self.tmp, env=self.env(BRENNOVAR_OUTPUT_PATH=None),
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("done 960", result.stdout)
        report = os.path.join(self.tmp, "brennovar-report")
        self.assertTrue(MAIN_REPORT_FILES <= set(os.listdir(report)), os.listdir(report))
        self.assertIn("=brennovar= Report written to {}".format(os.path.join(report, "index.html")), result.stderr)
        meta = REPORT_JSON.match(read(os.path.join(report, "report.json")))
        self.assertIsNotNone(meta, read(os.path.join(report, "report.json")))
        self.assertEqual(meta["id"], "unknown")
        # 100 MiB and about 60 MiB were held together at the peak. The 100 MiB block is charged its
        # size; the 960 bytes objects of 64 KiB each hold a sample point with the chance
        # p = 1 - e^(-size / MiB) and are then charged size / p: five standard deviations of that.
        piece = 64 * 1024 + 33
        p = -math.expm1(-piece / MiB)
        index_kept = 960 * piece
        spread = 5 * piece * math.sqrt(960 * (1 - p) / p)
        self.assertGreater(float(meta["peak"]) * 1024, 100 * MiB + index_kept - spread)
        self.assertLess(float(meta["peak"]) * 1024, 108 * MiB + index_kept + spread)
        by_function = {}
        for frames, count in prof_lines(report):
            # The launcher's own frames are cut: the entry point is the root.
            self.assertIn("__magic_brennovar_profile", frames[0])
            self.assertFalse(any("runpy.py" in f for f in frames), frames)
            by_function[frames[-1]] = by_function.get(frames[-1], 0) + count
        table = [v for k, v in by_function.items() if "peak_memory.py:8 (load_table)" in k]
        index = [v for k, v in by_function.items() if "peak_memory.py:12 (<listcomp>)" in k]
        self.assertEqual(len(table), 1, by_function)
        self.assertGreaterEqual(table[0], 100 * MiB)
        self.assertLessEqual(abs(index[0] - index_kept), spread, index[0] / MiB)
        self.assert_no_archive_left()

    def test_a_large_program_is_charged_to_its_own_file(self):
        # Over 256 KiB of source. With long string lines compiling is cheap and
        # what the functions hold is the peak; with long list lines compiling
        # takes far more than the program ever holds, and is the peak.
        def program(line, held):
            functions = "".join("def f{}():\n    t = {}\n    keep.append(bytearray({}))\n\n".format(i, line, held)
                                for i in range(900))
            return "keep = []\n" + functions + "for i in range(900):\n    globals()['f%d' % i]()\n"

        # The 900 blocks of 100 KB each hold a sample point with the chance p = 1 - e^(-size / MiB)
        # and are then charged size / p: five standard deviations below what they keep.
        block = 100_001
        p = -math.expm1(-block / MiB)
        blocks_at_least = 900 * block - 5 * block * math.sqrt(900 * (1 - p) / p)
        cases = [
            ("its functions hold the peak", program(repr("x" * 280), 100_000), r":\d+ \(f\d+\)$", blocks_at_least),
            ("compiling is the peak", program(repr(list(range(64))), 1000), r":0 \(<module>\)$", 25 * 1024 * 1024),
        ]
        launcher_prepare = os.path.join(PYTHON_PACKAGE_DIR, "brennovar", "__main__.py:")
        for name, source, frame, at_least in cases:
            with self.subTest(name):
                self.assertGreater(len(source), 256 * 1024)
                out = os.path.join(self.tmp, "out-" + name.replace(" ", "-"))
                path = self.script("large.py", source)
                result = run_profiled_script(path, env=self.env(BRENNOVAR_OUTPUT_PATH=out))
                self.assertEqual(result.returncode, 0, result.stderr)
                charged = 0
                for frames, count in prof_lines(out):
                    self.assertIn("__magic_brennovar_profile", frames[0])
                    # Nothing stops at the launcher: the program's own frame follows it. Only the
                    # launcher's reading of the program (its source, held while it runs) is its own.
                    self.assertGreater(len(frames), 1, frames)
                    if frames[1].startswith(launcher_prepare) and frames[1].endswith(" (_prepare)"):
                        continue
                    self.assertTrue(frames[1].startswith(path + ":"), frames)
                    if frames[-1].startswith(path) and re.search(frame, frames[-1]):
                        charged += count
                self.assertGreaterEqual(charged, at_least, "%d charged\n%s" % (
                    charged, read(os.path.join(out, "peak-memory.prof"))[:2000]))

    def test_report_is_written_however_the_script_ends(self):
        cases = [
            ("raises", "raise ValueError('boom')\n", 1, "ValueError: boom"),
            ("exit 3", "import sys\nsys.exit(3)\n", 3, None),
        ]
        for name, tail, status, stderr_text in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, "out-" + name.replace(" ", "-"))
                path = self.script("script.py", "data = bytearray(4 * 1024 * 1024)\n" + tail)
                result = run_profiled_script(path, env=self.env(BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_JOB_ID="j-1"))
                self.assertEqual(result.returncode, status, result.stderr)
                if stderr_text:
                    self.assertIn(stderr_text, result.stderr)
                    self.assertNotIn("__magic_brennovar_profile", result.stderr)
                self.assertTrue(os.path.exists(os.path.join(out, "index.html")), result.stderr)
                self.assertEqual(json.loads(read(os.path.join(out, "report.json")))["id"], "j-1")
        self.assert_no_archive_left()

    def test_switches(self):
        path = self.script("script.py", "data = bytearray(2 * 1024 * 1024)\nprint('ran')\n")
        out = os.path.join(self.tmp, "out")
        with self.subTest("no report"):
            result = run_profiled_script(path, env=self.env(BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_NO_REPORT="1"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, "ran\n")
            self.assertFalse(os.path.exists(out))
            self.assertNotIn("=brennovar=", result.stderr)

        with self.subTest("open browser"):
            record = os.path.join(self.tmp, "opened")
            browser = self.script("browser.sh", "#!/bin/sh\necho \"$1\" >> {}\n".format(record))
            os.chmod(browser, stat.S_IRWXU)
            result = run_profiled_script(path, env=self.env(BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_OPEN_BROWSER="yes",
                                                            BROWSER=browser))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(read(record).strip(), "file://" + os.path.realpath(os.path.join(out, "index.html")))

    def test_report_written_without_the_outside_package(self):
        # The launcher's package is importable only through a copy that lacks the api.
        out = os.path.join(self.tmp, "out")
        result = run_python("""
            import builtins, runpy
            initialize(InitializationMode.ParentProcessSingleJob)
            data = bytearray(3 * 1024 * 1024)
            sys.modules["brennovar.api"] = None  # the outside package is gone
            _jobs.finish_job()
            print("finished")
            """, env=self.env(BRENNOVAR_OUTPUT_PATH=out))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("finished", result.stdout)
        self.assertIn("Error logging result: ", result.stderr)
        self.assertTrue(os.path.exists(os.path.join(out, "index.html")))


class MultipleJobs(JobTestCase):
    def test_jobs_module(self):
        out1, out2 = os.path.join(self.tmp, "one"), os.path.join(self.tmp, "two")
        result = run_python("""
            import pathlib, threading, time, json
            initialize()
            print("parent", _jobs.is_parent_process())
            print("status", _jobs.job_status())
            _jobs.set_job_id("ignored")
            _jobs.start_job("first", output_path=pathlib.Path({out1!r}))
            try:
                _jobs.start_job("again")
            except RuntimeError as e:
                print("refused", e)
            st = _jobs.job_status()
            print("keys", list(st))
            print("first", st["in_job"], st["id"], st["download_key"], st["decryption_key"])
            _jobs.set_job_id("renamed")
            big = bytearray(50 * 1024 * 1024)
            print("peak", _jobs.job_status()["peak_memory_kb"] >= 50 * 1024)
            # finish_job lets other Python threads run while the report is written.
            ticks = []
            stop = threading.Event()
            def ticker():
                while not stop.is_set():
                    ticks.append(1)
                    time.sleep(0.001)
            t = threading.Thread(target=ticker)
            t.start()
            time.sleep(0.05)
            before = len(ticks)
            _jobs.finish_job()
            after = len(ticks)
            stop.set(); t.join()
            print("ticked", after > before)
            print("done1", os.path.exists(os.path.join({out1!r}, "index.html")))
            del big
            _jobs.start_job(job_id="second", output_path={out2!r})
            small = bytearray(5 * 1024 * 1024)
            _jobs.finish_job()
            print("after", _jobs.job_status())
            _jobs.finish_job()
            """.format(out1=out1, out2=out2), env=self.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "parent True")
        self.assertEqual(lines[1], "status {'in_job': False}")
        self.assertEqual(lines[2], "refused Can't start a job if a job is already running")
        self.assertEqual(lines[3], "keys ['in_job', 'id', 'peak_memory_kb', 'download_key', 'decryption_key']")
        self.assertEqual(lines[4], "first True first N/A N/A")
        self.assertEqual(lines[5], "peak True")
        self.assertEqual(lines[6], "ticked True")
        self.assertEqual(lines[7], "done1 True")
        self.assertEqual(lines[8], "after {'in_job': False}")
        first = json.loads(read(os.path.join(out1, "report.json")))
        second = json.loads(read(os.path.join(out2, "report.json")))
        self.assertEqual((first["id"], second["id"]), ("renamed", "second"))
        self.assertGreaterEqual(first["peak_memory_kb"], 50 * 1024)
        # The second job starts from a reset: the first job's 50 MiB is not in it.
        self.assertLess(second["peak_memory_kb"], 20 * 1024)
        self.assert_no_archive_left()

    def test_abort_and_child_refusal(self):
        result = run_python("""
            initialize()
            _jobs.start_job("j")
            _jobs.abort_profiling()
            _jobs.finish_job()
            print(_jobs.job_status()["in_job"])
            """, env=self.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "True")

        result = run_python("""
            initialize()
            print(_jobs.is_parent_process())
            try:
                _jobs.start_job("j")
            except RuntimeError as e:
                print(e)
            """, env=self.env(__BRENNOVAR_IPC_DIRECTORY=self.tmp))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["False", "Can't a start a job in a child process"])

    def test_function_docs_and_argument_types(self):
        result = run_python("""
            import inspect
            for name in ("set_job_id", "start_job", "finish_job", "job_status", "abort_profiling",
                         "is_parent_process"):
                f = getattr(_jobs, name)
                print(name, str(inspect.signature(f)), f.__doc__)
            for call in (lambda: _jobs.start_job(1), lambda: _jobs.start_job("x", output_path=3),
                         lambda: _jobs.set_job_id(None)):
                try:
                    call()
                except TypeError:
                    print("TypeError")
            """, preload=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "set_job_id (job_id) Set the job ID for the current job. Called from brennovar/api.py.",
            "start_job (job_id, output_path=None) Start a new job, the Python API.",
            "finish_job () Finish the current job.",
            "job_status () Get the job status.",
            "abort_profiling () Completely shut down profiling.",
            "is_parent_process () Are we parent process?",
            "TypeError", "TypeError", "TypeError",
        ])


if __name__ == "__main__":
    unittest.main()
