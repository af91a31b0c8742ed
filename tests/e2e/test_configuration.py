"""Configuration from the environment: messages, exit status, the output-directory probe."""

import os
import subprocess
import tempfile
import unittest

from brennovar_testlib import LIBRARY, PYTHON, SOURCE_DIR, clean_env, require_library, run_python

ERROR_HEADER = "=brennovar= Configuration error, exiting: "

SHOW_CONFIG = """
import ctypes
_libc = ctypes.CDLL(None)
_libc.getenv.restype = ctypes.c_char_p
initialize()
print("ipc", _libc.getenv(b"__BRENNOVAR_IPC_DIRECTORY").decode())
print("parent", _jobs.is_parent_process() if hasattr(_jobs, "is_parent_process") else "n/a")
"""


class OutputDirectoryProbe(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_with_output(self, path):
        return run_python(SHOW_CONFIG, env=clean_env(BRENNOVAR_OUTPUT_PATH=path))

    def test_errors_end_the_process_with_status_1(self):
        regular_file = os.path.join(self.root, "file")
        with open(regular_file, "w") as f:
            f.write("x")
        not_utf8 = os.path.join(self.root, os.fsdecode(b"r\xe9port"))
        cases = [
            ("regular file", regular_file, "Output directory {} is not writable: ".format(regular_file)),
            ("below a file", os.path.join(regular_file, "sub"),
             "Couldn't check if output directory {} exists: ".format(os.path.join(regular_file, "sub"))),
            ("not UTF-8", not_utf8, "Output directory {} cannot be used: its name is not valid UTF-8\n".format(
                os.path.join(self.root, "r\ufffdport"))),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                result = self.run_with_output(path)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn(ERROR_HEADER + message, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(os.listdir(self.root), ["file"])

    def test_unwritable_directory(self):
        if os.geteuid() == 0:
            # root writes everywhere; make the directory read-only another way
            path = "/proc/self"
        else:
            path = os.path.join(self.root, "ro")
            os.mkdir(path, 0o500)
        result = self.run_with_output(path)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("{}Output directory {} is not writable: ".format(ERROR_HEADER, path), result.stderr)

    def test_existing_directory_is_left_as_it_was(self):
        out = os.path.join(self.root, "out")
        os.mkdir(out)
        with open(os.path.join(out, "keep.txt"), "w") as f:
            f.write("keep")
        # A .test that is already there is not truncated or deleted, and a
        # .test link is never followed.
        with open(os.path.join(out, ".test"), "w") as f:
            f.write("precious")
        victim = os.path.join(self.root, "victim")
        with open(victim, "w") as f:
            f.write("victim")
        result = self.run_with_output(out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(out)), [".test", "keep.txt"])
        with open(os.path.join(out, ".test")) as f:
            self.assertEqual(f.read(), "precious")

        os.unlink(os.path.join(out, ".test"))
        os.symlink(victim, os.path.join(out, ".test"))
        result = self.run_with_output(out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "victim")
        self.assertTrue(os.path.islink(os.path.join(out, ".test")))

    def test_missing_directory_is_created_and_removed_again(self):
        parent = os.path.join(self.root, "a", "b")
        leaf = os.path.join(parent, "report")
        result = self.run_with_output(leaf)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.isdir(parent))
        self.assertFalse(os.path.exists(leaf))


class YesNoSettings(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_forms(self):
        accepted = "it takes 1/0, true/false, yes/no or on/off (any case); the default (no) applies"
        cases = [
            # (value of BRENNOVAR_NO_REPORT, report written, line said)
            ("1", False, None), ("true", False, None), ("YES", False, None), ("On", False, None),
            ("0", True, None), ("False", True, None), ("no", True, None), ("OFF", True, None),
            ("maybe", True, "=brennovar= BRENNOVAR_NO_REPORT=maybe is not understood: " + accepted),
            ("", True, "=brennovar= BRENNOVAR_NO_REPORT= is not understood: " + accepted),
        ]
        with tempfile.TemporaryDirectory() as root:
            for index, (value, report, line) in enumerate(cases):
                with self.subTest(value):
                    out = os.path.join(root, str(index))
                    result = subprocess.run(
                        [os.path.join(SOURCE_DIR, "brennovar"), "run", "-c",
                         "import sys; print('_brennovar_setup' in sys.modules)"],
                        env=clean_env(BRENNOVAR_NO_REPORT=value, BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_PYTHON=PYTHON),
                        capture_output=True, text=True, timeout=120)
                    # The profiler ran either way.
                    self.assertEqual((result.returncode, result.stdout), (0, "True\n"), result.stderr)
                    self.assertEqual(os.path.exists(os.path.join(out, "index.html")), report, result.stderr)
                    said = [l for l in result.stderr.splitlines() if "BRENNOVAR_NO_REPORT" in l]
                    self.assertEqual(said, [line] if line else [])


class ProcessKind(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_child_configuration_creates_and_probes_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            regular_file = os.path.join(root, "file")
            open(regular_file, "w").close()
            # A child never reads the output path, so a bad one is no error there.
            result = run_python(SHOW_CONFIG, env=clean_env(__BRENNOVAR_IPC_DIRECTORY=os.path.join(root, "missing"),
                                                           BRENNOVAR_OUTPUT_PATH=regular_file))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("ipc {}\n".format(os.path.join(root, "missing")), result.stdout)
            self.assertEqual(os.listdir(root), ["file"])

    def test_top_level_makes_a_fresh_ipc_directory_each_time(self):
        dirs = []
        for _ in range(2):
            result = run_python(SHOW_CONFIG)
            self.assertEqual(result.returncode, 0, result.stderr)
            dirs.append(result.stdout.splitlines()[0].split(" ", 1)[1])
        self.assertNotEqual(dirs[0], dirs[1])
        # Each is removed again when its process exits normally.
        for d in dirs:
            self.assertFalse(os.path.exists(d), d)


if __name__ == "__main__":
    unittest.main()
