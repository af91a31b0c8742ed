"""A slice of CPython's own regression suite passes with the library preloaded
and memory tracking on, exactly as it does without it."""

import tempfile
import unittest

from brennovar_testlib import CHECKED, clean_env, require_library
from regrtest_support import assert_passes_as_plain, run_suite

# test_concurrent_futures runs as a slice of its own (test_regrtest_futures):
# on a loaded machine it alone takes most of a run's time limit.
TESTS = ["test_mmap", "test_threading", "test_ctypes", "test_json", "test_pickle", "test_bytes"]


@unittest.skipIf(CHECKED, "the regression suite runs against the release build only")
class RegressionSuiteTests(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_suite_slice_passes_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as workdir:
            def run(profiled):
                return run_suite(workdir, TESTS, clean_env(), profiled, timeout=1700)
            assert_passes_as_plain(self, run(True), lambda: run(False))


if __name__ == "__main__":
    unittest.main()
