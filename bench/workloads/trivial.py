"""Next to nothing: what is left is the fixed cost of profiling and of writing the report
(targets for the report step: at most 16 MiB more peak RSS and 0.1 s)."""

if __name__ == "__main__":
    print(sum(range(1000)))
