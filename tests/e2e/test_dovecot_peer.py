"""The Dovecot test peer as the end-to-end suites use it: IMAPS behind the
test CA, password and XOAUTH2 logins, special-use and nested folders, seeded
mail, and capabilities left out on request."""

import imaplib
import ssl


def connect(server, host="localhost"):
    ctx = ssl.create_default_context(cafile=server.ca_file)
    return imaplib.IMAP4_SSL(host, server.port, ssl_context=ctx)


def test_logins_folders_and_seeded_mail(dovecot):
    dovecot.seed("alice", "INBOX", b"Subject: hello\r\n\r\nbody\r\n", "S")
    dovecot.seed("alice", "Projects/Entw\u00fcrfe", b"Subject: nested\r\n\r\nbody\r\n")
    imap = connect(dovecot)
    assert imap.login("alice", "secret")[0] == "OK"
    status, boxes = imap.list()
    listed = b"\n".join(boxes)
    assert b"\\Sent" in listed and b"\\Trash" in listed and b"\\Drafts" in listed
    assert b'"/" Projects/Entw&APw-rfe' in listed
    assert imap.select("INBOX")[1] == [b"1"]
    assert imap.select('"Projects/Entw&APw-rfe"')[1] == [b"1"]
    imap.logout()

    token = connect(dovecot)
    ok, _ = token.authenticate("XOAUTH2", lambda _: b"user=alice\x01auth=Bearer ya29.good\x01\x01")
    assert ok == "OK"
    token.logout()

    wrong = connect(dovecot)
    try:
        wrong.authenticate("XOAUTH2", lambda _: b"user=alice\x01auth=Bearer ya29.bad\x01\x01")
        assert False, "a wrong token logged in"
    except imaplib.IMAP4.error:
        pass


def test_wrong_ca_is_refused_and_capabilities_can_be_dropped(dovecot_factory):
    server = dovecot_factory("--user", "carol:pw", "--drop-capability", "MOVE", "--drop-capability", "UIDPLUS")
    imap = connect(server)
    imap.login("carol", "pw")
    caps = imap.capability()[1][0].split()
    assert b"MOVE" not in caps and b"UIDPLUS" not in caps and b"IDLE" in caps
    imap.logout()

    other = dovecot_factory("--user", "carol:pw", "--other-ca")
    try:
        connect(other)
        assert False, "a certificate of the unrelated CA was trusted"
    except ssl.SSLCertVerificationError:
        pass
    plain = imaplib.IMAP4("127.0.0.1", server.plain_port)
    assert plain.login("carol", "pw")[0] == "OK"
    plain.logout()
