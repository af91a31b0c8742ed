"""http.server serving 200 requests for a directory listing and a file, then stopping."""

import http.server
import os
import threading
import urllib.request

if __name__ == "__main__":
    with open("page.html", "w") as f:
        f.write("<p>hello</p>" * 1000)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d/" % server.server_address[1]
    for i in range(200):
        with urllib.request.urlopen(base + ("page.html" if i % 2 else "")) as r:
            r.read()
    server.shutdown()
    os.remove("page.html")
