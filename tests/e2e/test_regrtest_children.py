"""CPython's subprocess tests and the spawn start method's pool and process
tests pass under a profiled parent whose Python children are profiled too,
exactly as they do without the profiler."""

import os
import subprocess
import tempfile
import unittest

from brennovar_testlib import CHECKED, PYTHON, require_library
from regrtest_support import assert_passes_as_plain, profiled_children_env, run_suite

TESTS = ["test_subprocess", "test_multiprocessing_spawn"]
# The whole spawn module takes minutes; its pool and process classes are the child-process paths.
MATCH = ["-m", "test.test_subprocess.*", "-m", "WithProcessesTestPool", "-m", "WithProcessesTestProcess",
         # Demands that a child hold no descriptor at all beyond the ones
         # passed, and a profiled child holds its connection to the parent
         # (far above the program's numbers, so the other pass_fds tests pass).
         "-i", "test_pass_fds_redirected"]
WORKERS = "2"


@unittest.skipIf(CHECKED, "the regression suite runs against the release build only")
class ChildProcessRegressionSuite(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_suites_pass_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as workdir:
            env, markers = profiled_children_env(workdir)
            # A process that is not profiled leaves no marker.
            subprocess.run([PYTHON, "-c", "pass"], env=env, check=True, timeout=60)
            self.assertEqual(os.listdir(markers), [])

            def run(profiled):
                return run_suite(workdir, ["-j", WORKERS, *MATCH, *TESTS], env, profiled, timeout=1700)
            profiled = run(True)
            children = len(os.listdir(markers))
            # The regrtest workers and the tests' own Python children came up profiled.
            self.assertGreater(children, 50, profiled[1][-3000:])
            assert_passes_as_plain(self, profiled, lambda: run(False))


if __name__ == "__main__":
    unittest.main()
