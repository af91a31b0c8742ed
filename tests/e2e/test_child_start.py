"""Children that must be reported whatever their main thread does, must get
signals as plain processes do, must end as fast as plain ones, and must start
profiled from the environments programs give them."""

import json
import os
import re
import subprocess
import unittest

from brennovar_testlib import PYTHON, PYTHON_PACKAGE_DIR, ProfiledCase, clean_env, prof_bytes

MiB = 1 << 20

# A read of 300 MiB from a pipe holds its whole buffer in one C call until
# data comes. The parent lets go of its own 100 MiB while the child waits
# there, then lets the read return: only records that reach the parent while
# the child's main thread is still in C make a tree peak of both.
ONE_LONG_CALL = """\
import os, sys
parent = bytearray(100 << 20)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    data = os.read(r, 300 << 20)
    {ending}
sys.stdin.readline()  # released once the child's buffer reached this process
del parent
os.write(w, b"x")
_, status = os.waitpid(pid, 0)
print("child status", os.waitstatus_to_exitcode(status))
"""

# Each worker holds 100 MiB in one read from a pipe of its own, at once.
FORK_POOL = """\
import multiprocessing, os, sys

pipes = [os.pipe() for _ in range(4)]

def hold(i):
    return len(os.read(pipes[i][0], 100 << 20))

if __name__ == "__main__":
    with multiprocessing.get_context("fork").Pool(4) as pool:
        result = pool.map_async(hold, range(4), chunksize=1)
        sys.stdin.readline()  # released once every worker's buffer reached this process
        for _, w in pipes:
            os.write(w, b"x")
        print("read", sum(result.get(60)))
"""

# No Python call in the loop: nothing but a thread of the child's own sees it.
BUSY_CHILDREN = """\
import multiprocessing, os, sys, time

# Each spins for a second of its own CPU time, however long a loaded machine takes to give it.
def busy_loop_distinct():
    end = time.process_time() + 1.0
    while time.process_time() < end: pass

def busy_target_distinct():
    end = time.process_time() + 1.0
    while time.process_time() < end: pass

pid = os.fork()
if pid == 0:
    busy_loop_distinct()
    os._exit(0)
os.waitpid(pid, 0)
process = multiprocessing.get_context("fork").Process(target=busy_target_distinct)
process.start()
process.join()
with open(sys.argv[1], "w") as f:
    f.write("%d %d" % (pid, process.pid))
"""

REPLACED_PYTHONPATH = """\
import os, subprocess, sys
lib = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "lib")
os.makedirs(lib, exist_ok=True)
with open(os.path.join(lib, "pythonpath_lib.py"), "w") as f:
    f.write("def pythonpath_child_distinct():\\n    return bytearray(30 << 20)\\n")
code = '''
import os, sys, time, pythonpath_lib
held = pythonpath_lib.pythonpath_child_distinct()
print("PYTHONPATH", os.environ["PYTHONPATH"] == sys.argv[1])
print("on sys.path", [p for p in sys.path if p.rstrip("/").endswith("/python")])
print("own variables", sorted(k for k in os.environ if k.startswith("__BRENNOVAR_CHILD")))
time.sleep(0.3)
'''
subprocess.run([sys.executable, "-c", code, lib], env=dict(os.environ, PYTHONPATH=lib), check=True)
"""

SIGINT_ROUNDS = """\
import signal, subprocess, sys, time

# The signal goes once the child sleeps: one that came between its print and
# its sleep would be handled there and leave the sleep whole, plainly too.
SLEEPS = {23, 35, 230, 270}  # select, nanosleep, clock_nanosleep, pselect6

def asleep(pid):
    while True:
        with open("/proc/%d/syscall" % pid) as f:
            first = f.read().split()[0]
        if first.isdigit() and int(first) in SLEEPS:
            return
        time.sleep(0.001)

worst = 0.0
for _ in range(20):
    child = subprocess.Popen([sys.executable, "-c", "import time; print('ready', flush=True); time.sleep(30)"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    child.stdout.readline()
    asleep(child.pid)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    status = child.wait(60)
    worst = max(worst, time.monotonic() - sent)
    assert status == -signal.SIGINT, status
print("worst %.3f" % worst)
"""

# A child's own fork that ends before it ever connected: its inherited exit
# hook has nothing to wait for. What counts is the time from the fork to the
# reaping that neither process spent on a core or waiting for one (by their
# schedulers' clocks, read from the ended child before it is reaped), so a
# loaded machine adds nothing to it. The same forks in a plain interpreter (-E
# does not start the profiler), alternating, give what it is without us.
QUICK_FORK_IN_CHILD = """\
import statistics, subprocess, sys
code = '''
import os, time
def on_a_core_or_waiting(path):
    with open(path) as f:
        ran, waited, _ = f.read().split()
    return (int(ran) + int(waited)) / 1e9
started = time.monotonic()
before = on_a_core_or_waiting("/proc/thread-self/schedstat")
pid = os.fork()
if pid == 0:
    sys.exit(0)
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
child = on_a_core_or_waiting("/proc/%d/schedstat" % pid)
elapsed = time.monotonic() - started
own = on_a_core_or_waiting("/proc/thread-self/schedstat") - before
os.waitpid(pid, 0)
print("%.3f" % (elapsed - own - child))
x = bytearray(20 << 20)
'''
took = {"profiled": [], "plain": []}
for _ in range(5):
    for how, options in (("profiled", []), ("plain", ["-E"])):
        out = subprocess.run([sys.executable, *options, "-c", "import sys\\n" + code], capture_output=True,
                             text=True, check=True).stdout
        took[how].append(float(out))
print("reaped %.3f plain %.3f" % (statistics.median(took["profiled"]), statistics.median(took["plain"])))
"""

# A child out of the top-level process's network namespace cannot reach its
# socket; one started with os.system while the closed socket is being opened
# again waits for it.
UNREACHABLE = """\
import os, subprocess, sys
subprocess.run(["unshare", "-n", sys.executable, "-c", "print('isolated child ran')"])
os.closerange(3, 65536)
os.system(sys.executable + " -c 'def system_child_distinct(): return bytearray(20 << 20)\\n"
          "x = system_child_distinct(); print(\\"system child ran\\")'")
"""


def unshare_works():
    try:
        return subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def blocks_traced(mib, processes):
    """Whether the trace shows blocks of `mib` MiB from `processes` processes."""
    def check(out):
        pids = {pid for pid, size in re.findall(r"^COMMAND: Add(?:Allocation|Mmap)Command.*?pid: ProcessUid\((\d+)\)"
                                                r".*? size: (\d+)", out, re.M) if int(size) >> 20 == mib}
        return len(pids) >= processes
    return check


class ChildStarts(ProfiledCase):
    tmp_prefix = "brennovar-child-start-"

    def run_case(self, name, program, timeout, release_when=()):
        aside = os.path.join(self.tmp, name + ".out")
        # The trace tells when a program waiting on its standard input may go on.
        env = {"BRENNOVAR_TRACE": "1"} if release_when else None
        result, out = self.profile_source(program, name, args=(aside,), timeout=timeout, env=env,
                                          release_when=release_when)
        details = "stdout:\n%s\nstderr:\n%s" % (result.stdout[-3000:], result.stderr[-3000:])
        self.assertEqual(result.returncode, 0, details)
        # The profiler was active: the top-level process wrote its report.
        with open(os.path.join(out, "report.json")) as f:
            peak_mib = json.load(f)["peak_memory_kb"] / 1024
        with open(os.path.join(out, "index.html")) as f:
            page = f.read()
        return result, out, peak_mib, page, aside, details

    def test_children_are_reported_and_behave_as_plainly(self):
        def peak_at_least(mib):
            def check(result, out, peak_mib, page, aside, details):
                self.assertGreaterEqual(peak_mib, mib, details)
            return check

        def one_long_call(ending):
            return ONE_LONG_CALL.format(ending=ending), peak_at_least(399), [blocks_traced(300, 1)]

        def busy(result, out, peak_mib, page, aside, details):
            with open(aside) as f:
                pids = [int(p) for p in f.read().split()]
            with open(os.path.join(out, "performance.prof")) as f:
                samples = f.read()
            for pid, function in zip(pids, ("busy_loop_distinct", "busy_target_distinct")):
                self.assertTrue("Process %d" % pid in page, "no Process %d in the page\n%s" % (pid, details))
                self.assertRegex(samples, r"\(%s\);[^\n]*CPU " % function, details)

        def pythonpath(result, out, peak_mib, page, aside, details):
            self.assertIn("PYTHONPATH True\non sys.path []\nown variables []\n", result.stdout, details)
            self.assertGreaterEqual(prof_bytes(out).get("pythonpath_child_distinct", 0), 30 * MiB, details)

        def sigint(result, out, peak_mib, page, aside, details):
            # Each sleep of 30 s ends at the signal, not after it.
            self.assertLess(float(result.stdout.split("worst ")[1].split()[0]), 10.0, details)

        def quick_fork(result, out, peak_mib, page, aside, details):
            # Waited a whole second for a connection that never came, off any core.
            words = result.stdout.split("reaped ")[1].split()
            self.assertLess(float(words[0]), float(words[2]) + 0.5, details)
            self.assertNotIn("Brennovar", result.stderr.replace("Report written to", ""), details)

        def unreachable(result, out, peak_mib, page, aside, details):
            self.assertIn("isolated child ran", result.stdout, details)
            self.assertIn("system child ran", result.stdout, details)
            self.assertRegex(result.stderr, r"Couldn't connect to the top-level process's socket .*: Connection "
                             r"refused \(os error 111\); the top-level profiled process \(pid \d+\) is running in "
                             r"another network namespace", details)
            self.assertNotIn("has ended", result.stderr, details)
            self.assertGreaterEqual(prof_bytes(out).get("system_child_distinct", 0), 20 * MiB, details)

        cases = {
            "one long C call, os._exit": one_long_call("os._exit(0)"),
            "one long C call, normal exit": one_long_call("sys.exit(0)"),
            "fork pool holding at once": (FORK_POOL, peak_at_least(399), [blocks_traced(100, 4)]),
            "compute-only children": (BUSY_CHILDREN, busy),
            "replaced PYTHONPATH": (REPLACED_PYTHONPATH, pythonpath),
            "SIGINT to sleeping children": (SIGINT_ROUNDS, sigint),
            "quick fork inside a child": (QUICK_FORK_IN_CHILD, quick_fork),
            "unreachable listener": (UNREACHABLE, unreachable),
        }
        for name, (program, check, *release_when) in cases.items():
            with self.subTest(case=name):
                if name == "unreachable listener" and not unshare_works():
                    self.skipTest("no network namespaces here")
                result = self.run_case(re.sub(r"\W+", "_", name), program, timeout=180,
                                       release_when=release_when[0] if release_when else ())
                check(*result)

    def test_crafted_environment_removes_no_files(self):
        # A shell that execs Python with the variables a top-level process
        # sets for itself: that start makes a job of its own and leaves the
        # directory the variables name alone.
        victim = os.path.join(self.tmp, "victim")
        os.mkdir(victim)
        with open(os.path.join(victim, "keep.txt"), "w") as f:
            f.write("mine")
        out = os.path.join(self.tmp, "report")
        env = clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp, PYTHONPATH=PYTHON_PACKAGE_DIR,
                        __BRENNOVAR_IPC_DIRECTORY=victim)
        script = 'export __BRENNOVAR_TOP_LEVEL_PID=$$; exec "$0" -c "x = bytearray(5 << 20)"'
        result = subprocess.run(["/bin/sh", "-c", script, PYTHON], env=env, capture_output=True, text=True,
                                timeout=120)
        details = "stdout:\n%s\nstderr:\n%s" % (result.stdout[-3000:], result.stderr[-3000:])
        self.assertEqual(result.returncode, 0, details)
        self.assertTrue(os.path.exists(os.path.join(out, "report.json")), details)
        self.assertEqual(os.listdir(victim), ["keep.txt"], details)


if __name__ == "__main__":
    unittest.main()
