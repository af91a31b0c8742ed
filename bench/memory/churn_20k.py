"""Heap churn: 10 M allocations and releases of 20 KiB blocks, none kept."""

import sys


def churn(n):
    for _ in range(n):
        bytearray(20 << 10)


if __name__ == "__main__":
    churn(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000)
