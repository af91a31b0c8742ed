"""Runs a workload script in this process ("inline") or in a child forked from
it ("fork"), and prints the wall time of the workload alone, as the parent saw
it for a fork (the child's exit, and so its drain to the parent, included)."""

import os
import runpy
import sys
import time

if __name__ == "__main__":
    how, script = sys.argv[1], sys.argv[2]
    start = time.perf_counter()
    if how == "inline":
        runpy.run_path(script, run_name="__main__")
    else:
        pid = os.fork()
        if pid == 0:
            runpy.run_path(script, run_name="__main__")
            sys.exit(0)  # the interpreter's exit hooks run, as a worker's do
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("forked workload failed")
    print("workload_s %.6f" % (time.perf_counter() - start))
