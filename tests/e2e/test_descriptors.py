"""The program's descriptors and streams stay the program's, and the tree's
socket leaves nothing behind: programs that close or reuse descriptors, low
descriptor limits, many children, long or abruptly abandoned TMPDIRs, and a
peer that sends half frames."""

import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import textwrap
import time
import unittest

from brennovar_testlib import PEER_HELPERS, PYTHON, PYTHON_PACKAGE_DIR, clean_env, ipc_socket_address, prof_bytes, require_library

MiB = 1024 * 1024
OURS = re.compile(r"brennovar", re.I)


def limit_descriptors(soft):
    def apply():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


def not_ours(stderr):
    """The lines of a standard error that are neither the user's report lines nor empty."""
    return [line for line in stderr.splitlines() if OURS.search(line) and not line.startswith("=brennovar= ")]


class Run:
    """A program run plainly or profiled (`brennovar run`), in a private TMPDIR."""

    def __init__(self, testcase, source, profiled, limit=None, tmpdir=None, args=(), timeout=600, env=None):
        self.work = tempfile.mkdtemp(prefix="brennovar-fds-")
        testcase.addCleanup(shutil.rmtree, self.work, True)
        self.tmpdir = tmpdir or os.path.join(self.work, "tmp")
        os.makedirs(self.tmpdir, exist_ok=True)
        self.output = os.path.join(self.work, "report")
        path = os.path.join(self.work, "program.py")
        with open(path, "w") as f:
            f.write(textwrap.dedent(source))
        env = clean_env(TMPDIR=self.tmpdir, **(env or {}))
        if profiled:
            env.update(PYTHONPATH=PYTHON_PACKAGE_DIR, BRENNOVAR_OUTPUT_PATH=self.output)
            cmd = [PYTHON, "-m", "brennovar", "run", path, *args]
        else:
            cmd = [PYTHON, path, *args]
        self.result = subprocess.run(cmd, env=env, cwd=self.work, capture_output=True, text=True, timeout=timeout,
                                     preexec_fn=limit_descriptors(limit) if limit else None)

    def report(self):
        with open(os.path.join(self.output, "report.json")) as f:
            return json.load(f)


# Forked children that close everything and then write files of their own,
# allocating (and so sending to the parent) between every write.
REOPENING_CHILDREN = """
    import os, sys
    out = sys.argv[1]
    def child_work(n):
        os.closerange(3, 65536)
        for k in range(6):
            with open(os.path.join(out, "%d-%d.txt" % (n, k)), "w") as f:
                held = [bytearray(64 * 1024) for _ in range(40)]
                f.write("child %d file %d\\n" % (n, k))
        os._exit(0) if n % 2 else sys.exit(0)
    pids = []
    for n in range(20):
        pid = os.fork()
        if pid == 0:
            child_work(n)
        pids.append(pid)
    print("statuses", sorted({os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids}))
"""

CLOSED_STANDARD_STREAMS = """
    import os, sys
    out = sys.argv[1]
    sys.stdout.flush()
    os.close(1)
    os.close(2)
    data = [open(os.path.join(out, name), "w") for name in ("one.txt", "two.txt")]
    assert [f.fileno() for f in data] == [1, 2], [f.fileno() for f in data]
    def holds_memory():
        return bytearray(24 * MiB)
    MiB = 1024 * 1024
    held = holds_memory()
    for f in data:
        f.write("program text in %s\\n" % os.path.basename(f.name))
        f.flush()
"""

# The top-level program closes every descriptor, the profiler's among them,
# and then starts a Python child and a forked child at once.
CLOSED_TOP_LEVEL = """
    import os, subprocess, sys
    os.closerange(3, 65536)
    MiB = 1024 * 1024
    def forked_child_distinct():
        return bytearray(30 * MiB)
    spawned = subprocess.Popen([sys.executable, "-c", "x = bytearray(20 << 20)"])
    pid = os.fork()
    if pid == 0:
        held = forked_child_distinct()
        sys.exit(0)
    statuses = [spawned.wait(), os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])]
    with open(sys.argv[1], "w") as f:
        f.write("%d %d %s" % (spawned.pid, pid, statuses))
"""

# 20 forked children, each connected (it has mapped memory and said so);
# then the top-level program closes every descriptor at once, most likely
# before its sampler has asked the later children anything, and then lets
# the children map again.
FORKED_THEN_CLOSED = """
    import mmap, os, signal, sys
    def before_the_closerange():
        return mmap.mmap(-1, 1 << 20)
    def after_the_closerange():
        return mmap.mmap(-1, 3 << 20)
    ready_r, ready_w = os.pipe()
    pids = []
    for n in range(20):
        pid = os.fork()
        if pid == 0:
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
            first = before_the_closerange()
            os.write(ready_w, b"x")
            signal.sigwait([signal.SIGUSR1])
            second = after_the_closerange()
            sys.exit(0)
        pids.append(pid)
    got = 0
    while got < len(pids):
        got += len(os.read(ready_r, len(pids) - got))
    os.closerange(3, 65536)
    for pid in pids:
        os.kill(pid, signal.SIGUSR1)
    statuses = {os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids}
    # One write: trace lines share the output, and an unbuffered print writes word by word.
    sys.stdout.write("pids %s statuses %s\\n" % (" ".join(map(str, pids)), sorted(statuses)))
    sys.stdout.flush()
"""


def mappings_traced(out):
    """The processes whose mappings the trace shows, per size in MiB."""
    pids = {}
    for pid, size in re.findall(r"^COMMAND: AddMmapCommand.*?pid: ProcessUid\((\d+)\).*? size: (\d+) ", out, re.M):
        pids.setdefault(int(size) // MiB, set()).add(pid)
    return pids

# Only the profiler's event loop is closed; its listening socket is left. The
# children connect while no loop accepts, so they wait in that socket's backlog,
# and each holds 20 MiB: none may be lost when the loop is opened again.
LOOP_CLOSED_CHILDREN = """
import os, sys, time
N = 16
r, w = os.pipe()
pids = []
for _ in range(N):
    pid = os.fork()
    if pid == 0:
        os.read(r, 1)
        held = bytearray(20 << 20)
        time.sleep(1.0)
        os._exit(0)
    pids.append(pid)
for name in os.listdir("/proc/self/fd"):
    try:
        if os.readlink("/proc/self/fd/" + name) == "anon_inode:[eventpoll]":
            os.close(int(name))
    except OSError:
        pass
os.write(w, b"x" * N)
print("statuses", sorted({os.waitpid(pid, 0)[1] for pid in pids}))
"""


PREEXEC_CHILDREN = """
    import subprocess
    def preexec():
        pass
    errors = []
    for _ in range(100):
        done = subprocess.run(["/bin/sh", "-c", "echo child text >&2"], preexec_fn=preexec, stderr=subprocess.PIPE,
                              text=True)
        if done.stderr != "child text\\n" or done.returncode != 0:
            errors.append((done.returncode, done.stderr))
    print("odd children", len(errors), errors[:3])
"""

# Opens files until the limit, with `children` forked children alive (each
# has sent to the parent before it waits); prints how many it opened.
OPEN_COUNT = """
    import os, sys, time
    children = int(sys.argv[1])
    def child_connects():
        return [bytearray(256 * 1024) for _ in range(8)]
    release_r, release_w = os.pipe()
    pids = []
    for _ in range(children):
        pid = os.fork()
        if pid == 0:
            os.close(release_w)
            held = child_connects()
            os.read(release_r, 1)
            os._exit(0)
        pids.append(pid)
    os.close(release_r)
    # The parent's share: one socket per connected child, at most 128 of them.
    want = min(children, 128)
    deadline = time.monotonic() + 120
    def sockets():
        n = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                n += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
            except OSError:
                pass
        return n
    while "__BRENNOVAR_IPC_DIRECTORY" in os.environ and sockets() < want + 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    opened = []
    try:
        while True:
            opened.append(open(os.devnull))
    except OSError:
        pass
    count = len(opened)
    for f in opened:
        f.close()
    os.close(release_w)
    statuses = {os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids}
    print("opened", count, "statuses", sorted(statuses))
"""


class ProgramDescriptors(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_programs_that_manage_their_own_descriptors(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        for name, limit in (("default limit", None), ("limit 512", 512)):
            if limit and hard != resource.RLIM_INFINITY and hard < limit:
                continue
            with self.subTest(name):
                out = tempfile.mkdtemp(prefix="brennovar-fds-files-")
                self.addCleanup(shutil.rmtree, out, True)
                run = Run(self, REOPENING_CHILDREN, True, limit=limit, args=(out,))
                self.assertEqual(run.result.returncode, 0, run.result.stderr)
                self.assertIn("peak_memory_kb", run.report())
                self.assertIn("statuses [0]", run.result.stdout, run.result.stderr)
                self.assertEqual(not_ours(run.result.stderr), [])
                files = sorted(os.listdir(out))
                self.assertEqual(len(files), 120)
                for path in files:
                    n, k = path[:-4].split("-")
                    with open(os.path.join(out, path)) as f:
                        self.assertEqual(f.read(), "child %s file %s\n" % (n, k), path)

        with self.subTest("descriptors 1 and 2 closed, data files in their place"):
            out = tempfile.mkdtemp(prefix="brennovar-fds-files-")
            self.addCleanup(shutil.rmtree, out, True)
            run = Run(self, CLOSED_STANDARD_STREAMS, True, args=(out,))
            self.assertEqual(run.result.returncode, 0, run.result.stderr)
            for name in ("one.txt", "two.txt"):
                with open(os.path.join(out, name)) as f:
                    self.assertEqual(f.read(), "program text in %s\n" % name)
            # The user's lines still reach the standard error the program started with.
            self.assertIn("=brennovar= Report written to", run.result.stderr)
            self.assertGreaterEqual(prof_bytes(run.output).get("holds_memory", 0), 24 * MiB)

        with self.subTest("closerange in the top-level, then children"):
            outcome = os.path.join(tempfile.mkdtemp(prefix="brennovar-fds-files-"), "outcome")
            self.addCleanup(shutil.rmtree, os.path.dirname(outcome), True)
            run = Run(self, CLOSED_TOP_LEVEL, True, args=(outcome,), env={"BRENNOVAR_TRACE": "1"})
            self.assertEqual(run.result.returncode, 0, run.result.stderr)
            with open(outcome) as f:
                spawned, forked, statuses = f.read().split(" ", 2)
            self.assertEqual(statuses, "[0, 0]")
            # Both connected (a connection's end is traced) and reported.
            ended = re.findall(r"^COMMAND: ProcessEndedCommand\(ProcessEndedCommand \{ pid: ProcessUid\((\d+)\)",
                               run.result.stdout, re.M)
            self.assertLessEqual({spawned, forked}, set(ended), run.result.stderr)
            self.assertGreaterEqual(prof_bytes(run.output).get("forked_child_distinct", 0), 30 * MiB)
            self.assertLessEqual(len(not_ours(run.result.stderr)), 1, run.result.stderr)
            self.assertNotIn("has ended", run.result.stderr)

        # The fault showed in about one run in seven: a few runs.
        for attempt in range(3):
            with self.subTest("event loop closed, listening socket left", attempt=attempt):
                run = Run(self, LOOP_CLOSED_CHILDREN, True, timeout=120)
                self.assertEqual(run.result.returncode, 0, run.result.stderr)
                self.assertIn("statuses [0]", run.result.stdout, run.result.stderr)
                self.assertGreaterEqual(run.report()["peak_memory_kb"], 16 * 20 * 1024, run.result.stderr)
                self.assertEqual(not_ours(run.result.stderr), [])

        with self.subTest("100 subprocess children with a preexec_fn"):
            run = Run(self, PREEXEC_CHILDREN, True)
            self.assertEqual(run.result.returncode, 0, run.result.stderr)
            self.assertIn("peak_memory_kb", run.report())
            self.assertIn("odd children 0 []", run.result.stdout)
            self.assertEqual(not_ours(run.result.stderr), [])

    def test_children_connected_when_the_top_level_closes_everything_keep_reporting(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run = Run(self, FORKED_THEN_CLOSED, True, env={"BRENNOVAR_TRACE": "1"}, timeout=120)
                self.assertEqual(run.result.returncode, 0, run.result.stderr)
                self.assertIn("peak_memory_kb", run.report())
                out = run.result.stdout
                self.assertIn("statuses [0]", out, run.result.stderr)
                pids = set(out.split("pids ", 1)[1].split(" statuses", 1)[0].split())
                self.assertEqual(len(pids), 20)
                # What a child sent before the closing may have been lost in flight; what it
                # mapped after must not be.
                self.assertEqual(mappings_traced(out).get(3, set()) & pids, pids, run.result.stderr)
                self.assertNotIn("=Brennovar=", run.result.stderr)
                self.assertNotIn("unprofiled_processes", run.report())

    def test_descriptors_left_to_the_program_under_a_limit_of_1024(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 1024:
            self.skipTest("the hard descriptor limit is below 1024")
        # (children, descriptors the profiler may take beyond the plain run's)
        for children, allowance in ((0, 16), (80, 16 + 80)):
            with self.subTest(children=children):
                plain = Run(self, OPEN_COUNT, False, limit=1024, args=(str(children),))
                profiled = Run(self, OPEN_COUNT, True, limit=1024, args=(str(children),))
                for run in (plain, profiled):
                    self.assertEqual(run.result.returncode, 0, run.result.stderr)
                    self.assertIn("statuses [0]" if children else "statuses []", run.result.stdout,
                                  run.result.stderr)
                self.assertIn("peak_memory_kb", profiled.report())
                plain_count = int(plain.result.stdout.split("opened ")[1].split()[0])
                profiled_count = int(profiled.result.stdout.split("opened ")[1].split()[0])
                self.assertGreaterEqual(profiled_count, plain_count - allowance, (plain_count, profiled_count))
                full = profiled.result.stderr.count("further children run unprofiled")
                self.assertEqual(full, 1 if children > 128 else 0, profiled.result.stderr)


# A top-level program with one Python child that holds memory on a known line.
CHILD_HOLDS = """
    import os, signal, subprocess, sys
    child = subprocess.run([sys.executable, "-c",
                            "def child_holds():\\n    return bytearray(30 * 1024 * 1024)\\nx = child_holds()\\n"])
    print("child", child.returncode, flush=True)
    ending = sys.argv[1]
    if ending == "os._exit":
        os._exit(3)
    elif ending == "SIGTERM":
        os.kill(os.getpid(), signal.SIGTERM)
    elif ending == "SIGKILL":
        os.kill(os.getpid(), signal.SIGKILL)
"""


class SocketAndTmpdir(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_long_tmpdir_and_abrupt_endings_leave_nothing_behind(self):
        cases = [
            # (name, TMPDIR length, ending, expected status)
            ("120-character TMPDIR", 120, "normal", 0),
            ("os._exit", None, "os._exit", 3),
            ("SIGTERM", None, "SIGTERM", -signal.SIGTERM),
            ("SIGKILL", None, "SIGKILL", -signal.SIGKILL),
        ]
        for name, length, ending, status in cases:
            with self.subTest(name):
                base = tempfile.mkdtemp(prefix="brennovar-fds-tmp-")
                self.addCleanup(shutil.rmtree, base, True)
                tmpdir = base
                if length:
                    tmpdir = os.path.join(base, "t" * (length - len(base) - 1))
                    os.makedirs(tmpdir)
                    self.assertEqual(len(tmpdir), length)
                run = Run(self, CHILD_HOLDS, True, tmpdir=tmpdir, args=(ending,))
                self.assertEqual(run.result.returncode, status, run.result.stderr)
                self.assertIn("child 0", run.result.stdout, run.result.stderr)
                self.assertEqual(not_ours(run.result.stderr), [])
                self.assertEqual(os.listdir(tmpdir), [])
                if ending == "normal":
                    self.assertGreaterEqual(prof_bytes(run.output).get("child_holds", 0), 30 * MiB)


# Prints its socket's name, waits for the peer to finish, then holds memory on
# a known line; reports how much its resident memory grew meanwhile.
PEER_TARGET = PEER_HELPERS + textwrap.dedent("""
    import sys
    before = rss()
    print(getenv(b"__BRENNOVAR_IPC_DIRECTORY").decode(), flush=True)
    sys.stdin.readline()
    grown = rss() - before
    def holds_after_the_peer():
        return bytearray(40 * 1024 * 1024)
    held = holds_after_the_peer()
    print("grown", grown, flush=True)
""")


class HostilePeer(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_ten_half_frames_stay_within_the_budget(self):
        work = tempfile.mkdtemp(prefix="brennovar-fds-peer-")
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, "program.py")
        with open(path, "w") as f:
            f.write(textwrap.dedent(PEER_TARGET))
        output = os.path.join(work, "report")
        env = clean_env(PYTHONPATH=PYTHON_PACKAGE_DIR, BRENNOVAR_OUTPUT_PATH=output, TMPDIR=work)
        target = subprocess.Popen([PYTHON, "-m", "brennovar", "run", path], env=env, cwd=work, text=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            address = ipc_socket_address(target.stdout.readline().strip())
            peers = []
            chunk = b"\0" * MiB
            for _ in range(10):
                peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                peer.connect(address)
                peers.append(peer)
                try:
                    # Announces 60 MiB, sends 40 and waits.
                    peer.sendall(struct.pack("<II", 60 * MiB, 0))
                    for _ in range(40):
                        peer.sendall(chunk)
                except OSError:
                    pass  # the parent ended this connection: over the budget
            target.stdin.write("go\n")
            target.stdin.flush()
            grown_line = target.stdout.readline()
            for peer in peers:
                peer.close()
            out, err = target.communicate(timeout=300)
        finally:
            target.kill()
        self.assertEqual(target.returncode, 0, err)
        grown = int(grown_line.split()[1])
        self.assertLess(grown, 160 * MiB, grown)
        self.assertGreaterEqual(prof_bytes(output).get("holds_after_the_peer", 0), 40 * MiB)
        self.assertIn("=brennovar= Report written to", err)


if __name__ == "__main__":
    unittest.main()
