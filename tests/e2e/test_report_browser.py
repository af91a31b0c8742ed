"""A real profiled run's report, opened in headless Chromium over the DevTools protocol.

The page's CDN links and the package index address are pointed at local copies
served from 127.0.0.1, so the browser never leaves the machine."""

import base64
import functools
import hashlib
import http.server
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest
import urllib.request

import brennovar_testlib as lib

CHROMIUM = "/usr/bin/chromium"
WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web", "node_modules")
ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "artifacts")
VENDOR = {
    "https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/css/foundation.min.css":
        ("foundation-sites/dist/css/foundation.min.css", "/vendor/foundation.min.css"),
    "https://cdn.jsdelivr.net/npm/jquery@3.6.0/dist/jquery.min.js":
        ("jquery/dist/jquery.min.js", "/vendor/jquery.min.js"),
    "https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/js/foundation.min.js":
        ("foundation-sites/dist/js/foundation.min.js", "/vendor/foundation.min.js"),
}
PACKAGE_INDEX = "https://pypi.org/pypi/brennovar/json"

SCRIPT = textwrap.dedent('''\
    import ctypes, os, sys, threading, time

    def allocate_the_peak():
        held = [bytearray(60 * 1024 * 1024)]; note = "<&> 'q'"
        return held

    def smaller_helper():
        return [bytearray(1024 * 1024) for _ in range(20)]

    # How often the profiler's sampling thread got a core (about once a 47 ms
    # slice): a loaded machine stretches wall time while the sampler waits.
    TASKS = "/proc/self/task/"

    def name_of(tid):
        try:
            with open(TASKS + tid + "/comm") as f:
                return f.read()
        except OSError:  # ended meanwhile
            return ""

    def sampler_runs():
        # The sampling thread may not be up yet when the program starts, and one
        # that is ending may still be listed beside it.
        end = time.monotonic() + 120
        while True:
            found = [t for t in os.listdir(TASKS) if name_of(t) == "PerformanceTrac\\n"]
            if len(found) == 1:
                with open(TASKS + found[0] + "/schedstat") as f:
                    return int(f.read().split()[2])
            if time.monotonic() > end:
                raise SystemExit("sampling threads: %s" % found)
            time.sleep(0.005)

    def wait_runs(n):
        end = sampler_runs() + n
        while sampler_runs() < end:
            time.sleep(0.005)

    def burn_cpu(seconds):
        end = time.thread_time() + seconds
        while time.thread_time() < end:
            pass

    def waiter():
        wait_runs(6)  # samples see it waiting

    def main():
        a = allocate_the_peak()
        b = smaller_helper()
        sleepers = ctypes.CDLL(sys.argv[1])
        sleepers.start_sleeping_threads(1, 400)
        t = threading.Thread(target=waiter)
        t.start()
        burn_cpu(0.6)
        t.join()
        sleepers.join_sleeping_threads()
        time.sleep(0.2)
        return len(a) + len(b)

    main()
    ''')
SLEEPERS = os.path.join(lib.BUILD_DIR, "fixtures", "libsleeping_threads.so")


class WebSocket:
    """Just enough of RFC 6455 for the DevTools protocol: text frames, client masking."""

    def __init__(self, url):
        assert url.startswith("ws://")
        host_port, _, path = url[len("ws://"):].partition("/")
        host, _, port = host_port.partition(":")
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /{path} HTTP/1.1\r\nHost: {host_port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("websocket handshake failed")
            response += chunk
        head, _, self.buffer = response.partition(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(head.decode(errors="replace"))
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        if accept not in head:
            raise ConnectionError("bad Sec-WebSocket-Accept")

    def send(self, text):
        payload = text.encode()
        header = bytes([0x81])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("websocket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv(self, timeout):
        if not self.buffer:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                return None
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            data = self._read(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise ConnectionError("websocket closed by the browser")
            if opcode in (0x9, 0xA):
                continue
            message += data
            if b0 & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


class DevTools:
    """One page target; remembers every event so the test can look at them later."""

    def __init__(self, ws_url):
        self.ws = WebSocket(ws_url)
        self.next_id = 0
        self.events = []
        self.prompt_answer = None

    def _handle_event(self, message):
        self.events.append(message)
        if message["method"] == "Page.javascriptDialogOpening" and self.prompt_answer is not None:
            self.next_id += 1
            self.ws.send(json.dumps({"id": self.next_id, "method": "Page.handleJavaScriptDialog",
                                     "params": {"accept": True, "promptText": self.prompt_answer}}))

    def call(self, method, timeout=30, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            raw = self.ws.recv(max(0.0, deadline - time.monotonic()))
            if raw is None:
                break
            message = json.loads(raw)
            if "method" in message:
                self._handle_event(message)
            elif message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
        raise TimeoutError(method)

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            raw = self.ws.recv(max(0.0, deadline - time.monotonic()))
            if raw is None:
                break
            message = json.loads(raw)
            if "method" in message:
                self._handle_event(message)

    def wait_for_event(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(e["method"] == name for e in self.events):
                return
            self.pump(0.1)
        raise TimeoutError(name)

    def evaluate(self, expression, timeout=30):
        result = self.call("Runtime.evaluate", timeout=timeout, expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def script_errors(self):
        errors = []
        for e in self.events:
            method, params = e["method"], e.get("params", {})
            if method == "Runtime.exceptionThrown":
                errors.append(params["exceptionDetails"])
            elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
                errors.append(params)
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error" \
                    and params["entry"].get("source") not in ("network",):
                errors.append(params["entry"])
        return errors

    def close(self):
        self.ws.close()


class ReportHandler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/favicon.ico":
            self.send_response(204)
            self.end_headers()
            return
        if self.path == "/pypi.json":
            body = json.dumps({"info": {"version": "9999.1.0"}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


# Frame geometry of a frame whose title starts with `prefix`, in page coordinates.
FIND_FRAME = '''
(function(prefix) {
    var obj = document.getElementById("peak-memory-svg");
    var doc = obj.contentDocument;
    var groups = doc.getElementById("frames").children;
    for (var i = 0; i < groups.length; i++) {
        var t = groups[i].querySelector("title").textContent;
        if (t.indexOf(prefix) === 0) {
            var r = groups[i].querySelector("rect").getBoundingClientRect();
            var o = obj.getBoundingClientRect();
            return {index: i, title: t, x: o.left + r.left + r.width / 2, y: o.top + r.top + r.height / 2,
                    width: groups[i].querySelector("rect").getAttribute("width")};
        }
    }
    return null;
})
'''


class ReportInBrowserTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(CHROMIUM):
            self.skipTest("chromium is not installed")
        for _, (rel, _) in VENDOR.items():
            if not os.path.exists(os.path.join(WEB, rel)):
                self.skipTest("npm front-end libraries are not installed (tests/e2e/web)")
        lib.require_library(self)
        self.tmp = tempfile.mkdtemp(prefix="brennovar-browser-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def make_report(self):
        script = os.path.join(self.tmp, "peak_demo.py")
        with open(script, "w") as f:
            f.write(SCRIPT)
        report = os.path.join(self.tmp, "report")
        env = lib.clean_env(BRENNOVAR_OUTPUT_PATH=report)
        result = lib.run_profiled_script(script, args=[SLEEPERS], env=env, cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(report, "index.html")), result.stderr)
        # Serve a copy whose external addresses point at this machine.
        page_path = os.path.join(report, "index.html")
        with open(page_path, encoding="utf-8") as f:
            page = f.read()
        os.makedirs(os.path.join(report, "vendor"))
        for url, (rel, local) in VENDOR.items():
            self.assertIn(url, page)
            page = page.replace(url, local)
            shutil.copy(os.path.join(WEB, rel), os.path.join(report, local.lstrip("/")))
        self.assertIn(PACKAGE_INDEX, page)
        page = page.replace(PACKAGE_INDEX, "/pypi.json")
        with open(page_path, "w", encoding="utf-8") as f:
            f.write(page)
        return script, report

    def start_server(self, directory):
        handler = functools.partial(ReportHandler, directory=directory)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def start_browser(self):
        profile = os.path.join(self.tmp, "chromium-profile")
        os.makedirs(profile)
        proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--window-size=1400,1000", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            self.assertIsNone(proc.poll(), "chromium exited early")
            self.assertLess(time.monotonic(), deadline, "chromium did not open its DevTools port")
            time.sleep(0.1)
        with open(port_file) as f:
            port = int(f.read().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            targets = json.load(r)
        page = next(t for t in targets if t["type"] == "page")
        devtools = DevTools(page["webSocketDebuggerUrl"])
        self.addCleanup(devtools.close)
        return devtools

    def test_report_page_in_chromium(self):
        script, report = self.make_report()
        port = self.start_server(report)
        dt = self.start_browser()
        for domain in ("Page", "Runtime", "Log"):
            dt.call(f"{domain}.enable")
        dt.call("Page.navigate", url=f"http://127.0.0.1:{port}/index.html")
        dt.wait_for_event("Page.loadEventFired")
        dt.pump(1.5)  # the delayed `loaded`, the version check

        # The pinned libraries loaded (a wrong integrity hash would have blocked them) and set up the slider.
        self.assertTrue(dt.evaluate("typeof jQuery === 'function' && typeof Foundation === 'object'"))
        self.assertTrue(dt.evaluate("!!$('#timelineSlider').data('zfPlugin')"))
        # The version check: another version on the index gives a link built from text.
        self.assertEqual(dt.evaluate("document.getElementById('latestBrennovarVersion').textContent"),
                         "(Out-of-date; latest version is 9999.1.0)")
        self.assertEqual(dt.evaluate("document.querySelectorAll('#latestBrennovarVersion a').length"), 1)
        # The slider hook: handles at 25 and 75 show the middle half at twice the width.
        dt.evaluate("""(function() {
            document.getElementById('timelineStartPercentage').value = '25';
            document.getElementById('timelineEndPercentage').value = '75';
            $('#timelineSlider').trigger('moved.zf.slider');
        })()""")
        self.assertEqual(dt.evaluate("document.getElementById('timelineView').style.width"), "200%")
        self.assertEqual(dt.evaluate("document.getElementById('timelineView').style.left"), "-50%")
        self.check_timelines(dt)

        # Every graph object loads a document (closed blocks load theirs once opened).
        dt.evaluate("document.querySelectorAll('details').forEach(d => { d.open = true; })")
        dt.pump(1.0)
        for name in ("performance", "performance-reversed", "peak-memory", "peak-memory-reversed"):
            self.assertTrue(dt.evaluate(f"!!document.getElementById('{name}-svg').contentDocument"
                                        f".getElementById('frames')"), name)

        # The runtime graph shows where the CPU time went.
        burn = dt.evaluate(f"""Array.from(document.getElementById('performance-svg').contentDocument
            .querySelectorAll('#frames title')).map(t => t.textContent)
            .filter(t => t.indexOf({json.dumps(script + ':')}) === 0 && t.indexOf('(burn_cpu)') > 0)""")
        self.assertTrue(burn, "no burn_cpu frame in the runtime graph")
        cpu = dt.evaluate("""document.getElementById('performance-svg').contentDocument
            .querySelectorAll('#frames g.running-frame').length""")
        self.assertGreaterEqual(cpu, 1)

        # The peak: the function that held it, with file and line, and its source line under it.
        dt.evaluate("document.getElementById('peak-memory-svg').scrollIntoView()")
        dt.pump(0.3)
        frame = dt.evaluate(FIND_FRAME + f"({json.dumps(script + ':4 (allocate_the_peak)')})")
        self.assertIsNotNone(frame, "no frame for allocate_the_peak in the peak-memory graph")
        self.assertRegex(frame["title"], r"^.*peak_demo\.py:4 \(allocate_the_peak\) \(60\.\d\d MiB, \d+\.\d\d%\)$")
        source = dt.evaluate(FIND_FRAME + "('\u00a0\u00a0\u00a0\u00a0held\u00a0=')")
        self.assertIsNotNone(source, "no source-line frame")
        self.assertIn("note\u00a0=\u00a0\"<&>\u00a0'q'\"", source["title"])
        # Hovering shows the tooltip text in the details line.
        dt.call("Input.dispatchMouseEvent", type="mouseMoved", x=frame["x"], y=frame["y"])
        dt.pump(0.2)
        details = dt.evaluate("document.getElementById('peak-memory-svg').contentDocument"
                              ".getElementById('details').textContent")
        self.assertEqual(details, "Function: " + frame["title"])

        # Search through the prompt highlights the matching frames.
        dt.prompt_answer = "allocate_the_peak"
        search_pos = dt.evaluate("""(function() {
            var o = document.getElementById('peak-memory-svg').getBoundingClientRect();
            var r = document.getElementById('peak-memory-svg').contentDocument.getElementById('search')
                .getBoundingClientRect();
            return {x: o.left + r.left + r.width / 2, y: o.top + r.top + r.height / 2};
        })()""")
        for kind in ("mousePressed", "mouseReleased"):
            dt.call("Input.dispatchMouseEvent", type=kind, x=search_pos["x"], y=search_pos["y"], button="left",
                    clickCount=1)
        dt.pump(0.5)
        highlighted = dt.evaluate("""Array.from(document.getElementById('peak-memory-svg').contentDocument
            .querySelectorAll('#frames rect')).filter(r => r.getAttribute('fill') === '#e600e6').length""")
        self.assertGreaterEqual(highlighted, 1)
        matched = dt.evaluate("document.getElementById('peak-memory-svg').contentDocument"
                              ".getElementById('matched').textContent")
        self.assertTrue(matched.startswith("Matched: "), matched)

        # A click on the smaller function zooms it to the full width.
        helper = dt.evaluate(FIND_FRAME + f"({json.dumps(script + ':8 (smaller_helper)')})")
        self.assertIsNotNone(helper)
        self.assertNotEqual(helper["width"], "100.0000%")
        for kind in ("mousePressed", "mouseReleased"):
            dt.call("Input.dispatchMouseEvent", type=kind, x=helper["x"], y=helper["y"], button="left",
                    clickCount=1)
        dt.pump(0.5)
        zoomed = dt.evaluate(FIND_FRAME + f"({json.dumps(script + ':8 (smaller_helper)')})")
        self.assertEqual(zoomed["width"], "100.0000%")
        self.assertFalse(dt.evaluate("document.getElementById('peak-memory-svg').contentDocument"
                                     ".getElementById('unzoom').classList.contains('hide')"))

        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = dt.call("Page.captureScreenshot", format="png")
        with open(os.path.join(ARTIFACTS, "report-peak-memory.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        dt.evaluate("window.scrollTo(0, 0)")
        dt.pump(0.3)
        shot = dt.call("Page.captureScreenshot", format="png")
        with open(os.path.join(ARTIFACTS, "report-top.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        self.assertEqual(dt.script_errors(), [])

    def check_timelines(self, dt):
        """The timeline panel, with the slider at 25 and 75."""
        panel = dt.evaluate("""(function() {
            var view = document.getElementById('timelineView');
            var heads = Array.from(view.querySelectorAll('.timeline-headline'));
            return {
                process: heads.filter(h => h.tagName === 'H4').map(h => h.textContent),
                threads: heads.filter(h => h.tagName === 'H5' && / timeline$/.test(h.textContent)).length,
                charts: Array.from(view.querySelectorAll('.svg-container-2 img')).map(i =>
                    ({src: i.getAttribute('src'), loaded: i.complete && i.naturalWidth > 0,
                      title: i.parentElement.previousElementSibling.textContent})),
                headLefts: heads.map(h => h.style.left),
                axisBottom: document.querySelector('object[data="performance/timeline_axis.svg"]')
                    .getBoundingClientRect().bottom,
                viewTop: view.getBoundingClientRect().top,
                viewWidth: view.getBoundingClientRect().width,
                panelLeft: view.parentElement.getBoundingClientRect().left,
                panelWidth: view.parentElement.getBoundingClientRect().width,
                headLeft: heads.length ? heads[heads.length - 1].getBoundingClientRect().left : null,
            };
        })()""")
        self.assertEqual(len(panel["process"]), 1, panel)
        self.assertRegex(panel["process"][0], r"^Process \d+$")
        # The main thread and the waiter, at least.
        self.assertGreaterEqual(panel["threads"], 2, panel)
        self.assertLessEqual(panel["axisBottom"], panel["viewTop"] + 1)
        # Zoomed: twice as wide, the headings moved right by a quarter of the view and so still at the left.
        self.assertAlmostEqual(panel["viewWidth"], 2 * panel["panelWidth"], delta=2)
        self.assertEqual(set(panel["headLefts"]), {"25%"}, panel)
        self.assertAlmostEqual(panel["headLeft"], panel["panelLeft"] + 10, delta=12)
        charts = [c for c in panel["charts"] if c["title"] == "libsleeping_threads.so threads"]
        self.assertEqual(len(charts), 1, panel["charts"])
        self.assertTrue(charts[0]["loaded"], charts)
        self.assertFalse([c for c in panel["charts"] if "brennovar" in c["title"]], panel["charts"])
        # Each thread timeline's document loads with its frames.
        loaded = dt.evaluate("""Array.from(document.querySelectorAll('#timelineView .svg-container object'))
            .map(o => !!(o.contentDocument && o.contentDocument.getElementById('frames')))""")
        self.assertTrue(loaded and all(loaded), loaded)

        os.makedirs(ARTIFACTS, exist_ok=True)
        rect = dt.evaluate("""(function() {
            var p = document.getElementById('timelineView').parentElement.parentElement;
            p.scrollIntoView();
            var r = p.getBoundingClientRect();
            return {x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width,
                    height: Math.min(r.height, 2000)};
        })()""")
        dt.pump(0.3)
        shot = dt.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                       clip=dict(rect, scale=1))
        with open(os.path.join(ARTIFACTS, "report-timeline.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))


if __name__ == "__main__":
    unittest.main()
