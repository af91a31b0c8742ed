"""CPython's test_concurrent_futures passes with the library preloaded and
memory tracking on, exactly as it does without it: thread and process pools
(fork, forkserver and spawn) started, used and shut down inside a profiled
process, at interpreter exit too."""

import tempfile
import unittest

from brennovar_testlib import CHECKED, clean_env, require_library
from regrtest_support import assert_passes_as_plain, run_suite


@unittest.skipIf(CHECKED, "the regression suite runs against the release build only")
class ConcurrentFuturesSuiteTests(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_concurrent_futures_passes_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as workdir:
            def run(profiled):
                return run_suite(workdir, ["test_concurrent_futures"], clean_env(), profiled, timeout=1700)
            assert_passes_as_plain(self, run(True), lambda: run(False))


if __name__ == "__main__":
    unittest.main()
