"""The memory peak end to end: a real profiled program holds 100 MiB in one
function and a 60 MiB anonymous mapping in another, frees the first and then
allocates 10 MiB elsewhere. The peak is the 160 MiB moment, with its own
snapshot of call stacks, not the state at the end."""

import json
import math
import os
import textwrap
import unittest

from brennovar_testlib import ProfiledCase, clean_env, peak_leaves, run_python

MiB = 1024 * 1024

PROGRAM = textwrap.dedent("""\
    import mmap


    def hold_heap():
        return bytearray(100 * 1024 * 1024)


    def hold_mapping():
        return mmap.mmap(-1, 60 * 1024 * 1024)


    def after_peak():
        return bytearray(10 * 1024 * 1024)


    def main():
        heap = hold_heap()
        mapping = hold_mapping()
        del heap
        late = after_peak()
        mapping.close()
        return len(late)
    """)
LINE_HEAP = "prog.py:5 (hold_heap)"
LINE_MAPPING = "prog.py:9 (hold_mapping)"
LINE_LATE = "prog.py:13 (after_peak)"


class TrackerPeak(ProfiledCase):
    tmp_prefix = "brennovar-peak-"

    def assert_about_160_mib(self, peak_kb):
        # The interpreter holds a little of its own besides.
        self.assertGreaterEqual(peak_kb, 160 * 1024)
        self.assertLess(peak_kb, 168 * 1024)

    def test_peak_snapshot_names_the_two_lines(self):
        result, out = self.profile_source(PROGRAM + "\nprint('done', main())\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("done 10485760", result.stdout)
        with open(os.path.join(out, "report.json")) as f:
            self.assert_about_160_mib(json.load(f)["peak_memory_kb"])

        by_frame = peak_leaves(out)
        heap = sum(v for k, v in by_frame.items() if k.endswith(LINE_HEAP))
        mapping = sum(v for k, v in by_frame.items() if k.endswith(LINE_MAPPING))
        # A request of 100 MiB is charged exactly its size (and the byte past the end a bytearray keeps).
        self.assertGreaterEqual(heap, 100 * MiB, by_frame)
        self.assertLessEqual(heap, 100 * MiB + 64, by_frame)
        # Mappings are recorded with their exact length.
        self.assertEqual(mapping, 60 * MiB, by_frame)
        # The block made after the peak is not in the peak's snapshot.
        self.assertFalse([k for k in by_frame if k.endswith(LINE_LATE)], by_frame)

    def test_job_status_reports_the_peak_not_the_present(self):
        result = run_python(PROGRAM + textwrap.dedent("""
            initialize()
            _jobs.start_job("peak")
            main()
            status = _jobs.job_status()
            print("peak_kb", status["peak_memory_kb"])
            _jobs.finish_job()
            """), env=clean_env(BRENNOVAR_NO_REPORT="1", TMPDIR=self.tmp))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [l for l in result.stdout.splitlines() if l.startswith("peak_kb ")]
        self.assertEqual(len(lines), 1, result.stdout)
        self.assert_about_160_mib(int(lines[0].split()[1]))

    def test_many_short_threads_are_sampled_in_proportion(self):
        # Each thread keeps half a MiB and ends: each block holds a sample point
        # with the chance p = 1 - e^(-1/2) and is then charged half a MiB / p, so
        # together they show 150 MiB at one line, within five standard deviations.
        result, out = self.profile_source(THREADS_PROGRAM)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("kept 300", result.stdout)
        p = -math.expm1(-0.5)
        spread = 5 * 0.5 * MiB * math.sqrt(300 * (1 - p) / p)
        at_line = sum(count for leaf, count in peak_leaves(out).items() if leaf.endswith(LINE_TASK))
        self.assertLessEqual(abs(at_line - 150 * MiB), spread)
        with open(os.path.join(out, "report.json")) as f:
            peak_kb = json.load(f)["peak_memory_kb"]
        # The interpreter holds a few MiB of its own besides.
        self.assertGreaterEqual(peak_kb * 1024, at_line)
        self.assertLess(peak_kb * 1024, at_line + 8 * MiB)


THREADS_PROGRAM = textwrap.dedent("""\
    import threading

    kept = []


    def task():
        kept.append(bytearray(512 * 1024))


    threads = [threading.Thread(target=task) for _ in range(300)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("kept", len(kept))
    """)
LINE_TASK = "prog.py:7 (task)"


if __name__ == "__main__":
    unittest.main()
