"""The contact mirror in the real program: with a stored sign-in, the contact
task queues a re-import, the contact worker reads every cloud list from the
cloud stand-in into the local tables, and the changes reach a connected
browser as push frames."""

import json
import os
import sqlite3
import sys
import time

import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cloud_standin import CloudStandin  # noqa: E402
from conftest import push_socket  # noqa: E402

CLOUD_TOKEN = "e2e-cloud-token"
OWNER = 100


def db_path(program):
    return os.path.join(program.data_dir, "database", "crv_db.sqlite")


def store_sign_in(program):
    """Ann's stored sign-in and her local user row, as a sign-in leaves them."""
    with sqlite3.connect(db_path(program)) as db:
        db.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                   "client_refresh_token, server_refresh_token, expires_in, created_at) "
                   "VALUES (?, ?, 'e2e-client', 'e2e-refresh', 'e2e-server-refresh', 3600, ?)",
                   (OWNER, CLOUD_TOKEN, int(time.time())))
        db.execute("INSERT INTO crv_user (crv_id, first_name, last_name, primary_email_address) "
                   "VALUES (?, 'Ann', 'Test', 'ann@example.com')", (OWNER,))


def relations(program):
    with sqlite3.connect(db_path(program)) as db:
        return dict(db.execute(
            "SELECT crv_user.crv_id, friendship.friendship_status FROM friendship "
            "INNER JOIN crv_user ON crv_user.id = friendship.friend_user_id "
            "WHERE friendship.user_id = (SELECT id FROM crv_user WHERE crv_id = ?)", (OWNER,)).fetchall())


def test_the_contact_worker_imports_the_cloud_lists_and_pushes_the_changes(corvane_factory, tmp_path):
    with CloudStandin(cert_dir=tmp_path / "pki") as cloud:
        cloud.seed({
            "accounts": [
                {"email": "ann@example.com", "id": OWNER, "first_name": "Ann", "access_token": CLOUD_TOKEN},
                {"email": "bob@example.com", "id": 101, "first_name": "Bob", "last_name": "Test",
                 "sites": [{"site_type": "twitter", "profile_url": "https://t.test/bob"}]},
                {"email": "erin@example.com", "id": 104, "first_name": "Erin", "last_name": "Test"},
            ],
            "contacts": [
                {"owner": "ann@example.com", "email": "bob@example.com", "status": "friend", "trust_level": "full"},
                {"owner": "ann@example.com", "email": "erin@example.com", "status": "requested"},
                {"owner": "ann@example.com", "email": "dave@example.com", "status": "invited"},
            ],
        })
        settings = {"CrvRestApi.BaseUrl": cloud.base_url, "TLS.CaFile": cloud.ca_file}
        first = corvane_factory(settings=settings)
        first.stop()
        store_sign_in(first)

        program = corvane_factory(settings=settings)
        ws = push_socket(program, "e2e-client", timeout=5)
        # The contact task runs at the start of each minute.
        deadline = time.time() + 90
        frames = []
        while time.time() < deadline and sum(1 for f in frames if f["type"] == "CONTACTS") < 3:
            ws.settimeout(max(0.1, deadline - time.time()))
            try:
                text = ws.recv()
            except websocket.WebSocketTimeoutException:
                break
            frame = json.loads(text)
            if isinstance(frame, dict) and "type" in frame:
                frames.append(frame)
        ws.close()

        types = [f["type"] for f in frames]
        assert types.count("CONTACTS") == 3, types
        assert types.count("NOTIFICATIONS") == 1, types
        note = next(f for f in frames if f["type"] == "NOTIFICATIONS")["data"]
        assert note["meta"] == {"total": 1, "unread_count": 1}
        assert note["notification"][0]["content"] == "Erin Test wants to be your secure contact."
        bob = next(f for f in frames if f["type"] == "CONTACTS" and f["data"]["contacts"][0]["crv_id"] == 101)
        entry = bob["data"]["contacts"][0]
        assert entry["friendship_status"] == "friend"
        assert entry["trust_level"] == "full"
        assert [e["email_address"] for e in entry["emails"]] == ["bob@example.com"]
        assert entry["social_medias"][0]["ProfileUrl"] == "https://t.test/bob"
        # Counted when the frame was built, which may come before or after
        # Erin's request is stored.
        assert sorted(bob["data"]["meta"]) == ["fully_trusted", "mostly_trusted", "requested"]
        assert bob["data"]["meta"]["fully_trusted"] == 1

        dave = next(a["id"] for a in cloud.state()["accounts"] if a["email"] == "dave@example.com")
        assert relations(program) == {101: "friend", 104: "requested", dave: "invited"}
        paths = [r["path"] for r in cloud.requests()]
        assert all(r["headers"].get("Authorization") == "Bearer " + CLOUD_TOKEN for r in cloud.requests())
        for name in ("friends", "invited", "not_invited", "requested", "blocked"):
            assert any(("/contacts/%s?page=1&per_page=25" % name) in p for p in paths), name
