"""Reading mail end to end: the real program signed in against the cloud
stand-in, its mail account on a real Dovecot, the user's key uploaded through
the API, and messages made by GnuPG in the shapes standard mail clients send.
A second IMAP client checks what the program's moves, deletes and marks did
on the server."""

import ctypes
import os
import re
import struct
import time
import urllib.parse

import pytest

from conftest import SignedIn
from test_imap_folders import db, log_text, other_client, wait_for
from test_keys import fixture_text, ring, upload
# gpg: the GnuPG fixture of the tool's suite (a home of the test's own).
from test_netpgp_tool import ALICE, BOB, FIXTURE_PASS, gpg, packet, packets, random_session_key  # noqa: F401

ADDRESS = SignedIn.EMAIL
BOB_ADDRESS = "bob@example.org"
CAROL_ADDRESS = "carol@example.org"
# More than the download window (25): the oldest come only when their page is asked for.
PLAIN_MESSAGES = 30


# ---- messages as GnuPG and standard clients make them ----------------------------

def headers(subject, sender=BOB_ADDRESS, sent=[0]):
    """Each message a minute after the one before."""
    sent[0] += 1
    return ("From: Sender <%s>\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@example.org>\r\n"
            "Date: Thu, 17 Dec 2026 %02d:%02d:00 +0000\r\nMIME-Version: 1.0\r\n"
            % (sender, ADDRESS, subject, re.sub(r"\W", "-", subject), sent[0] // 60, sent[0] % 60)).encode()


def crlf(text):
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def gpg_out(gpg, tmp_path, data, *args, passphrase=None):
    src = tmp_path / ("in-%d" % time.monotonic_ns())
    src.write_bytes(data)
    return gpg.run("--armor", "--output", "-", *args, src, passphrase=passphrase).stdout


def encrypted(gpg, tmp_path, inner, signer=None):
    """A multipart/encrypted body (RFC 3156) around inner; signed by signer when given."""
    args = ["--recipient", ALICE["fpr"], "--encrypt"] + (["--local-user", signer[0], "--sign"] if signer else [])
    return encrypted_body(gpg_out(gpg, tmp_path, crlf(inner), *args, passphrase=signer[1] if signer else None))


def armored(binary):
    """An OpenPGP message in its armour (RFC 4880, 6.2), checksum included."""
    import base64
    crc = 0xB704CE
    for byte in binary:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    text = base64.b64encode(binary)
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return (b"-----BEGIN PGP MESSAGE-----\n\n" + b"\n".join(lines) + b"\n=" +
            base64.b64encode((crc & 0xFFFFFF).to_bytes(3, "big")) + b"\n-----END PGP MESSAGE-----\n")


def encrypted_body(armor):
    """A multipart/encrypted body (RFC 3156) around an armoured message."""
    return crlf(b'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted"; boundary="enc"\n\n'
                b"--enc\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
                b'--enc\nContent-Type: application/octet-stream; name="encrypted.asc"\n\n' + armor + b"\n--enc--\n")


HOSTILE = [
    # (name, what the sender wrote, what must not survive)
    ("script", b"<script>alert(1)</script>", b"<script"),
    ("event handler", b'<img src="cid:none" onerror="alert(2)">', b"onerror"),
    ("iframe", b'<iframe src="https://evil.example/"></iframe>', b"<iframe"),
    ("form", b'<form action="https://evil.example/"><input name="p"></form>', b"<form"),
    ("remote image", b'<img src="https://evil.example/track.png">', b"evil.example/track"),
    ("javascript link", b'<a href="javascript:alert(3)">click</a>', b"javascript:"),
]
PDF = b"%PDF-1.4\n" + bytes(range(256)) * 8


def html_with_attachment():
    """multipart/mixed: an HTML body with the hostile table, and a PDF."""
    import base64
    html = b"<html><body><p>Quarterly <b>figures</b></p>" + b"".join(h[1] for h in HOSTILE) + b"</body></html>"
    b64 = base64.encodebytes(PDF)
    return (b'Content-Type: multipart/mixed; boundary="mix"\n\n--mix\nContent-Type: text/html; charset=utf-8\n'
            b"Content-Transfer-Encoding: 8bit\n\n" + html + b"\n--mix\nContent-Type: application/pdf; name=\"report.pdf\"\n"
            b'Content-Disposition: attachment; filename="report.pdf"\nContent-Transfer-Encoding: base64\n\n' + b64 +
            b"--mix--\n")


def signed_then_encrypted(gpg, tmp_path, signer):
    """Sign-then-encrypt: a multipart/signed whose quoted-printable text part
    carries a detached signature, encrypted without a signature of its own."""
    part = crlf(b"Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
                b"Gr=FC=DFe aus K=F6ln, a long line that is soft-broken by the encoder so t=\nhat it joins again.\n")
    signature = gpg_out(gpg, tmp_path, part, "--local-user", signer[0], "--detach-sign", passphrase=signer[1])
    inner = (b'Content-Type: multipart/signed; micalg=pgp-sha256; protocol="application/pgp-signature"; '
             b'boundary="sig"\r\n\r\n--sig\r\n' + part + b"\r\n--sig\r\n"
             b'Content-Type: application/pgp-signature; name="signature.asc"\r\n\r\n' + crlf(signature) +
             b"\r\n--sig--\r\n")
    return encrypted(gpg, tmp_path, inner)


# ---- the signed-in program, its mail account and the people who write ------------

class Mailbox:
    def __init__(self, session, server, gpg, tmp_path):
        self.session, self.server, self.gpg, self.tmp_path = session, server, gpg, tmp_path
        self.program = session.program

    def rows(self, sql, args=()):
        with db(self.program) as c:
            return c.execute(sql, args).fetchall()

    def folder(self, name):
        return self.rows("SELECT identifier FROM folder WHERE full_name = ?", (name,))[0][0]

    def page(self, folder, page, limit):
        return self.session.json("GET", "/api/folders/%s?page=%d&limit=%d" % (self.folder(folder), page, limit))

    def identifier(self, subject):
        return self.rows("SELECT identifier FROM email WHERE subject = ?", (subject,))[0][0]

    def detail(self, subject, passphrase=None):
        query = "?" + urllib.parse.urlencode({"passphrase": passphrase}) if passphrase is not None else ""
        status, answer = self.session.json("GET", "/api/emails/%s%s" % (self.identifier(subject), query))
        assert status == 200, answer
        return answer["email"]


class FileWatch:
    """Every name made in the watched folders from its start on (inotify). The
    kernel queues each event as the file is made, so a file that was made and
    removed again before the check is seen all the same, whatever the timing."""
    IN_CREATE, IN_MOVED_TO, IN_Q_OVERFLOW = 0x100, 0x80, 0x4000
    IN_NONBLOCK, IN_CLOEXEC = os.O_NONBLOCK, os.O_CLOEXEC

    def __init__(self, folders):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.folders, self.made = {}, []
        for folder in folders:
            wd = libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_CREATE | self.IN_MOVED_TO)
            assert wd >= 0, (folder, os.strerror(ctypes.get_errno()))
            self.folders[wd] = folder

    def names(self):
        """(folder, name) of every file made so far."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.made
            at = 0
            while at < len(data):
                wd, mask, _, length = struct.unpack_from("iIII", data, at)
                assert not mask & self.IN_Q_OVERFLOW, "file events were lost"
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                self.made.append((self.folders[wd], name))
                at += 16 + length

    def close(self):
        os.close(self.fd)


def watch_program_files(program):
    """Watches every folder of the program's HOME and working folder, its
    private temporary folder made first, for assert_written_nowhere."""
    os.makedirs(os.path.join(program.data_dir, "mail", "tmp"), mode=0o700, exist_ok=True)
    folders = [root for top in (program.home, program.workdir) for root, _, _ in os.walk(top)]
    program.file_watch = FileWatch(folders)
    return program.file_watch


# Files that would hold a clear secret (a mail password, the remembered
# passphrase) on its way to or from the OpenPGP tool: never made.
SECRET_FILE_PREFIXES = ("input_password_pgp_key.asc", "output_password_pgp_key.asc")


def assert_written_nowhere(program, secrets):
    """No secret, as sent or URL-encoded, in any file of the program's: its
    HOME (the data folder with the log and the store, the key ring) and its
    working folder (what it printed, the runtime folder that holds the
    remembered passphrase). A passphrase is kept only enciphered, and none
    passes through a file on its way to or from the tool: no such file was
    ever made while the test ran. A file that is gone by the time it would be
    read was a temporary one, whose name the watch has seen."""
    made = [(folder, name) for folder, name in program.file_watch.names() if name.startswith(SECRET_FILE_PREFIXES)]
    assert made == [], made
    forms = {form.encode() for s in secrets for form in (s, urllib.parse.quote(s), urllib.parse.quote_plus(s))}
    assert log_text(program), "the program wrote no log"
    paths = [os.path.join(root, name) for top in (program.home, program.workdir)
             for root, _, names in os.walk(top) for name in names]
    for path in paths:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            continue
        for form in forms:
            assert form not in data, (path, form)


def add_contact(mailbox, crv_id, address, key_id):
    """A contact who uses the program: a user record, their address and their stored key."""
    with db(mailbox.program) as c:
        c.execute("INSERT INTO crv_user (crv_id, first_name, last_name, primary_email_address) VALUES (?, 'C', 'X', ?)",
                  (crv_id, address))
        c.execute("INSERT INTO email_account (email_account_crv_user_id, email_account_email) VALUES (?, ?)",
                  (crv_id, address))
        c.execute("INSERT INTO pgp_key (pgp_key_crv_user_id, key_id, key_type, purpose, is_active) "
                  "VALUES (?, ?, 'public', 'email', 1)", (crv_id, key_id))


def point_at_dovecot(box):
    """The user's mail account on Dovecot (an OAuth login: no password to encrypt)."""
    account_id = wait_for(lambda: box.rows("SELECT id FROM email_account WHERE email_account_email = ?", (ADDRESS,)),
                          what="account row")[0][0]
    with db(box.program) as c:
        c.execute("DELETE FROM email_settings WHERE email_account_id = ?", (account_id,))
        c.execute("INSERT INTO email_settings (email_account_id, email_address, incoming_username, "
                  "incoming_server_type, incoming_server_host, incoming_server_port, incoming_security_type, "
                  "is_authenticated, use_oauth, access_token, token_expires_at) "
                  "VALUES (?, ?, 'alice', 'imap', 'localhost', ?, 'ssl', 1, 1, 'ya29.good', ?)",
                  (account_id, ADDRESS, box.server.port, int(time.time()) + 3600))


@pytest.fixture
def mailbox(tmp_path, signed_in, dovecot_factory, gpg):
    # Dovecot behind the cloud stand-in's CA: one CA file for the program.
    os.makedirs(tmp_path / "dovecot0")
    os.symlink(tmp_path / "cloud-pki", tmp_path / "dovecot0" / "pki")
    server = dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good")
    signed_in.program.timeout = 120
    box = Mailbox(signed_in, server, gpg, tmp_path)
    # From before the first passphrase is sent: it is remembered, enciphered,
    # while the rest goes on.
    watch = watch_program_files(signed_in.program)

    # Alice's pair through the API; Bob and Carol write with GnuPG, their public
    # keys in the program's ring and stored for contacts of their own.
    assert upload(signed_in, fixture_text(ALICE), FIXTURE_PASS)[0] == 201
    gpg.run("--import", ALICE["file"], BOB["file"], passphrase=FIXTURE_PASS)
    box.carol = gpg.new_key("Carol <%s>" % CAROL_ADDRESS, "carol pass")
    tool = ring(signed_in, tmp_path)
    for fpr in (BOB["fpr"], box.carol):
        tool.ok("--import-key", tool.path(fpr + ".asc", gpg.run("--armor", "--export", fpr).stdout))
    add_contact(box, 9001, BOB_ADDRESS, BOB["id"])
    add_contact(box, 9002, CAROL_ADDRESS, box.carol[-16:])

    point_at_dovecot(box)
    yield box
    watch.close()


def wrapped(gpg, tmp_path, inner, signer):
    """A captured encrypted body inside a message of someone else's."""
    return (crlf(b'Content-Type: multipart/mixed; boundary="outer"\n\n--outer\n'
                 b"Content-Type: text/plain\n\nsee the part below\n--outer\n") +
            encrypted(gpg, tmp_path, inner, signer) + b"\r\n--outer--\r\n")


def seed_plain(box, count):
    for i in range(count):
        box.server.seed("alice", "INBOX", headers("plain %02d" % i) +
                        b"Content-Type: text/plain; charset=utf-8\r\n\r\nbody %d\r\n" % i)


def fetch(box, expected):
    """The sign-in's mail fetch mirrors the folders and downloads the inbox."""
    assert box.session.sign_in()[0] == 200
    wait_for(lambda: box.rows("SELECT COUNT(*) FROM email")[0][0] >= expected, what="the download")


# ---- reading -------------------------------------------------------------------------

def test_pages_download_on_demand_and_encrypted_messages_open_as_clients_send_them(mailbox):
    box = mailbox
    gpg, tmp = box.gpg, box.tmp_path
    bob, carol = (BOB["fpr"], FIXTURE_PASS), (box.carol, "carol pass")
    seed_plain(box, PLAIN_MESSAGES)
    single = b"Content-Type: text/plain; charset=utf-8\n\nplain words of a single part\n"
    shapes = [
        # (subject, message body after the headers)
        ("figures", encrypted(gpg, tmp, html_with_attachment(), bob)),
        ("greetings", signed_then_encrypted(gpg, tmp, bob)),
        ("by carol", encrypted(gpg, tmp, single, carol)),
        ("unsigned", encrypted(gpg, tmp, single)),
    ]
    for subject, body in shapes:
        box.server.seed("alice", "INBOX", headers(subject) + body)
    total = PLAIN_MESSAGES + len(shapes)
    fetch(box, 25)
    assert box.rows("SELECT COUNT(*) FROM email")[0][0] == 25

    # Pages with exact meta; a page that comes back short downloads the range
    # of sequence numbers below what is stored before it answers.
    pages = []
    for page in range(1, 5):
        status, answer = box.page("INBOX", page, 10)
        assert status == 200
        meta = {k: answer["meta"][k] for k in ("total", "limit_start", "limit_end", "previous_page", "next_page")}
        assert meta == {"total": total, "limit_start": page * 10 - 9, "limit_end": min(page * 10, total),
                        "previous_page": page > 1, "next_page": page < 4}, page
        assert len(answer["emails"]) == min(10, total - page * 10 + 10), page
        pages += [e["subject"] for e in answer["emails"]]
    assert sorted(pages) == sorted(["plain %02d" % i for i in range(PLAIN_MESSAGES)] + [s for s, _ in shapes])
    assert box.rows("SELECT COUNT(*) FROM email")[0][0] == total

    # The upload remembered the key's passphrase (in the background); a wrong
    # one opens nothing and does not replace it.
    remembered = "SELECT passphrase_file_name, encrypted_passphrase FROM account_settings WHERE crv_account_id = ?"
    before = wait_for(lambda: [r for r in box.rows(remembered, (box.session.crv_id,)) if r[1]],
                      timeout=300, what="the remembered passphrase")
    wrong = box.detail("figures", "not the passphrase")
    assert (wrong["error"], wrong["is_verified"]) == ("Could not decrypt email", 0)
    assert "Quarterly" not in wrong["detailed_content"]
    assert box.rows(remembered, (box.session.crv_id,)) == before

    # The remembered one opens it, and the others.
    figures = box.detail("figures")
    assert (figures["error"], figures["is_locked"], figures["is_verified"]) == (False, 1, 1)
    assert "<p>Quarterly <b>figures</b></p>" in figures["detailed_content"]
    for name, _, banned in HOSTILE:
        assert banned not in figures["detailed_content"].encode(), name
    [attachment] = figures["attachments"]
    assert attachment["filename"] == "report.pdf"

    cases = [
        # (subject, verified, words shown)
        ("greetings", 1, "Grüße aus Köln, a long line that is soft-broken by the encoder so that it joins again."),
        ("by carol", 0, "plain words of a single part"),
        ("unsigned", 0, "plain words of a single part"),
    ]
    for subject, verified, words in cases:
        detail = box.detail(subject)
        assert (detail["error"], detail["is_locked"], detail["is_verified"]) == (False, 1, verified), subject
        assert words in detail["detailed_content"], subject
    # The decrypted attachment: only with the session, byte for byte; opened
    # again, the message keeps its attachment row and file.
    url = "/attachment/download/%d" % attachment["id"]
    status, _, data = box.session.request("GET", url, token=False)
    assert (status, data) == (200, PDF)
    assert box.session.request("GET", url, token=False, cookie=False)[0] == 403
    assert box.detail("figures")["attachments"] == [attachment]
    assert box.session.request("GET", url, token=False)[2] == PDF

    # The right passphrase sent with an open opens the message; neither it nor
    # the wrong one sent before is written anywhere in clear.
    opened = box.detail("unsigned", FIXTURE_PASS)
    assert (opened["error"], opened["is_locked"]) == (False, 1)
    [(kept, _)] = box.rows(remembered, (box.session.crv_id,))
    assert kept.startswith(box.program.workdir + os.sep), kept  # among the files looked at
    assert_written_nowhere(box.program, [FIXTURE_PASS, "not the passphrase"])


def exchange_wrapped(gpg, tmp_path, inner, signer):
    """A PGP/MIME message as a Microsoft Exchange server re-wraps it: an empty
    text part, the version part and the ciphertext as attachments of a
    multipart/mixed; the ciphertext names no recipient (gpg --throw-keyids)."""
    import base64
    armor = gpg_out(gpg, tmp_path, crlf(inner), "--recipient", ALICE["fpr"], "--throw-keyids",
                    "--local-user", signer[0], "--sign", "--encrypt", passphrase=signer[1])
    return crlf(b'Content-Type: multipart/mixed; boundary="_003_x_"\n\n'
                b'--_003_x_\nContent-Type: text/plain; charset="us-ascii"\n'
                b"Content-Transfer-Encoding: quoted-printable\n\n\n"
                b'--_003_x_\nContent-Type: application/pgp-encrypted; name="PGPMIME Versions Identification"\n'
                b'Content-Disposition: attachment; filename="PGPMIME Versions Identification"\n'
                b"Content-Transfer-Encoding: base64\n\nVmVyc2lvbjogMQ0K\n\n"
                b'--_003_x_\nContent-Type: application/octet-stream; name="encrypted.asc"\n'
                b'Content-Disposition: attachment; filename="encrypted.asc"\n'
                b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(armor) + b"\n--_003_x_--\n")


def test_only_the_messages_own_encrypted_body_opens(mailbox):
    box = mailbox
    secret = b"Content-Type: text/plain; charset=utf-8\n\ncaptured words\n"
    bob = (BOB["fpr"], FIXTURE_PASS)
    cases = [
        # (subject, body, locked, verified, shown, not shown, attachment names)
        ("wrapped", wrapped(box.gpg, box.tmp_path, secret, bob), 0, 0, "see the part below", "captured words",
         ["noname", "encrypted.asc"]),
        ("exchange", exchange_wrapped(box.gpg, box.tmp_path, secret, bob), 1, 1, "captured words", None, []),
    ]
    for subject, body, *_ in cases:
        box.server.seed("alice", "INBOX", headers(subject) + body)
    fetch(box, len(cases))
    for subject, _, locked, verified, shown, hidden, names in cases:
        detail = box.detail(subject, FIXTURE_PASS)
        assert (detail["error"], detail["is_locked"], detail["is_verified"]) == (False, locked, verified), subject
        assert shown in detail["detailed_content"], subject
        assert hidden is None or hidden not in detail["detailed_content"], subject
        assert [a["filename"] for a in detail["attachments"]] == names, subject
    assert_written_nowhere(box.program, [FIXTURE_PASS])


def test_a_message_of_many_session_key_packets_is_refused_and_real_ones_open(mailbox):
    """A message of 400 session key packets that name the reader's key opens
    nothing (it is refused before any key is tried); messages to a few
    readers, named or hidden, still open."""
    box = mailbox
    words = b"words for a few readers"
    inner = box.tmp_path / "inner.txt"
    inner.write_bytes(crlf(b"Content-Type: text/plain; charset=utf-8\n\n" + words + b"\n"))
    readers = [a for r in (BOB["fpr"], ALICE["fpr"], box.carol) for a in ("--recipient", r)]

    def encrypt(*args):
        return box.gpg.run("--output", "-", *args, "--encrypt", inner).stdout

    [(_, ours), (_, data)] = packets(encrypt("--recipient", ALICE["fpr"]))
    hostile = b"".join(packet(1, random_session_key(ours)) for _ in range(400)) + packet(1, ours) + packet(18, data)
    cases = [
        # (subject, message, the detail's error)
        ("four hundred packets", hostile, "Could not decrypt email"),
        ("to three readers", encrypt(*readers), False),
        ("to three hidden readers", encrypt(*readers, "--throw-keyids"), False),
    ]
    for subject, message, _ in cases:
        box.server.seed("alice", "INBOX", headers(subject) + encrypted_body(armored(message)))
    fetch(box, len(cases))
    for subject, _, error in cases:
        detail = box.detail(subject, FIXTURE_PASS)
        assert detail["error"] == error, subject
        assert (words.decode() in detail["detailed_content"]) == (not error), subject


# ---- changes on the server -----------------------------------------------------------

def server_state(client):
    """{subject: (folder, flags)} of every message, as a second client sees it."""
    state = {}
    for folder in ("INBOX", "Archive", "Trash"):
        count = int(client.select(folder)[1][0])
        data = client.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1] if count else []
        for item in data:
            if isinstance(item, tuple):
                flags = set(re.search(rb"FLAGS \(([^)]*)\)", item[0])[1].decode().split())
                subject = item[1].decode().split(":", 1)[1].strip()
                state[subject] = (folder, flags - {"\\Recent"})
    return state


def test_marks_moves_and_deletes_reach_the_server(mailbox):
    box = mailbox
    seed_plain(box, 5)
    fetch(box, 5)
    ids = {"plain %02d" % i: box.identifier("plain %02d" % i) for i in range(5)}
    inbox, archive = box.folder("INBOX"), box.folder("Archive")

    def put(path, **form):
        status, answer = box.session.json("PUT", path + "?" + urllib.parse.urlencode(form))
        assert status == 200, (path, answer)

    put("/api/emails/read", id=",".join([ids["plain 00"], ids["plain 01"]]))
    put("/api/emails/unread", id=ids["plain 01"])
    put("/api/emails/flag", id=ids["plain 02"])
    put("/api/emails/move", id=ids["plain 03"], source=inbox, dest=archive)
    status, answer = box.session.json("DELETE", "/api/emails/" + ids["plain 04"])
    assert (status, answer) == (200, [ids["plain 04"]])

    client = other_client(box.server)
    state = server_state(client)
    client.logout()
    assert state["plain 00"] == ("INBOX", {"\\Seen"})
    assert state["plain 01"] == ("INBOX", set())
    assert state["plain 02"] == ("INBOX", {"\\Flagged"})
    assert state["plain 03"][0] == "Archive"
    assert state["plain 04"][0] == "Trash"
    assert box.rows("SELECT subject FROM email WHERE identifier = ?", (ids["plain 04"],)) == []
