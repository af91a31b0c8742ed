"""The report service end to end: a profiled run with credentials registers with
the fake service, uploads its encrypted archive and tells the user the keys;
a service that is down, slow, refusing or dropping the connection costs the
user neither the local report nor more than the bounded waits; and no
credential ever reaches a line the profiler writes."""

import base64
import ctypes
import ctypes.util
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tarfile
import tempfile
import textwrap
import time
import unittest

from brennovar_testlib import PYTHON, PYTHON_PACKAGE_DIR, clean_env, require_library, run_profiled_script, run_python
from fake_report_service import Answer, FakeReportService

ACCESS_KEY = "AKbrennovarTESTaccessKEY42"
ACCESS_SECRET = "sk-brennovar-TEST-secret-9f8e7d"
URL_PASSWORD = "urlpassTESTbrennovar"
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                   "no_proxy", "NO_PROXY")

DOWNLOAD_KEY_LINE = re.compile(r"^=brennovar= Report uploaded: download key (\S+)$", re.M)
DECRYPTION_KEY_LINE = re.compile(r"^=brennovar= Decryption key: (\S+)$", re.M)

# Ends the profiled script with the moment it ended, so the test can tell how
# long the profiler kept the process alive after it.
SCRIPT = """\
import sys, time
data = bytearray(3 * 1024 * 1024)
with open(sys.argv[1], "w") as f:
    f.write(repr(time.time()))
"""


class _Crypto:
    """ChaCha20-Poly1305 through OpenSSL's libcrypto, independent of the library under test."""

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("crypto"))
        self.lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        self.lib.EVP_chacha20_poly1305.restype = ctypes.c_void_p
        self.lib.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
        self.lib.EVP_DecryptInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                                ctypes.c_char_p]
        self.lib.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        self.lib.EVP_DecryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                               ctypes.c_char_p, ctypes.c_int]
        self.lib.EVP_DecryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]

    def open(self, key, nonce, sealed):
        body, tag = sealed[:-16], sealed[-16:]
        ctx = self.lib.EVP_CIPHER_CTX_new()
        try:
            out = ctypes.create_string_buffer(len(body) + 16)
            rest = ctypes.create_string_buffer(16)
            n, fin = ctypes.c_int(0), ctypes.c_int(0)
            ok = (self.lib.EVP_DecryptInit_ex(ctx, self.lib.EVP_chacha20_poly1305(), None, None, None) == 1 and
                  self.lib.EVP_CIPHER_CTX_ctrl(ctx, 0x9, 12, None) == 1 and  # EVP_CTRL_AEAD_SET_IVLEN
                  self.lib.EVP_DecryptInit_ex(ctx, None, None, key, nonce) == 1 and
                  self.lib.EVP_DecryptUpdate(ctx, out, ctypes.byref(n), body, len(body)) == 1 and
                  self.lib.EVP_CIPHER_CTX_ctrl(ctx, 0x11, 16, ctypes.c_char_p(tag)) == 1 and  # SET_TAG
                  self.lib.EVP_DecryptFinal_ex(ctx, rest, ctypes.byref(fin)) == 1 and fin.value == 0)
            if not ok:
                raise ValueError("a chunk does not open")
            return out.raw[:n.value]
        finally:
            self.lib.EVP_CIPHER_CTX_free(ctx)


def unpack_archive(data, combo_key):
    """The files of a report archive: "ZOR1", then 1016-byte sealed chunks
    (7-byte nonce prefix, big-endian counter, last-chunk flag) of a zstd frame of a tar."""
    assert data[:4] == b"ZOR1", data[:8]
    raw = base64.b64decode(combo_key)
    key, prefix = raw[:32], raw[32:39]
    crypto = _Crypto()
    stream = data[4:]
    chunks = [stream[i:i + 1016] for i in range(0, len(stream), 1016)]
    plain = b"".join(crypto.open(key, prefix + i.to_bytes(4, "big") + bytes([i == len(chunks) - 1]), c)
                     for i, c in enumerate(chunks))
    tar_bytes = subprocess.run(["zstd", "-dc"], input=plain, capture_output=True, check=True, timeout=60).stdout
    files = {}
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        for member in tar.getmembers():
            files[member.name] = tar.extractfile(member).read()
    return files


def directory_files(root):
    """The report's files in its folder (the list of its own entries aside)."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            if dirpath == root and name == ".brennovar-report-files":
                continue
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


class ReportService(unittest.TestCase):
    # Everything the profiled processes wrote, for the credential check at the end.
    outputs = []

    def setUp(self):
        require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-service-")
        self.tmpdir = os.path.join(self.tmp, "tmp")
        os.mkdir(self.tmpdir)
        self.script = os.path.join(self.tmp, "script.py")
        with open(self.script, "w") as f:
            f.write(SCRIPT)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, server, out, **kw):
        env = clean_env(TMPDIR=self.tmpdir, BRENNOVAR_ACCESS_KEY=ACCESS_KEY, BRENNOVAR_ACCESS_SECRET=ACCESS_SECRET,
                        BRENNOVAR_SERVER=server, BRENNOVAR_OUTPUT_PATH=out, BRENNOVAR_LOG="debug",
                        BRENNOVAR_TRACE="1", **kw)
        for name in PROXY_VARIABLES:  # every request goes straight to 127.0.0.1
            env.pop(name, None)
        return env

    def run_script(self, server, out):
        """Runs the script through the launcher; returns (result, seconds from the local report's last
        write to the exit: what the upload made the exit wait, without the report's writing, which a
        loaded machine stretches)."""
        marker = os.path.join(self.tmp, "ended")
        result = run_profiled_script(self.script, args=(marker,), env=self.env(server, out), timeout=120)
        ended = time.time()
        ReportService.outputs.append(result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])
        self.assertIn("COMMAND: ", result.stdout)  # the trace was on
        with open(marker) as f:
            written = float(f.read())
        for dirpath, _, names in os.walk(out):
            for path in [dirpath] + [os.path.join(dirpath, n) for n in names]:
                written = max(written, os.stat(path).st_mtime)
        return result, ended - written

    def test_upload_reaches_the_service_and_the_user_gets_both_keys(self):
        out = os.path.join(self.tmp, "report")
        with FakeReportService() as service:
            result, _ = self.run_script(service.url, out)
            self.assertTrue(os.path.exists(os.path.join(out, "index.html")), result.stderr[-3000:])
            download = DOWNLOAD_KEY_LINE.search(result.stderr)
            decryption = DECRYPTION_KEY_LINE.search(result.stderr)
            self.assertIsNotNone(download, result.stderr[-3000:])
            self.assertIsNotNone(decryption, result.stderr[-3000:])
            self.assertEqual(download.group(1), service.download_key)
            self.assertEqual(len(decryption.group(1)), 52)

            creates = service.requests("*/v1/jobs/create")
            reports = service.requests("*/report")
            self.assertEqual(len(creates), 1)
            self.assertEqual(len(reports), 1)
            self.assertEqual(reports[0].path, "/v1/jobs/{}/report".format(service.job_id))
            auth = "Basic " + base64.b64encode("{}:{}".format(ACCESS_KEY, ACCESS_SECRET).encode()).decode()
            self.assertEqual(creates[0].header("Authorization"), auth)
            self.assertEqual(reports[0].header("Authorization"), auth)
            self.assertEqual(reports[0].header("Content-Length"), str(len(reports[0].body)))

            # The service got exactly the report the user has locally, readable only with the key.
            uploaded = unpack_archive(reports[0].body, decryption.group(1))
            local = directory_files(out)
            self.assertIn("report.json", local)
            self.assertEqual(sorted(uploaded), sorted(local))
            for name in local:
                self.assertEqual(uploaded[name], local[name], name)
        self.assertEqual(os.listdir(self.tmpdir), [n for n in os.listdir(self.tmpdir)
                                                   if os.path.isdir(os.path.join(self.tmpdir, n))])

    def test_without_both_credentials_nothing_is_sent(self):
        with FakeReportService() as service:
            for missing in ("BRENNOVAR_ACCESS_KEY", "BRENNOVAR_ACCESS_SECRET"):
                with self.subTest(missing=missing):
                    out = os.path.join(self.tmp, "report-" + missing)
                    env = self.env(service.url, out)
                    env.pop(missing)
                    result = run_profiled_script(self.script, args=(os.path.join(self.tmp, "ended"),), env=env,
                                                 timeout=120)
                    ReportService.outputs.append(result.stdout + result.stderr)
                    self.assertEqual(result.returncode, 0, result.stderr[-3000:])
                    self.assertTrue(os.path.exists(os.path.join(out, "index.html")), result.stderr[-3000:])
                    self.assertNotIn("Failed", result.stderr)
                    self.assertIsNone(DECRYPTION_KEY_LINE.search(result.stderr))
            self.assertEqual(service.requests(), [])

    def test_job_status_shows_the_keys_once_registered(self):
        out = os.path.join(self.tmp, "report")
        status_file = os.path.join(self.tmp, "status.json")
        with FakeReportService() as service:
            # The service takes a moment, so the job is seen before its registration.
            service.script("*/v1/jobs/create", Answer(delay=1.0, json_body={"id": service.job_id,
                                                                           "download_key": service.download_key}))
            result = run_python("""
                import json, time
                initialize()
                _jobs.start_job("status-job", {out!r})
                before = _jobs.job_status()
                deadline = time.time() + 20
                while _jobs.job_status()["download_key"] == "N/A" and time.time() < deadline:
                    time.sleep(0.02)
                after = _jobs.job_status()
                _jobs.finish_job()
                with open({status!r}, "w") as f:
                    json.dump([before, after], f)
                """.format(out=out, status=status_file), env=self.env(service.url, None), timeout=120)
            ReportService.outputs.append(result.stdout + result.stderr)
            self.assertEqual(result.returncode, 0, result.stderr[-3000:])
            with open(status_file) as f:
                before, after = json.load(f)
            self.assertTrue(os.path.exists(os.path.join(out, "index.html")))
            self.assertEqual((before["in_job"], before["id"]), (True, "status-job"))
            self.assertEqual((before["download_key"], before["decryption_key"]), ("N/A", "N/A"))
            self.assertEqual(after["download_key"], service.download_key)
            self.assertEqual(len(after["decryption_key"]), 52)
            # _log_result got the same keys.
            self.assertEqual(DOWNLOAD_KEY_LINE.search(result.stderr).group(1), service.download_key)
            self.assertEqual(DECRYPTION_KEY_LINE.search(result.stderr).group(1), after["decryption_key"])
            self.assertEqual(len(service.requests("*/report")), 1)

    def test_failures_keep_the_local_report_and_bounded_waits(self):
        # The upload looks at the registration 100 times, 50 ms apart, before it gives up.
        registration_wait = 5.0
        slack = 6.0
        # Well under the registration wait: the exit writes the report and goes.
        final_wait = 3.5
        # Bound but not listening: connections are refused, and no other test can take the port.
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        closed_url = "http://127.0.0.1:{}".format(closed.getsockname()[1])

        def refused_url(service):
            return closed_url

        BLOCKED = "Not started, blocked on job registration."
        cases = [
            # (name, script of the fake, server URL, error, registration and upload statuses, shortest and
            # longest delay of the exit)
            ("down", {}, refused_url,
             "Registration failed: error sending request for url ({url}/v1/jobs/create)",
             "unregistered (error sending request for url ({url}/v1/jobs/create))", BLOCKED,
             registration_wait, registration_wait + slack),
            ("slow", {"*/v1/jobs/create": Answer(delay=registration_wait + 4)}, None,
             "Registration failed: ", "unregistered ()", BLOCKED,
             registration_wait, registration_wait + slack),
            ("401", {"*/v1/jobs/create": Answer(status=401)}, None,
             "Failed to authenticate: Make sure you're using the correct API key and secret.",
             "authorization failure (Make sure you're using the correct API key and secret.)", BLOCKED,
             0, slack),
            ("503", {"*/v1/jobs/create": Answer(status=503)}, "userinfo",
             "Registration failed: HTTP status server error (503 Service Unavailable) for url ({url}/v1/jobs/create)",
             "unregistered (HTTP status server error (503 Service Unavailable) for url ({url}/v1/jobs/create))",
             BLOCKED,
             registration_wait, registration_wait + slack),
            # Failures the client decided itself: the exit does not wait for them.
            ("refused", {}, lambda service: "http://report.invalid:{}".format(service.port),
             "Registration failed: {refusal}", "unregistered ({refusal})", BLOCKED,
             0, final_wait),
            ("empty", {}, lambda service: "",
             "Registration failed: builder error", "unregistered (builder error)", BLOCKED,
             0, final_wait),
            ("dropped mid-upload", {"*/report": Answer(drop_after=1000)}, None,
             "Failed to finish the job: error sending request for url ({url}/v1/jobs/{job}/report)",
             "registered (id: {job})", "error sending request for url ({url}/v1/jobs/{job}/report)",
             0, slack),
        ]
        for name, scripts, server, error, registration, upload, shortest, longest in cases:
            with self.subTest(name), FakeReportService() as service:
                for pattern, answer in scripts.items():
                    service.script(pattern, answer)
                url = service.url
                configured = url
                if callable(server):
                    url = configured = server(service)
                elif server == "userinfo":
                    # Credentials in the URL are used by nobody and shown to nobody.
                    configured = url.replace("://", "://urluser:{}@".format(URL_PASSWORD))
                out = os.path.join(self.tmp, "report-" + name.split()[0])
                result, delay = self.run_script(configured, out)
                self.assertTrue(os.path.exists(os.path.join(out, "index.html")), result.stderr[-3000:])
                self.assertIsNone(DOWNLOAD_KEY_LINE.search(result.stderr))
                refusal = ("refusing to send credentials to the report service at {}: its URL must use https "
                           "(plain http is accepted only for a loopback address)".format(url))
                # One line, whatever the attempts were.
                expected = "=brennovar= Failed to generate or upload Brennovar report: {} (registration status: {}; " \
                           "upload status: {})".format(error, registration, upload).format(
                               url=url, job=service.job_id, refusal=refusal)
                self.assertIn(expected + "\n", result.stderr)
                self.assertEqual(result.stderr.count("=brennovar= Failed to generate or upload"), 1,
                                 result.stderr[-3000:])
                self.assertGreaterEqual(delay, shortest * 0.95, result.stderr[-2000:])
                self.assertLess(delay, longest, result.stderr[-2000:])
                if name == "dropped mid-upload":
                    self.assertEqual(len(service.requests("*/report")), 5)
                if name == "401":
                    self.assertEqual(len(service.requests("*/v1/jobs/create")), 1)
                if name in ("refused", "empty"):
                    self.assertEqual(service.requests(), [])

    def test_plain_http_never_goes_through_a_proxy(self):
        # A listener that is never answered: any connection would wait in its backlog.
        proxy = socket.socket()
        self.addCleanup(proxy.close)
        proxy.bind(("127.0.0.1", 0))
        proxy.listen(16)
        proxy_url = "http://127.0.0.1:{}".format(proxy.getsockname()[1])
        out = os.path.join(self.tmp, "report")
        with FakeReportService() as service:
            env = self.env(service.url, out, http_proxy=proxy_url, HTTP_PROXY=proxy_url, all_proxy=proxy_url,
                           ALL_PROXY=proxy_url)
            result = run_profiled_script(self.script, args=(os.path.join(self.tmp, "ended"),), env=env, timeout=120)
            ReportService.outputs.append(result.stdout + result.stderr)
            self.assertEqual(result.returncode, 0, result.stderr[-3000:])
            self.assertIn("COMMAND: ", result.stdout)
            self.assertEqual(DOWNLOAD_KEY_LINE.search(result.stderr).group(1), service.download_key)
            self.assertEqual(len(service.requests("*/report")), 1)
        proxy.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="the proxy was connected to"):
            proxy.accept()

    def test_service_text_with_control_characters_is_refused(self):
        hostile = "dl\x1b[2K\r=brennovar= Decryption key: forged\x1b]0;pwned\x07"
        out = os.path.join(self.tmp, "report")
        with FakeReportService() as service:
            # The hostile reply is refused like a malformed one, and the retry gets a key.
            service.script("*/v1/jobs/create", Answer(json_body={"id": service.job_id, "download_key": hostile}),
                           Answer(json_body={"id": service.job_id, "download_key": service.download_key}))
            result, _ = self.run_script(service.url, out)
            self.assertEqual(len(service.requests("*/v1/jobs/create")), 2)
            self.assertEqual(DOWNLOAD_KEY_LINE.search(result.stderr).group(1), service.download_key)
        self.assertTrue(os.path.exists(os.path.join(out, "index.html")))
        for raw in ("\x1b", "\x07", "\r", "forged", "pwned"):
            self.assertNotIn(raw, result.stderr + result.stdout)

    def test_signal_during_the_upload_wait(self):
        """A service that takes the upload and never answers: Ctrl-C ends the wait
        and the run as Ctrl-C ends a plain run, SIGTERM kills it as plainly; the
        local report is there and no temporary file is left either way."""
        for signum, line in ((signal.SIGINT, "=brennovar= Interrupted: the upload is abandoned.\n"),
                             (signal.SIGTERM, None)):
            with self.subTest(signal=signum.name), FakeReportService() as service:
                service.script("*/report", Answer(delay=120, body="null"))
                out = os.path.join(self.tmp, "report-" + signum.name)
                env = self.env(service.url, out)
                env["PYTHONPATH"] = PYTHON_PACKAGE_DIR
                # Files, not pipes: the trace must never block the run while nobody reads.
                stdout_path, stderr_path = (os.path.join(self.tmp, signum.name + n) for n in (".out", ".err"))
                with open(stdout_path, "w") as stdout_file, open(stderr_path, "w") as stderr_file:
                    process = subprocess.Popen([PYTHON, "-m", "brennovar", "run", self.script,
                                                os.path.join(self.tmp, "ended")],
                                               env=env, stdout=stdout_file, stderr=stderr_file)
                try:
                    deadline = time.time() + 60
                    while not service.requests("*/report") and time.time() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(service.requests("*/report"), "the upload never started")
                    self.assertTrue(os.path.exists(os.path.join(out, "index.html")), "no local report before upload")
                    process.send_signal(signum)
                    process.wait(timeout=30)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                with open(stdout_path) as f:
                    stdout = f.read()
                with open(stderr_path) as f:
                    stderr = f.read()
                ReportService.outputs.append(stdout + stderr)
                self.assertIn("COMMAND: ", stdout)
                self.assertEqual(process.returncode, -signum, stderr[-3000:])
                self.assertTrue(os.path.exists(os.path.join(out, "index.html")))
                self.assertEqual([n for n in os.listdir(self.tmpdir) if n.startswith(".tmpvqt")], [])
                if line:
                    self.assertEqual(stderr.count("=brennovar= Interrupted"), 1, stderr[-3000:])
                    self.assertIn(line, stderr)
                    self.assertNotIn("Traceback", stderr)
                    self.assertNotIn("Failed", stderr)

    def test_local_only_result_is_told_in_multiple_jobs_mode(self):
        # No credentials and no directory: the report exists only as the told result.
        env = clean_env(TMPDIR=self.tmpdir, BRENNOVAR_TRACE="1")
        result = run_python("""
            initialize()
            _jobs.start_job("local-only-job")
            data = bytearray(2 * 1024 * 1024)
            _jobs.finish_job()
            """, env=env, timeout=120)
        ReportService.outputs.append(result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])
        self.assertIn("COMMAND: ", result.stdout)
        self.assertIn("=brennovar= Job id: local-only-job\n", result.stderr)
        self.assertRegex(result.stderr, r"=brennovar= Peak tracked memory: \d+\.\d MiB\n")
        self.assertNotIn("Report written to", result.stderr)

    def test_zz_no_credentials_in_any_line(self):
        """Runs last (unittest sorts by name): every line the profiled runs above wrote,
        with debug logging and the trace on."""
        if not ReportService.outputs:
            self.skipTest("run with the other tests of this file")
        text = "\n".join(ReportService.outputs)
        self.assertIn("=brennovar= Failed to generate or upload Brennovar report", text)
        for secret in (ACCESS_KEY, ACCESS_SECRET, URL_PASSWORD,
                       base64.b64encode("{}:{}".format(ACCESS_KEY, ACCESS_SECRET).encode()).decode()):
            self.assertNotIn(secret, text)
        # The decryption key is shown to the user once, on its own line, and nowhere else.
        for key in set(DECRYPTION_KEY_LINE.findall(text)):
            lines = [line for line in text.splitlines() if key in line]
            self.assertEqual(lines, ["=brennovar= Decryption key: " + key])


if __name__ == "__main__":
    unittest.main()
