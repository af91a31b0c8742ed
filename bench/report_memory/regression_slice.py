"""A slice of the interpreter's own regression suite, run in this process."""

import sys
from test import libregrtest

if __name__ == "__main__":
    sys.argv = ["regrtest", "-q", "test_json", "test_bisect", "test_heapq", "test_textwrap", "test_difflib",
                "test_string", "test_fractions"]
    libregrtest.main()
