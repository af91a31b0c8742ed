"""Report folders and the end of a run: a new report replaces an older one
whole, a report that cannot be written is said in one line and leaves nothing
behind, neither the program's descriptors nor its standard error stop the
report, and a run started inside a profiled run keeps its own report."""

import os
import re
import resource
import subprocess
import textwrap
import time
import unittest

from brennovar_testlib import CHECKED, PYTHON, SOURCE_DIR, ProfiledCase, clean_env

LAUNCHER = os.path.join(SOURCE_DIR, "brennovar")
MANIFEST = ".brennovar-report-files"
WRITTEN = re.compile(r"^=brennovar= Report written to (.*)/index\.html$", re.MULTILINE)

# Each thread gets a timeline of its own in the report.
THREADS = textwrap.dedent("""\
    import sys, threading, time
    def work():
        kept = [bytearray(1000) for _ in range(500)]
        end = time.time() + 0.2
        while time.time() < end:
            pass
    threads = [threading.Thread(target=work) for _ in range(int(sys.argv[1]))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    """)


def snapshot(folder):
    """Every file below `folder` with its bytes."""
    out = {}
    for dirpath, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


class FolderTestCase(ProfiledCase):
    tmp_prefix = "brennovar-folders-"

    def setUp(self):
        super().setUp()
        self.program = self.write_program("threads.py", THREADS)

    def run_launcher(self, argv, out, preexec_fn=None, timeout=120, **env):
        return subprocess.run([LAUNCHER, "run", *argv], cwd=self.tmp, capture_output=True, text=True,
                              env=clean_env(BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_PYTHON=PYTHON, **env),
                              preexec_fn=preexec_fn, timeout=timeout)

    def write_report(self, out, threads, **env):
        result = self.run_launcher([self.program, str(threads)], out, **env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("=brennovar= Report written to {}\n".format(os.path.join(out, "index.html")), result.stderr)
        return result

    def assert_no_staging_left(self):
        self.assertEqual([n for n in os.listdir(self.tmp) if ".brennovar-" in n], [])


class Overwrite(FolderTestCase):
    def test_a_new_report_replaces_the_older_one_whole(self):
        cases = [
            # (name, failpoint of the second run)
            ("written to the end", None),
            # Stands for a kill once the new report is unpacked, before it takes the folder's place.
            ("stopped before the exchange", "report_unpacked"),
        ]
        for name, failpoint in cases:
            with self.subTest(name):
                if failpoint and not CHECKED:
                    self.skipTest("failpoints are in the checked build")
                out = os.path.join(self.tmp, "out-" + name.split()[0])
                self.write_report(out, 8)
                with open(os.path.join(out, "notes.txt"), "w") as f:
                    f.write("mine")
                os.makedirs(os.path.join(out, "data"))
                with open(os.path.join(out, "data", "input.csv"), "w") as f:
                    f.write("a,b")
                before = snapshot(out)
                older_timelines = [n for n in before if n.startswith("performance/thread-")]
                self.assertGreaterEqual(len(older_timelines), 8)

                if failpoint:
                    result = self.run_launcher([self.program, "1"], out, BRENNOVAR_FAILPOINT=failpoint)
                    self.assertIn("Failpoint injected: " + failpoint, result.stderr)
                    self.assertEqual(snapshot(out), before)
                    continue
                self.write_report(out, 1)
                after = snapshot(out)
                with open(os.path.join(out, MANIFEST)) as f:
                    own = f.read().split()
                # Only the new report's files and the user's.
                for path in after:
                    self.assertTrue(path.split("/")[0] in own + [MANIFEST, "notes.txt", "data"], path)
                self.assertLess(len([n for n in after if n.startswith("performance/thread-")]), len(older_timelines))
                self.assertEqual((after["notes.txt"], after["data/input.csv"]), (b"mine", b"a,b"))
                self.assertNotEqual(after["report.json"], before["report.json"])
                self.assert_no_staging_left()


class UnwritableReport(FolderTestCase):
    def test_a_report_that_cannot_be_written_is_one_line_and_leaves_nothing(self):
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        if hard != resource.RLIM_INFINITY and hard < 100000:
            self.skipTest("the file size limit cannot be set here")
        cases = [
            # (name, file size limit, an older report in the folder): the
            # smaller limit stops the archive, the larger one the unpack.
            ("archive, new folder", 3000, False),
            ("unpack, new folder", 10000, False),
            ("unpack, over an older report", 10000, True),
        ]
        for name, limit, older in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, "out-" + name.replace(",", "").replace(" ", "-"))
                if older:
                    self.write_report(out, 1)
                before = snapshot(out) if older else None

                def limited(limit=limit):
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))

                result = self.run_launcher([self.program, "1"], out, preexec_fn=limited)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = [line for line in result.stderr.splitlines() if "brennovar" in line.lower()]
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertRegex(lines[0], r"^=brennovar= Failed to generate or upload Brennovar report: "
                                           r"Failed to write report to {}: .*File too large".format(re.escape(out)))
                if older:
                    self.assertEqual(snapshot(out), before)
                else:
                    self.assertFalse(os.path.exists(out))
                self.assert_no_staging_left()

    def test_a_program_holding_every_descriptor_still_gets_its_report(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard <= 256:
            self.skipTest("no room above a 256-descriptor limit")

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

        holds = textwrap.dedent("""\
            import os
            held = []
            try:
                while True:
                    held.append(os.open(os.devnull, os.O_RDONLY))
            except OSError as e:
                print("held", len(held) > 200, e.strerror)
            """)
        out = os.path.join(self.tmp, "out")
        result = self.run_launcher(["-c", holds], out, preexec_fn=low_limit)
        self.assertEqual((result.returncode, result.stdout), (0, "held True Too many open files\n"), result.stderr)
        self.assertIn("=brennovar= Report written to {}\n".format(os.path.join(out, "index.html")), result.stderr)
        self.assertIn("report.json", os.listdir(out))


class StandardError(FolderTestCase):
    def test_a_full_stderr_pipe_nobody_reads_does_not_hold_the_run(self):
        # The program fills its standard error without blocking, then ends;
        # every line of ours (debug logging included) finds the pipe full.
        fills = textwrap.dedent("""\
            import fcntl, os
            flags = fcntl.fcntl(2, fcntl.F_GETFL)
            fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
            try:
                while True:
                    os.write(2, b"x" * 4096)
            except BlockingIOError:
                pass
            fcntl.fcntl(2, fcntl.F_SETFL, flags)
            kept = [bytearray(1000) for _ in range(1000)]
            print("filled", flush=True)
            """)
        out = os.path.join(self.tmp, "out")
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        start = time.monotonic()
        try:
            process = subprocess.Popen([LAUNCHER, "run", "-c", fills], cwd=self.tmp, stdout=subprocess.PIPE,
                                       stderr=write_end, text=True,
                                       env=clean_env(BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_PYTHON=PYTHON,
                                                     BRENNOVAR_LOG="debug"))
        finally:
            os.close(write_end)
        try:
            stdout, _ = process.communicate(timeout=60)
        finally:
            process.kill()
            process.wait()
        elapsed = time.monotonic() - start
        self.assertEqual((process.returncode, stdout), (0, "filled\n"))
        self.assertTrue(os.path.exists(os.path.join(out, "index.html")))
        # A profiled run of this program takes well under a second.
        self.assertLess(elapsed, 20)


class NestedRun(FolderTestCase):
    def test_a_nested_run_keeps_its_report(self):
        nests = textwrap.dedent("""\
            import os, subprocess, sys
            os.chdir(sys.argv[1])
            inner = subprocess.run(sys.argv[2:] + ["run", "-c", "print('inner')"], capture_output=True, text=True)
            sys.stdout.write(inner.stdout)
            sys.stderr.write(inner.stderr)
            """)
        cases = [
            ("shell launcher", [LAUNCHER]),
            ("python front end", [PYTHON, "-m", "brennovar"]),
        ]
        for name, command in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, "out-" + name.split()[0])
                elsewhere = os.path.join(self.tmp, "elsewhere")
                os.makedirs(elsewhere, exist_ok=True)
                result = self.run_launcher(["-c", nests, elsewhere, *command], out)
                self.assertEqual((result.returncode, result.stdout), (0, "inner\n"), result.stderr)
                folders = WRITTEN.findall(result.stderr)
                self.assertEqual(len(folders), 2, result.stderr)
                inner, outer = folders
                self.assertEqual(outer, out)
                self.assertRegex(inner, "^{}-nested-[0-9]+$".format(re.escape(out)))
                for folder, command_text in ((inner, "print(&#x27;inner&#x27;)"), (outer, "os.chdir")):
                    with open(os.path.join(folder, "index.html")) as f:
                        self.assertIn(command_text, f.read())
                self.assertEqual(os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main()
