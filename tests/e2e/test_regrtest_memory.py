"""A slice of CPython's own regression suite passes with the library preloaded
and memory tracking on, exactly as it does without it."""

import os
import re
import subprocess
import tempfile
import textwrap
import unittest

from brennovar_testlib import CHECKED, LIBRARY, PRELUDE, PYTHON, clean_env, require_library

TESTS = ["test_mmap", "test_threading", "test_ctypes", "test_json", "test_pickle", "test_bytes",
         "test_concurrent_futures", "test_subprocess"]

# Guarded: multiprocessing's forkserver and spawn children import the main module again.
RUNNER = PRELUDE + textwrap.dedent("""
    if __name__ == "__main__":
        initialize()
        from test.libregrtest import main
        sys.argv = ["regrtest", "--timeout", "900", *sys.argv[1:]]
        main()
""")


def outcome(output):
    """The overall result and the tests regrtest names as failed."""
    result = re.search(r"^Tests result: (.*)$", output, re.M)
    failed = set()
    block = re.search(r"^\d+ tests? failed:\n((?:    .*\n)+)", output, re.M)
    if block:
        failed = set(block.group(1).split())
    return (result.group(1).strip() if result else None), failed


@unittest.skipIf(CHECKED, "the regression suite runs against the release build only")
class RegressionSuiteTests(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def run_suite(self, profiled, workdir):
        env = clean_env()
        trace = os.path.join(workdir, "trace-%s.txt" % ("on" if profiled else "off"))
        if profiled:
            env.update(LD_PRELOAD=LIBRARY, BRENNOVAR_TRACE="1")
            cmd = [PYTHON, os.path.join(workdir, "runner.py"), *TESTS]
        else:
            cmd = [PYTHON, "-m", "test", "--timeout", "900", *TESTS]
        # The trace goes to standard output, which can be large: keep it in a file.
        with open(trace, "w") as out:
            proc = subprocess.run(cmd, env=env, cwd=workdir, stdout=out, stderr=subprocess.STDOUT, text=True,
                                  timeout=1700)
        commands = 0
        kept = []
        with open(trace, errors="replace") as f:
            for line in f:
                if line.startswith("COMMAND: "):
                    commands += 1
                else:
                    kept.append(line)
        return proc.returncode, "".join(kept), commands

    def test_suite_slice_passes_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as workdir:
            with open(os.path.join(workdir, "runner.py"), "w") as f:
                f.write(RUNNER)
            plain_rc, plain_out, _ = self.run_suite(False, workdir)
            rc, out, commands = self.run_suite(True, workdir)
        self.assertGreater(commands, 1000, "the profiler was not active:\n" + out[-3000:])
        self.assertEqual(outcome(out), outcome(plain_out), out[-5000:])
        self.assertEqual(rc, plain_rc, out[-5000:])
        self.assertEqual(outcome(out)[0], "SUCCESS", out[-5000:])


if __name__ == "__main__":
    unittest.main()
