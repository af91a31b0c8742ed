"""Large buffers and anonymous mappings: the sampled path and every release of 16 KiB or more."""

import mmap


def buffers(rounds):
    kept = []
    for i in range(rounds):
        size = (64 << 10) * (1 + i % 40)  # 64 KiB .. 2.5 MiB
        b = bytearray(size)
        b[0] = 1
        kept.append(b)
        if len(kept) > 32:
            kept.pop(0)
        data = bytes(b[: size // 2])
        kept[-1] = data
    return len(kept)


def mappings(rounds):
    for i in range(rounds):
        m = mmap.mmap(-1, (1 + i % 16) << 20)
        m[0] = 1
        m.close()


if __name__ == "__main__":
    buffers(2_500)
    mappings(1_500)
