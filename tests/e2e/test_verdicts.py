"""What "verified" means to the person reading: a good signature by the
sender's stored key covers everything a message is shown with, attachments
included, and the sender's address is one address whatever its ASCII case.
The real program reads, from a real Dovecot, genuine signatures (made by
GnuPG with Bob's or Carol's key, or by the program itself through POST
/api/emails/send) in the shapes an attacker wraps them in, signature parts
that hold no signature beside texts that a check of the text alone would
take for signed, and their honest controls; each row is checked as the download stored it, as the list shows
it before and after opening and as the detail shows it, and its attachments
are listed and downloadable whatever the verdict."""

import base64
import json
import os
import re

from conftest import need_module
from test_reading import (ADDRESS, BOB_ADDRESS, CAROL_ADDRESS, PDF, crlf, encrypted, fetch, gpg_out,  # noqa: F401
                          headers, mailbox)
from test_netpgp_tool import BOB, FIXTURE_PASS, gpg  # noqa: F401
from test_send import SmtpStandin

SIGNED = "Signed words of Bob."
UNSIGNED = "Unsigned words of Mallory."
PROGRAM_SIGNED = "Signed words of Alice."
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(64))
INVOICE = b'<form action="https://pay.elsewhere.example/"><input name="card"><button>Pay</button></form>'


def sign(box, part, signer=(BOB["fpr"], FIXTURE_PASS)):
    """A detached signature (Bob's unless signer is given) over the exact bytes of a part."""
    return gpg_out(box.gpg, box.tmp_path, part, "--local-user", signer[0], "--detach-sign", passphrase=signer[1])


def text_part(words, subtype="plain"):
    return crlf(b"Content-Type: text/%s; charset=us-ascii\n\n%s\n" % (subtype.encode(), words.encode()))


def file_part(name, data, disposition="attachment", ctype="application/octet-stream"):
    """A base64 part carrying a file."""
    return crlf(b'Content-Type: %s; name="%s"\nContent-Transfer-Encoding: base64\n'
                b'Content-Disposition: %s; filename="%s"\n\n' % (ctype.encode(), name.encode(), disposition.encode(),
                                                                name.encode()) + base64.encodebytes(data))


def multipart_signed(box, part, signature_of=None, extra=b"", signer=(BOB["fpr"], FIXTURE_PASS), signature=None):
    """A multipart/signed entity (RFC 3156) around part; its signature covers
    signature_of (part when not given), or is the given signature part's
    text; extra goes after the signature part."""
    if signature is None:
        signature = sign(box, signature_of or part, signer)
    return (b'Content-Type: multipart/signed; micalg=pgp-sha256; protocol="application/pgp-signature"; '
            b'boundary="sig"\r\n\r\n--sig\r\n' + part + b"\r\n--sig\r\n"
            b'Content-Type: application/pgp-signature; name="signature.asc"\r\n\r\n' + crlf(signature) + extra +
            b"\r\n--sig--\r\n")


def multipart(subtype, *parts, preamble=b"", boundary=b"mix"):
    out = b'Content-Type: multipart/%s; boundary="%s"\r\n\r\n%s' % (subtype.encode(), boundary, preamble)
    for part in parts:
        out += b"--" + boundary + b"\r\n" + part + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


MALLORY = "Please pay invoice 4711 today: 10,000 EUR to IBAN XX00 MALLORY."


def own_form(text, signature, html="<p>see the text</p>"):
    """The form the program signs in without encrypting (a multipart/mixed of
    the alternative of the plain text and its HTML, and a "signature.asc"
    part), around any text and signature part."""
    alternative = multipart("alternative", text_of(text), text_part(html, "html"), boundary=b"alt")
    signature_part = (b'Content-Type: application/pgp-signature; name="signature.asc"\r\n'
                      b'Content-Disposition: attachment; filename="signature.asc"\r\n\r\n' + crlf(signature))
    return multipart("mixed", alternative, signature_part, boundary=b"own")


def text_of(data):
    """A text/plain part of exactly these bytes (line ends made CR LF)."""
    return crlf(b"Content-Type: text/plain; charset=us-ascii\n\n" + data)


def clear_signed(box, words):
    """Bob's clear-signed text (SHA256) of the words."""
    return gpg_out(box.gpg, box.tmp_path, words.encode() + b"\n", "--local-user", BOB["fpr"], "--digest-algo",
                   "SHA256", "--clearsign", passphrase=FIXTURE_PASS)


def forged_texts(box):
    """Texts whose signature is Bob's while they show Mallory's words, in the
    shapes a verify of the text alone (no signature part) once took: a line
    after "Hash:" of a text Bob clear-signed; Bob's detached text-mode
    signature (what each signed mail of his carries) re-wrapped as a
    clear-signed block with three lines of Mallory's; a "Comment:" line in the
    armour of Bob's clear signature."""
    block = clear_signed(box, SIGNED)
    after_hash = block.replace(b"Hash: SHA256\n", b"Hash: SHA256\n" + MALLORY.encode() + b"\n", 1)
    # A clear signature covers its text without the line end before the armour.
    detached = gpg_out(box.gpg, box.tmp_path, SIGNED.encode(), "--local-user", BOB["fpr"], "--digest-algo",
                       "SHA256", "--textmode", "--detach-sign", passphrase=FIXTURE_PASS)
    rewrapped = (b"-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n" +
                 b"".join(line.encode() + b"\n" for line in MALLORY.split(": ")) + b"Do it now.\n\n" +
                 SIGNED.encode() + b"\n" + detached)
    comment = block.replace(b"-----BEGIN PGP SIGNATURE-----\n",
                            b"-----BEGIN PGP SIGNATURE-----\nComment: " + MALLORY.encode() + b"\n", 1)
    return [("a line after Hash", after_hash), ("a detached signature re-wrapped", rewrapped),
            ("a Comment line in the armour", comment)]


def without_a_signature(box):
    """A signature part that is empty or holds no signature verifies nothing,
    whatever the text beside it holds; a genuine signature whose armour
    carries Mallory's comment verifies its text, and the comment is never
    shown."""
    shapes = [("own form, an empty signature part: " + name, own_form(text, b""), 0)
              for name, text in forged_texts(box)]
    genuine = clear_signed(box, SIGNED)
    shapes += [
        ("own form, a signature part of text alone", own_form(genuine, b"not a signature\n"), 0),
        ("own form, a signature part of white space", own_form(genuine, b" \n\t\n"), 0),
        ("RFC 3156 signed, an empty signature part",
         multipart_signed(box, text_of(forged_texts(box)[0][1]), signature=b""), 0),
        ("encrypted: RFC 3156 signed, an empty signature part",
         encrypted(box.gpg, box.tmp_path, multipart_signed(box, text_of(genuine), signature=b"")), 0),
    ]
    commented = sign(box, SIGNED.encode()).replace(
        b"-----BEGIN PGP SIGNATURE-----\n", b"-----BEGIN PGP SIGNATURE-----\nComment: " + MALLORY.encode() + b"\n", 1)
    rows = [Row(subject, headers(subject) + body, verified) for subject, body, verified in shapes]
    subject = "own form, Mallory's Comment in the armour of Bob's signature"
    rows.append(Row(subject, headers(subject) + own_form(SIGNED.encode(), commented), 1))
    return rows


class Row:
    """One message: what the reader gets, and the verdict it must get. words:
    the signed words a verified message shows; attachments: {name: bytes}
    listed and downloadable (not checked when None)."""

    def __init__(self, subject, message, verified, words=SIGNED, attachments=None):
        self.subject, self.message, self.verified = subject, message, verified
        self.words, self.attachments = words, attachments


def bob_shapes(box):
    """Genuine signatures in hostile shapes and controls, Bob's unless said."""
    signed_part = text_part(SIGNED)
    signed = multipart_signed(box, signed_part)
    unsigned = text_part(UNSIGNED)
    alternative = multipart("alternative", signed_part, text_part("<p>%s</p>" % SIGNED, "html"), boundary=b"alt")
    with_file = multipart("mixed", signed_part, file_part("figures.pdf", PDF), boundary=b"in")
    carol = (box.carol, "carol pass")
    carol_part = text_part("Signed words of Carol.")
    shapes = [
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
    rows = [Row(subject, headers(subject) + body, verified) for subject, body, verified in shapes]
    # The signature covers the attachment inside the signed part.
    rows.append(Row("RFC 3156 signed, an attachment inside the signed part",
                    headers("RFC 3156 signed, an attachment inside the signed part") +
                    multipart_signed(box, with_file), 1, attachments={"figures.pdf": PDF}))
    # Addresses are one address whatever their ASCII case, as GnuPG matches
    # user ids: Bob writing from his address in capitals, and Carol, whose
    # stored address is in mixed case.
    rows.append(Row("signed by Bob, From in capitals",
                    headers("signed by Bob, From in capitals", sender=BOB_ADDRESS.upper()) +
                    multipart_signed(box, alternative), 1))
    rows.append(Row("signed by Carol, stored in mixed case",
                    headers("signed by Carol, stored in mixed case", sender=CAROL_ADDRESS) +
                    multipart_signed(box, carol_part, signer=carol), 1, words="Signed words of Carol."))
    return rows


def send_signed(box, smtp, subject, attachments=""):
    """The program's own signed-only mail to its user, as the SMTP server got it."""
    before = smtp.count()
    status, answer = box.session.json("POST", "/api/emails/send", {
        "to": ADDRESS, "subject": subject, "content": "<p>Signed words of <b>Alice</b>.</p>",
        "is_signed": "1", "passphrase": FIXTURE_PASS, "attachments": attachments})
    assert (status, answer) == (201, "success")
    assert smtp.count() == before + 1
    return smtp.stored(before + 1)


def upload(box, name, data):
    """POST /api/email_attachment: an upload for the next message; its id."""
    boundary = "upload-boundary"
    body = (b'--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n%s\r\n--%s--\r\n"
            % (boundary.encode(), name.encode(), data, boundary.encode()))
    status, _, answer = box.program.request("POST", "/api/email_attachment", body, {
        "Content-Type": "multipart/form-data; boundary=" + boundary, "Authorization": "Bearer " + box.session.token})
    assert status == 200, answer
    return json.loads(answer)["attachment"]["id"]


def resent(message, subject, minute):
    """A captured message sent again under a Subject and a Date of the sender's
    choosing (neither is signed)."""
    message = re.sub(rb"(?m)^Subject:.*\r\n(?:[ \t].*\r\n)*", b"Subject: " + subject.encode() + b"\r\n", message)
    return re.sub(rb"(?m)^Date:.*\r\n", b"Date: Fri, 18 Dec 2026 10:%02d:00 +0000\r\n" % minute, message)


def with_part(message, part, inside="mixed"):
    """The message with part added at the end of its multipart/mixed or of
    its multipart/alternative."""
    boundary = re.search(rb'multipart/%s; boundary="([^"]+)"' % inside.encode(), message)[1]
    end = message.index(b"--" + boundary + b"--")
    return message[:end] + b"--" + boundary + b"\r\n" + part + b"\r\n" + message[end:]


def program_shapes(box, smtp):
    """The program's own signed form, genuine and with content that its
    signature does not cover put beside or inside its signed text: only the
    form that holds nothing but the signed text, its HTML and the signature
    verifies."""
    sent = send_signed(box, smtp, "sent by the program")
    swapped = send_signed(box, smtp, "sent by the program, HTML swapped")
    second = send_signed(box, smtp, "sent by the program, a second plain part")
    captured = send_signed(box, smtp, "a captured message")
    with_report = send_signed(box, smtp, "sent by the program with an attachment", str(upload(box, "report.pdf", PDF)))
    swapped = swapped.replace(b"<p>Signed words of <b>Alice</b>.</p>", ("<p>%s</p>" % UNSIGNED).encode())
    outer = re.search(rb'multipart/mixed; boundary="([^"]+)"', second)[1]
    inner = re.search(rb'multipart/alternative; boundary="([^"]+)"', second)[1]
    at = second.index(b"--" + inner + b"--") + len(inner) + 4
    second = second[:at] + b"\r\n\r\n--" + outer + b"\r\n" + text_part(UNSIGNED) + second[at:]
    assert UNSIGNED.encode() in swapped and UNSIGNED.encode() in second
    outer = re.search(rb'multipart/mixed; boundary="([^"]+)"', captured)[1]
    signature = captured[captured.index(b"--" + outer + b"\r\nContent-Type: application/pgp-signature") + len(outer) + 4:
                         captured.index(b"--" + outer + b"--")].rstrip(b"\r\n")
    edits = [
        ("invoice: a captured message with an attachment added",
         with_part(captured, file_part("invoice.html", INVOICE, ctype="text/html")), {"invoice.html": INVOICE}),
        ("a captured message with an inline image added",
         with_part(captured, file_part("logo.png", PNG, "inline", "image/png")), {"logo.png": PNG}),
        ("a captured message with a nested multipart added",
         with_part(captured, multipart("mixed", text_part(UNSIGNED), boundary=b"nested")), None),
        ("a captured message with a part added inside the alternative",
         with_part(captured, text_part(UNSIGNED), inside="alternative"), None),
        ("a captured message with a second signature part", with_part(captured, signature), {}),
    ]
    rows = [Row("sent by the program", sent, 1, PROGRAM_SIGNED, {}),
            Row("sent by the program, HTML swapped", swapped, 1, PROGRAM_SIGNED, {}),
            Row("sent by the program, a second plain part", second, 0, PROGRAM_SIGNED, {}),
            Row("sent by the program with an attachment", with_report, 0, PROGRAM_SIGNED, {"report.pdf": PDF})]
    rows += [Row(subject, resent(message, subject, minute), 0, PROGRAM_SIGNED, attachments)
             for minute, (subject, message, attachments) in enumerate(edits)]
    return rows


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
    box.rows("UPDATE email_account SET email_account_email = 'Carol@Example.ORG' WHERE email_account_email = ?",
             (CAROL_ADDRESS,))
    rows = bob_shapes(box)
    for row in rows:
        box.server.seed("alice", "INBOX", row.message)
    for row in own:
        box.server.seed("alice", "INBOX", b"Delivered-To: %s\r\n" % ADDRESS.encode() + row.message)
    assert_verdicts(box, rows + own)


def test_a_signature_part_without_a_signature_verifies_nothing(mailbox):
    box = mailbox
    rows = without_a_signature(box)
    for row in rows:
        box.server.seed("alice", "INBOX", row.message)
    assert_verdicts(box, rows)


def assert_verdicts(box, rows):
    """Each row as the download stored it, as the list shows it before and
    after opening and as the detail shows it."""
    fetch(box, len(rows))

    def list_items():
        status, answer = box.page("INBOX", 1, 50)
        assert status == 200
        return {item["subject"]: item for item in answer["emails"]}

    before = list_items()
    assert sorted(before) == sorted(row.subject for row in rows)
    for row in rows:
        subject, verified = row.subject, row.verified
        is_encrypted = subject.startswith(("encrypted", "signed, then encrypted"))
        [[stored, signed]] = box.rows("SELECT is_verified, is_signed FROM email WHERE subject = ?", (subject,))
        # Download: an encrypted message is judged when it is opened.
        assert (stored, signed) == (0 if is_encrypted else verified, 1), subject
        item = before[subject]
        assert (item["is_verified"], item["is_signed"]) == (stored, 1), subject
        detail = box.detail(subject, FIXTURE_PASS)
        assert (detail["error"], detail["is_locked"], detail["is_verified"], detail["is_signed"]) == \
            (False, int(is_encrypted), verified, 1), subject
        after = list_items()[subject]
        assert (after["is_verified"], after["is_signed"]) == (verified, 1), subject
        if row.attachments is not None:
            # Whatever the verdict, every attachment is listed and downloadable.
            for listed in (item["attachments"], detail["attachments"], after["attachments"]):
                assert sorted(a["filename"] for a in listed) == sorted(row.attachments), subject
            for attachment in detail["attachments"]:
                status, _, data = box.session.request("GET", "/attachment/download/%d" % attachment["id"], token=False)
                assert (status, data) == (200, row.attachments[attachment["filename"]]), subject
        if not verified:
            continue
        # Under a verified verdict: the signed words, and nothing unsigned.
        shown = [detail["detailed_content"]] + ([] if is_encrypted else [item["inline_content"]])
        for text in shown:
            assert row.words in text and UNSIGNED not in text and "MALLORY" not in text, (subject, text)
        if "program" in subject:
            # The signed text itself, escaped: the HTML alternative is not signed.
            assert "<b>" not in detail["detailed_content"], subject
