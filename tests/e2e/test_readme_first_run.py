"""The README's set-up block and its first-run recipe, run as written, with
what the README says next to them: `make run` holds the terminal, serves the
page on port 59269 and not yet the sign-in, and Ctrl-C ends it cleanly; the
offline recipe starts it without an update check and without an error.

Each run is `make run` at the top of a view of the clone whose build/bin is
the program under test, with a HOME of its own, in a network namespace of its
own: the fixed port of a plain start is its own there, and no host outside
the machine can be reached, as on a machine that is offline. The build is the
suite's: a stand-in cmake on PATH does nothing, so `make run` goes straight
on to start build/bin/corvane. Ctrl-C is SIGINT to the run's process group,
as a terminal sends it."""

import os
import re
import signal
import subprocess

import pytest

from conftest import BIN_DIR, ROOT, missing_peer, need_program, wait_until

README = os.path.join(ROOT, "README.md")
PAGE = "http://127.0.0.1:59269/"
FIRST_RUN_BLOCK = re.compile(r"<!-- first run -->\n+```bash\n(.*?)^```$", re.S | re.M)


def setup_block(text):
    """The commands of the first block of the set-up section (indented lines)."""
    section = text.split("## Set-up on a fresh Debian 12 machine", 1)[1]
    block = re.search(r"\n\n((?:    \S.*\n)+)", section).group(1)
    return [line.strip() for line in block.splitlines()]


def in_session(session_id):
    """{pid: command line} of the live processes of the session."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    continue
            if os.getsid(int(pid)) != session_id:
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found[int(pid)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, IndexError):
            continue
    return found


class Run:
    """One bash command line of the README, run in a session and a network
    namespace of its own."""

    def __init__(self, code, view, env, output_path):
        self.output_path = output_path
        with open(output_path, "wb") as output:
            self.process = subprocess.Popen(
                ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec bash --noprofile --norc -c "$0"',
                 code], cwd=view, env=env, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)

    def output(self):
        with open(self.output_path, errors="replace") as f:
            return f.read()

    def inside(self, *command):
        """A command run in the run's network namespace: (exit code, output)."""
        done = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % self.process.pid, "--", *command],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout

    def page(self):
        code, out = self.inside("curl", "-s", "-m", "5", PAGE)
        return out if code == 0 else None

    def ctrl_c(self):
        """SIGINT to the foreground group, then the run's end; whatever still
        runs after a bound is killed and named."""
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            pass
        wait_until(lambda: not in_session(self.process.pid), timeout=10)
        left = in_session(self.process.pid)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return left


@pytest.fixture
def first_run(tmp_path):
    """Starts a README command line in a fresh view of the clone; ends what is
    left of it afterwards."""
    for name, package in (("unshare", "util-linux"), ("nsenter", "util-linux"), ("ip", "iproute2"),
                          ("curl", "curl")):
        need_program(name, package)
    if subprocess.run(["unshare", "--net", "--", "true"], capture_output=True).returncode != 0:
        missing_peer("a network namespace of its own (unshare --net, as root)")
    view = tmp_path / "clone"
    view.mkdir()
    for name in os.listdir(ROOT):
        if name not in ("build", ".git") and not name.startswith("build-"):
            os.symlink(os.path.join(ROOT, name), view / name)
    (view / "build").mkdir()
    os.symlink(BIN_DIR, view / "build" / "bin")
    stubs = tmp_path / "stub-bin"
    stubs.mkdir()
    (stubs / "cmake").write_text("#!/bin/sh\n# The build is the suite's own.\nexit 0\n")
    (stubs / "xdg-open").write_text('#!/bin/sh\necho "$1" >> "%s"\n' % (tmp_path / "opened-urls.txt"))
    for stub in ("cmake", "xdg-open"):
        (stubs / stub).chmod(0o755)
    home = tmp_path / "home"
    home.mkdir()
    runtime = tmp_path / "xdg-runtime"
    runtime.mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "CORVANE_APP_CONF", "JOBS")
           and not k.startswith("MAKE") and k != "MFLAGS"}
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(runtime), PATH="%s:%s" % (stubs, env.get("PATH", "")))
    runs = []

    def start(code):
        run = Run(code, view, env, tmp_path / ("run%d.txt" % len(runs)))
        runs.append(run)
        return run

    start.log = home / ".crv" / "log" / "crv.log"
    yield start
    for run in runs:
        if run.process.poll() is None or in_session(run.process.pid):
            run.ctrl_c()


def test_the_setup_block_starts_the_page_only_and_ctrl_c_ends_it(first_run):
    with open(README) as f:
        commands = setup_block(f.read())
    # A fresh machine needs two commands, no more.
    assert [c.split("#")[0].strip() for c in commands] == ["make run", "make test"]
    run = first_run(commands[0])
    assert wait_until(lambda: run.page() is not None or run.process.poll() is not None, timeout=60), run.output()
    assert "Corvane is running" in (run.page() or ""), run.output()
    # It holds the terminal while it serves.
    assert run.process.poll() is None

    # Without settings there is no app id: the sign-in cannot be proved.
    code, answer = run.inside("curl", "-s", "-m", "30", "-w", "\n%{http_code}",
                              PAGE + "api/oauth/token?appid=my-app&signature=none",
                              "-d", "grant_type=password", "-d", "username=alice@example.org", "-d", "password=x")
    assert code == 0 and answer.endswith("\n403") and "not exist this appid" in answer, answer

    assert run.ctrl_c() == {}, run.output()
    with open(first_run.log) as f:
        records = f.read().splitlines()
    # Offline, the update check at start fails and says so; Ctrl-C ends the
    # program in order.
    assert any("[E] version error" in r for r in records), records
    assert any(r.endswith("[I] shut down ") for r in records), records[-5:]
    # make ends as any command that Ctrl-C stopped, not with the program's error.
    assert run.process.returncode in (130, -signal.SIGINT), (run.process.returncode, run.output())
    assert "Error 1" not in run.output(), run.output()


def test_the_offline_recipe_starts_without_update_check_and_without_error(first_run):
    with open(README) as f:
        [code] = FIRST_RUN_BLOCK.findall(f.read())
    run = first_run(code)
    assert wait_until(lambda: run.page() is not None or run.process.poll() is not None, timeout=60), run.output()
    assert "Corvane is running" in (run.page() or ""), run.output()
    assert run.ctrl_c() == {}, run.output()
    with open(first_run.log) as f:
        records = f.read().splitlines()
    assert [r for r in records if "update check off" in r] != [], records
    assert [r for r in records if "[E]" in r] == [], records
    assert any(r.endswith("[I] shut down ") for r in records), records[-5:]
