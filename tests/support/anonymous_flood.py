#!/usr/bin/python3
"""Requests that prove nothing, as another local user can send them to the
program: every kind of refusal the program answers before or instead of a
handler's work, sent over and over, each on a connection of its own.

    /usr/bin/python3 tests/support/anonymous_flood.py --port PORT
        (--count N | --seconds S) [--threads T] [--app-proof QUERY]

--count sends N requests (the kinds in turn), --seconds sends for S seconds.
--app-proof "appid=...&signature=..." adds the routes that take the app-id
proof with a proof but without a valid sign-in (a sign-in with a wrong
password, an empty one, a password reset and a verification without their
fields): the browser application's proof is no secret from other users.

Prints one JSON line when done: {"sent": n, "statuses": {"401": n, ...}};
a status of "none" counts requests that got no answer.
"""

import argparse
import json
import os
import socket
import threading
import time


def kinds(port, app_proof):
    host = "Host: 127.0.0.1:%d\r\n" % port

    def get(path, extra=""):
        return ("GET %s HTTP/1.1\r\n%s%sConnection: close\r\n\r\n" % (path, host, extra)).encode()

    def post(path, form, extra=""):
        return ("POST %s HTTP/1.1\r\n%s%sContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (path, host, extra, len(form), form)).encode()

    def token():
        return os.urandom(32).hex()

    upgrade = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
    out = [
        lambda: get("/api/version/"),
        lambda: get("/api/emails", "Authorization: Bearer %s\r\n" % token()),
        lambda: get("/api/keys", "Authorization: Basic eDp5\r\n"),
        lambda: ("GET /websocket HTTP/1.1\r\n%s%s\r\n" % (host, upgrade)).encode(),
        lambda: ("GET /websocket?access_token=%s HTTP/1.1\r\n%s%s\r\n" % (token(), host, upgrade)).encode(),
        lambda: get("/websocket_test?mail_count=1"),
        lambda: get("/google/refresh_token?email_account_id=1"),
        lambda: get("/attachment/download/1", "Authorization: Bearer %s\r\n" % token()),
        lambda: get("/api/oauth2/urls"),
        lambda: get("/no/such/page"),
        lambda: ("GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n").encode(),
        lambda: post("/v1/user", "{}", "Origin: http://evil.example\r\n"),
        lambda: b"HELLO THERE\r\n\r\n",
        lambda: get("/v1/object", "X-Fill: %s\r\n" % ("a" * 70000)),
    ]
    if app_proof:
        out += [
            lambda: post("/api/oauth/token?" + app_proof, "grant_type=password&username=a%40b.example&password=wrong"),
            lambda: post("/api/oauth/token?" + app_proof, "grant_type=password&username=a%40b.example&password="),
            lambda: post("/api/users/password?" + app_proof, "email="),
            lambda: ("PUT /api/account/verify?%s HTTP/1.1\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n"
                     % (app_proof, host)).encode(),
        ]
    return out


def exchange(port, data):
    """Sends one request; its status, or "none" when no answer came."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            try:
                s.sendall(data)
            except OSError:
                pass  # a refusal on the header may close before the rest is taken
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return "none"
    parts = answer.split(b" ", 2)
    return parts[1].decode() if answer.startswith(b"HTTP/1.1 ") and len(parts) > 1 else "none"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--app-proof", default="")
    args = parser.parse_args()
    requests = kinds(args.port, args.app_proof)
    end = time.monotonic() + args.seconds if args.seconds else None
    lock = threading.Lock()
    state = {"next": 0, "statuses": {}}

    def worker():
        while True:
            with lock:
                n = state["next"]
                if (args.count is not None and n >= args.count) or (end is not None and time.monotonic() >= end):
                    return
                state["next"] = n + 1
            status = exchange(args.port, requests[n % len(requests)]())
            with lock:
                state["statuses"][status] = state["statuses"].get(status, 0) + 1

    threads = [threading.Thread(target=worker) for _ in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"sent": state["next"], "statuses": state["statuses"]}), flush=True)


if __name__ == "__main__":
    main()
