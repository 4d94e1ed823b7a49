#!/usr/bin/python3
"""Writes the mail corpus of the message parser and download tests into this
folder. The plain shapes are written as they stand; the OpenPGP ones are made
by GnuPG with the test key tests/support/keys/alice-4096-secret.asc, so they
are what a gpg-based mail program sends:

    /usr/bin/python3 tests/corpus/mail/make_corpus.py

Files end in CRLF, as on the wire. Run it again only to change the corpus; the
tests read the files, not this script.
"""
import os
import subprocess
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


if __name__ == "__main__":
    plain_shapes()
    openpgp_shapes()
