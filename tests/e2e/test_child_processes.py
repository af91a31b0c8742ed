"""Child processes report to the top-level process over memory.sock: the child
side against a fake parent, the parent side against fake children, and real
process trees started with subprocess and multiprocessing."""

import json
import os
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

from brennovar_testlib import (CHECKED, LIBRARY, PRELUDE, PYTHON, PYTHON_PACKAGE_DIR, clean_env, ipc_socket_address,
                               require_library,
                               run_profiled_script)

MiB = 1024 * 1024
IPC_LINE = "=Brennovar= Error in subprocess IPC: "
PARENT_LINE = "=Brennovar= Error handling subprocess IPC in parent: Err("


def frame(payload):
    return struct.pack("<II", len(payload), 0) + payload


def request(command_id):
    return frame(struct.pack("<Q", command_id))


def response(command_id, pid):
    # A sample without threads: pid, no Python threads, no native threads.
    return frame(struct.pack("<IQQQQ", 1, command_id, pid, 0, 0))


class FrameStream:
    """Reads whole frames from a socket; each with its arrival time."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def next(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 8:
                length, _ = struct.unpack_from("<II", self.buffer)
                if len(self.buffer) >= 8 + length:
                    payload = self.buffer[8:8 + length]
                    self.buffer = self.buffer[8 + length:]
                    return payload
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame in time")
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            data = self.sock.recv(1 << 16)
            if not data:
                return None
            self.buffer += data


class FakeParent:
    """Listens on memory.sock in `directory` and takes one child."""

    def __init__(self, directory):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(directory, "memory.sock"))
        self.listener.listen(4)
        self.listener.settimeout(60)

    def accept(self):
        conn, _ = self.listener.accept()
        return conn

    def close(self):
        self.listener.close()


def child_program(body):
    return PRELUDE + "initialize(InitializationMode.ParentProcessSingleJob)\n" + textwrap.dedent(body)


class Child(subprocess.Popen):
    def kill(self):
        super().kill()
        self.wait()
        for f in (self.stdin, self.stdout, self.stderr):
            f.close()


def start_child(directory, body, tmp):
    path = os.path.join(tmp, "child_%d.py" % time.monotonic_ns())
    with open(path, "w") as f:
        f.write(child_program(body))
    env = clean_env(LD_PRELOAD=LIBRARY, __BRENNOVAR_IPC_DIRECTORY=directory)
    return Child([PYTHON, path], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                 text=True)


def updates(payloads):
    """The memory commands of update frames: (command variant, command bytes)."""
    out = []
    for p in payloads:
        if p[:4] == b"\0\0\0\0":
            out.append((struct.unpack_from("<I", p, 4)[0], p[8:]))
    return out


class ChildSide(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-ipc-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_updates_answers_and_the_exit_drain(self):
        parent = FakeParent(self.tmp)
        child = start_child(self.tmp, """
            def allocate_just_before_exit():
                global kept
                kept = bytearray(32 * 1024 * 1024)
            print("up", flush=True)
            sys.stdin.readline()
            allocate_just_before_exit()
        """, self.tmp)
        try:
            conn = parent.accept()
            stream = FrameStream(conn)
            self.assertEqual(child.stdout.readline().strip(), "up")
            conn.sendall(request(7))
            payloads = []
            while True:
                p = stream.next(30)
                payloads.append(p)
                if p[:4] == b"\x01\0\0\0":
                    break
            answer = payloads[-1]
            self.assertEqual(answer[4:12], struct.pack("<Q", 7))
            self.assertEqual(struct.unpack_from("<Q", answer, 12)[0], child.pid)
            # Updates are forwarded while the child runs, not only at exit; an
            # answer may overtake them, so they are awaited before it is let go.
            while not updates(payloads):
                p = stream.next(30)
                self.assertIsNotNone(p, "the child ended its stream")
                payloads.append(p)

            child.stdin.write("go\n")
            child.stdin.flush()
            while True:
                p = stream.next(30)
                if p is None:
                    break
                payloads.append(p)
            self.assertEqual(child.wait(timeout=60), 0, child.stderr.read())
            self.assertEqual(child.stderr.read(), "")
        finally:
            child.kill()
            parent.close()
        for p in payloads:
            self.assertIn(p[:4], (b"\0\0\0\0", b"\x01\0\0\0"))
        commands = updates(payloads)
        functions = [body for variant, body in commands if variant == 4]
        self.assertTrue(any(b"allocate_just_before_exit" in body for body in functions))
        # The add command of the allocation made at exit reached the parent: pid, fingerprint, address, size.
        sizes = [struct.unpack_from("<IQQQQ", body)[4] for variant, body in commands if variant == 0]
        self.assertTrue(any(size >= 32 * MiB for size in sizes), sizes)
        pids = {struct.unpack_from("<I", body)[0] for variant, body in commands if variant == 0}
        self.assertEqual(pids, {child.pid})

    def test_a_directory_without_socket_gives_one_line_and_the_child_runs_on(self):
        child = start_child(self.tmp, """
            data = [bytearray(2 * 1024 * 1024) for _ in range(5)]
            print("still running", flush=True)
        """, self.tmp)
        out, err = child.communicate(timeout=60)
        self.assertEqual(child.returncode, 0, err)
        self.assertEqual(out, "still running\n")
        self.assertEqual(err.count(IPC_LINE), 1, err)
        self.assertTrue(err.startswith(IPC_LINE) and err.endswith("\n") and err.count("\n") == 1, err)
        self.assertIn("No such file or directory", err)

    def test_exit_with_the_parent_gone_or_stalled(self):
        body = """
            import os, time
            print("up", flush=True)
            how = sys.stdin.readline().strip()
            if how == "os._exit":
                os._exit(5)
            def churn():
                for _ in range(4000):
                    bytearray(1024 * 1024)
            churn()
            print(time.monotonic(), flush=True)
            sys.exit(3)
        """
        # (how the parent behaves, how the child ends, its exit status)
        for parent_does, ending, status in [("close", "exit", 3), ("stall", "exit", 3), ("stall", "os._exit", 5)]:
            with self.subTest(parent=parent_does, ending=ending):
                directory = tempfile.mkdtemp(dir=self.tmp)
                parent = FakeParent(directory)
                child = start_child(directory, body, self.tmp)
                try:
                    conn = parent.accept()
                    self.assertEqual(child.stdout.readline().strip(), "up")
                    if parent_does == "close":
                        conn.close()
                        parent.close()
                    child.stdin.write(ending + "\n")
                    child.stdin.flush()
                    last = child.stdout.readline().strip()
                    self.assertEqual(child.wait(timeout=60), status)
                    ended = time.monotonic()
                    if ending == "exit":
                        # The exit hook gives up after about one second (plus the interpreter's own exit).
                        self.assertLess(ended - float(last), 2.5)
                    self.assertNotIn("Error", child.stderr.read())
                finally:
                    child.kill()
                    parent.close()


    @unittest.skipUnless(CHECKED, "failpoints exist in the checking build only")
    def test_failpoints_end_the_side_and_the_child_runs_on(self):
        for name in ("child_ipc_startup", "child_ipc"):
            with self.subTest(name):
                directory = tempfile.mkdtemp(dir=self.tmp)
                parent = FakeParent(directory)
                path = os.path.join(self.tmp, "failpoint.py")
                with open(path, "w") as f:
                    f.write(child_program("""
                        data = [bytearray(2 * 1024 * 1024) for _ in range(5)]
                        print("still running", flush=True)
                        sys.exit(4)
                    """))
                env = clean_env(LD_PRELOAD=LIBRARY, __BRENNOVAR_IPC_DIRECTORY=directory, BRENNOVAR_FAILPOINT=name)
                start = time.monotonic()
                result = subprocess.run([PYTHON, path], env=env, capture_output=True, text=True, timeout=60)
                parent.close()
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertEqual(result.stdout, "still running\n")
                self.assertIn("Failpoint injected: " + name, result.stderr)
                self.assertLess(time.monotonic() - start, 20)


def profiled_parent_program(body):
    return PRELUDE + textwrap.dedent("""
        initialize(InitializationMode.ParentProcessMultipleJobs)
        _jobs.start_job("ipc", os.environ.get("BRENNOVAR_OUTPUT_PATH"))
        import ctypes
        _getenv = ctypes.CDLL(None).getenv
        _getenv.restype = ctypes.c_char_p
        print(_getenv(b"__BRENNOVAR_IPC_DIRECTORY").decode(), flush=True)
    """) + textwrap.dedent(body)


class ParentSide(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-ipc-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def record_real_child(self):
        """The update frames a real child sends, to replay as a fake child."""
        directory = tempfile.mkdtemp(dir=self.tmp)
        parent = FakeParent(directory)
        child = start_child(directory, """
            def crafted_child_allocation():
                return bytearray(40 * 1024 * 1024)
            kept = crafted_child_allocation()
        """, self.tmp)
        frames = []
        try:
            stream = FrameStream(parent.accept())
            while True:
                p = stream.next(60)
                if p is None:
                    break
                frames.append(p)
            self.assertEqual(child.wait(timeout=60), 0)
            stream.sock.close()
        finally:
            child.kill()
            parent.close()
        # Only up to the allocation: the frees at exit would take it back.
        commands = [p for p in frames if p[:4] == b"\0\0\0\0"]
        cut = max(i for i, p in enumerate(commands)
                  if struct.unpack_from("<I", p, 4)[0] == 0 and struct.unpack_from("<Q", p, len(p) - 8)[0] >= 40 * MiB)
        # Replayed by this process: the parent takes records only of the process that sends them.
        own = struct.pack("<I", os.getpid())
        commands = [p[:8] + own + p[12:] if struct.unpack_from("<I", p, 4)[0] <= 3 else p for p in commands]
        return b"".join(frame(p) for p in commands[:cut + 1])

    def test_fake_children_against_the_real_parent(self):
        replay = self.record_real_child()
        output = os.path.join(self.tmp, "report")
        path = os.path.join(self.tmp, "parent.py")
        with open(path, "w") as f:
            f.write(profiled_parent_program("""
                sys.stdin.readline()
                _jobs.finish_job()
            """))
        env = clean_env(BRENNOVAR_OUTPUT_PATH=output, BRENNOVAR_SERVER="http://127.0.0.1:9", LD_PRELOAD=LIBRARY)
        parent = subprocess.Popen([PYTHON, path], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            directory = parent.stdout.readline().strip()

            first = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            first.connect(ipc_socket_address(directory))
            first.sendall(replay)
            stream = FrameStream(first)
            seen = []
            start = time.monotonic()
            while time.monotonic() - start < 1.0:
                p = stream.next(10)
                self.assertIsNotNone(p)
                self.assertEqual(len(p), 8)
                command_id = struct.unpack("<Q", p)[0]
                seen.append((time.monotonic(), command_id))
                # Every other answer comes too late and is dropped without a word.
                if len(seen) % 2:
                    first.sendall(response(command_id, os.getpid()))
                else:
                    time.sleep(0.02)
                    first.sendall(response(command_id, os.getpid()))

            # A variant index of 2 ends that connection with one line; half a frame ends it silently.
            bad = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            bad.connect(ipc_socket_address(directory))
            bad.sendall(frame(struct.pack("<IQ", 2, 0)))
            _read_to_end(bad)  # the parent closes it
            half = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            half.connect(ipc_socket_address(directory))
            half.sendall(frame(struct.pack("<IIQ", 0, 7, 1))[:10])
            half.close()
            time.sleep(0.2)
            first.close()

            parent.stdin.write("finish\n")
            parent.stdin.flush()
            out, err = parent.communicate(timeout=120)
        finally:
            parent.kill()
        self.assertEqual(parent.returncode, 0, err)
        self.assertEqual(err.count(PARENT_LINE), 1, err)
        self.assertIn("variant index 0 <= i < 2", err)
        with open(os.path.join(output, "peak-memory.prof")) as f:
            prof = f.read()
        self.assertIn("(crafted_child_allocation)", prof)
        # Requests about every 47 ms, ids from 0 on, at most one per round for the one child:
        # a round that finds the last request still unread (a loaded core) skips it, and its id.
        ids = [i for _, i in seen]
        self.assertGreater(len(ids), 5)
        self.assertEqual(ids[0], 0)
        self.assertEqual(ids, sorted(set(ids)))
        gaps = sorted(b[0] - a[0] for a, b in zip(seen, seen[1:]))
        self.assertTrue(0.030 < gaps[len(gaps) // 2] < 0.080, gaps)


def _read_to_end(sock):
    sock.settimeout(10)
    while True:
        data = sock.recv(4096)
        if not data:
            return None


PARENT_OF_FOUR = """
import os, subprocess, sys, time

def parent_holds_twenty():
    return bytearray(20 * 1024 * 1024)

held = parent_holds_twenty()
child = os.path.join(os.path.dirname(os.path.abspath(__file__)), "child.py")
procs = [subprocess.Popen([sys.executable, child], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
         for _ in range(4)]
for p in procs:
    assert p.stdout.readline().strip() == b"holding", "child did not start"
time.sleep(0.3)
for p in procs:
    p.stdin.close()
print("children", " ".join(str(p.pid) for p in procs), flush=True)
print("status", [p.wait() for p in procs])
"""

CHILD_OF_FOUR = """
import sys, time

def child_holds_fifty_mib():
    return bytearray(50 * 1024 * 1024)

def child_spins():
    # By its own clock: a loaded machine may keep it off a core for long.
    end = time.process_time() + 0.4
    while time.process_time() < end:
        pass

held = child_holds_fifty_mib()
child_spins()
print("holding", flush=True)
sys.stdin.read()
"""

POOL_PARENT = """
import multiprocessing, os, sys

def init(barrier):
    global BARRIER
    BARRIER = barrier

def pool_worker_allocates(i):
    block = bytearray(40 * 1024 * 1024)
    BARRIER.wait(60)
    return len(block) + i

if __name__ == "__main__":
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(4)
    with ctx.Pool(4, initializer=init, initargs=(barrier,)) as pool:
        print("results", sum(pool.map(pool_worker_allocates, range(4), chunksize=1)))
"""

# Opens a file first thing, then lists what it holds; its one child does the same.
FIRST_OPEN = """
import json, os, subprocess, sys
first = os.open(os.devnull, os.O_RDONLY)
held = {}
for name in os.listdir("/proc/self/fd"):
    try:
        held[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass
print(json.dumps({"first": first, "held": held}), flush=True)
if len(sys.argv) < 2:
    subprocess.run([sys.executable, __file__, "child"], check=True, timeout=120)
"""


class ProcessTree(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-tree-")
        self.tmpdir = os.path.join(self.tmp, "tmp")
        os.mkdir(self.tmpdir)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_tree(self, files, main):
        for name, text in files.items():
            with open(os.path.join(self.tmp, name), "w") as f:
                f.write(text)
        output = os.path.join(self.tmp, "report")
        env = clean_env(BRENNOVAR_OUTPUT_PATH=output, BRENNOVAR_SERVER="http://127.0.0.1:9", TMPDIR=self.tmpdir)
        result = run_profiled_script(os.path.join(self.tmp, main), env=env, timeout=300, cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("=brennovar= Report written to", result.stderr)
        with open(os.path.join(output, "report.json")) as f:
            peak_kb = json.load(f)["peak_memory_kb"]
        with open(os.path.join(output, "peak-memory.prof")) as f:
            prof = f.read()
        # Nothing of the inter-process directory stays behind.
        self.assertEqual(os.listdir(self.tmpdir), [])
        return result, output, peak_kb, prof

    def test_four_subprocess_children(self):
        result, output, peak_kb, prof = self.run_tree({"parent.py": PARENT_OF_FOUR, "child.py": CHILD_OF_FOUR},
                                                      "parent.py")
        self.assertIn("status [0, 0, 0, 0]", result.stdout)
        self.assertNotIn("Brennovar", result.stderr.replace("=brennovar=", ""))
        self.assertGreaterEqual(peak_kb, 220 * 1024)
        child_lines = [line for line in prof.splitlines() if "(child_holds_fifty_mib)" in line]
        self.assertTrue(child_lines, prof)
        self.assertIn("child.py:5 (child_holds_fifty_mib)", child_lines[0])
        self.assertGreaterEqual(int(child_lines[0].rsplit(" ", 1)[1]), 4 * 50 * MiB)
        with open(os.path.join(output, "performance.prof")) as f:
            self.assertIn("(child_spins)", f.read())
        with open(os.path.join(output, "index.html")) as f:
            page = f.read()
        pids = re.search(r"^children (.*)$", result.stdout, re.M).group(1).split()
        for pid in pids:
            self.assertIn("Process " + pid, page)

    def test_the_profiler_holds_no_low_descriptor(self):
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft == resource.RLIM_INFINITY or soft < 1024:
            self.skipTest("no room above the program's descriptors")
        # A band below the limit (or below 4096 when the limit is far higher):
        # 16 numbers of the profiler's own and up to 64 for children's connections.
        floor = min(soft, 4096) - 16 - 64
        with open(os.path.join(self.tmp, "plain.py"), "w") as f:
            f.write(FIRST_OPEN)
        plain = subprocess.run([PYTHON, os.path.join(self.tmp, "plain.py")], env=clean_env(), cwd=self.tmp,
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        result, _, _, _ = self.run_tree({"first.py": FIRST_OPEN}, "first.py")
        runs = [[json.loads(line) for line in out.splitlines() if line.startswith("{")]
                for out in (plain.stdout, result.stdout)]
        self.assertEqual([len(r) for r in runs], [2, 2], result.stdout)
        for (plain_run, profiled_run), who in zip(zip(*runs), ("top-level", "child")):
            with self.subTest(who):
                self.assertEqual(profiled_run["first"], plain_run["first"], profiled_run)
                ours = {int(fd): target for fd, target in profiled_run["held"].items()
                        if fd not in plain_run["held"]}
                # The connection to (or listener of) the inter-process channel at least.
                self.assertTrue(any(target.startswith("socket:") for target in ours.values()), ours)
                self.assertEqual({fd: target for fd, target in ours.items() if fd < floor}, {})

    def test_spawned_pool(self):
        result, output, peak_kb, prof = self.run_tree({"pool.py": POOL_PARENT}, "pool.py")
        self.assertIn("results %d" % (4 * 40 * MiB + 6), result.stdout)
        self.assertGreaterEqual(peak_kb, 160 * 1024)
        self.assertIn("(pool_worker_allocates)", prof)


class NotAChild(unittest.TestCase):
    def test_other_processes_notice_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A site customisation of the machine's own still runs beside ours.
            with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
                f.write("import os\nos.environ['SHADOWED_SITECUSTOMIZE_RAN'] = '1'\n")
            env = clean_env(PYTHONPATH=PYTHON_PACKAGE_DIR + os.pathsep + tmp)
            code = ("import os, sys; print(sorted(m for m in sys.modules if 'brennovar' in m), "
                    "'LD_PRELOAD' in os.environ, os.environ.get('SHADOWED_SITECUSTOMIZE_RAN'))")
            out = subprocess.run([PYTHON, "-c", code], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(out.stdout, "[] False 1\n", out.stderr)
            self.assertEqual(out.stderr, "")


if __name__ == "__main__":
    unittest.main()
