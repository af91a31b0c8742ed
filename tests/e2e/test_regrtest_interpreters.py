"""Modules of CPython's regression suite that create sub-interpreters, exec
their own interpreter again or run code at exit pass when the suite runs in a
profiled job whose regrtest workers and their Python children are profiled
too, exactly as they do without the profiler."""

import os
import tempfile
import unittest

from brennovar_testlib import CHECKED, require_library
from regrtest_support import assert_passes_as_plain, profiled_children_env, run_suite

TESTS = ["test_threading", "test_atexit", "test__xxsubinterpreters", "test_imp", "test_ast", "test_multibytecodec",
         "test_embed"]
WORKERS = "2"


@unittest.skipIf(CHECKED, "the regression suite runs against the release build only")
class InterpreterStartsRegressionSuite(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_suite_passes_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as workdir:
            env, markers = profiled_children_env(workdir)

            def run(profiled):
                return run_suite(workdir, ["-j", WORKERS, *TESTS], env, profiled, timeout=1700)
            profiled = run(True)
            # Every worker came up profiled, and the tests' own children too.
            self.assertGreater(len(os.listdir(markers)), len(TESTS), profiled[1][-3000:])
            assert_passes_as_plain(self, profiled, lambda: run(False))


if __name__ == "__main__":
    unittest.main()
