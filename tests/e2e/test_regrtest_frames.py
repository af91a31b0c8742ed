"""A slice of CPython's own regression suite that works frames hard must pass
under the preloaded, initialised library exactly as it passes without it."""

import concurrent.futures
import os
import re
import unittest

from brennovar_testlib import CHECKED, clean_env, require_library, run_python

TESTS = [
    "test_generators", "test_coroutines", "test_asyncgen", "test_contextlib", "test_contextlib_async",
    "test_exceptions", "test_threading", "test_sys_settrace", "test_scope", "test_json", "test_yield_from",
    "test_generator_stop", "test_frame", "test_traceback", "test_inspect", "test_raise", "test_with",
    "test_sys", "test_pdb", "test_code",
]

RUNNER = """
import sys
{init}
sys.argv = ["regrtest", "-v", *{args!r}]
from test.libregrtest import main
main()
"""

# "test_x (module.Class) ... ok", or with a docstring line between.
# Initialises, and reports at exit whether the evaluator was still ours
# (profiling that broke on the way would pass vacuously).
PROFILED_INIT = """
import atexit, ctypes, os
def _evaluator_installed():
    api = ctypes.pythonapi
    api.PyInterpreterState_Main.restype = ctypes.c_void_p
    api._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
    api._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
    current = api._PyInterpreterState_GetEvalFrameFunc(api.PyInterpreterState_Main())
    return current != ctypes.cast(api._PyEval_EvalFrameDefault, ctypes.c_void_p).value
initialize()
assert _evaluator_installed()
_pid = os.getpid()
atexit.register(lambda: os.getpid() == _pid and print("evaluator at exit:", _evaluator_installed(), flush=True))
"""

CASE = re.compile(r"^(test\w*) \(([\w.]+)\)\n?[^\n]*? \.\.\. (ok|FAIL|ERROR|skipped|expected failure|unexpected success)",
                  re.MULTILINE)
RAN = re.compile(r"^Ran (\d+) tests?", re.MULTILINE)


def outcome(result):
    cases = {f"{m.group(2)}.{m.group(1)}": m.group(3) for m in CASE.finditer(result.stdout)}
    ran = sum(int(n) for n in RAN.findall(result.stdout))
    return result.returncode, ran, cases


@unittest.skipIf(CHECKED, "release build only")
class RegressionSuiteUnderProfiler(unittest.TestCase):
    def test_same_results_with_and_without_profiler(self):
        require_library(self)

        def run(test, profiled, cases=()):
            init = PROFILED_INIT if profiled else ""
            args = [test, *(a for case in cases for a in ("-m", case))]
            return run_python(RUNNER.format(init=init, args=args), env=clean_env(), preload=profiled,
                              prelude=profiled, timeout=900)

        jobs = max(2, min(8, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            plain = {t: pool.submit(run, t, False) for t in TESTS}
            profiled = {t: pool.submit(run, t, True) for t in TESTS}
            for test in TESTS:
                with self.subTest(test=test):
                    base, prof = plain[test].result(), profiled[test].result()
                    self.assertIn("evaluator at exit: True", prof.stdout, prof.stdout[-3000:] + prof.stderr[-3000:])
                    self.assertNotIn("internal failure", prof.stderr, prof.stderr[-3000:])
                    want, got = outcome(base), outcome(prof)
                    self.assertGreater(want[1], 0, base.stdout[-3000:])
                    self.assertGreater(len(want[2]), want[1] // 2, base.stdout[-3000:])
                    self.assertEqual(got[1], want[1])
                    differing = {k: (want[2].get(k), got[2].get(k))
                                 for k in set(want[2]) | set(got[2]) if want[2].get(k) != got[2].get(k)}
                    if not differing:
                        self.assertEqual(got[0], want[0], prof.stdout[-5000:] + prof.stderr[-5000:])
                        continue
                    # Some of CPython's cases race their own timers (test_asyncgen's
                    # gc_aclose_09 gives a finalizer 80 ms of sleeps, which a busy core
                    # tips over plainly as often as profiled): the cases that differed
                    # are run again by themselves, both ways, and must then agree.
                    names = sorted({k.rsplit(".", 1)[1] for k in differing})
                    base_again, prof_again = run(test, False, names), run(test, True, names)
                    self.assertIn("evaluator at exit: True", prof_again.stdout, prof_again.stdout[-3000:])
                    want_again, got_again = outcome(base_again), outcome(prof_again)
                    self.assertLessEqual(set(differing), set(want_again[2]) & set(got_again[2]), prof_again.stdout[-3000:])
                    still = {k: (want_again[2].get(k), got_again[2].get(k))
                             for k in differing if want_again[2].get(k) != got_again[2].get(k)}
                    self.assertEqual(still, {}, "differed again when run by themselves:\n"
                                     + prof_again.stdout[-5000:] + prof_again.stderr[-3000:])
                    self.assertEqual(got_again[0], want_again[0], prof_again.stdout[-5000:])
                    print("%s: %s differed (plain, profiled) and agreed when run again by themselves"
                          % (test, differing), flush=True)


if __name__ == "__main__":
    unittest.main()
