"""The cloud service stand-in itself: start contract, control endpoints,
account flow, every client operation's endpoint, forced answers, other CA."""

import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.parse

import pytest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)

from cloud_standin import CloudStandin, DEFAULT_CLIENT_ID, DEFAULT_CLIENT_SECRET  # noqa: E402

PYTHON = "/usr/bin/python3"


def digest(password):
    return hashlib.sha256(password.encode()).hexdigest()


class Client:
    """Speaks to the stand-in the way the program's client does: raw paths,
    bodies as given, a fresh TLS connection per call."""

    def __init__(self, port, ca_file):
        self.port = port
        self.context = ssl.create_default_context(cafile=ca_file)

    def raw(self, method, path, body=b"", headers=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def call(self, method, path, body=None, token=None, form=None):
        headers = {}
        if form is not None:
            fields = dict(form, client_id=DEFAULT_CLIENT_ID, client_secret=DEFAULT_CLIENT_SECRET)
            data = urllib.parse.urlencode(sorted(fields.items())).encode()
        else:
            data = b"" if body is None else (body if isinstance(body, str) else json.dumps(body)).encode()
            headers["Content-Type"] = "application/json"
            if token is not None:
                headers["Authorization"] = "Bearer " + token
        status, raw = self.raw(method, "/" + path.lstrip("/") if not path.startswith("/") else "/" + path, data,
                               headers)
        return status, (json.loads(raw) if raw else None)


@pytest.fixture
def cloud(tmp_path):
    with CloudStandin(tmp_path / "pki") as standin:
        yield standin


@pytest.fixture
def client(cloud):
    return Client(cloud.port, cloud.ca_file)


def test_command_line_start_and_control_endpoints(tmp_path):
    proc = subprocess.Popen([PYTHON, os.path.join(SUPPORT, "cloud_standin.py"), "--cert-dir", str(tmp_path),
                             "--port", "0", "--client-id", "cid", "--client-secret", "sec"],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("READY ")
        port = int(line.split()[1])
        for name in ("ca.pem", "server.pem", "server.key"):
            assert (tmp_path / name).exists()
        c = Client(port, str(tmp_path / "ca.pem"))
        status, answer = c.raw("POST", "/__standin/seed", json.dumps(
            {"accounts": [{"email": "a@example.com", "password": "pw"}]}).encode())
        assert status == 200
        form = "client_id=cid&client_secret=sec&grant_type=password&password=%s&username=a%%40example.com" % digest("pw")
        status, body = c.raw("POST", "/oauth/token", form.encode())
        assert status == 200 and json.loads(body)["token_type"] == "Bearer"
        status, body = c.raw("GET", "/__standin/requests")
        assert [r["path"] for r in json.loads(body)] == ["/oauth/token"]
        status, body = c.raw("GET", "/__standin/state")
        assert [a["email"] for a in json.loads(body)["accounts"]][-1] == "a@example.com"
        assert c.raw("POST", "/__standin/reset")[0] == 200
        assert json.loads(c.raw("GET", "/__standin/requests")[1]) == []
    finally:
        proc.terminate()
        proc.wait(10)
    assert proc.stdout.read() == ""


def test_sign_up_verify_sign_in_refresh(cloud, client):
    status, user = client.call("POST", "account", {"email": "ann@example.com", "first_name": "Ann",
                                                   "last_name": "Lee", "password": digest("s3cret!!")})
    assert status == 201 and user["status"] == "unverified" and user["crv_user"] is False
    assert user["primary_email_address"] == "ann@example.com"
    assert client.call("POST", "account", {"email": "ann@example.com", "password": digest("x")})[0] == 422

    status, err = client.call("POST", "oauth/token", form={"grant_type": "password", "username": "ann@example.com",
                                                           "password": digest("wrong")})
    assert (status, err["error"]) == (401, "invalid_grant")
    status, grant = client.call("POST", "oauth/token", form={"grant_type": "password", "username": "ANN@example.com",
                                                             "password": digest("s3cret!!")})
    assert status == 200 and grant["expires_in"] > 0 and grant["created_at"] > 0
    token = grant["access_token"]

    assert client.call("PUT", "account/verify", {"code": "000000x"}, token=token)[0] == 422
    code = next(a for a in cloud.state()["accounts"] if a["email"] == "ann@example.com")["verification_code"]
    assert client.call("PUT", "account/verify", {"code": code}, token=token) == (204, None)
    status, account = client.call("GET", "account", "{}", token=token)
    assert status == 200 and account["status"] == "verified" and account["crv_user"] is True

    status, renewed = client.call("POST", "oauth/token", form={"grant_type": "refresh_token",
                                                               "refresh_token": grant["refresh_token"]})
    assert status == 200 and renewed["access_token"] != token
    assert client.call("GET", "account", "{}", token=token)[1]["error"] == "invalid_token"
    assert client.call("GET", "account", "{}", token=renewed["access_token"])[0] == 200
    assert client.call("POST", "oauth/token", form={"grant_type": "refresh_token",
                                                    "refresh_token": grant["refresh_token"]})[0] == 401

    # Wrong client credentials and a form without them.
    status, raw = client.raw("POST", "/oauth/token", b"client_id=x&client_secret=y&grant_type=password")
    assert (status, json.loads(raw)["error"]) == (401, "invalid_client")
    assert client.call("POST", "users/password", form={"user[email]": "ann@example.com"}) == (200, {})
    assert cloud.state()["password_resets"][0]["email"] == "ann@example.com"


SEED = {
    "accounts": [
        {"id": 100, "email": "al@example.com", "password": "pw", "first_name": "Al", "verified": False,
         "verification_code": "424242", "access_token": "tok-al", "refresh_token": "ref-al",
         "keys": [{"key_type": "private", "key_id": "AAAA", "content": "PRIV", "purpose": "email"}]},
        {"id": 101, "email": "bo@example.com", "first_name": "Bo",
         "keys": [{"key_type": "public", "key_id": "BBBB", "content": "PUB", "purpose": "email"}],
         "sites": [{"site_type": "twitter", "profile_url": "https://twitter.com/bo"}]},
        {"id": 102, "email": "cy@example.com", "first_name": "Cy"},
        {"id": 103, "email": "di@example.com", "first_name": "Di"},
    ],
    "contacts": [
        {"owner": 100, "id": 101, "status": "friend", "reverse": "friend"},
        {"owner": 100, "id": 102, "status": "requested", "reverse": "invited"},
        {"owner": 100, "id": 103, "status": "requested", "reverse": "invited"},
    ],
}

# Every operation of the program's cloud client as it sends it: name, method,
# path (formatted with the ids captured so far), body, success status, answer
# kind, and the name under which the answer's id is kept.
OPERATIONS = [
    ("VerifyAccount", "PUT", "account/verify", {"code": "424242"}, 204, None, None),
    ("GetAccountInfo", "GET", "account", "{}", 200, "user", None),
    ("UpdateUser", "PUT", "/account", {"first_name": "Alan", "last_name": "Ode"}, 200, "user", None),
    ("ChangePassword", "PUT", "account/password", {"new": digest("pw2"), "old": digest("pw")}, 204, None, None),
    ("GetEmailAccounts", "GET", "emails", "{}", 200, "list", None),
    ("AddEmailUser", "POST", "emails", {"address": "al2@example.com", "personal": "Al"}, 201, "address", "email"),
    ("AddEmailServer", "POST", "/email_servers", {"email": "al2@example.com", "server_type": "imap",
                                                  "hostname": "imap.example.com", "ssl_level": "ssl",
                                                  "port": 993, "username": "al2"}, 201, "server", "server"),
    ("GetEmailServers", "GET", "/email_servers", "{}", 200, "list", None),
    ("GetEmailServer", "GET", "/email_servers/{server}", "{}", 200, "server", None),
    ("UpdateEmailServer", "PUT", "/email_servers/{server}", {"email": "al2@example.com", "server_type": "smtp",
                                                             "hostname": "smtp.example.com", "ssl_level": "starttls",
                                                             "port": 587, "username": "al2"}, 204, None, None),
    ("DeleteEmailServer", "DELETE", "/email_servers/{server}", "", 204, None, None),
    ("DeleteEmailAccount", "DELETE", "/emails/{email}", "", 204, None, None),
    ("SubmitSocialMediaSite", "POST", "/sites", {"site_type": "linkedin",
                                                 "profile_url": "https://linkedin.com/in/al"}, 201, "site", "site"),
    ("GetSocialMediaSites", "GET", "/sites", "{}", 200, "list", None),
    ("GetSocialMediaSite", "GET", "/sites/{site}", "{}", 200, "site", None),
    ("UpdateSocialMediaSite", "PUT", "/sites/{site}", {"site_type": "linkedin",
                                                       "profile_url": "https://linkedin.com/in/al2"}, 204, None, None),
    ("DeleteSocialMediaSite", "DELETE", "/sites/{site}", "", 204, None, None),
    ("SubmitContacts", "POST", "/contacts", {"contacts": [{"email": "ed@example.com", "first_name": "Ed",
                                                           "last_name": "", "company_name": ""}]}, 202, "submit", None),
    ("SendInvites", "POST", "/invites", {"invites": [{"email": "fay@example.com", "first_name": "Fay",
                                                      "last_name": "", "company_name": ""}]}, 202, "submit", None),
    ("GetFriends", "GET", "/contacts/friends?page=1&per_page=50", "{}", 200, "contacts", None),
    ("GetInvitedContacts", "GET", "/contacts/invited?page=1&per_page=50", "{}", 200, "contacts", None),
    ("GetNotInvitedContacts", "GET", "/contacts/not_invited?page=1&per_page=50", "{}", 200, "contacts", None),
    ("GetContactRequests", "GET", "/contacts/requested?page=1&per_page=50", "{}", 200, "contacts", None),
    ("GetContacts", "GET", "/contacts/friends?page=2&per_page=50", "{}", 200, "list", None),
    ("AcceptInvite", "PUT", "/invites/102/accept", "{}", 204, None, None),
    ("DeclineInvite", "PUT", "/invites/103/decline", "{}", 204, None, None),
    ("BlockInvite", "PUT", "/invites/103/block", "{}", 204, None, None),
    ("GetBlockedContacts", "GET", "/contacts/blocked?page=1&per_page=50", "{}", 200, "contacts", None),
    ("GetContact", "GET", "/contacts/101", "{}", 200, "contact", None),
    ("SetPartialTrustOnContact", "PUT", "contacts/101/trust_partial", "{}", 204, None, None),
    ("SetFullTrustOnContact", "PUT", "contacts/101/trust_full", "{}", 204, None, None),
    ("DeleteContact", "DELETE", "/contacts/102", "{}", 204, None, None),
    ("UploadNewPgpKey", "POST", "/keys", {"key_type": "public", "key_id": "CCCC", "content": "PUB2",
                                          "purpose": "email", "time_to_live": 0}, 201, "key", "key"),
    ("GetPGPKeys", "GET", "keys", {"purpose": "email"}, 200, "list", None),
    ("GetPgpKey", "GET", "keys/{key}", "{}", 200, "key", None),
    ("UpdatePgpKey", "PUT", "/keys/{key}", {"content": "PUB3", "time_to_live": 5}, 204, None, None),
    ("GetPrivatePGPKeys", "GET", "keys/private_key", "{}", 200, "key", None),
    ("PrivateKeyExists", "GET", "keys/private_key/exists", "{}", 200, "exists", None),
    ("DeletePgpKey", "DELETE", "/keys/{key}", "", 204, None, None),
    ("CreateNewUser", "POST", "account", {"email": "gus@example.com", "first_name": "Gus", "last_name": "Ng",
                                          "password": digest("pw")}, 201, "user", None),
    ("ForgotPassword", "POST", "users/password", {"user[email]": "al@example.com"}, 200, "object", None),
    ("NewAccessToken", "POST", "oauth/token", {"grant_type": "password", "username": "al@example.com",
                                               "password": digest("pw2")}, 200, "token", None),
    ("RefreshToken", "POST", "oauth/token", {"grant_type": "refresh_token", "refresh_token": "{refresh}"},
     200, "token", None),
    ("DeleteCrvAccount", "DELETE", "account", "{}", 204, None, None),
]

SHAPES = {
    "user": {"id", "crv_user", "service_id", "avatar_urls", "first_name", "last_name", "company_name", "status",
             "primary_email_address", "emails", "invited_at", "expires_at", "accepted_at", "blocked_at",
             "requested_at", "keys", "invites", "trusted", "trust_level", "mutual_contacts", "verification_links"},
    "contact": {"id", "crv_user", "service_id", "avatar_urls", "first_name", "last_name", "company_name", "status",
                "email", "emails", "invited_at", "expires_at", "requested_at", "blocked_at", "accepted_at", "keys",
                "trusted", "trust_level", "mutual_contacts", "verification_links"},
    "address": {"id", "primary", "address", "personal", "email_servers"},
    "server": {"id", "email", "server_type", "hostname", "ssl_level", "port", "username"},
    "site": {"id", "site_type", "profile_url"},
    "key": {"id", "active", "key_type", "purpose", "key_id", "content", "time_to_live", "uploaded_at"},
    "token": {"access_token", "token_type", "expires_in", "refresh_token", "created_at"},
    "submit": {"submitted"},
    "exists": {"exists"},
}


def test_every_client_operation_is_served(cloud, client):
    assert len(OPERATIONS) == 44
    cloud.seed(SEED)
    ids = {"token": "tok-al", "refresh": "ref-al"}
    for name, method, path, body, success, kind, capture in OPERATIONS:
        path = path.format(**ids)
        if path in ("oauth/token", "users/password"):
            form = {k: v.format(**ids) for k, v in body.items()}
            status, answer = client.call(method, path, form=form)
        elif name == "CreateNewUser":
            status, answer = client.call(method, path, body)
        else:
            status, answer = client.call(method, path, body, token=ids["token"])
        assert status == success, (name, answer)
        if kind is None:
            assert answer is None, name
        elif kind in ("list", "contacts"):
            assert isinstance(answer, list), name
            for entry in answer if kind == "contacts" else []:
                assert set(entry) == SHAPES["contact"], name
        elif kind in SHAPES:
            assert set(answer) == SHAPES[kind], name
        if capture:
            ids[capture] = answer["id"]
        if kind == "token":
            ids["token"], ids["refresh"] = answer["access_token"], answer["refresh_token"]

    state = cloud.state()
    assert 100 not in [a["id"] for a in state["accounts"]]
    assert not [r for r in state["relations"] if 100 in (r["owner"], r["contact"])]
    fay = next(a for a in state["accounts"] if a["email"] == "fay@example.com")
    assert fay["registered"] is False


def test_contact_lists_page_and_records(cloud, client):
    cloud.seed({"accounts": [{"id": 200, "email": "o@example.com", "access_token": "t"}],
                "contacts": [{"owner": 200, "email": "p%d@example.com" % i, "status": "friend"} for i in range(5)]})
    pages = [client.call("GET", "/contacts/friends?page=%d&per_page=2" % p, "{}", token="t")[1] for p in (1, 2, 3, 4)]
    assert [len(p) for p in pages] == [2, 2, 1, 0]
    assert [c["email"] for c in pages[0]] == ["p0@example.com", "p1@example.com"]
    status, support = client.call("GET", "/contacts/2", "{}", token="t")
    assert status == 200 and support["id"] == 2 and support["status"] == "friend"
    assert client.call("GET", "/contacts/999", "{}", token="t")[0] == 404
    assert client.call("GET", "/contacts/friends", "{}", token="nope")[1]["error"] == "invalid_token"
    # A refused profile update answers the "errors" list the client reads.
    status, err = client.call("PUT", "/account", {"email": "not-an-address", "bogus": "x"}, token="t")
    assert status == 422 and err == {"errors": ["Unknown attribute bogus"]}
    status, user = client.call("PUT", "/account", {"avatar": "iVBORw0=", "avatar_filename": "me.png"}, token="t")
    assert status == 200 and user["avatar_urls"]["small"] == 0
    path = urllib.parse.urlsplit(user["avatar_urls"]["original"]).path
    assert client.raw("GET", path) == (200, b"\x89PNG\r")


def test_requests_are_recorded_as_received(cloud, client):
    body = b"\x00{\"purpose\":\"email\"}\xff"
    client.raw("GET", "//keys?x=1", body, {"Authorization": "Bearer abc", "X-Test": "yes"})
    client.raw("DELETE", "//emails/7")
    first, second = cloud.requests()
    assert (first["method"], first["path"]) == ("GET", "//keys?x=1")
    assert first["body"].encode("latin-1") == body
    assert first["headers"]["Authorization"] == "Bearer abc" and first["headers"]["X-Test"] == "yes"
    assert (second["method"], second["path"], second["body"]) == ("DELETE", "//emails/7", "")
    cloud.reset()
    assert cloud.requests() == []


@pytest.mark.parametrize("force, expect", [
    pytest.param({"path": "/account", "status": 500, "body": "boom", "content_type": "text/plain"},
                 (500, b"boom"), id="status-and-body"),
    pytest.param({"path": "/account", "method": "GET", "status": 404, "body": ""}, (404, b""), id="method-match"),
    pytest.param({"path": "/account", "method": "PUT", "status": 418}, (401, None), id="method-mismatch"),
    pytest.param({"path": "/account?a=1", "status": 409}, (401, None), id="query-mismatch"),
    pytest.param({"path": "//account/", "status": 503, "times": 1}, (503, b""), id="path-normalised"),
])
def test_forced_answers(cloud, client, force, expect):
    cloud.force(**force)
    status, raw = client.raw("GET", "/account")
    assert status == expect[0]
    if expect[1] is not None:
        assert raw == expect[1]
    assert len(cloud.requests()) == 1


def test_force_times_delay_and_drop_over_http(cloud, client):
    assert client.raw("POST", "/__standin/force", json.dumps(
        {"path": "/sites", "method": None, "status": 500, "times": 2}).encode())[0] == 200
    assert [client.raw("GET", "//sites")[0] for _ in range(3)] == [500, 500, 401]

    cloud.force(path="/sites", delay=0.4, times=1)
    started = time.monotonic()
    assert client.raw("GET", "//sites")[0] == 401
    assert time.monotonic() - started >= 0.4

    cloud.force(path="/account", status=200, body='{"id": 1, "first_name": "x"}', drop=True)
    with pytest.raises(http.client.IncompleteRead):
        client.raw("GET", "/account")
    cloud.force(path="/emails", drop=True)
    with pytest.raises(http.client.IncompleteRead):
        client.raw("GET", "/emails")


def test_other_ca_is_refused_by_a_client_trusting_the_test_ca(tmp_path):
    with CloudStandin(tmp_path, other_ca=True) as cloud:
        assert cloud.ca_file == str(tmp_path / "ca.pem")
        with pytest.raises(ssl.SSLCertVerificationError):
            Client(cloud.port, cloud.ca_file).raw("GET", "/account")
        assert Client(cloud.port, str(tmp_path / "other" / "ca.pem")).raw("GET", "/account")[0] == 401
        assert cloud.state()["tls_failures"] == 1
        assert cloud.requests() == [
            r for r in cloud.requests() if r["path"] == "/account"] and len(cloud.requests()) == 1
