#!/usr/bin/python3
"""Opening small encrypted mails whose compressed data expands far (bzip2 of
zeros inside: 200 MiB and 500 MiB of clear text) and a genuine mail with a
25 MB attachment, through GET /api/emails/:id of the real program (the
download already done), each opened once.

For each opening: the time until the answer, the program's peak resident
memory above what it held before the opening (its high-water mark reset
first through /proc/PID/clear_refs), and the largest size its memory files
(the tool's output) reached, sampled every 10 ms. The memory files live
outside the resident set unless mapped, so they are reported beside it.
Targets: each small mail refused ("Could not decrypt email") within 2 s with
the program's growth under 50 MB; the genuine mail opens with its attachment.

    /usr/bin/python3 bench/decompression_bomb_bench.py [BIN_DIR]
    BENCH_BOMBS=200 ... (only the 200 MiB mail: an old build takes minutes
    and gigabytes for the 500 MiB one)
"""

import os
import sys
import threading
import time
import urllib.parse
from pathlib import Path

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from conftest import SignedIn, cloud_settings  # noqa: E402
from new_mail_latency import alice_world, start_program, wait_for  # noqa: E402
from test_keys import fixture_text, upload  # noqa: E402
from test_netpgp_tool import ALICE, FIXTURE_PASS, Gpg  # noqa: E402
from test_reading import Mailbox, crlf, encrypted_body, headers, point_at_dovecot  # noqa: E402

MiB = 1 << 20
BOMBS = [int(n) for n in os.environ.get("BENCH_BOMBS", "200,500").split(",")]
ATTACHMENT = 25 * 1000 * 1000
TARGET_SECONDS, TARGET_GROWTH = 2.0, 50 * MiB


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory_file_bytes(pid):
    """The sizes of the program's memory files together."""
    total = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("/memfd:"):
                    total += os.stat("/proc/%d/fd/%s" % (pid, fd)).st_size
            except OSError:
                pass
    except OSError:
        pass
    return total


def zeros_inside(size):
    """A MIME entity of some `size` bytes: an attachment of zeros, base64 (all "A")."""
    return (b'Content-Type: multipart/mixed; boundary="m"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nsee it\r\n'
            b'--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="z.bin"\r\n'
            b"Content-Transfer-Encoding: base64\r\n\r\n" + b"AAAA" * (size // 4) + b"\r\n--m--\r\n")


def random_attachment(size):
    import base64
    return (b'Content-Type: multipart/mixed; boundary="m"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nthe data\r\n'
            b'--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="data.bin"\r\n'
            b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.encodebytes(os.urandom(size)) + b"\r\n--m--\r\n")


def encrypted_for_alice(gpg, tmp, inner, compress):
    src = tmp / "inner.eml"
    src.write_bytes(crlf(inner))
    armor = gpg.run("--armor", "--output", "-", "--recipient", ALICE["fpr"], "--compress-algo", compress,
                    "--bzip2-compress-level", "9", "--encrypt", src).stdout
    src.unlink()
    return encrypted_body(armor)


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
    with alice_world(Gpg) as (tmp, cloud, server, gpg):
        run(tmp, bin_dir, cloud, server, gpg)


def run(tmp, bin_dir, cloud, server, gpg):
    cloud.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD, "first_name": "Alice"}]})
    program = start_program(str(tmp), bin_dir, cloud_settings(cloud))
    program.timeout = 600
    session = SignedIn(program, cloud)
    assert session.sign_in()[0] == 200
    box = Mailbox(session, server, gpg, tmp)
    status, reply = upload(session, fixture_text(ALICE), FIXTURE_PASS)
    assert status == 201, reply
    gpg.run("--import", ALICE["file"], passphrase=FIXTURE_PASS)
    point_at_dovecot(box)

    mails = [("%d MiB of clear text" % n, encrypted_for_alice(gpg, tmp, zeros_inside(n * MiB), "bzip2"), False)
             for n in BOMBS]
    mails.append(("a genuine %d MB attachment" % (ATTACHMENT // 1000000),
                  encrypted_for_alice(gpg, tmp, random_attachment(ATTACHMENT), "zlib"), True))
    for subject, body, _ in mails:
        server.seed("alice", "INBOX", headers(subject) + body)
    assert session.sign_in()[0] == 200
    wait_for(lambda: len(box.rows("SELECT id FROM email")) == len(mails), timeout=300)

    pid = program.process.pid
    print("opening small mails that expand far, and a genuine large one (%s):" % bin_dir)
    for subject, body, genuine in mails:
        [(stored,)] = box.rows("SELECT encrypted_data_file_name FROM email WHERE subject = ?", (subject,))
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # resets the high-water mark of the resident set
        before = status_kib(pid, "VmRSS") * 1024
        peak_files, done = [0], threading.Event()

        def sample():
            while not done.is_set():
                peak_files[0] = max(peak_files[0], memory_file_bytes(pid))
                done.wait(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        start = time.perf_counter()
        query = "?" + urllib.parse.urlencode({"passphrase": FIXTURE_PASS})
        status, answer = session.json("GET", "/api/emails/%s%s" % (box.identifier(subject), query))
        seconds = time.perf_counter() - start
        done.set()
        sampler.join()
        growth = status_kib(pid, "VmHWM") * 1024 - before
        detail = answer["email"] if status == 200 else {}
        if genuine:
            opened = detail.get("error") is False and [a["filename"] for a in detail["attachments"]] == ["data.bin"]
            verdict = "opens" if opened else "DID NOT OPEN (%r)" % detail.get("error")
        else:
            refused = detail.get("error") == "Could not decrypt email"
            met = refused and seconds <= TARGET_SECONDS and growth < TARGET_GROWTH
            verdict = "%s; target %.0f s and %d MB: %s (time %.2fx, growth %.2fx of the target)" % (
                "refused" if refused else "OPENED", TARGET_SECONDS, TARGET_GROWTH // MiB, "met" if met else "MISSED",
                seconds / TARGET_SECONDS, growth / TARGET_GROWTH)
        print("  %-28s %9d bytes: %7.2f s, program +%5d MiB resident, memory files up to %4d MiB; %s"
              % (subject, os.path.getsize(stored), seconds, growth // MiB, peak_files[0] // MiB, verdict))
    program.stop()


if __name__ == "__main__":
    main()
