"""Sign-in and the account endpoints through the real program and the cloud
stand-in: the reply and the one stored sign-in, the background work that
follows, sign-out, and no secret in any log."""

import glob
import hashlib
import json
import os
import re
import sqlite3
import time

from conftest import SignedIn, app_proof


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def client_tokens(program):
    with sqlite3.connect(os.path.join(program.data_dir, "database", "crv_db.sqlite")) as db:
        return [row[0] for row in db.execute("SELECT client_token FROM oauth_access_tokens ORDER BY id")]


def program_log(program):
    """The log files and the program's own output, as one text."""
    text = program.output()
    for name in sorted(glob.glob(os.path.join(program.data_dir, "log", "*"))):
        with open(name, errors="replace") as f:
            text += f.read()
    return text


def wait_until(condition, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def test_password_sign_in_answers_the_tokens_and_keeps_one_sign_in(signed_in):
    reply = signed_in.reply
    assert list(reply) == ["account", "access_token", "token_type", "expires_in", "refresh_token", "created_at"]
    assert len(reply["access_token"]) == 64 and len(reply["refresh_token"]) == 64
    assert reply["account"]["primary_email_address"] == SignedIn.EMAIL
    assert client_tokens(signed_in.program) == [signed_in.token]
    assert signed_in.cookie

    grant = [r for r in signed_in.cloud.requests() if r["path"] == "/oauth/token"][0]
    assert "password=" + digest(SignedIn.PASSWORD) in grant["body"]
    assert "correct" not in grant["body"]

    status, summary = signed_in.json("GET", "/api/accounts")
    assert status == 200
    assert summary["account"]["id"] == signed_in.crv_id
    # Another browser proves itself by the token alone.
    status, _ = signed_in.json("GET", "/api/account/settings", cookie=False)
    assert status == 200


def test_the_background_work_of_the_user_starts(signed_in):
    # The mail fetch queued by the sign-in reaches its worker; the contact
    # re-import reaches the cloud.
    polled = re.compile(r"Polling emails for user +%d " % signed_in.crv_id)
    assert wait_until(lambda: polled.search(program_log(signed_in.program)), 30), program_log(signed_in.program)
    assert "Fetching all emails just after login" in program_log(signed_in.program)


def test_sign_out_refuses_the_old_token_at_once(signed_in):
    status, _, body = signed_in.request("DELETE", "/api/account/logout")
    assert (status, body) == (204, b"")
    for cookie in (True, False):
        status, _, body = signed_in.request("GET", "/api/account/settings", cookie=cookie)
        assert status == 401, body
    assert client_tokens(signed_in.program) == []


def test_no_log_record_carries_a_password_digest_or_token(signed_in):
    new_password = "a new password 4 alice"
    seen_tokens = set()

    def note_tokens():
        state = signed_in.cloud.state()
        seen_tokens.update(t["access_token"] for t in state["tokens"])
        seen_tokens.update(t["refresh_token"] for t in state["refresh_tokens"])
        seen_tokens.update(t for t in (signed_in.token, signed_in.refresh_token) if t)

    note_tokens()
    status, _, _ = signed_in.request("PUT", "/api/account/password",
                                     {"old_password": SignedIn.PASSWORD, "new_password": new_password})
    assert status == 204
    status, _, _ = signed_in.request("PUT", "/api/account/settings",
                                     {"name": "remember_passphrase", "value": "60", "passphrase": "pass phrase"})
    assert status == 204
    status, _, body = signed_in.request(
        "POST", "/api/oauth/token?" + app_proof(), {"grant_type": "refresh_token",
                                                    "refresh_token": signed_in.refresh_token}, token=False)
    assert status == 200, body
    seen_tokens.update(json.loads(body)[k] for k in ("access_token", "refresh_token"))
    note_tokens()
    status, reply = signed_in.sign_in(password=new_password)
    assert status == 200, reply
    note_tokens()
    status, _, _ = signed_in.request("DELETE", "/api/account/logout")
    assert status == 204

    text = program_log(signed_in.program)
    assert "api success PUT account/password 204" in text
    secrets = {SignedIn.PASSWORD, new_password, digest(SignedIn.PASSWORD), digest(new_password),
               "pass phrase"} | seen_tokens
    for secret in secrets:
        assert secret not in text, "logged: " + secret
