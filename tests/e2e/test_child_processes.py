"""The OpenPGP tool as a child of the real program: it holds only what it is
handed (never the HTTP port or a connection), it ends with the program (a
SIGTERM during a key generation ends it, the port is free for an immediate
restart, and the key ring then holds no key that the key table does not
list), and the clear text of a message never lies in the system temporary
folder, not even after a SIGKILL in the middle of an encrypted send.

Child processes are found through /proc: those whose parent is the program
and whose executable is netPGPclt."""

import os
import re
import signal
import sqlite3
import threading
import types
import uuid
from pathlib import Path

from conftest import SignedIn, cloud_settings, db, need_module, need_program, wait_for
from test_netpgp_tool import ALICE, Tool, parse_keys
# The reading suite's mail account on Dovecot with Alice's key uploaded.
from test_reading import FIXTURE_PASS, encrypted, fetch, gpg, headers, mailbox  # noqa: F401
from test_send import PASS, SmtpStandin, send, sending_program
from test_verdicts import upload


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()
    except OSError:
        return None


def live_tool(pid):
    """The command line of a netPGPclt process that runs (not a zombie), or None."""
    fields = stat_fields(pid)
    if not fields or fields[0] == "Z":
        return None
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return None
    return argv if argv and os.path.basename(argv[0]) == "netPGPclt" else None


def tools_of(parent):
    """{pid: argv} of the netPGPclt processes the program runs now."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        fields = stat_fields(int(entry))
        if fields and int(fields[1]) == parent:
            argv = live_tool(int(entry))
            if argv:
                found[int(entry)] = argv
    return found


def handed(argv):
    """The descriptors the command line names: passphrase pipes and memory files."""
    numbers = {int(argv[i + 1]) for i, a in enumerate(argv[:-1]) if a.endswith("-fd")}
    return numbers | {int(a[len("/dev/fd/"):]) for a in argv if a.startswith("/dev/fd/")}


def descriptors(pid):
    """{number: what it leads to} of a process's open descriptors, or None once it ended."""
    try:
        fds = {}
        for name in os.listdir("/proc/%d/fd" % pid):
            fds[int(name)] = os.readlink("/proc/%d/fd/%s" % (pid, name))
        return fds
    except OSError:
        return None


def writes_only(pid, fd):
    """Whether the descriptor was opened for writing alone."""
    with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
        flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
    return flags & os.O_ACCMODE == os.O_WRONLY


# What the tool opens on its own once it runs: its random source, the lock of
# its key ring (held for a moment as it starts and while it writes the ring;
# the program never opens it), and the copies of its output pipes that it
# writes to while its standard streams point at /dev/null.
TOOL_OWN = ("/dev/null", "/dev/urandom", "/dev/random")
TOOL_OWN_LOCK = "/.netpgp/.lock"


def assert_holds_only_what_it_was_handed(pid, argv):
    fds = descriptors(pid)
    if fds is None:
        return False  # ended meanwhile: the caller looks at the next one
    assert not [t for t in fds.values() if t.startswith("socket:")], fds
    if any(re.search(r"\.so(\.|$)", t) for t in fds.values()):
        return False  # the dynamic loader is still opening the tool's libraries: look again
    try:
        extra = {fd: t for fd, t in fds.items() if fd not in {0, 1, 2} | handed(argv) and t not in TOOL_OWN
                 and not t.endswith(TOOL_OWN_LOCK) and not (t.startswith("pipe:") and writes_only(pid, fd))}
    except OSError:
        return False
    assert not extra, (argv, fds)
    return True


def ring_key_ids(home, tmp_path):
    work = tmp_path / ("tool-%s" % uuid.uuid4().hex[:8])
    work.mkdir()
    return {k["id"] for k in parse_keys(Tool(Path(home) / ".netpgp", work).ok("--list-keys").out)}


def table_key_ids(program):
    with sqlite3.connect(os.path.join(program.data_dir, "database", "crv_db.sqlite")) as db:
        return {r[0].upper() for r in db.execute("SELECT key_id FROM pgp_key") if r[0]}


def test_sigterm_during_a_key_generation_ends_the_tool_and_frees_the_port(
        corvane_factory, cloud_service, tmp_path):
    cloud_service.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD,
                                      "first_name": "Alice", "last_name": "Liddell"}]})
    settings = cloud_settings(cloud_service)
    program = corvane_factory(settings=settings)
    session = SignedIn(program, cloud_service)
    assert session.sign_in()[0] == 200
    program.timeout = 300

    def generate():
        try:
            session.request("POST", "/api/keys/generate", {"passphrase": "a passphrase"})
        except OSError:
            pass  # the connection ends with the program
    threading.Thread(target=generate, daemon=True).start()

    # A generation under way (the mail key's, or the sign-in's "password"
    # pair): the tool holds its standard streams and its passphrase pipe,
    # never the listening socket or the request's connection.
    seen = {}

    def generating():
        for pid, argv in tools_of(program.process.pid).items():
            seen[pid] = argv
            if "--generate-key" in argv and assert_holds_only_what_it_was_handed(pid, argv):
                return pid
        return None
    wait_for(generating, timeout=120, what="a key generation of the program")

    program.process.send_signal(signal.SIGTERM)
    status = program.process.wait(10)
    assert status == 0, program.output()[-3000:]
    # The program ended its tools before it exited.
    assert {pid: argv for pid, argv in seen.items() if live_tool(pid)} == {}

    # At once on the same port.
    again = corvane_factory(home=program.home, settings=settings, port=program.port)
    # The generation was cut short: the key ring holds no key of it that the
    # key table does not list. (A key the restarted program makes meanwhile
    # gets its rows as soon as the tool is done.)
    unlisted = lambda: ring_key_ids(again.home, tmp_path) - table_key_ids(again)  # noqa: E731
    if unlisted():
        wait_for(lambda: not unlisted(), timeout=120, what="no key in the ring that the table does not list")


def test_a_key_that_a_cut_short_generation_left_in_the_ring_goes_at_the_next_start(
        corvane_factory, tmp_path):
    """The case the SIGTERM above rarely meets: the tool had put the key into
    the ring, and the program ended before the key table listed it. What the
    tool named in the change's record as it added the key lets the next
    start tell that key from the keys the ring held before."""
    first = corvane_factory()
    first.stop()
    tool = Tool(Path(first.home) / ".netpgp", tmp_path)
    tool.import_secret(ALICE)  # in the ring before the change, listed by no row
    changes = Path(first.data_dir) / "key_ring_changes"
    changes.mkdir(mode=0o700)
    made = tool.run("--generate-key", "--numbits", "1024", "--s2k-mode", "3", "--s2k-count", "65536",
                    "--passphrase-fd", "<pw0>", "--userid", "Cut Short <cut@example.org>",
                    "--added-keys-to", changes / "change0123456789", secrets=["pw"])
    assert made.code == 0, made
    assert len(ring_key_ids(first.home, tmp_path) - {ALICE["id"]}) == 1

    corvane_factory(home=first.home)
    assert ring_key_ids(first.home, tmp_path) == {ALICE["id"]}
    assert list(changes.iterdir()) == []


def test_sigkill_during_an_encrypted_send_leaves_no_clear_text_in_the_temporary_folder(
        corvane_factory, dovecot_factory, tmp_path):
    need_module("aiosmtpd", "python3-aiosmtpd")
    need_program("/usr/bin/gpg", "gnupg")
    dovecot = dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good")
    smtp = SmtpStandin(str(tmp_path / "smtp"), "--token", "alice:ya29.good")
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    try:
        program = sending_program(corvane_factory, tmp_path, smtp, dovecot, extra_env={"TMPDIR": str(temporary)})
        program.timeout = 300

        # A message of about 6 MB whose every line can be told from anything else.
        marker = "clear text %s " % uuid.uuid4().hex
        content = "<p>" + (marker * 20 + "\n") * 7000 + "</p>"

        def clear_text_files():
            found = []
            for path in temporary.rglob("*"):
                try:
                    if path.is_file() and marker.encode() in path.read_bytes():
                        found.append(str(path))
                except OSError:
                    pass
            return found

        done = []

        def large_send():
            try:
                send(program, to="bob@example.org", subject="Large", content=content, is_encrypted=1,
                     is_signed=1, passphrase=PASS)
            except OSError:
                pass  # the connection ends with the program
            done.append(True)
        threading.Thread(target=large_send, daemon=True).start()

        # Killed in the middle of the send: while the tool encrypts, or as
        # soon as a file of it shows, whichever comes first.
        seen = {}

        def encrypting():
            tools = tools_of(program.process.pid)
            seen.update(tools)
            return any("--sign-and-encrypt" in argv for argv in tools.values()) or list(temporary.iterdir()) \
                or done
        wait_for(encrypting, timeout=120, what="the encryption of the send")
        during = clear_text_files()
        program.process.send_signal(signal.SIGKILL)
        program.process.wait(10)

        assert during == [], "clear text in the temporary folder while the tool ran"
        assert clear_text_files() == [], "clear text left in the temporary folder"
        # The tool of the killed program ends with it.
        wait_for(lambda: not [pid for pid in seen if live_tool(pid)], timeout=30, what="the tool to end")
        assert not [p for p in temporary.rglob("*") if p.is_file()], list(temporary.rglob("*"))
    finally:
        smtp.stop()


def test_a_kill_while_a_message_opens_leaves_no_clear_text_and_a_restart_clears_what_older_runs_left(
        mailbox, corvane_factory, cloud_service, bin_copy, tmp_path):
    """The tool writes a decrypted message into memory, never into a folder:
    a SIGKILL while a message opens leaves no clear text anywhere under
    HOME. The program runs from a copy whose tool, once a decryption has
    written the whole clear text, holds on (it waits for a FIFO nobody
    writes), so the kill comes while the opening waits for it. At the next
    start the private temporary folder keeps only the uploads a signed-in
    user's page may still send."""
    box = mailbox
    marker = "clear text %s " % uuid.uuid4().hex
    inner = b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + \
        "".join("%s%06d\r\n" % (marker, i) for i in range(20000)).encode()
    box.server.seed("alice", "INBOX", headers("large") + encrypted(box.gpg, box.tmp_path, inner))
    fetch(box, 1)
    home = box.program.home
    private = Path(box.program.data_dir) / "mail" / "tmp"
    box.program.stop()

    decrypted, hold = tmp_path / "decrypted", tmp_path / "hold"
    os.mkfifo(hold)
    tool = Path(bin_copy) / "netPGPclt"
    tool.rename(tool.with_name("netPGPclt.real"))
    tool.write_text('#!/bin/bash\n"%s" "$@"\ncode=$?\nif [ "$1" = --decrypt ]; then echo $$ > "%s.new"; mv "%s.new" "%s"; '
                    'read -r _ < "%s"; fi\nexit $code\n'
                    % (tool.with_name("netPGPclt.real"), decrypted, decrypted, decrypted, hold))
    tool.chmod(0o755)
    program = corvane_factory(home=home, settings=cloud_settings(cloud_service), bin_dir=bin_copy)
    program.timeout = 120
    session = SignedIn(program, cloud_service)
    session.token = box.session.token  # the sign-in outlives a restart
    identifier = box.identifier("large")

    def open_it():
        try:
            session.request("GET", "/api/emails/%s?passphrase=%s" % (identifier, FIXTURE_PASS))
        except OSError:
            pass  # the connection ends with the program
    threading.Thread(target=open_it, daemon=True).start()
    wait_for(decrypted.exists, timeout=120, what="the decryption")
    pid = int(decrypted.read_text())
    program.process.send_signal(signal.SIGKILL)
    program.process.wait(10)
    wait_for(lambda: (stat_fields(pid) or ["Z"])[0] == "Z", timeout=30, what="the tool to end")

    def files_with_clear_text():
        found = []
        for root, _, names in os.walk(home):
            for name in names:
                try:
                    if marker.encode() in Path(root, name).read_bytes():
                        found.append(os.path.join(root, name))
                except OSError:
                    pass
        return found
    assert files_with_clear_text() == []
    assert not private.exists() or os.listdir(private) == []

    # What an older build's cut-short opening and checks left, an upload cut
    # short before its row, and an upload of a user who is no longer signed
    # in; and an upload of the signed-in user, which stays.
    os.makedirs(private, mode=0o700, exist_ok=True)
    for name in ("decryptedtext.asc1234567", "verify_input.txt42", "detached_signature.txt7", "notes.pdf99",
                 "gone.pdf5"):
        (private / name).write_text(marker)
    with db(program) as c:
        c.execute("INSERT INTO email_attachment (email_id, file_name, attachment_path, crv_user_id) "
                  "VALUES (0, 'gone.pdf', ?, 424242)", (str(private / "gone.pdf5"),))
    again = corvane_factory(home=home, settings=cloud_settings(cloud_service))
    session.program = again
    kept = upload(types.SimpleNamespace(program=again, session=session), "kept.pdf", b"%PDF-1.4 kept")
    again.stop()
    last = corvane_factory(home=home, settings=cloud_settings(cloud_service))
    session.program = last

    [(kept_path,)] = rows_of(last, "SELECT attachment_path FROM email_attachment WHERE id = ?", (kept,))
    assert sorted(os.listdir(private)) == [os.path.basename(kept_path)]
    assert rows_of(last, "SELECT crv_user_id FROM email_attachment WHERE email_id = 0") == [(box.session.crv_id,)]
    status, _, data = session.request("GET", "/attachment/download/%d" % kept)
    assert (status, data) == (200, b"%PDF-1.4 kept")
    assert files_with_clear_text() == []


def rows_of(program, sql, args=()):
    with db(program) as c:
        return c.execute(sql, args).fetchall()
