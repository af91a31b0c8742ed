"""Forked children of a profiled program: they end like plain children and
never wait for anything of their parent's job."""

import json
import os
import re
import shutil
import tempfile
import unittest

from brennovar_testlib import CHECKED, clean_env, require_library, run_profiled_script, run_python

# Every way a child can end normally, so that the interpreter's exit hooks run
# in it. The child prints how long its own exit took, as the parent saw it.
ENDINGS = {
    "sys.exit": "sys.exit(0)",
    "end of script": "pass",
    "exception": "raise SystemExit(0)",
}

CHILD_EXIT_PROGRAM = """\
import ctypes, os, sys, time

def fork():
    return {fork}

started = time.monotonic()
pid = fork()
if pid == 0:
    held = [bytearray(1000) for _ in range(100)]
    {ending}
else:
    _, status = os.waitpid(pid, 0)
    print("child exit status", os.waitstatus_to_exitcode(status), flush=True)
    print("waited %.3f" % (time.monotonic() - started), flush=True)
"""

FORKS = {
    "os.fork": "os.fork()",
    # Not announced from Python: the C library's fork called directly.
    "libc fork": "ctypes.CDLL(None, use_errno=True).fork()",
}


class ForkedChildExit(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-fork-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_child_ending_normally_exits_at_once(self):
        for fork_name, fork in FORKS.items():
            for ending_name, ending in ENDINGS.items():
                with self.subTest(fork=fork_name, ending=ending_name):
                    path = os.path.join(self.tmp, "prog.py")
                    with open(path, "w") as f:
                        f.write(CHILD_EXIT_PROGRAM.format(fork=fork, ending=ending))
                    out = os.path.join(self.tmp, "report-%s-%s" % (fork_name, ending_name)).replace(" ", "_")
                    result = run_profiled_script(path, env=clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp),
                                                 timeout=120)
                    details = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr[-3000:])
                    self.assertEqual(result.returncode, 0, details)
                    # The profiler was active: the parent's one report is there.
                    with open(os.path.join(out, "report.json")) as f:
                        self.assertIn("peak_memory_kb", json.load(f))
                    self.assertIn("child exit status 0", result.stdout, details)
                    waited = float(result.stdout.split("waited ")[1].split()[0])
                    self.assertLess(waited, 10.0, details)
                    # Only the parent tells the user about a report.
                    self.assertEqual(result.stderr.count("Report written to"), 1, details)


CHILD_STATE_PROGRAM = """\
import ctypes, os, sys
from brennovar.api import _load_module
jobs = _load_module("_brennovar_jobs")

def describe(who):
    print(who, "is_parent_process", jobs.is_parent_process(), flush=True)
    print(who, "in_job", jobs.job_status()["in_job"], flush=True)

describe("parent")
print("main holds", sorted(n for n in ("os", "sys", "__handler") if n in globals()), flush=True)
for how, fork in (("python", os.fork), ("native", ctypes.CDLL(None).fork)):
    pid = fork()
    if pid == 0:
        describe(how + " child")
        if how == "python":
            try:
                jobs.start_job("in-child")
            except RuntimeError as e:
                print("start_job refused:", e, flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(how, "child exit status", os.waitstatus_to_exitcode(status), flush=True)
describe("parent after")
"""


class ForkedChildState(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-fork-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_announced_child_is_a_child_and_native_child_is_untouched(self):
        path = os.path.join(self.tmp, "prog.py")
        with open(path, "w") as f:
            f.write(CHILD_STATE_PROGRAM)
        out = os.path.join(self.tmp, "report")
        result = run_profiled_script(path, env=clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp), timeout=120)
        details = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr[-3000:])
        self.assertEqual(result.returncode, 0, details)
        self.assertTrue(os.path.exists(os.path.join(out, "report.json")), details)
        expected = [
            "parent is_parent_process True",
            "parent in_job True",
            # The launcher starts the profiler before the program's own
            # __main__ exists: the fork snippet's names stay out of it.
            "main holds ['os', 'sys']",
            "python child is_parent_process False",
            "python child in_job False",
            "start_job refused: Can't a start a job in a child process",
            "python child exit status 0",
            # A fork made from native code leaves the child as the parent left it.
            "native child is_parent_process True",
            "native child in_job True",
            "native child exit status 0",
            "parent after is_parent_process True",
            "parent after in_job True",
        ]
        self.assertEqual(result.stdout.splitlines(), expected, details)
        self.assertNotIn("Error", result.stderr, details)

    @unittest.skipUnless(CHECKED, "failpoints exist only in the checking build")
    def test_failed_reinitialisation_is_logged_once_and_the_child_runs_on(self):
        result = run_python("""
            import os
            initialize()
            pid = os.fork()
            if pid == 0:
                print("child runs on", sum(len(bytearray(1000)) for _ in range(100)), flush=True)
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            print("child exit status", os.waitstatus_to_exitcode(status), flush=True)
            """, env=clean_env(BRENNOVAR_FAILPOINT="reinitialize_after_fork"), timeout=120)
        details = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr[-3000:])
        self.assertEqual(result.returncode, 0, details)
        self.assertIn("child runs on 100000", result.stdout, details)
        self.assertIn("child exit status 0", result.stdout, details)
        records = re.findall(r"^\[\S+ ERROR (\S+)\] Error reinitializing Brennovar in subprocess: (.*)$",
                             result.stderr, re.M)
        self.assertEqual(records, [("brennovar::fork", "Failpoint injected: reinitialize_after_fork")], details)


if __name__ == "__main__":
    unittest.main()
