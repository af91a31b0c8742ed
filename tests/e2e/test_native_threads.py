"""Threads started by native libraries: attribution to the starting library,
OpenBLAS threads never tracked, and pthread_create unwrapped once profiling is broken."""

import os
import re
import unittest

from brennovar_testlib import BUILD_DIR, clean_env, require_library, run_python

FIXTURE = os.path.join(BUILD_DIR, "fixtures", "libnative_threads.so")
OPENBLAS = os.path.join(BUILD_DIR, "fixtures", "liblibopenblas_fixture.so")

REGISTER_FUNCTION = re.compile(
    r'^COMMAND: RegisterFunctionCommand\(RegisterFunctionCommand \{ id: FunctionId\((\d+)\), filename: "([^"]*)", '
    r'function: "([^"]*)", linetable: (Linetable \{ .* \}) \}\)$')
REGISTER_CALLSTACK = re.compile(
    r'^COMMAND: RegisterCallstackCommand\(RegisterCallstackCommand \{ fingerprint: CallstackFingerprint \{ '
    r'hash1: (\d+), hash2: (\d+) \}, callstack: Callstack \{ calls: \[(.*)\] \} \}\)$')
ADD = re.compile(r'^COMMAND: Add(Allocation|Mmap)Command\(\w+ \{ pid: ProcessUid\(\d+\), callstack_fingerprint: '
                 r'CallstackFingerprint \{ hash1: (\d+), hash2: (\d+) \}, address: (\d+), size: (\d+) \}\)$')

LOAD = """
import ctypes, sys
def say(*args):
    # Standard error: standard output carries the trace lines.
    print(*args, file=sys.stderr, flush=True)
def load(path):
    lib = ctypes.CDLL(path)
    lib.start_threads.argtypes = [ctypes.c_int, ctypes.c_size_t]
    lib.last_thread_caller.restype = ctypes.c_char_p
    return lib
"""


def parse(stdout):
    functions, stacks, adds = {}, {}, []
    for line in stdout.splitlines():
        m = REGISTER_FUNCTION.match(line)
        if m:
            functions.setdefault(int(m.group(1)), []).append((m.group(2), m.group(3), m.group(4)))
            continue
        m = REGISTER_CALLSTACK.match(line)
        if m:
            stacks[(int(m.group(1)), int(m.group(2)))] = m.group(3)
            continue
        m = ADD.match(line)
        if m:
            adds.append((m.group(1), (int(m.group(2)), int(m.group(3))), int(m.group(5))))
    return functions, stacks, adds


def ids_of(functions, filename):
    return {fid for fid, regs in functions.items() if any(r[0] == filename for r in regs)}


class NativeThreadTests(unittest.TestCase):
    def setUp(self):
        require_library(self)
        for path in (FIXTURE, OPENBLAS):
            self.assertTrue(os.path.exists(path), path)

    def run_traced(self, code):
        result = run_python(LOAD + code, env=clean_env(BRENNOVAR_TRACE="1"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("COMMAND: ", result.stdout, "the profiler was not active\n" + result.stderr)
        return result

    def test_library_threads_are_attributed_to_the_library(self):
        # Blocks of 40 MiB are always sampled, and charged their own size.
        # Started through the interposer, or through the C library's own function, which
        # the profiler meets only when the thread first allocates.
        for start in ("start_threads", "start_threads_behind_the_interposer"):
            with self.subTest(start=start):
                result = self.run_traced(f"""
initialize()
lib = load({FIXTURE!r})
assert lib.{start}(2, 40 << 20) == 2
say("CALLER", lib.last_thread_caller().decode())
""")
                functions, stacks, adds = parse(result.stdout)
                ids = ids_of(functions, FIXTURE)
                self.assertEqual(len(ids), 1, "both threads get the same id")
                fid = ids.pop()
                for filename, function, linetable in functions[fid]:
                    self.assertEqual(function, "non-python-thread")
                    self.assertEqual(linetable, "Linetable { table: [], function_line_number: 0 }")
                one_frame = f"CallSiteId {{ function: FunctionId({fid}), line_number: LineNumber(0) }}"
                fingerprints = {fp for fp, calls in stacks.items() if calls == one_frame}
                self.assertEqual(len(fingerprints), 1, stacks)
                kinds = {kind for kind, fp, size in adds if fp in fingerprints and size >= 40 << 20}
                self.assertEqual(kinds, {"Allocation", "Mmap"}, "the threads' heap blocks and mappings are attributed")

    def test_openblas_threads_are_attributed_but_never_tracked(self):
        result = self.run_traced(f"""
initialize()
lib = load({OPENBLAS!r})
assert lib.start_threads(2, 3 << 20) == 2
""")
        functions, stacks, adds = parse(result.stdout)
        ids = ids_of(functions, OPENBLAS)
        self.assertEqual(len(ids), 1, "the threads are attributed like any other library's")
        fid = ids.pop()
        self.assertFalse([calls for calls in stacks.values() if f"FunctionId({fid})" in calls])
        self.assertFalse([a for a in adds if a[2] >= 3 << 20], adds)

    def test_threads_before_startup_are_wrapped_but_not_tracked(self):
        result = self.run_traced(f"""
lib = load({FIXTURE!r})
assert lib.start_threads(1, 3 << 20) == 1
say("BEFORE", lib.last_thread_caller().decode())
initialize()
""")
        before = next(l.split(" ", 1)[1] for l in result.stderr.splitlines() if l.startswith("BEFORE "))
        self.assertEqual(os.path.realpath(before), os.path.realpath(os.environ["BRENNOVAR_LIBRARY"]))
        _, _, adds = parse(result.stdout)
        self.assertFalse([a for a in adds if a[2] >= 3 << 20])

    def test_pthread_create_is_unwrapped_once_profiling_is_broken(self):
        result = self.run_traced(f"""
initialize()
lib = load({FIXTURE!r})
lib.start_threads(1, 1000)
say("WRAPPED", lib.last_thread_caller().decode())
_jobs.abort_profiling()
lib.start_threads(1, 1000)
say("UNWRAPPED", lib.last_thread_caller().decode())
""")
        lines = dict(l.split(" ", 1) for l in result.stderr.splitlines() if l.startswith(("WRAPPED", "UNWRAPPED")))
        library = os.environ["BRENNOVAR_LIBRARY"]
        self.assertEqual(os.path.realpath(lines["WRAPPED"]), os.path.realpath(library))
        self.assertRegex(os.path.basename(lines["UNWRAPPED"]), r"^libc\.so")


if __name__ == "__main__":
    unittest.main()
