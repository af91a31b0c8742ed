"""os.fork + os._exit + waitpid in a loop; prints the mean time per fork."""

import os
import sys
import time

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 200

if __name__ == "__main__":
    start = time.perf_counter()
    for _ in range(COUNT):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    print("per_fork_ms %.4f" % ((time.perf_counter() - start) * 1000 / COUNT))
