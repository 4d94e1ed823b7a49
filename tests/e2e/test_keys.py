"""The key endpoints (/api/keys) of the real program, signed in through the API
against the cloud stand-in, with the real OpenPGP tool and GnuPG: generation
with its push events, key file uploads, the cloud pass-through, sync and the
download of the cloud's private key, the passphrase change and the export,
and the rule that the "password" pair never leaves the machine or changes
its protection.

Keys made here are RSA-4096 (the program's only size); the uploads use the
fixture keys (tests/support/keys) and keys GnuPG makes."""

import json
import os
import re
import sqlite3
import uuid
from pathlib import Path

import pytest
from conftest import need_module, push_socket
# gpg: the GnuPG fixture of the tool's suite (a home of the test's own).
from test_netpgp_tool import ALICE, BOB, FIXTURE_PASS, Tool, gpg, make_tool  # noqa: F401
from test_sign_in import wait_until

GENERATED_PASS = "generated pass 1"
NEW_PASS = "a new passphrase 2"
GENERATION_STEPS = ["generate", "storing", "uploading", "completed"]


# ---- helpers ---------------------------------------------------------------------

@pytest.fixture(autouse=True)
def patient(signed_in):
    """RSA-4096 generation (also of the "password" pair, in the background)
    may take long on a busy machine; the key ring serialises the steps."""
    signed_in.program.timeout = 300


def db_rows(program, sql, args=()):
    path = os.path.join(program.data_dir, "database", "crv_db.sqlite")
    with sqlite3.connect(path) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute(sql, args)]


def key_rows(session, purpose="email"):
    """The user's key rows of that purpose, oldest first."""
    return db_rows(session.program, "SELECT id, key_id, key_type, purpose, is_active, server_key_id, content "
                   "FROM pgp_key WHERE pgp_key_crv_user_id = ? AND purpose = ? ORDER BY id",
                   (session.crv_id, purpose))


def active_ids(session):
    """(ActivePublicKeyId, ActivePrivateKeyId) of the user record."""
    [row] = db_rows(session.program, "SELECT active_public_key_id, active_private_key_id FROM crv_user "
                    "WHERE crv_id = ?", (session.crv_id,))
    return row["active_public_key_id"], row["active_private_key_id"]


def pair_of(session, key_id):
    """{"public": row id, "private": row id} of the active rows of that key."""
    return {r["key_type"]: r["id"] for r in key_rows(session) if r["key_id"] == key_id and r["is_active"]}


def cloud_keys(session, **match):
    return [k for k in session.cloud.state()["keys"] if all(k[f] == v for f, v in match.items())]


def cloud_calls(session, method, path):
    return [r for r in session.cloud.requests()
            if r["method"] == method and r["path"].split("?")[0].replace("//", "/") == path]


def multipart(fields, files):
    """(body, content type) of a multipart/form-data form."""
    boundary = uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(b'--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                     % (boundary.encode(), name.encode(), value.encode()))
    for name, data in files.items():
        parts.append(b'--%s\r\nContent-Disposition: form-data; name="%s"; filename="key.asc"\r\n'
                     b"Content-Type: application/octet-stream\r\n\r\n%s\r\n" % (boundary.encode(), name.encode(), data))
    parts.append(b"--%s--\r\n" % boundary.encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


def upload(session, data=None, passphrase=None):
    """POST /api/keys with the file "pgp_file" (none when data is None)."""
    body, ctype = multipart({"passphrase": passphrase} if passphrase is not None else {},
                            {"pgp_file": data} if data is not None else {})
    headers = {"Content-Type": ctype, "Authorization": "Bearer " + session.token}
    status, _, reply = session.program.request("POST", "/api/keys", body, headers)
    return status, (json.loads(reply) if reply else None)


def ring(session, tmp_path):
    """The OpenPGP tool on the program's own key ring."""
    work = tmp_path / ("tool-%s" % uuid.uuid4().hex[:8])
    work.mkdir()
    return Tool(Path(session.program.home) / ".netpgp", work)


def fixture_text(key):
    return Path(key["file"]).read_bytes()


# ---- generation ----------------------------------------------------------------------

def generation_frames(ws):
    """The "PGPKEY_GENERATING" payloads pushed for one generation, in order."""
    frames = []
    while len(frames) < len(GENERATION_STEPS):
        frame = json.loads(ws.recv())
        if isinstance(frame, dict) and frame.get("type") == "PGPKEY_GENERATING":
            frames.append(frame["data"])
    return frames


def test_generation_reports_each_step_replaces_the_pair_and_survives_a_refused_upload(signed_in, tmp_path, gpg):
    websocket = need_module("websocket", "python3-websocket")
    ws = push_socket(signed_in.program, timeout=60, cookie=signed_in.cookie)
    try:
        status, first = signed_in.json("POST", "/api/keys/generate", {"passphrase": GENERATED_PASS})
        assert status == 201, first
        assert generation_frames(ws) == [{"step": s, "success": True} for s in GENERATION_STEPS]
        key_id = first["key"]["key_id"]
        assert list(first["key"]) == ["content", "fingerprint", "key_id"]
        assert "BEGIN PGP PUBLIC KEY BLOCK" in first["key"]["content"]
        pair = pair_of(signed_in, key_id)
        assert active_ids(signed_in) == (pair["public"], pair["private"])
        [published] = cloud_keys(signed_in, key_id=key_id)
        assert (published["key_type"], published["purpose"], published["content"]) == (
            "public", "email", first["key"]["content"])
        assert [r["server_key_id"] for r in key_rows(signed_in) if r["id"] == pair["public"]] == [published["id"]]

        # A second generation whose upload the cloud refuses: the new pair is
        # stored and in use all the same, the first one inactive.
        signed_in.cloud.force(path="/keys", method="POST", status=422,
                              body='{"error":"validation_error","error_description":"refused"}')
        status, refused = signed_in.json("POST", "/api/keys/generate", {"passphrase": GENERATED_PASS})
        assert (status, refused) == (422, {"error": "validation_error", "error_description": "refused"})
        assert generation_frames(ws) == [{"step": s, "success": True} for s in GENERATION_STEPS]
    finally:
        ws.close()
    rows = key_rows(signed_in)
    second = next(r["key_id"] for r in rows if r["key_id"] != key_id)
    new_pair = pair_of(signed_in, second)
    assert sorted(new_pair) == ["private", "public"]
    assert pair_of(signed_in, key_id) == {}, "the first pair is inactive"
    assert active_ids(signed_in) == (new_pair["public"], new_pair["private"])
    status, public = signed_in.json("GET", "/api/keys/public_key")
    assert (status, public["key"]["key_id"]) == (200, second)
    assert cloud_keys(signed_in, key_id=second) == []

    # GnuPG writes to the generated key and reads what it signs.
    tool = ring(signed_in, tmp_path)
    gpg.run("--import", tool.path("generated.asc", public["key"]["content"]))
    plain = tool.path("plain.txt", "to the generated key\n")
    message = tool.path("from-gpg.asc", "")
    gpg.run("--armor", "--output", message, "--recipient", second, "--encrypt", plain)
    _, out = tool.decrypt(message, GENERATED_PASS)
    assert out == b"to the generated key\n"
    _, signature = tool.sign("signed here\n", second, detach=False, passphrase=GENERATED_PASS)
    assert b"Good signature" in gpg.run("--verify", signature).stderr


# ---- key file uploads ------------------------------------------------------------------

def test_key_file_uploads(signed_in, tmp_path, gpg):
    uid, gpg_pass = "Gee Pee <gpg@example.org>", "gpg pass"
    fpr = gpg.new_key(uid, gpg_pass)
    gpg_secret = gpg.run("--armor", "--export-secret-keys", fpr, passphrase=gpg_pass).stdout
    own = make_tool(tmp_path, "own")  # a ring of the test's own, to export public halves
    own.import_secret(BOB)
    own.import_secret(ALICE)

    refused = [
        ("no file", None, None, 400, {"error": "upload", "error_description": "Pgp key file is missing."}),
        ("garbage", b"hello, not a key\n", None, 400,
         {"error": "upload", "error_description": "Not a valid PGP file."}),
        ("no passphrase", gpg_secret, "", 401,
         {"error": "validation_error", "error_description": "Passphrase Can not be empty"}),
    ]
    for name, data, passphrase, status, answer in refused:
        assert upload(signed_in, data, passphrase) == (status, answer), name
    status, answer = upload(signed_in, gpg_secret, "wrong pass")
    assert (status, answer["error"], answer["bad_passphrase"]) == (400, "netpgp", True), answer
    assert answer["error_description"].lower().startswith("bad passphrase."), answer
    assert key_rows(signed_in) == []

    # GnuPG's key, with its passphrase: the user's pair, published.
    status, answer = upload(signed_in, gpg_secret, gpg_pass)
    assert (status, answer) == (201, {"key": {"key_id": fpr[-16:], "fingerprint": fpr}})
    pair = pair_of(signed_in, fpr[-16:])
    assert active_ids(signed_in) == (pair["public"], pair["private"])
    assert [k["key_type"] for k in cloud_keys(signed_in, key_id=fpr[-16:])] == ["public"]
    # ... which decrypts what GnuPG writes to it, through the tool.
    tool = ring(signed_in, tmp_path)
    plain = tool.path("plain.txt", "from gpg\n")
    message = tool.path("to-uploaded.asc", "")
    gpg.run("--armor", "--output", message, "--recipient", fpr, "--encrypt", plain)
    assert tool.decrypt(message, gpg_pass)[1] == b"from gpg\n"

    assert upload(signed_in, gpg_secret, gpg_pass) == (
        400, {"error": "netpgp", "error_description": "Private key already exists in Keychain"})
    # Its public half: the key ring takes it again, the key table refuses it.
    assert upload(signed_in, gpg.run("--armor", "--export", fpr).stdout) == (
        400, {"error": "netpgp", "error_description": "Public key already exists in Keychain"})

    # A public key file: the user's new public key; the private row stays.
    status, answer = upload(signed_in, own.export(BOB["id"]).read_bytes())
    assert status == 201 and answer["key"]["key_id"] == BOB["id"], (status, answer)
    assert active_ids(signed_in)[0] == pair_of(signed_in, BOB["id"])["public"]

    # A file with both blocks takes the private path.
    both = fixture_text(ALICE) + own.export(ALICE["id"]).read_bytes()
    status, answer = upload(signed_in, both, FIXTURE_PASS)
    assert (status, answer) == (201, {"key": {"key_id": ALICE["id"], "fingerprint": ALICE["fpr"]}})
    alice = pair_of(signed_in, ALICE["id"])
    assert active_ids(signed_in) == (alice["public"], alice["private"])
    assert [r for r in key_rows(signed_in) if r["is_active"] and r["key_id"] != ALICE["id"]] == []


# ---- the cloud pass-through -----------------------------------------------------------

def test_pass_through_routes_and_the_literal_routes_beside_id(signed_in):
    assert signed_in.json("GET", "/api/keys/private_key/exists") == (200, {"exists": False})
    assert signed_in.request("DELETE", "/api/keys/private_key")[::2] == (404, b"")
    status, answer = signed_in.json("GET", "/api/keys/private_key")
    assert (status, answer) == (404, {"error": "Api Error", "error_description": "404 page not found"})

    assert upload(signed_in, fixture_text(ALICE), FIXTURE_PASS)[0] == 201
    [public] = cloud_keys(signed_in, key_id=ALICE["id"])
    status, listed = signed_in.json("GET", "/api/keys?purpose=email")
    assert (status, [k["id"] for k in listed["keys"]]) == (200, [public["id"]])
    status, one = signed_in.json("GET", "/api/keys/%d" % public["id"])
    assert (status, one["key"]["key_id"], one["key"]["content"]) == (200, ALICE["id"], public["content"])
    assert signed_in.json("GET", "/api/keys/abc")[0] == 404
    assert len(cloud_calls(signed_in, "GET", "/keys/0")) == 1

    signed_in.cloud.reset()
    assert signed_in.json("PUT", "/api/keys/%d" % public["id"], {"time_to_live": "60"}) == (
        401, {"error": "validation_error", "error_description": "Content Can not be empty"})
    assert signed_in.cloud.requests() == []
    assert signed_in.request("PUT", "/api/keys/%d" % public["id"],
                             {"content": "new text", "time_to_live": "x"})[::2] == (204, b"")
    [changed] = cloud_keys(signed_in, id=public["id"])
    assert (changed["content"], changed["time_to_live"]) == ("new text", 0)

    # Each literal route reaches its own handler, never the one of ":id".
    signed_in.cloud.reset()
    literal = [("GET", "/api/keys/public_key", 200), ("GET", "/api/keys/inactive_keys", 200),
               ("GET", "/api/keys/sign_message", 200), ("GET", "/api/keys/sync", 200),
               ("GET", "/api/keys/change_passphrase", 401)]
    for method, path, status in literal:
        assert signed_in.request(method, path)[0] == status, path
    assert [r["path"] for r in signed_in.cloud.requests() if re.search(r"/keys/\d", r["path"])] == []
    status, counts = signed_in.json("GET", "/api/keys/sign_message")
    assert (status, [c["total"] for c in counts]) == (200, [0]), counts

    # The cloud's private key: read, then removed.
    private = signed_in.cloud.seed({"accounts": [{"email": signed_in.EMAIL, "keys": [
        {"key_type": "private", "key_id": ALICE["id"], "content": "armoured", "purpose": "email"}]}]})
    assert private["accounts"][0]["id"] == signed_in.crv_id
    status, answer = signed_in.json("GET", "/api/keys/private_key")
    assert (status, answer["key"]["key_type"]) == (200, "private")
    assert signed_in.json("GET", "/api/keys/private_key/exists") == (200, {"exists": True})
    assert signed_in.request("DELETE", "/api/keys/private_key")[::2] == (204, b"")
    assert cloud_keys(signed_in, key_type="private") == []
    assert signed_in.request("DELETE", "/api/keys/%d" % public["id"])[::2] == (204, b"")
    assert cloud_keys(signed_in) == []


# ---- sync and the download of the cloud's private key ---------------------------------

def test_sync_and_the_download_of_the_clouds_private_key(signed_in):
    form = {"passphrase": FIXTURE_PASS}
    assert signed_in.request("POST", "/api/keys/download_private_key", form)[::2] == (406, b"")
    assert signed_in.json("PUT", "/api/keys/sync") == (200, {"success": True, "new_private_key": False})

    signed_in.cloud.seed({"accounts": [{"email": signed_in.EMAIL, "keys": [
        {"key_type": "private", "key_id": ALICE["id"], "content": fixture_text(ALICE).decode(), "purpose": "email"}]}]})
    [cloud_private] = cloud_keys(signed_in, key_type="private")
    assert signed_in.json("GET", "/api/keys/sync") == (200, {"success": True, "new_private_key": True})
    status, answer = signed_in.json("POST", "/api/keys/download_private_key", {"passphrase": "wrong"})
    assert (status, answer["error"], "bad_passphrase" in answer) == (401, "netpgp", False), answer

    assert signed_in.json("POST", "/api/keys/download_private_key", form) == (200, {"success": True})
    [row] = [r for r in key_rows(signed_in) if r["key_type"] == "private"]
    assert (row["key_id"], row["server_key_id"], row["is_active"]) == (ALICE["id"], cloud_private["id"], 1)
    assert active_ids(signed_in)[1] == row["id"]
    assert signed_in.request("POST", "/api/keys/download_private_key", form)[::2] == (406, b"")
    assert signed_in.json("PUT", "/api/keys/sync") == (200, {"success": True, "new_private_key": False})

    signed_in.cloud.force(path="/keys", method="GET", status=500, body="not json")
    assert signed_in.json("GET", "/api/keys/sync") == (
        500, {"error": "Api Error", "error_description": "500 Internal server error"})


# ---- passphrase change and export -------------------------------------------------------

def test_passphrase_change_then_export_carries_the_new_protection(signed_in, gpg):
    change = "/api/keys/change_passphrase"
    assert signed_in.json("PUT", change, {"old_passphrase": FIXTURE_PASS, "new_passphrase": NEW_PASS}) == (
        403, {"error": "netpgp", "error_description": "No active private key exist", "no_privateKey": True})
    assert signed_in.request("POST", "/api/keys/export_private_key", {"passphrase": FIXTURE_PASS})[::2] == (404, b"")

    assert upload(signed_in, fixture_text(ALICE), FIXTURE_PASS)[0] == 201
    [before] = [r["content"] for r in key_rows(signed_in) if r["key_type"] == "private"]
    assert signed_in.json("PUT", change, {"old_passphrase": "wrong", "new_passphrase": NEW_PASS}) == (401, False)
    assert signed_in.json("GET", change + "?old_passphrase=" + FIXTURE_PASS.replace("-", "%2D")
                          + "&new_passphrase=" + NEW_PASS.replace(" ", "+")) == (200, True)
    [after] = [r["content"] for r in key_rows(signed_in) if r["key_type"] == "private"]
    assert after != before and "BEGIN PGP PRIVATE KEY BLOCK" in after

    export = "/api/keys/export_private_key"
    status, answer = signed_in.json("POST", export, {"passphrase": FIXTURE_PASS})
    assert (status, answer["error"]) == (401, "netpgp")
    status, headers, body = signed_in.request("POST", export, {"passphrase": NEW_PASS})
    assert status == 200
    assert {h: headers.get(h) for h in ("content-type", "content-description", "content-disposition", "expires",
                                        "cache-control", "pragma", "content-length")} == {
        "content-type": "text/plain;charset=UTF-8", "content-description": "File Transfer",
        "content-disposition": "attachment; filename=pgp.private.key.asc", "expires": "0",
        "cache-control": "must-revalidate", "pragma": "public", "content-length": str(len(body))}
    assert body.startswith(b"-----BEGIN PGP PRIVATE KEY BLOCK-----")

    # GnuPG takes the file; the key in it opens with the new passphrase only.
    folder = Path(gpg.env["GNUPGHOME"])
    (folder / "exported.asc").write_bytes(body)
    (folder / "plain.txt").write_text("for the exported key\n")
    gpg.run("--import", folder / "exported.asc")
    gpg.run("--armor", "--output", folder / "msg.asc", "--recipient", ALICE["fpr"], "--encrypt", folder / "plain.txt")
    assert gpg.run("--decrypt", folder / "msg.asc", passphrase=FIXTURE_PASS, check=False).returncode != 0
    assert gpg.run("--decrypt", folder / "msg.asc", passphrase=NEW_PASS).stdout == b"for the exported key\n"


# ---- the "password" pair --------------------------------------------------------------

def test_the_password_pair_is_never_exported_rekeyed_or_uploaded(signed_in, tmp_path):
    assert upload(signed_in, fixture_text(ALICE), FIXTURE_PASS)[0] == 201
    # Remembering the passphrase (after the upload's answer) makes the pair.
    assert wait_until(lambda: len(key_rows(signed_in, "password")) == 2, 300), "the password pair"
    rows = key_rows(signed_in, "password")
    password_key = rows[0]["key_id"]
    tool = ring(signed_in, tmp_path)

    assert signed_in.json("PUT", "/api/keys/change_passphrase",
                          {"old_passphrase": FIXTURE_PASS, "new_passphrase": NEW_PASS}) == (200, True)
    # The pair still opens with its empty passphrase; the mail key with the new one.
    tool.export(password_key, secret=True, passphrase="")
    tool.export(ALICE["id"], secret=True, passphrase=NEW_PASS)

    status, _, body = signed_in.request("POST", "/api/keys/export_private_key", {"passphrase": NEW_PASS})
    assert status == 200
    assert tool.ok("--import-secret-key", "--passphrase-fd", "<pw0>", tool.path("out.asc", body),
                   secrets=[NEW_PASS]).out.count(ALICE["id"]) >= 1

    assert signed_in.json("POST", "/api/keys/upload_private_key") == (202, {"submitted": 1})
    assert signed_in.json("POST", "/api/keys/upload_public_key", {"secret_key": password_key})[0] == 404
    assert signed_in.request("PUT", "/api/keys/store_secret_key",
                             {"key_id": password_key, "passphrase": "x"})[0] == 404
    uploaded = [json.loads(r["body"])["key_id"] for r in cloud_calls(signed_in, "POST", "/keys")]
    assert password_key not in uploaded and ALICE["id"] in uploaded
    assert cloud_keys(signed_in, purpose="password") == []
