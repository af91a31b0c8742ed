"""Real multi-process programs whose processes start in unusual ways
(sub-interpreters, exec of itself, another python3 first on PATH, a copied
environment, start-up diagnostics): each runs through the launcher and
plainly, with the same status and output, and the report covers the
process that should be profiled."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import time
import unittest

from brennovar_testlib import PYTHON, PYTHON_PACKAGE_DIR, clean_env, prof_bytes, require_library, run_profiled_script

# Each program prints only what must match the plain run; the function named
# holds 30 MiB in the process the case is about, so the report shows it.
HOLD = textwrap.dedent("""
    def {name}():
        return bytearray(30 * 1024 * 1024)
""")

CASES = {
    # Creating a sub-interpreter used to start the whole process again, for ever.
    "sub-interpreters": ("""
        import subprocess, sys
        CODE = "import _xxsubinterpreters as s, _testcapi\\n" \\
               "i = s.create(); s.run_string(i, 'print(1 + 1)'); s.destroy(i)\\n" \\
               "_testcapi.run_in_subinterp('print(2 + 2)')\\n"
        exec(CODE)
        sys.stdout.flush()
        subprocess.run([sys.executable, "-c", CODE + HOLD + "kept = held_after_subinterpreters()\\nprint('child done')"],
                       check=True, timeout=100)
        print("done")
    """, "held_after_subinterpreters"),
    # The top-level process and a child each exec themselves once; every image
    # runs the program once, and the top-level's new image writes the report.
    "exec of itself": ("""
        import os, subprocess, sys
        image = sys.argv[1] if len(sys.argv) > 1 else "first"
        print(image, flush=True)
        if image == "first":
            os.execv(sys.executable, [sys.executable, __file__, "second"])
        if image == "second":
            kept = held_by_new_image()
            subprocess.run([sys.executable, __file__, "child"], check=True, timeout=100)
        elif image == "child":
            os.execv(sys.executable, [sys.executable, __file__, "child again"])
        else:
            kept = held_by_new_image()
    """, "held_by_new_image"),
    # argv[0] "python3" finds another interpreter on PATH first; the child must
    # stay the interpreter it was started as, and keep no preload.
    "another python3 on PATH": ("""
        import os, subprocess, sys
        fake = os.path.join(os.getcwd(), "fakebin")
        os.mkdir(fake)
        with open(os.path.join(fake, "python3"), "w") as f:
            f.write("#!/bin/sh\\necho not this interpreter; exit 7\\n")
        os.chmod(os.path.join(fake, "python3"), 0o755)
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ.get("PATH", ""))
        code = HOLD + "kept = held_by_path_child()\\nimport os, sys\\n" \\
               "print(sys.version_info[:2], os.environ.get('LD_PRELOAD'), flush=True)"
        result = subprocess.run(["python3", "-c", code], executable=sys.executable, env=env, timeout=100)
        print("status", result.returncode, flush=True)
        # The same from an exec, which starts the child again from its site customisation.
        again = "import os, sys; os.execve(sys.executable, ['python3', '-c', sys.argv[1]], os.environ)"
        result = subprocess.run([sys.executable, "-c", again, code], env=env, timeout=100)
        print("status", result.returncode)
    """, "held_by_path_child"),
    "env=dict(os.environ, ...)": ("""
        import os, subprocess, sys
        code = HOLD + "kept = held_by_copied_environment()\\nimport os\\nprint(os.environ['EXTRA'])"
        subprocess.run([sys.executable, "-c", code], env=dict(os.environ, EXTRA="extra"), check=True, timeout=100)
    """, "held_by_copied_environment"),
    # Diagnostics of interpreter start-up appear once per start the user made.
    "start-up diagnostics": ("""
        import shlex, subprocess, sys
        code = HOLD + "kept = held_by_verbose_child()"
        for flag, shell in ((["-X", "importtime"], False), (["-v"], False), (["-X", "importtime"], True)):
            # Through a shell the child starts again from its site customisation.
            command = [sys.executable, *flag, "-c", code]
            result = subprocess.run(shlex.join(command) if shell else command, shell=shell, capture_output=True,
                                    text=True, timeout=100)
            lines = result.stderr.splitlines()
            print(flag, result.returncode,
                  sum(line.endswith("| encodings") or line.startswith("import 'encodings'") for line in lines),
                  sum(line.endswith("| site") or line.startswith("import 'site'") for line in lines))
    """, "held_by_verbose_child"),
}


class TreeStarts(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-starts-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_case(self, name, source, profiled):
        workdir = os.path.join(self.tmp, name.replace(" ", "_").replace("/", "") + ("-p" if profiled else "-q"))
        tmpdir = os.path.join(workdir, "tmp")
        os.makedirs(tmpdir)
        path = os.path.join(workdir, "program.py")
        with open(path, "w") as f:
            f.write("HOLD = {!r}\n".format(HOLD) + HOLD.format(name=source[1]) +
                    textwrap.dedent(source[0]).replace("HOLD +", "HOLD.format(name={!r}) +".format(source[1])))
        report = os.path.join(workdir, "report")
        env = clean_env(TMPDIR=tmpdir, BRENNOVAR_OUTPUT_PATH=report, BRENNOVAR_SERVER="http://127.0.0.1:9")
        if profiled:
            result = run_profiled_script(path, env=env, timeout=300, cwd=workdir)
        else:
            result = subprocess.run([PYTHON, path], env=env, cwd=workdir, capture_output=True, text=True,
                                    timeout=300)
        return result, report, tmpdir

    def test_programs_run_as_plainly_and_are_profiled(self):
        for name, source in CASES.items():
            with self.subTest(name):
                plain, _, _ = self.run_case(name, source, False)
                result, report, tmpdir = self.run_case(name, source, True)
                details = "stdout:\n%s\nstderr:\n%s" % (result.stdout, result.stderr[-4000:])
                self.assertEqual(plain.returncode, 0, plain.stderr[-3000:])
                self.assertEqual((result.returncode, result.stdout), (plain.returncode, plain.stdout), details)
                self.assertEqual(result.stderr.count("=brennovar= Report written to"), 1, details)
                self.assertNotIn("=Brennovar=", result.stderr, details)
                self.assertNotIn("failed", result.stderr, details)
                with open(os.path.join(report, "report.json")) as f:
                    self.assertGreaterEqual(json.load(f)["peak_memory_kb"], 30 * 1024)
                with open(os.path.join(report, "peak-memory.prof")) as f:
                    self.assertIn("(%s)" % source[1], f.read())
                self.assertEqual(os.listdir(tmpdir), [])



# Every process appends what it saw to seen.txt; the lines must match the plain
# run's. A process named in "registered" must have reported to the top-level
# process (its function reached the trace); "held" is a function and the MiB it
# holds at the peak. Each case has its own time limit, in seconds.
SHOW = """
import os, sys
name = sys.argv[1]
exec("def %s():\\n    return bytearray(8 << 20)\\n" % name)
kept = globals()[name]()
try:
    import mod
    where = mod.WHERE
except ImportError:
    where = None
line = "%s %s %s %s\\n" % (name, os.environ.get("PYTHONPATH"), [p.replace(os.getcwd(), ".") for p in sys.path[:3]], where)
with open("seen.txt", "a") as f:
    f.write(line)
"""

ENVIRONMENT_CHILD = """
import multiprocessing, os, subprocess, sys
exe = sys.executable

def held_in_spawn_pool_worker(n):
    kept = bytearray(8 << 20)
    import mod
    return n, os.environ.get("PYTHONPATH"), mod.WHERE

if __name__ == "__main__":
    os.system(exe + " show.py kept_a_through_shell")
    os.system("PYTHONPATH=B:$PYTHONPATH " + exe + " show.py prepended_by_shell")
    os.system("PYTHONPATH=$PYTHONPATH:B " + exe + " show.py appended_by_shell")
    os.system("unset PYTHONPATH; " + exe + " show.py unset_by_shell")
    subprocess.run([exe, "show.py", "replaced_by_subprocess"], env=dict(os.environ, PYTHONPATH="B"), check=True)
    pid = os.posix_spawn(exe, [exe, "show.py", "posix_spawned"], dict(os.environ, PYTHONPATH="B"))
    os.waitpid(pid, 0)
    pid = os.fork()
    if pid == 0:
        os.execve(exe, [exe, "show.py", "execve_replaced"], dict(os.environ, PYTHONPATH="B"))
    os.waitpid(pid, 0)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        answers = pool.map(held_in_spawn_pool_worker, [1, 2])
    with open("seen.txt", "a") as f:
        f.write("pool %s\\n" % answers)
"""

# Closes every descriptor but `keep`, then holds 30 MiB in `name`.
CLOSING = """
import os, sys
def close_and_hold(name, keep=-1):
    os.closerange(3, keep if keep > 2 else 65536)
    if keep > 2:
        os.closerange(keep + 1, 65536)
    exec("def %s():\\n    return [bytearray(1 << 20) for _ in range(30)]\\n" % name, globals())
    kept = globals()[name]()
    with open("seen.txt", "a") as f:
        f.write("%s held\\n" % name)
    return kept
"""

CHILD_CASES = {
    "PYTHONPATH replaced, then prepended, appended and unset on the way": (f"""
        import os, subprocess, sys
        for d in ("A", "B"):
            os.makedirs(d)
            with open(os.path.join(d, "mod.py"), "w") as f:
                f.write("WHERE = %r\\n" % d)
        with open("show.py", "w") as f:
            f.write({SHOW!r})
        with open("child.py", "w") as f:
            f.write({ENVIRONMENT_CHILD!r})
        subprocess.run([sys.executable, "show.py", "top_level"], check=True)
        subprocess.run([sys.executable, "child.py"], env=dict(os.environ, PYTHONPATH="A"), check=True)
    """, {"registered": ["kept_a_through_shell", "prepended_by_shell", "appended_by_shell", "unset_by_shell",
                         "replaced_by_subprocess", "posix_spawned", "execve_replaced", "held_in_spawn_pool_worker"]},
        180),
    "a fork child that closes its descriptors": (CLOSING + textwrap.dedent("""
        pid = os.fork()
        if pid == 0:
            kept = close_and_hold("held_by_closing_fork_child")
            os._exit(0)
        os.waitpid(pid, 0)
    """), {"held": ("held_by_closing_fork_child", 30)}, 60),
    "a spawn child that closes its descriptors": (CLOSING + textwrap.dedent("""
        import subprocess
        if len(sys.argv) > 1:
            kept = close_and_hold("held_by_closing_spawn_child")
        else:
            subprocess.run([sys.executable, __file__, "child"], check=True)
    """), {"held": ("held_by_closing_spawn_child", 30)}, 60),
    "a daemon that closes its descriptors": (CLOSING + textwrap.dedent("""
        done, tell = os.pipe()
        if os.fork() == 0:
            os.setsid()
            if os.fork() == 0:
                kept = close_and_hold("held_by_closing_daemon", keep=tell)
                os.write(tell, b"x")
            os._exit(0)
        os.close(tell)
        os.read(done, 1)
    """), {"held": ("held_by_closing_daemon", 30)}, 60),
    # Each child closes everything at once, while its start may still be connecting.
    "20 forked children closing everything at once, five times": ("""
        import os, sys
        for round in range(5):
            pids = []
            for n in range(20):
                pid = os.fork()
                if pid == 0:
                    os.closerange(3, 65536)
                    held = [bytearray(64 << 10) for _ in range(16)]
                    os._exit(0) if n % 2 else sys.exit(0)
                pids.append(pid)
            # Those that end through sys.exit report whatever they did; one that ends at
            # once through os._exit may end before its start had anything to send.
            with open("children.txt", "a") as f:
                f.write("".join("%d\\n" % p for p in pids[::2]))
            statuses = {os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids}
            with open("seen.txt", "a") as f:
                f.write("round %d %s\\n" % (round, statuses))
    """, {"every_child_reported": True}, 180),
    # A Python process started once the top-level process has ended runs
    # unprofiled and says nothing; what it printed is passed on by its parent.
    "a grandchild started after the top-level process ended": ("""
        import os, subprocess, sys
        if len(sys.argv) > 1:
            while os.getppid() == int(sys.argv[1]):
                os.read(0, 1)  # the top-level process's end closes the pipe
            late = subprocess.run([sys.executable, "-c", "print('late child ran')"], capture_output=True, text=True)
            with open("seen.txt", "a") as f:
                f.write("late %r %r %d\\n" % (late.stdout, late.stderr, late.returncode))
        else:
            read, write = os.pipe()
            subprocess.Popen([sys.executable, __file__, str(os.getpid())], stdin=read, start_new_session=True)
            with open("seen.txt", "a") as f:
                f.write("top-level ends\\n")
    """, {"wait_for": "late "}, 60),
}


class ChildrenKeepReporting(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-children-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_case(self, name, source, profiled, limit, wait_for):
        workdir = os.path.join(self.tmp, "".join(c for c in name if c.isalnum())[:40] + ("-p" if profiled else "-q"))
        os.makedirs(workdir)
        path = os.path.join(workdir, "program.py")
        with open(path, "w") as f:
            f.write(textwrap.dedent(source))
        report = os.path.join(workdir, "report")
        env = clean_env(BRENNOVAR_OUTPUT_PATH=report, BRENNOVAR_SERVER="http://127.0.0.1:9",
                        BRENNOVAR_TRACE="1" if profiled else None)
        if profiled:
            result = run_profiled_script(path, env=env, timeout=limit, cwd=workdir)
        else:
            # As `python3.10 -m brennovar run` is started.
            env["PYTHONPATH"] = PYTHON_PACKAGE_DIR
            result = subprocess.run([PYTHON, path], env=env, cwd=workdir, capture_output=True, text=True,
                                    timeout=limit)
        seen = os.path.join(workdir, "seen.txt")
        # A process outliving the top-level one writes last.
        deadline = time.monotonic() + limit
        while wait_for and time.monotonic() < deadline:
            if os.path.exists(seen):
                with open(seen) as f:
                    if wait_for in f.read():
                        break
            time.sleep(0.05)
        lines = []
        if os.path.exists(seen):
            with open(seen) as f:
                lines = sorted(f.read().splitlines())
        return result, report, workdir, lines

    def test_every_child_reports_whatever_it_does(self):
        for name, (source, expect, limit) in CHILD_CASES.items():
            with self.subTest(name):
                plain, _, _, plain_seen = self.run_case(name, source, False, limit, expect.get("wait_for"))
                result, report, workdir, seen = self.run_case(name, source, True, limit, expect.get("wait_for"))
                details = "seen:\n%s\nstderr:\n%s" % ("\n".join(seen), result.stderr[-4000:])
                self.assertEqual(plain.returncode, 0, plain.stderr[-3000:])
                self.assertEqual(result.returncode, 0, details)
                self.assertEqual(seen, plain_seen, details)
                self.assertTrue(seen, details)
                self.assertEqual(result.stderr.count("=brennovar= Report written to"), 1, details)
                self.assertNotIn("=Brennovar=", result.stderr, details)
                self.assertNotIn("unprofiled", result.stderr, details)
                with open(os.path.join(report, "report.json")) as f:
                    self.assertNotIn("unprofiled_processes", json.load(f))
                for function in expect.get("registered", []):
                    self.assertIn('function: "%s"' % function, result.stdout, function)
                if "held" in expect:
                    function, mib = expect["held"]
                    # What the child held, less at most the heap sampling's spread.
                    held = prof_bytes(report).get(function, 0) / (1 << 20)
                    self.assertGreaterEqual(held, mib - 3 * mib ** 0.5, details)
                if expect.get("every_child_reported"):
                    with open(os.path.join(workdir, "children.txt")) as f:
                        children = set(f.read().split())
                    ended = set(re.findall(r"^COMMAND: ProcessEndedCommand\(ProcessEndedCommand \{ pid: "
                                           r"ProcessUid\((\d+)\)", result.stdout, re.M))
                    self.assertEqual(len(children), 50)
                    self.assertLessEqual(children, ended, details)


if __name__ == "__main__":
    unittest.main()
