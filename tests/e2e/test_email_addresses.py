"""Adding and managing mail addresses end to end: the program signed in at
the cloud stand-in sets up addresses from the autoconfig stand-in's
documents, proves them against a real Dovecot and the aiosmtpd stand-in,
registers them with the cloud and pushes the set-up steps to the browser."""

import http.client
import json
import os
import sqlite3
import ssl
import subprocess
import sys
import urllib.parse

import pytest

from conftest import SUPPORT_DIR, SignedIn, cloud_settings, need_module, push_socket

sys.path.insert(0, SUPPORT_DIR)
from autoconfig_standin import AutoconfigStandin, client_config  # noqa: E402
from oauth_standin import OAuthStandin  # noqa: E402

ADDRESS = "bob@mail.test"
PASSWORD = "bob's password"


class SmtpStandin:
    """tests/support/smtp_standin.py with its certificate from `cert_dir`."""

    def __init__(self, cert_dir, record_dir, *flags):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SUPPORT_DIR, "smtp_standin.py"), "--cert-dir", cert_dir,
             "--record-dir", record_dir, "--port", "0", *flags], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        assert line.startswith("READY "), line
        self.port = int(line.split()[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class MailSetUp:
    def __init__(self, session, cloud, autoconfig, oauth, dovecot, smtp):
        self.session, self.cloud, self.autoconfig, self.oauth = session, cloud, autoconfig, oauth
        self.dovecot, self.smtp = dovecot, smtp

    def serve_domain(self, domain="mail.test", imap_socket="SSL", smtp_socket="STARTTLS", imap_port=None):
        self.autoconfig.set(domain, client_config(("localhost", imap_port or self.dovecot.port, imap_socket),
                                                  ("localhost", self.smtp.port, smtp_socket), domain=domain))

    def db(self):
        return sqlite3.connect(os.path.join(self.session.program.data_dir, "database", "crv_db.sqlite"))

    def settings(self, account_id):
        with self.db() as db:
            db.row_factory = sqlite3.Row
            row = db.execute("SELECT * FROM email_settings WHERE email_account_id = ?", (account_id,)).fetchone()
            return dict(row) if row else None

    def cloud_servers(self, address):
        return [s for s in self.cloud.state()["email_servers"] if s["email"] == address]


@pytest.fixture
def mail(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    need_module("aiosmtpd", "python3-aiosmtpd")
    cloud_service.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD,
                                      "first_name": "Alice", "last_name": "Liddell"}]})
    cert_dir = cloud_service.cert_dir
    dovecot = dovecot_factory("--user", "%s:%s" % (ADDRESS, PASSWORD))
    smtp = SmtpStandin(cert_dir, str(tmp_path / "smtp-records"), "--user", "%s:%s" % (ADDRESS, PASSWORD))
    bundle = str(tmp_path / "ca-bundle.pem")
    with open(bundle, "w") as out:
        for ca in (cloud_service.ca_file, dovecot.ca_file):
            with open(ca) as f:
                out.write(f.read())
    with AutoconfigStandin(cert_dir) as autoconfig, OAuthStandin(cert_dir) as oauth:
        settings = dict(cloud_settings(cloud_service), **oauth.settings())
        settings.update({"TLS.CaFile": bundle, "ThunderbirdAutoconfigUrl": autoconfig.url})
        program = corvane_factory(settings=settings)
        session = SignedIn(program, cloud_service)
        status, reply = session.sign_in()
        assert status == 200, reply
        try:
            yield MailSetUp(session, cloud_service, autoconfig, oauth, dovecot, smtp)
        finally:
            smtp.stop()


def setup_frames(ws, n=3):
    """The next n "EMAIL_SETUP_MANUAL" events' data, other frames skipped."""
    out = []
    while len(out) < n:
        frame = json.loads(ws.recv())
        if isinstance(frame, dict) and frame.get("type") == "EMAIL_SETUP_MANUAL":
            out.append(frame["data"])
    return out


def steps(frames):
    return [(f["step"], f["success"]) for f in frames]


def test_a_password_address_is_set_up_and_managed(mail):
    s = mail.session
    mail.serve_domain()
    ws = push_socket(s.program, s.token, timeout=10)
    try:
        # A wrong password: the address is registered and stored, the set-up says why it failed.
        status, reply = s.json("POST", "/api/email_addresses",
                               {"email": ADDRESS, "password": "wrong", "personal": "Bob"})
        assert status == 203, reply
        assert reply["error"] == {"error": "autoconfigure_error",
                                  "error_description": reply["error"]["error_description"]}
        assert reply["error"]["error_description"].startswith("We had an issue setting up your email account.")
        assert steps(setup_frames(ws)) == [("authentication", True), ("auto-configure", True), ("completed", False)]
        account = reply["email_address"]["id"]
        assert reply["email_address"]["email_account_email"] == ADDRESS
        assert reply["email_address"]["is_authenticated"] == 0
        assert [e["address"] for e in mail.cloud.state()["emails"] if e["address"] == ADDRESS] == [ADDRESS]
        row = mail.settings(account)
        assert row["is_authenticated"] == 0 and row["incoming_server_host"] == "localhost"
        assert PASSWORD not in json.dumps(row) and "wrong" not in row["incoming_password"]

        # The right password on the stored address: both servers accept it.
        status, reply = s.json("POST", "/api/email_addresses",
                               {"email": ADDRESS, "password": PASSWORD, "email_account_id": str(account)})
        assert status == 201, reply
        assert reply["email_address"]["is_authenticated"] == 1
        assert steps(setup_frames(ws)) == [("authentication", True), ("auto-configure", True), ("completed", True)]
        row = mail.settings(account)
        assert (row["is_authenticated"], row["incoming_security_type"], row["outgoing_security_type"]) == \
            (1, "SSL", "STARTTLS")
        assert (row["incoming_server_port"], row["outgoing_server_port"]) == (mail.dovecot.port, mail.smtp.port)
        servers = mail.cloud_servers(ADDRESS)
        assert sorted(x["server_type"] for x in servers) == ["imap", "smtp"]
        assert {x["id"] for x in servers} == {row["crv_incoming_id"], row["crv_outgoing_id"]}

        # Configured again: the cloud's records are updated, never made twice.
        status, _ = s.json("POST", "/api/email_addresses",
                           {"email": ADDRESS, "password": PASSWORD, "email_account_id": str(account)})
        assert status == 201
        setup_frames(ws)
        assert len(mail.cloud_servers(ADDRESS)) == 2
    finally:
        ws.close()

    # Manual settings: the user's own choice of security is kept.
    form = {"incoming_username": ADDRESS, "incoming_server_type": "imap", "incoming_server_host": "localhost",
            "incoming_server_port": str(mail.dovecot.plain_port), "incoming_security_type": "plain",
            "outgoing_username": ADDRESS, "outgoing_server_type": "smtp", "outgoing_server_host": "localhost",
            "outgoing_server_port": str(mail.smtp.port), "outgoing_security_type": "STARTTLS",
            "personal": "Bob B"}
    status, reply = s.json("PUT", "/api/email_addresses/%d" % account, form)
    assert (status, reply) == (201, None)
    status, reply = s.json("GET", "/api/email_addresses/%d" % account)
    assert status == 200
    view = reply["email_address"]
    assert view["email_account_personal_string"] == "Bob B"
    assert view["settings"]["incoming_security_type"] == "plain"
    assert view["settings"]["incoming_server_port"] == mail.dovecot.plain_port
    assert "incoming_password" not in view["settings"]
    status, reply = s.json("PUT", "/api/email_addresses/%d" % account, dict(form, incoming_password="nope"))
    assert status == 203 and reply["error"] == "authentication"
    assert mail.settings(account)["is_authenticated"] == 0
    status, reply = s.json("PUT", "/api/email_addresses/%d" % account, dict(form, incoming_server_port="x"))
    assert status == 401 and "IncomingServerPort Can not be empty" in reply["error_description"]

    # Listing, enabling, checking, the primary address, deleting.
    status, reply = s.json("GET", "/api/email_addresses")
    assert status == 200
    listed = {a["email_account_email"]: a for a in reply["email_addresses"]}
    assert listed[ADDRESS]["email_account_is_primary"] == 0 and listed[SignedIn.EMAIL]["email_account_is_primary"] == 1
    first = reply["email_addresses"][0]
    assert first["email_account_email"] == SignedIn.EMAIL
    assert s.json("PUT", "/api/email_addresses/%d/enable" % account, {"enable": "0"})[0] == 204
    assert s.json("PUT", "/api/email_addresses/%d/enable" % account, {"enable": "2"})[0] == 401
    assert s.json("PUT", "/api/email_addresses/%d/enable" % first["id"], {"enable": "0"})[0] == 403
    status, reply = s.json("GET", "/api/email_addresses/check_mail?email_account_id=%d" % account)
    assert (status, reply) == (201, "done")
    assert s.json("GET", "/api/email_addresses/check_mail?email_account_id=0")[0] == 401
    assert s.json("DELETE", "/api/email_addresses/%d" % first["id"])[0] == 403
    status, reply = s.json("POST", "/api/email_addresses/%d/make_primary" % account)
    assert (status, reply) == (200, True)
    status, reply = s.json("GET", "/api/email_addresses")
    assert [a["email_account_is_primary"] for a in reply["email_addresses"]][:1] == [1]
    assert reply["email_addresses"][0]["email_account_email"] == ADDRESS
    assert s.json("PUT", "/api/email_addresses/%d/make_primary" % first["id"])[0] == 200
    status, _, body = s.request("DELETE", "/api/email_addresses/%d" % account)
    assert (status, body) == (204, b"")
    assert mail.settings(account) is None
    assert not [e for e in mail.cloud.state()["emails"] if e["address"] == ADDRESS]
    # Nobody signed in: the group is closed.
    assert s.request("GET", "/api/email_addresses", token=False, cookie=False)[0] in (401, 403)


def test_a_hostile_autoconfig_document_changes_no_tls_setting(mail):
    s = mail.session
    # The document asks for no TLS and names the plain port of a server it does not own.
    mail.serve_domain(imap_socket="plain", smtp_socket="plain", imap_port=mail.dovecot.plain_port)
    status, reply = s.json("POST", "/api/email_addresses", {"email": ADDRESS, "password": PASSWORD})
    assert status == 203, reply
    row = mail.settings(reply["email_address"]["id"])
    assert (row["incoming_security_type"], row["outgoing_security_type"]) == ("SSL", "SSL")
    assert row["is_authenticated"] == 0
    # A domain that is no host name is never looked up.
    before = len(mail.autoconfig.requests())
    status, reply = s.json("POST", "/api/email_addresses", {"email": "x@evil.test/../v1.1/mail.test", "password": "p"})
    assert status == 401, reply
    assert len(mail.autoconfig.requests()) == before


def oauth_code(mail, provider_key="google"):
    """A code and state for Google as the browser would bring them back."""
    status, _, body = mail.session.program.request("GET", "/api/oauth2/urls")
    assert status == 200
    url = urllib.parse.urlsplit(json.loads(body)["urls"][provider_key])
    conn = http.client.HTTPSConnection(url.hostname, url.port,
                                       context=ssl.create_default_context(cafile=mail.oauth.ca_file))
    try:
        conn.request("GET", url.path + "?" + url.query)
        answer = conn.getresponse()
        assert answer.status == 302
        back = urllib.parse.parse_qs(urllib.parse.urlsplit(answer.getheader("Location")).query)
    finally:
        conn.close()
    return back["code"][0], back["state"][0]


def test_an_oauth_address_is_added_from_the_code(mail):
    s = mail.session
    mail.autoconfig.set("gmail.com", client_config(("imap.gmail.test", 993, "SSL"), ("smtp.gmail.test", 465, "SSL"),
                                                   domain="gmail.com"))
    code, state = oauth_code(mail)
    status, reply = s.json("POST", "/api/email_addresses",
                           {"oauth_code": code, "oauth_service": "google", "oauth_state": state})
    assert status == 201, reply
    view = reply["email_address"]
    assert view["email_account_email"] == "ada@gmail.test"
    assert (view["is_authenticated"], view["oauth_service_provider"]) == (1, "google")
    row = mail.settings(view["id"])
    assert row["use_oauth"] == 1 and row["access_token"] and row["incoming_password"] == ""
    assert (row["incoming_server_host"], row["outgoing_server_port"]) == ("imap.gmail.test", 587)
    assert sorted(x["server_type"] for x in mail.cloud_servers("ada@gmail.test")) == ["imap", "smtp"]
    # A code is good once.
    status, reply = s.json("POST", "/api/email_addresses",
                           {"oauth_code": code, "oauth_service": "google", "oauth_state": state})
    assert status == 401 and reply["error"] == "oauth"


def test_mail_server_records_pass_through_to_the_cloud(mail):
    s = mail.session
    record = {"email": SignedIn.EMAIL, "server_type": "imap", "hostname": "imap.example.com", "port": "993",
              "username": SignedIn.EMAIL, "ssl_level": "SSL"}
    status, reply = s.json("POST", "/api/email_servers", dict(record, port=""))
    assert status == 401 and reply["error_description"] == "Port Can not be empty"
    status, reply = s.json("POST", "/api/email_servers", dict(record, email="nope"))
    assert status == 401 and "Email Must be a valid email address" in reply["error_description"]
    status, reply = s.json("POST", "/api/email_servers", record)
    assert status == 201, reply
    created = reply["email_server"]
    assert (created["hostname"], created["port"]) == ("imap.example.com", 993)
    status, reply = s.json("GET", "/api/email_servers/%d" % created["id"])
    assert status == 200 and reply["email_server"]["id"] == created["id"]
    status, _, body = s.request("PUT", "/api/email_servers/%d" % created["id"], dict(record, hostname="imap2.example.com"))
    assert (status, body) == (204, b"")
    status, reply = s.json("GET", "/api/email_servers")
    assert status == 200 and [x["hostname"] for x in reply["email_servers"]] == ["imap2.example.com"]
    status, _, body = s.request("DELETE", "/api/email_servers/%d" % created["id"])
    assert (status, body) == (204, b"")
    assert s.json("GET", "/api/email_servers/%d" % created["id"])[0] == 404
