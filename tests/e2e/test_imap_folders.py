"""Folder synchronisation, reconciliation and IMAP IDLE end to end: the real program signed in
against the cloud stand-in, its mail account on a real Dovecot, and a second
IMAP client making changes "elsewhere" while a browser page listens on the
websocket."""

import imaplib
import json
import os
import ssl
import subprocess
import time


from conftest import SignedIn, cloud_settings, db, push_socket, wait_for

ADDRESS = SignedIn.EMAIL




def next_frame(ws, kind, timeout=30):
    """The next websocket frame of that type (other frames are passed over)."""
    end = time.time() + timeout
    while True:
        ws.settimeout(max(0.1, end - time.time()))
        frame = json.loads(ws.recv())
        if isinstance(frame, dict) and frame.get("type") == kind:
            return frame
        assert time.time() < end, "no %s frame" % kind


def connect(program, session):
    """The page's websocket, proving the session's sign-in by its token."""
    return push_socket(program, session.token)


def log_text(program):
    path = os.path.join(program.data_dir, "log", "crv.log")
    return open(path).read() if os.path.exists(path) else ""


def other_client(server):
    ctx = ssl.create_default_context(cafile=server.ca_file)
    client = imaplib.IMAP4_SSL("localhost", server.port, ssl_context=ctx)
    client.login("alice", "secret")
    return client


def alice_connections(server):
    out = subprocess.run(["doveadm", "-c", os.path.join(server.work, "dovecot.conf"), "who", "alice"],
                         capture_output=True, text=True).stdout
    return [line for line in out.splitlines()[1:] if line.strip()]


def signed_in_on_dovecot(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    """A program signed in as Alice whose address reads Dovecot (use_dovecot),
    Dovecot behind the cloud stand-in's CA so that one CA file serves both.
    (program, session, server)."""
    os.makedirs(tmp_path / "dovecot0")
    os.symlink(tmp_path / "cloud-pki", tmp_path / "dovecot0" / "pki")
    server = dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good")
    cloud_service.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD,
                                      "first_name": "Alice", "last_name": "Liddell"}]})
    program = corvane_factory(settings=cloud_settings(cloud_service))
    program.timeout = 60
    session = SignedIn(program, cloud_service)
    assert session.sign_in()[0] == 200
    use_dovecot(program, server)
    return program, session, server


def use_dovecot(program, server):
    """The signed-in user's address (stored by the sign-in) with IMAP settings
    pointing at Dovecot: an OAuth login as alice with the token "ya29.good",
    so that no password needs the OpenPGP tool. Its local account id."""
    account_id = wait_for(lambda: db(program).execute(
        "SELECT id FROM email_account WHERE email_account_email = ?", (ADDRESS,)).fetchone(), what="account row")[0]
    with db(program) as c:
        c.execute("DELETE FROM email_settings WHERE email_account_id = ?", (account_id,))
        c.execute("INSERT INTO email_settings (email_account_id, email_address, incoming_username, "
                  "incoming_server_type, incoming_server_host, incoming_server_port, incoming_security_type, "
                  "is_authenticated, use_oauth, access_token, token_expires_at) "
                  "VALUES (?, ?, 'alice', 'imap', 'localhost', ?, 'ssl', 1, 1, 'ya29.good', ?)",
                  (account_id, ADDRESS, server.port, int(time.time()) + 3600))
    return account_id


def test_folders_mirror_the_server_and_idle_carries_changes_until_sign_out(tmp_path, corvane_factory,
                                                                            cloud_service, dovecot_factory):
    # Dovecot behind the cloud stand-in's CA, so that one CA file serves both
    # (the factory's first server keeps its certificates in dovecot0/pki).
    os.makedirs(tmp_path / "dovecot0")
    os.symlink(tmp_path / "cloud-pki", tmp_path / "dovecot0" / "pki")
    server = dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good",
                             "--folder", "alice:Projects/2024")
    cloud_service.seed({"accounts": [{"email": ADDRESS, "password": SignedIn.PASSWORD,
                                      "first_name": "Alice", "last_name": "Liddell"}]})
    settings = cloud_settings(cloud_service)
    program = corvane_factory(settings=settings)
    session = SignedIn(program, cloud_service)
    assert session.sign_in()[0] == 200

    account_id = use_dovecot(program, server)

    # A second sign-in queues the mail fetch (after its delay of seconds),
    # which mirrors the folders; the page listens with the new sign-in.
    assert session.sign_in()[0] == 200
    ws = connect(program, session)
    frame = next_frame(ws, "FOLDER", timeout=60)
    names = sorted(f["full_name"] for f in frame["data"]["folders"])
    assert names == ["Archive", "Drafts", "INBOX", "Junk", "Projects", "Projects/2024", "Sent", "Trash"]
    rows = dict(db(program).execute("SELECT full_name, parent_id FROM folder WHERE folder_email_account_id = ?",
                                    (account_id,)).fetchall())
    ids = dict(db(program).execute("SELECT full_name, id FROM folder").fetchall())
    assert rows["Projects/2024"] == ids["Projects"]
    ws.close()

    # Restarted, the program watches the inbox at once.
    other = other_client(server)
    other.append("INBOX", "", None, b"From: a@example.org\r\nSubject: kept\r\n\r\nbody\r\n")
    assert program.stop() == 0
    # The log file is shared by both runs: only a watch of the new run counts.
    watches_before = log_text(program).count("Start idling...")
    # The stored row goes in before the restart: a watch that starts first
    # would download UID 1 as a row of its own.
    inbox_id = ids["INBOX"]
    with db(program) as c:
        c.execute("INSERT INTO email (identifier, unique_identifier, folder_id, email_account_id, crv_user_id, "
                  "subject) VALUES ('00000000000000000001', '1', ?, ?, ?, 'kept')",
                  (inbox_id, account_id, session.crv_id))
    program = corvane_factory(home=program.home, settings=settings)
    session.program = program
    ws = connect(program, session)
    wait_for(lambda: log_text(program).count("Start idling...") > watches_before, what="the IDLE watch")

    # Read elsewhere: the flag reaches the store and the page, no poll needed.
    other.select("INBOX")
    other.uid("STORE", "1", "+FLAGS", "(\\Seen)")
    frame = next_frame(ws, "EMAIL_UPDATE")
    assert frame["data"] == {"identifier": "00000000000000000001", "is_flagged": 0, "is_read": 1}
    # Expunged elsewhere: the stored message goes.
    other.uid("STORE", "1", "+FLAGS", "(\\Deleted)")
    other.expunge()
    frame = next_frame(ws, "EMAIL_REMOVE")
    assert frame["data"] == "00000000000000000001"
    assert db(program).execute("SELECT COUNT(*) FROM email").fetchone()[0] == 0
    # New mail delivered elsewhere is downloaded and pushed as an "EMAIL" frame.
    other.append("INBOX", "", None, b"From: Bob <bob@example.org>\r\nTo: alice@example.com\r\n"
                 b"Subject: fresh news\r\nMessage-ID: <fresh@example.org>\r\n\r\nbody\r\n")
    frame = next_frame(ws, "EMAIL")
    assert "fresh news" in json.dumps(frame["data"])
    other.logout()

    # Sign-out ends the watch and every pooled connection; nothing comes back.
    assert alice_connections(server)
    status, _, _ = session.request("DELETE", "/api/account/logout")
    assert status == 204
    wait_for(lambda: not alice_connections(server), what="the connections to close")
    assert program.stop() == 0
