"""A scripted stand-in for the report service, for tests (standard library only).

It listens on 127.0.0.1 only, over HTTP or, given a certificate, HTTPS. Answers
are scripted per path pattern (status, body, delay, dropping the connection part
way through the request body) and every request is recorded: method, path,
headers in the order and spelling they came, and the body bytes.

In a Python test: `with FakeReportService() as service: service.script(...)`.
From another language: run this file; it prints "port N", then reads one JSON
command per line on standard input and answers each with one JSON line:
  {"op": "script", "pattern": "/v1/jobs/create", "answers": [{"status": 401}]}
  {"op": "requests"}  ->  {"requests": [{"method", "path", "headers", "body_b64", "body_len", "body_sha256"}]}
  {"op": "clear"}
It exits when standard input closes, and by itself after --max-seconds.
"""

import base64
import fnmatch
import hashlib
import http.server
import json
import socket
import ssl
import struct
import sys
import threading
import time
import uuid

CREATE_PATH = "/v1/jobs/create"
REPORT_PATTERN = "*/v1/jobs/*/report"


class Answer:
    """One scripted reply. `drop_after`: read that many body bytes, then reset the connection
    without replying. `delay`: seconds to wait before replying."""

    def __init__(self, status=200, body=b"", delay=0.0, drop_after=None, headers=None, json_body=None):
        if json_body is not None:
            body = json.dumps(json_body)
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.delay = delay
        self.drop_after = drop_after
        self.headers = dict(headers or {})

    @classmethod
    def from_dict(cls, d):
        return cls(status=d.get("status", 200), body=d.get("body", ""), delay=d.get("delay", 0.0),
                   drop_after=d.get("drop_after"), headers=d.get("headers"), json_body=d.get("json"))


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # [(name, value)] as sent
        self.body = body

    def header(self, name):
        """The value of the header (any case), or None."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def to_dict(self, max_body=1 << 20):
        d = {"method": self.method, "path": self.path, "headers": [list(h) for h in self.headers],
             "body_len": len(self.body), "body_sha256": hashlib.sha256(self.body).hexdigest()}
        if len(self.body) <= max_body:
            d["body_b64"] = base64.b64encode(self.body).decode()
        return d


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeReportService"
    sys_version = ""

    def log_message(self, *args):
        pass

    def _read_body(self, limit):
        """Reads the body (Content-Length or chunked), at most `limit` bytes when given."""
        length = self.headers.get("Content-Length")
        chunks = []
        got = 0
        if length is not None:
            remaining = int(length)
            while remaining > 0 and (limit is None or got < limit):
                want = min(remaining, 1 << 20)
                if limit is not None:
                    want = min(want, limit - got)
                piece = self.rfile.read(want)
                if not piece:
                    break
                chunks.append(piece)
                got += len(piece)
                remaining -= len(piece)
        elif "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return b"".join(chunks)

    def _handle(self):
        service = self.server.service
        # The target exactly as sent: the handler's own path has leading "//" folded.
        words = self.requestline.split(" ")
        target = words[1] if len(words) == 3 else self.path
        answer = service._next_answer(target)
        body = self._read_body(answer.drop_after)
        service._record(Request(self.command, target, list(self.headers.items()), body))
        if answer.drop_after is not None:
            # Reset at once, mid-request: the client sees its send fail.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        if answer.delay and service._stopping.wait(answer.delay):
            self.close_connection = True
            return
        self.send_response(answer.status)
        for k, v in answer.headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        self.wfile.write(answer.body)

    do_POST = do_GET = do_PUT = do_CONNECT = _handle

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        if self.service._tls is not None:
            request.settimeout(30)
            try:
                request = self.service._tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return  # the client refused the certificate, or went away
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that drops its connection is part of the tests


class FakeReportService:
    def __init__(self, certfile=None, keyfile=None, keep_bodies=True):
        self._tls = None
        if certfile:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(certfile, keyfile)
        self._lock = threading.Lock()
        self._scripts = []  # [(pattern, [Answer])]; the last answer of a list repeats
        self._requests = []
        self._stopping = threading.Event()
        self.keep_bodies = keep_bodies
        self.job_id = str(uuid.uuid4())
        self.download_key = "dl-" + uuid.uuid4().hex
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.service = self
        self.port = self._server.server_address[1]
        self._thread = None

    @property
    def url(self):
        return "{}://127.0.0.1:{}".format("https" if self._tls else "http", self.port)

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._thread:
            self._server.shutdown()
        self._server.server_close()
        if self._thread:
            self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def script(self, pattern, *answers):
        """Answers for paths matching `pattern` (fnmatch), used in order; the last one repeats.
        A later script for the same pattern replaces the earlier one."""
        with self._lock:
            self._scripts = [s for s in self._scripts if s[0] != pattern]
            self._scripts.insert(0, (pattern, list(answers)))

    def requests(self, pattern="*"):
        with self._lock:
            return [r for r in self._requests if fnmatch.fnmatchcase(r.path, pattern)]

    def clear(self):
        with self._lock:
            self._requests = []

    def _default_answer(self, path):
        if path.endswith(CREATE_PATH):
            return Answer(json_body={"id": self.job_id, "download_key": self.download_key})
        if fnmatch.fnmatchcase(path, REPORT_PATTERN):
            return Answer(body="null")
        return Answer(status=404, body="")

    def _next_answer(self, path):
        with self._lock:
            for pattern, answers in self._scripts:
                if fnmatch.fnmatchcase(path, pattern) and answers:
                    return answers.pop(0) if len(answers) > 1 else answers[0]
        return self._default_answer(path)

    def _record(self, request):
        if not self.keep_bodies:
            request.body = b"" if not request.body else hashlib.sha256(request.body).digest()
        with self._lock:
            self._requests.append(request)


def _main(argv):
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--max-seconds", type=float, default=600)
    parser.add_argument("--no-bodies", action="store_true")
    args = parser.parse_args(argv)
    service = FakeReportService(*(args.tls or (None, None)), keep_bodies=not args.no_bodies).start()
    # Ends by itself however the caller fares.
    threading.Timer(args.max_seconds, lambda: __import__("os")._exit(3)).start()
    print("port {}".format(service.port), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        if op == "script":
            service.script(cmd["pattern"], *[Answer.from_dict(a) for a in cmd["answers"]])
            reply = {"ok": True}
        elif op == "requests":
            reply = {"requests": [r.to_dict() for r in service.requests(cmd.get("pattern", "*"))]}
        elif op == "clear":
            service.clear()
            reply = {"ok": True}
        else:
            reply = {"error": "unknown op"}
        print(json.dumps(reply), flush=True)
    service.stop()
    __import__("os")._exit(0)


if __name__ == "__main__":
    _main(sys.argv[1:])
