"""A tree of about 2,000 processes, profiled and plain: the top-level
process's memory while it runs and while it writes the report of the whole
tree, the report's size and the time from the program's end to the exit.

    bench/process_tree.py [CHILDREN] [WAVE]

The program starts CHILDREN (default 2000) short `python -c` children, WAVE
(default 50) at a time, and waits for each wave. Standard library only;
prints the Markdown table rows of bench/thread_scale.py."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thread_scale  # noqa: E402

CHILD = "import time; x = [bytearray(65536) for _ in range(64)]; sum(range(300000)); time.sleep(0.05)"

thread_scale.PROGRAMS["tree"] = f'''
    import subprocess, sys
    CHILDREN, WAVE = int(CHILDREN_ARG), int(WAVE_ARG)
    started = 0
    while started < CHILDREN:
        n = min(WAVE, CHILDREN - started)
        wave = [subprocess.Popen([sys.executable, "-c", {CHILD!r}]) for _ in range(n)]
        for p in wave:
            if p.wait() != 0:
                raise SystemExit("a child failed")
        started += n
'''


def main():
    children = sys.argv[1] if len(sys.argv) > 1 else "2000"
    wave = sys.argv[2] if len(sys.argv) > 2 else "50"
    thread_scale.PROGRAMS["tree"] = (f"\n    CHILDREN_ARG, WAVE_ARG = {children}, {wave}" +
                                     thread_scale.PROGRAMS["tree"])
    sys.argv = [sys.argv[0], "tree", "1"]
    thread_scale.main()


if __name__ == "__main__":
    main()
