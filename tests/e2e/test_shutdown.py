"""The end of the program in the middle of a download of 1,000 messages,
and in the middle of a send.

SIGTERM ends it in order: every message stored so far is there once with its
files, the database's main file holds everything on its own (a backup that
copies crv_db.sqlite alone loses nothing), and the program exits with status
0 within 5 seconds. A second signal while that shutdown runs ends the process
at once. Either way a new start completes the download to 1,000 messages,
each once."""

import os
import shutil
import signal
import socket
import sqlite3
import threading

import pytest

from conftest import SignedIn, cloud_settings, need_module
from test_hostile_mail import dovecot_behind_cloud_ca, page, point_at, rows, signed_in_program
from test_imap_folders import db, wait_for
from test_reading import headers
from test_send import PASS, SmtpStandin, send, sending_program

MESSAGES = 1000
# Large enough bodies that the download lasts well beyond the moment the
# test sees its first rows.
BODY = (b"A line of the message body, long enough to weigh something.\r\n" * 400)


def seed(server):
    for i in range(1, MESSAGES + 1):
        server.seed("alice", "INBOX", headers("bulk %04d" % i) + b"Content-Type: text/plain\r\n\r\n" + BODY)


def stored(program):
    return rows(program, "SELECT COUNT(*) FROM email")[0][0]


def download_in_background(session):
    """Asks for one page holding every message: the program downloads what it
    lacks inside that request. The request ends with the program."""
    def ask():
        try:
            page(session, "INBOX", 1, limit=MESSAGES)
        except Exception:  # noqa: BLE001 - the connection ends with the program
            pass
    thread = threading.Thread(target=ask, daemon=True)
    thread.start()
    return thread


def assert_each_message_once_with_its_files(program):
    uids = [r[0] for r in rows(program, "SELECT unique_identifier FROM email")]
    assert len(uids) == len(set(uids)), "a message stored twice"
    for (path,) in rows(program, "SELECT plain_text_message_file_name FROM email"):
        assert path and os.path.isfile(path), "a row without its text file: %r" % path
    return len(uids)


def interrupted_download(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    server = dovecot_behind_cloud_ca(tmp_path, dovecot_factory)
    seed(server)
    session = signed_in_program(tmp_path, corvane_factory, cloud_service)
    point_at(session.program, "localhost", server.port)
    assert session.sign_in()[0] == 200
    # The sign-in's download: the window of the newest messages, then IDLE.
    wait_for(lambda: stored(session.program) >= 25, timeout=120, what="the window")
    before = stored(session.program)
    download_in_background(session)
    wait_for(lambda: stored(session.program) > before, timeout=120, what="the download's first rows")
    return session


def restart_completes(tmp_path, corvane_factory, cloud_service, home):
    program = corvane_factory(home=home, settings=cloud_settings(cloud_service))
    program.timeout = 300
    session = SignedIn(program, cloud_service)
    assert session.sign_in()[0] == 200
    page(session, "INBOX", 1, limit=MESSAGES)
    assert assert_each_message_once_with_its_files(program) == MESSAGES
    assert sorted(int(r[0]) for r in rows(program, "SELECT unique_identifier FROM email")) == \
        list(range(1, MESSAGES + 1))


def test_sigterm_during_a_download_ends_in_order(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    session = interrupted_download(tmp_path, corvane_factory, cloud_service, dovecot_factory)
    program = session.program
    program.process.send_signal(signal.SIGTERM)
    try:
        status = program.process.wait(5)
    except Exception:
        program.process.kill()
        raise AssertionError("the program did not end within 5 s of SIGTERM:\n" + program.output()[-3000:])
    assert status == 0, program.output()[-3000:]

    count = assert_each_message_once_with_its_files(program)
    assert 25 < count < MESSAGES, "the signal did not come during the download"
    # The main file alone, as a backup that copies only it: every table and
    # every row.
    main = os.path.join(program.data_dir, "database", "crv_db.sqlite")
    alone = str(tmp_path / "alone.sqlite")
    shutil.copyfile(main, alone)
    with sqlite3.connect(alone) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        tables = {r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        assert {"email", "folder", "email_account", "task"} <= tables
        assert c.execute("SELECT COUNT(*) FROM email").fetchone()[0] == count

    restart_completes(tmp_path, corvane_factory, cloud_service, program.home)


def test_a_second_signal_ends_the_shutdown_at_once(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    session = interrupted_download(tmp_path, corvane_factory, cloud_service, dovecot_factory)
    program = session.program
    # Both signals pending together: the first asks for the shutdown, the
    # second (SIGTERM, read after SIGINT) ends the process before it is done.
    program.process.send_signal(signal.SIGSTOP)
    program.process.send_signal(signal.SIGINT)
    program.process.send_signal(signal.SIGTERM)
    program.process.send_signal(signal.SIGCONT)
    try:
        status = program.process.wait(5)
    except Exception:
        program.process.kill()
        raise AssertionError("the program did not end at the second signal:\n" + program.output()[-3000:])
    assert status == 128 + signal.SIGTERM, program.output()[-3000:]

    # As after a crash: what was committed is there once, with its files.
    assert_each_message_once_with_its_files(program)
    restart_completes(tmp_path, corvane_factory, cloud_service, program.home)


def test_sigterm_during_a_send_still_answers_it(corvane_factory, dovecot_factory, tmp_path):
    """SIGTERM comes while the SMTP server holds the message and its answer
    is still to come: the program takes no new request, lets the send
    finish, writes its answer, and only then ends."""
    need_module("aiosmtpd", "python3-aiosmtpd")
    dovecot = dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good")
    release = tmp_path / "release-dot"
    smtp = SmtpStandin(str(tmp_path / "smtp"), "--token", "alice:ya29.good", "--hold-on", "DOT",
                       "--release-file", str(release))
    try:
        program = sending_program(corvane_factory, tmp_path, smtp, dovecot)

        answer = {}

        def sending():
            try:
                answer["sent"] = send(program, to="bob@example.org", subject="Held", content="<p>Held</p>",
                                      is_encrypted=1, is_signed=1, passphrase=PASS)
            except Exception as e:  # noqa: BLE001 - what the client saw is the result
                answer["error"] = repr(e)

        sender = threading.Thread(target=sending)
        sender.start()
        # The message is with the SMTP server, its answer held back.
        wait_for(lambda: smtp.count() == 1, timeout=120, what="the message at the SMTP server")
        program.process.send_signal(signal.SIGTERM)
        wait_for(lambda: refused(program.port), timeout=30, what="the program to stop listening")
        release.touch()
        sender.join(60)
        assert answer == {"sent": (201, '"success"')}, answer
        assert program.process.wait(10) == 0, program.output()[-3000:]
        assert smtp.count() == 1
    finally:
        smtp.stop()


def refused(port):
    """True when nothing listens on the port any more."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True
