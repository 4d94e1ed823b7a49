#!/usr/bin/python3
"""Opening an encrypted and signed 50 KB message: GET /api/emails/:id of the
real program (the download already done: the detail decrypts, checks the
signature against the sender's stored key, stores the parts and sanitises
the HTML) against `gpg --decrypt` of the same encrypted body, both with the
same RSA-4096 key, in one run. Medians of 20 runs each after one warm-up.
Target: the detail takes at most gpg's time.

    /usr/bin/python3 bench/read_detail_bench.py [BIN_DIR]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conftest import CloudStandin, DovecotServer, SignedIn, cloud_settings  # noqa: E402
from new_mail_latency import start_program, wait_for  # noqa: E402
from test_keys import fixture_text, ring, upload  # noqa: E402
from test_netpgp_tool import ALICE, BOB, FIXTURE_PASS, Gpg  # noqa: E402
from test_reading import BOB_ADDRESS, Mailbox, add_contact, encrypted, headers, point_at_dovecot  # noqa: E402

RUNS = 20
SIZE = 50 * 1024


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
    with tempfile.TemporaryDirectory() as tmp, CloudStandin(os.path.join(tmp, "pki")) as cloud:
        os.makedirs(os.path.join(tmp, "dovecot"))
        os.symlink(os.path.join(tmp, "pki"), os.path.join(tmp, "dovecot", "pki"))
        server = DovecotServer(os.path.join(tmp, "dovecot"), ["--user", "alice:secret", "--token", "alice:ya29.good"])
        gpg = Gpg(Path(tmp) / "gnupg")
        try:
            run(Path(tmp), bin_dir, cloud, server, gpg)
        finally:
            gpg.close()
            server.stop()


def fifty_kb_html():
    """An HTML body that compresses little, so that the message is about 50 KB."""
    import base64
    import random
    rnd = random.Random(7)
    body = b"".join(b"<p>quarterly report <b>%s</b></p>\n" % base64.b64encode(rnd.randbytes(60))
                    for _ in range(SIZE // 93))
    return b"Content-Type: text/html; charset=utf-8\n\n<html><body>\n" + body + b"</body></html>\n"


def run(tmp, bin_dir, cloud, server, gpg):
    cloud.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD, "first_name": "Alice"}]})
    program = start_program(str(tmp), bin_dir, cloud_settings(cloud))
    program.timeout = 120
    session = SignedIn(program, cloud)
    assert session.sign_in()[0] == 200
    box = Mailbox(session, server, gpg, tmp)

    # Alice's pair in the program, Bob's public key stored for a contact; GnuPG
    # holds both (Bob signs, Alice reads).
    assert upload(session, fixture_text(ALICE), FIXTURE_PASS)[0] == 201
    gpg.run("--import", ALICE["file"], BOB["file"], passphrase=FIXTURE_PASS)
    tool = ring(session, tmp)
    tool.ok("--import-key", tool.path("bob.asc", gpg.run("--armor", "--export", BOB["fpr"]).stdout))
    add_contact(box, 9001, BOB_ADDRESS, BOB["id"])
    point_at_dovecot(box)

    message = headers("report") + encrypted(gpg, tmp, fifty_kb_html(), (BOB["fpr"], FIXTURE_PASS))
    server.seed("alice", "INBOX", message)
    assert session.sign_in()[0] == 200
    wait_for(lambda: box.rows("SELECT encrypted_data_file_name FROM email WHERE subject = 'report'"))
    [(body_path,)] = box.rows("SELECT encrypted_data_file_name FROM email WHERE subject = 'report'")
    shutil.copy(body_path, tmp / "same-message.asc")

    path = "/api/emails/%s?passphrase=%s" % (box.identifier("report"), FIXTURE_PASS.replace(" ", "+"))

    def detail():
        status, answer = session.json("GET", path)
        assert status == 200 and answer["email"]["error"] is False and answer["email"]["is_verified"] == 1, answer

    def gpg_decrypt():
        p = gpg.run("--output", "-", "--decrypt", tmp / "same-message.asc", passphrase=FIXTURE_PASS)
        assert b"Good signature" in p.stderr and b"quarterly report" in p.stdout

    def tool_decrypt():
        r, out = tool.decrypt(tmp / "same-message.asc")
        assert "Good signature" in r.out and b"quarterly report" in out, r

    figures = {}
    for name, step in (("detail", detail), ("gpg", gpg_decrypt), ("tool", tool_decrypt)):
        step()
        times = []
        for _ in range(RUNS):
            start = time.perf_counter()
            step()
            times.append(time.perf_counter() - start)
        figures[name] = statistics.median(times) * 1000
    program.stop()
    ratio = figures["detail"] / figures["gpg"]
    print("open an encrypted and signed %d KB message: GET /api/emails/:id median %.1f ms, gpg --decrypt median "
          "%.1f ms, ratio %.2f (target <= 1.00: %s); the OpenPGP tool's own decrypt of it %.1f ms"
          % (len(message) // 1024, figures["detail"], figures["gpg"], ratio, "met" if ratio <= 1.0 else "MISSED",
             figures["tool"]))


if __name__ == "__main__":
    main()
