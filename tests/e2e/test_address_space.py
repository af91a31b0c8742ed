"""The address space the profiler adds to a program: its threads run on small
stacks and take no allocator arena of their own, so a program held to its
plain size plus a margin by RLIMIT_AS (a common guard in services and test
runners) runs profiled exactly as it runs plainly, report included."""

import json
import os
import resource
import shutil
import subprocess
import tempfile
import textwrap
import unittest

from brennovar_testlib import PYTHON, PYTHON_PACKAGE_DIR, clean_env, require_library

MiB = 1 << 20

PROGRAM = textwrap.dedent("""\
    import hashlib, sys

    def vmsize():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    print("VMSIZE", vmsize(), file=sys.stderr, flush=True)

    def work():
        digest = hashlib.sha256()
        for round in range(10):
            # About 64 MiB live: two thirds of the margin.
            blocks = [bytes([round % 251]) * (1000 + 7 * i) for i in range(2000)]
            big = bytearray(48 << 20)
            big[::4096] = b"x" * len(big[::4096])
            digest.update(b"".join(blocks[::50]))
            digest.update(big[:4096])
            del blocks, big
        return digest.hexdigest()

    print("digest", work())
    try:
        bytearray(1 << 40)
    except MemoryError:
        print("refused as plainly")
    """)


class AddressSpace(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-as-")
        self.path = os.path.join(self.tmp, "prog.py")
        with open(self.path, "w") as f:
            f.write(PROGRAM)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_program(self, profiled, limit=None):
        env = clean_env(TMPDIR=self.tmp, BRENNOVAR_OUTPUT_PATH=os.path.join(self.tmp, "report"))
        command = [PYTHON, self.path]
        if profiled:
            env["PYTHONPATH"] = PYTHON_PACKAGE_DIR
            command = [PYTHON, "-m", "brennovar", "run", self.path]

        def held():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300, preexec_fn=held)
        vmsize = [int(l.split()[1]) for l in result.stderr.splitlines() if l.startswith("VMSIZE ")]
        return result, vmsize[0] if vmsize else None

    def test_held_to_plain_size_plus_margin(self):
        plain, plain_vmsize = self.run_program(False)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        unheld, profiled_vmsize = self.run_program(True)
        self.assertEqual(unheld.returncode, 0, unheld.stderr)
        # At start, with the profiler's threads running.
        self.assertLessEqual(profiled_vmsize - plain_vmsize, 64 * MiB)

        limit = plain_vmsize + 96 * MiB

        held_plain, _ = self.run_program(False, limit)
        self.assertEqual(held_plain.returncode, 0, held_plain.stderr)
        profiled, _ = self.run_program(True, limit)
        self.assertEqual(profiled.returncode, 0, profiled.stderr)
        with open(os.path.join(self.tmp, "report", "report.json")) as f:
            self.assertGreater(json.load(f)["peak_memory_kb"], 8 * 1024)
        self.assertEqual(profiled.stdout, held_plain.stdout)
        self.assertIn("refused as plainly", profiled.stdout)


if __name__ == "__main__":
    unittest.main()
