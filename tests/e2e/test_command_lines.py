"""Programs given with -c keep their own lines: the profiler's own Python
snippets never pass for a program's code."""

import json
import os
import shutil
import tempfile
import unittest

from brennovar_testlib import clean_env, require_library, run_profiled_script

MiB = 1024 * 1024

# Holds 30 MiB on its line 8, then starts another Python program: that one's
# start-up registers the profiler's own snippets once more.
COMMAND = "\n".join([
    "import subprocess",
    "import sys",
    "",
    "def unused():",
    "    pass",
    "",
    "",
    "held = bytearray(30 << 20)",
    "subprocess.run([sys.executable, sys.argv[1]], check=True)",
]) + "\n"
assert COMMAND.splitlines()[7] == "held = bytearray(30 << 20)"

# Waits until the child's 30 MiB reached this process (on its reader thread), however
# long a loaded machine makes that.
PARENT_OF_COMMAND_CHILD = """\
import subprocess, sys, time
from brennovar.api import _load_module
jobs = _load_module("_brennovar_jobs")
subprocess.run([sys.executable, "-c", sys.argv[1], sys.argv[2]], check=True)
deadline = time.monotonic() + 120
while jobs.job_status()["peak_memory_kb"] < 30 * 1024 and time.monotonic() < deadline:
    time.sleep(0.01)
print("child done", flush=True)
"""


class CommandLines(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-lines-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_command_holds_memory_on_its_own_line(self):
        parent = os.path.join(self.tmp, "parent.py")
        with open(parent, "w") as f:
            f.write(PARENT_OF_COMMAND_CHILD)
        other = os.path.join(self.tmp, "other.py")
        with open(other, "w") as f:
            f.write("pass\n")
        cases = {
            "brennovar run -c": ("-c", (COMMAND, other)),
            "python3.10 -c child": (parent, (COMMAND, other)),
        }
        for name, (target, args) in cases.items():
            with self.subTest(case=name):
                out = os.path.join(self.tmp, name.replace(" ", "_"))
                result = run_profiled_script(target, args=args, timeout=180,
                                             env=clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp))
                details = "stdout:\n%s\nstderr:\n%s" % (result.stdout[-3000:], result.stderr[-3000:])
                self.assertEqual(result.returncode, 0, details)
                with open(os.path.join(out, "report.json")) as f:
                    self.assertGreaterEqual(json.load(f)["peak_memory_kb"], 30 * 1024, details)
                by_leaf = {}
                with open(os.path.join(out, "peak-memory.prof")) as f:
                    for line in f.read().splitlines():
                        stack, count = line.rsplit(" ", 1)
                        leaf = stack.split(";")[-1]
                        by_leaf[leaf] = by_leaf.get(leaf, 0) + int(count)
                self.assertGreaterEqual(by_leaf.get("<string>:8 (<module>)", 0), 30 * MiB, by_leaf)


if __name__ == "__main__":
    unittest.main()
