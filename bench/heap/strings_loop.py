"""Strings of 200 to 500 KiB built and dropped: each is joined from pieces,
used once and released before the next one."""

import sys


def loop(passes):
    piece = "x" * 1000
    total = 0
    for i in range(passes):
        s = piece * (200 + (i * 37) % 301)
        total += len(s.upper())
    return total


if __name__ == "__main__":
    loop(int(sys.argv[1]) if len(sys.argv) > 1 else 2_000)
