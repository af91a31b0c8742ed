"""JSON round trips whose results are dropped at once: 2,000 small dicts
(a 145 KB text, above the C library's first mapping threshold) dumped and
loaded again, so every pass makes and frees large temporaries."""

import json
import sys


def loop(passes):
    d = [{"key%d" % j: "value %d %d" % (i, j) for j in range(3)} for i in range(2000)]
    for _ in range(passes):
        json.loads(json.dumps(d))


if __name__ == "__main__":
    loop(int(sys.argv[1]) if len(sys.argv) > 1 else 500)
