"""Start-up and the setup module, observed from real interpreters."""

import os
import tempfile
import unittest
from textwrap import dedent

from brennovar_testlib import EVAL_IS_DEFAULT, clean_env, require_library, run_python

# Reads the C environment, not os.environ, which Python copied at start.
C_GETENV = """
import ctypes
_libc = ctypes.CDLL(None)
_libc.getenv.restype = ctypes.c_char_p
def c_getenv(name):
    v = _libc.getenv(name.encode())
    return None if v is None else v.decode()
"""

EVAL_FUNC = EVAL_IS_DEFAULT


class ModuleTests(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_modules_and_initialization_mode(self):
        result = run_python("""
            import _brennovar_setup as s, _brennovar_jobs as j, _brennovar_fork as f, _brennovar_child_ipc as c
            M = s.InitializationMode
            checks = {
                "setup_doc": s.__doc__ == "",
                "other_docs": all(m.__doc__ == "Define a new Python module." for m in (j, f, c)),
                "same_file": len({m.__file__ for m in (s, j, f, c)}) == 1,
                "class_doc": M.__doc__ == "How we're initializing Brennovar.",
                "init_doc": s.brennovar_initialize.__doc__.startswith(
                    "Minimal initialization, just enough that we can get some logging going in\\ncase things"),
                "ints": [int(M.ParentProcessSingleJob), int(M.ParentProcessMultipleJobs),
                         int(M.ChildProcessPostFork)] == [0, 1, 2],
                "reprs": [repr(M.ParentProcessSingleJob), repr(M.ChildProcessPostFork)] ==
                         ["InitializationMode.ParentProcessSingleJob", "InitializationMode.ChildProcessPostFork"],
                "eq": M.ParentProcessSingleJob == M.ParentProcessSingleJob,
                "ne": M.ParentProcessSingleJob != M.ParentProcessMultipleJobs,
                "not_int": not (M.ChildProcessPostFork == 2),
                "isinstance": isinstance(M.ParentProcessMultipleJobs, M),
            }
            for name, ok in checks.items():
                print(name, ok)
            for attempt in (lambda: M.ParentProcessSingleJob < M.ChildProcessPostFork, lambda: M(), lambda: M(0)):
                try:
                    attempt()
                    print("no TypeError")
                except TypeError:
                    pass
            for bad in ((0,), ("ParentProcessSingleJob",), ()):
                try:
                    s.brennovar_initialize(*bad)
                    print("accepted", bad)
                except TypeError as e:
                    print("mode named", "mode" in str(e))
            print("done")
            """, preload=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[-1], "done")
        for line in lines[:-1]:
            self.assertTrue(line.endswith(" True"), line)

    def test_initialize_as_top_level_process(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        result = run_python(C_GETENV + EVAL_FUNC + dedent("""
            print("default_before", eval_is_default())
            initialize()
            print("default_after", eval_is_default())
            print("ld_preload", c_getenv("LD_PRELOAD"))
            print("os_ld_preload", os.environ.get("LD_PRELOAD"))
            print("dyld", c_getenv("DYLD_INSERT_LIBRARIES"))
            print("mode", c_getenv("BRENNOVAR_MODE"))
            print("ipc", c_getenv("__BRENNOVAR_IPC_DIRECTORY"))
            import tempfile
            print("tmpdir_files", sorted(os.listdir(tempfile.gettempdir())))
            """), env=clean_env(DYLD_INSERT_LIBRARIES="x", TMPDIR=self.tmp.name))
        self.assertEqual(result.returncode, 0, result.stderr)
        out = dict(line.split(" ", 1) for line in result.stdout.splitlines())
        self.assertEqual(out["default_before"], "True")
        self.assertEqual(out["default_after"], "False")
        # Children inherit only the small start-up library; the program's own view has neither.
        self.assertEqual(os.path.basename(out["ld_preload"]), "libbrennovar_start.so")
        self.assertEqual(out["os_ld_preload"], "None")
        self.assertEqual(out["dyld"], "None")
        self.assertEqual(out["mode"], "process")
        # A socket in the abstract namespace: nothing on disk, even while the process runs.
        self.assertRegex(out["ipc"], r"^@brennovar-[0-9a-f]{24}$")
        self.assertEqual(out["tmpdir_files"], "[]")
        self.assertEqual(os.listdir(self.tmp.name), [])

    def test_child_process_keeps_given_ipc_directory(self):
        result = run_python(C_GETENV + dedent("""
            initialize(InitializationMode.ParentProcessSingleJob)
            print(c_getenv("__BRENNOVAR_IPC_DIRECTORY"))
            """), env=clean_env(__BRENNOVAR_IPC_DIRECTORY="/nonexistent/brennovar-ipc"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "/nonexistent/brennovar-ipc")

    def test_second_initialize_raises_and_breaks_profiling(self):
        result = run_python(EVAL_FUNC + dedent("""
            import time
            initialize()
            try:
                initialize()
                print("no error")
            except Exception as e:
                print("raised", type(e).__name__)
            deadline = time.time() + 10
            while not eval_is_default() and time.time() < deadline:
                time.sleep(0.01)
            print("restored", eval_is_default())
            sys.exit(7)
            """))
        self.assertEqual(result.returncode, 7, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["raised RuntimeError", "restored True"])


class ForkedChildren(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_children_forked_while_threads_allocate_finish(self):
        # A child must never wait for a lock or a state thread of its parent.
        result = run_python(dedent("""
            import threading, time
            initialize()
            _jobs.start_job("forks")
            stop = threading.Event()
            def churn():
                while not stop.is_set():
                    b = bytearray(2 * 1024 * 1024)
                    del b
            workers = [threading.Thread(target=churn) for _ in range(3)]
            for w in workers:
                w.start()
            statuses = []
            for _ in range(30):
                pid = os.fork()
                if pid == 0:
                    data = [bytearray(1024 * 1024) for _ in range(8)]
                    os._exit(0 if len(data) == 8 else 1)
                statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
            stop.set()
            for w in workers:
                w.join()
            print("children", statuses.count(0))
            print("tracked", _jobs.job_status()["peak_memory_kb"] >= 2048)
            """), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["children 30", "tracked True"])


if __name__ == "__main__":
    unittest.main()
