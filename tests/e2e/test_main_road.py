"""The main road as a user lives it, through the API only: the real program
signed in at the cloud stand-in, its user's key pair generated, the user's
address set up from the autoconfig stand-in against a real Dovecot and the
aiosmtpd stand-in, a GnuPG-encrypted and signed message from a contact
delivered "elsewhere" (a second IMAP client) and pushed through IDLE, read
decrypted and verified, and an encrypted, signed reply that GnuPG on the
contact's side decrypts and verifies; the copy the provider files in Sent
reaches the store with the re-read after the send."""

import email
import email.policy
import email.utils
import imaplib
import json
import os
import ssl
import sys
import urllib.parse

from conftest import SUPPORT_DIR, SignedIn, cloud_settings, need_module, db, push_socket
from test_email_addresses import SmtpStandin
from test_imap_folders import log_text, next_frame, wait_for
# gpg: the GnuPG fixture of the tool's suite (a home of the test's own): the contact's side.
from test_netpgp_tool import BOB, FIXTURE_PASS, gpg  # noqa: F401

sys.path.insert(0, SUPPORT_DIR)
from autoconfig_standin import AutoconfigStandin, client_config  # noqa: E402

USER = "alice@example.org"     # the user's login and mail address
PASSPHRASE = "alice's key passphrase"  # of the key pair the program makes
CONTACT = "bob@example.org"
MAIL_PASSWORD = "alice's mail password"



def armoured(text, kind="MESSAGE"):
    begin, end = "-----BEGIN PGP %s-----" % kind, "-----END PGP %s-----" % kind
    return text[text.index(begin):text.index(end) + len(end)] + "\n"


def pgp_mime(gpg, tmp_path, sender, to, recipient_key, subject, body):
    """A PGP/MIME message from sender to `to`: the text part signed by Bob and
    encrypted to the recipient's key with GnuPG."""
    inner = tmp_path / "inner.eml"
    inner.write_bytes(b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + body.encode() + b"\r\n")
    out = tmp_path / "inner.asc"
    gpg.run("--armor", "--output", out, "--local-user", BOB["id"], "--recipient", recipient_key,
            "--sign", "--encrypt", inner, passphrase=FIXTURE_PASS)
    boundary = "road-boundary-1"
    return ("From: Bob Fixture <%s>\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <road-1@example.org>\r\n"
            "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted"; boundary="%s"\r\n\r\n'
            "--%s\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
            '--%s\r\nContent-Type: application/octet-stream; name="encrypted.asc"\r\n\r\n%s\r\n--%s--\r\n'
            % (sender, to, subject, boundary, boundary, boundary, out.read_text().replace("\n", "\r\n"),
               boundary)).encode()


def test_the_main_road(tmp_path, corvane_factory, cloud_service, dovecot_factory, gpg):
    websocket = need_module("websocket", "python3-websocket")
    need_module("aiosmtpd", "python3-aiosmtpd")

    # The contact's side: Bob's key pair in GnuPG (Alice's public key joins it
    # once the program has made her pair).
    gpg.run("--import", BOB["file"], passphrase=FIXTURE_PASS)
    bob_public = gpg.run("--armor", "--export", BOB["fpr"]).stdout.decode()

    # Every server behind the cloud stand-in's CA (Dovecot's first server
    # keeps its certificates in dovecot0/pki), so that one CA file serves all.
    os.makedirs(tmp_path / "dovecot0")
    os.symlink(tmp_path / "cloud-pki", tmp_path / "dovecot0" / "pki")
    dovecot = dovecot_factory("--user", "%s:%s" % (USER, MAIL_PASSWORD))
    smtp = SmtpStandin(cloud_service.cert_dir, str(tmp_path / "smtp-records"), "--user",
                       "%s:%s" % (USER, MAIL_PASSWORD))
    records = tmp_path / "smtp-records"
    cloud_service.seed({
        "accounts": [{"email": USER, "password": SignedIn.PASSWORD, "first_name": "Alice", "last_name": "Fixture"},
                     {"email": CONTACT, "password": "bob's cloud password", "first_name": "Bob",
                      "last_name": "Fixture", "keys": [{"key_type": "public", "key_id": BOB["id"],
                                                         "content": bob_public}]}],
        "contacts": [{"owner": USER, "email": CONTACT, "status": "friend", "trust_level": "full",
                      "reverse": "friend"}]})
    ws = None
    try:
        with AutoconfigStandin(cloud_service.cert_dir) as autoconfig:
            autoconfig.set("example.org", client_config(("localhost", dovecot.port, "SSL"),
                                                        ("localhost", smtp.port, "STARTTLS"), domain="example.org"))
            program = corvane_factory(settings=dict(cloud_settings(cloud_service),
                                                    ThunderbirdAutoconfigUrl=autoconfig.url))
            program.timeout = 120

            # Sign in; the contact list (Bob with his key) comes down behind it.
            session = SignedIn(program, cloud_service)
            status, reply = session.sign_in(email=USER)
            assert status == 200, reply
            ws = push_socket(program, session.token, timeout=60)

            # The user's key pair, made by the program; Bob's GnuPG takes the
            # public key.
            status, generated = session.json("POST", "/api/keys/generate", {"passphrase": PASSPHRASE})
            assert status == 201, generated
            alice_key = generated["key"]["key_id"]
            public_file = tmp_path / "alice-public.asc"
            public_file.write_text(generated["key"]["content"])
            gpg.run("--import", public_file)

            # The mail address the sign-in stored, set up with its password.
            account = wait_for(lambda: db(program).execute(
                "SELECT id FROM email_account WHERE email_account_email = ?", (USER,)).fetchone(),
                what="the account row")[0]
            status, reply = session.json("POST", "/api/email_addresses",
                                         {"email": USER, "password": MAIL_PASSWORD, "email_account_id": str(account)})
            assert status == 201, reply
            assert reply["email_address"]["is_authenticated"] == 1

            # The first check mirrors the folders and starts the IDLE watch of the inbox.
            assert session.json("GET", "/api/email_addresses/check_mail?email_account_id=%d" % account) == (
                201, "done")
            next_frame(ws, "FOLDER", timeout=60)
            wait_for(lambda: "Start idling..." in log_text(program), timeout=60, what="the IDLE watch")

        # Bob's encrypted, signed message delivered elsewhere is pushed at once.
        wait_for(lambda: db(program).execute("SELECT 1 FROM crv_user u JOIN pgp_key k ON k.id = u.active_public_key_id "
                                             "WHERE u.primary_email_address = ? AND k.key_id = ?",
                                             (CONTACT, BOB["id"])).fetchone(), what="Bob's contact row and key")
        other = imaplib.IMAP4_SSL("localhost", dovecot.port,
                                  ssl_context=ssl.create_default_context(cafile=dovecot.ca_file))
        other.login(USER, MAIL_PASSWORD)
        other.append("INBOX", "", None, pgp_mime(gpg, tmp_path, CONTACT, USER, alice_key, "Quarterly figures",
                                                 "The figures are 42 and 17."))
        frame = next_frame(ws, "EMAIL", timeout=60)
        item = frame["data"][0] if isinstance(frame["data"], list) else frame["data"]
        assert item["subject"] == "Quarterly figures" and item["is_locked"] == 1, item
        assert "42 and 17" not in json.dumps(frame), "the push carries no plain text"

        # Opened: decrypted with the passphrase, Bob's signature checked.
        status, answer = session.json("GET", "/api/emails/%s?%s" % (
            item["identifier"], urllib.parse.urlencode({"passphrase": PASSPHRASE})))
        assert status == 200, answer
        detail = answer["email"]
        assert detail["error"] is False, detail
        assert "The figures are 42 and 17." in detail["detailed_content"]
        assert detail["is_verified"] == 1, "Bob's signature is checked against his stored key"

        # The reply, encrypted and signed, goes out through aiosmtpd.
        status, _, body = session.request("POST", "/api/emails/send", {
            "to": CONTACT, "subject": "Re: Quarterly figures", "content": "<p>Thanks, 42 it is.</p>",
            "is_encrypted": "1", "is_signed": "1", "passphrase": PASSPHRASE})
        assert (status, body) == (201, b'"success"')
        with open(records / "message-1.json") as f:
            envelope = json.load(f)
        assert (envelope["mail_from"], envelope["rcpt_tos"]) == (USER, [CONTACT])
        delivered = (records / "message-1.eml").read_bytes()
        # The provider files the delivered message in Sent (as Gmail does).
        # The program re-reads Sent a few seconds after the send; whether the
        # copy lands before or after that re-read, a mail check then fetches it,
        # so the test does not hang on the machine's speed.
        other.append("Sent", "(\\Seen)", None, delivered)
        other.logout()
        assert session.json("GET", "/api/email_addresses/check_mail?email_account_id=%d" % account) == (
            201, "done")

        # Bob's GnuPG decrypts the reply and verifies Alice's signature.
        reply_mail = email.message_from_bytes(delivered, policy=email.policy.default)
        assert reply_mail.get_content_type() == "multipart/encrypted"
        assert email.utils.parseaddr(str(reply_mail["From"]))[1] == USER
        cipher = tmp_path / "reply.asc"
        cipher.write_text(armoured(delivered.decode()))
        opened = gpg.run("--decrypt", cipher, passphrase=FIXTURE_PASS)
        assert "Thanks, 42 it is." in opened.stdout.decode()
        assert 'Good signature from "Alice Fixture <alice@example.org>"' in opened.stderr.decode()

        # The Sent copy reaches the store and the page.
        frame = next_frame(ws, "EMAIL", timeout=60)
        assert "Re: Quarterly figures" in json.dumps(frame["data"])
        assert wait_for(lambda: db(program).execute(
            "SELECT 1 FROM email e JOIN folder f ON f.id = e.folder_id WHERE f.full_name = 'Sent' AND "
            "e.subject = 'Re: Quarterly figures'").fetchone(), what="the Sent copy")
    finally:
        if ws is not None:
            ws.close()
        smtp.stop()
