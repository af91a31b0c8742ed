"""Four threads that allocate small and large objects at once."""

import threading


def work(seed, rounds, out):
    total = 0
    keep = []
    for i in range(rounds):
        d = {"k": seed + i, "v": [i] * 4, "s": "x" * (i % 64)}
        total += len(d["s"])
        if i % 200 == 0:
            keep.append(bytearray(256 << 10))
            if len(keep) > 8:
                keep.pop(0)
    out.append(total)


if __name__ == "__main__":
    out = []
    threads = [threading.Thread(target=work, args=(n, 1_000_000, out)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
