#!/usr/bin/python3
"""Messages of many parts, and hostile structures, through the real program.

Download: a plain message of N attachments all named "a.bin" (N = 2,500,
20,000 and 60,000 by default) arrives on a local Dovecot as the newest of 31
messages; the sign-in's download takes the last 25, the large one among
them. Reported: the seconds from the sign-in until the download is done with
the large message (its row stored, or the message refused and left on the
server), what became of it, and the seconds that the third page of ten of
the inbox, asked while the download runs, takes to answer (it lies past the
25 messages the download stores, so it asks for the missing ones).

Memory: the program's peak resident size (VmHWM) before and after a download
from the scripted hostile IMAP server whose message 2 carries a BODYSTRUCTURE
of 400,000 parts side by side, or an ENVELOPE of 400,000 addresses, or whose
first FETCH answer holds 8,000,000 keywords in one FLAGS list.

    /usr/bin/python3 bench/many_parts_bench.py [BIN_DIR]
    BENCH_PARTS=2500,20000,60000 BENCH_HOSTILE=parts,addresses,flags (either may be empty)
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conftest import CloudStandin, DovecotServer, SignedIn, cloud_settings, db  # noqa: E402
from new_mail_latency import start_program, wait_for  # noqa: E402
from test_hostile_mail import many_parts  # noqa: E402

PARTS = [int(n) for n in os.environ.get("BENCH_PARTS", "2500,20000,60000").split(",") if n]
HOSTILE = [s for s in os.environ.get("BENCH_HOSTILE", "parts,addresses,flags").split(",") if s]
LIMIT = 900  # seconds any one step may take


def headers(subject, n):
    return ("From: Ann <ann@example.org>\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s-%d@example.org>\r\n"
            "Date: Thu, 17 Dec 2026 10:%02d:00 +0000\r\nMIME-Version: 1.0\r\n"
            % (SignedIn.EMAIL, subject, subject.replace(" ", "-"), n, n)).encode()


def rows(program, sql, args=()):
    with db(program) as c:
        return c.execute(sql, args).fetchall()


def log_text(program):
    path = os.path.join(program.data_dir, "log", "crv.log")
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def peak_mib(program):
    with open("/proc/%d/status" % program.process.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def point_at(program, port):
    account = rows(program, "SELECT id FROM email_account WHERE email_account_email = ?", (SignedIn.EMAIL,))[0][0]
    with db(program) as c:
        c.execute("DELETE FROM email_settings WHERE email_account_id = ?", (account,))
        c.execute("INSERT INTO email_settings (email_account_id, email_address, incoming_username, "
                  "incoming_server_type, incoming_server_host, incoming_server_port, incoming_security_type, "
                  "is_authenticated, use_oauth, access_token, token_expires_at) "
                  "VALUES (?, ?, 'alice', 'imap', 'localhost', ?, 'ssl', 1, 1, 'ya29.good', ?)",
                  (account, SignedIn.EMAIL, port, int(time.time()) + 3600))


def signed_in(tmp, bin_dir, cloud, name):
    program = start_program(tmp, bin_dir, cloud_settings(cloud), home=os.path.join(tmp, name))
    program.timeout = LIMIT
    session = SignedIn(program, cloud)
    assert session.sign_in()[0] == 200
    wait_for(lambda: rows(program, "SELECT id FROM email_account WHERE email_account_email = ?", (SignedIn.EMAIL,)))
    return session


def download(tmp, bin_dir, cloud, count):
    """(seconds until the download is done with the large message, what became of it, seconds of the page
    asked meanwhile, peak MiB)."""
    os.makedirs(os.path.join(tmp, "dovecot-%d" % count))
    os.symlink(os.path.join(tmp, "pki"), os.path.join(tmp, "dovecot-%d" % count, "pki"))
    server = DovecotServer(os.path.join(tmp, "dovecot-%d" % count),
                           ["--user", "alice:secret", "--token", "alice:ya29.good"])
    try:
        for i in range(30):
            server.seed("alice", "INBOX", headers("plain %02d" % i, i) + b"Content-Type: text/plain\r\n\r\nhi\r\n")
        server.seed("alice", "INBOX", headers("many parts", 59) + many_parts(count))
        session = signed_in(tmp, bin_dir, cloud, "home-%d" % count)
        program = session.program
        point_at(program, server.port)
        start = time.monotonic()
        assert session.sign_in()[0] == 200
        # The page is asked once the download has counted the folder's
        # messages: the third page of ten lies past the 25 messages that the
        # download stores, so it comes back short and asks for what the
        # store lacks.
        folder = []
        wait_for(lambda: folder.extend(rows(program, "SELECT identifier FROM folder WHERE full_name = 'INBOX' "
                                                     "AND mail_count > 0")) or folder, timeout=LIMIT)
        page = {}

        def ask():
            asked = time.monotonic()
            status, _ = session.json("GET", "/api/folders/%s?page=3&limit=10" % folder[0][0])
            page["status"], page["seconds"] = status, time.monotonic() - asked

        asker = threading.Thread(target=ask)
        asker.start()
        def done():
            if rows(program, "SELECT id FROM email WHERE subject = 'many parts'"):
                return "stored with %d attachments" % rows(
                    program, "SELECT COUNT(*) FROM email_attachment a JOIN email e ON e.id = a.email_id "
                    "WHERE e.subject = 'many parts'")[0][0]
            return "refused, left on the server" if "left on the server" in log_text(program) else None

        outcome = []
        wait_for(lambda: outcome.append(done()) or outcome[-1], timeout=LIMIT)
        seconds = time.monotonic() - start
        asker.join(LIMIT)
        assert page.get("status") == 200, page
        peak = peak_mib(program)
        program.stop()
        return seconds, outcome[-1], page["seconds"], peak
    finally:
        server.stop()


def hostile(tmp, bin_dir, cloud, shape):
    """(peak MiB before the download, peak MiB after it, whether message 2 was stored)."""
    work = os.path.join(tmp, "hostile-" + shape)
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "hostile_imap_server.py"),
                               "--cert-dir", os.path.join(tmp, "pki"), "--work-dir", work, "--shape", shape],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = server.stdout.readline().decode()
        assert line.startswith("READY "), line
        session = signed_in(tmp, bin_dir, cloud, "home-" + shape)
        program = session.program
        point_at(program, int(line.split()[1]))
        before = peak_mib(program)
        assert session.sign_in()[0] == 200
        wait_for(lambda: rows(program, "SELECT id FROM email WHERE subject = 'hostile 3'"), timeout=LIMIT)
        stored = bool(rows(program, "SELECT id FROM email WHERE subject = 'hostile 2'"))
        after = peak_mib(program)
        program.stop()
        return before, after, stored
    finally:
        server.terminate()
        server.wait()


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
    with tempfile.TemporaryDirectory() as tmp, CloudStandin(os.path.join(tmp, "pki")) as cloud:
        cloud.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD, "first_name": "Alice"}]})
        print("messages of many parts of one name, program of %s:" % bin_dir)
        for count in PARTS:
            seconds, outcome, page, peak = download(tmp, bin_dir, cloud, count)
            print("  %6d parts: done after %7.1f s (%s); a page asked meanwhile answered after %7.1f s; "
                  "peak %5.0f MiB" % (count, seconds, outcome, page, peak), flush=True)
        for shape in HOSTILE:
            before, after, stored = hostile(tmp, bin_dir, cloud, shape)
            print("  hostile %-9s: peak %5.0f MiB before the download, %5.0f MiB after; message 2 %s"
                  % (shape, before, after, "stored" if stored else "refused"), flush=True)


if __name__ == "__main__":
    main()
