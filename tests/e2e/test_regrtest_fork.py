"""CPython's fork tests (multiprocessing's fork start method, os.fork,
os.register_at_fork) pass in profiled processes whose forked children are
profiled too, exactly as they do without the profiler."""

import os
import subprocess
import tempfile
import textwrap
import unittest

from brennovar_testlib import CHECKED, PYTHON, PYTHON_PACKAGE_DIR, clean_env, require_library
from regrtest_support import assert_passes_as_plain, run_suite

TESTS = ["test_multiprocessing_fork", "test_os", "test_posix"]
# The whole fork module takes minutes; its pool and process classes are the fork paths.
MATCH = ["-m", "WithProcessesTestPool", "-m", "WithProcessesTestProcess", "-m", "WithProcessesTestPoolWorkerLifetime",
         "-m", "WithProcessesTestQueue", "-m", "WithProcessesTestSubclassingProcess", "-m", "ForkTests",
         "-m", "test_register_at_fork"]
WORKERS = "2"

# Runs after ours in every exec'd child (ours runs the one it shadows): marks
# each child forked from a profiled process.
MARKER = textwrap.dedent("""
    import os, sys
    def _mark_forked_child():
        if "_brennovar_fork" in sys.modules and os.environ.get("FORK_MARKERS"):
            open(os.path.join(os.environ["FORK_MARKERS"], str(os.getpid())), "w").close()
    os.register_at_fork(after_in_child=_mark_forked_child)
""")


@unittest.skipIf(CHECKED, "the regression suite runs against the release build only")
class ForkRegressionSuite(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_fork_suites_pass_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as workdir:
            site, markers = os.path.join(workdir, "site"), os.path.join(workdir, "markers")
            os.mkdir(site)
            os.mkdir(markers)
            with open(os.path.join(site, "sitecustomize.py"), "w") as f:
                f.write(MARKER)
            env = clean_env(PYTHONPATH=PYTHON_PACKAGE_DIR + os.pathsep + site, FORK_MARKERS=markers)
            # A fork of a process that is not profiled leaves no marker.
            subprocess.run([PYTHON, "-c", "import os\npid = os.fork()\nif pid == 0: os._exit(0)\nos.waitpid(pid, 0)"],
                           env=env, check=True, timeout=60)
            self.assertEqual(os.listdir(markers), [])

            def run(profiled):
                return run_suite(workdir, ["-j", WORKERS, *MATCH, *TESTS], env, profiled, timeout=1200)
            profiled = run(True)
            # The tests forked from profiled regrtest workers.
            self.assertGreater(len(os.listdir(markers)), 20, profiled[1][-3000:])
            assert_passes_as_plain(self, profiled, lambda: run(False))


if __name__ == "__main__":
    unittest.main()
