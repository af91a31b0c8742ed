"""Children refused because another process took the socket's name once the
top-level program had closed every descriptor: they run as plainly, and the
report counts them with their cause, on the page too."""

import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

from brennovar_testlib import PYTHON, PYTHON_PACKAGE_DIR, clean_env, require_library

# Binds the name as soon as it is free, says so, then (asked to) makes the
# top-level's tally of refused children huge and writes records past it, and
# lets go when its input ends.
SQUATTER = r'''
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
while True:
    try:
        s.bind("\0" + sys.argv[1][1:])
        break
    except OSError:
        pass
s.listen(64)
os.write(1, b"bound\n")
if sys.stdin.readline() == "grow\n":
    fd = os.open("/proc/%s/fd/%s" % (sys.argv[2], sys.stdin.readline().strip()), os.O_WRONLY | os.O_APPEND)
    os.ftruncate(fd, 1 << 30)
    os.write(fd, (os.getpid() & 0xffffffff).to_bytes(4, "little") + (1).to_bytes(4, "little"))
    os.close(fd)
    os.write(1, b"grown\n")
sys.stdin.read()
'''

PROGRAM = """
import os, select, subprocess, sys
SQUATTER = %r
grow = sys.argv[1] == "grow"
squatter = subprocess.Popen([sys.executable, "-I", "-c", SQUATTER, os.environ["__BRENNOVAR_IPC_DIRECTORY"],
                             str(os.getpid())], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
keep = sorted({squatter.stdin.fileno(), squatter.stdout.fileno()})

def tally():
    for n in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + n) == "/memfd:brennovar-unprofiled (deleted)":
                return n
        except OSError:
            pass

# Every descriptor but the squatter's pipes, the profiler's socket among them,
# until the squatter takes the name before the profiler opens it again.
while True:
    low = 3
    for k in keep + [65536]:
        os.closerange(low, k)
        low = k + 1
    if select.select([squatter.stdout], [], [], 1.0)[0]:
        break
assert squatter.stdout.readline() == b"bound\\n"
# The profiler has found its name taken.
while tally() is None:
    select.select([], [], [], 0.01)

def child_holds():
    return bytearray(20 << 20)

pid = os.fork()
if pid == 0:
    held = child_holds()
    sys.exit(0)
print("fork child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
subprocess.run([sys.executable, "-c", "print('subprocess child', len(bytearray(20 << 20)) >> 20, flush=True)"],
               check=True)
os.system(sys.executable + " -c \\"print('shell child', len(bytearray(20 << 20)) >> 20, flush=True)\\"")
if grow:
    squatter.stdin.write(b"grow\\n" + tally().encode() + b"\\n")
    squatter.stdin.flush()
    assert squatter.stdout.readline() == b"grown\\n"
squatter.stdin.close()
squatter.wait()
""" % SQUATTER


class TakenName(unittest.TestCase):
    def setUp(self):
        require_library(self)

    def test_children_refused_at_a_taken_name_are_counted(self):
        for case in ("squatter", "grow"):
            with self.subTest(case):
                work = tempfile.mkdtemp(prefix="brennovar-taken-")
                self.addCleanup(shutil.rmtree, work, True)
                tmp = os.path.join(work, "tmp")
                os.mkdir(tmp)
                path = os.path.join(work, "program.py")
                with open(path, "w") as f:
                    f.write(textwrap.dedent(PROGRAM))
                output = os.path.join(work, "report")
                env = clean_env(PYTHONPATH=PYTHON_PACKAGE_DIR, BRENNOVAR_OUTPUT_PATH=output, TMPDIR=tmp)
                result = subprocess.run([PYTHON, "-m", "brennovar", "run", path, case], env=env, cwd=work,
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), ["fork child 0", "subprocess child 20", "shell child 20"],
                                 result.stderr)
                # Each refused child says so once; the top-level process says once that it lost its name.
                self.assertEqual(result.stderr.count("Refused to connect to the socket @brennovar-"), 3,
                                 result.stderr)
                self.assertEqual(result.stderr.count("not by the top-level profiled process"), 3, result.stderr)
                self.assertEqual(result.stderr.count("further children run unprofiled"), 1, result.stderr)
                with open(os.path.join(output, "report.json")) as f:
                    report = json.load(f)
                # The squatter's records past what is read are not counted; nor is anything it grew the file to.
                self.assertEqual(report.get("unprofiled_processes"), 3, report)
                self.assertEqual(report["unprofiled_causes"], {"name_taken": 3}, report)
                with open(os.path.join(output, "index.html")) as f:
                    page = f.read()
                self.assertIn("3 processes ran unprofiled: 3 because another process took the socket&#x27;s name",
                              page)
                self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
