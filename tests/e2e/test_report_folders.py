"""Report folders and the end of a run: a new report replaces an older one's
files and leaves everything else in the folder as it was, whoever else acts
there meanwhile; a report that cannot be written is said in one line and
leaves nothing behind, neither the program's descriptors nor its standard
error stop the report, and a run started inside a profiled run keeps its own
report."""

import json
import os
import random
import re
import resource
import signal
import stat
import struct
import subprocess
import textwrap
import threading
import time
import unittest

from brennovar_testlib import CHECKED, PYTHON, SOURCE_DIR, ProfiledCase, clean_env

LAUNCHER = os.path.join(SOURCE_DIR, "brennovar")
MANIFEST = ".brennovar-report-files"
TEMPORARY = ".brennovar-tmp-"
NOBODY = 65534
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
    """Every file below `folder` with its bytes, the report's temporaries left out."""
    out = {}
    for dirpath, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(TEMPORARY)]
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

    def write_report(self, out, threads, timeout=120, **env):
        result = self.run_launcher([self.program, str(threads)], out, timeout=timeout, **env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("=brennovar= Report written to {}\n".format(os.path.join(out, "index.html")), result.stderr)
        return result

    def assert_no_staging_left(self):
        left = [os.path.join(d, n) for d, dirs, files in os.walk(self.tmp) for n in dirs + files
                if n.startswith(TEMPORARY) or n.startswith(".unpack-")]
        self.assertEqual(left, [])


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


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def posix_acl(*entries):
    """The extended attribute of an access ACL: (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in entries)


ANY = 0xFFFFFFFF
# user::rwx user:nobody:rwx group::rwx mask::rwx other::r-x
NOBODY_ACL = posix_acl((0x01, 7, ANY), (0x02, 7, NOBODY), (0x04, 7, ANY), (0x10, 7, ANY), (0x20, 5, ANY))

# Creates a file per millisecond in the folder, and with no pause while the
# report's private folder is there; one file is replaced by rename each time.
WRITER = textwrap.dedent("""\
    import os, sys, time
    out, stop = sys.argv[1:]
    made, during = [], 0
    print("ready", flush=True)
    while not os.path.exists(stop):
        busy = any(n.startswith(".brennovar-tmp-") for n in os.listdir(out))
        name = os.path.join(out, "w-%d" % len(made))
        with open(name, "w") as f:
            f.write(name)
        with open(os.path.join(out, "renamed.tmp"), "w") as f:
            f.write(str(len(made)))
        os.replace(os.path.join(out, "renamed.tmp"), os.path.join(out, "renamed.txt"))
        made.append(name)
        during += busy
        if not busy:
            time.sleep(0.001)
    print(len(made), during, flush=True)
    """)

def read_everything(out, top, stop):
    """Reads every file it can below a folder until told to stop; says what it read."""
    read, rounds = set(), 0
    print("ready", file=out, flush=True)
    while not os.path.exists(stop):
        rounds += 1
        for dirpath, _, names in os.walk(top):
            for name in names:
                try:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        f.read(1)
                    read.add(name)
                except OSError:
                    pass
    print(rounds, sorted(read), file=out, flush=True)


def as_nobody_in_child(fn, *args):
    """Runs fn(out, *args) in a forked child as nobody (the interpreter may be
    out of its reach); returns the child's pid and what it writes to `out`."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            as_nobody()
            with os.fdopen(w, "w") as out:
                fn(out, *args)
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    return pid, os.fdopen(r)


def nobody_does(fn, *args):
    pid, out = as_nobody_in_child(lambda _, *a: fn(*a), *args)
    out.close()
    return os.waitpid(pid, 0)[1]


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def whole(path):
    """Whether a report file is complete, by how its kind ends."""
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".html"):
        return data.rstrip().endswith(b"</html>")
    if path.endswith(".svg"):
        return data.rstrip().endswith(b"</svg>")
    if path.endswith(".json"):
        try:
            json.loads(data)
        except ValueError:
            return False
    return True


class FolderStaysTheUsers(FolderTestCase):
    """Whatever the report does, the folder, its other entries and anyone
    else working in it or beside it are left as they were."""

    def setUp(self):
        super().setUp()
        # Other users must reach the folders below.
        os.chmod(self.tmp, 0o755)

    def folder_with_user_files(self, name, threads=4):
        out = os.path.join(self.tmp, name)
        self.write_report(out, threads)
        with open(os.path.join(out, "notes.txt"), "w") as f:
            f.write("mine")
        os.makedirs(os.path.join(out, "data"))
        with open(os.path.join(out, "data", "input.csv"), "w") as f:
            f.write("a,b")
        return out

    def assert_user_files(self, out):
        self.assertEqual((snapshot(out)["notes.txt"], snapshot(out)["data/input.csv"]), (b"mine", b"a,b"))

    def background(self, program, *args):
        process = subprocess.Popen([PYTHON, "-c", program, *args], stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        self.assertEqual(process.stdout.readline(), "ready\n")
        return process

    def finish(self, process, stop):
        with open(stop, "w"):
            pass
        out, _ = process.communicate(timeout=60)
        return out.split(" ", 1)

    def writer_during_the_write(self):
        out = self.folder_with_user_files("out")
        for attempt in range(5):
            stop = os.path.join(self.tmp, "stop-%d" % attempt)
            writer = self.background(WRITER, out, stop)
            self.write_report(out, 1)
            made, during = map(int, self.finish(writer, stop))
            for i in range(made):
                with open(os.path.join(out, "w-%d" % i)) as f:
                    self.assertEqual(f.read(), os.path.join(out, "w-%d" % i))
            with open(os.path.join(out, "renamed.txt")) as f:
                self.assertEqual(f.read(), str(made - 1))
            if during:
                break
        self.assertGreater(during, 0, "the writer never ran while the report was written")
        self.assert_user_files(out)

    def folder_of_another_user_with_an_acl(self):
        out = os.path.join(self.tmp, "shared-group")
        os.mkdir(out)
        os.chown(out, NOBODY, NOBODY)
        os.chmod(out, 0o2775)
        os.setxattr(out, "system.posix_acl_access", NOBODY_ACL)
        before = os.stat(out)
        self.write_report(out, 1)
        self.write_report(out, 1)
        after = os.stat(out)
        self.assertEqual((after.st_ino, after.st_uid, after.st_gid, after.st_mode),
                         (before.st_ino, NOBODY, NOBODY, before.st_mode))
        self.assertEqual(os.getxattr(out, "system.posix_acl_access"), NOBODY_ACL)
        self.assertEqual(nobody_does(lambda path: open(path, "w").close(), os.path.join(out, "mine.txt")), 0)

    def private_folder_watched(self):
        parent = os.path.join(self.tmp, "open")
        os.mkdir(parent)
        out = os.path.join(parent, "private")
        os.mkdir(out, 0o700)
        stop = os.path.join(self.tmp, "stop")
        pid, said = as_nobody_in_child(read_everything, parent, stop)
        self.addCleanup(said.close)
        self.assertEqual(said.readline(), "ready\n")
        self.write_report(out, 2)
        self.write_report(out, 1)
        with open(stop, "w"):
            pass
        rounds, read = said.readline().split(" ", 1)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)
        self.assertGreater(int(rounds), 0)
        self.assertEqual(read.strip(), "[]")
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o700)

    def fifo_manifest(self):
        out = os.path.join(self.tmp, "fifo")
        os.mkdir(out)
        os.mkfifo(os.path.join(out, MANIFEST))
        result = self.write_report(out, 1, timeout=60)
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(out, MANIFEST)).st_mode))
        self.assertLessEqual(len([l for l in result.stderr.splitlines() if MANIFEST in l]), 1, result.stderr)
        self.assertTrue(whole(os.path.join(out, "index.html")))

    def planted_manifest(self):
        out = os.path.join(self.tmp, "sticky-out")
        os.mkdir(out)
        os.chmod(out, 0o1777)
        with open(os.path.join(out, "precious.txt"), "w") as f:
            f.write("precious")
        self.assertEqual(nobody_does(lambda path: open(path, "w").write("precious.txt\n"),
                                     os.path.join(out, MANIFEST)), 0)
        self.write_report(out, 1)
        with open(os.path.join(out, "precious.txt")) as f:
            self.assertEqual(f.read(), "precious")

    def planted_link_in_a_sticky_parent(self):
        sticky = os.path.join(self.tmp, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        victim = os.path.join(self.tmp, "victim")
        os.mkdir(victim)
        with open(os.path.join(victim, "index.html"), "w") as f:
            f.write("theirs")
        os.chown(os.path.join(victim, "index.html"), 12345, 12345)
        os.chown(victim, 12345, 12345)
        before = snapshot(victim), os.stat(victim)

        # Before the run: refused before the program runs, in one line.
        self.assertEqual(nobody_does(os.symlink, victim, os.path.join(sticky, "link")), 0)
        self.assertEqual(nobody_does(os.mkdir, os.path.join(sticky, "theirs")), 0)
        for name, why in (("link", "link is a link of another user's in a folder anyone may write to"),
                          ("theirs", "it belongs to another user, in a folder anyone may write to")):
            result = self.run_launcher(["-c", "print('ran')"], os.path.join(sticky, name))
            self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
            self.assertEqual(result.stderr, "=brennovar= Configuration error, exiting: Output directory {} cannot be "
                                            "used: {}\n".format(os.path.join(sticky, name), why))
        # During the run: the report is not written there, in one line.
        out = os.path.join(sticky, "later")
        plants = textwrap.dedent("""\
            import os, sys
            pid = os.fork()
            if pid == 0:
                os.setgid(65534)
                os.setuid(65534)
                os.symlink(sys.argv[1], sys.argv[2])
                os._exit(0)
            os.waitpid(pid, 0)
            print("planted", os.path.islink(sys.argv[2]))
            """)
        result = self.run_launcher(["-c", plants, victim, out], out)
        self.assertEqual((result.returncode, result.stdout), (0, "planted True\n"), result.stderr)
        # (The planting child, another user's, may also be refused by the profiler's socket.)
        self.assertIn("=brennovar= Failed to generate or upload Brennovar report: Failed to write report to {}: later "
                      "is a link of another user's in a folder anyone may write to\n".format(out), result.stderr)
        self.assertNotIn("Report written", result.stderr)
        self.assertEqual((snapshot(victim), os.stat(victim)), before)

    def bind_mounted_sub_folder(self):
        out = self.folder_with_user_files("mounted")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        with open(os.path.join(elsewhere, "data.txt"), "w") as f:
            f.write("kept")
        mount = os.path.join(out, "mnt")
        os.mkdir(mount)
        if subprocess.run(["mount", "--bind", elsewhere, mount], capture_output=True).returncode != 0:
            self.skipTest("no bind mounts here")
        try:
            self.write_report(out, 1)
            self.assertTrue(mounted(mount))
            self.assertEqual(snapshot(mount), {"data.txt": b"kept"})
        finally:
            subprocess.run(["umount", mount])
        self.assert_user_files(out)

    def working_directory_of_a_process(self):
        out = self.folder_with_user_files("cwd")
        sitting = subprocess.Popen([PYTHON, "-c", "import sys; sys.stdin.read()"], cwd=out, stdin=subprocess.PIPE)
        self.addCleanup(sitting.wait)
        self.addCleanup(sitting.kill)
        before = os.stat(out)
        result = subprocess.run([LAUNCHER, "run", self.program, "1"], cwd=out, capture_output=True, text=True,
                                env=clean_env(BRENNOVAR_OUTPUT_PATH=".", BRENNOVAR_PYTHON=PYTHON), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Report written to {}/index.html".format(out), result.stderr)
        cwd = "/proc/{}/cwd".format(sitting.pid)
        self.assertEqual((os.readlink(cwd), os.stat(cwd).st_ino), (out, before.st_ino))
        self.assert_user_files(out)

    def killed_at_random_points(self):
        out = self.folder_with_user_files("killed", threads=8)
        older = snapshot(out)
        rng = random.Random(int(os.environ.get("BRENNOVAR_TEST_SEED", time.time_ns())))
        for delay in [0] + [rng.uniform(0, 0.03) for _ in range(3)]:
            process = subprocess.Popen([LAUNCHER, "run", self.program, "1"], cwd=self.tmp, stderr=subprocess.PIPE,
                                       env=clean_env(BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_PYTHON=PYTHON))
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
            # Killed once the report's private folder appears, a little later, or after the end.
            deadline = time.monotonic() + 60
            while process.poll() is None and time.monotonic() < deadline:
                if any(n.startswith(TEMPORARY) for n in os.listdir(out)):
                    time.sleep(delay)
                    break
                time.sleep(0.0005)
            process.kill()
            process.communicate(timeout=60)
            now = snapshot(out)
            for path, data in now.items():
                self.assertTrue(data == older.get(path) or whole(os.path.join(out, path)), (delay, path))
            self.assert_user_files(out)
            self.assertLessEqual(len([n for n in os.listdir(out) if n.startswith(TEMPORARY)]), 1)
        self.write_report(out, 1)
        with open(os.path.join(out, MANIFEST)) as f:
            own = set(f.read().split())
        self.assertEqual(set(os.listdir(out)), own | {MANIFEST, "notes.txt", "data"})
        timelines = lambda files: [p for p in files if p.startswith("performance/thread-")]
        self.assertLess(len(timelines(snapshot(out))), len(timelines(older)))
        self.assert_user_files(out)

    def test_the_folder_stays_the_users(self):
        cases = [
            # (name, needs root to act as another user, case)
            ("a writer in the folder during the write", False, self.writer_during_the_write),
            ("another user's folder with an ACL", True, self.folder_of_another_user_with_an_acl),
            ("a private folder watched by another user", True, self.private_folder_watched),
            ("a FIFO in the manifest's place", False, self.fifo_manifest),
            ("a manifest another user planted", True, self.planted_manifest),
            ("a link another user planted in a sticky parent", True, self.planted_link_in_a_sticky_parent),
            ("a bind-mounted sub-folder", True, self.bind_mounted_sub_folder),
            ("the working directory of a process", False, self.working_directory_of_a_process),
            ("killed at random points", False, self.killed_at_random_points),
        ]
        for name, root, case in cases:
            with self.subTest(name):
                if root and os.geteuid() != 0:
                    self.skipTest("acting as another user needs root")
                case()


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
        holds = textwrap.dedent("""\
            import os
            held = []
            try:
                while True:
                    held.append(os.open(os.devnull, os.O_RDONLY))
            except OSError as e:
                print("held", len(held) > 200, e.strerror)
            """)
        cases = [
            # (name, hard limit while the program runs)
            ("a hard limit above the soft one", hard),
            ("a hard limit equal to the soft one", 256),
        ]
        for name, limit in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, "out-" + str(limit))
                result = self.run_launcher(["-c", holds], out, timeout=60,
                                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, limit)))
                self.assertEqual((result.returncode, result.stdout), (0, "held True Too many open files\n"),
                                 result.stderr)
                self.assertIn("=brennovar= Report written to {}\n".format(os.path.join(out, "index.html")),
                              result.stderr)
                self.assertNotIn("Failed", result.stderr)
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
