"""Memory of threads in a real profiled program: loops whose pieces repeat in
step with the mean sample distance, on a worker and on the main thread, charged
what they keep; many short threads of any size, in either order of their
requests, each charged in proportion to what it keeps; threads started behind
the profiler's back (through an explicit C library handle, by a timer) charged
like any other; and a memory graph with more stacks than it draws one by one
still adding up to its headline."""

import json
import math
import os
import re
import textwrap
import unittest

from brennovar_testlib import ProfiledCase, peak_leaves

MiB = 1024 * 1024
KiB = 1024

# (task, KiB kept per thread, threads): threads run one after another, each
# keeping one block at the task's `kept.append` line.
SHORT_THREADS = [
    ("keep_100", 100, 600),
    ("keep_500", 500, 150),
    ("keep_700", 700, 120),
    ("temporary_first", 400, 150),
    ("kept_first", 400, 150),
]
NATIVE_MIB = 16

THREADS_PROGRAM = textwrap.dedent("""\
    import ctypes
    import threading

    kept = []


    def keep_100():
        kept.append(bytearray(100 * 1024))


    def keep_500():
        kept.append(bytearray(500 * 1024))


    def keep_700():
        kept.append(bytearray(700 * 1024))


    def temporary_first():
        temporary = bytearray(400 * 1024)
        del temporary
        kept.append(bytearray(400 * 1024))


    def kept_first():
        block = bytearray(400 * 1024)
        temporary = bytearray(400 * 1024)
        del temporary
        kept.append(block)


    def native_body(arg):
        kept.append(bytearray(NATIVE_MIB << 20))
        return None


    def timer_body(arg):
        kept.append(bytearray(NATIVE_MIB << 20))
        fired.set()


    class SigEvent(ctypes.Structure):
        _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                    ("function", ctypes.c_void_p), ("attribute", ctypes.c_void_p), ("rest", ctypes.c_char * 32)]


    class TimeSpec(ctypes.Structure):
        _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]


    class ITimerSpec(ctypes.Structure):
        _fields_ = [("interval", TimeSpec), ("value", TimeSpec)]


    for task, count in TASKS:
        for _ in range(count):
            thread = threading.Thread(target=globals()[task])
            thread.start()
            thread.join()

    # A thread started through the C library's own pthread_create, not the one the program links to.
    libc = ctypes.CDLL("libc.so.6")
    native = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(native_body)
    handle = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(handle), None, native, None) == 0
    assert libc.pthread_join(handle, None) == 0

    # A timer that runs its callback on a thread of the C library's making.
    fired = threading.Event()
    callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(timer_body)
    event = SigEvent(notify=2, function=ctypes.cast(callback, ctypes.c_void_p))  # SIGEV_THREAD
    timer = ctypes.c_void_p()
    assert libc.timer_create(1, ctypes.byref(event), ctypes.byref(timer)) == 0  # CLOCK_MONOTONIC
    assert libc.timer_settime(timer, 0, ctypes.byref(ITimerSpec(value=TimeSpec(0, 1000000))), None) == 0
    assert fired.wait(120)
    libc.timer_delete(timer)
    print("kept", len(kept))
    """)

# Each round a temporary piece, then a kept one: a grid of sample points a MiB
# apart would land on the same one of the two every round.
PERIODIC_PROGRAM = textwrap.dedent("""\
    import sys
    import threading

    kept = []


    def loop(piece, rounds):
        for _ in range(rounds):
            temporary = bytearray(piece)
            del temporary
            kept.append(bytearray(piece))


    piece, rounds = int(sys.argv[1]) * 1024, int(sys.argv[2])
    if sys.argv[3] == "worker":
        worker = threading.Thread(target=loop, args=(piece, rounds))
        worker.start()
        worker.join()
    else:
        loop(piece, rounds)
    print("kept", sum(len(block) for block in kept))
    """)
KEPT_LINE = PERIODIC_PROGRAM.splitlines().index("        kept.append(bytearray(piece))") + 1
SEEDS = (1, 2, 3)

STACKS = 12000
CAP = 10000


def bytes_by_line(report_dir):
    """Bytes at the peak per line of prog.py that is the leaf of its stack."""
    by_line = {}
    for frame, count in peak_leaves(report_dir).items():
        leaf = re.search(r"prog\.py:(\d+) \(\w+\)$", frame)
        if leaf:
            by_line[int(leaf.group(1))] = by_line.get(int(leaf.group(1)), 0) + count
    return by_line


class ThreadMemory(ProfiledCase):
    tmp_prefix = "brennovar-threads-"

    def run_program(self, source):
        result, out = self.profile_source(source)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(out, "report.json")), result.stderr)
        return result, out

    def test_periodic_loops_are_charged_what_they_keep(self):
        for kib, rounds in ((512, 200), (256, 200)):
            for where in ("worker", "main"):
                for seed in SEEDS:
                    with self.subTest(kib=kib, where=where, seed=seed):
                        result, out = self.profile_source(PERIODIC_PROGRAM, args=(str(kib), str(rounds), where),
                                                          env={"BRENNOVAR_TEST_SAMPLING_SEED": str(seed)})
                        self.assertEqual(result.returncode, 0, result.stderr)
                        kept = int(re.search(r"^kept (\d+)$", result.stdout, re.M).group(1))
                        self.assertEqual(kept, kib * KiB * rounds)
                        got = bytes_by_line(out).get(KEPT_LINE, 0)
                        # The spread of sampling: 15 % of what is kept, or three times the
                        # square root of its MiB (one standard deviation is below that root).
                        bound = max(0.15 * kept, 3 * math.sqrt(kept / MiB) * MiB)
                        self.assertLessEqual(abs(got - kept), bound,
                                             f"{got / MiB:.1f} MiB charged, {kept / MiB:.1f} MiB kept")

    def test_threads_are_charged_what_they_keep(self):
        header = f"TASKS = {[(task, count) for task, _, count in SHORT_THREADS]!r}\nNATIVE_MIB = {NATIVE_MIB}\n"
        program = header + THREADS_PROGRAM
        result, out = self.run_program(program)
        expected_blocks = sum(count for _, _, count in SHORT_THREADS) + 2
        self.assertIn(f"kept {expected_blocks}", result.stdout)
        by_line = bytes_by_line(out)
        lines = program.splitlines()

        def charged(task, text):
            # The line `text` within the function `task`.
            start = next(i for i, line in enumerate(lines) if line.startswith(f"def {task}("))
            return by_line.get(lines.index(text, start) + 1, 0)

        kept_lines = {
            "keep_100": "    kept.append(bytearray(100 * 1024))",
            "keep_500": "    kept.append(bytearray(500 * 1024))",
            "keep_700": "    kept.append(bytearray(700 * 1024))",
            "temporary_first": "    kept.append(bytearray(400 * 1024))",
            "kept_first": "    block = bytearray(400 * 1024)",
        }
        for task, kib, count in SHORT_THREADS:
            with self.subTest(task=task):
                # Each block of s bytes holds a sample point with the chance p = 1 - e^(-s / MiB) and
                # is then charged s / p: five standard deviations of that, and the few bytes beside
                # each block.
                size = kib * KiB
                p = -math.expm1(-size / MiB)
                truth = count * size
                bound = 5 * size * math.sqrt(count * (1 - p) / p) + count * 256
                got = charged(task, kept_lines[task])
                self.assertLessEqual(abs(got - truth), bound, f"{got / MiB:.1f} MiB charged, {truth / MiB:.1f} MiB kept")
        for body in ("native_body", "timer_body"):
            with self.subTest(thread=body):
                # A request of many MiB is charged its size.
                got = charged(body, "    kept.append(bytearray(NATIVE_MIB << 20))")
                self.assertGreaterEqual(got, NATIVE_MIB * MiB, by_line)
                self.assertLessEqual(got, (NATIVE_MIB + 1) * MiB, by_line)

    def test_graph_beyond_its_stacks_adds_up_to_the_headline(self):
        # Each stack holds its own small anonymous mapping: 12 functions of 100 lines, each called
        # from 10 places, make more stacks than the graph draws one by one.
        holders = [f"def hold_{i}(keep):\n" + "    keep(m(-1, 4096))\n" * 100 for i in range(12)]
        callers = [f"def call_{i}():\n" + "".join(f"    hold_{j}(maps.append)\n" for j in range(12))
                   for i in range(10)]
        # A last large mapping puts the peak after them all: a sampled temporary freed on the way
        # may otherwise have made an earlier moment the peak.
        program = ("import mmap\nm = mmap.mmap\nmaps = []\n" + "".join(holders + callers) +
                   "".join(f"call_{i}()\n" for i in range(10)) + "last = m(-1, 32 << 20)\n" +
                   "print('maps', len(maps))\n")
        result, out = self.run_program(program)
        self.assertIn(f"maps {STACKS}", result.stdout)
        with open(os.path.join(out, "report.json")) as f:
            peak_kb = json.load(f)["peak_memory_kb"]
        self.assertGreaterEqual(peak_kb, STACKS * 4)

        with open(os.path.join(out, "peak-memory.prof")) as f:
            prof = f.read().splitlines()
        counts = [int(line.rsplit(" ", 1)[1]) for line in prof]
        self.assertLessEqual(abs(sum(counts) / 1024 - peak_kb), 1)
        self.assertEqual(len(prof), CAP + 1)
        left = re.fullmatch(r"\[(\d+) smaller call stacks together: ([\d.]+) MiB\] (\d+)", prof[-1])
        self.assertIsNotNone(left, prof[-1])
        self.assertGreaterEqual(int(left.group(1)), STACKS - CAP)
        self.assertEqual(int(left.group(3)), counts[-1])

        with open(os.path.join(out, "peak-memory.svg"), encoding="utf-8") as f:
            svg = f.read()
        headline = float(re.search(r">Peak tracked memory usage \(([\d.]+) MiB\)</text>", svg).group(1))
        root = float(re.search(r"<title>all \(([\d.]+) MiB, 100.00%\)", svg).group(1))
        self.assertAlmostEqual(root, headline, delta=0.06)
        with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn(f"These graphs show the largest {CAP} call stacks one by one.", page)


if __name__ == "__main__":
    unittest.main()
