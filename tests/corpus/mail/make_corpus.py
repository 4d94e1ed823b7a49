#!/usr/bin/python3
"""Writes the mail corpus of the message parser and download tests into this
folder. The plain shapes are written as they stand; the OpenPGP ones are made
by GnuPG with the test key tests/support/keys/alice-4096-secret.asc, so they
are what a gpg-based mail program sends:

    /usr/bin/python3 tests/corpus/mail/make_corpus.py [plain|openpgp|spoofing]...

(all groups without an argument). Files end in CRLF, as on the wire. Run it
again only to change the corpus; the tests read the files, not this script.

The spoofing group holds genuine signatures by Alice's key wrapped in the
shapes an attacker makes of them: each shows text that no signature covers
beside, around or instead of the signed text. Only the message's own signed
body may make a message verified.
"""
import base64
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "..", "..", "support", "keys")
PASSPHRASE = "fixture-passphrase"


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def write(name, text):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(crlf(text).encode("latin-1") if isinstance(text, str) else text)


HEAD = ("Return-Path: <ann@example.org>\n"
        "Delivered-To: bob@example.org\n"
        "From: Ann Sender <ann@example.org>\n"
        "To: Bob Reader <bob@example.org>\n"
        "Date: Mon, 01 Jan 2024 10:00:00 +0000\n")


def plain_shapes():
    write("plain.eml", HEAD + "Subject: Plain text\nMessage-ID: <plain@example.org>\n"
          "Content-Type: text/plain; charset=us-ascii\n\nHello Bob,\nthis is plain text.\n")
    write("html.eml", HEAD + "Subject: HTML only\nMessage-ID: <html@example.org>\nMIME-Version: 1.0\n"
          "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
          "<p>Hello <b>Bob</b></p>\n")
    write("multipart-attachments.eml", HEAD + "Subject: Report with attachments\n"
          "Message-ID: <multi@example.org>\nMIME-Version: 1.0\n"
          "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
          "This is a multi-part message in MIME format.\n"
          "--outer\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
          "--alt\nContent-Type: text/plain; charset=utf-8\n\nThe report is attached.\n"
          "--alt\nContent-Type: text/html; charset=utf-8\n\n<p>The report is attached.</p>\n"
          "--alt--\n"
          "--outer\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
          "Content-Disposition: attachment; filename*=UTF-8''%C3%BCbersicht.pdf\n\n"
          "JVBERi0xLjQKJcOkw7zDtsOfCg==\n"
          "--outer\nContent-Type: image/png; name=\"logo.png\"\nContent-Id: <logo@example.org>\n"
          "Content-Transfer-Encoding: base64\nContent-Disposition: inline\n\niVBORw0KGgo=\n"
          "--outer\nContent-Type: text/plain; name=\"notes.txt\"\nContent-Disposition: attachment; "
          "filename=\"../notes.txt\"\n\nfirst notes\n"
          "--outer\nContent-Type: text/plain; name=\"notes.txt\"\nContent-Disposition: attachment; "
          "filename=\"C:\\\\temp\\\\notes.txt\"\n\nsecond notes\n"
          "--outer\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAECAw==\n"
          "--outer--\n")
    write("latin1-qp.eml", HEAD + "Subject: Latin-1 text\nMessage-ID: <latin1@example.org>\n"
          "MIME-Version: 1.0\nContent-Type: text/plain; charset=ISO-8859-1\n"
          "Content-Transfer-Encoding: quoted-printable\n\n"
          "Gr=FC=DFe aus K=F6ln, mit einer sehr langen Zeile, die weich umbrochen wi=\nrd.\n")
    write("rfc2047-subject.eml", "Return-Path: <juergen@example.de>\nDelivered-To: bob@example.org\n"
          "From: =?ISO-8859-1?Q?J=FCrgen_M=FCller?= <juergen@example.de>\n"
          "To: bob@example.org\nDate: Tue, 02 Jan 2024 11:30:00 +0100\n"
          "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?= and =?UTF-8?B?4oKsIHN5bWJvbA==?=\n"
          "Message-ID: <rfc2047@example.de>\nMIME-Version: 1.0\n"
          "Content-Type: text/plain; charset=utf-8\n\nEncoded words in the header.\n")
    write("quoted-names.eml", "Return-Path: <ann@example.org>\nDelivered-To: john@example.org\n"
          "From: \"Sender, Ann\" <ann@example.org>\n"
          "To: \"Doe, John\" <john@example.org>, \"Roe, Jane\" <jane@example.org>\n"
          "Cc: \"Smith, A.\" <a.smith@example.org>, plain@example.org\n"
          "Date: Wed, 03 Jan 2024 09:15:00 +0000\nSubject: Names with commas\n"
          "Message-ID: <quoted@example.org>\nContent-Type: text/plain\n\nTo three people.\n")
    write("no-date-draft.eml", "From: Ann Sender <ann@example.org>\nTo: bob@example.org\n"
          "Subject: No date\nX-CRV-Verify: 123456\n\nbody without a content type\n")


def gpg(home, *args, data=None):
    cmd = ["gpg", "--homedir", home, "--batch", "--yes", "--pinentry-mode", "loopback",
           "--passphrase", PASSPHRASE] + list(args)
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def signed(home, name, subject, first_part):
    """A multipart/signed message whose signature covers first_part (CRLF)."""
    first_part = crlf(first_part).encode()
    signature = gpg(home, "--armor", "--detach-sign", "--digest-algo", "SHA256", "--local-user",
                    "alice@example.org", data=first_part).decode()
    head = crlf("Return-Path: <alice@example.org>\nDelivered-To: bob@example.org\n"
                "From: Alice Fixture <alice@example.org>\nTo: bob@example.org\n"
                "Date: Thu, 04 Jan 2024 08:00:00 +0000\nSubject: %s\nMessage-ID: <%s@example.org>\n"
                "MIME-Version: 1.0\nContent-Type: multipart/signed; micalg=pgp-sha256;\n"
                " protocol=\"application/pgp-signature\"; boundary=\"sig-b\"\n\n"
                "This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\n--sig-b\n" % (subject, name)).encode()
    tail = crlf("\n--sig-b\nContent-Type: application/pgp-signature; name=\"signature.asc\"\n"
                "Content-Description: OpenPGP digital signature\n"
                "Content-Disposition: attachment; filename=\"signature.asc\"\n\n").encode()
    tail += crlf(signature).encode() + b"\r\n--sig-b--\r\n"
    write(name + ".eml", head + first_part + tail)


def openpgp_shapes():
    with tempfile.TemporaryDirectory() as home:
        os.chmod(home, 0o700)
        gpg(home, "--import", os.path.join(KEYS, "alice-4096-secret.asc"))
        signed(home, "signed-qp", "Signed quoted-printable",
               "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n"
               "Sch=C3=B6ne Gr=C3=BC=C3=9Fe,   \nsigned over the exact bytes of this part.=20\n\n")
        signed(home, "signed-attachment", "Signed with an attachment",
               "Content-Type: multipart/mixed; boundary=\"inner\"\n\n"
               "--inner\nContent-Type: text/plain; charset=us-ascii\n\nSee the attachment.\n"
               "--inner\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
               "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"data.bin\"\n\n"
               "AAECAwQFBgc=\n--inner--\n")
        armoured = gpg(home, "--armor", "--encrypt", "--sign", "--local-user", "alice@example.org",
                       "--recipient", "alice@example.org", "--trust-model", "always",
                       data=crlf("Content-Type: text/plain\n\nSecret text.\n").encode()).decode()
        write("pgp-mime-encrypted.eml", crlf(
            "Return-Path: <alice@example.org>\nDelivered-To: bob@example.org\n"
            "From: Alice Fixture <alice@example.org>\nTo: bob@example.org\n"
            "Date: Fri, 05 Jan 2024 12:00:00 +0000\nSubject: Encrypted\nMessage-ID: <encrypted@example.org>\n"
            "MIME-Version: 1.0\nContent-Type: multipart/encrypted;\n"
            " protocol=\"application/pgp-encrypted\"; boundary=\"enc-b\"\n\n"
            "This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\n"
            "--enc-b\nContent-Type: application/pgp-encrypted\nContent-Description: PGP/MIME version "
            "identification\n\nVersion: 1\n\n"
            "--enc-b\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n"
            "Content-Description: OpenPGP encrypted message\n"
            "Content-Disposition: inline; filename=\"encrypted.asc\"\n\n") + crlf(armoured) + "\r\n--enc-b--\r\n")


SIGNED = "Content-Type: text/plain; charset=us-ascii\n\nSigned words of Alice.\n"
UNSIGNED = "Unsigned words of Mallory."
SIGNATURE_HEAD = ("Content-Type: application/pgp-signature; name=\"signature.asc\"\n"
                  "Content-Description: OpenPGP digital signature\n"
                  "Content-Disposition: attachment; filename=\"signature.asc\"\n\n")


def detached(home, data):
    return gpg(home, "--armor", "--detach-sign", "--digest-algo", "SHA256", "--local-user",
               "alice@example.org", data=crlf(data).encode()).decode()


def multipart_signed(home, first_part, extra="", signature=None):
    """A multipart/signed entity (headers and body) whose signature covers
    first_part, or is `signature`; `extra` is put after the signature part,
    inside the entity."""
    return ("Content-Type: multipart/signed; micalg=pgp-sha256;\n"
            " protocol=\"application/pgp-signature\"; boundary=\"sig-b\"\n\n"
            "--sig-b\n%s\n--sig-b\n%s%s%s--sig-b--\n"
            % (first_part, SIGNATURE_HEAD, signature or detached(home, first_part), extra))


def composer_form(home, html, extra=""):
    """The form this program sends when it only signs: multipart/mixed of the
    alternative (plain text, HTML) and "signature.asc" over the plain text;
    `extra` parts follow the alternative."""
    text = "Signed words of Alice."
    return ("Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
            "--outer\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
            "--alt\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
            "%s\n\n--alt\nContent-Type: text/html; charset=utf-8\n\n%s\n--alt--\n%s"
            "--outer\nContent-Type: application/pgp-signature; name=\"signature.asc\"\n"
            "Content-Transfer-Encoding: base64\n"
            "Content-Disposition: attachment; filename=\"=?UTF-8?B?c2lnbmF0dXJlLmFzYw==?=\"\n\n%s\n--outer--\n"
            % (text, html, extra, base64.b64encode(detached(home, text).encode()).decode()))


def spoofing_shapes():
    head = ("Return-Path: <alice@example.org>\nDelivered-To: bob@example.org\n"
            "From: Alice Fixture <alice@example.org>\nTo: bob@example.org\n"
            "Date: Sat, 06 Jan 2024 09:00:00 +0000\nMIME-Version: 1.0\n")
    unsigned = "Content-Type: text/plain; charset=us-ascii\n\n%s\n" % UNSIGNED
    with tempfile.TemporaryDirectory() as home:
        os.chmod(home, 0o700)
        gpg(home, "--import", os.path.join(KEYS, "alice-4096-secret.asc"))
        signed = multipart_signed(home, SIGNED)
        shapes = {
            # A list's footer after a genuine signed entity.
            "spoof-signed-then-footer": "Content-Type: multipart/mixed; boundary=\"mix\"\n\n"
                                        "--mix\n%s\n--mix\n%s--mix--\n" % (signed, unsigned),
            # The genuine first part planted in the preamble of an outer
            # multipart/mixed, before a signed entity whose first part is
            # the attacker's: checked and shown bytes must be the same.
            "spoof-planted-boundary": "Content-Type: multipart/mixed; boundary=\"mix\"\n\n"
                                      "--sig-b\n%s\n--sig-b\n\n--mix\n%s--mix--\n"
                                      % (SIGNED, multipart_signed(home, unsigned,
                                                                  signature=detached(home, SIGNED))),
            # This program's form with an HTML alternative the signature
            # does not cover.
            "spoof-composer-html": composer_form(home, "<p>%s</p>" % UNSIGNED),
            # A third part inside the signed entity itself.
            "spoof-third-signed-part": multipart_signed(home, SIGNED, extra="\n--sig-b\n" + unsigned),
            # HTML beside the genuine signed entity in an alternative.
            "spoof-signed-beside-html": "Content-Type: multipart/alternative; boundary=\"alt\"\n\n"
                                        "--alt\n%s\n--alt\nContent-Type: text/html\n\n<p>%s</p>\n--alt--\n"
                                        % (signed, UNSIGNED),
            # HTML of a related body that pulls the signed entity in by cid.
            "spoof-related-cid": "Content-Type: multipart/related; boundary=\"rel\"; type=\"text/html\"\n\n"
                                 "--rel\nContent-Type: text/html\n\n<p>%s</p><iframe src=\"cid:signed@x\"></iframe>\n"
                                 "--rel\nContent-ID: <signed@x>\n%s\n--rel--\n" % (UNSIGNED, signed),
            # Controls: the genuine forms.
            "composer-signed": composer_form(home, "<p>Signed words of <b>Alice</b>.</p>"),
            "spoof-composer-second-plain": composer_form(home, "<p>Signed words of Alice.</p>",
                                                         extra="--outer\n" + unsigned),
        }
        for name, body in shapes.items():
            write(name + ".eml", head + "Subject: %s\nMessage-ID: <%s@example.org>\n" % (name, name) + body)

        inner = ("Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n%s\n--mix\n%s--mix--\n"
                 % (signed, unsigned))
        armoured = gpg(home, "--armor", "--encrypt", "--recipient", "alice@example.org", "--trust-model",
                       "always", data=crlf(inner).encode()).decode()
        write("spoof-encrypted-signed-beside-unsigned.eml", head +
              "Subject: signed entity beside an unsigned part, encrypted\n"
              "Message-ID: <spoof-encrypted@example.org>\n"
              "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc\"\n\n"
              "--enc\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
              "--enc\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n\n" + armoured +
              "\n--enc--\n")
        # A PGP/MIME message as a Microsoft Exchange server re-wraps it, to a
        # hidden recipient.
        hidden = gpg(home, "--armor", "--encrypt", "--throw-keyids", "--recipient", "alice@example.org",
                     "--trust-model", "always", data=crlf(SIGNED).encode())
        write("exchange-encrypted.eml", head + "Subject: Exchange re-wrapped\n"
              "Message-ID: <exchange@example.org>\n"
              "Content-Type: multipart/mixed; boundary=\"_003_exchange_\"\n\n"
              "--_003_exchange_\nContent-Type: text/plain; charset=\"us-ascii\"\n"
              "Content-Transfer-Encoding: quoted-printable\n\n\n"
              "--_003_exchange_\nContent-Type: application/pgp-encrypted; name=\"PGPMIME Versions Identification\"\n"
              "Content-Description: PGP/MIME Versions Identification\n"
              "Content-Disposition: attachment; filename=\"PGPMIME Versions Identification\"\n"
              "Content-Transfer-Encoding: base64\n\nVmVyc2lvbjogMQ0K\n\n"
              "--_003_exchange_\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n"
              "Content-Description: OpenPGP encrypted message.asc\n"
              "Content-Disposition: attachment; filename=\"encrypted.asc\"\n"
              "Content-Transfer-Encoding: base64\n\n%s\n--_003_exchange_--\n"
              % base64.encodebytes(hidden).decode())


if __name__ == "__main__":
    groups = {"plain": plain_shapes, "openpgp": openpgp_shapes, "spoofing": spoofing_shapes}
    for group in sys.argv[1:] or groups:
        groups[group]()
