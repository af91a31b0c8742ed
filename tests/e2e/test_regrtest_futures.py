"""CPython's test_concurrent_futures passes with the library preloaded and
memory tracking on, exactly as it does without it: thread and process pools
(fork, forkserver and spawn) started, used and shut down inside a profiled
process, at interpreter exit too."""

import concurrent.futures
import tempfile
import unittest

from brennovar_testlib import CHECKED, clean_env, require_library
from regrtest_support import assert_passes_as_plain, run_suite

# The module in four slices run side by side, each a profiled process of its
# own: on a loaded machine the whole module in one process takes longer than
# a run may.
SLICES = {
    "thread pools and the rest": ["-i", "*ProcessPool*"],
    "fork": ["-m", "ProcessPoolFork[A-Z]*"],
    "forkserver": ["-m", "ProcessPoolForkserver*"],
    "spawn": ["-m", "ProcessPoolSpawn*"],
}


@unittest.skipIf(CHECKED, "the regression suite runs against the release build only")
class ConcurrentFuturesSuiteTests(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_concurrent_futures_passes_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as root, concurrent.futures.ThreadPoolExecutor(len(SLICES)) as pool:
            def run(name, profiled):
                workdir = tempfile.mkdtemp(dir=root)
                return run_suite(workdir, [*SLICES[name], "test_concurrent_futures"], clean_env(), profiled,
                                 timeout=1700)
            profiled = {name: pool.submit(run, name, True) for name in SLICES}
            for name, future in profiled.items():
                with self.subTest(name):
                    assert_passes_as_plain(self, future.result(), lambda name=name: run(name, False))


if __name__ == "__main__":
    unittest.main()
