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
         "test_concurrent_futures"]

# Guarded: multiprocessing's forkserver and spawn children import the main module again.
# Trace output would land in the file descriptors that test_subprocess redirects, so the
# tracked peak of a job shows that the profiler was active instead.
RUNNER = PRELUDE + textwrap.dedent("""
    if __name__ == "__main__":
        initialize()
        _jobs.start_job("regrtest")
        from test.libregrtest import main
        sys.argv = ["regrtest", "--timeout", "900", *sys.argv[1:]]
        try:
            main()
        finally:
            with open(os.environ["PEAK_FILE"], "w") as f:
                f.write(str(_jobs.job_status()["peak_memory_kb"]))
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
        output = os.path.join(workdir, "output-%s.txt" % ("profiled" if profiled else "plain"))
        peak_file = os.path.join(workdir, "peak.txt")
        if profiled:
            # No report service and no report: only the tracking matters here.
            env.update(LD_PRELOAD=LIBRARY, PEAK_FILE=peak_file, BRENNOVAR_NO_REPORT="1",
                       BRENNOVAR_SERVER="http://127.0.0.1:9")
            cmd = [PYTHON, os.path.join(workdir, "runner.py"), *TESTS]
        else:
            cmd = [PYTHON, "-m", "test", "--timeout", "900", *TESTS]
        with open(output, "w") as out:
            proc = subprocess.run(cmd, env=env, cwd=workdir, stdout=out, stderr=subprocess.STDOUT, text=True,
                                  timeout=1700)
        with open(output, errors="replace") as f:
            text = f.read()
        peak_kb = None
        if profiled and os.path.exists(peak_file):
            with open(peak_file) as f:
                peak_kb = int(f.read())
        return proc.returncode, text, peak_kb

    def test_suite_slice_passes_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as workdir:
            with open(os.path.join(workdir, "runner.py"), "w") as f:
                f.write(RUNNER)
            rc, out, peak_kb = self.run_suite(True, workdir)
            # The plain run only tells the profiler's failures from the
            # machine's, so it is spent only on a failure.
            plain = None if (rc, outcome(out)[0]) == (0, "SUCCESS") else self.run_suite(False, workdir)
        self.assertTrue(peak_kb, "the profiler tracked nothing:\n" + out[-3000:])
        if plain:
            plain_rc, plain_out, _ = plain
            self.assertEqual(outcome(out), outcome(plain_out), out[-5000:])
            self.assertEqual(rc, plain_rc, out[-5000:])
        self.assertEqual(outcome(out)[0], "SUCCESS", out[-5000:])
        self.assertEqual(rc, 0, out[-5000:])


if __name__ == "__main__":
    unittest.main()
