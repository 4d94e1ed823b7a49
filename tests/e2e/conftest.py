"""Shared fixtures of the end-to-end suites: the real program started with a
temporary HOME and its own deployment settings file on a free port.

    def test_x(corvane):                  # one running program, default settings
        status, headers, body = corvane.request("GET", "/v1/object")

    def test_y(corvane_factory):          # several starts, own settings
        first = corvane_factory(settings={"CrvRestApi.BaseUrl": url})
        first.stop()
        again = corvane_factory(home=first.home)

    def test_z(signed_in):                # a program signed in through the API
        status, headers, body = signed_in.request("GET", "/api/accounts")
        signed_in.cloud.requests()        # the cloud stand-in behind it

    def test_w(corvane, other_user):      # another local user (root only)
        other_user.run(["/usr/bin/python3", script], capture_output=True)

The program's folder is $CORVANE_BIN_DIR (set by scripts/run-e2e), else
build/bin of the source tree.

A test whose peer or package is missing says so through missing_peer(),
need_program() or need_module() (import them from conftest): skipped on a
developer's machine, failed under CI=1. Under CI=1 any other skip fails too.

scripts/run-e2e runs the tests in parallel (pytest-xdist): any test in any
worker process, in any order, beside others. A test is safe there when all
it starts and writes is its own: HOME and files under tmp_path (no fixed
path), ports from free_port() or port 0 (no fixed port), peers from its own
fixtures; and when it needs no other test to have run first. A module- or
session-scoped fixture is made once per worker, so no test may count on
seeing another's changes to it. Tests that must share one thing run in one
worker when marked @pytest.mark.xdist_group("name").
"""

import base64
import hashlib
import hmac
import http.client
import importlib
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.parse

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN_DIR = os.environ.get("CORVANE_BIN_DIR") or os.path.join(ROOT, "build", "bin")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from cloud_standin import CloudStandin, DEFAULT_CLIENT_ID, DEFAULT_CLIENT_SECRET  # noqa: E402

# A CI run: every peer and package must be there.
IN_CI = os.environ.get("CI", "") not in ("", "0", "false")


def missing_peer(why):
    """Ends the current test because a peer or package it needs is missing:
    a skip on a developer's machine, a failure under CI=1."""
    if IN_CI:
        pytest.fail("missing, and CI=1 is set: " + why, pytrace=False)
    pytest.skip(why)


def need_program(name, package):
    """The path of program `name` on PATH; missing_peer() when it is not there."""
    path = shutil.which(name)
    if not path:
        missing_peer("%s not on PATH (Debian package %s)" % (name, package))
    return path


def need_module(name, package):
    """Python module `name` imported; missing_peer() when it cannot be."""
    try:
        return importlib.import_module(name)
    except ImportError:
        missing_peer("python module %s missing (Debian package %s)" % (name, package))


def _skip_fails_in_ci(report):
    if IN_CI and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr
        report.outcome = "failed"
        report.longrepr = "skipped, and CI=1 is set: %s" % (reason,)


# Under CI=1 a skip from anywhere else (skipif, importorskip, also at module
# level) is a failure too.
@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _skip_fails_in_ci(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _skip_fails_in_ci(outcome.get_result())


# Settings every test start gets unless it overrides them.
DEFAULT_SETTINGS = {
    "RestApi.ClientId": "e2e-app-id",
    "RestApi.ClientSecret": "e2e-app-secret",
    "SampleApi.DemoUserPassword": "54321",
    # Nothing of a test may reach the real cloud service.
    "CrvRestApi.BaseUrl": "https://127.0.0.1:9/",
    # Nor the real update feed: a closed port answers at once.
    "CheckForUpdateUrl": "https://127.0.0.1:9/updates.xml",
    # Nor the providers' IMAP servers (the developer probes dial Google's).
    "Oauth.Google.ImapHost": "127.0.0.1:9",
    "Oauth.Microsoft.ImapHost": "127.0.0.1:9",
}


def wait_until(condition, timeout):
    """Polls condition (every 0.2 s) until it holds or timeout seconds have
    passed; its last value."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def wait_for(check, timeout=60, what="condition"):
    """check() polled until it gives a true value, which is returned; fails
    the test after timeout seconds."""
    end = time.time() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.time() < end, "timed out waiting for " + what
        time.sleep(0.05)


def push_socket(program, token=None, timeout=30, **options):
    """The page's websocket (proving the sign-in of `token`, or of a cookie
    among `options`), with its own join frame, the first one, read."""
    import websocket
    url = "ws://127.0.0.1:%d/websocket" % program.port
    if token:
        url += "?access_token=" + token
    ws = websocket.create_connection(url, timeout=timeout, **options)
    assert ws.recv() == '""\n', "the socket's own join frame"
    return ws


def db(program):
    """A connection to the program's database."""
    return sqlite3.connect(os.path.join(program.data_dir, "database", "crv_db.sqlite"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Corvane:
    """One running program."""

    def __init__(self, home, workdir, port, settings_path, bin_dir, extra_env=None, nofile=None):
        self.home = home
        self.workdir = workdir
        self.port = port
        self.settings_path = settings_path
        self.bin_dir = bin_dir
        # Seconds request() waits for an answer: a guard against a hung
        # program, not a measure of speed. A request may wait for the key pair
        # the sign-in generates, which takes long on a machine busy with
        # parallel tests; a suite whose requests do more slow work may raise it.
        self.timeout = 60
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        self.stderr_path = os.path.join(workdir, "stderr.txt")
        # The tray runs off-screen; "opening the browser" runs a stand-in
        # xdg-open that records each URL in opened_urls.txt.
        self.opened_urls_path = os.path.join(workdir, "opened_urls.txt")
        stub_dir = os.path.join(workdir, "stub-bin")
        os.makedirs(stub_dir, exist_ok=True)
        stub = os.path.join(stub_dir, "xdg-open")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % self.opened_urls_path)
        os.chmod(stub, 0o755)
        runtime_dir = os.path.join(workdir, "xdg-runtime")
        os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
        env = dict(os.environ, HOME=home, CORVANE_APP_CONF=settings_path, QT_QPA_PLATFORM="offscreen",
                   XDG_RUNTIME_DIR=runtime_dir, PATH=stub_dir + os.pathsep + os.environ.get("PATH", ""))
        env.pop("DISPLAY", None)
        env.update(extra_env or {})
        # nofile: the program's descriptor limit, soft and hard alike.
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.process = subprocess.Popen([os.path.join(bin_dir, "corvane")], cwd=workdir, env=env,
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL, preexec_fn=limit)

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    @property
    def data_dir(self):
        return os.path.join(self.home, ".crv")

    def opened_urls(self):
        """The URLs the program asked the desktop to open, in order."""
        try:
            with open(self.opened_urls_path) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def output(self):
        with open(self.stdout_path, errors="replace") as out, open(self.stderr_path, errors="replace") as err:
            return out.read() + err.read()

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("corvane ended with %s:\n%s" % (self.process.returncode, self.output()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("corvane did not answer within %ss:\n%s" % (timeout, self.output()))

    def request(self, method, path, body=None, headers=None, host=None):
        """One request on a fresh connection; returns (status, headers, body bytes).
        The Host header is the server's own unless host is given."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", self.host if host is None else host)
            data = body.encode() if isinstance(body, str) else body
            for k, v in (headers or {}).items():
                conn.putheader(k, v)
            if data is not None:
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def stop(self, timeout=10):
        """SIGTERM, then SIGKILL when it does not end; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


@pytest.fixture
def corvane_factory(tmp_path):
    """Starts programs; each call may name a HOME (to start again on the same
    data), settings to add or override (None removes a default), a program
    folder, extra environment and a descriptor limit (nofile). wait=False
    returns without waiting for the port. Every program still running is
    stopped afterwards."""
    started = []

    def start(home=None, settings=None, bin_dir=BIN_DIR, extra_env=None, wait=True, port=None, nofile=None):
        home = home or str(tmp_path / "home")
        os.makedirs(home, exist_ok=True)
        workdir = str(tmp_path / ("run%d" % len(started)))
        os.makedirs(workdir, exist_ok=True)
        port = port or free_port()
        values = dict(DEFAULT_SETTINGS, HTTPPort=str(port))
        for k, v in (settings or {}).items():
            if v is None:
                values.pop(k, None)
            else:
                values[k] = v
        settings_path = os.path.join(workdir, "app.conf")
        with open(settings_path, "w") as f:
            for k, v in values.items():
                f.write("%s = %s\n" % (k, v))
        program = Corvane(home, workdir, port, settings_path, bin_dir, extra_env, nofile)
        started.append(program)
        return program.wait_ready() if wait else program

    yield start
    for program in started:
        program.stop()


@pytest.fixture
def corvane(corvane_factory):
    return corvane_factory()


# Another local user: a uid of its own that no account of the machine holds.
# What runs under it reaches the program only as any other user's programs
# do; making it needs root, and no account is added or removed for it.
OTHER_UID = 54321


def raise_own_limit():
    """The soft descriptor limit raised to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def drop_to_other_uid():
    """For a child started by root: the descriptor limit raised, then the
    child becomes OTHER_UID, without supplementary groups."""
    raise_own_limit()
    os.setgroups([])
    os.setgid(OTHER_UID)
    os.setuid(OTHER_UID)


class OtherUser:
    """A local user of the machine other than the one the program runs as."""

    uid = OTHER_UID

    def run(self, args, **kw):
        """subprocess.run of args as this user."""
        return subprocess.run(args, preexec_fn=drop_to_other_uid, **kw)


@pytest.fixture
def other_user():
    """Another local user (OTHER_UID). It needs root; without root the test
    says so through missing_peer()."""
    if os.geteuid() != 0:
        missing_peer("another local user needs root to become a uid of its own; this run is uid %d" % os.geteuid())
    return OtherUser()


@pytest.fixture
def bin_copy(tmp_path):
    """A private copy of the program folder that a test may change."""
    target = str(tmp_path / "bin")
    shutil.copytree(BIN_DIR, target, symlinks=True)
    return target


# ---- the cloud stand-in and a signed-in program ---------------------------

def app_proof(settings=None):
    """The query text "appid=...&signature=..." of the program's app id: the
    proof the sign-in, sign-up, verification and reset routes take."""
    values = dict(DEFAULT_SETTINGS, **(settings or {}))
    app_id, secret = values["RestApi.ClientId"], values["RestApi.ClientSecret"]
    signature = base64.b64encode(hmac.new(app_id.encode(), secret.encode(), hashlib.sha256).digest()).decode()
    return urllib.parse.urlencode({"appid": app_id, "signature": signature})


def cloud_settings(cloud):
    """Deployment settings that point a program at the cloud stand-in."""
    return {"CrvRestApi.BaseUrl": cloud.base_url, "CrvRestApi.ClientId": DEFAULT_CLIENT_ID,
            "CrvRestApi.ClientSecret": DEFAULT_CLIENT_SECRET, "TLS.CaFile": cloud.ca_file}


@pytest.fixture
def cloud_service(tmp_path):
    """The cloud stand-in (tests/support/cloud_standin.py) on a free port."""
    with CloudStandin(tmp_path / "cloud-pki") as cloud:
        yield cloud


class SignedIn:
    """A program signed in through POST /api/oauth/token with an account of
    the cloud stand-in. request() sends the bearer token and the session
    cookie of the sign-in unless told otherwise."""

    EMAIL = "alice@example.com"
    PASSWORD = "correct horse battery staple"

    def __init__(self, program, cloud):
        self.program = program
        self.cloud = cloud
        self.crv_id = None
        self.reply = None        # the sign-in's JSON reply
        self.token = None        # the local access token
        self.refresh_token = None
        self.cookie = None       # "name=value" of the session cookie

    def sign_in(self, email=None, password=None):
        """Signs in by password; returns (status, reply). A 200 keeps the
        tokens and the cookie for request()."""
        form = urllib.parse.urlencode({"grant_type": "password", "username": email or self.EMAIL,
                                       "password": password or self.PASSWORD})
        status, headers, body = self.program.request(
            "POST", "/api/oauth/token?" + app_proof(), form,
            {"Content-Type": "application/x-www-form-urlencoded"})
        reply = json.loads(body) if body else None
        if status == 200:
            self.reply = reply
            self.token = reply["access_token"]
            self.refresh_token = reply["refresh_token"]
            self.crv_id = reply["account"]["id"]
            self.cookie = (headers.get("set-cookie") or "").split(";", 1)[0] or None
        return status, reply

    def request(self, method, path, form=None, headers=None, token=True, cookie=True):
        """(status, headers, body bytes); form is a dict sent url-encoded."""
        h = dict(headers or {})
        if token and self.token:
            h["Authorization"] = "Bearer " + self.token
        if cookie and self.cookie:
            h["Cookie"] = self.cookie
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            h.setdefault("Content-Type", "application/x-www-form-urlencoded")
        return self.program.request(method, path, body, h)

    def json(self, method, path, form=None, **kw):
        """(status, decoded JSON or None)."""
        status, _, body = self.request(method, path, form, **kw)
        return status, (json.loads(body) if body else None)


@pytest.fixture
def signed_in(corvane_factory, cloud_service):
    """A program whose user (SignedIn.EMAIL, a verified account of the cloud
    stand-in) has signed in; the stand-in's request log holds the sign-in's
    calls and everything after."""
    cloud_service.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD,
                                      "first_name": "Alice", "last_name": "Liddell"}]})
    program = corvane_factory(settings=cloud_settings(cloud_service))
    session = SignedIn(program, cloud_service)
    status, reply = session.sign_in()
    assert status == 200, reply
    return session


# ---------------------------------------------------------------- Dovecot

SUPPORT_DIR = os.path.join(ROOT, "tests", "support")


class DovecotServer:
    """A real Dovecot started by tests/support/dovecot_server.py (IMAPS behind
    the test CA; see that file for the options). `port` is the IMAPS port,
    `plain_port` the one without TLS, `ca_file` the CA to trust."""

    def __init__(self, folder, flags):
        import json
        self.folder = folder
        self.work = os.path.join(folder, "work")
        self.cert_dir = os.path.join(folder, "pki")
        self.ca_file = os.path.join(self.cert_dir, "ca.pem")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SUPPORT_DIR, "dovecot_server.py"), "--cert-dir", self.cert_dir,
             "--work-dir", self.work, "--port", "0", *flags],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("dovecot_server.py did not start: %r" % line)
        self.port = int(line.split()[1])
        with open(os.path.join(self.work, "listeners.json")) as f:
            self.plain_port = json.load(f)["imap"]

    def seed(self, user, folder, data, flags=""):
        """One message straight into the user's maildir (flags as maildir
        letters: S seen, F flagged, D draft, T deleted)."""
        import sys
        sys.path.insert(0, SUPPORT_DIR)
        import dovecot_server
        return dovecot_server.seed_message(self.work, user, folder, data, flags)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def dovecot_factory(tmp_path):
    """Starts Dovecot servers with the launcher's flags, e.g.
    dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.x");
    stops them afterwards. A machine without Dovecot skips (fails under CI=1)."""
    if not os.path.exists("/usr/sbin/dovecot"):
        if os.environ.get("CI", "") not in ("", "0", "false"):
            pytest.fail("dovecot missing (Debian package dovecot-imapd), and CI=1 is set", pytrace=False)
        pytest.skip("dovecot missing (Debian package dovecot-imapd)")
    started = []

    def start(*flags):
        server = DovecotServer(str(tmp_path / ("dovecot%d" % len(started))), list(flags))
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def dovecot(dovecot_factory):
    """One Dovecot with the users alice (password "secret", XOAUTH2 token
    "ya29.good") and bob (password "bobpass")."""
    return dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good", "--user", "bob:bobpass")
