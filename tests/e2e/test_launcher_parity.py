"""`brennovar run` runs a program as python3.10 does: the same program run
plainly and profiled gives the same exit status, standard output and
standard error (tracebacks included), apart from the report's own lines."""

import os
import re
import resource
import shutil
import subprocess
import tempfile
import textwrap
import unittest
import zipfile

from brennovar_testlib import LIBRARY, PYTHON, SOURCE_DIR, clean_env, require_library

LAUNCHER = os.path.join(SOURCE_DIR, "brennovar")
REPORT_LINE = re.compile(r"^=brennovar= .*\n?", re.MULTILINE)

# Tells the probe whether the profiler runs in this process.
PROBE = textwrap.dedent("""\
    import os as _os, sys as _sys
    with open(_os.environ["PARITY_PROBE"], "w") as _f:
        _f.write(str("_brennovar_setup" in _sys.modules))
    """)


class Case:
    def __init__(self, name, argv, files=None, stdin=None, env=None, report=True, expect=None):
        self.name = name
        self.argv = argv                # after `python3.10` or `brennovar run`, run in the case's directory
        self.files = files or {}        # relative path -> text (a .zip entry: dict of its files)
        self.stdin = stdin
        self.env = env or {}
        self.report = report            # whether a profiled run ends with a report
        # Turns the plain run's stdout into the profiled run's, where they
        # differ by design (the entry point's one frame).
        self.expect = expect or (lambda out: out)


def script(body):
    return textwrap.dedent(body)


CASES = [
    Case("script path, __file__ and chdir", ["app/script.py", "x"], files={
        "app/data.txt": "payload\n",
        "app/script.py": script("""\
            import os, sys, warnings
            from pathlib import Path
            print(__file__, type(__loader__).__name__, __spec__, __cached__, sys.argv, sys.path[0])
            print(sorted(k for k in globals() if k.startswith("__")))
            os.chdir(os.path.dirname(os.path.dirname(__file__)) + "/elsewhere")
            print((Path(__file__).resolve().parent / "data.txt").read_text().strip())
            warnings.warn("careful")
            """),
        "elsewhere/.keep": "",
    }),
    Case("uncaught exception", ["fails.py"], files={"fails.py": script("""\
        def inner():
            raise ValueError("boom")
        print("before")
        inner()
        """)}),
    Case("chained exception", ["chained.py"], files={"chained.py": script("""\
        try:
            {}["missing"]
        except KeyError:
            raise RuntimeError("while handling")
        """)}),
    Case("syntax error", ["broken.py"], files={"broken.py": "x = 1\ndef (:\n"}),
    Case("ctrl-c", ["interrupted.py"], files={"interrupted.py": script("""\
        import os, signal, time
        print("waiting", flush=True)
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
        """)}),
    Case("sys.exit(7)", ["exits.py"], files={"exits.py": "import sys\nprint('bye')\nsys.exit(7)\n"}),
    Case("sys.exit with a message", ["message.py"], files={"message.py": "import sys\nsys.exit('fatal: no')\n"}),
    Case("os._exit(3)", ["hard_exit.py"], report=False, files={"hard_exit.py": PROBE + script("""\
        import os, sys
        print("lost in the buffer")
        sys.stderr.write("written\\n")
        sys.stderr.flush()
        os._exit(3)
        """)}),
    Case("stdin", ["upper.py"], stdin="some input\nmore\n",
         files={"upper.py": "import sys\nprint(sys.stdin.read().upper(), end='')\n"}),
    Case("arguments with spaces", ["argv.py", "a b", " c ", "", "-m", "--x=1 2"],
         files={"argv.py": "import sys\nprint(sys.argv)\n"}),
    Case("pickling classes of __main__", ["pickles.py"], files={"pickles.py": script("""\
        import pickle, sys
        class Point:
            def __init__(self, x): self.x = x
        p = pickle.loads(pickle.dumps(Point(3)))
        print(type(p).__module__, type(p).__qualname__, p.x, sys.modules["__main__"].Point is Point)
        """)}),
    Case("daemon thread at exit", ["daemon.py"], files={"daemon.py": script("""\
        import threading
        started = threading.Event()
        def work():
            print("daemon running", flush=True)
            started.set()
            threading.Event().wait()
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        print("main done")
        """)}),
    Case("forked child ending normally", ["forks.py"], files={"forks.py": script("""\
        import os, sys
        pid = os.fork()
        if pid == 0:
            print("child", flush=True)
            sys.exit(0)
        print("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        """)}),
    Case("call stack seen by the program", ["stack.py"],
         expect=lambda out: out.replace("['<module>']", "['<module>', '__magic_brennovar_profile']"),
         files={"stack.py": script("""\
            import inspect, sys
            print([f.function for f in inspect.stack()])
            print(sys._getframe().f_code.co_filename == __file__)
            """)}),
    Case("recursion limit", ["recurse.py"],
         expect=lambda out: str(int(out) - 1) + "\n",
         files={"recurse.py": script("""\
            def down(n):
                try:
                    return down(n + 1)
                except RecursionError:
                    return n
            print(down(1))
            """)}),
    Case("directory", ["appdir"], files={"appdir/__main__.py": script("""\
        import sys
        print(__name__, __file__, __package__, __spec__.name, sys.argv, sys.path[0])
        raise SystemExit(4)
        """)}),
    Case("directory with a trailing slash and an error", ["appdir2/", "arg"], files={"appdir2/__main__.py": script("""\
        import sys
        print(__file__, sys.argv, sys.path[0])
        1 / 0
        """)}),
    Case("directory without __main__", ["emptydir"], files={"emptydir/.keep": ""}),
    Case("zip file", ["app.zip", "z"], files={"app.zip": {"__main__.py": script("""\
        import sys
        print(__file__, type(__loader__).__name__, sys.argv, sys.path[0])
        raise LookupError("in the zip")
        """)}}),
    Case("-m package.module", ["-m", "pkg.tool", "a b", "c"], files={
        "pkg/__init__.py": "print('package imported')\n",
        "pkg/tool.py": script("""\
            import sys
            print(__name__, __file__, __package__, __spec__.name, sys.argv, sys.path[0])
            def fail():
                raise KeyError("k")
            fail()
            """),
    }),
    Case("-m a module that does not exist", ["-m", "no_such_module_here"]),
    Case("-c", ["-c", "import sys; print(sys.argv, repr(sys.path[0]), __name__); 1/0", "arg"]),
    Case("missing script", ["missing.py"], report=False),
    Case("preload left out of os.environ", ["children.py"], files={"children.py": script("""\
        import os, subprocess
        print("LD_PRELOAD" in os.environ, b"LD_PRELOAD" in os.environb, "DYLD_INSERT_LIBRARIES" in os.environ)
        child = subprocess.run(["sh", "-c", 'echo "${LD_PRELOAD-unset}"'], env={**os.environ, "EXTRA": "1"},
                               capture_output=True, text=True)
        print(child.stdout.strip())
        print(os.environ["KEEP_ME"])
        """)}, env={"KEEP_ME": "kept"}),
]


def write_files(root, files):
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, dict):
            with zipfile.ZipFile(path, "w") as archive:
                for name, text in content.items():
                    archive.writestr(name, text)
        else:
            with open(path, "w") as f:
                f.write(content)


def take_probe(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read()
    os.remove(path)
    return text


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class LauncherParity(unittest.TestCase):
    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-parity-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def run_both(self, case, cwd, out):
        env = clean_env(**case.env)
        env.pop("BRENNOVAR_LIBRARY", None)
        plain_probe, profiled_probe = os.path.join(self.tmp, "probe-plain"), os.path.join(self.tmp, "probe-profiled")
        plain = subprocess.run([PYTHON, *case.argv], cwd=cwd, input=case.stdin, capture_output=True, text=True,
                               env=dict(env, PARITY_PROBE=plain_probe), timeout=120)
        profiled_env = dict(env, BRENNOVAR_LIBRARY=LIBRARY, BRENNOVAR_PYTHON=PYTHON, PARITY_PROBE=profiled_probe)
        if out is not None:
            profiled_env["BRENNOVAR_OUTPUT_PATH"] = out
        profiled = subprocess.run([LAUNCHER, "run", *case.argv], cwd=cwd, input=case.stdin, capture_output=True,
                                  text=True, env=profiled_env, timeout=120)
        return plain, profiled, [take_probe(plain_probe), take_probe(profiled_probe)]

    def test_cases(self):
        for index, case in enumerate(CASES):
            with self.subTest(case.name):
                cwd = os.path.join(self.tmp, "case{}".format(index))
                os.makedirs(cwd)
                write_files(cwd, case.files)
                out = os.path.join(self.tmp, "report{}".format(index))
                plain, profiled, probes = self.run_both(case, cwd, out)
                if case.report:
                    self.assertIn("=brennovar= Report written to {}\n".format(os.path.join(out, "index.html")),
                                  profiled.stderr)
                    self.assertTrue(os.path.exists(os.path.join(out, "index.html")), profiled.stderr)
                else:
                    self.assertNotIn("=brennovar=", profiled.stderr)
                    self.assertFalse(os.path.exists(out))
                if probes[0] is not None:
                    self.assertEqual(probes, ["False", "True"])
                self.assertEqual(profiled.returncode, plain.returncode, profiled.stderr)
                self.assertEqual(profiled.stdout, case.expect(plain.stdout))
                self.assertEqual(REPORT_LINE.sub("", profiled.stderr), plain.stderr)

    def test_relative_output_path_is_resolved_at_start(self):
        cwd = os.path.join(self.tmp, "start")
        write_files(cwd, {"moves.py": script("""\
            import os
            os.makedirs("../moved", exist_ok=True)
            os.chdir("../moved")
            data = bytearray(3 * 1024 * 1024)
            print(os.getcwd())
            """)})
        env = clean_env(BRENNOVAR_OUTPUT_PATH="relout", BRENNOVAR_PYTHON=PYTHON)
        result = subprocess.run([LAUNCHER, "run", "moves.py"], cwd=cwd, env=env, capture_output=True, text=True,
                                timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = os.path.join(cwd, "relout")
        self.assertIn("=brennovar= Report written to {}\n".format(os.path.join(expected, "index.html")),
                      result.stderr)
        self.assertTrue(os.path.exists(os.path.join(expected, "index.html")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "moved", "relout")))

    def test_deep_recursion_reaches_nearly_the_plain_depth(self):
        # Every Python call nests the evaluator's C frame; the C stack runs out
        # where it runs out plainly, give or take a few per cent.
        write_files(self.tmp, {"deep.py": PROBE + script("""\
            import os, sys
            sys.setrecursionlimit(10 ** 7)
            def down(n):
                if n % 50 == 0:
                    os.write(1, b"%d\\n" % n)
                down(n + 1)
            down(1)
            """)})
        probe = os.path.join(self.tmp, "probe")
        env = clean_env(BRENNOVAR_NO_REPORT="1", BRENNOVAR_PYTHON=PYTHON, PARITY_PROBE=probe)

        def depth(cmd):
            run = subprocess.run(cmd, cwd=self.tmp, env=env, capture_output=True, text=True, timeout=300,
                                 preexec_fn=no_core_dumps)
            self.assertNotEqual(run.returncode, 0)  # the C stack did overflow
            with open(probe) as f:
                return f.read(), int(run.stdout.split()[-1])

        active, profiled = depth([LAUNCHER, "run", "deep.py"])
        self.assertEqual(active, "True")
        _, plain = depth([PYTHON, "deep.py"])
        self.assertGreater(plain, 5000)
        self.assertGreaterEqual(profiled, 0.95 * plain, (plain, profiled))

    def test_usage_names_a_working_command(self):
        for argv in ([], ["run"], ["run", "-m"], ["other", "x.py"]):
            with self.subTest(argv=argv):
                result = subprocess.run([LAUNCHER, *argv], capture_output=True, text=True, timeout=60,
                                        env=clean_env(BRENNOVAR_PYTHON=PYTHON))
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith("usage: {} run ".format(LAUNCHER)), result.stderr)
        front_end = subprocess.run([PYTHON, "-m", "brennovar"], capture_output=True, text=True, timeout=60,
                                   env=clean_env(PYTHONPATH=os.path.join(SOURCE_DIR, "python")))
        self.assertEqual(front_end.returncode, 2)
        self.assertTrue(front_end.stderr.startswith("usage: {} run ".format(LAUNCHER)), front_end.stderr)


class FirstUse(unittest.TestCase):
    @unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja"), "needs cmake and ninja")
    def test_first_use_sets_up_only_the_library(self):
        # What ./brennovar's first run configures (scripts/build --library):
        # nothing that needs the test packages, no test or benchmark targets.
        build = tempfile.mkdtemp(prefix="brennovar-first-use-")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        configured = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja",
                                     "-DCMAKE_BUILD_TYPE=Release", "-DBRENNOVAR_TESTS=OFF",
                                     "-DPython3_EXECUTABLE=" + PYTHON], capture_output=True, text=True, timeout=300)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        targets = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], capture_output=True, text=True,
                                 timeout=60).stdout
        outputs = [line.split(":")[0] for line in targets.splitlines()]
        self.assertIn("libbrennovar_profiler.so", outputs)
        self.assertEqual([o for o in outputs if re.search(r"_tests$|unit_tests|^fuzz/|^bench/|^fixtures/", o)], [])
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = f.read()
        for package in ("GTest", "GTEST", "benchmark_DIR", "OPENSSL", "LIBXML2"):
            self.assertNotIn(package, cache)


if __name__ == "__main__":
    unittest.main()
