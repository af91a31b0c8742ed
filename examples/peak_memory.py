"""A small program with a clear memory peak: two buffers held at once."""

import time


def load_table():
    # About 100 MiB, freed before the program ends.
    return bytearray(100 * 1024 * 1024)


def build_index():
    return [bytes(64 * 1024) for _ in range(960)]  # about 60 MiB


def main():
    table = load_table()
    index = build_index()
    time.sleep(0.1)
    del table
    summary = bytearray(10 * 1024 * 1024)
    print("done", len(index), len(summary))


if __name__ == "__main__":
    main()
