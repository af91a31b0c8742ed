"""Failpoints of start-up and the frame evaluator (checking build only)."""

import unittest

from brennovar_testlib import CHECKED, EVAL_IS_DEFAULT, clean_env, require_library, run_python

# The normal build never restores the evaluator: no need to wait long there.
PROGRAM = EVAL_IS_DEFAULT + """
import time
WAIT = {wait}
initialize()
def fresh_function(x):
    return x * 2
print("result", fresh_function(21))
deadline = time.time() + WAIT
while not eval_is_default() and time.time() < deadline:
    time.sleep(0.01)
print("default", eval_is_default())
sys.exit(5)
""".format(wait=10 if CHECKED else 1)


class EvaluatorFailpoint(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_failpoint_breaks_profiling_and_program_finishes(self):
        for variable in ("BRENNOVAR_FAILPOINT", "BRENNOVAR_FAILPOINT_PREINIT"):
            with self.subTest(variable):
                result = run_python(PROGRAM, env=clean_env(**{variable: "python_eval_wrapper"}))
                self.assertEqual(result.returncode, 5, result.stderr)
                self.assertIn("result 42\n", result.stdout)
                if CHECKED:
                    self.assertIn("Failpoint injected: python_eval_wrapper", result.stderr)
                    self.assertIn("default True\n", result.stdout)
                else:
                    self.assertNotIn("Failpoint injected", result.stderr)
                    self.assertIn("default False\n", result.stdout)


if __name__ == "__main__":
    unittest.main()
