"""A small mail world for end-to-end tests: the cloud stand-in, a real Dovecot
and the aiosmtpd stand-in for the addresses of MAIL_USERS, and the autoconfig
stand-in describing their domain, all trusted through one CA bundle. Each
program a test starts gets a home of its own, so several users can be signed
in side by side.

    from mail_world import mail_world  # noqa: F401  (the fixture)

    def test_x(mail_world):
        session = mail_world.sign_in("one@mail.test")
        account = mail_world.set_up(session, "one@mail.test")
"""

import json
import os
import sys

import pytest

from conftest import SUPPORT_DIR, SignedIn, cloud_settings, need_module, db, wait_for
from test_email_addresses import SmtpStandin

sys.path.insert(0, SUPPORT_DIR)
from autoconfig_standin import AutoconfigStandin, client_config  # noqa: E402

DOMAIN = "mail.test"
# Every mailbox of the world: address (also the IMAP and SMTP login) and password.
MAIL_USERS = {
    "one@mail.test": "one's mail pass",
    "two@mail.test": "two's mail pass",
    "two.work@mail.test": "two's work pass",
    "idle@mail.test": "idle's mail pass",
    "idle.work@mail.test": "idle's work pass",
    "alice@mail.test": "alice's mail pass",
}




def message(sender, to, subject, date, body="Hello.\r\n", extra=""):
    """A plain RFC 5322 message as bytes."""
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <%s@mail.test>\r\n%s\r\n%s"
            % (sender, to, subject, date, abs(hash((subject, date))), extra, body)).encode()


class MailWorld:
    def __init__(self, tmp_path, corvane_factory, cloud, dovecot, smtp, autoconfig, settings):
        self.tmp_path, self.factory = tmp_path, corvane_factory
        self.cloud, self.dovecot, self.smtp, self.autoconfig = cloud, dovecot, smtp, autoconfig
        self.settings = settings
        self.smtp_records = str(tmp_path / "smtp-records")

    def program(self, name):
        """A program of its own home (tmp_path/home-<name>)."""
        program = self.factory(home=str(self.tmp_path / ("home-" + name)), settings=self.settings)
        program.timeout = 120
        return program

    def sign_in(self, email, program=None):
        """A session signed in as that cloud account (its password is
        SignedIn.PASSWORD), in a program of its own unless one is given."""
        session = SignedIn(program or self.program(email.split("@")[0]), self.cloud)
        status, reply = session.sign_in(email=email)
        assert status == 200, reply
        return session

    def account_id(self, session, address):
        """The local id of the session user's account of that address, once the
        sign-in has stored it."""
        return wait_for(lambda: db(session.program).execute(
            "SELECT id FROM email_account WHERE email_account_email = ? AND email_account_crv_user_id = ?",
            (address, session.crv_id)).fetchone(), what="the account row of " + address)[0]

    def set_up(self, session, address, password=None):
        """The stored account of that address configured from the autoconfig
        stand-in with its password: authenticated, its mail fetched. Its id."""
        account = self.account_id(session, address)
        status, reply = session.json("POST", "/api/email_addresses", {
            "email": address, "password": password or MAIL_USERS[address], "email_account_id": str(account)})
        assert status == 201, reply
        assert reply["email_address"]["is_authenticated"] == 1, reply
        return account

    def sent(self, n):
        """(envelope, message bytes) of the n-th message the SMTP stand-in took."""
        with open(os.path.join(self.smtp_records, "message-%d.json" % n)) as f:
            envelope = json.load(f)
        with open(os.path.join(self.smtp_records, "message-%d.eml" % n), "rb") as f:
            return envelope, f.read()


@pytest.fixture
def mail_world(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    need_module("aiosmtpd", "python3-aiosmtpd")
    logins = [a for address, password in MAIL_USERS.items() for a in ("--user", "%s:%s" % (address, password))]
    dovecot = dovecot_factory(*logins)
    smtp = SmtpStandin(cloud_service.cert_dir, str(tmp_path / "smtp-records"), *logins)
    bundle = tmp_path / "ca-bundle.pem"
    bundle.write_text(open(cloud_service.ca_file).read() + open(dovecot.ca_file).read())
    try:
        with AutoconfigStandin(cloud_service.cert_dir) as autoconfig:
            autoconfig.set(DOMAIN, client_config(("localhost", dovecot.port, "SSL"), ("localhost", smtp.port, "STARTTLS"),
                                                 domain=DOMAIN))
            settings = dict(cloud_settings(cloud_service), ThunderbirdAutoconfigUrl=autoconfig.url)
            settings["TLS.CaFile"] = str(bundle)
            yield MailWorld(tmp_path, corvane_factory, cloud_service, dovecot, smtp, autoconfig, settings)
    finally:
        smtp.stop()
