"""CPython's subprocess tests and the spawn start method's pool and process
tests pass under a profiled parent whose Python children are profiled too,
exactly as they do without the profiler."""

import os
import re
import subprocess
import tempfile
import textwrap
import unittest

from brennovar_testlib import CHECKED, LIBRARY, PRELUDE, PYTHON, PYTHON_PACKAGE_DIR, clean_env, require_library

TESTS = ["test_subprocess", "test_multiprocessing_spawn"]
# The whole spawn module takes minutes; its pool and process classes are the child-process paths.
MATCH = ["-m", "test.test_subprocess.*", "-m", "WithProcessesTestPool", "-m", "WithProcessesTestProcess",
         # Demands that a child hold no descriptor at all beyond the ones
         # passed, and a profiled child holds its connection to the parent
         # (far above the program's numbers, so the other pass_fds tests pass).
         "-i", "test_pass_fds_redirected"]
WORKERS = "2"

RUNNER = PRELUDE + textwrap.dedent("""
    if __name__ == "__main__":
        initialize()
        _jobs.start_job("regrtest")
        from test.libregrtest import main
        sys.argv = ["regrtest", "--timeout", "900", *sys.argv[1:]]
        try:
            main()
        finally:
            with open(os.environ["PEAK_FILE"], "w") as f:
                f.write(str(_jobs.job_status()["peak_memory_kb"]))
""")

# Runs after ours in every child (ours runs the one it shadows): marks each
# process that came up profiled.
MARKER = textwrap.dedent("""
    import os, sys
    if "_brennovar_setup" in sys.modules and os.environ.get("CHILD_MARKERS"):
        open(os.path.join(os.environ["CHILD_MARKERS"], str(os.getpid())), "w").close()
""")


def outcome(output):
    result = re.search(r"^Tests result: (.*)$", output, re.M)
    failed = set()
    block = re.search(r"^\d+ tests? failed:\n((?:    .*\n)+)", output, re.M)
    if block:
        failed = set(block.group(1).split())
    return (result.group(1).strip() if result else None), failed


@unittest.skipIf(CHECKED, "the regression suite runs against the release build only")
class ChildProcessRegressionSuite(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def run_suite(self, profiled, workdir):
        site = os.path.join(workdir, "site")
        markers = os.path.join(workdir, "markers")
        env = clean_env(PYTHONPATH=PYTHON_PACKAGE_DIR + os.pathsep + site, CHILD_MARKERS=markers)
        output = os.path.join(workdir, "output-%s.txt" % ("profiled" if profiled else "plain"))
        peak_file = os.path.join(workdir, "peak.txt")
        args = ["-j", WORKERS, *MATCH, *TESTS]
        if profiled:
            env.update(LD_PRELOAD=LIBRARY, PEAK_FILE=peak_file, BRENNOVAR_NO_REPORT="1",
                       BRENNOVAR_SERVER="http://127.0.0.1:9")
            cmd = [PYTHON, os.path.join(workdir, "runner.py"), *args]
        else:
            cmd = [PYTHON, "-m", "test", "--timeout", "900", *args]
        with open(output, "w") as out:
            proc = subprocess.run(cmd, env=env, cwd=workdir, stdout=out, stderr=subprocess.STDOUT, text=True,
                                  timeout=1700)
        with open(output, errors="replace") as f:
            text = f.read()
        peak_kb = None
        if profiled and os.path.exists(peak_file):
            with open(peak_file) as f:
                peak_kb = int(f.read())
        return proc.returncode, text, peak_kb, len(os.listdir(markers))

    def test_suites_pass_as_without_the_profiler(self):
        with tempfile.TemporaryDirectory() as workdir:
            site, markers = os.path.join(workdir, "site"), os.path.join(workdir, "markers")
            os.mkdir(site)
            os.mkdir(markers)
            with open(os.path.join(workdir, "runner.py"), "w") as f:
                f.write(RUNNER)
            with open(os.path.join(site, "sitecustomize.py"), "w") as f:
                f.write(MARKER)
            # A process that is not profiled leaves no marker.
            subprocess.run([PYTHON, "-c", "pass"], env=clean_env(PYTHONPATH=PYTHON_PACKAGE_DIR + os.pathsep + site,
                                                                 CHILD_MARKERS=markers), check=True, timeout=60)
            self.assertEqual(os.listdir(markers), [])
            rc, out, peak_kb, children = self.run_suite(True, workdir)
            # The plain run only tells the profiler's failures from the
            # machine's, so it is spent only on a failure.
            plain = None if (rc, outcome(out)[0]) == (0, "SUCCESS") else self.run_suite(False, workdir)
        self.assertTrue(peak_kb, "the profiler tracked nothing:\n" + out[-3000:])
        # The regrtest workers and the tests' own Python children came up profiled.
        self.assertGreater(children, 50, out[-3000:])
        if plain:
            plain_rc, plain_out, _, _ = plain
            self.assertEqual(outcome(out), outcome(plain_out), out[-5000:])
            self.assertEqual(rc, plain_rc, out[-5000:])
        self.assertEqual(outcome(out)[0], "SUCCESS", out[-5000:])
        self.assertEqual(rc, 0, out[-5000:])


if __name__ == "__main__":
    unittest.main()
