"""The interposed allocator and mapping functions, observed through the
state thread's trace in real profiled interpreters."""

import os
import re
import textwrap
import unittest

import subprocess
import tempfile
import time

from brennovar_testlib import (BUILD_DIR, CHECKED, LIBRARY, PRELUDE, PYTHON, clean_env, require_library, run_profiled_script,
                              run_python)

COMMAND = re.compile(r"^COMMAND: (\w+)\((.*)\)$")
FIELD = re.compile(r"(\w+): (?:ProcessUid\()?(\d+)")

MIB = 1 << 20


def commands(stdout):
    """The traced commands in queue order, as (name, fields) with numeric fields."""
    out = []
    for line in stdout.splitlines():
        m = COMMAND.match(line)
        if m:
            out.append((m.group(1), {k: int(v) for k, v in FIELD.findall(m.group(2))}))
    return out


def markers(stderr):
    """Lines the test programs print as "MARK name value" on standard error."""
    found = {}
    for line in stderr.splitlines():
        if line.startswith("MARK "):
            _, name, value = line.split(" ", 2)
            found[name] = int(value)
    return found


# The state thread prints each command as it takes it; a query answered after
# the program's last command shows that every line before it is out.
FLUSH = """
try:
    if not _jobs.job_status()["in_job"]:
        _jobs.start_job("trace-flush")
    _jobs.job_status()
except Exception:
    pass
"""


def traced(code, **env):
    result = run_python(MARK + textwrap.dedent(code) + FLUSH, env=clean_env(BRENNOVAR_TRACE="1", **env))
    return result, commands(result.stdout), markers(result.stderr)


MARK = """
import ctypes, sys
def mark(name, value):
    print("MARK", name, value, file=sys.stderr, flush=True)
def buffer_address(obj):
    return ctypes.addressof(ctypes.c_char.from_buffer(obj))
"""


class AllocatorTests(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def assertActive(self, result, cmds):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(cmds, "no command was traced: the profiler was not active\n" + result.stderr)

    def test_heap_sampling_and_release(self):
        result, cmds, marks = traced("""
            import os
            mark("pid", os.getpid())
            initialize()
            big = bytearray(50_000_000)
            mark("big", buffer_address(big))
            del big
            mark("freed", 1)
            small = [bytes(100) for _ in range(20)]
            try:
                bytearray(1 << 60)
            except MemoryError:
                mark("memory_error", 1)
        """)
        self.assertActive(result, cmds)
        address = marks["big"]
        adds = [f for name, f in cmds if name == "AddAllocationCommand" and f["address"] == address]
        self.assertEqual(len(adds), 1, cmds)
        # A request of many MiB is charged its own size (a bytearray asks for one byte more).
        self.assertEqual(adds[0]["size"], 50_000_001)
        self.assertEqual(adds[0]["pid"], marks["pid"])
        removes = [f for name, f in cmds if name == "RemoveAllocationCommand" and f["address"] == address]
        self.assertEqual(len(removes), 1)
        # The registration of a fingerprint comes before the first add that carries it.
        registered = set()
        for name, f in cmds:
            if name == "RegisterCallstackCommand":
                registered.add((f["hash1"], f["hash2"]))
            elif name == "AddAllocationCommand":
                self.assertIn((f["hash1"], f["hash2"]), registered)
        # A request whose real call failed obtained nothing and is not reported.
        self.assertIn("memory_error", marks)
        self.assertFalse([f for name, f in cmds if name == "AddAllocationCommand" and f["size"] >= 1 << 50])

    def test_function_registrations_carry_names_and_line_tables(self):
        result, cmds, _ = traced("""
            initialize()
            def some_function_name():
                return bytearray(3_000_000)
            some_function_name()
        """)
        self.assertActive(result, cmds)
        lines = [l for l in result.stdout.splitlines() if "function: \"some_function_name\"" in l]
        self.assertEqual(len(lines), 1, result.stdout[-3000:])
        self.assertRegex(lines[0], r'^COMMAND: RegisterFunctionCommand\(RegisterFunctionCommand \{ id: FunctionId\(\d+\), '
                                   r'filename: "[^"]+\.py", function: "some_function_name", linetable: Linetable \{ '
                                   r'table: \[[\d, ]+\], function_line_number: \d+ \} \}\)$')

    def test_anonymous_and_file_mappings(self):
        result, cmds, marks = traced("""
            import mmap, tempfile
            initialize()
            anon = mmap.mmap(-1, 10000)
            mark("anon", buffer_address(anon))
            anon.close()
            with tempfile.TemporaryFile() as f:
                f.write(b"x" * 12345)
                f.flush()
                filemap = mmap.mmap(f.fileno(), 12345)
                mark("file", buffer_address(filemap))
                filemap.close()
        """)
        self.assertActive(result, cmds)
        adds = [f for name, f in cmds if name == "AddMmapCommand"]
        removes = [f for name, f in cmds if name == "RemoveMmapCommand"]
        self.assertIn({"address": marks["anon"], "size": 10000},
                      [{"address": f["address"], "size": f["size"]} for f in adds])
        self.assertIn((marks["anon"], 10000), [(f["address"], f["size"]) for f in removes])
        # File-backed mappings are not added, but their unmapping is reported all the same.
        self.assertNotIn(marks["file"], [f["address"] for f in adds])
        self.assertIn((marks["file"], 12345), [(f["address"], f["size"]) for f in removes])
        anon_add = next(i for i, (n, f) in enumerate(cmds) if n == "AddMmapCommand" and f["address"] == marks["anon"])
        anon_remove = next(i for i, (n, f) in enumerate(cmds)
                           if n == "RemoveMmapCommand" and f["address"] == marks["anon"])
        self.assertLess(anon_add, anon_remove)

    def test_threads_started_before_initialization_are_not_tracked(self):
        result, cmds, marks = traced("""
            import threading
            go = threading.Event()
            kept = []
            def work():
                go.wait()
                b = bytearray(7_777_777)
                kept.append(b)
                mark("early", buffer_address(b))
            early = threading.Thread(target=work)
            early.start()
            initialize()
            def later_work():
                b = bytearray(66_666_666)  # always holds a sample point
                kept.append(b)
                mark("late", buffer_address(b))
            late = threading.Thread(target=later_work)
            late.start(); late.join()
            go.set(); early.join()
        """)
        self.assertActive(result, cmds)
        added = [f["address"] for name, f in cmds if name == "AddAllocationCommand"]
        self.assertIn(marks["late"], added)
        self.assertNotIn(marks["early"], added)

    def test_errno_is_left_as_the_c_library_left_it(self):
        result, cmds, marks = traced("""
            import ctypes, mmap
            libc = ctypes.CDLL(None, use_errno=True)
            libc.malloc.restype = ctypes.c_void_p
            libc.malloc.argtypes = [ctypes.c_size_t]
            libc.free.argtypes = [ctypes.c_void_p]
            libc.mmap.restype = ctypes.c_void_p
            libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_long]
            libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
            initialize()
            def errno_after(call):
                ctypes.set_errno(1234)
                value = call()
                return value, ctypes.get_errno()
            # Large enough to hold a sample point but once in e^64 runs.
            p, e = errno_after(lambda: libc.malloc(64 << 20))
            mark("malloc_ptr", p); mark("malloc_errno", e)
            _, e = errno_after(lambda: libc.free(p))
            mark("free_errno", e)
            flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
            m, e = errno_after(lambda: libc.mmap(None, 1 << 20, 3, flags, -1, 0))
            mark("mmap_errno", e)
            _, e = errno_after(lambda: libc.munmap(m, 1 << 20))
            mark("munmap_errno", e)
            _, e = errno_after(lambda: libc.mmap(None, 0, 3, flags, -1, 0))
            mark("failed_mmap_errno", e)
        """)
        self.assertActive(result, cmds)
        self.assertIn(marks["malloc_ptr"], [f["address"] for n, f in cmds if n == "AddAllocationCommand"],
                      "the malloc was not sampled, so the reporting path went untested")
        for name in ("malloc_errno", "free_errno", "mmap_errno", "munmap_errno"):
            self.assertEqual(marks[name], 1234, name)
        self.assertEqual(marks["failed_mmap_errno"], 22)  # EINVAL, from the C library

    def test_another_malloc_first_fails_startup(self):
        other = os.path.join(BUILD_DIR, "fixtures", "libother_malloc.so")
        self.assertTrue(os.path.exists(other), other)
        env = clean_env()
        env["LD_PRELOAD"] = LIBRARY + ":" + other
        result = run_python("""
            try:
                initialize()
            except BaseException as e:
                print("FAILED:", e)
            else:
                print("STARTED")
        """, env=env, preload=False)
        self.assertIn("FAILED:", result.stdout, result.stderr)
        self.assertIn("You do not appear to be using glibc's malloc().", result.stdout + result.stderr)

    @unittest.skipUnless(CHECKED, "failpoints exist only in the checking build")
    def test_state_thread_gone_aborts_profiling_once(self):
        # The failure hook marks profiling broken, after which adds stop the connection
        # without sending; the unmapping of an early mapping is the first real send (a
        # release of a block that was never sampled sends nothing). It must come once the
        # state thread has gone with its queue: until then a send still succeeds. The
        # program waits allocating nothing, since a sampled add would stop it quietly.
        source = PRELUDE + textwrap.dedent("""
            import mmap, os, sys
            early = mmap.mmap(-1, 1 << 20)  # made before start-up, so never counted
            initialize()
            os.write(1, b"started\\n")
            os.read(0, 1)
            early.close()
            kept = [bytearray(3_000_000) for _ in range(5)]
            del kept
            print(_jobs.job_status())
            kept = [bytearray(3_000_000) for _ in range(5)]
            sys.exit(3)
        """)
        with tempfile.TemporaryDirectory(prefix="brennovar-e2e-") as private:
            path = os.path.join(private, "program.py")
            with open(path, "w") as f:
                f.write(source)
            env = clean_env(BRENNOVAR_FAILPOINT="run_state_thread", LD_PRELOAD=LIBRARY)
            proc = subprocess.Popen([PYTHON, path], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                self.assertEqual(proc.stdout.readline(), b"started\n")
                # Start-up made two threads: the state thread and the children's listener.
                tasks = "/proc/%d/task" % proc.pid
                deadline = time.monotonic() + 120
                while len(os.listdir(tasks)) > 2:
                    if time.monotonic() > deadline:
                        self.fail("the state thread never ended: threads %s" % os.listdir(tasks))
                    time.sleep(0.01)
                out, err = proc.communicate(b"x", timeout=120)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
        result = subprocess.CompletedProcess(proc.args, proc.returncode, out.decode(), err.decode())
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("Failpoint injected: run_state_thread", result.stderr)
        self.assertEqual(result.stderr.count(
            "Sending to brennovar state thread failed SendError(..), stopping tracking."), 1, result.stderr)


FINGERPRINT_SCRIPT = PRELUDE + textwrap.dedent("""
    import ctypes
    initialize()
    _fp = ctypes.PyDLL(os.environ["BRENNOVAR_LIBRARY"]).brennovar_get_callstack_fingerprint
    _fp.restype = ctypes.c_uint64
    def here():
        return _fp()
    # Frames entered before start-up are not mirrored, so the call sites live in a function.
    def main():
        same = [here() for _ in range(3)]
        pair = (here(), here())
        print("SAME", *same, file=sys.stderr)
        print("PAIR", *pair, file=sys.stderr)
    main()
""") + FLUSH


# The main thread's page faults over 200 passes that make and drop a 145 KB
# text (above the C library's first mapping threshold): a heap whose top is
# given back and taken again on every pass faults its pages in again each time.
HEAP_FAULTS = """
import json, resource
d = [{"key%d" % j: "value %d %d" % (i, j) for j in range(3)} for i in range(2000)]
json.loads(json.dumps(d))
before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
for _ in range(200):
    json.loads(json.dumps(d))
print("FAULTS", resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before)
"""


class HeapBehaviourTests(unittest.TestCase):
    """The C library's heap trims and grows as it does plainly."""

    def setUp(self):
        require_library(self)

    @staticmethod
    def faults(stdout):
        return int(re.search(r"^FAULTS (\d+)$", stdout, re.M).group(1))

    def test_loop_of_dropped_temporaries_faults_as_plainly(self):
        with tempfile.TemporaryDirectory(prefix="brennovar-heap-") as tmp:
            path = os.path.join(tmp, "loop.py")
            with open(path, "w") as f:
                f.write(HEAP_FAULTS)
            plain = subprocess.run([PYTHON, path], env=clean_env(BRENNOVAR_LIBRARY=None), capture_output=True,
                                   text=True, timeout=300)
            self.assertEqual(plain.returncode, 0, plain.stderr)
            report = os.path.join(tmp, "report")
            profiled = run_profiled_script(path, cwd=tmp, env=clean_env(BRENNOVAR_OUTPUT_PATH=report))
            self.assertEqual(profiled.returncode, 0, profiled.stderr)
            self.assertTrue(os.path.exists(os.path.join(report, "index.html")), profiled.stderr)
            # Plainly a few dozen; trimming on every pass costs about 90 per pass.
            expected = self.faults(plain.stdout)
            self.assertLessEqual(self.faults(profiled.stdout), 2 * expected + 200,
                                 "plain: {} faults in 200 passes".format(expected))


class FingerprintTests(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def run_script(self, path):
        env = clean_env(BRENNOVAR_TRACE="1", LD_PRELOAD=LIBRARY)
        result = subprocess.run([PYTHON, path], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        values = {l.split()[0]: [int(v) for v in l.split()[1:]]
                  for l in result.stderr.splitlines() if l.startswith(("SAME", "PAIR"))}
        return values, result.stdout

    def test_fingerprints_name_call_sites_in_every_process(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "fingerprints.py")
            with open(path, "w") as f:
                f.write(FINGERPRINT_SCRIPT)
            first, stdout = self.run_script(path)
            second, _ = self.run_script(path)
        self.assertIn("COMMAND: ", stdout, "the profiler was not active")
        self.assertEqual(len(set(first["SAME"])), 1, "one call site, one fingerprint")
        self.assertNotEqual(first["PAIR"][0], first["PAIR"][1], "two sites on one line differ")
        self.assertEqual(first, second, "the same code gives the same fingerprints in another process")
        registrations = [m for m in re.finditer(r"RegisterCallstackCommand \{ fingerprint: CallstackFingerprint "
                                                r"\{ hash1: (\d+), hash2: (\d+) \}", stdout)
                         if int(m.group(1)) ^ int(m.group(2)) == first["SAME"][0]]
        self.assertEqual(len(registrations), 1, "a fingerprint is registered once per process")


if __name__ == "__main__":
    unittest.main()
