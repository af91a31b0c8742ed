"""Interpreter exit while other threads are inside the profiler.

Once the interpreter is finalising, CPython ends every thread that asks for the
interpreter lock with pthread_exit, a forced unwind through our frames. Each
case below leaves threads busy inside the profiler while the main thread ends
the program, many times over: every run must end with the program's own exit
status, without an abort and without hanging.

CPython 3.10 itself now and then crashes at the very end of finalisation when a
daemon thread takes the lock after the interpreter is freed (about one run in
two hundred of a plain busy-threads program, without the profiler). So each
program ends at the first flush of finalisation instead: it keeps the lock
long enough for every thread that asks for it to be ended, then exits with its
own status."""

import concurrent.futures
import os
import re
import shutil
import tempfile
import textwrap
import unittest

from brennovar_testlib import clean_env, require_library, run_python

RUNS_PER_CASE = 30
PARALLEL_RUNS = 4
RUN_TIMEOUT = 60

# Starts a job, proves that the state thread answers, then runs the case's
# body; the body ends by leaving the main thread while its threads still work.
PROGRAM = """
import random, threading, time
EXIT_STATUS = 0

class LastBreath:
    def __init__(self, stream):
        self.stream = stream
        self.clock = time.perf_counter
        self.finalizing = sys.is_finalizing
        self.exit = os._exit
    def __getattr__(self, name):
        return getattr(self.stream, name)
    def write(self, text):
        return self.stream.write(text)
    def flush(self):
        self.stream.flush()
        if self.finalizing():
            end = self.clock() + 0.05
            while self.clock() < end:
                pass
            self.exit(EXIT_STATUS)

sys.stdout = LastBreath(sys.stdout)
initialize()
OUT = sys.argv[1]
_jobs.start_job("races", output_path=OUT)
held = bytearray(32 << 20)
status = _jobs.job_status()
print("ACTIVE", status["in_job"], status["peak_memory_kb"], flush=True)

def spawn(target, count=1):
    for i in range(count):
        threading.Thread(target=target, args=(i,), daemon=True).start()

def start_quietly(i):
    try:
        _jobs.start_job("races-%d" % i, output_path=OUT)
    except RuntimeError:
        pass

def finish_now(i):
    _jobs.finish_job()
"""

# (name, body, expected exit status)
CASES = [
    ("job_status", """
        def loop(i):
            while True:
                _jobs.job_status()
        spawn(loop, 4)
        time.sleep(random.uniform(0, 0.02))
        EXIT_STATUS = 7
        sys.exit(EXIT_STATUS)
     """, 7),
    ("finish_job", """
        def loop(i):
            while True:
                start_quietly(i)
                _jobs.finish_job()
        spawn(loop, 2)
        time.sleep(random.uniform(0, 0.1))
        EXIT_STATUS = 7
        sys.exit(EXIT_STATUS)
     """, 7),
    ("start_job_behind_finishing_job", """
        def finisher(i):
            while True:
                _jobs.finish_job()
        def starter(i):
            while True:
                start_quietly(i)
        spawn(finisher)
        spawn(starter, 3)
        time.sleep(random.uniform(0, 0.1))
        EXIT_STATUS = 7
        sys.exit(EXIT_STATUS)
     """, 7),
    ("set_job_id", """
        def loop(i):
            n = 0
            while True:
                n += 1
                _jobs.set_job_id("job-%d-%d" % (i, n))
        spawn(loop, 4)
        time.sleep(random.uniform(0, 0.02))
     """, 0),
    ("large_allocations", """
        def loop(i):
            while True:
                block = bytearray(16 << 20)
                blocks = [bytearray(1 << 20) for _ in range(8)]
                del block, blocks
        spawn(loop, 3)
        time.sleep(random.uniform(0, 0.02))
        EXIT_STATUS = 7
        sys.exit(EXIT_STATUS)
     """, 7),
    # The state thread is inside the result callback, in Python, when the
    # interpreter starts finalising.
    ("state_thread_in_result_callback", """
        entered = threading.Event()
        def slow_log_result(*args):
            entered.set()
            while True:
                time.sleep(0.001)
        _bapi._log_result = slow_log_result
        spawn(finish_now)
        entered.wait(30)
        EXIT_STATUS = 7
        sys.exit(EXIT_STATUS)
     """, 7),
    # The same inside the report's display-name query, which asks a shell
    # found in __main__.
    ("state_thread_in_display_name_query", """
        entered = threading.Event()
        class Compile:
            def format_code_name(self, filename):
                entered.set()
                while True:
                    time.sleep(0.001)
        class Shell:
            compile = Compile()
        def get_ipython():
            return Shell()
        spawn(finish_now)
        entered.wait(30)
        EXIT_STATUS = 7
        sys.exit(EXIT_STATUS)
     """, 7),
    # The state thread is somewhere in its report, which takes the interpreter
    # lock several times, when the interpreter starts finalising.
    ("state_thread_reporting", """
        spawn(finish_now)
        time.sleep(random.uniform(0, 0.15))
        EXIT_STATUS = 7
        sys.exit(EXIT_STATUS)
     """, 7),
]

ACTIVE = re.compile(r"^ACTIVE True (\d+)$", re.M)


class ExitRaces(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-exit-races-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_once(self, name, body, n):
        work = os.path.join(self.tmp, "%s-%d" % (name, n))
        os.mkdir(work)
        env = clean_env(TMPDIR=work)
        try:
            result = run_python(PROGRAM + textwrap.dedent(body), env=env, args=(os.path.join(work, "report"),),
                                timeout=RUN_TIMEOUT)
        except Exception as e:  # TimeoutExpired: the run hung
            return None, repr(e)
        return result, None

    def test_threads_inside_the_profiler_at_exit(self):
        with concurrent.futures.ThreadPoolExecutor(PARALLEL_RUNS) as pool:
            runs = [(name, status, pool.submit(self.run_once, name, body, n))
                    for name, body, status in CASES for n in range(RUNS_PER_CASE)]
            failures = {}
            for name, status, future in runs:
                result, error = future.result()
                with self.subTest(case=name):
                    if error is not None:
                        failures.setdefault(name, []).append("hung: " + error)
                        continue
                    active = ACTIVE.search(result.stdout)
                    self.assertIsNotNone(active, "profiler not active:\n" + result.stdout + result.stderr)
                    self.assertGreaterEqual(int(active[1]), 32 * 1024, "the state thread saw no allocation")
                    bad = result.returncode != status or "terminate called" in result.stderr \
                        or "Fatal Python error" in result.stderr
                    if bad:
                        failures.setdefault(name, []).append(
                            "status %d\n%s" % (result.returncode, result.stderr[-2000:]))
        summary = {name: len(f) for name, f in failures.items()}
        first = {name: f[0] for name, f in failures.items()}
        self.assertEqual(summary, {}, "failed runs per case (of %d); first failure of each:\n%s" % (
            RUNS_PER_CASE, "\n".join("--- %s: %s" % item for item in first.items())))


if __name__ == "__main__":
    unittest.main()
