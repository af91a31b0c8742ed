"""`brennovar run` runs a program as python3.10 does: the same program run
plainly and profiled gives the same exit status, standard output and
standard error (tracebacks included), apart from the report's own lines."""

import html
import importlib.util
import marshal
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
    def __init__(self, name, argv, files=None, stdin=None, env=None, report=True, expect=None, same_stderr=True,
                 command=None):
        self.name = name
        self.argv = argv                # after `python3.10` or `brennovar run`, run in the case's directory
        self.files = files or {}        # relative path -> text (a .zip entry: dict of its files)
        self.stdin = stdin
        self.env = env or {}
        self.report = report            # whether a profiled run ends with a report
        # Turns the plain run's stdout into the profiled run's, where they
        # differ by design (the entry point's one frame).
        self.expect = expect or (lambda out: out)
        # False where standard error lists the interpreter's own imports.
        self.same_stderr = same_stderr
        # The report page's command after the interpreter's path: the case's
        # arguments as given, unless an option word ends in -c or -m.
        self.command = argv if command is None else command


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
    # The deepest expression the compiler takes under the default recursion
    # limit, and one level more.
    Case("nesting at the compiler's limit", ["deep.py"], files={"deep.py": "print(" + "-" * 2997 + "1)\n"}),
    Case("nesting beyond the compiler's limit", ["deeper.py"], files={"deeper.py": "print(" + "-" * 2998 + "1)\n"}),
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


def compiled(source, filename):
    """A compiled file as py_compile writes it (for the interpreter running the tests)."""
    return importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(compile(source, filename, "exec"))


SHOWS_ITSELF = script("""\
    import sys
    print(__name__, __file__, type(__loader__).__name__, sys.argv, repr(sys.path[0]))
    def fail():
        raise ValueError("from " + __file__)
    fail()
    """)

# Programs the interpreter runs without the usual source: compiled files,
# source with NUL bytes (each line cut at its first NUL, as its file reader
# sees it), and standard input.
UNUSUAL_PROGRAMS = [
    Case("compiled file", ["prog.pyc", "a"], files={"prog.pyc": compiled(SHOWS_ITSELF, "prog.py")}),
    Case("compiled file without its suffix", ["prog.bin"], files={"prog.bin": compiled(SHOWS_ITSELF, "prog.py")}),
    Case("compiled file with a bad magic number", ["old.pyc"], files={"old.pyc": b"\x00\x01\r\n" + bytes(40)}),
    Case("compiled file that is not code", ["data.pyc"],
         files={"data.pyc": importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps([1, 2])}),
    Case("NUL byte in a statement", ["nul.py"], files={"nul.py": b"x = 1\x00 trailing\nprint(x)\n"}),
    Case("NUL byte after a comment", ["nul.py"],
         files={"nul.py": b"print('kept')  # \x00 rest\nprint('swallowed')\nprint('last')\r\n"}),
    Case("program from standard input", ["-", "x"], stdin=SHOWS_ITSELF),
    Case("standard input that ends the run", ["-"], stdin="import sys\nprint(__file__)\nsys.exit(4)\n"),
]

# Shows what the interpreter's options change for a program.
FLAGS = script('''\
    """Module docstring."""
    import sys
    def checked():
        "Function docstring."
        assert False, "assertion ran"
    print(sys.flags)
    print(sys.warnoptions, sys._xoptions, __debug__, __doc__, checked.__doc__, sys.dont_write_bytecode)
    print(sys.argv, sys.path[0] == __import__("os").path.dirname(__file__))
    try:
        checked()
    except AssertionError as e:
        print("asserted:", e)
    print(b"x" == "x")
    ''')

WARNS = "import warnings\nprint('before')\nwarnings.warn('careful', UserWarning)\nprint('after')\n"

# A profiled program that runs another profiled program with the environment
# it inherited; the inner run is a profiled tree of its own.
NESTED = script("""\
    import os, subprocess
    os.environ.setdefault("BRENNOVAR_LIBRARY", os.environ["NESTED_LIBRARY"])
    inner = subprocess.run([os.environ["NESTED_LAUNCHER"], "run", "-c", "import sys; print('inner', sys.argv)", "a"],
                           capture_output=True, text=True)
    print(inner.returncode, inner.stdout.strip())
    print("Report written to" in inner.stderr, "Error" in inner.stderr)
    """)

OPTION_CASES = [
    Case("-u -B -q -s -R -d", ["-u", "-B", "-q", "-s", "-R", "-d", "flags.py", "a"], files={"flags.py": FLAGS}),
    Case("-O", ["-O", "flags.py"], files={"flags.py": FLAGS}),
    Case("-OO -b", ["-OO", "-b", "flags.py"], files={"flags.py": FLAGS}),
    Case("-bb", ["-bb", "flags.py"], files={"flags.py": FLAGS}),
    Case("-W error", ["-W", "error", "warns.py"], files={"warns.py": WARNS}),
    Case("-Werror::DeprecationWarning -Wdefault", ["-Werror::DeprecationWarning", "-Wdefault", "warns.py"],
         files={"warns.py": WARNS}),
    Case("-X dev -X faulthandler --check-hash-based-pycs", ["-X", "dev", "-Xfaulthandler",
                                                           "--check-hash-based-pycs", "always", "flags.py"],
         files={"flags.py": FLAGS}),
    Case("-X importtime -v -m", ["-X", "importtime", "-v", "-m", "flags"], files={"flags.py": FLAGS},
         same_stderr=False),
    Case("-uBc and -X int_max_str_digits", ["-Xint_max_str_digits=5000", "-uBc", "import sys; print(sys.flags)", "x"],
         command=["-Xint_max_str_digits=5000", "-uB", "-c", "import sys; print(sys.flags)", "x"]),
    Case("-mmodule", ["-bmflags", "y"], files={"flags.py": FLAGS}, command=["-b", "-m", "flags", "y"]),
    Case("-x", ["-x", "skips.py"], files={"skips.py": "this line is not Python\nimport sys\n1 / 0\n"}),
    Case("-x on standard input", ["-x", "-"], stdin="this line is not Python\nimport sys\n1 / 0\n"),
    Case("-i", ["-i", "inspected.py"], stdin="print(x * 2)\n", files={"inspected.py": "x = 21\nraise SystemExit(3)\n"}),
    Case("an option python3.10 does not know", ["-J", "flags.py"], files={"flags.py": FLAGS}, report=False),
    Case("-V", ["-V"], report=False),
    Case("nested run with the inherited environment", ["nests.py"], files={"nests.py": NESTED},
         env={"NESTED_LAUNCHER": LAUNCHER, "NESTED_LIBRARY": LIBRARY}),
]


def write_files(root, files):
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, bytes):
            with open(path, "wb") as f:
                f.write(content)
        elif isinstance(content, dict):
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


def page_command(report):
    with open(os.path.join(report, "index.html")) as f:
        found = re.search(r"<b>Command:</b> <code>(.*?)</code>", f.read(), re.DOTALL)
    return html.unescape(found.group(1)) if found else None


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
        for index, case in enumerate(CASES + OPTION_CASES + UNUSUAL_PROGRAMS):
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
                    self.assertEqual(page_command(out), " ".join([PYTHON, *case.command]))
                else:
                    self.assertNotIn("=brennovar=", profiled.stderr)
                    self.assertFalse(os.path.exists(out))
                if probes[0] is not None:
                    self.assertEqual(probes, ["False", "True"])
                self.assertEqual(profiled.returncode, plain.returncode, profiled.stderr)
                self.assertEqual(profiled.stdout, case.expect(plain.stdout))
                if case.same_stderr:
                    self.assertEqual(REPORT_LINE.sub("", profiled.stderr), plain.stderr)

    def test_standard_input_on_a_terminal_gives_the_prompt(self):
        import pty
        import select

        def on_terminal(argv, env):
            typed_r, typed_w = os.pipe()
            pid, fd = pty.fork()
            if pid == 0:
                # The interpreter starts only once the input was typed, so the terminal echoes it
                # at once either way, not the line editor after its prompt.
                os.close(typed_w)
                os.read(typed_r, 1)
                os.chdir(self.tmp)
                os.execve(argv[0], argv, env)
            os.close(typed_r)
            try:
                try:
                    os.write(fd, b"x = 6 * 7\nimport sys; print(x, __name__, sys.argv, repr(sys.path[0]))\n")
                finally:
                    os.close(typed_w)
                out = b""
                ended = False
                while select.select([fd], [], [], 60)[0]:
                    try:
                        chunk = os.read(fd, 4096)
                    except OSError:  # the other end closed
                        break
                    if not chunk:
                        break
                    out += chunk
                    # The end of input once the prompt has answered.
                    if not ended and b"''\r\n>>> " in out:
                        os.write(fd, b"\x04")
                        ended = True
            finally:
                _, status = os.waitpid(pid, 0)
            return os.waitstatus_to_exitcode(status), out.decode().replace("\r\n", "\n")

        env = clean_env()
        env.pop("BRENNOVAR_LIBRARY", None)
        out = os.path.join(self.tmp, "report")
        plain = on_terminal([PYTHON, "-", "a"], env)
        profiled = on_terminal([LAUNCHER, "run", "-", "a"],
                               dict(env, BRENNOVAR_LIBRARY=LIBRARY, BRENNOVAR_PYTHON=PYTHON, BRENNOVAR_OUTPUT_PATH=out))
        self.assertIn("=brennovar= Report written to {}\n".format(os.path.join(out, "index.html")), profiled[1])
        self.assertIn("\n42 __main__ ['-', 'a'] ''\n>>> ", plain[1])
        self.assertEqual((profiled[0], REPORT_LINE.sub("", profiled[1])), plain)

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

    def test_deep_recursion_keeps_the_plain_headroom(self):
        # Profiled, the C stack of a recursion runs out within 1 % of where it
        # runs out plainly, ending the same way; a recursion that stops just
        # short of that depth runs to its end and leaves a report.
        write_files(self.tmp, {"headroom.py": PROBE + script("""\
            import os, sys
            sys.setrecursionlimit(10 ** 7)
            stop = int(sys.argv[1])
            def down(n):
                if n % 10 == 0:
                    os.write(1, b"%d\\n" % n)
                if n != stop:
                    down(n + 1)
            down(1)
            print("returned", flush=True)
            """)})
        probe = os.path.join(self.tmp, "probe")
        out = os.path.join(self.tmp, "report")
        env = clean_env(BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_PYTHON=PYTHON, PARITY_PROBE=probe)

        def eight_mib_stack():
            no_core_dumps()
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            soft = 8 << 20 if hard == resource.RLIM_INFINITY else min(8 << 20, hard)
            resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))

        def run(cmd, stop):
            result = subprocess.run(cmd + ["headroom.py", str(stop)], cwd=self.tmp, env=env, capture_output=True,
                                    text=True, timeout=300, preexec_fn=eight_mib_stack)
            return result, int(result.stdout.split()[-1 if stop == 0 else -2])

        plain, plain_depth = run([PYTHON], 0)
        self.assertLess(plain.returncode, 0)  # ended by a signal
        profiled, profiled_depth = run([LAUNCHER, "run"], 0)
        with open(probe) as f:
            self.assertEqual(f.read(), "True")
        self.assertEqual(profiled.returncode, plain.returncode, profiled.stderr[-2000:])
        self.assertGreaterEqual(profiled_depth, 0.99 * plain_depth, (plain_depth, profiled_depth))

        stop = int(0.985 * plain_depth)
        shutil.rmtree(out, ignore_errors=True)
        finished, _ = run([LAUNCHER, "run"], stop)
        self.assertEqual(finished.returncode, 0, finished.stderr[-2000:])
        self.assertTrue(finished.stdout.endswith("returned\n"))
        self.assertTrue(os.path.exists(os.path.join(out, "index.html")))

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


    def test_options_that_switch_profiling_off_are_refused(self):
        write_files(self.tmp, {"never.py": "open('ran', 'w').close()\n"})
        python_front_end = [PYTHON, "-m", "brennovar", "run"]
        env = clean_env(BRENNOVAR_PYTHON=PYTHON, PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
        for argv, option in ((["-E", "never.py"], "-E"), (["-usI", "never.py"], "-I"), (["-u", "-S", "-c", "1"], "-S"),
                             (["-W", "error", "-SE", "never.py"], "-S")):
            for front_end in ([LAUNCHER, "run"], python_front_end):
                with self.subTest(argv=argv, front_end=front_end[0]):
                    result = subprocess.run(front_end + argv, cwd=self.tmp, capture_output=True, text=True,
                                            timeout=60, env=env)
                    self.assertEqual(result.returncode, 2)
                    self.assertRegex(result.stderr, r"^brennovar: {} cannot be used: [^\n]+\n$".format(option))
                    self.assertFalse(os.path.exists(os.path.join(self.tmp, "ran")))


class FirstUse(unittest.TestCase):
    @unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja"), "needs cmake and ninja")
    def test_first_use_sets_up_only_the_library(self):
        # What ./brennovar's first run configures (scripts/build --library):
        # nothing that needs the test packages, no test or benchmark targets.
        build = tempfile.mkdtemp(prefix="brennovar-first-use-")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        configured = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja",
                                     "-DCMAKE_BUILD_TYPE=Release", "-DBRENNOVAR_TESTS=OFF",
                                     "-DPython3_EXECUTABLE=" + PYTHON], capture_output=True, text=True,
                                    timeout=1200)  # a configuration takes half a minute at a load of 40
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

    def test_first_run_builds_into_a_log(self):
        # A clone without the library: the launcher's build writes its output to
        # build/first-build.log and gives the program's standard error one line
        # (or, when it fails, the log's end), and the program then runs profiled.
        require_library(self)
        tmp = tempfile.mkdtemp(prefix="brennovar-first-run-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        root = os.path.join(tmp, "clone")
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(LAUNCHER, root)
        # A copy: the launcher compiles its entry point into the package, naming the clone.
        shutil.copytree(os.path.join(SOURCE_DIR, "python"), os.path.join(root, "python"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        scripts = {
            "install-deps": "echo 'install-deps: nothing to install'\n",
            "python": "echo %s\n" % PYTHON,
            "build": textwrap.dedent("""\
                for i in $(seq 90); do echo "[$i/90] Building CXX object $i.o"; done
                echo "warning: from the compiler" >&2
                [ "$FAKE_BUILD" = fails ] && { echo "error: the last words"; exit 3; }
                mkdir -p "$(dirname "$0")/../build/release"
                ln -s %s "$(dirname "$0")/../build/release/libbrennovar_profiler.so"
                """ % LIBRARY),
        }
        for name, body in scripts.items():
            path = os.path.join(root, "scripts", name)
            with open(path, "w") as f:
                f.write("#!/bin/bash\nset -e\n" + body)
            os.chmod(path, 0o755)
        log = os.path.join(root, "build", "first-build.log")
        program = "import sys; print('ran'); print('program line', file=sys.stderr)"

        def first_run(outcome):
            env = clean_env(BRENNOVAR_LIBRARY=None, BRENNOVAR_OUTPUT_PATH=os.path.join(tmp, "report"),
                            FAKE_BUILD=outcome)
            return subprocess.run([os.path.join(root, "brennovar"), "run", "-c", program], cwd=tmp,
                                  capture_output=True, text=True, timeout=300, env=env)

        failed = first_run("fails")
        self.assertEqual((failed.returncode, failed.stdout), (1, ""), failed.stderr)
        lines = failed.stderr.splitlines()
        self.assertEqual(lines[0], "=brennovar= Building the profiler library (first use, a few minutes); "
                         "its log is " + log, failed.stderr)
        self.assertEqual(lines[1], "=brennovar= Building the profiler library failed (status 3); the end of %s:"
                         % log, failed.stderr)
        self.assertEqual(lines[-2:], ["warning: from the compiler", "error: the last words"], failed.stderr)
        self.assertLessEqual(len(lines), 2 + 40)

        built = first_run("succeeds")
        self.assertEqual((built.returncode, built.stdout), (0, "ran\n"), built.stderr)
        lines = [l for l in built.stderr.splitlines() if not l.startswith("=brennovar= Report written to")
                 and not l.startswith("=brennovar= Peak tracked memory")]
        self.assertEqual(lines, ["=brennovar= Building the profiler library (first use, a few minutes); "
                                 "its log is " + log, "program line"], built.stderr)
        self.assertIn("=brennovar= Report written to", built.stderr)
        with open(log) as f:
            written = f.read()
        self.assertIn("nothing to install", written)
        self.assertIn("[90/90] Building CXX object 90.o", written)
        self.assertIn("warning: from the compiler", written)

        again = first_run("fails")  # built: no second build
        self.assertEqual((again.returncode, again.stdout), (0, "ran\n"), again.stderr)
        self.assertNotIn("Building", again.stderr)


if __name__ == "__main__":
    unittest.main()
