#!/usr/bin/python3
"""Adding an address with manual settings, and the first download that
follows it, against their yardsticks in one run.

Each round starts a fresh program (a new home: no key ring, no password key
pair) signed in at the cloud stand-in, lets the sign-in's own jobs pass, and
sends PUT /api/email_addresses/:id with manual settings for the signed-in
user's address: a real Dovecot holding 1,000 messages (median 4 KB) in the
inbox and the SMTP stand-in. The PUT is answered after the server checks,
the password key pair that the first enciphered password makes, and the
cloud registration of the two server records.

From the PUT's answer on, the bench acts as the browser: as soon as the
inbox's folder row holds the server's message count it asks the inbox's
first page with a limit of 1,000 (the folder page downloads what it does not
hold yet), and asks again while fewer than 1,000 messages are stored. Measured from the answer: the
time until 25 messages are stored and until all 1,000 are. The yardstick is
mbsync (isync) pulling the same inbox from the same Dovecot into a maildir
with FSync on, alternating with the program's rounds; medians of ROUNDS.

Targets: the PUT answered within 1.0 s; the first 25 messages stored within
0.5 s of the answer; the whole download at least 1.0x mbsync's rate.

    /usr/bin/python3 bench/add_address_bench.py [BIN_DIR]
"""

import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conftest import CloudStandin, DovecotServer, SignedIn, cloud_settings  # noqa: E402
from new_mail_latency import start_program  # noqa: E402
from test_email_addresses import SmtpStandin  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
MESSAGES = 1000
FIRST = 25
ADDRESS = SignedIn.EMAIL
PASSWORD = "alice's mail password"
# The sign-in queues its own mail fetch after 5 s (and the fetch worker then
# pauses 1 s): a user who types the settings sends the PUT after that.
SIGN_IN_JOBS = 6.5
PUT_TARGET, FIRST_TARGET, RATE_TARGET = 1.0, 0.5, 1.0


def message(i):
    """Message i of 1 to 7 KB (median 4 KB), as bench/download_bench.cpp seeds them."""
    body = 1000 + (i * 7919) % 6000
    head = ("From: Ann Sender <ann@example.org>\r\nTo: %s\r\nSubject: bench %d\r\nMessage-ID: <%d@bench>\r\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            % (ADDRESS, i, i)).encode()
    line = bytes([ord("a") + i % 26]) * 70 + b"\r\n"
    return head + line * ((body + 71) // 72)


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
    if not os.path.exists("/usr/bin/mbsync"):
        sys.exit("mbsync missing: scripts/install-deps bench installs isync")
    with tempfile.TemporaryDirectory() as tmp, CloudStandin(os.path.join(tmp, "pki")) as cloud:
        # Dovecot and the SMTP stand-in behind the cloud stand-in's CA: one CA file.
        os.makedirs(os.path.join(tmp, "dovecot"))
        os.symlink(os.path.join(tmp, "pki"), os.path.join(tmp, "dovecot", "pki"))
        server = DovecotServer(os.path.join(tmp, "dovecot"), ["--user", "%s:%s" % (ADDRESS, PASSWORD)])
        smtp = SmtpStandin(os.path.join(tmp, "pki"), os.path.join(tmp, "smtp-records"),
                           "--user", "%s:%s" % (ADDRESS, PASSWORD))
        try:
            for i in range(1, MESSAGES + 1):
                server.seed(ADDRESS, "INBOX", message(i))
            run(tmp, bin_dir, cloud, server, smtp)
        finally:
            smtp.stop()
            server.stop()


def count(db_path):
    try:
        with sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=5) as c:
            return c.execute("SELECT COUNT(*) FROM email").fetchone()[0]
    except sqlite3.OperationalError:
        return 0


def inbox(db_path):
    """The inbox's identifier once its row holds the server's message count
    (the browser hears of the folder with its counts), else None."""
    try:
        with sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=5) as c:
            row = c.execute("SELECT identifier, mail_count FROM folder WHERE full_name = 'INBOX'").fetchone()
            return row[0] if row and row[1] > 0 else None
    except sqlite3.OperationalError:
        return None


def one_round(tmp, bin_dir, cloud, server, smtp, n):
    program = start_program(tmp, bin_dir, cloud_settings(cloud), home=os.path.join(tmp, "home%d" % n))
    program.timeout = 120
    try:
        session = SignedIn(program, cloud)
        assert session.sign_in()[0] == 200
        account = session.json("GET", "/api/email_addresses")[1]["email_addresses"][0]["id"]
        time.sleep(SIGN_IN_JOBS)
        form = {"incoming_username": ADDRESS, "incoming_server_type": "imap", "incoming_server_host": "localhost",
                "incoming_server_port": str(server.port), "incoming_security_type": "SSL",
                "incoming_password": PASSWORD,
                "outgoing_username": ADDRESS, "outgoing_server_type": "smtp", "outgoing_server_host": "localhost",
                "outgoing_server_port": str(smtp.port), "outgoing_security_type": "STARTTLS",
                "outgoing_password": PASSWORD}
        start = time.perf_counter()
        status, reply = session.json("PUT", "/api/email_addresses/%d" % account, form)
        answered = time.perf_counter()
        assert status == 201, (status, reply)

        db_path = os.path.join(program.data_dir, "database", "crv_db.sqlite")
        first = asked = None
        deadline = answered + 120
        while True:
            stored = count(db_path)
            now = time.perf_counter()
            if first is None and stored >= FIRST:
                first = now
            if stored >= MESSAGES:
                break
            if now > deadline:
                raise RuntimeError("download stalled at %d messages" % stored)
            # The browser's page request: asked once the inbox row has its
            # count, again after an answer while messages are still missing.
            identifier = inbox(db_path) if asked is None or asked.poll() is not None else None
            if identifier:
                path = "/api/folders/%s?page=1&limit=%d" % (identifier, MESSAGES)
                asked = Request(session, path)
            time.sleep(0.005)
        done = time.perf_counter()
        if asked:
            asked.wait()
        return answered - start, first - answered, done - answered
    finally:
        program.stop()


class Request:
    """One API request on a thread of its own, so that the store can be watched meanwhile."""

    def __init__(self, session, path):
        import threading
        self.result = None
        self.thread = threading.Thread(target=lambda: setattr(self, "result", session.json("GET", path)))
        self.thread.start()

    def poll(self):
        return self.result if not self.thread.is_alive() else None

    def wait(self):
        self.thread.join()


def mbsync(tmp, server, n):
    folder = os.path.join(tmp, "mbsync%d" % n)
    os.makedirs(os.path.join(folder, "maildir"))
    config = os.path.join(folder, "mbsyncrc")
    with open(config, "w") as f:
        f.write("FSync yes\n\nIMAPAccount bench\nHost localhost\nPort %d\nUser %s\nPass \"%s\"\nSSLType IMAPS\n"
                "CertificateFile %s\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath %s/\n"
                "Inbox %s\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\n"
                "SyncState *\n" % (server.port, ADDRESS, PASSWORD.replace('"', '\\"'), server.ca_file,
                                    os.path.join(folder, "maildir"), os.path.join(folder, "maildir", "INBOX")))
    start = time.perf_counter()
    subprocess.run(["/usr/bin/mbsync", "-q", "-c", config, "bench"], check=True)
    took = time.perf_counter() - start
    files = sum(len(os.listdir(os.path.join(folder, "maildir", "INBOX", sub))) for sub in ("cur", "new"))
    assert files == MESSAGES, files
    shutil.rmtree(folder)
    return took


def run(tmp, bin_dir, cloud, server, smtp):
    cloud.seed({"accounts": [{"email": ADDRESS, "password": SignedIn.PASSWORD, "first_name": "Alice",
                              "last_name": "Liddell"}]})
    put, first, whole, yard = [], [], [], []
    mbsync(tmp, server, 0)  # warms Dovecot's index of the inbox
    for n in range(ROUNDS):
        p, f, w = one_round(tmp, bin_dir, cloud, server, smtp, n)
        put.append(p)
        first.append(f)
        whole.append(w)
        yard.append(mbsync(tmp, server, n + 1))
        print("  round %d: PUT %.2f s, first %d stored %.2f s and all %d %.2f s after the answer; mbsync %.2f s"
              % (n + 1, p, FIRST, f, MESSAGES, w, yard[-1]), flush=True)

    med = statistics.median
    ours, theirs = MESSAGES / med(whole), MESSAGES / med(yard)
    print("add an address with manual settings (first time: the password key pair included), medians of %d rounds:"
          % ROUNDS)
    print("  PUT /api/email_addresses/:id answered after   %6.2f s (target <= %.1f s: %s)"
          % (med(put), PUT_TARGET, "met" if med(put) <= PUT_TARGET else "MISSED"))
    print("first download of %d messages (median 4 KB) from the PUT's answer:" % MESSAGES)
    print("  first %d messages stored after                %6.2f s (target <= %.1f s: %s)"
          % (FIRST, med(first), FIRST_TARGET, "met" if med(first) <= FIRST_TARGET else "MISSED"))
    print("  all stored after %6.2f s: %6.0f msg/s; mbsync, FSync yes: %6.2f s, %6.0f msg/s; ratio %.2f "
          "(target >= %.1f: %s)" % (med(whole), ours, med(yard), theirs, ours / theirs, RATE_TARGET,
                                   "met" if ours / theirs >= RATE_TARGET else "MISSED"))


if __name__ == "__main__":
    main()
