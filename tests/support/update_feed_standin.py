#!/usr/bin/python3
"""Stand-in for the maker's update feed, for tests and local demos.

Start contract
--------------
    /usr/bin/python3 tests/support/update_feed_standin.py --cert-dir DIR [--port 0]
        [--feed-file FILE] [--status N] [--silent]

* Creates or reuses the test CA and server certificate in DIR (DIR/ca.pem,
  see testca.py) and serves HTTPS on 127.0.0.1; --port 0 picks a free port.
* Prints exactly one line "READY <port>" to stdout (flushed) once the socket
  listens; nothing else goes to stdout.
* Every GET outside /__standin/ answers the current feed: status 200 and an
  XML body with no update element until changed. --feed-file and --status
  set the first answer. --silent accepts connections and never answers (a
  feed that hangs).
* Ends on SIGTERM or SIGINT.
* The feed URL for the program: "https://127.0.0.1:<port>/updates.xml".

Control endpoints (never recorded)
----------------------------------
POST /__standin/feed      JSON {"body": "xml text", "status": 200,
                          "content_type": "application/xml", "delay": seconds,
                          "silent": false}; members that are absent keep
                          their value. Answers {}.
GET  /__standin/requests  JSON list of the feed requests since the last reset:
                          {"method", "path", "headers"}.
POST /__standin/reset     clears the recorded requests and restores the
                          default feed.

In pytest:
    from update_feed_standin import UpdateFeedStandin, feed_xml
    with UpdateFeedStandin(cert_dir=tmp_path / "pki") as feed:
        feed.set(body=feed_xml(["1.0.0", "1.2.0"]), status=200)
        feed.url, feed.ca_file, feed.requests()
"""
import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402
from tls_server import BackgroundServer, TlsServer  # noqa: E402

EMPTY_FEED = '<?xml version="1.0" encoding="UTF-8"?>\n<updates></updates>\n'


def feed_xml(versions, type_="full", path_url=None) -> str:
    """A feed with one "update" element per version, each with one "path"
    whose URL is path_url (default: a URL naming the version)."""
    items = []
    for v in versions:
        url = path_url or "https://downloads.example.com/corvane-%s.exe" % v
        items.append(
            '  <update type=%s version=%s detailsURL=%s isOSUpdate="false">\n'
            '    <path type="exe" URL=%s hashFunction="sha256" hashValue="00" size="1"/>\n'
            "  </update>\n" % (quoteattr(type_), quoteattr(v),
                               quoteattr("https://example.com/notes/%s" % v), quoteattr(url)))
    return '<?xml version="1.0" encoding="UTF-8"?>\n<updates>\n%s</updates>\n' % "".join(items)


class UpdateFeedStandin(BackgroundServer):
    thread_name = "update-feed-standin"

    def __init__(self, cert_dir, port: int = 0, host: str = "127.0.0.1"):
        self.pki = testca.ensure_pki(str(cert_dir))
        self.ca_file = self.pki.ca_cert
        self._lock = threading.Lock()
        self._recorded: list[dict] = []
        self._answer = {}
        self.reset()
        self.server = TlsServer((host, port), _Handler, testca.server_context(self.pki), self)
        self.port = self.server.server_address[1]
        self.url = "https://127.0.0.1:%d/updates.xml" % self.port

    def set(self, body=None, status=None, content_type=None, delay=None, silent=None):
        with self._lock:
            for key, value in (("body", body), ("status", status), ("content_type", content_type),
                               ("delay", delay), ("silent", silent)):
                if value is not None:
                    self._answer[key] = value

    def reset(self):
        with self._lock:
            self._recorded.clear()
            self._answer = {"body": EMPTY_FEED, "status": 200, "content_type": "application/xml",
                            "delay": 0.0, "silent": False}

    def requests(self) -> list[dict]:
        with self._lock:
            return [dict(r) for r in self._recorded]

    def answer(self) -> dict:
        with self._lock:
            return dict(self._answer)

    def record(self, handler):
        with self._lock:
            self._recorded.append({"method": handler.command, "path": handler.path,
                                   "headers": {k: v for k, v in handler.headers.items()}})


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "UpdateFeedStandin/1.0"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def _send(self, status: int, body: bytes, content_type: str):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        app = self.server.app
        if self.path == "/__standin/requests":
            self._send(200, json.dumps(app.requests()).encode(), "application/json")
            return
        app.record(self)
        answer = app.answer()
        if answer["silent"]:
            # Hold the connection without answering until the client gives up.
            try:
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if answer["delay"]:
            time.sleep(float(answer["delay"]))
        self._send(int(answer["status"]), answer["body"].encode("utf-8"), answer["content_type"])

    def do_POST(self):
        app = self.server.app
        try:
            data = json.loads(self._body() or b"{}")
        except ValueError:
            self._send(400, b'{"error":"bad json"}', "application/json")
            return
        if self.path == "/__standin/feed":
            known = ("body", "status", "content_type", "delay", "silent")
            app.set(**{k: v for k, v in data.items() if k in known})
            self._send(200, b"{}", "application/json")
        elif self.path == "/__standin/reset":
            app.reset()
            self._send(200, b"{}", "application/json")
        else:
            self._send(404, b'{"error":"not_found"}', "application/json")


def main() -> None:
    parser = argparse.ArgumentParser(description="Update feed stand-in (HTTPS, test CA).")
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--feed-file")
    parser.add_argument("--status", type=int)
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    feed = UpdateFeedStandin(args.cert_dir, port=args.port)
    if args.feed_file:
        with open(args.feed_file, encoding="utf-8") as f:
            feed.set(body=f.read())
    if args.status:
        feed.set(status=args.status)
    if args.silent:
        feed.set(silent=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    feed.start()
    print("READY %d" % feed.port, flush=True)
    stop.wait()
    feed.stop()


if __name__ == "__main__":
    main()
