"""The README's road "From a fresh clone to an encrypted reply", run as
written, so that the README cannot drift from the program.

Every fenced block after a "<!-- road -->" marker runs, in the README's
order, in one bash session (variables carry from block to block) under
`set -euo pipefail`: any failing command fails the test. A text block after a
"<!-- road prints -->" marker lists lines that the output of the road block
before it must contain. The session runs at the top of a view of the clone
whose build/bin is the program under test, with a HOME of its own; the road
makes its own folder with mktemp, and its last block must stop everything it
started and remove that folder."""

import os
import re
import shutil
import signal
import subprocess
import tempfile

from conftest import BIN_DIR, ROOT, missing_peer, need_module, need_program, wait_until

README = os.path.join(ROOT, "README.md")
MARKED_BLOCK = re.compile(r"<!-- road( prints)? -->\n+```(\w*)\n(.*?)^```$", re.S | re.M)
BLOCK_START = "@@ road block %d @@"
# A bound on the whole road (it takes about a minute), so that a road that
# hangs fails instead of holding the suite.
ROAD_TIMEOUT = 300


def road_blocks(text):
    """[(code, [lines its output must contain])], in the README's order."""
    blocks = []
    for prints, language, body in MARKED_BLOCK.findall(text):
        if prints:
            assert blocks, "a road prints block comes before any road block"
            blocks[-1][1].extend(line.strip() for line in body.splitlines() if line.strip())
        else:
            assert language == "bash", "road blocks are bash blocks, not %r" % language
            blocks.append((body, []))
    # A marker the pattern does not take (a typo, a block without a fence)
    # would silently drop a block.
    assert len(MARKED_BLOCK.findall(text)) == text.count("<!-- road"), "a road marker is not followed by a block"
    return blocks


def processes_of(session_id, folder):
    """{pid: command line} of the live processes in the session, or whose
    command line names the folder (daemons that left the session, as gpg-agent
    does). Zombies are over, only not yet reaped."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            if os.getsid(int(pid)) == session_id or folder in command:
                found[int(pid)] = command
        except (OSError, IndexError):
            continue
    return found


def test_the_readme_road_runs_as_written(tmp_path):
    for name, package in (("gpg", "gnupg"), ("gpgconf", "gnupg"), ("curl", "curl"), ("jq", "jq"),
                          ("openssl", "openssl")):
        need_program(name, package)
    if not os.path.exists("/usr/sbin/dovecot"):
        missing_peer("dovecot missing (Debian package dovecot-imapd)")
    need_module("aiosmtpd", "python3-aiosmtpd")
    with open(README) as f:
        blocks = road_blocks(f.read())
    assert len(blocks) >= 10, "the README's road has %d blocks" % len(blocks)

    # The clone as the road sees it: tests/ of this tree, the program under test in build/bin.
    clone = tmp_path / "clone"
    (clone / "build").mkdir(parents=True)
    os.symlink(BIN_DIR, clone / "build" / "bin")
    os.symlink(os.path.join(ROOT, "tests"), clone / "tests")
    home = tmp_path / "home"
    home.mkdir()
    # The program opens the browser through xdg-open: a stand-in records it.
    stub = tmp_path / "stub-bin"
    stub.mkdir()
    (stub / "xdg-open").write_text('#!/bin/sh\necho "$1" >> "%s"\n' % (tmp_path / "opened-urls.txt"))
    (stub / "xdg-open").chmod(0o755)
    runtime = tmp_path / "xdg-runtime"
    runtime.mkdir(mode=0o700)
    script = tmp_path / "road.sh"
    script.write_text("set -euo pipefail\n" + "".join(
        "echo '%s'\n%s\n" % (BLOCK_START % i, code) for i, (code, _) in enumerate(blocks)))

    # mktemp's folder goes into a short one of the test's own: GnuPG puts its
    # agent's sockets under the road's folder, and socket paths are short.
    temp = tempfile.mkdtemp(prefix="crv-road-")
    # Dovecot's own users reach their password file inside it through o+x.
    os.chmod(temp, 0o711)
    env = dict(os.environ, HOME=str(home), TMPDIR=temp, LC_ALL="C.UTF-8", QT_QPA_PLATFORM="offscreen",
               XDG_RUNTIME_DIR=str(runtime), PATH="%s:%s" % (stub, os.environ.get("PATH", "")))
    for name in ("DISPLAY", "GNUPGHOME", "CORVANE_APP_CONF"):
        env.pop(name, None)
    output_path = tmp_path / "road-output.txt"
    road, leftovers = None, {}
    try:
        with open(output_path, "wb") as output:
            road = subprocess.Popen(["bash", "--noprofile", "--norc", str(script)], cwd=clone, env=env,
                                    stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True)
            try:
                status = road.wait(ROAD_TIMEOUT)
            except subprocess.TimeoutExpired:
                status = "still running after %d s" % ROAD_TIMEOUT
        # A helper's own children may still be on their way out when it ended.
        wait_until(lambda: not processes_of(road.pid, temp), timeout=10)
        leftovers = processes_of(road.pid, temp)
    finally:
        # Whatever the road left running is ended here, by id: the session's
        # processes and those that name the road's folder.
        for pid in processes_of(road.pid if road else -1, temp):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        road_folders = os.listdir(temp)
        shutil.rmtree(temp, ignore_errors=True)

    output = output_path.read_text(errors="replace")
    sections = re.split(r"^@@ road block (\d+) @@$", output, flags=re.M)
    outputs = dict(zip(map(int, sections[1::2]), sections[2::2]))
    ran = max(outputs, default=-1)
    assert status == 0, "the road stopped in block %d of %d (status %s):\n%s\n\n%s" % (
        ran + 1, len(blocks), status, blocks[ran][0] if ran >= 0 else "", output[-4000:])
    for i, (code, expected) in enumerate(blocks):
        lines = outputs[i].splitlines()
        missing = [want for want in expected if not any(want in line for line in lines)]
        assert not missing, "block %d printed no line with %s:\n%s\n\nit printed:\n%s" % (
            i + 1, missing, code, outputs[i])
    assert not leftovers, "the road left these running: %s" % leftovers
    assert road_folders == [], "the road left its folder: %s" % road_folders
    assert not (home / ".crv").exists() and not (home / ".gnupg").exists(), "the road used the session's HOME"
