"""Sending through the real program: POST /api/emails/send with a stored
sign-in, our OpenPGP tool with the fixture keys in the program's key ring,
aiosmtpd as the submission server, Dovecot as the account's IMAP server for
drafts, and GnuPG reading what was delivered the way a recipient does."""

import email.header
import imaplib
import json
import os
import ssl
import subprocess
import sqlite3
import time
import urllib.parse

import pytest

from conftest import BIN_DIR, need_module, need_program

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
PASS = "fixture-passphrase"
CLIENT_TOKEN = "e2e-client"
ALICE, BOB = 100, 101
KEYS = {"alice": ("05FA5E8A4DF1E39F", "alice-4096-secret.asc"), "bob": ("0B124102FA710371", "bob-4096-secret.asc")}


class SmtpStandin:
    def __init__(self, folder, *flags):
        self.records = os.path.join(folder, "records")
        self.ca_file = os.path.join(folder, "pki", "ca.pem")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SUPPORT, "smtp_standin.py"), "--cert-dir", os.path.join(folder, "pki"),
             "--record-dir", self.records, "--port", "0", *flags], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        assert line.startswith("READY "), line
        self.port = int(line.split()[1])

    def envelope(self, m):
        with open(os.path.join(self.records, "message-%d.json" % m)) as f:
            return json.load(f)

    def stored(self, m):
        with open(os.path.join(self.records, "message-%d.eml" % m), "rb") as f:
            return f.read()

    def count(self):
        if not os.path.isdir(self.records):
            return 0
        return sum(1 for n in os.listdir(self.records) if n.endswith(".eml"))

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def gpg(home, *args):
    return subprocess.run(["/usr/bin/gpg", "--homedir", home, "--batch", "--yes", "--trust-model", "always",
                           "--pinentry-mode", "loopback", "--passphrase", PASS, *args],
                          capture_output=True, text=True)


def seed(program, smtp_port, imap_port):
    """Alice's stored sign-in, her key pair, Bob as a contact with his public
    key, and Alice's address with OAuth logins on both test servers."""
    with sqlite3.connect(os.path.join(program.data_dir, "database", "crv_db.sqlite")) as db:
        db.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                   "client_refresh_token, server_refresh_token, expires_in, created_at) "
                   "VALUES (?, 'cloud', ?, 'refresh', 'server-refresh', 3600, ?)",
                   (ALICE, CLIENT_TOKEN, int(time.time())))
        for crv_id, name in ((ALICE, "alice"), (BOB, "bob")):
            key_id = KEYS[name][0]
            ids = {}
            for key_type in ("public", "private") if crv_id == ALICE else ("public",):
                ids[key_type] = db.execute(
                    "INSERT INTO pgp_key (pgp_key_crv_user_id, key_id, key_type, purpose, is_active) "
                    "VALUES (?, ?, ?, 'email', 1)", (crv_id, key_id, key_type)).lastrowid
            db.execute("INSERT INTO crv_user (crv_id, first_name, last_name, primary_email_address, "
                       "active_public_key_id, active_private_key_id) VALUES (?, ?, 'Fixture', ?, ?, ?)",
                       (crv_id, name.title(), name + "@example.org", ids["public"], ids.get("private", 0)))
        account = db.execute(
            "INSERT INTO email_account (email_account_email, email_account_crv_user_id, "
            "email_account_personal_string, email_account_is_primary, email_account_enabled) "
            "VALUES ('alice@example.org', ?, 'Alice Fixture', 1, 1)", (ALICE,)).lastrowid
        db.execute("INSERT INTO email_account (email_account_email, email_account_crv_user_id) "
                   "VALUES ('bob@example.org', ?)", (BOB,))
        db.execute("INSERT INTO email_settings (email_account_id, email_address, incoming_username, "
                   "incoming_server_type, incoming_server_host, incoming_server_port, incoming_security_type, "
                   "outgoing_username, outgoing_server_type, outgoing_server_host, outgoing_server_port, "
                   "outgoing_security_type, is_authenticated, use_oauth, access_token) "
                   "VALUES (?, 'alice@example.org', 'alice', 'imap', 'localhost', ?, 'ssl', 'alice', 'smtp', "
                   "'127.0.0.1', ?, 'starttls', 1, 1, 'ya29.good')", (account, imap_port, smtp_port))
    return account


def sending_program(corvane_factory, tmp_path, smtp, dovecot, **start):
    """Alice's program set to send: it trusts the CAs of the SMTP stand-in and
    of Dovecot, holds the fixture keys in its key ring (imported by the tool
    while it is stopped) and is seeded (seed). `start` goes to the second
    start (extra_env, say)."""
    bundle = tmp_path / "both-ca.pem"
    bundle.write_bytes(open(smtp.ca_file, "rb").read() + open(dovecot.ca_file, "rb").read())
    settings = {"TLS.CaFile": str(bundle)}
    first = corvane_factory(settings=settings)
    first.stop()
    for _, file in KEYS.values():
        run = subprocess.run([os.path.join(BIN_DIR, "netPGPclt"), "--import-secret-key", "--passphrase", PASS,
                              os.path.join(SUPPORT, "keys", file)],
                             env=dict(os.environ, HOME=first.home), capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
    seed(first, smtp.port, dovecot.port)
    return corvane_factory(home=first.home, settings=settings, **start)


def send(program, **form):
    status, _, body = program.request(
        "POST", "/api/emails/send", urllib.parse.urlencode(form),
        {"Content-Type": "application/x-www-form-urlencoded", "Authorization": "Bearer " + CLIENT_TOKEN})
    return status, body.decode()


def test_sending_signing_encrypting_and_drafts(corvane_factory, dovecot_factory, tmp_path):
    need_module("aiosmtpd", "python3-aiosmtpd")
    need_program("/usr/bin/gpg", "gnupg")
    dovecot = dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good")
    smtp = SmtpStandin(str(tmp_path / "smtp"), "--token", "alice:ya29.good")
    home = str(tmp_path / "gnupg")
    try:
        program = sending_program(corvane_factory, tmp_path, smtp, dovecot)

        # Bob's side: his key pair and Alice's key for her signature.
        os.makedirs(home, mode=0o700)
        for _, file in KEYS.values():
            assert gpg(home, "--import", os.path.join(SUPPORT, "keys", file)).returncode == 0

        status, body = send(program, to="bob@example.org", subject="Figures", content="<p>Hello Bob</p>",
                            is_encrypted=1, is_signed=1, passphrase=PASS)
        assert (status, body) == (201, '"success"')
        envelope = smtp.envelope(1)
        assert envelope["mail_from"] == "alice@example.org"
        assert envelope["rcpt_tos"] == ["bob@example.org"]
        stored = smtp.stored(1).decode()
        assert "multipart/encrypted" in stored
        armour = stored[stored.index("-----BEGIN PGP MESSAGE-----"):stored.index("-----END PGP MESSAGE-----") + 25]
        (tmp_path / "encrypted.asc").write_text(armour)
        decrypted = gpg(home, "--decrypt", str(tmp_path / "encrypted.asc"))
        assert decrypted.returncode == 0, decrypted.stderr
        assert "<p>Hello Bob</p>" in decrypted.stdout
        assert 'Good signature from "Alice Fixture <alice@example.org>"' in decrypted.stderr

        # Refusals: each answers 401 with its body and sends nothing.
        status, body = send(program, to="bob@example.org", is_signed=1, passphrase="wrong")
        answer = json.loads(body)
        assert status == 401 and answer["error"] == "netpgp" and answer["bad_passphrase"] is True
        assert answer["error_description"].lower().startswith("bad passphrase")
        assert send(program, to="carol@example.net", is_encrypted=1) == (
            401, '{"error":"netpgp","error_description":"No User found for this email carol@example.net"}')
        assert send(program, subject="no recipient") == (
            401, '{"error":"validation_error","error_description":"To Can not be empty"}')
        assert send(program, to="bob@example.org", email_account_id="999") == (403, "")
        assert smtp.count() == 1

        # A draft lands in Dovecot's Drafts with the one flag \Draft.
        assert send(program, to="bob@example.org", subject="Draft", content="<p>later</p>", is_draft=1) == (
            201, '"success"')
        assert smtp.count() == 1
        imap = imaplib.IMAP4_SSL("localhost", dovecot.port,
                                 ssl_context=ssl.create_default_context(cafile=dovecot.ca_file))
        try:
            imap.login("alice", "secret")
            imap.select("Drafts", readonly=True)
            _, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            assert b"\\Draft" in data[0][0]
            subject = data[0][1].decode().split(":", 1)[1].strip()
            assert str(email.header.make_header(email.header.decode_header(subject))) == "Draft"
        finally:
            imap.logout()
    finally:
        smtp.stop()
        # The agent GnuPG started for Bob's home outlives the test otherwise.
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
