import os, random, sys, threading, time
sys.setrecursionlimit(5000)
SECONDS = 60 * float(os.environ.get("BENCH_SCALE", "1"))
end = time.monotonic() + SECONDS
def a(n, r):
    return b(n - 1, r) if n > 0 else leaf(r)
def b(n, r):
    return (a if r.random() < 0.5 else c)(n - 1, r) if n > 0 else leaf(r)
def c(n, r):
    return a(n - 1, r) if n > 0 else leaf(r)
def leaf(r):
    x = 0
    for i in range(2000):
        x += i
    return x
def work(seed):
    r = random.Random(seed)
    while time.monotonic() < end:
        a(850 + r.randrange(50), r)
threading.stack_size(64 * 1024 * 1024)
workers = [threading.Thread(target=work, args=(i,)) for i in range(4)]
for w in workers:
    w.start()
for w in workers:
    w.join()
