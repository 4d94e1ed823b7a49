#!/usr/bin/python3
"""New-mail latency: a second IMAP client APPENDs a message to the INBOX of
the signed-in user's account; the time until the program's websocket sends
the "EMAIL" frame of that message is measured, 100 times, one message at a
time. The program, its IDLE watch and the download are the real ones, against
a real Dovecot and the cloud stand-in. Target: p95 under 1 s.

    /usr/bin/python3 bench/new_mail_latency.py [BIN_DIR]
"""

import json
import os
import sqlite3
import ssl
import sys
import tempfile
import time
import imaplib
import contextlib
from pathlib import Path

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import websocket  # noqa: E402

import conftest  # noqa: E402
from conftest import DEFAULT_SETTINGS, CloudStandin, Corvane, DovecotServer, SignedIn, cloud_settings  # noqa: E402

MESSAGES = 100


def start_program(tmp, bin_dir, settings, home=None, n=[0]):
    n[0] += 1
    home = home or os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    workdir = os.path.join(tmp, "run%d" % n[0])
    os.makedirs(workdir)
    port = conftest.free_port()
    path = os.path.join(workdir, "app.conf")
    with open(path, "w") as f:
        for k, v in dict(DEFAULT_SETTINGS, HTTPPort=str(port), **settings).items():
            f.write("%s = %s\n" % (k, v))
    return Corvane(home, workdir, port, path, bin_dir).wait_ready()


def wait_for(check, timeout=60):
    end = time.time() + timeout
    while not check():
        if time.time() > end:
            raise RuntimeError("set-up timed out")
        time.sleep(0.05)


@contextlib.contextmanager
def alice_world(make_gpg=None):
    """A temporary folder with the cloud stand-in and, behind its CA (one CA
    file for the program), Dovecot holding Alice (password "secret", token
    "ya29.good"); with make_gpg, a GnuPG home it makes in the folder. Yields
    (folder, cloud, server, gpg or None) and stops them all at the end."""
    with tempfile.TemporaryDirectory() as tmp, CloudStandin(os.path.join(tmp, "pki")) as cloud:
        os.makedirs(os.path.join(tmp, "dovecot"))
        os.symlink(os.path.join(tmp, "pki"), os.path.join(tmp, "dovecot", "pki"))
        server = DovecotServer(os.path.join(tmp, "dovecot"), ["--user", "alice:secret", "--token", "alice:ya29.good"])
        gpg = None
        try:
            gpg = make_gpg(Path(tmp) / "gnupg") if make_gpg else None
            yield Path(tmp), cloud, server, gpg
        finally:
            if gpg:
                gpg.close()
            server.stop()


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("CORVANE_BIN_DIR", os.path.join(ROOT, "build", "bin")))
    with alice_world() as (tmp, cloud, server, _):
        run(str(tmp), bin_dir, cloud, server)


def run(tmp, bin_dir, cloud, server):
    cloud.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD, "first_name": "Alice"}]})
    settings = dict(cloud_settings(cloud))
    program = start_program(tmp, bin_dir, settings)
    session = SignedIn(program, cloud)
    assert session.sign_in()[0] == 200
    db_path = os.path.join(program.data_dir, "database", "crv_db.sqlite")
    wait_for(lambda: sqlite3.connect(db_path).execute("SELECT id FROM email_account").fetchone())
    account_id = sqlite3.connect(db_path).execute("SELECT id FROM email_account").fetchone()[0]
    with sqlite3.connect(db_path) as c:
        c.execute("DELETE FROM email_settings")
        c.execute("INSERT INTO email_settings (email_account_id, email_address, incoming_username, incoming_server_type, "
                  "incoming_server_host, incoming_server_port, incoming_security_type, is_authenticated, use_oauth, "
                  "access_token, token_expires_at) VALUES (?, ?, 'alice', 'imap', 'localhost', ?, 'ssl', 1, 1, "
                  "'ya29.good', ?)", (account_id, SignedIn.EMAIL, server.port, int(time.time()) + 86400))
    # The sign-in's mail fetch mirrors the folders; restarted, the program watches the inbox.
    assert session.sign_in()[0] == 200
    wait_for(lambda: sqlite3.connect(db_path).execute("SELECT COUNT(*) FROM folder WHERE full_name = 'INBOX'").fetchone()[0] > 0)
    program.stop()
    program = start_program(tmp, bin_dir, settings, home=program.home)
    log = os.path.join(program.data_dir, "log", "crv.log")
    wait_for(lambda: os.path.exists(log) and "Start idling..." in open(log).read())

    ws = websocket.create_connection("ws://127.0.0.1:%d/websocket" % program.port, timeout=30)
    other = imaplib.IMAP4_SSL("localhost", server.port, ssl_context=ssl.create_default_context(cafile=server.ca_file))
    other.login("alice", "secret")
    latencies = []
    for i in range(MESSAGES):
        subject = "latency %d" % i
        message = ("From: a@example.org\r\nTo: alice@example.com\r\nSubject: %s\r\nMessage-ID: <l%d@example.org>\r\n"
                   "\r\nbody\r\n" % (subject, i)).encode()
        start = time.perf_counter()
        other.append("INBOX", "", None, message)
        while True:
            frame = json.loads(ws.recv())
            if isinstance(frame, dict) and frame.get("type") == "EMAIL" and subject in json.dumps(frame["data"]):
                break
        latencies.append(time.perf_counter() - start)
    other.logout()
    program.stop()
    latencies.sort()
    p50 = latencies[len(latencies) // 2] * 1000
    p95 = latencies[len(latencies) * 95 // 100] * 1000
    print("new-mail latency, APPEND to \"EMAIL\" frame, %d messages: p50 %.1f ms, p95 %.1f ms (target p95 < 1000 ms: %s)"
          % (MESSAGES, p50, p95, "met" if p95 < 1000 else "MISSED"))


if __name__ == "__main__":
    main()
