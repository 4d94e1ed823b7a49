"""OAuth endpoints of the real program against the providers' stand-in: the
authorization URLs without a sign-in (and what they cost when a provider does
not answer), the callbacks, the token probe's owner check, the probes that
stop at their first step, and no token in the log."""

import concurrent.futures
import glob
import json
import os
import select
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)

from oauth_standin import ENDPOINTS, TWITTER, OAuthStandin  # noqa: E402

PYTHON = "/usr/bin/python3"
NO_REFRESH = "oauth2: token expired and refresh token is not set"
TOKENS = {7: "e2e-token-seven", 8: "e2e-token-eight"}


@pytest.fixture
def oauth(tmp_path):
    with OAuthStandin(tmp_path / "pki") as standin:
        yield standin


@pytest.fixture
def program(corvane_factory, oauth):
    return corvane_factory(settings=oauth.settings())


def db_path(program):
    return os.path.join(program.data_dir, "database", "crv_db.sqlite")


def sign_in(program):
    with sqlite3.connect(db_path(program)) as db:
        for owner, token in TOKENS.items():
            db.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                       "client_refresh_token, server_refresh_token, expires_in, created_at) "
                       "VALUES (?, ?, ?, ?, ?, 3600, ?)",
                       (owner, "server-" + token, token, "refresh-" + token, "server-refresh-" + token,
                        int(time.time())))


def add_account(program, owner, address, refresh_token):
    with sqlite3.connect(db_path(program)) as db:
        cur = db.execute("INSERT INTO email_account (email_account_email, email_account_crv_user_id, "
                         "email_account_is_primary, email_account_enabled) VALUES (?, ?, 1, 1)", (address, owner))
        account = cur.lastrowid
        db.execute("INSERT INTO email_settings (email_account_id, email_address, use_oauth, access_token, "
                   "refresh_token, oauth_service_provider) VALUES (?, ?, 1, 'old-access', ?, 'google')",
                   (account, address, refresh_token))
    return account


def settings_row(program, account):
    with sqlite3.connect(db_path(program)) as db:
        return db.execute("SELECT access_token, refresh_token, token_expires_at FROM email_settings "
                          "WHERE email_account_id = ?", (account,)).fetchone()


def get(program, path, token=None):
    headers = {"Authorization": "Bearer " + token} if token else {}
    status, _, body = program.request("GET", path, headers=headers)
    return status, body


def query_of(url):
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))


def test_standin_start_contract(tmp_path):
    proc = subprocess.Popen([PYTHON, os.path.join(SUPPORT, "oauth_standin.py"), "--cert-dir", str(tmp_path),
                             "--port", "0", "--print-settings"], stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("READY ")
        port = int(line.split()[1])
        settings = dict(proc.stdout.readline().strip().split(" = ", 1) for _ in range(22))
        assert settings["Oauth.Google.TokenUrl"] == "https://127.0.0.1:%d%s" % (port, ENDPOINTS["google"]["token"])
        assert settings["TLS.CaFile"] == str(tmp_path / "ca.pem")
    finally:
        proc.terminate()
        proc.wait(10)


def test_urls_need_no_sign_in_and_lead_to_the_providers(program, oauth):
    status, first = get(program, "/api/oauth2")
    assert status == 200, first
    status, second = get(program, "/api/oauth2/urls")
    assert status == 200, second
    urls, again = json.loads(first)["urls"], json.loads(second)["urls"]
    assert sorted(urls) == ["google", "linkedin", "outlook", "twitter", "yahoo"]
    assert urls["google"].startswith(oauth.url(ENDPOINTS["google"]["auth"]) + "?access_type=offline&")
    assert urls["outlook"].startswith(oauth.url(ENDPOINTS["microsoft"]["auth"]) + "?")
    assert urls["linkedin"].startswith(oauth.url(ENDPOINTS["linkedin"]["auth"]) + "?")
    assert urls["yahoo"].startswith("?access_type=offline&")
    assert urls["twitter"].startswith(oauth.url(TWITTER["authorize"]) + "?oauth_token=")
    q1, q2 = query_of(urls["google"]), query_of(again["google"])
    assert q1["client_id"] == "google-client-id" and q1["redirect_uri"] == "http://localhost:59269"
    assert q1["scope"].split(" ")[0] == "https://mail.google.com/"
    assert q1["state"] != q2["state"] and len(q1["state"]) == 32
    assert query_of(urls["twitter"])["oauth_token"] != query_of(again["twitter"])["oauth_token"]
    # The request-token steps reached the stand-in signed and were accepted.
    token_requests = [r for r in oauth.requests() if r["path"] == TWITTER["request_token"]]
    assert len(token_requests) == 2
    assert token_requests[0]["headers"]["Authorization"].startswith("OAuth ")


def test_twitter_url_is_empty_when_twitter_refuses(corvane_factory, oauth):
    program = corvane_factory(settings=dict(oauth.settings(), **{"Oauth.Twitter.ConsumerSecret": "wrong"}))
    status, body = get(program, "/api/oauth2/urls")
    assert status == 200
    urls = json.loads(body)["urls"]
    assert urls["twitter"] == ""
    assert urls["google"] != ""


def test_callbacks_echo_the_code(program):
    assert get(program, "/google/request_token?code=4%2F0abc&state=s") == (200, b'"4/0abc"')
    assert get(program, "/google/request_token") == (403, b"")
    assert get(program, "/outlook/request_token?code=M.R3_BAY") == (200, b'"M.R3_BAY"')
    assert get(program, "/outlook/request_token") == (200, b'""')


def test_google_group_needs_the_bearer_proof(program):
    sign_in(program)
    status, body = get(program, "/api/google/AuthorizeUrl")
    assert status == 401 and json.loads(body)["error"] == "invalid_access_token"
    status, body = get(program, "/api/google/AuthorizeUrl", TOKENS[7])
    assert status == 200
    assert "state=" in json.loads(body)["authorize_url"]
    for path in ("/api/google/ContactList", "/api/google/oauth/contacts", "/api/google/MailRead"):
        status, body = get(program, path, TOKENS[7])
        assert status == 500, path
        assert json.loads(body) == {"error": "probe_failed", "error_description": NO_REFRESH}
    status, body = get(program, "/api/google/MailBoxes", TOKENS[7])
    assert status == 500 and json.loads(body)["error"] == "probe_failed"


def test_token_probe_refreshes_only_the_users_own_account(program, oauth):
    sign_in(program)
    own_grant, foreign_grant = oauth.grant("google"), oauth.grant("google")
    own = add_account(program, 7, "seven@gmail.test", own_grant["refresh_token"])
    foreign = add_account(program, 8, "eight@gmail.test", foreign_grant["refresh_token"])

    assert get(program, "/google/refresh_token?email_account_id=%d" % own)[0] == 401
    status, body = get(program, "/google/refresh_token?email_account_id=%d" % foreign, TOKENS[7])
    assert (status, json.loads(body)) == (200, NO_REFRESH)
    assert settings_row(program, foreign) == ("old-access", foreign_grant["refresh_token"], 0)
    assert not [r for r in oauth.requests() if r["path"] == ENDPOINTS["google"]["token"]]

    status, body = get(program, "/google/refresh_token?email_account_id=%d" % own, TOKENS[7])
    assert status == 200, body
    answer = json.loads(body)
    assert sorted(answer) == ["expiry", "token_type"]
    access, refresh, expires = settings_row(program, own)
    assert access in oauth.state()["google"]["access_tokens"] and access not in body.decode()
    assert refresh == own_grant["refresh_token"] and refresh.encode() not in body
    assert abs(expires - (time.time() + 3600)) < 120

    logs = ""
    for path in glob.glob(os.path.join(program.data_dir, "log", "*")):
        with open(path, errors="replace") as f:
            logs += f.read()
    logs += program.output()
    assert "Refresh token success" in logs
    for secret in (access, refresh, foreign_grant["refresh_token"], "google-client-secret", TOKENS[7]):
        assert secret not in logs


class SilentProvider:
    """A provider out of reach: it takes every connection and never says a
    word (no TLS handshake), and counts the connections open at once."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.taken = 0
        self.most_at_once = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        held = []
        while not self.stopping:
            ready, _, _ = select.select([self.listener] + held, [], [], 0.05)
            for s in ready:
                if s is self.listener:
                    conn, _ = self.listener.accept()
                    held.append(conn)
                    with self.lock:
                        self.taken += 1
                        self.most_at_once = max(self.most_at_once, len(held))
                else:
                    try:
                        gone = s.recv(65536) == b""
                    except OSError:
                        gone = True
                    if gone:
                        held.remove(s)
                        s.close()
        for s in held:
            s.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def test_callers_of_the_urls_at_once_share_one_request_to_a_provider_out_of_reach(corvane_factory, oauth):
    """Eight callers without a sign-in ask for the URLs at the same moment
    while Twitter takes connections and never answers: the program has one
    request to it under way at a time, and every caller gets the URLs (Twitter's
    empty) within the request-token step's bound of 5 s (3 s to connect)."""
    silent = SilentProvider()
    try:
        program = corvane_factory(settings=dict(oauth.settings(), **{
            "Oauth.Twitter.RequestTokenUrl": "https://127.0.0.1:%d/oauth/request_token" % silent.port}))
        callers = 8
        start = threading.Barrier(callers)

        def call(_):
            start.wait()
            began = time.monotonic()
            status, body = get(program, "/api/oauth2/urls")
            return status, json.loads(body)["urls"] if status == 200 else body, time.monotonic() - began

        with concurrent.futures.ThreadPoolExecutor(callers) as pool:
            answers = list(pool.map(call, range(callers)))
        for status, urls, took in answers:
            assert status == 200, urls
            assert urls["twitter"] == "" and urls["google"].startswith(oauth.url(ENDPOINTS["google"]["auth"]))
            assert took < 8, "an answer took %.1f s" % took
        assert silent.most_at_once == 1, "%d requests to the provider at once" % silent.most_at_once
        assert silent.taken < callers, "every caller made a request of its own"
    finally:
        silent.stop()
