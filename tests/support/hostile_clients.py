#!/usr/bin/python3
"""Clients of another local user against the program's port, for tests and
benchmarks: many connections at once, each following one plan.

    /usr/bin/python3 tests/support/hostile_clients.py PLAN --port PORT --count N
        [--path PATH] [--method M] [--header "Name: value"]... [--size BYTES]
        [--gzip-of BYTES] [--loop] [--seconds S]

Plans (every connection comes from a 127/8 address of its own choosing, so
that tens of thousands of them do not run out of local ports):
    request    sends a whole request (a body of --size bytes when given,
               gzip-compressed zeros inflating to --gzip-of bytes when given)
               and reads the answer; with --loop it sends the next one on a
               new connection, else it keeps the connection open
    held-body  sends a header announcing --size bytes and all of the body but
               its last byte, as fast as the server takes it, then holds it
    slow-body  sends a header announcing --size bytes, then one byte of the
               body a second
    stalled-body  sends a header announcing --size bytes, and nothing more
With --loop a connection that the server ends (or answers) is replaced at
once. --seconds ends the run after that long; otherwise it ends when its
standard input closes (or on SIGTERM).

Prints "READY <open>" once the first round of connections is open (each
header sent), "SETTLED" once each connection of the first round has sent
all it sends at once (and, for a request, read its answer) or has ended,
and at the end one line of JSON: {"answers": {status: count}, "cut": n,
"refused": n} (cut: ended by the server without an answer; refused: a
connect that failed).
"""
import argparse
import gzip
import json
import os
import random
import resource
import selectors
import signal
import socket
import sys
import time


IP_BIND_ADDRESS_NO_PORT = 24


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Run:
    def __init__(self, options):
        self.o = options
        self.selector = selectors.DefaultSelector()
        self.answers = {}
        self.cut = 0
        self.refused = 0
        self.stopping = False
        body = b""
        headers = list(options.header)
        if options.gzip_of:
            body = gzip.compress(b"\0" * options.gzip_of, 9)
            headers.append("Content-Encoding: gzip")
        elif options.size and options.plan == "request":
            body = b"x" * options.size
        length = options.size if options.plan != "request" else len(body)
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (options.method, options.path, options.port)
        head += "".join(h + "\r\n" for h in headers)
        if length or options.method in ("POST", "PUT"):
            head += "Content-Length: %d\r\n" % length
        self.head = (head + "\r\n").encode()
        self.body = body
        # Held and slow bodies: what is sent at once after the header.
        self.held = b"h" * max(0, options.size - 1) if options.plan == "held-body" else b""

    def connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            # The local port is chosen at connect, for the whole address pair.
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind(("127.%d.%d.%d" % (random.randint(0, 255), random.randint(0, 255), random.randint(2, 254)), 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.o.port))
        except OSError:
            s.close()
            self.refused += 1
            return None
        out = self.head + (self.body if self.o.plan == "request" else self.held)
        conn = {"sock": s, "out": memoryview(out), "in": b"", "next_drip": time.monotonic() + 1, "answered": False,
                "rest": len(out) - len(self.head)}
        self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, conn)
        return conn

    def end(self, conn, replace):
        try:
            self.selector.unregister(conn["sock"])
        except (KeyError, ValueError):
            pass
        conn["sock"].close()
        if replace and self.o.loop and not self.stopping:
            self.connect()

    def on_answer(self, conn):
        """Takes whole answers out of the input; True when one was final."""
        while True:
            data = conn["in"]
            end = data.find(b"\r\n\r\n")
            if end < 0:
                return False
            head = data[:end].decode("latin-1")
            try:
                status = int(head.split(" ", 2)[1])
            except (IndexError, ValueError):
                status = 0
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip() or 0)
            if len(data) < end + 4 + length:
                return False
            conn["in"] = data[end + 4 + length:]
            if status == 100:
                continue
            self.answers[status] = self.answers.get(status, 0) + 1
            conn["answered"] = True
            return True

    def step(self, timeout):
        for key, events in self.selector.select(timeout):
            conn = key.data
            if conn is None:  # standard input: closed, the run ends
                self.stopping = True
                continue
            s = conn["sock"]
            if events & selectors.EVENT_WRITE and conn["out"]:
                try:
                    n = s.send(conn["out"])
                    conn["out"] = conn["out"][n:]
                except BlockingIOError:
                    pass
                except OSError:
                    self.cut += 1
                    self.end(conn, True)
                    continue
                if not conn["out"]:
                    self.selector.modify(s, selectors.EVENT_READ, conn)
            if events & selectors.EVENT_READ:
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    if not conn["answered"]:
                        self.cut += 1
                    self.end(conn, True)
                    continue
                conn["in"] += chunk
                if self.on_answer(conn) and (self.o.loop or self.o.plan != "request"):
                    self.end(conn, True)

    def awaits_answer(self, conn):
        """A whole request that has its answer still to come."""
        return self.o.plan == "request" and not conn["answered"]

    def drip(self):
        if self.o.plan != "slow-body":
            return
        now = time.monotonic()
        for key in list(self.selector.get_map().values()):
            conn = key.data
            if conn is None or conn["out"] or now < conn["next_drip"]:
                continue
            conn["next_drip"] = now + 1
            try:
                conn["sock"].send(b"s")
            except BlockingIOError:
                pass
            except OSError:
                self.cut += 1
                self.end(conn, True)

    def run(self):
        first = [self.connect() for _ in range(self.o.count)]
        # The first round is open once each of its headers went out (or its
        # connection ended).
        give_up = time.monotonic() + 60
        while time.monotonic() < give_up and any(
                c and c["sock"].fileno() >= 0 and len(c["out"]) > c["rest"] for c in first):
            self.step(0.05)
        print("READY %d" % len(self.selector.get_map()), flush=True)
        settled = False
        end = time.monotonic() + self.o.seconds if self.o.seconds else None
        watch_stdin = end is None
        if watch_stdin:
            self.selector.register(sys.stdin, selectors.EVENT_READ, None)
        while not self.stopping and (end is None or time.monotonic() < end):
            self.step(0.05)
            self.drip()
            if not settled and not any(c and c["sock"].fileno() >= 0 and (c["out"] or self.awaits_answer(c))
                                       for c in first):
                settled = True
                print("SETTLED", flush=True)
        self.stopping = True
        for key in list(self.selector.get_map().values()):
            if key.data is not None:
                self.end(key.data, False)
        print(json.dumps({"answers": {str(k): v for k, v in sorted(self.answers.items())}, "cut": self.cut,
                          "refused": self.refused}), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("plan", choices=("request", "held-body", "slow-body", "stalled-body"))
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--path", default="/")
    parser.add_argument("--method", default=None)
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--gzip-of", type=int, default=0)
    parser.add_argument("--loop", action="store_true")
    parser.add_argument("--seconds", type=float, default=0)
    options = parser.parse_args()
    if options.method is None:
        options.method = "GET" if options.plan == "request" and not (options.size or options.gzip_of) else "POST"
    raise_descriptor_limit()
    signal.signal(signal.SIGTERM, lambda *_: sys.stdin.close())
    run = Run(options)
    signal.signal(signal.SIGTERM, lambda *_: setattr(run, "stopping", True))
    run.run()


if __name__ == "__main__":
    main()
