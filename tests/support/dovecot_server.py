#!/usr/bin/python3
"""A real Dovecot IMAP server for tests, run as an ordinary child process.

Start contract
--------------
    /usr/bin/python3 tests/support/dovecot_server.py --cert-dir DIR --work-dir DIR
        [--port 0] [--other-ca] [--extra-name NAME]...
        [--user NAME:PASSWORD]... [--token NAME:TOKEN]...
        [--folder NAME:FOLDER]... [--drop-capability CAP]...

* Listens on 127.0.0.1 with TLS from the first byte (IMAPS); --port 0 picks a
  free port. A second listener without TLS serves the one-off check's "plain"
  security type. Prints exactly one line "READY <imaps port>" to stdout
  (flushed) once Dovecot greets with its capabilities; nothing else goes to
  stdout. Writes WORK/listeners.json {"imaps": port, "imap": port} before
  that line. Ends Dovecot and itself on SIGTERM or SIGINT.
* The certificate is signed by the test CA of --cert-dir (testca.py:
  DIR/ca.pem is the CA to trust), for localhost, 127.0.0.1 and every
  --extra-name (for host names that tests map to 127.0.0.1, such as the
  Google and Microsoft IMAP hosts). --other-ca presents a certificate of the
  unrelated CA instead, which a client trusting DIR/ca.pem must refuse.
* LOGIN and AUTHENTICATE PLAIN accept the --user pairs. AUTHENTICATE XOAUTH2
  and OAUTHBEARER accept the --token pairs: Dovecot checks the bearer token
  like a password, against a password file of its own, so no OAuth server is
  needed. A name may have both a password and a token.
* Every user's mailbox has INBOX, the special-use folders Drafts (\\Drafts),
  Sent (\\Sent), Trash (\\Trash), Junk (\\Junk) and Archive (\\Archive), and the
  hierarchy delimiter "/". --folder NAME:FOLDER makes a further folder for
  that user (parents included, e.g. "Projects/2024/Q1"; UTF-8 names welcome).
* --drop-capability CAP (e.g. MOVE, UIDPLUS, IDLE) leaves CAP out of the
  capabilities announced after login, for the fall-back paths of clients.

Mail seeding: write a message file straight into the user's maildir (see
seed_message below, or the C++ helper tests/unit/imap/dovecot_peer.hpp):
WORK/home/NAME/Maildir/cur for INBOX, WORK/home/NAME/Maildir/.FOLDER/cur for
a folder (the delimiter "/" stored as "."; names in modified UTF-7). Dovecot
indexes it at the next SELECT.

Files in WORK: dovecot.conf, dovecot.log (Dovecot's own log), passwd and
tokens (the password files), home/ (the mailboxes).
"""
from __future__ import annotations

import argparse
import atexit
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402

MAIL_UID = MAIL_GID = 65534  # Dovecot refuses uid 0 for mail processes
SPECIAL_FOLDERS = {"Drafts": "\\Drafts", "Sent": "\\Sent", "Trash": "\\Trash",
                   "Junk": "\\Junk", "Archive": "\\Archive"}

# Dovecot 2.3's post-login capabilities; --drop-capability removes from these.
DEFAULT_CAPABILITIES = (
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES "
    "THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN "
    "NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES "
    "WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW "
    "STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE")


def free_ports(count: int) -> list:
    """count distinct free ports: every socket is held until all are bound,
    so the system cannot hand the same port out twice."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            sockets.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def port_taken(work: str) -> bool:
    """Whether Dovecot's last start failed on a port another process holds."""
    try:
        with open(os.path.join(work, "dovecot.log"), errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    return any("Address already in use" in line for line in lines[-5:])


def mutf7_encode(name: str) -> str:
    """Modified UTF-7 of RFC 3501 5.1.3."""
    out, pending = [], []

    def flush():
        if pending:
            raw = "".join(pending).encode("utf-16-be")
            import base64
            out.append("&" + base64.b64encode(raw).decode().rstrip("=").replace("/", ",") + "-")
            pending.clear()

    for ch in name:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            pending.append(ch)
    flush()
    return "".join(out)


def maildir_path(work: str, user: str, folder: str) -> str:
    base = os.path.join(work, "home", user, "Maildir")
    if folder.upper() == "INBOX":
        return base
    return os.path.join(base, "." + mutf7_encode(folder).replace("/", "."))


def _own(path: str) -> None:
    if os.geteuid() == 0:
        os.chown(path, MAIL_UID, MAIL_GID)


def make_folder(work: str, user: str, folder: str) -> str:
    """Creates the maildir of a folder (and of its parents) and subscribes it."""
    parts = folder.split("/")
    for i in range(1, len(parts) + 1):
        path = maildir_path(work, user, "/".join(parts[:i]))
        for sub in ("", "cur", "new", "tmp"):
            d = os.path.join(path, sub)
            if not os.path.isdir(d):
                os.makedirs(d)
                _own(d)
    return maildir_path(work, user, folder)


_seeded = [0]


def seed_message(work: str, user: str, folder: str, data: bytes, flags: str = "") -> str:
    """Puts one message into a folder's maildir; flags in maildir letters
    (S seen, F flagged, D draft, T deleted, R answered), e.g. "FS"."""
    path = make_folder(work, user, folder)
    _seeded[0] += 1
    name = "%d.M%dP%d.seed,S=%d:2,%s" % (time.time(), _seeded[0], os.getpid(), len(data),
                                         "".join(sorted(flags)))
    target = os.path.join(path, "cur", name)
    with open(target, "wb") as f:
        f.write(data)
    _own(target)
    return target


def write_config(work: str, run_dir: str, pki: testca.Pki, imaps_port: int, imap_port: int,
                 drop: list[str]) -> str:
    mailboxes = "\n".join('  mailbox %s {\n    special_use = %s\n    auto = subscribe\n  }' % (name, use)
                          for name, use in SPECIAL_FOLDERS.items())
    caps = " ".join(c for c in DEFAULT_CAPABILITIES.split() if c.upper() not in {d.upper() for d in drop})
    user = pwd.getpwuid(os.geteuid()).pw_name
    internal = "" if os.geteuid() == 0 else (
        "default_internal_user = %s\ndefault_login_user = %s\ndefault_internal_group = %s\n"
        % (user, user, user))
    uid = MAIL_UID if os.geteuid() == 0 else os.geteuid()
    gid = MAIL_GID if os.geteuid() == 0 else os.getegid()
    conf = f"""# Written by dovecot_server.py for one test run.
base_dir = {run_dir}
state_dir = {work}/state
log_path = {work}/dovecot.log
{internal}protocols = imap
listen = 127.0.0.1
# Process titles name the user and the running command ("IDLE"): tests read
# which connections are idling from the process list.
verbose_proctitle = yes
ssl = yes
ssl_cert = <{pki.cert}
ssl_key = <{pki.key}
disable_plaintext_auth = no
# Refused logins answer at once: no delay, no growing penalty per address.
auth_failure_delay = 0
auth_mechanisms = plain login xoauth2 oauthbearer
passdb {{
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%u {work}/passwd
}}
passdb {{
  driver = passwd-file
  mechanisms = xoauth2 oauthbearer
  args = scheme=PLAIN username_format=%u {work}/tokens
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={work}/home/%u
}}
mail_location = maildir:~/Maildir
namespace inbox {{
  inbox = yes
  separator = /
{mailboxes}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps_port}
    ssl = yes
  }}
}}
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
protocol imap {{
  mail_max_userip_connections = 100
  imap_capability = {caps}
}}
"""
    path = os.path.join(work, "dovecot.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


def wait_greeting(port: int, ca_file: str, deadline: float, proc: subprocess.Popen) -> bool:
    """True once the IMAPS greeting lists the capabilities (Dovecot may first
    say it waits for its authentication process); False at once when Dovecot
    has ended."""
    ctx = ssl.create_default_context(cafile=ca_file)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    while time.time() < deadline and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                    greeting = tls.recv(4096)
                    if b"CAPABILITY" in greeting:
                        tls.sendall(b"a LOGOUT\r\n")
                        return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--other-ca", action="store_true")
    parser.add_argument("--extra-name", action="append", default=[])
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--token", action="append", default=[])
    parser.add_argument("--folder", action="append", default=[])
    parser.add_argument("--drop-capability", action="append", default=[])
    args = parser.parse_args()

    work = os.path.abspath(args.work_dir)
    os.makedirs(work, exist_ok=True)
    for d in ("state", "home"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    # Dovecot's sockets live in its base folder, and a socket's path holds at
    # most 107 bytes: under a test runner's deep temporary folder the work
    # folder is too long for them, so they get a short folder of their own,
    # removed when this launcher ends. Dovecot's own users must enter it.
    run_dir = tempfile.mkdtemp(prefix="dovecot-run-")
    atexit.register(shutil.rmtree, run_dir, True)
    os.chmod(run_dir, 0o755)
    # Dovecot's own users must reach the password files and the mailboxes:
    # the work folder and the private temporary folders above it get o+x.
    os.chmod(work, 0o755)
    parent = os.path.dirname(work)
    tmp = os.path.realpath(tempfile.gettempdir())
    while os.path.realpath(parent).startswith(tmp + os.sep):
        st = os.stat(parent)
        if st.st_uid == os.geteuid() and not st.st_mode & 0o001:
            os.chmod(parent, st.st_mode | 0o011)
        parent = os.path.dirname(parent)

    testca.ensure_pki(args.cert_dir)  # DIR/ca.pem, the CA clients trust, exists in either case
    ca = testca.ensure_pki(args.cert_dir, other=args.other_ca)
    names = "DNS:localhost,IP:127.0.0.1" + "".join(",DNS:" + n for n in args.extra_name)
    cert_dir = os.path.join(work, "pki")
    os.makedirs(cert_dir, exist_ok=True)
    cert, key = testca.ensure_server_cert(cert_dir, ca.ca_cert, ca.ca_key, alt_names=names)
    pki = testca.Pki(ca.ca_cert, ca.ca_key, cert, key)

    users = set()
    with open(os.path.join(work, "passwd"), "w") as f:
        for pair in args.user:
            name, password = pair.split(":", 1)
            users.add(name)
            f.write("%s:{PLAIN}%s\n" % (name, password))
    with open(os.path.join(work, "tokens"), "w") as f:
        for pair in args.token:
            name, token = pair.split(":", 1)
            users.add(name)
            f.write("%s:{PLAIN}%s\n" % (name, token))
    for name in users:
        for d in (os.path.join(work, "home", name), os.path.join(work, "home", name, "Maildir")):
            os.makedirs(d, exist_ok=True)
            _own(d)
        make_folder(work, name, "INBOX")
    for pair in args.folder:
        name, folder = pair.split(":", 1)
        make_folder(work, name, folder)

    log = open(os.path.join(work, "dovecot.stderr"), "ab")
    # A user's PATH often lacks /usr/sbin, where Debian puts Dovecot.
    dovecot = shutil.which("dovecot") or "/usr/sbin/dovecot"
    running = []  # the Dovecot process of the current attempt

    def end(code):
        proc = running[-1] if running else None
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        sys.exit(code)

    # The handler only asks Dovecot to end; the main loop below reaps it.
    stopping = []

    def on_signal(*_):
        stopping.append(True)
        if running and running[-1].poll() is None:
            running[-1].terminate()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    # A free port found here may be taken by another test before Dovecot
    # binds it: then Dovecot starts again on other ports.
    for attempt in range(5):
        imaps_port, imap_port = free_ports(2)
        if args.port:
            imaps_port = args.port
            while imap_port == imaps_port:
                imap_port = free_ports(1)[0]
        conf = write_config(work, run_dir, pki, imaps_port, imap_port, args.drop_capability)
        proc = subprocess.Popen([dovecot, "-F", "-c", conf], stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        running.append(proc)
        if wait_greeting(imaps_port, pki.ca_cert, time.time() + 20, proc) and proc.poll() is None:
            break
        if proc.poll() is None or stopping or args.port or attempt == 4 or not port_taken(work):
            sys.stderr.write("dovecot_server: Dovecot did not start; see %s/dovecot.log\n" % work)
            end(1)
    if stopping:
        end(0)
    with open(os.path.join(work, "listeners.json"), "w") as f:
        json.dump({"imaps": imaps_port, "imap": imap_port}, f)
    sys.stdout.write("READY %d\n" % imaps_port)
    sys.stdout.flush()
    proc.wait()
    sys.exit(0 if stopping else 1)


if __name__ == "__main__":
    main()
