#!/usr/bin/python3
"""Stand-in for the public mail-provider autoconfiguration database (format
1.1, the one Thunderbird uses), for tests and local demos.

Start contract
--------------
    /usr/bin/python3 tests/support/autoconfig_standin.py --cert-dir DIR [--port 0]
        [--domain DOMAIN=FILE ...]

* Creates or reuses the test CA and server certificate in DIR (DIR/ca.pem,
  see testca.py) and serves HTTPS on 127.0.0.1; --port 0 picks a free port.
* Prints exactly one line "READY <port>" to stdout (flushed) once the socket
  listens; nothing else goes to stdout.
* GET /v1.1/<domain> answers the document set for that domain (200,
  text/xml), or 404 for an unknown domain. --domain loads a document from a
  file at start.
* Ends on SIGTERM or SIGINT.
* The base URL for the program (ThunderbirdAutoconfigUrl):
  "https://127.0.0.1:<port>/v1.1/".

Control endpoints (never recorded)
----------------------------------
POST /__standin/domain    JSON {"domain": "example.org", "body": "xml text",
                          "status": 200}; answers {}.
GET  /__standin/requests  JSON list of the lookups since the last reset:
                          {"method", "path"} (the path as received).
POST /__standin/reset     clears the recorded lookups and the documents.

In pytest:
    from autoconfig_standin import AutoconfigStandin, client_config
    with AutoconfigStandin(cert_dir=tmp_path / "pki") as autoconfig:
        autoconfig.set("example.org", client_config(("127.0.0.1", 993, "SSL"), ("127.0.0.1", 587, "STARTTLS")))
        autoconfig.url, autoconfig.ca_file, autoconfig.requests()
"""
import argparse
import json
import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402
from tls_server import BackgroundServer, TlsServer  # noqa: E402

PREFIX = "/v1.1/"


def _server(element, type_, host, port, socket_type):
    return ("    <%s type=%s>\n      <hostname>%s</hostname>\n      <port>%s</port>\n"
            "      <socketType>%s</socketType>\n      <username>%%EMAILADDRESS%%</username>\n"
            "      <authentication>password-cleartext</authentication>\n    </%s>\n"
            % (element, quoteattr(type_), escape(host), escape(str(port)), escape(socket_type), element))


def client_config(imap=None, smtp=None, domain="example.org", extra_incoming=(), extra_outgoing=()):
    """A document of one provider. imap and smtp are (host, port,
    socketType) or None; extra_incoming/extra_outgoing are (type, host, port,
    socketType) entries written before them."""
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<clientConfig version="1.1">\n',
             '  <emailProvider id=%s>\n    <domain>%s</domain>\n' % (quoteattr(domain), escape(domain))]
    for t, h, p, s in extra_incoming:
        parts.append(_server("incomingServer", t, h, p, s))
    if imap:
        parts.append(_server("incomingServer", "imap", *imap))
    for t, h, p, s in extra_outgoing:
        parts.append(_server("outgoingServer", t, h, p, s))
    if smtp:
        parts.append(_server("outgoingServer", "smtp", *smtp))
    parts.append("  </emailProvider>\n</clientConfig>\n")
    return "".join(parts)


class AutoconfigStandin(BackgroundServer):
    thread_name = "autoconfig-standin"

    def __init__(self, cert_dir, port: int = 0, host: str = "127.0.0.1"):
        self.pki = testca.ensure_pki(str(cert_dir))
        self.ca_file = self.pki.ca_cert
        self._lock = threading.Lock()
        self._recorded: list[dict] = []
        self._documents: dict[str, tuple[int, str]] = {}
        self.server = TlsServer((host, port), _Handler, testca.server_context(self.pki), self)
        self.port = self.server.server_address[1]
        self.url = "https://127.0.0.1:%d%s" % (self.port, PREFIX)

    def set(self, domain, body, status=200):
        with self._lock:
            self._documents[domain] = (int(status), body)

    def reset(self):
        with self._lock:
            self._recorded.clear()
            self._documents.clear()

    def requests(self) -> list[dict]:
        with self._lock:
            return [dict(r) for r in self._recorded]

    def lookup(self, handler):
        with self._lock:
            self._recorded.append({"method": handler.command, "path": handler.path})
            if not handler.path.startswith(PREFIX):
                return None
            return self._documents.get(handler.path[len(PREFIX):])


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AutoconfigStandin/1.0"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def _send(self, status: int, body: bytes, content_type: str):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        app = self.server.app
        if self.path == "/__standin/requests":
            self._send(200, json.dumps(app.requests()).encode(), "application/json")
            return
        found = app.lookup(self)
        if found is None:
            self._send(404, b"not found", "text/plain")
            return
        self._send(found[0], found[1].encode("utf-8"), "text/xml")

    def do_POST(self):
        app = self.server.app
        n = int(self.headers.get("Content-Length") or 0)
        try:
            data = json.loads(self.rfile.read(n) if n else b"{}")
        except ValueError:
            self._send(400, b'{"error":"bad json"}', "application/json")
            return
        if self.path == "/__standin/domain":
            app.set(data["domain"], data.get("body", ""), data.get("status", 200))
            self._send(200, b"{}", "application/json")
        elif self.path == "/__standin/reset":
            app.reset()
            self._send(200, b"{}", "application/json")
        else:
            self._send(404, b'{"error":"not_found"}', "application/json")


def main() -> None:
    parser = argparse.ArgumentParser(description="Autoconfiguration database stand-in (HTTPS, test CA).")
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--domain", action="append", default=[], help="DOMAIN=FILE: a document to serve")
    args = parser.parse_args()
    standin = AutoconfigStandin(args.cert_dir, port=args.port)
    for item in args.domain:
        domain, _, path = item.partition("=")
        with open(path, encoding="utf-8") as f:
            standin.set(domain, f.read())
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    standin.start()
    print("READY %d" % standin.port, flush=True)
    stop.wait()
    standin.stop()


if __name__ == "__main__":
    main()
