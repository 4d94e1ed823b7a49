#!/usr/bin/python3
"""Opening an encrypted and signed 50 KB message: GET /api/emails/:id of the
real program (the download already done: the detail decrypts, checks the
signature against the sender's stored key, stores the parts and sanitises
the HTML) against `gpg --decrypt` of the same encrypted body with the
passphrase cached by gpg-agent, in one run.

The recipient's key is an RSA-4096 pair made by GnuPG with GnuPG's default
protection (the agent's own calibrated S2K count, no s2k-count setting), and
the program holds the same key, uploaded as GnuPG exports it. The agent caches
the passphrase, not the unlocked key, so gpg derives the protection on every
decryption as the program's tool does.

Two roads of the program: the passphrase given with the request, and the
passphrase remembered (the default mode, "reboot") after an opening that gave
it. The four steps alternate within each round, so that a busy machine weighs
on all of them alike; medians of ROUNDS rounds after one warm-up.
Targets: remembered <= 1.0x gpg, given <= 1.2x gpg.

    /usr/bin/python3 bench/read_detail_bench.py [BIN_DIR]
"""

import base64
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conftest import SignedIn, cloud_settings  # noqa: E402
from new_mail_latency import alice_world, start_program, wait_for  # noqa: E402
from test_keys import ring, upload  # noqa: E402
from test_netpgp_tool import BOB, FIXTURE_PASS, Gpg  # noqa: E402
from test_reading import BOB_ADDRESS, Mailbox, add_contact, crlf, headers, point_at_dovecot  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "15"))
SIZE = 50 * 1024
ALICE_UID = "Alice Liddell <%s>" % SignedIn.EMAIL
ALICE_PASS = "a passphrase of the reader's own"
TARGETS = {"remembered": 1.0, "given": 1.2}


class DefaultGpg(Gpg):
    """A GnuPG home with the agent's default protection: no s2k-count."""

    def __init__(self, home):
        super().__init__(home)
        (home / "gpg-agent.conf").unlink()

    def cached(self, *args):
        """gpg with no passphrase at all: the agent's cache must serve it."""
        argv = ["gpg", "--batch", "--yes", "--trust-model", "always", "--pinentry-mode", "loopback"]
        return subprocess.run(argv + [str(a) for a in args], env=self.env, capture_output=True, timeout=60)


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
    with alice_world(DefaultGpg) as (tmp, cloud, server, gpg):
        run(tmp, bin_dir, cloud, server, gpg)


def fifty_kb_html():
    """An HTML body that compresses little, so that the message is about 50 KB."""
    rnd = random.Random(7)
    body = b"".join(b"<p>quarterly report <b>%s</b></p>\n" % base64.b64encode(rnd.randbytes(60))
                    for _ in range(SIZE // 93))
    return b"Content-Type: text/html; charset=utf-8\n\n<html><body>\n" + body + b"</body></html>\n"


def encrypted_for(gpg, tmp, recipient, inner):
    """A multipart/encrypted body (RFC 3156) for recipient, signed by Bob."""
    src = tmp / "inner.eml"
    src.write_bytes(crlf(inner))
    armor = gpg.run("--armor", "--output", "-", "--recipient", recipient, "--local-user", BOB["fpr"],
                    "--sign", "--encrypt", src, passphrase=FIXTURE_PASS).stdout
    return crlf(b'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted"; boundary="enc"\n\n'
                b"--enc\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
                b'--enc\nContent-Type: application/octet-stream; name="encrypted.asc"\n\n' + armor + b"\n--enc--\n")


def run(tmp, bin_dir, cloud, server, gpg):
    cloud.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD, "first_name": "Alice"}]})
    program = start_program(str(tmp), bin_dir, cloud_settings(cloud))
    program.timeout = 120
    session = SignedIn(program, cloud)
    assert session.sign_in()[0] == 200
    box = Mailbox(session, server, gpg, tmp)

    # Alice's pair made by GnuPG with its default protection, uploaded to the
    # program as GnuPG exports it; Bob (the fixture) signs with GnuPG and his
    # public key is stored for a contact of the program.
    alice = gpg.new_key(ALICE_UID, ALICE_PASS, ("rsa4096", "rsa4096"))
    exported = gpg.run("--armor", "--export-secret-keys", alice, passphrase=ALICE_PASS).stdout
    status, reply = upload(session, exported, ALICE_PASS)
    assert status == 201, reply
    gpg.run("--import", BOB["file"], passphrase=FIXTURE_PASS)
    tool = ring(session, tmp)
    tool.ok("--import-key", tool.path("bob.asc", gpg.run("--armor", "--export", BOB["fpr"]).stdout))
    add_contact(box, 9001, BOB_ADDRESS, BOB["id"])
    point_at_dovecot(box)

    message = headers("report") + encrypted_for(gpg, tmp, alice, fifty_kb_html())
    server.seed("alice", "INBOX", message)
    assert session.sign_in()[0] == 200
    wait_for(lambda: box.rows("SELECT encrypted_data_file_name FROM email WHERE subject = 'report'"))
    [(body_path,)] = box.rows("SELECT encrypted_data_file_name FROM email WHERE subject = 'report'")
    shutil.copy(body_path, tmp / "same-message.asc")
    identifier = box.identifier("report")

    def detail(passphrase):
        query = "?" + urllib.parse.urlencode({"passphrase": passphrase}) if passphrase else ""
        status, answer = session.json("GET", "/api/emails/%s%s" % (identifier, query))
        assert status == 200 and answer["email"]["error"] is False and answer["email"]["is_verified"] == 1, answer

    def gpg_decrypt():
        p = gpg.cached("--output", "-", "--decrypt", tmp / "same-message.asc")
        assert p.returncode == 0 and b"Good signature" in p.stderr and b"quarterly report" in p.stdout, p.stderr

    def tool_decrypt():
        r, out = tool.decrypt(tmp / "same-message.asc", ALICE_PASS)
        assert "Good signature" in r.out and b"quarterly report" in out, r

    # The warm-up puts the passphrase in the agent's cache and has the
    # program remember it.
    gpg.run("--output", "/dev/null", "--decrypt", tmp / "same-message.asc", passphrase=ALICE_PASS)
    steps = {"gpg": gpg_decrypt, "given": lambda: detail(ALICE_PASS), "remembered": lambda: detail(None),
             "tool": tool_decrypt}
    times = {name: [] for name in steps}
    for name, step in steps.items():
        step()
    for _ in range(ROUNDS):
        for name, step in steps.items():
            start = time.perf_counter()
            step()
            times[name].append(time.perf_counter() - start)
    program.stop()

    s2k = subprocess.run(["gpg-connect-agent", "GETINFO s2k_count", "/bye"], env=gpg.env, capture_output=True,
                         text=True).stdout.split()
    ms = {name: statistics.median(t) * 1000 for name, t in times.items()}
    print("open an encrypted and signed %d KB message (RSA-4096, GnuPG's default protection), medians of %d rounds:"
          % (len(message) // 1024, ROUNDS))
    print("  gpg --decrypt, passphrase cached by gpg-agent   %7.1f ms   (the agent's S2K count, calibrated at its "
          "start: %s)" % (ms["gpg"], s2k[1] if len(s2k) > 1 and s2k[0] == "D" else "unknown"))
    for road in ("remembered", "given"):
        ratio = ms[road] / ms["gpg"]
        print("  GET /api/emails/:id, passphrase %-10s    %7.1f ms   ratio %.2f (target <= %.1f: %s)"
              % (road, ms[road], ratio, TARGETS[road], "met" if ratio <= TARGETS[road] else "MISSED"))
    print("  the OpenPGP tool's own decrypt of the body       %7.1f ms   ratio %.2f"
          % (ms["tool"], ms["tool"] / ms["gpg"]))


if __name__ == "__main__":
    main()
