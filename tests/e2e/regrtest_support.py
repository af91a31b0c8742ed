"""Running a slice of CPython's regression suite in a profiled job, and
judging it against the same slice without the profiler."""

import os
import re
import subprocess
import textwrap

from brennovar_testlib import LIBRARY, PRELUDE, PYTHON, PYTHON_PACKAGE_DIR, clean_env

# Guarded: multiprocessing's forkserver and spawn children import the main module again.
# Trace output would land in the file descriptors that test_subprocess redirects, so the
# tracked peak of a job shows that the profiler was active instead.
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


# Runs after ours in every process (ours runs the one it shadows): marks each
# process that came up profiled.
MARKER = textwrap.dedent("""
    import os, sys
    if "_brennovar_setup" in sys.modules and os.environ.get("CHILD_MARKERS"):
        open(os.path.join(os.environ["CHILD_MARKERS"], str(os.getpid())), "w").close()
""")


def profiled_children_env(workdir, **overrides):
    """(environment, marker directory) for a suite whose Python children are
    profiled and each leave a marker."""
    site, markers = os.path.join(workdir, "site"), os.path.join(workdir, "markers")
    os.makedirs(site, exist_ok=True)
    os.makedirs(markers, exist_ok=True)
    with open(os.path.join(site, "sitecustomize.py"), "w") as f:
        f.write(MARKER)
    return clean_env(PYTHONPATH=PYTHON_PACKAGE_DIR + os.pathsep + site, CHILD_MARKERS=markers, **overrides), markers


def outcome(output):
    """The overall result and the tests regrtest names as failed."""
    result = re.search(r"^Tests result: (.*)$", output, re.M)
    failed = set()
    block = re.search(r"^\d+ tests? failed:\n((?:    .*\n)+)", output, re.M)
    if block:
        failed = set(block.group(1).split())
    return (result.group(1).strip() if result else None), failed


def run_suite(workdir, args, env, profiled, timeout):
    """(exit status, output, tracked peak in KiB or None) of one regrtest run."""
    runner = os.path.join(workdir, "runner.py")
    if not os.path.exists(runner):
        with open(runner, "w") as f:
            f.write(RUNNER)
    env = dict(env)
    output = os.path.join(workdir, "output-%s.txt" % ("profiled" if profiled else "plain"))
    peak_file = os.path.join(workdir, "peak.txt")
    if profiled:
        # No report service and no report: only the tracking matters here.
        env.update(LD_PRELOAD=LIBRARY, PEAK_FILE=peak_file, BRENNOVAR_NO_REPORT="1",
                   BRENNOVAR_SERVER="http://127.0.0.1:9")
        cmd = [PYTHON, runner, *args]
    else:
        cmd = [PYTHON, "-m", "test", "--timeout", "900", *args]
    with open(output, "w") as out:
        proc = subprocess.run(cmd, env=env, cwd=workdir, stdout=out, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout)
    with open(output, errors="replace") as f:
        text = f.read()
    peak_kb = None
    if profiled and os.path.exists(peak_file):
        with open(peak_file) as f:
            peak_kb = int(f.read())
    return proc.returncode, text, peak_kb


def assert_passes_as_plain(testcase, profiled, run_plain):
    """The profiled run tracked memory and passed; a failure is compared with
    the plain run (`run_plain()`), which is spent only then, to tell the
    profiler's failures from the machine's."""
    rc, out, peak_kb = profiled
    testcase.assertTrue(peak_kb, "the profiler tracked nothing:\n" + out[-3000:])
    if (rc, outcome(out)[0]) != (0, "SUCCESS"):
        plain_rc, plain_out, _ = run_plain()
        testcase.assertEqual(outcome(out), outcome(plain_out), out[-5000:])
        testcase.assertEqual(rc, plain_rc, out[-5000:])
    testcase.assertEqual(outcome(out)[0], "SUCCESS", out[-5000:])
    testcase.assertEqual(rc, 0, out[-5000:])
