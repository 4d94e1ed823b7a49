"""What "verified" means to the person reading: a good signature by the
sender's stored key covers everything a message is shown with. The real
program reads, from a real Dovecot, genuine signatures (made by GnuPG with
Bob's key, or by the program itself through POST /api/emails/send) in the
shapes an attacker wraps them in, and their honest controls; each row is
checked as the download stored it, as the list shows it and as the detail
shows it."""

import os
import re

from conftest import need_module
from test_reading import (ADDRESS, BOB_ADDRESS, crlf, encrypted, fetch, gpg_out, headers,  # noqa: F401
                          mailbox)
from test_netpgp_tool import BOB, FIXTURE_PASS, gpg  # noqa: F401
from test_send import SmtpStandin

SIGNED = "Signed words of Bob."
UNSIGNED = "Unsigned words of Mallory."
PROGRAM_SIGNED = "Signed words of Alice."


def sign(box, part):
    """Bob's detached signature over the exact bytes of a part."""
    return gpg_out(box.gpg, box.tmp_path, part, "--local-user", BOB["fpr"], "--detach-sign", passphrase=FIXTURE_PASS)


def text_part(words, subtype="plain"):
    return crlf(b"Content-Type: text/%s; charset=us-ascii\n\n%s\n" % (subtype.encode(), words.encode()))


def multipart_signed(box, part, signature_of=None, extra=b""):
    """A multipart/signed entity (RFC 3156) around part; its signature covers
    signature_of (part when not given); extra goes after the signature part."""
    signature = sign(box, signature_of or part)
    return (b'Content-Type: multipart/signed; micalg=pgp-sha256; protocol="application/pgp-signature"; '
            b'boundary="sig"\r\n\r\n--sig\r\n' + part + b"\r\n--sig\r\n"
            b'Content-Type: application/pgp-signature; name="signature.asc"\r\n\r\n' + crlf(signature) + extra +
            b"\r\n--sig--\r\n")


def multipart(subtype, *parts, preamble=b"", boundary=b"mix"):
    out = b'Content-Type: multipart/%s; boundary="%s"\r\n\r\n%s' % (subtype.encode(), boundary, preamble)
    for part in parts:
        out += b"--" + boundary + b"\r\n" + part + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


def bob_shapes(box):
    """(subject, body, verified): genuine signatures by Bob in hostile shapes and controls."""
    signed_part = text_part(SIGNED)
    signed = multipart_signed(box, signed_part)
    unsigned = text_part(UNSIGNED)
    alternative = multipart("alternative", signed_part, text_part("<p>%s</p>" % SIGNED, "html"), boundary=b"alt")
    return [
        ("signed entity, then an unsigned footer", multipart("mixed", signed, unsigned), 0),
        # The genuine first part planted in the preamble of an outer
        # multipart/mixed, before a signed entity whose first part is Mallory's.
        ("planted boundary", multipart("mixed", multipart_signed(box, unsigned, signature_of=signed_part),
                                       preamble=b"--sig\r\n" + signed_part + b"\r\n--sig\r\n\r\n"), 0),
        ("a third part inside the signed entity", multipart_signed(box, signed_part, extra=b"\r\n--sig\r\n" + unsigned),
         0),
        ("HTML beside the signed entity", multipart("alternative", signed, text_part("<p>%s</p>" % UNSIGNED, "html")),
         0),
        ("HTML pulling the signed entity by cid", multipart(
            "related", text_part('<p>%s</p><iframe src="cid:signed@x"></iframe>' % UNSIGNED, "html"),
            b"Content-ID: <signed@x>\r\n" + signed), 0),
        ("encrypted: a signed entity beside an unsigned part",
         encrypted(box.gpg, box.tmp_path, multipart("mixed", signed, unsigned)), 0),
        ("forged text before the signed entity", multipart("mixed", unsigned, signed), 0),
        ("RFC 3156 signed", multipart_signed(box, alternative), 1),
        ("signed, then encrypted", encrypted(box.gpg, box.tmp_path, signed), 1),
    ]


def send_signed(box, smtp, subject):
    """The program's own signed-only mail to its user, as the SMTP server got it."""
    before = smtp.count()
    status, answer = box.session.json("POST", "/api/emails/send", {
        "to": ADDRESS, "subject": subject, "content": "<p>Signed words of <b>Alice</b>.</p>",
        "is_signed": "1", "passphrase": FIXTURE_PASS})
    assert (status, answer) == (201, "success")
    assert smtp.count() == before + 1
    return smtp.stored(before + 1)


def program_shapes(box, smtp):
    """(subject, message, verified): the program's own signed form, genuine
    and with unsigned text put beside its signed text."""
    sent = send_signed(box, smtp, "sent by the program")
    swapped = send_signed(box, smtp, "sent by the program, HTML swapped")
    second = send_signed(box, smtp, "sent by the program, a second plain part")
    swapped = swapped.replace(b"<p>Signed words of <b>Alice</b>.</p>", ("<p>%s</p>" % UNSIGNED).encode())
    outer = re.search(rb'multipart/mixed; boundary="([^"]+)"', second)[1]
    inner = re.search(rb'multipart/alternative; boundary="([^"]+)"', second)[1]
    at = second.index(b"--" + inner + b"--") + len(inner) + 4
    second = second[:at] + b"\r\n\r\n--" + outer + b"\r\n" + text_part(UNSIGNED) + second[at:]
    assert UNSIGNED.encode() in swapped and UNSIGNED.encode() in second
    return [("sent by the program", sent, 1), ("sent by the program, HTML swapped", swapped, 1),
            ("sent by the program, a second plain part", second, 1)]


def test_verified_only_when_the_signature_covers_everything_shown(mailbox):
    need_module("aiosmtpd", "python3-aiosmtpd")
    box = mailbox
    # The account's submission server: aiosmtpd behind the same test CA.
    os.makedirs(box.tmp_path / "smtp")
    os.symlink(box.tmp_path / "cloud-pki", box.tmp_path / "smtp" / "pki")
    smtp = SmtpStandin(str(box.tmp_path / "smtp"), "--token", "alice:ya29.good")
    try:
        with_smtp = ("UPDATE email_settings SET outgoing_username = 'alice', outgoing_server_type = 'smtp', "
                     "outgoing_server_host = 'localhost', outgoing_server_port = ?, outgoing_security_type = 'starttls'")
        box.rows(with_smtp, (smtp.port,))
        own = program_shapes(box, smtp)
    finally:
        smtp.stop()
    rows = bob_shapes(box)
    for subject, body, _ in rows:
        box.server.seed("alice", "INBOX", headers(subject, sender=BOB_ADDRESS) + body)
    for subject, message, _ in own:
        box.server.seed("alice", "INBOX", b"Delivered-To: %s\r\n" % ADDRESS.encode() + message)
    rows += own
    fetch(box, len(rows))

    def list_items():
        status, answer = box.page("INBOX", 1, 50)
        assert status == 200
        return {item["subject"]: item for item in answer["emails"]}

    before = list_items()
    assert sorted(before) == sorted(subject for subject, _, _ in rows)
    for subject, _, verified in rows:
        is_encrypted = subject.startswith(("encrypted", "signed, then encrypted"))
        words = PROGRAM_SIGNED if "program" in subject else SIGNED
        [[stored]] = box.rows("SELECT is_verified FROM email WHERE subject = ?", (subject,))
        # Download: an encrypted message is judged when it is opened.
        assert stored == (0 if is_encrypted else verified), subject
        item = before[subject]
        assert item["is_verified"] == stored, subject
        detail = box.detail(subject, FIXTURE_PASS)
        assert (detail["error"], detail["is_locked"], detail["is_verified"]) == (False, int(is_encrypted), verified), \
            subject
        after = list_items()[subject]
        assert after["is_verified"] == verified, subject
        if not verified:
            continue
        # Under a verified verdict: the signed words, and nothing unsigned.
        shown = [detail["detailed_content"]] + ([] if is_encrypted else [item["inline_content"]])
        for text in shown:
            assert words in text and UNSIGNED not in text, (subject, text)
        if "program" in subject:
            # The signed text itself, escaped: the HTML alternative is not signed.
            assert "<b>" not in detail["detailed_content"], subject
