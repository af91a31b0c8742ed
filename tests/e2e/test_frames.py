"""The frame evaluator in real profiled interpreters: it is installed, the
stack mirror agrees with the interpreter everywhere frames get tricky, and
functions are registered once per code object with stable ids."""

import os
import re
import sys
import unittest

from brennovar_testlib import BUILD_DIR, CHECKED, clean_env, require_library, run_python

FRAMES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frames")

PROGRAM = """
import sys
sys.path.insert(0, {frames!r})
import scenarios
before, default = scenarios.eval_frame_function()
assert before == default, "evaluator replaced before initialisation"
initialize()
after, default = scenarios.eval_frame_function()
print("evaluator replaced: " + str(after != default), flush=True)
scenarios.run({name!r})
"""

REGISTRATION = re.compile(r'RegisterFunctionCommand \{ id: FunctionId\((\d+)\), filename: "((?:[^"\\]|\\.)*)", '
                          r'function: "((?:[^"\\]|\\.)*)"')


def registrations(stdout):
    """(id, file, function) of every traced function registration."""
    return [(int(m.group(1)), m.group(2), m.group(3)) for m in REGISTRATION.finditer(stdout)]


class FrameScenarios(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def run_scenario(self, name, env=None, timeout=300):
        result = run_python(PROGRAM.format(frames=FRAMES_DIR, name=name), env=env, timeout=timeout)
        details = f"exit {result.returncode}\nstdout:\n{result.stdout[-3000:]}\nstderr:\n{result.stderr[-5000:]}"
        self.assertEqual(result.returncode, 0, details)
        self.assertIn("evaluator replaced: True", result.stdout, details)
        self.assertIn(f"scenario ok: {name}", result.stdout, details)
        self.assertNotIn("internal failure", result.stderr, details)
        return result

    def test_nested_calls_and_multiline_expressions(self):
        self.run_scenario("nested")

    def test_generators_send_and_throw(self):
        self.run_scenario("generators")

    def test_coroutines_and_async_generators(self):
        self.run_scenario("coroutines")

    def test_exceptions_and_return_values_pass_unchanged(self):
        self.run_scenario("exceptions")

    def test_threads(self):
        self.run_scenario("threads")

    def test_daemon_threads_running_at_exit(self):
        for _ in range(3):
            result = self.run_scenario("daemon_exit")
            self.assertIn("daemons running", result.stdout)

    def test_depth_around_mirror_capacity(self):
        self.run_scenario("depth")

    def test_functions_registered_once_with_stable_ids(self):
        env = clean_env(BRENNOVAR_TRACE="1")
        runs = [registrations(self.run_scenario("registration", env=env).stdout) for _ in range(2)]
        for found in runs:
            by_name = {}
            for fid, file, function in found:
                by_name.setdefault((file.rsplit("/", 1)[-1], function), []).append(fid)
            self.assertEqual(len(by_name.get(("scenarios.py", "once_fn"), [])), 1, found)
            self.assertEqual(len(by_name.get(("scenarios.py", "recursive_fn"), [])), 1, found)
            twins = by_name.get(("<twins>", "twin"), [])
            self.assertEqual(len(twins), 2, found)
            self.assertEqual(twins[0], twins[1])
            self.assertEqual(len(by_name[("<sameline>", "<lambda>")]), 1)
            self.assertNotEqual(by_name[("<sameline>", "<lambda>")], by_name[("<sameline>", "same_line_fn")])
            # The start-up self-test registers its empty code object too.
            self.assertIn(("test", "func"), by_name)
        # The same function gets the same id in another process.
        first = {(f, n): i for i, f, n in runs[0]}
        second = {(f, n): i for i, f, n in runs[1]}
        common = set(first) & set(second)
        self.assertGreater(len(common), 20)
        for key in common:
            self.assertEqual(first[key], second[key], key)

    def test_line_number_matches_after_fork(self):
        code = PROGRAM.format(frames=FRAMES_DIR, name="nested") + """
import os
pid = os.fork()
if pid == 0:
    try:
        scenarios.run("generators")
    except BaseException as e:
        print("child failed:", repr(e), flush=True)
        os._exit(1)
    os._exit(0)
_, status = os.waitpid(pid, 0)
print("child status", os.waitstatus_to_exitcode(status), flush=True)
"""
        result = run_python(code)
        details = f"stdout:\n{result.stdout}\nstderr:\n{result.stderr[-5000:]}"
        self.assertEqual(result.returncode, 0, details)
        self.assertIn("child status 0", result.stdout, details)
        self.assertIn("scenario ok: generators", result.stdout, details)

    def test_forked_child_registers_again_with_the_same_id(self):
        code = """
import os, sys, time
def parent_and_child():
    return 1
initialize()
parent_and_child()
pid = os.fork()
if pid == 0:
    parent_and_child()
    parent_and_child()
    sys.exit(0)  # a normal end sends everything queued to the parent
os.waitpid(pid, 0)
time.sleep(0.5)
print("parent done", flush=True)
"""
        result = run_python(code, env=clean_env(BRENNOVAR_TRACE="1"))
        details = f"stdout:\n{result.stdout[-5000:]}\nstderr:\n{result.stderr[-5000:]}"
        self.assertEqual(result.returncode, 0, details)
        self.assertIn("parent done", result.stdout, details)
        ids = [fid for fid, _, function in registrations(result.stdout) if function == "parent_and_child"]
        self.assertEqual(len(ids), 2, details)
        self.assertEqual(ids[0], ids[1])

    def test_no_python_frame_gives_no_line(self):
        code = """
import ctypes, os, sys
initialize()
lib = ctypes.PyDLL(os.environ["BRENNOVAR_LIBRARY"])
fixture = ctypes.CDLL({fixture!r})
fixture.call_on_native_thread.restype = ctypes.c_int32
fixture.call_on_native_thread.argtypes = [ctypes.c_void_p]
address = ctypes.cast(lib.brennovar_get_current_line_number, ctypes.c_void_p).value
print("native thread line:", fixture.call_on_native_thread(address), flush=True)
""".format(fixture=os.path.join(BUILD_DIR, "fixtures", "libframes_native_caller.so"))
        result = run_python(code)
        details = f"stdout:\n{result.stdout}\nstderr:\n{result.stderr[-5000:]}"
        self.assertEqual(result.returncode, 0, details)
        self.assertIn("native thread line: -1", result.stdout, details)

    @unittest.skipUnless(CHECKED, "failpoints exist in the checking build only")
    def test_failure_on_first_sight_leaves_program_running(self):
        code = """
import sys, time
sys.path.insert(0, {frames!r})
import scenarios
initialize()
def first_seen(x):
    return x * 2
exc = KeyError("kept")
def raiser():
    raise exc
results = [first_seen(i) for i in range(5)]
try:
    raiser()
except KeyError as e:
    assert e is exc
deadline = time.time() + 10
while time.time() < deadline:
    current, default = scenarios.eval_frame_function()
    if current == default:
        break
    time.sleep(0.01)
print("results", results, "default evaluator back:", current == default, flush=True)
""".format(frames=FRAMES_DIR)
        result = run_python(code, env=clean_env(BRENNOVAR_FAILPOINT="python_eval_wrapper"))
        details = f"stdout:\n{result.stdout}\nstderr:\n{result.stderr[-5000:]}"
        self.assertEqual(result.returncode, 0, details)
        self.assertIn("Failpoint injected: python_eval_wrapper", result.stderr, details)
        self.assertIn("results [0, 2, 4, 6, 8] default evaluator back: True", result.stdout, details)


if __name__ == "__main__":
    unittest.main()
