"""Forked children of a profiled program: they end like plain children and
never wait for anything of their parent's job."""

import json
import os
import shutil
import tempfile
import textwrap
import time
import unittest

from brennovar_testlib import clean_env, require_library, run_profiled_script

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


if __name__ == "__main__":
    unittest.main()
