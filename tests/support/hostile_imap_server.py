#!/usr/bin/python3
"""A scripted IMAP server that answers in shapes no honest server sends, for
the end-to-end tests of the program's IMAP client against a hostile peer.

Start contract
--------------
    /usr/bin/python3 tests/support/hostile_imap_server.py --cert-dir DIR --work-dir DIR
        [--port 0] --shape SHAPE

* Listens on 127.0.0.1 with TLS from the first byte (IMAPS) behind the test
  CA of --cert-dir (testca.py: DIR/ca.pem is the CA to trust; a CA that is
  there already is reused, so the cloud stand-in's folder serves both).
  --port 0 picks a free port. Prints exactly one line "READY <port>" to
  stdout (flushed) once it listens; nothing else goes to stdout. Ends on
  SIGTERM or SIGINT.
* Any LOGIN and AUTHENTICATE XOAUTH2 succeeds. The user's only folder is
  INBOX with three plain-text messages, UIDs 1 to 3 (sequence numbers
  alike), subjects "hostile 1" to "hostile 3". No IDLE is offered.
* --shape chooses what is hostile:
    deep     the BODYSTRUCTURE and BODY of message 2 nest 20,000 levels deep
    literal  message 2 announces RFC822.SIZE 600 but its BODY[] is a literal
             of 1.5 GiB, streamed until the client goes away (at most
             320 MiB are sent)
    alerts   "* OK [ALERT] x" lines ahead of the first FETCH's answer (once),
             until the client goes away (at most 2,000,000 lines)
    line     one endless line ahead of the first FETCH's answer (once), until
             the client goes away (at most 100 MiB)
    parts    the BODYSTRUCTURE and BODY of message 2 hold 400,000 text parts
             side by side
    addresses  the ENVELOPE of message 2 has 400,000 addresses in To
    flags    a FETCH of message 2 whose FLAGS hold 8,000,000 keywords ahead of
             the first FETCH's answer (once)
  The answer to everything else is an honest one.
* Each stream of the three unbounded shapes appends one JSON line to
  WORK/floods.jsonl: {"shape", "sent" (bytes), "peer_closed" (true when the
  client went away before the most was sent)}.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import signal
import socketserver
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402
from tls_server import TlsConnections  # noqa: E402

CAPABILITIES = "IMAP4rev1 SASL-IR AUTH=XOAUTH2 UIDPLUS"
MESSAGES = 3
HOSTILE_UID = 2
LITERAL_ANNOUNCED = 1610612736
CAPS = {"literal": 320 << 20, "alerts": 2_000_000, "line": 100 << 20}
MANY = 400_000
KEYWORDS = 8_000_000


def message_bytes(uid: int) -> bytes:
    return ("From: Ann Sender <ann@example.org>\r\nTo: alice@example.com\r\nSubject: hostile %d\r\n"
            "Date: Mon, 1 Jan 2024 10:%02d:00 +0000\r\nMessage-ID: <hostile-%d@example.org>\r\n"
            "Delivered-To: alice@example.com\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "body %d\r\n" % (uid, uid, uid, uid)).encode()


def structure(uid: int, shape: str, extended: bool) -> str:
    leaf = '("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 8 1%s)' % (" NIL NIL NIL NIL" if extended else "")
    if shape == "deep" and uid == HOSTILE_UID:
        levels = 20_000
        return "(" * levels + leaf + ' "MIXED")' * levels
    if shape == "parts" and uid == HOSTILE_UID:
        return "(" + leaf * MANY + ' "MIXED")'
    return leaf


def envelope(uid: int, shape: str) -> str:
    ann = '(("Ann Sender" NIL "ann" "example.org"))'
    to = '(NIL NIL "alice" "example.com")'
    if shape == "addresses" and uid == HOSTILE_UID:
        to += "".join('(NIL NIL "u%d" "example.org")' % i for i in range(MANY))
    return ('("Mon, 1 Jan 2024 10:%02d:00 +0000" "hostile %d" %s %s %s (%s) '
            'NIL NIL NIL "<hostile-%d@example.org>")' % (uid, uid, ann, ann, ann, to, uid))


def numbers(text: str) -> list[int]:
    out = []
    for part in text.split(","):
        first, _, last = part.partition(":")
        a = MESSAGES if first == "*" else int(first)
        b = a if not last else (MESSAGES if last == "*" else int(last))
        out.extend(range(min(a, b), max(a, b) + 1))
    return [n for n in out if 1 <= n <= MESSAGES]


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.file = self.request.makefile("rb")

    def send(self, data: bytes):
        self.request.sendall(data)

    def flood(self, chunks):
        """Sends chunks until the cap or until the client goes away; logs it."""
        sent, closed = 0, False
        try:
            for chunk in chunks:
                self.request.sendall(chunk)
                sent += len(chunk)
        except (OSError, ssl.SSLError):
            closed = True
        with self.server.lock, open(os.path.join(self.server.work, "floods.jsonl"), "a") as f:
            f.write(json.dumps({"shape": self.server.shape, "sent": sent, "peer_closed": closed}) + "\n")
        return not closed

    def first_fetch(self) -> bool:
        with self.server.lock:
            first, self.server.fetched = not self.server.fetched, True
        return first

    def fetch(self, tag: str, command: str, by_uid: bool):
        shape = self.server.shape
        m = re.match(r"(?:UID )?FETCH (\S+) \((.*)\)$", command, re.I)
        if not m:
            return self.send(b"%s BAD fetch\r\n" % tag.encode())
        wanted, items = numbers(m.group(1)), m.group(2).upper()
        if shape == "flags" and self.first_fetch():
            self.send(("* %d FETCH (FLAGS (%s))\r\n" % (HOSTILE_UID, " ".join(["\\a"] * KEYWORDS))).encode())
        if shape in ("alerts", "line") and self.first_fetch():
            if shape == "alerts":
                line = b"* OK [ALERT] x\r\n"
                chunk = line * 4096
                if not self.flood(chunk for _ in range(CAPS["alerts"] // 4096)):
                    return
            else:
                self.send(b"* OK [ALERT] ")
                block = b"x" * (1 << 20)
                if not self.flood(block for _ in range(CAPS["line"] >> 20)):
                    return
                self.send(b"\r\n")
        for uid in wanted:
            parts = ["UID %d" % uid, "FLAGS ()"]
            if "RFC822.SIZE" in items:
                parts.append("RFC822.SIZE %d" % (600 if shape == "literal" and uid == HOSTILE_UID
                                                 else len(message_bytes(uid))))
            if "INTERNALDATE" in items:
                parts.append('INTERNALDATE "01-Jan-2024 10:%02d:00 +0000"' % uid)
            if "ENVELOPE" in items:
                parts.append("ENVELOPE " + envelope(uid, shape))
            if "BODYSTRUCTURE" in items:
                parts.append("BODYSTRUCTURE " + structure(uid, shape, True))
            if re.search(r"\bBODY\b(?![\[.])", items):
                parts.append("BODY " + structure(uid, shape, False))
            head = "* %d FETCH (%s" % (uid, " ".join(parts))
            if "BODY.PEEK[]" in items or "BODY[]" in items:
                if shape == "literal" and uid == HOSTILE_UID:
                    self.send(("%s BODY[] {%d}\r\n" % (head, LITERAL_ANNOUNCED)).encode())
                    block = b"x" * (1 << 20)
                    self.flood(block for _ in range(CAPS["literal"] >> 20))
                    raise ConnectionAbortedError("the literal never ends: the connection does")
                data = message_bytes(uid)
                self.send(("%s BODY[] {%d}\r\n" % (head, len(data))).encode() + data + b")\r\n")
            else:
                self.send((head + ")\r\n").encode())
        self.send(b"%s OK Fetch completed\r\n" % tag.encode())

    def handle(self):
        self.send(("* OK [CAPABILITY %s] hostile ready\r\n" % CAPABILITIES).encode())
        while True:
            try:
                raw = self.file.readline()
            except (OSError, ssl.SSLError):
                return
            if not raw:
                return
            line = raw.decode(errors="replace").rstrip("\r\n")
            tag, _, command = line.partition(" ")
            verb = command.split(" ", 1)[0].upper()
            ok = ("%s OK done\r\n" % tag).encode()
            try:
                if verb == "CAPABILITY":
                    self.send(("* CAPABILITY %s\r\n" % CAPABILITIES).encode() + ok)
                elif verb in ("LOGIN", "AUTHENTICATE"):
                    self.send(("%s OK [CAPABILITY %s] Logged in\r\n" % (tag, CAPABILITIES)).encode())
                elif verb == "LIST":
                    self.send(b'* LIST (\\HasNoChildren) "/" "INBOX"\r\n' + ok)
                elif verb in ("SELECT", "EXAMINE"):
                    self.send(("* %d EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT %d] ok\r\n"
                               "%s OK [READ-ONLY] done\r\n" % (MESSAGES, MESSAGES + 1, tag)).encode())
                elif verb == "SEARCH" or (verb == "UID" and command.upper().startswith("UID SEARCH")):
                    self.send(("* SEARCH %s\r\n" % " ".join(str(n) for n in range(1, MESSAGES + 1))).encode() + ok)
                elif verb == "FETCH":
                    self.fetch(tag, command, False)
                elif verb == "UID" and command.upper().startswith("UID FETCH"):
                    self.fetch(tag, command, True)
                elif verb == "LOGOUT":
                    self.send(b"* BYE bye\r\n" + ok)
                    return
                else:
                    self.send(ok)
            except (OSError, ssl.SSLError):
                return


class Server(TlsConnections, socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, shape, work):
        self.context, self.shape, self.work = context, shape, work
        self.lock = threading.Lock()
        self.fetched = False
        super().__init__(address, Handler)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--shape", required=True, choices=["deep", "literal", "alerts", "line", "parts", "addresses", "flags"])
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    context = testca.server_context(testca.ensure_pki(args.cert_dir))
    server = Server(("127.0.0.1", args.port), context, args.shape, args.work_dir)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(0.05)
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    main()
