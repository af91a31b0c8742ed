"""Forked children that exec at once, in a loop: subprocess with a preexec_fn,
and a hand-written fork + closerange + exec. Prints the mean wall time per
child of each, the mean CPU time (this process and its children) in
milliseconds, and the page faults per child: on a loaded machine the wall
time mostly measures the queue."""

import os
import resource
import subprocess
import sys
import time

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 100
TRUE = "/bin/true"


def preexec():
    pass


def faults():
    """Page faults of this process and its children: on a virtual machine each
    costs tens of microseconds, and unlike time they do not depend on load."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_minflt + own.ru_majflt + children.ru_minflt + children.ru_majflt


def cpu_seconds():
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def with_preexec_fn():
    subprocess.run([TRUE], preexec_fn=preexec, check=True)


def fork_closerange_exec():
    pid = os.fork()
    if pid == 0:
        try:
            os.closerange(3, 65536)
            os.execv(TRUE, [TRUE])
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status


if __name__ == "__main__":
    for name, call in (("preexec_fn_ms", with_preexec_fn), ("closerange_exec_ms", fork_closerange_exec)):
        call()  # warm: imports, first page faults
        start, cpu, faulted = time.perf_counter(), cpu_seconds(), faults()
        for _ in range(COUNT):
            call()
        print("%s %.4f" % (name, (time.perf_counter() - start) * 1000 / COUNT))
        print("%s_cpu %.4f" % (name, (cpu_seconds() - cpu) * 1000 / COUNT))
        print("%s_faults %.1f" % (name, (faults() - faulted) / COUNT))
