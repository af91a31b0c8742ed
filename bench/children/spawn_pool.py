"""A spawn Pool(8) running a short CPU task; prints the time from creating the
pool to its workers' end."""
import multiprocessing
import sys
import time


def task(n):
    total = 0
    for i in range(n):
        total += i * i
    return total


if __name__ == "__main__":
    tasks = int(sys.argv[1])
    start = time.perf_counter()
    with multiprocessing.get_context("spawn").Pool(8) as pool:
        pool.map(task, [20000] * tasks)
        pool.close()
        pool.join()
    print("pool_s {:.6f}".format(time.perf_counter() - start))
