"""Real multi-process programs whose processes start in unusual ways
(sub-interpreters, exec of itself, another python3 first on PATH, a copied
environment, start-up diagnostics): each runs through the launcher and
plainly, with the same status and output, and the report covers the
process that should be profiled."""

import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

from brennovar_testlib import PYTHON, clean_env, require_library, run_profiled_script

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


if __name__ == "__main__":
    unittest.main()
