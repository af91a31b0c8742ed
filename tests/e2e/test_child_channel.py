"""The top-level process's side of the channel to its children: a child that
stops for a while, many children at once and the report's count of those
that ran unprofiled, a child connected when the program closes every
descriptor, and peers that are no children (forged frames, names without
end, another user's connection flood)."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import textwrap
import time
import unittest

from brennovar_testlib import (PEER_HELPERS, PYTHON, PYTHON_PACKAGE_DIR, clean_env, ipc_socket_address, prof_bytes,
                               process_timeline_ms, require_library, run_profiled_script_released)

MiB = 1024 * 1024
CPU = "\u27a4 CPU \u27a4"


def mappings_traced(out):
    """The processes whose mappings the trace shows, per size in MiB."""
    pids = {}
    for pid, size in re.findall(r"^COMMAND: AddMmapCommand.*?pid: ProcessUid\((\d+)\).*? size: (\d+) ", out, re.M):
        pids.setdefault(int(size) / MiB, set()).add(int(pid))
    return pids


def limit_descriptors(soft):
    import resource

    def apply():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


class Program:
    """A program written to a private directory and run profiled
    (`brennovar run`), either to its end or as a process to talk to."""

    def __init__(self, testcase, source, limit=None):
        self.work = tempfile.mkdtemp(prefix="brennovar-channel-")
        testcase.addCleanup(shutil.rmtree, self.work, True)
        self.output = os.path.join(self.work, "report")
        self.path = os.path.join(self.work, "program.py")
        with open(self.path, "w") as f:
            f.write(textwrap.dedent(source))
        self.env = clean_env(PYTHONPATH=PYTHON_PACKAGE_DIR, BRENNOVAR_OUTPUT_PATH=self.output, TMPDIR=self.work)
        self.cmd = [PYTHON, "-m", "brennovar", "run", self.path]
        self.preexec = limit_descriptors(limit) if limit else None

    def run(self, args=(), timeout=300, release_when=(), with_stderr=False):
        if release_when:
            return run_profiled_script_released(self.path, release_when, args=args, env=self.env, timeout=timeout,
                                                cwd=self.work, preexec_fn=self.preexec, with_stderr=with_stderr)
        return subprocess.run(self.cmd + list(args), env=self.env, cwd=self.work, capture_output=True, text=True,
                              timeout=timeout, preexec_fn=self.preexec)

    def start(self, stderr=subprocess.PIPE):
        return subprocess.Popen(self.cmd, env=self.env, cwd=self.work, text=True, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=stderr)

    def report(self):
        with open(os.path.join(self.output, "report.json")) as f:
            return json.load(f)


# Forked children that each map `size` MiB on a known line and hold it until
# all of them have and the test saw their mappings reach the top-level
# process; that process can block the numbers kept for child connections first.
HOLDERS = """
    import mmap, os, sys
    children, size, block_band = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
    MiB = 1024 * 1024
    if block_band:
        import resource
        # The numbers just below the profiler's own, where child connections go.
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        first = soft - 16 - soft // 8
        keep = os.open(os.devnull, os.O_RDONLY)
        for n in range(first, soft - 16):
            os.dup2(keep, n)
    def child_holds(n):
        # Counted at its mapped size, touched or not.
        return mmap.mmap(-1, n * MiB)
    ready_r, ready_w = os.pipe()
    release_r, release_w = os.pipe()
    pids = []
    for _ in range(children):
        pid = os.fork()
        if pid == 0:
            os.close(release_w)
            held = child_holds(size)
            os.write(ready_w, b"r")
            os.read(release_r, 1)
            os._exit(0)
        pids.append(pid)
    os.close(release_r)
    got = 0
    while got < children:
        got += len(os.read(ready_r, children))
    sys.stdin.readline()
    os.close(release_w)
    statuses = sorted({os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids})
    # One write: trace lines share the output.
    sys.stdout.write("statuses %s\\n" % statuses)
    sys.stdout.flush()
"""


class ManyChildren(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_children_at_once_and_those_without_room_are_counted(self):
        import resource
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        cases = [
            # (name, soft limit, children, MiB each, block the band, unprofiled, cause, line)
            ("100 children under a limit of 1024", 1024, 100, 10, False, 0, None, None),
            ("40 children with room for 32", 256, 40, 4, False, 8, "too_many_children",
             "Too many child processes connected at once (32 under the descriptor limit)"),
            ("the program's descriptors fill the band", 256, 3, 4, True, 3, "program_descriptors",
             "The program's own descriptors fill the numbers 208-239"),
        ]
        for name, limit, children, size, block, unprofiled, cause, line in cases:
            if hard != resource.RLIM_INFINITY and hard < limit:
                continue
            with self.subTest(name):
                program = Program(self, HOLDERS, limit=limit)
                program.env["BRENNOVAR_TRACE"] = "1"
                profiled = children - unprofiled

                # Every profiled child's mapping reached the top-level process, and it turned the others away.
                def held_at_once(out, err, size=size, profiled=profiled, line=line):
                    return len(mappings_traced(out).get(size, ())) >= profiled and (not line or line in err)
                result = program.run(args=(str(children), str(size), "1" if block else "0"),
                                     release_when=[held_at_once], with_stderr=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("statuses [0]", result.stdout, result.stderr)
                report = program.report()
                peak = report["peak_memory_kb"] * 1024
                # Mappings count exactly; the top-level's own memory comes on top.
                self.assertGreaterEqual(peak, profiled * size * MiB, report)
                self.assertLess(peak, profiled * size * MiB + 64 * MiB, report)
                held = prof_bytes(program.output).get("child_holds", 0)
                self.assertGreaterEqual(held, profiled * size * MiB)
                self.assertLess(held, profiled * size * MiB + 8 * MiB)
                with open(os.path.join(program.output, "index.html")) as f:
                    page = f.read()
                if unprofiled:
                    # Every child turned away is counted. On a busy machine a
                    # child may be released and end (os._exit) before its
                    # profiler ever asked for room: it was turned away by no
                    # one, so it is not counted, and the others held the peak.
                    turned_away = report["unprofiled_processes"]
                    self.assertGreaterEqual(turned_away, 1, report)
                    self.assertLessEqual(turned_away, unprofiled, report)
                    self.assertEqual(report["unprofiled_causes"], {cause: turned_away}, report)
                    keys = list(report)
                    self.assertEqual(keys.index("unprofiled_processes"), keys.index("peak_memory_kb") + 1)
                    self.assertIn("%d process%s ran unprofiled" % (turned_away, "es" if turned_away > 1 else ""), page)
                    self.assertEqual(result.stderr.count(line), 1, result.stderr)
                    self.assertEqual(result.stderr.count("further children run unprofiled"), 1, result.stderr)
                else:
                    self.assertNotIn("unprofiled_processes", report)
                    self.assertNotIn("ran unprofiled", page)
                    self.assertNotIn("unprofiled", result.stderr)


# A spawned child that burns CPU in one function, is stopped for a while by
# its parent, then burns CPU in another.
STOPPED = """
    import os, signal, subprocess, sys, textwrap, time
    CHILD = '''
        import sys, time
        def burn(seconds):
            # CPU seconds, however long a loaded machine takes to give them.
            end = time.thread_time() + seconds
            while time.thread_time() < end:
                pass
        def before_the_stop():
            burn(1)
        def after_the_stop():
            burn(2)
        before_the_stop()
        sys.stdout.write("stopping\\\\n")
        sys.stdout.flush()
        sys.stdin.readline()  # stopped here, and let on once continued
        start = time.thread_time()
        after_the_stop()
        sys.stdout.write("cpu %f\\\\n" % (time.thread_time() - start))
    '''
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "stopping\\n"
    print("pid", child.pid, flush=True)
    os.kill(child.pid, signal.SIGSTOP)
    time.sleep(float(sys.argv[1]))  # how long it stays stopped
    os.kill(child.pid, signal.SIGCONT)
    child.stdin.write("go\\n")
    child.stdin.flush()
    print(child.stdout.read().strip(), flush=True)
    print("child", child.wait(), flush=True)
"""


class StoppedChild(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_a_stopped_child_keeps_its_later_work(self):
        program = Program(self, STOPPED)
        result = program.run(args=("4",))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("child 0", result.stdout, result.stderr)
        self.assertIn("peak_memory_kb", program.report())
        after = 0
        with open(os.path.join(program.output, "performance.prof")) as f:
            for line in f.read().splitlines():
                stack, count = line.rsplit(" ", 1)
                if "(after_the_stop)" in stack and stack.endswith(CPU):
                    after += int(count)
        # The burn's CPU by the child's own clock, in 47 ms slices: CPU samples follow the clock.
        cpu = float(result.stdout.split("cpu ", 1)[1].split()[0])
        self.assertGreaterEqual(cpu, 2.0, result.stdout)
        self.assertGreaterEqual(after, 0.7 * cpu / 0.047, result.stderr)
        self.assertNotIn("IPC", result.stderr)
        # The stop, 4 s long, is drawn as such: a stopped child cannot answer.
        times = process_timeline_ms(program.output, result.stdout.split("pid ", 1)[1].split()[0])
        unsampled = sum(ms for title, ms in times.items() if "No sample" in title)
        self.assertGreaterEqual(unsampled, 3000, times)


# A child that maps memory before and after the top-level program closes
# every descriptor, the parent's connections and listener among them. The
# program goes on where the test saw the child's mappings reach it.
CLOSERANGE = """
    import ctypes, os, signal, subprocess, sys, textwrap, time
    CHILD = '''
        import mmap, os, signal, sys
        def before_the_closerange():
            return mmap.mmap(-1, 20 << 20)
        def after_the_closerange():
            return mmap.mmap(-1, 32 << 20)
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
        first = before_the_closerange()
        signal.sigwait([signal.SIGUSR1])
        second = after_the_closerange()
        signal.sigwait([signal.SIGUSR1])
    '''
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    where = getenv(b"__BRENNOVAR_IPC_DIRECTORY").decode()
    name = where if where.startswith("@") else os.path.join(where, "memory.sock")

    def listeners():
        with open("/proc/net/unix") as f:
            rows = [row.split() for row in f.read().splitlines()[1:]]
        return {row[6] for row in rows if len(row) > 7 and row[7] == name and row[3] == "00010000"}

    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD)])
    sys.stdin.readline()
    before = listeners()
    os.closerange(3, 65536)
    # The child maps again once this process listens again.
    deadline = time.monotonic() + 120
    while not listeners() - before:
        if time.monotonic() > deadline:
            sys.exit("no new listener on %s: %s" % (name, before))
        time.sleep(0.01)
    os.kill(child.pid, signal.SIGUSR1)
    sys.stdin.readline()
    os.kill(child.pid, signal.SIGUSR1)
    status = child.wait()
    sys.stderr.write("child %d\\n" % status)
"""


class ClosedDescriptors(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_a_child_connected_at_a_closerange_keeps_reporting(self):
        program = Program(self, CLOSERANGE)
        program.env["BRENNOVAR_TRACE"] = "1"
        result = program.run(release_when=[lambda out: mappings_traced(out).get(20),
                                           lambda out: mappings_traced(out).get(32)])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("child 0", result.stderr)
        self.assertIn("peak_memory_kb", program.report())
        held = prof_bytes(program.output)
        for name, size in (("before_the_closerange", 20 * MiB), ("after_the_closerange", 32 * MiB)):
            self.assertGreaterEqual(held.get(name, 0), size, held)
            self.assertLess(held.get(name, 0), size + 2 * MiB, held)


# Allocates on a known line, prints its socket's name, waits for the peer,
# then says how much its resident memory grew meanwhile.
PEER_TARGET = PEER_HELPERS + textwrap.dedent("""
    import sys
    def holds_before_the_peer():
        return bytearray(40 * 1024 * 1024)
    held = holds_before_the_peer()
    before = rss()
    print(getenv(b"__BRENNOVAR_IPC_DIRECTORY").decode(), flush=True)
    sys.stdin.readline()
    print("grown", rss() - before, flush=True)
""")


def frame(payload):
    return struct.pack("<II", len(payload), 0) + payload


def update(variant, body):
    """A child's update: message variant 0, then the command's variant and fields."""
    return frame(struct.pack("<II", 0, variant) + body)


def register_function(function_id, name):
    encoded = name.encode()
    return update(4, struct.pack("<Q", function_id) + struct.pack("<Q", 4) + b"f.py" +
                  struct.pack("<Q", len(encoded)) + encoded + struct.pack("<Q", 0) + struct.pack("<i", 1))


class NoChildPeers(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def talk(self, peer, stderr=subprocess.PIPE):
        """Runs the target, lets `peer(address, pid)` talk to its socket, and
        returns (result line, stdout, stderr, program)."""
        program = Program(self, PEER_TARGET)
        target = program.start(stderr=stderr)
        try:
            address = ipc_socket_address(target.stdout.readline().strip())
            peer(address, target.pid)
            target.stdin.write("go\n")
            target.stdin.flush()
            grown = target.stdout.readline()
            out, err = target.communicate(timeout=120)
        finally:
            target.kill()
            target.wait()
        self.assertEqual(target.returncode, 0, err)
        self.assertIn("=brennovar= Report written to", err)
        return grown, out, err, program

    def test_forged_frames_leave_the_report_as_it_was(self):
        fingerprint = struct.pack("<QQ", 11, 12)

        def peer(address, target_pid):
            frames = [
                ("the tracker's reset", frame(struct.pack("<II", 0, 6))),
                ("1 GiB charged to the top-level process",
                 update(5, fingerprint + struct.pack("<Q", 0)) +
                 update(0, struct.pack("<I", target_pid) + fingerprint + struct.pack("<QQ", 1 << 20, 1 << 30))),
                ("a mapping that wraps past 2^64",
                 update(5, fingerprint + struct.pack("<Q", 0)) +
                 update(2, struct.pack("<I", os.getpid()) + fingerprint +
                        struct.pack("<QQ", (1 << 64) - 4096, 1 << 44))),
            ]
            for name, data in frames:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(address)
                    s.sendall(data)
                    # The parent ends the connection (perhaps after a sampling request).
                    s.settimeout(30)
                    while s.recv(1 << 16):
                        pass

        _, _, err, program = self.talk(peer)
        report = program.report()
        self.assertGreaterEqual(report["peak_memory_kb"], 40 * 1024, report)
        self.assertLess(report["peak_memory_kb"], 60 * 1024, report)
        self.assertGreaterEqual(prof_bytes(program.output).get("holds_before_the_peer", 0), 40 * MiB)
        # One line for the cause, and the count.
        self.assertEqual(err.count("=Brennovar= Ended a subprocess IPC connection"), 1, err)
        self.assertIn("=Brennovar= Subprocess IPC: 3 connections refused or ended in all (3 for messages no child "
                      "sends)", err)

    def test_names_from_one_connection_after_another_stay_bounded(self):
        def peer(address, target_pid):
            name = "n" * (60 * 1024)
            for connection in range(8):
                # 60 MiB of new names on each: under any share of one connection.
                data = b"".join(register_function(connection << 32 | k, name) for k in range(1024))
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(address)
                    try:
                        s.sendall(data)
                        s.shutdown(socket.SHUT_WR)
                        s.settimeout(60)
                        while s.recv(1 << 16):
                            pass
                    except OSError:
                        pass  # ended by the parent: past the bound

        grown, _, err, _ = self.talk(peer)
        grown = int(grown.split()[1])
        self.assertLess(grown, 160 * MiB, grown)
        self.assertEqual(err.count("more than the parent keeps for all children"), 1, err)

    def test_another_users_flood_gets_one_line_and_a_count(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user")
        connections = 20000

        def peer(address, target_pid):
            pid = os.fork()
            if pid == 0:
                try:
                    # A parent that stops accepting (blocked on its standard error) must not hang the test.
                    signal.alarm(60)
                    os.setuid(65534)
                    for _ in range(connections):
                        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                            s.connect(address)
                    os._exit(0)
                except BaseException:
                    os._exit(1)
            self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), 0)

        # Nobody reads the program's standard error until it has ended.
        started = time.monotonic()
        _, _, err, _ = self.talk(peer)
        self.assertLess(time.monotonic() - started, 120)
        self.assertEqual(err.count("Refused a subprocess IPC connection"), 1, err)
        count = re.search(r"Subprocess IPC: (\d+) connections refused or ended in all \((\d+) from other users\)",
                          err)
        self.assertTrue(count, err)
        # Connections still in the backlog at the end are not counted.
        self.assertGreater(int(count.group(2)), connections // 2)
        self.assertEqual(len([line for line in err.splitlines() if "=Brennovar=" in line]), 2, err)


if __name__ == "__main__":
    unittest.main()
