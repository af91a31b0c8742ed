"""Call-heavy workload: deep recursion and many small Python calls, so that
the frame evaluator's per-call cost dominates."""

import sys


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def deep(n):
    return 0 if n == 0 else 1 + deep(n - 1)


class Vector:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def add(self, other):
        return Vector(self.x + other.x, self.y + other.y)

    def norm1(self):
        return abs(self.x) + abs(self.y)


def small(a, b=1, *, c=2):
    return a + b + c


def pipeline(n):
    squares = (i * i for i in range(n))
    evens = (s for s in squares if s % 2 == 0)
    return sum(small(e) for e in evens)


def closures(n):
    def make(k):
        return lambda x: x + k

    fs = [make(k) for k in range(10)]
    total = 0
    for i in range(n):
        total += fs[i % 10](i)
    return total


def main():
    sys.setrecursionlimit(5000)
    total = fib(27)
    for _ in range(1000):
        total += deep(1500)
    v = Vector(0, 0)
    one = Vector(1, -1)
    for _ in range(1_000_000):
        v = v.add(one)
    total += v.norm1()
    total += pipeline(1_400_000)
    total += closures(1_400_000)
    print(total)


if __name__ == "__main__":
    main()
