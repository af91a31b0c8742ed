"""Programs that used to break a report: file and function names holding the
frame and line separators, and anonymous mappings resized with mremap."""

import json
import os
import shutil
import tempfile
import textwrap
import unittest

from brennovar_testlib import clean_env, require_library, run_profiled_script

MiB = 1024 * 1024
NAME_SEMICOLON = "\ufe54"
NAME_LINE_FEED = "\u240a"


def read_prof(path):
    """The folded lines of a .prof file as (frames, count); every line must be one stack."""
    stacks = []
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    for line in text.split("\n"):
        if not line:
            continue
        stack, count = line.rsplit(" ", 1)
        stacks.append((stack.split(";"), int(count)))
    return stacks


class HostileInputs(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-hostile-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_script(self, directory, source):
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "app.py")
        with open(path, "w") as f:
            f.write(textwrap.dedent(source))
        out = os.path.join(self.tmp, "report")
        result = run_profiled_script(path, env=clean_env(BRENNOVAR_OUTPUT_PATH=out, TMPDIR=self.tmp), timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(out, "index.html")), "no report was written")
        return out

    def test_separators_in_names_keep_one_frame_and_one_line(self):
        out = self.run_script(os.path.join(self.tmp, "run;v2"), """\
            def hold():
                return bytearray(40 * 1024 * 1024)


            hold.__code__ = hold.__code__.replace(co_name="f\\n999")
            kept = hold()
            print("held", len(kept))
            """)
        stacks = read_prof(os.path.join(out, "peak-memory.prof"))
        leaf = "f" + NAME_LINE_FEED + "999"
        held = [(frames, count) for frames, count in stacks if frames[-1].endswith("(" + leaf + ")")]
        self.assertEqual(len(held), 1, stacks)
        frames, count = held[0]
        self.assertGreaterEqual(count, 40 * MiB)
        self.assertIn("run" + NAME_SEMICOLON + "v2", frames[-1])
        # Right under the module's frame: nothing split off, no frame of its own for "999".
        self.assertTrue(frames[-2].endswith("app.py:6 (<module>)"), frames)
        self.assertFalse([f for frames, _ in stacks for f in frames if f.startswith("999")], stacks)
        # The SVG shows the same names: the stand-ins are not turned back.
        with open(os.path.join(out, "peak-memory.svg"), encoding="utf-8") as f:
            svg = f.read()
        self.assertIn(leaf, svg)
        self.assertIn("run" + NAME_SEMICOLON + "v2", svg)

    def test_resized_mappings_count_at_their_real_size(self):
        # Correct accounting peaks at 200 MiB while the grown map lives. Missing the growth would
        # put the peak later; keeping the shrunk map at 160 MiB would make it 260 MiB.
        out = self.run_script(os.path.join(self.tmp, "maps"), """\
            import mmap

            MiB = 1024 * 1024


            def grow():
                m = mmap.mmap(-1, 16 * MiB)
                m.resize(200 * MiB)
                return m


            def shrink():
                m = mmap.mmap(-1, 160 * MiB)
                m.resize(40 * MiB)
                return m


            def late():
                return bytearray(100 * MiB)


            grown = grow()
            grown.close()
            shrunk = shrink()
            block = late()
            print("sizes", len(shrunk), len(block))
            """)
        with open(os.path.join(out, "report.json")) as f:
            peak_kb = json.load(f)["peak_memory_kb"]
        self.assertGreaterEqual(peak_kb, 200 * 1024)
        self.assertLess(peak_kb, 208 * 1024)
        by_leaf = {}
        for frames, count in read_prof(os.path.join(out, "peak-memory.prof")):
            by_leaf[frames[-1]] = by_leaf.get(frames[-1], 0) + count
        grown = sum(v for k, v in by_leaf.items() if k.endswith("app.py:8 (grow)"))
        self.assertEqual(grown, 200 * MiB, by_leaf)


if __name__ == "__main__":
    unittest.main()
