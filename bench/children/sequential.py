"""Starts N `python3.10 -c pass` children one after another; prints the time."""
import subprocess
import sys
import time

count = int(sys.argv[1])
start = time.perf_counter()
for _ in range(count):
    subprocess.run([sys.executable, "-c", "pass"], check=True)
print("children_s {:.6f}".format(time.perf_counter() - start))
