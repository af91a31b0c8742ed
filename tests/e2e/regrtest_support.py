"""Running a slice of CPython's regression suite in a profiled job, and
judging it against the same slice without the profiler."""

import collections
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
        sys.argv = ["regrtest", *sys.argv[1:]]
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


# One regrtest run; `verbose(modules)` runs those modules again the same way
# (profiled or not) in verbose mode and gives the output.
SuiteRun = collections.namedtuple("SuiteRun", "returncode output peak_kb verbose")

# regrtest's options that take a value.
VALUED = {"-j", "--multiprocess", "-m", "--match", "-i", "--ignore", "--timeout", "-u", "--use", "-M",
          "--memlimit", "-x", "--exclude", "--matchfile", "--ignorefile"}


def split_args(args):
    """(options, module names) of a regrtest command line."""
    options, modules = [], []
    it = iter(args)
    for a in it:
        if a in VALUED:
            options += [a, next(it, "")]
        elif a.startswith("-"):
            options.append(a)
        else:
            modules.append(a)
    return options, modules


def run_suite(workdir, args, env, profiled, timeout):
    """One regrtest run (a SuiteRun): exit status, output, tracked peak in KiB or None."""
    rc, text, peak_kb = _run_suite(workdir, args, env, profiled, timeout)

    def verbose(modules):
        options, _ = split_args(args)
        return _run_suite(workdir, [*options, "-v", *modules], env, profiled, timeout, "verbose")[1]
    return SuiteRun(rc, text, peak_kb, verbose)


def hang_guard(timeout):
    """regrtest's own limit for one module: a minute before the run's, so that
    a module that hangs is shown with every thread's stack rather than killed
    without a word. Only a guard: a loaded machine may take many times a quiet
    one's minutes for a module."""
    return ["--timeout", str(max(60, timeout - 60))]


def _run_suite(workdir, args, env, profiled, timeout, tag=""):
    args = [*hang_guard(timeout), *args]
    runner = os.path.join(workdir, "runner.py")
    if not os.path.exists(runner):
        with open(runner, "w") as f:
            f.write(RUNNER)
    env = dict(env)
    output = os.path.join(workdir, "output-%s%s.txt" % ("profiled" if profiled else "plain", tag))
    peak_file = os.path.join(workdir, "peak.txt")
    if profiled:
        # No report service and no report: only the tracking matters here.
        env.update(LD_PRELOAD=LIBRARY, PEAK_FILE=peak_file, BRENNOVAR_NO_REPORT="1",
                   BRENNOVAR_SERVER="http://127.0.0.1:9")
        cmd = [PYTHON, runner, *args]
    else:
        cmd = [PYTHON, "-m", "test", *args]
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


CASE_RESULT = re.compile(r"^(FAIL|ERROR): (\w+) \(([\w.]+)\)", re.M)
MODULE_FAILED = re.compile(r"^(?:\d+:\d+:\d+ .*?\] )?(test_\w+) (failed|crashed|timed out|failed \(.*?\))", re.M)


def failed_cases(run):
    """(what failed in a run, case by case; whether all of it passed when run
    again): its failing modules run again in verbose mode (regrtest's own
    summary often says only "multiple errors occurred"), each FAIL or ERROR
    with the last line of its traceback."""
    failed = sorted(outcome(run.output)[1] | {m.group(1) for m in MODULE_FAILED.finditer(run.output)})
    if not failed:
        return "no module named as failed", False
    try:
        text = run.verbose(failed)
    except subprocess.TimeoutExpired:
        return "failed modules: %s (their verbose run timed out)" % " ".join(failed), False
    passed_again = outcome(text)[0] == "SUCCESS"
    lines = ["failed modules: " + " ".join(failed)]
    # Each report: the FAIL/ERROR line, then the traceback up to its separator.
    for block in re.split(r"^={60,}$", text, flags=re.M):
        m = CASE_RESULT.search(block)
        if not m:
            continue
        parts = re.split(r"^-{60,}$", block[m.end():], flags=re.M)
        trace = parts[1].strip().splitlines() if len(parts) > 1 else []
        # The exception: the first line after the frames that is not indented.
        error = next((l for l in trace[1:] if l and not l.startswith(" ")), trace[-1] if trace else "")
        lines.append("%s: %s.%s: %s" % (m.group(1), m.group(3), m.group(2), error))
    if len(lines) == 1:
        lines.append("the verbose run named no failing case; its end:\n" + text[-1500:])
    return "\n".join(lines), passed_again


def assert_passes_as_plain(testcase, profiled, run_plain):
    """The profiled run tracked memory and passed; a failure is compared with
    the plain run (`run_plain()`), which is spent only then, to tell the
    profiler's failures from the machine's, and is described case by case."""
    rc, out, peak_kb = profiled.returncode, profiled.output, profiled.peak_kb
    testcase.assertTrue(peak_kb, "the profiler tracked nothing:\n" + out[-3000:])
    if (rc, outcome(out)[0]) != (0, "SUCCESS"):
        cases, passed_again = failed_cases(profiled)
        print("profiled run failed:\n" + cases, flush=True)
        if passed_again:
            # A timing-sensitive case that a loaded machine tips over: counted
            # as regrtest's own re-run (-w) counts it, and said.
            print("...and every failed module passed when run again profiled; the first run's end:\n"
                  + out[-1500:], flush=True)
            return
        plain = run_plain()
        message = "profiled: %s\n%s\n--- end of the profiled output:\n%s" % (outcome(out), cases, out[-4000:])
        testcase.assertEqual(outcome(out), outcome(plain.output), message)
        testcase.assertEqual(rc, plain.returncode, message)
    testcase.assertEqual(outcome(out)[0], "SUCCESS", out[-5000:])
    testcase.assertEqual(rc, 0, out[-5000:])
