"""Forked children of a profiled program: they end like plain children and
never wait for anything of their parent's job."""

import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from brennovar_testlib import (CHECKED, PYTHON, clean_env, prof_bytes, require_library, run_profiled_script,
                               run_profiled_script_released, run_python)

# Every way a child can end normally, so that the interpreter's exit hooks run
# in it. The child prints how long its own exit took, as the parent saw it.
ENDINGS = {
    "sys.exit": "sys.exit(0)",
    "end of script": "pass",
    "exception": "raise SystemExit(0)",
}

CHILD_EXIT_PROGRAM = """\
import ctypes, os, sys, time

def fork():
    return {fork}

started = time.monotonic()
pid = fork()
if pid == 0:
    held = [bytearray(1000) for _ in range(100)]
    {ending}
else:
    _, status = os.waitpid(pid, 0)
    print("child exit status", os.waitstatus_to_exitcode(status), flush=True)
    print("waited %.3f" % (time.monotonic() - started), flush=True)
"""

FORKS = {
    "os.fork": "os.fork()",
    # Not announced from Python: the C library's fork called directly.
    "libc fork": "ctypes.CDLL(None, use_errno=True).fork()",
}


class ForkedChildExit(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-fork-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_child_ending_normally_exits_at_once(self):
        for fork_name, fork in FORKS.items():
            for ending_name, ending in ENDINGS.items():
                with self.subTest(fork=fork_name, ending=ending_name):
                    path = os.path.join(self.tmp, "prog.py")
                    with open(path, "w") as f:
                        f.write(CHILD_EXIT_PROGRAM.format(fork=fork, ending=ending))
                    out = os.path.join(self.tmp, "report-%s-%s" % (fork_name, ending_name)).replace(" ", "_")
                    result = run_profiled_script(path, env=clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp),
                                                 timeout=120)
                    details = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr[-3000:])
                    self.assertEqual(result.returncode, 0, details)
                    # The profiler was active: the parent's one report is there.
                    with open(os.path.join(out, "report.json")) as f:
                        self.assertIn("peak_memory_kb", json.load(f))
                    self.assertIn("child exit status 0", result.stdout, details)
                    waited = float(result.stdout.split("waited ")[1].split()[0])
                    self.assertLess(waited, 10.0, details)
                    # Only the parent tells the user about a report.
                    self.assertEqual(result.stderr.count("Report written to"), 1, details)


CHILD_STATE_PROGRAM = """\
import ctypes, os, sys
from brennovar.api import _load_module
jobs = _load_module("_brennovar_jobs")

def describe(who):
    print(who, "is_parent_process", jobs.is_parent_process(), flush=True)
    print(who, "in_job", jobs.job_status()["in_job"], flush=True)

describe("parent")
print("main holds", sorted(n for n in ("os", "sys", "__handler") if n in globals()), flush=True)
for how, fork in (("python", os.fork), ("native", ctypes.CDLL(None).fork)):
    pid = fork()
    if pid == 0:
        describe(how + " child")
        if how == "python":
            try:
                jobs.start_job("in-child")
            except RuntimeError as e:
                print("start_job refused:", e, flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(how, "child exit status", os.waitstatus_to_exitcode(status), flush=True)
describe("parent after")
"""


class ForkedChildState(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-fork-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_announced_child_is_a_child_and_native_child_is_untouched(self):
        path = os.path.join(self.tmp, "prog.py")
        with open(path, "w") as f:
            f.write(CHILD_STATE_PROGRAM)
        out = os.path.join(self.tmp, "report")
        result = run_profiled_script(path, env=clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp), timeout=120)
        details = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr[-3000:])
        self.assertEqual(result.returncode, 0, details)
        self.assertTrue(os.path.exists(os.path.join(out, "report.json")), details)
        expected = [
            "parent is_parent_process True",
            "parent in_job True",
            # The launcher starts the profiler before the program's own
            # __main__ exists: the fork snippet's names stay out of it.
            "main holds ['os', 'sys']",
            "python child is_parent_process False",
            "python child in_job False",
            "start_job refused: Can't a start a job in a child process",
            "python child exit status 0",
            # A fork made from native code leaves the child as the parent left it.
            "native child is_parent_process True",
            "native child in_job True",
            "native child exit status 0",
            "parent after is_parent_process True",
            "parent after in_job True",
        ]
        self.assertEqual(result.stdout.splitlines(), expected, details)
        self.assertNotIn("Error", result.stderr, details)

    def test_registration_leaves_its_names_in_main(self):
        result = run_python("""
            print("before", "__handler" in globals(), flush=True)
            initialize()
            import __main__
            print("after", sorted(n for n in ("os", "sys", "__handler") if n in vars(__main__)), flush=True)
            """, timeout=60)
        details = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr[-3000:])
        self.assertEqual(result.returncode, 0, details)
        self.assertEqual(result.stdout.splitlines(), ["before False", "after ['__handler', 'os', 'sys']"], details)

    @unittest.skipUnless(CHECKED, "failpoints exist only in the checking build")
    def test_failed_reinitialisation_is_logged_once_and_the_child_runs_on(self):
        result = run_python("""
            import os
            initialize()
            pid = os.fork()
            if pid == 0:
                print("child runs on", sum(len(bytearray(1000)) for _ in range(100)), flush=True)
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            print("child exit status", os.waitstatus_to_exitcode(status), flush=True)
            """, env=clean_env(BRENNOVAR_FAILPOINT="reinitialize_after_fork"), timeout=120)
        details = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr[-3000:])
        self.assertEqual(result.returncode, 0, details)
        self.assertIn("child runs on 100000", result.stdout, details)
        self.assertIn("child exit status 0", result.stdout, details)
        records = re.findall(r"^\[\S+ ERROR (\S+)\] Error reinitializing Brennovar in subprocess: (.*)$",
                             result.stderr, re.M)
        self.assertEqual(records, [("brennovar::fork", "Failpoint injected: reinitialize_after_fork")], details)


MiB = 1024 * 1024

# Parent, child and grandchild each hold memory in a function of their own, all
# at the same moment; the descendants let go when the parent closes `release`.
FAMILY_PROGRAM = """\
import os, sys, time

MiB = 1 << 20

def parent_holds_distinct():
    return bytearray(20 * MiB)

def child_allocates_distinct():
    return bytearray(50 * MiB)

def grandchild_allocates_distinct():
    return bytearray(30 * MiB)

def child_spins_distinct():
    # By its own clock: a loaded machine may keep it off a core for long.
    end = time.process_time() + 0.6
    while time.process_time() < end:
        pass

parent_held = parent_holds_distinct()
ready_r, ready_w = os.pipe()
release_r, release_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(release_w)
    child_held = child_allocates_distinct()
    grandchild = os.fork()
    if grandchild == 0:
        grandchild_held = grandchild_allocates_distinct()
        os.write(ready_w, b"grandchild %d\\n" % os.getpid())
        os.read(release_r, 1)
        sys.exit(0)
    child_spins_distinct()
    os.write(ready_w, b"child %d\\n" % os.getpid())
    os.read(release_r, 1)
    os.waitpid(grandchild, 0)
    # Ends normally: the interpreter's exit hooks run.
else:
    # Trace lines share standard output: the process ids go to a file.
    with open(sys.argv[1], "w") as f, os.fdopen(ready_r) as ready:
        f.write(ready.readline() + ready.readline())
    sys.stdin.readline()  # released once the descendants' blocks reached this process
    os.close(release_w)
    _, status = os.waitpid(pid, 0)
    print("child exit status", os.waitstatus_to_exitcode(status), flush=True)
"""

# Four threads allocate without pause while the main thread forks; half of the
# children end through the interpreter's exit, half through os._exit. A child
# that does not end within a generous limit is taken as hung: what its threads
# wait in is printed, then it is killed and counted. Its end is awaited through
# a process descriptor, so no timer can race its reaping.
STRESS_PROGRAM = """\
import os, select, signal, sys, threading, time

MiB = 1 << 20
LIMIT_S = 120
# Forks stop being started after this much wall time: a heavily loaded
# machine gives fewer forks, not a false hang. A hung child still shows.
FORKING_S = 300
stop = threading.Event()
sys.setswitchinterval(0.0005)  # the forking thread gets its turn often enough

def thread_churns_distinct(seed):
    keep = []
    while not stop.is_set():
        keep.append(bytearray(256 << 10))
        if len(keep) > 8:
            keep.pop(0)
        small = [{"k": seed + i, "v": str(i)} for i in range(50)]

def parent_holds_distinct():
    return bytearray(40 * MiB)

def waits_of(pid):
    seen = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid)):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                seen.append("%s:%s:%s" % (tid, state, f.read()))
        except OSError:
            pass
    return " ".join(seen)

held = parent_holds_distinct()
threads = [threading.Thread(target=thread_churns_distinct, args=(i,), daemon=True) for i in range(4)]
for t in threads:
    t.start()
hung = failed = forks = 0
slowest = 0.0
forking_since = time.monotonic()
try:
    for i in range(300):
        if time.monotonic() - forking_since > FORKING_S:
            break
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            mine = [bytearray(64 << 10) for _ in range(4)]
            if i % 2:
                os._exit(0)
            sys.exit(0)
        fd = os.pidfd_open(pid)
        ended = select.poll()
        ended.register(fd, select.POLLIN)
        if not ended.poll(LIMIT_S * 1000):
            print("hung child", pid, waits_of(pid), flush=True)
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        os.close(fd)
        _, status = os.waitpid(pid, 0)
        slowest = max(slowest, time.monotonic() - started)
        code = os.waitstatus_to_exitcode(status)
        hung += code == -9
        failed += code not in (0, -9)
        forks += 1
finally:
    stop.set()
for t in threads:
    t.join()
print("forks", forks, "hung", hung, "failed", failed, "slowest %.1f s" % slowest, flush=True)
"""


# The parent holds 60 MiB while a subprocess and then a forked child each
# allocate 40 MiB and end with it still held.
ENDED_CHILDREN_PROGRAM = """\
import os, subprocess, sys, time

MiB = 1 << 20

def parent_holds_distinct():
    return bytearray(60 * MiB)

# A marker goes out in one write (print writes piece by piece when
# unbuffered), so the profiler's trace lines on the same output never split it.
def say(line):
    sys.stdout.write(line)
    sys.stdout.flush()

held = parent_holds_distinct()
first = subprocess.Popen([sys.executable, "-c", "x = bytearray(40 << 20)"])
first_status = first.wait(timeout=120)
say("ended %d\\n" % first.pid)
sys.stdin.readline()  # released once the first child's end reached this process
pid = os.fork()
if pid == 0:
    x = bytearray(40 * MiB)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
say("ended %d\\n" % pid)
sys.stdin.readline()  # and the second's
# Trace lines share standard output: the outcome goes to a file.
with open(sys.argv[1], "w") as f:
    f.write("%d %d %d %d\\n" % (first.pid, pid, first_status, os.waitstatus_to_exitcode(status)))
"""


# The commonest fork idiom: the child works on in the frame that forked, and
# calls on from there.
FORK_INLINE_PROGRAM = """\
import os, sys

MiB = 1 << 20

def child_calls_distinct():
    return bytearray(30 * MiB)

def fork_inline_distinct():
    ready_r, ready_w = os.pipe()
    release_r, release_w = os.pipe()
    if os.fork() == 0:
        os.close(release_w)
        inline = bytearray(40 * MiB)
        called = child_calls_distinct()
        os.write(ready_w, b"r")
        os.read(release_r, 1)
        os._exit(0)
    os.read(ready_r, 1)
    sys.stdin.readline()  # released once the child's blocks reached this process
    os.close(release_w)
    _, status = os.wait()
    # One write: trace lines share the output.
    sys.stdout.write("child exit status %d\\n" % os.waitstatus_to_exitcode(status))
    sys.stdout.flush()

fork_inline_distinct()
"""


# Children that exec at once have nothing to report and never connect; a child
# that allocates, and one that only runs Python for a while, do.
CONNECTS_PROGRAM = """\
import os, subprocess, sys, time

MiB = 1 << 20

def say(line):
    # One write, as in the program above.
    sys.stdout.write(line)
    sys.stdout.flush()

def step():
    return sum(range(100))

def child_spins_distinct():
    # By its own clock: a loaded machine may keep it off a core for long.
    end = time.process_time() + 1.0
    while time.process_time() < end:
        step()

def child_allocates_distinct():
    return bytearray(40 * MiB)

def forked(body):
    pid = os.fork()
    if pid == 0:
        body()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
    return pid

def own_cpu(who):
    # The child's CPU time at its last step, on the clock its start goes by.
    with open(sys.argv[1] + "." + who, "w") as f:
        f.write("%f" % time.process_time())

def closerange_exec():
    os.closerange(3, 65536)
    own_cpu("exec")
    os.execv("/bin/true", ["/bin/true"])

def ends():
    held = [bytearray(1000) for _ in range(100)]
    own_cpu("ends")

pids = {
    "exec": forked(closerange_exec),
    "ends": forked(ends),
    "preexec": subprocess.Popen(["/bin/true"], preexec_fn=lambda: None).pid,
    "allocates": forked(lambda: child_allocates_distinct() and sys.exit(0)),
    "spins": forked(child_spins_distinct),
}
say("connected %d %d\\n" % (pids["allocates"], pids["spins"]))
sys.stdin.readline()  # released once their ends reached this process
with open(sys.argv[1], "w") as f:
    f.write(" ".join("%s=%d" % item for item in pids.items()))
"""


def ended_after(out, marker, nth=0):
    """Whether the processes named on the nth line starting with `marker` have
    had their ends traced."""
    named = re.findall(r"^%s((?: \d+)+)$" % marker, out, re.M)
    if len(named) <= nth:
        return False
    ended = set(re.findall(r"^COMMAND: ProcessEndedCommand\(ProcessEndedCommand \{ pid: ProcessUid\((\d+)\) \}\)$",
                           out, re.M))
    return set(named[nth].split()) <= ended


class ForkedChildReports(unittest.TestCase):
    """Children made by os.fork report their memory into the parent's one report."""

    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-fork-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_script(self, body, timeout=180, args=(), release_when=(), **env):
        path = os.path.join(self.tmp, "prog.py")
        with open(path, "w") as f:
            f.write(body)
        out = os.path.join(self.tmp, "report")
        env = clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp, **env)
        if release_when:
            result = run_profiled_script_released(path, release_when, args=args, timeout=timeout, env=env)
        else:
            result = run_profiled_script(path, args=args, timeout=timeout, env=env)
        details = "stdout:\n%s\nstderr:\n%s" % (result.stdout[-3000:], result.stderr[-3000:])
        self.assertEqual(result.returncode, 0, details)
        with open(os.path.join(out, "report.json")) as f:
            peak_kb = json.load(f)["peak_memory_kb"]
        return result, out, peak_kb, details

    def test_only_children_with_something_to_report_connect(self):
        pids_file = os.path.join(self.tmp, "pids")
        result, out, _, details = self.run_script(CONNECTS_PROGRAM, args=(pids_file,), BRENNOVAR_TRACE="1",
                                                  release_when=[lambda out: ended_after(out, "connected")])
        with open(pids_file) as f:
            pids = {k: int(v) for k, v in (item.split("=") for item in f.read().split())}
        # A connection's end is traced: the two that had something to report connected, the
        # preexec_fn child never, and one that execs or ends at once only when a loaded machine
        # charged it more than the start's grace of 10 ms of CPU time, or (the child that
        # allocates a little) when one of its requests held a sample point.
        ended = {int(p) for p in re.findall(r"^COMMAND: ProcessEndedCommand\(ProcessEndedCommand \{ pid: "
                                            r"ProcessUid\((\d+)\) \}\)$", result.stdout, re.M)}
        sampled = {int(p) for p in re.findall(r"^COMMAND: AddAllocationCommand.*?pid: ProcessUid\((\d+)\)",
                                              result.stdout, re.M)}
        self.assertLessEqual({pids["allocates"], pids["spins"]}, ended, (pids, details))
        self.assertNotIn(pids["preexec"], ended, (pids, details))
        for who in ("exec", "ends"):
            with open(pids_file + "." + who) as f:
                cpu = float(f.read())
            if cpu < 0.010 and pids[who] not in sampled:
                self.assertNotIn(pids[who], ended, (who, cpu, pids, details))
        self.assertGreaterEqual(prof_bytes(out).get("child_allocates_distinct", 0), 40 * MiB, details)
        with open(os.path.join(out, "index.html")) as f:
            self.assertIn("Process %d" % pids["spins"], f.read())
        with open(os.path.join(out, "performance.prof")) as f:
            # On the CPU in the spinning function or in what it calls.
            self.assertRegex(f.read(), r"\(child_spins_distinct\);[^\n]*CPU ")
        self.assertNotIn("Brennovar", result.stderr.replace("Report written to", ""), details)

    def test_child_and_grandchild_memory_under_their_own_process_ids(self):
        pids_file = os.path.join(self.tmp, "pids")
        # Both descendants' blocks were traced, so counted, while all three are held.
        def blocks_traced(out):
            sizes = {int(n) >> 20 for n in re.findall(r"^COMMAND: AddAllocationCommand.*? size: (\d+) ", out, re.M)}
            return {50, 30} <= sizes
        result, out, peak_kb, details = self.run_script(FAMILY_PROGRAM, args=(pids_file,), BRENNOVAR_TRACE="1",
                                                        release_when=[blocks_traced])
        self.assertIn("child exit status 0", result.stdout, details)
        with open(pids_file) as f:
            pids = {who: int(pid) for who, pid in (line.split() for line in f.read().splitlines())}
        traced = {int(p) for p in re.findall(r"^COMMAND: AddAllocationCommand.*?pid: ProcessUid\((\d+)\)",
                                              result.stdout, re.M)}
        self.assertTrue({pids["child"], pids["grandchild"]} <= traced, (pids, traced))
        totals = prof_bytes(out)
        for function, mib in (("parent_holds_distinct", 20), ("child_allocates_distinct", 50),
                              ("grandchild_allocates_distinct", 30)):
            self.assertGreaterEqual(totals.get(function, 0), mib * MiB, (function, totals))
            self.assertLess(totals.get(function, 0), (mib + 2) * MiB, (function, totals))
        self.assertGreaterEqual(peak_kb, 100 * 1024)
        # The child's CPU samples, under its own heading.
        with open(os.path.join(out, "index.html")) as f:
            self.assertIn("Process %d" % pids["child"], f.read())
        with open(os.path.join(out, "performance.prof")) as f:
            self.assertRegex(f.read(), r"\(child_spins_distinct\);\S* CPU ")

    def test_a_child_working_in_the_forking_frame_keeps_its_lines_and_callers(self):
        def blocks_traced(out):
            sizes = {int(n) >> 20 for n in re.findall(r"^COMMAND: AddAllocationCommand.*? size: (\d+) ", out, re.M)}
            return {40, 30} <= sizes
        result, out, peak_kb, details = self.run_script(FORK_INLINE_PROGRAM, BRENNOVAR_TRACE="1",
                                                        release_when=[blocks_traced])
        path = os.path.join(self.tmp, "prog.py")
        plain = subprocess.run([PYTHON, path], env=clean_env(), capture_output=True, text=True, timeout=120,
                               input="")
        own = "".join(line for line in result.stdout.splitlines(True) if not line.startswith("COMMAND: "))
        self.assertEqual((own, plain.returncode), (plain.stdout, 0), details)
        self.assertIn("child exit status 0", result.stdout, details)
        inline_line = FORK_INLINE_PROGRAM.splitlines().index("        inline = bytearray(40 * MiB)") + 1
        with open(os.path.join(out, "peak-memory.prof")) as f:
            stacks = [line.rsplit(" ", 1) for line in f.read().splitlines()]
        self.assertFalse([s for s, _ in stacks if "UNKNOWN" in s], stacks)
        inline = sum(int(n) for s, n in stacks if s.endswith("prog.py:%d (fork_inline_distinct)" % inline_line))
        self.assertGreaterEqual(inline, 40 * MiB, stacks)
        called = [(s, int(n)) for s, n in stacks if "(child_calls_distinct)" in s]
        self.assertGreaterEqual(sum(n for _, n in called), 30 * MiB, stacks)
        for s, _ in called:
            self.assertRegex(s, r"\(<module>\);[^;]*\(fork_inline_distinct\);[^;]*\(child_calls_distinct\)")

    def test_an_ended_childs_memory_leaves_the_totals(self):
        # Each child still holds its 40 MiB when its exit hook ends its
        # connection: the frees at finalisation never reach the parent.
        outcome_file = os.path.join(self.tmp, "outcome")
        result, out, peak_kb, details = self.run_script(
            ENDED_CHILDREN_PROGRAM, args=(outcome_file,), BRENNOVAR_TRACE="1",
            release_when=[lambda out: ended_after(out, "ended"), lambda out: ended_after(out, "ended", 1)])
        with open(outcome_file) as f:
            *pids, first_status, second_status = f.read().split()
        self.assertEqual((first_status, second_status), ("0", "0"), details)
        # Both children's memory reached the parent...
        self.assertGreaterEqual(prof_bytes(out).get("parent_holds_distinct", 0), 60 * MiB, details)
        self.assertGreaterEqual(peak_kb, 100 * 1024, details)
        # ...but never both at once: each was dropped when its connection ended.
        self.assertLess(peak_kb, 120 * 1024, "an ended child's memory still counts")
        ended = re.findall(r"^COMMAND: ProcessEndedCommand\(ProcessEndedCommand \{ pid: ProcessUid\((\d+)\) \}\)$",
                           result.stdout, re.M)
        self.assertTrue(set(pids) <= set(ended), (pids, ended))


    def test_multiprocessing_pools_report_their_workers(self):
        program = """\
import mmap, multiprocessing, sys

held = []

def worker_allocates_distinct(i):
    held.append(bytearray(4 << 20))
    mark(i)
    return len(held)

def mark(i):
    # A mapping is always recorded, and after the block: its trace line
    # shows that the block's record, if any, went out before it.
    mmap.mmap(-1, (100 + i) << 12).close()

if __name__ == "__main__":
    context = multiprocessing.get_context(sys.argv[1])
    pool = context.Pool(4)
    counts = pool.map(worker_allocates_distinct, range(16), chunksize=1)
    sys.stdin.readline()  # released once the workers' records reached this process
    pool.close()
    pool.join()
    # One write: trace lines share the output.
    sys.stdout.write("tasks %d\\n" % len(counts))
    sys.stdout.flush()
"""
        def all_marked(out):
            sizes = {int(n) >> 12 for n in re.findall(r"^COMMAND: AddMmapCommand.*? size: (\d+) ", out, re.M)}
            return set(range(100, 116)) <= sizes

        for method in ("fork", "forkserver"):
            with self.subTest(method=method):
                path = os.path.join(self.tmp, "pool.py")
                with open(path, "w") as f:
                    f.write(program)
                out = os.path.join(self.tmp, "report-" + method)
                result = run_profiled_script_released(
                    path, [all_marked], args=(method,), timeout=180,
                    env=clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp, BRENNOVAR_TRACE="1"))
                details = "stdout:\n%s\nstderr:\n%s" % (result.stdout[-3000:], result.stderr[-3000:])
                self.assertEqual(result.returncode, 0, details)
                self.assertIn("tasks 16", result.stdout, details)
                self.assertNotIn("Traceback", result.stderr, details)
                totals = prof_bytes(out)
                # Each 4 MiB block holds a sample point with the chance p = 1 - e^-4 and is then
                # charged 4 MiB / p: five standard deviations below the 64 MiB the workers keep
                # (a worker missing would take 16).
                p = -math.expm1(-4)
                spread = 5 * 4 * MiB * math.sqrt(16 * (1 - p) / p)
                self.assertGreaterEqual(totals.get("worker_allocates_distinct", 0), 64 * MiB - spread,
                                        (totals, details))

    def test_forks_while_threads_allocate_never_hang(self):
        result, out, peak_kb, details = self.run_script(STRESS_PROGRAM, timeout=600)
        seen = re.search(r"^forks (\d+) hung (\d+) failed (\d+) ", result.stdout, re.M)
        self.assertIsNotNone(seen, details)
        forks, hung, failed = map(int, seen.groups())
        self.assertEqual((hung, failed), (0, 0), details)
        # 300 on a quiet machine; at least a few dozen on one too loaded to fork 300 in time.
        self.assertGreaterEqual(forks, 30, details)
        self.assertGreaterEqual(prof_bytes(out).get("parent_holds_distinct", 0), 40 * MiB, details)


if __name__ == "__main__":
    unittest.main()
