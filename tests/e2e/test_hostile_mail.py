"""Mail that a server or a sender shapes against the program, end to end: the
real program signed in against the cloud stand-in, its mail account on a
scripted hostile IMAP server (tests/support/hostile_imap_server.py) where
Dovecot cannot produce the shape, else on a real Dovecot."""

import base64
import json
import os
import signal
import subprocess
import sys
import urllib.parse

import pytest

from conftest import SUPPORT_DIR, SignedIn, cloud_settings
from test_imap_folders import db, log_text, other_client, wait_for
# The reading suite's mail account on Dovecot with Alice's key uploaded, and
# the GnuPG fixture it needs.
from test_reading import (ALICE, BOB, FIXTURE_PASS, armored, crlf, encrypted, encrypted_body, fetch,  # noqa: F401
                          gpg, gpg_out, headers, mailbox)
from test_netpgp_tool import PUBLIC_SUBKEY, armour, compressed, packet, packets, random_session_key, rsa_layer

ADDRESS = SignedIn.EMAIL


def rows(program, sql, args=()):
    with db(program) as c:
        return c.execute(sql, args).fetchall()


def point_at(program, host, port):
    """The signed-in user's account on an IMAP server at host:port, logging in
    by OAuth token (no password to encrypt)."""
    account_id = wait_for(lambda: rows(program, "SELECT id FROM email_account WHERE email_account_email = ?",
                                       (ADDRESS,)), what="account row")[0][0]
    with db(program) as c:
        c.execute("DELETE FROM email_settings WHERE email_account_id = ?", (account_id,))
        c.execute("INSERT INTO email_settings (email_account_id, email_address, incoming_username, "
                  "incoming_server_type, incoming_server_host, incoming_server_port, incoming_security_type, "
                  "is_authenticated, use_oauth, access_token, token_expires_at) "
                  "VALUES (?, ?, 'alice', 'imap', ?, ?, 'ssl', 1, 1, 'ya29.good', strftime('%s','now') + 3600)",
                  (account_id, ADDRESS, host, port))


def signed_in_program(tmp_path, corvane_factory, cloud_service, **settings):
    cloud_service.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD,
                                      "first_name": "Alice", "last_name": "Liddell"}]})
    program = corvane_factory(settings=dict(cloud_settings(cloud_service), **settings))
    session = SignedIn(program, cloud_service)
    assert session.sign_in()[0] == 200
    program.timeout = 120
    return session


def dovecot_behind_cloud_ca(tmp_path, dovecot_factory):
    """Dovecot with a certificate of the cloud stand-in's CA, the one CA file
    the program trusts."""
    os.makedirs(tmp_path / "dovecot0")
    os.symlink(tmp_path / "cloud-pki", tmp_path / "dovecot0" / "pki")
    return dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good")


def subjects(program):
    return sorted(r[0] for r in rows(program, "SELECT subject FROM email"))


def page(session, folder, number, limit=10):
    identifier = rows(session.program, "SELECT identifier FROM folder WHERE full_name = ?", (folder,))[0][0]
    status, answer = session.json("GET", "/api/folders/%s?page=%d&limit=%d" % (identifier, number, limit))
    assert status == 200, answer
    return answer


# ---- a hostile server -------------------------------------------------------------------

class HostileServer:
    def __init__(self, tmp_path, shape):
        self.work = str(tmp_path / "hostile")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SUPPORT_DIR, "hostile_imap_server.py"), "--cert-dir",
             str(tmp_path / "cloud-pki"), "--work-dir", self.work, "--shape", shape],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        assert line.startswith("READY "), line
        self.port = int(line.split()[1])

    def floods(self):
        path = os.path.join(self.work, "floods.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def hostile_factory(tmp_path):
    started = []

    def start(shape):
        server = HostileServer(tmp_path, shape)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


# Each row: the shape of the server's answers, the most bytes it may get out
# before the program drops the connection (None: nothing is streamed), and
# whether message 2 is the one refused (else the refusal is of one answer
# only, and a fresh connection brings every message). The program stays up,
# the other messages arrive, a refused message stays on the server, and a
# later check of the account goes the same way.
HOSTILE_ROWS = [
    # a BODYSTRUCTURE 20,000 levels deep (libetpan's parser would overflow the stack)
    ("deep", None, True),
    # a BODY[] literal of 1.5 GiB where 600 bytes were announced: refused when announced
    ("literal", 16 << 20, True),
    # "* OK [ALERT]" lines without end: refused at 2,000,000 words (500,000 lines, 8 MB)
    ("alerts", 40 << 20, False),
    # one line without end: refused at 64 MiB
    ("line", 90 << 20, False),
    # a BODYSTRUCTURE of 400,000 parts side by side: refused at 10,000 lists
    ("parts", None, True),
    # an ENVELOPE of 400,000 addresses: refused at 10,000 addresses
    ("addresses", None, True),
    # 8,000,000 keywords in the FLAGS of one FETCH: refused at 2,000,000 words
    ("flags", None, False),
]


@pytest.mark.parametrize("shape,most,refused", HOSTILE_ROWS, ids=[r[0] for r in HOSTILE_ROWS])
def test_a_hostile_server_costs_its_message_not_the_program(tmp_path, corvane_factory, cloud_service,
                                                             hostile_factory, shape, most, refused):
    server = hostile_factory(shape)
    session = signed_in_program(tmp_path, corvane_factory, cloud_service)
    program = session.program
    point_at(program, "localhost", server.port)
    assert session.sign_in()[0] == 200  # the sign-in's mail fetch

    wait_for(lambda: program.process.poll() is not None or
             rows(program, "SELECT COUNT(*) FROM email WHERE subject = 'hostile 3'")[0][0] == 1,
             timeout=120, what="the messages after the hostile one")
    assert program.process.poll() is None, "the program ended:\n" + program.output()[-2000:]
    expected = ["hostile 1", "hostile 3"] if refused else ["hostile 1", "hostile 2", "hostile 3"]
    assert subjects(program) == expected
    if most is not None:
        assert server.floods(), "the server streamed nothing"
    for flood in server.floods():
        assert flood["peer_closed"] and flood["sent"] < most, flood

    # A page asks for what is missing again: the same refusal, and the
    # program answers.
    answer = page(session, "INBOX", 1)
    assert sorted(e["subject"] for e in answer["emails"]) == expected
    assert program.process.poll() is None
    assert ("left on the server" if refused else "answer refused") in log_text(program)


# ---- a message over the size setting ---------------------------------------------------

def test_a_message_over_the_size_setting_stays_on_the_server(tmp_path, corvane_factory, cloud_service,
                                                             dovecot_factory):
    server = dovecot_behind_cloud_ca(tmp_path, dovecot_factory)
    session = signed_in_program(tmp_path, corvane_factory, cloud_service, MessageSizeLimit="20000")
    for i in range(1, 6):
        body = b"x" * (30000 if i == 3 else 100)
        server.seed("alice", "INBOX", headers("sized %d" % i) + b"Content-Type: text/plain\r\n\r\n" + body + b"\r\n")
    point_at(session.program, "localhost", server.port)
    assert session.sign_in()[0] == 200
    wait_for(lambda: len(subjects(session.program)) == 4, timeout=60, what="the download")
    # A short page asks again and passes over it again.
    page(session, "INBOX", 1)
    assert subjects(session.program) == ["sized 1", "sized 2", "sized 4", "sized 5"]
    assert "larger than MessageSizeLimit" in log_text(session.program)
    client = other_client(server)
    client.select("INBOX", readonly=True)
    typ, data = client.fetch("3", "(FLAGS RFC822.SIZE)")
    client.logout()
    assert b"\\Seen" not in data[0], data


# ---- a download that stopped part-way ----------------------------------------------------

def test_pages_fill_the_gaps_a_killed_download_left(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    server = dovecot_behind_cloud_ca(tmp_path, dovecot_factory)
    for i in range(1, 41):
        server.seed("alice", "INBOX", headers("gap %02d" % i) + b"Content-Type: text/plain\r\n\r\nbody\r\n")
    session = signed_in_program(tmp_path, corvane_factory, cloud_service)
    point_at(session.program, "localhost", server.port)
    assert session.sign_in()[0] == 200
    wait_for(lambda: len(subjects(session.program)) == 25, timeout=60, what="the window")
    for number in range(1, 5):
        page(session, "INBOX", number)
    assert len(subjects(session.program)) == 40

    # Killed while a page's download stored its messages: some of them never
    # made it, in the middle of what is stored.
    session.program.process.send_signal(signal.SIGKILL)
    session.program.process.wait()
    with db(session.program) as c:
        c.execute("DELETE FROM email WHERE unique_identifier IN ('3', '7', '12')")
    program = corvane_factory(home=session.program.home, settings=cloud_settings(cloud_service))
    program.timeout = 120
    session = SignedIn(program, cloud_service)
    assert session.sign_in()[0] == 200

    seen = []
    for number in range(1, 5):
        seen += [e["subject"] for e in page(session, "INBOX", number)["emails"]]
    assert subjects(program) == ["gap %02d" % i for i in range(1, 41)]
    assert sorted(r[0] for r in rows(program, "SELECT CAST(unique_identifier AS INTEGER) FROM email")) == \
        list(range(1, 41))


# ---- an attachment name longer than a file name --------------------------------------------

LONG_NAME = "\u3042" * 94 + ".pdf"  # 286 bytes in UTF-8
PDF = b"%PDF-1.4\n" + bytes(range(256)) * 4


def long_named_attachment():
    """multipart/mixed with a text part and a PDF whose name (RFC 2231, in
    continuations as mail clients write it) is too long for a file."""
    encoded = urllib.parse.quote(LONG_NAME.encode(), safe=".")
    pieces = [encoded[i:i + 54] for i in range(0, len(encoded), 54)]
    filename = "".join(";\r\n filename*%d*=%s%s" % (n, "UTF-8''" if n == 0 else "", p) for n, p in enumerate(pieces))
    return (b'Content-Type: multipart/mixed; boundary="mix"\r\n\r\n--mix\r\n'
            b"Content-Type: text/plain; charset=utf-8\r\n\r\nsee the attachment\r\n--mix\r\n"
            b"Content-Type: application/pdf\r\nContent-Disposition: attachment" + filename.encode() +
            b"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64.encodebytes(PDF).replace(b"\n", b"\r\n") +
            b"--mix--\r\n")


def test_a_long_attachment_name_keeps_its_row_and_the_message_opens(mailbox):
    box = mailbox
    box.server.seed("alice", "INBOX", headers("long plain") + long_named_attachment())
    box.server.seed("alice", "INBOX", headers("long encrypted") +
                    encrypted(box.gpg, box.tmp_path, long_named_attachment(), (BOB["fpr"], FIXTURE_PASS)))
    assert box.session.sign_in()[0] == 200
    wait_for(lambda: len(box.rows("SELECT id FROM email")) == 2, timeout=60, what="the download")

    for subject in ("long plain", "long encrypted"):
        detail = box.detail(subject, FIXTURE_PASS)
        assert detail["error"] is False, (subject, detail["error"])
        assert "see the attachment" in detail["detailed_content"], subject
        [attachment] = detail["attachments"]
        assert attachment["filename"] == LONG_NAME, subject
        [(name, path)] = box.rows("SELECT file_name, attachment_path FROM email_attachment WHERE id = ?",
                                  (attachment["id"],))
        assert name == LONG_NAME
        file_name = os.path.basename(path)
        assert os.path.exists(path) and len(file_name.encode()) <= 255, path
        assert file_name.endswith(".pdf") and file_name.startswith("\u3042" * 50), file_name
        status, _, data = box.session.request("GET", "/attachment/download/%d" % attachment["id"], token=False)
        assert (status, data) == (200, PDF), subject


# ---- a small mail whose clear text is large ------------------------------------------------

def compressed_for_alice(box, inner):
    """A multipart/encrypted body for Alice whose data GnuPG compressed with bzip2."""
    armor = gpg_out(box.gpg, box.tmp_path, crlf(inner), "--recipient", ALICE["fpr"], "--compress-algo", "bzip2",
                    "--bzip2-compress-level", "9", "--encrypt")
    return encrypted_body(armor)


def word_salad(size, seed):
    """Text of common words, as mail text compresses (some 4 times)."""
    import random
    rnd = random.Random(seed)
    words = ("the report figures quarter meeting budget plan team review next week draft numbers attached "
             "please see below thanks regards project update status").split()
    out = []
    while sum(map(len, out)) < size:
        out.append(" ".join(rnd.choice(words) for _ in range(12)) + "\r\n")
    return "".join(out).encode()


# Each row: the subject, the clear text inside the encryption, and whether
# it opens. The clear text of a message may be 100 times its encrypted size,
# at least 1 MiB: far above real mail, far below what a small message can
# expand to.
EXPANSION_ROWS = [
    ("8 MiB of one letter in a mail of 1.5 KB",
     lambda: b"Content-Type: text/plain\r\n\r\n" + b"A" * (8 << 20) + b"\r\n", False),
    ("a 12 MiB attachment of zeros in a small mail",
     lambda: b'Content-Type: multipart/mixed; boundary="m"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nsee it\r\n'
             b'--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="z.bin"\r\n'
             b"Content-Transfer-Encoding: base64\r\n\r\n" + b"AAAA" * (4 << 20) + b"\r\n--m--\r\n", False),
    ("4 MiB of mail text", lambda: b"Content-Type: text/plain\r\n\r\n" + word_salad(4 << 20, 1), True),
    ("a 3 MiB attachment that compresses no more",
     lambda: b'Content-Type: multipart/mixed; boundary="m"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nsee it\r\n'
             b'--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename="r.bin"\r\n'
             b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.encodebytes(os.urandom(3 << 20)) + b"\r\n--m--\r\n",
     True),
]


def test_a_small_mail_that_expands_past_its_bound_does_not_open(mailbox):
    box = mailbox
    for subject, inner, _ in EXPANSION_ROWS:
        box.server.seed("alice", "INBOX", headers(subject) + compressed_for_alice(box, inner()))
    assert box.session.sign_in()[0] == 200
    wait_for(lambda: len(box.rows("SELECT id FROM email")) == len(EXPANSION_ROWS), timeout=60, what="the download")
    for subject, _, opens in EXPANSION_ROWS:
        detail = box.detail(subject, FIXTURE_PASS)
        [(downloaded,)] = box.rows("SELECT is_downloaded FROM email WHERE subject = ?", (subject,))
        if opens:
            assert (detail["error"], downloaded) == (False, 1), subject
        else:
            assert (detail["error"], downloaded) == ("Could not decrypt email", 0), subject
            decrypted = ("SELECT COUNT(*) FROM email_attachment WHERE attachment_path LIKE '%/.decrypted/%' AND "
                         "email_id = (SELECT id FROM email WHERE subject = ?)")
            assert box.rows(decrypted, (subject,)) == [(0,)], subject
    assert log_text(box.program).count("its clear text would pass its bound") == 2


# ---- a message of many parts of one name ---------------------------------------------------

# The parts (the text part among them) that the program stores of one
# message; what a message holds past them is left out.
PARTS_STORED = 1000


def many_parts(count):
    """multipart/mixed: a text part and `count` attachments, all named a.bin."""
    part = (b"--many\r\nContent-Type: application/octet-stream\r\n"
            b'Content-Disposition: attachment; filename="a.bin"\r\n\r\n%d\r\n')
    return (b'Content-Type: multipart/mixed; boundary="many"\r\n\r\n--many\r\n'
            b"Content-Type: text/plain; charset=utf-8\r\n\r\nsee the files\r\n" +
            b"".join(part % i for i in range(count)) + b"--many--\r\n")


# Each row: the road the parts take (the download of a plain message, or the
# opening of an encrypted one), how many parts of one name the message holds
# (a plain one few enough for its structure to pass the IMAP client's bound
# of 10,000 lists: a part of it takes three), and the log record that says
# what was left out.
MANY_PARTS_ROWS = [
    ("download", 2_500, "message parts past the bound not stored"),
    ("opening", 20_000, "decrypted parts past the bound not stored"),
]


@pytest.mark.parametrize("road,parts,record", MANY_PARTS_ROWS, ids=[r[0] for r in MANY_PARTS_ROWS])
def test_a_message_of_many_parts_keeps_the_parts_within_the_bound(mailbox, road, parts, record):
    box = mailbox
    body = many_parts(parts)
    if road == "opening":
        body = encrypted(box.gpg, box.tmp_path, body)
    box.server.seed("alice", "INBOX", headers("many parts") + body)
    box.server.seed("alice", "INBOX", headers("after many") + b"Content-Type: text/plain\r\n\r\nplain\r\n")
    assert box.session.sign_in()[0] == 200
    wait_for(lambda: len(box.rows("SELECT id FROM email")) == 2, timeout=120, what="the download")
    # The message is stored and listed beside the one after it.
    listed = [e["subject"] for e in page(box.session, "INBOX", 1)["emails"]]
    assert sorted(listed) == ["after many", "many parts"]

    if road == "opening":
        detail = box.detail("many parts", FIXTURE_PASS)
        assert detail["error"] is False, detail["error"]
        assert len(detail["attachments"]) == PARTS_STORED - 1
    else:
        assert "see the files" in box.detail("many parts")["detailed_content"]
    [(email_id,)] = box.rows("SELECT id FROM email WHERE subject = 'many parts'")
    paths = [r[0] for r in box.rows("SELECT attachment_path FROM email_attachment WHERE email_id = ? "
                                     "AND file_name = 'a.bin' ORDER BY id", (email_id,))]
    # The parts within the bound, each a row and a file, numbered by name.
    assert len(paths) == PARTS_STORED - 1
    names = [os.path.basename(p) for p in paths]
    assert names[:3] == ["a.bin", "a (2).bin", "a (3).bin"] and names[-1] == "a (%d).bin" % len(paths)
    folder = os.path.dirname(paths[0])
    assert sorted(os.listdir(folder)) == sorted(names)
    assert record in log_text(box.program)


# ---- mail that would cost the OpenPGP tool minutes ------------------------------------------

def test_mail_that_would_cost_the_tool_minutes_costs_it_none(mailbox):
    """What one mail asks of the OpenPGP tool is bounded however deep in the
    mail it lies. An encrypted mail whose data holds 16,000 session key packets
    naming Alice's key, below her own packet (behind a version 5 password
    packet), would cost a private-key operation each, minutes in all: its
    opening answers "Could not decrypt email", the tool ending its run itself
    (not at the two minutes after which the program ends a run).
    A signed mail whose signature part is a compressed packet of 16,000 copies
    of Bob's good signature is stored unverified at the download, beside a
    mail of his genuine signature, which verifies, and a plain one; an
    encrypted mail with 2,000 copies of his signature inside opens, its
    signatures unchecked."""
    box = mailbox
    words = b"Words of Bob, signed many times."
    part = crlf(b"Content-Type: text/plain; charset=utf-8\n\n" + words + b"\n")
    (box.tmp_path / "part.txt").write_bytes(part)
    [(_, bob)] = packets(box.gpg.run("--output", "-", "--local-user", BOB["fpr"], "--detach-sign",
                                     box.tmp_path / "part.txt", passphrase=FIXTURE_PASS).stdout)
    signature = packet(2, bob)
    [subkey] = [body for tag, body in packets(box.gpg.run("--export", ALICE["fpr"]).stdout) if tag == PUBLIC_SUBKEY]
    [(_, alice), _] = packets(box.gpg.run("--output", "-", "--recipient", ALICE["fpr"], "--encrypt",
                                          box.tmp_path / "part.txt").stdout)

    def signed(signature_part):
        return (b'Content-Type: multipart/signed; micalg=pgp-sha256; protocol="application/pgp-signature"; '
                b'boundary="sig"\r\n\r\n--sig\r\n' + part + b"\r\n--sig\r\n"
                b'Content-Type: application/pgp-signature; name="signature.asc"\r\n\r\n' +
                crlf(armour(signature_part)) + b"\r\n--sig--\r\n")

    def to_alice(inner, *before):
        return encrypted_body(armored(b"".join(before) + rsa_layer(subkey, alice[1:9], compressed(inner))))

    version5 = packet(3, bytes([5, 9, 2, 3, 8]) + os.urandom(8) + bytes([96]) + os.urandom(64))
    below = packet(1, random_session_key(alice)) * 16000 + packet(18, b"\x01" + os.urandom(200))
    literal = packet(11, b"b\0\0\0\0\0" + part)
    mails = [
        # (subject, body, stored verdict, opened: the detail's error and verdict)
        ("16,000 packets below", to_alice(below, version5), 0, ("Could not decrypt email", 0)),
        ("16,000 signatures", signed(compressed(signature * 16000)), 0, (False, 0)),
        ("a signature", signed(signature), 1, (False, 1)),
        ("plain", b"Content-Type: text/plain\r\n\r\n" + words + b"\r\n", 0, (False, 0)),
        ("2,000 signatures inside", to_alice(signature * 2000 + literal), 0, (False, 0)),
        ("a signature inside", to_alice(signature + literal), 0, (False, 1)),
    ]
    for subject, body, *_ in mails:
        box.server.seed("alice", "INBOX", headers(subject) + body)
    fetch(box, len(mails))
    for subject, _, stored, (error, verified) in mails:
        assert box.rows("SELECT is_verified FROM email WHERE subject = ?", (subject,)) == [(stored,)], subject
        detail = box.detail(subject, FIXTURE_PASS)
        assert (detail["error"], detail["is_verified"]) == (error, verified), subject
        assert (words.decode() in detail["detailed_content"]) == (not error), subject
        # The tool ended its run itself: it was not ended at its time limit.
        assert "Could not get exit code" not in box.program.output(), subject
