"""Many short-lived small objects: the allocator's unsampled fast path."""


def churn(rounds):
    total = 0
    for i in range(rounds):
        record = {"id": i, "name": "item-%d" % i, "tags": [i, i + 1, i + 2], "pair": (i, str(i))}
        words = [record["name"] + str(k) for k in range(8)]
        total += len("".join(words)) + len(record)
    return total


def build_tree(depth):
    if depth == 0:
        return []
    return [build_tree(depth - 1), build_tree(depth - 1)]


if __name__ == "__main__":
    churn(450_000)
    for _ in range(12):
        build_tree(15)
