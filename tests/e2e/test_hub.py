"""Push events over the websocket, the notification endpoints and the update
check, against the real program."""

import json
import os
import socket
import sqlite3
import sys
import time

import pytest
import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from update_feed_standin import UpdateFeedStandin, feed_xml  # noqa: E402

JOIN = '""\n'
TOKEN = "e2e-client-token"
OTHER_TOKEN = "e2e-other-client-token"
USER = 7
OTHER = 8
INVALID_TOKEN = (b'{\n  "error": "invalid_access_token",\n'
                 b'  "error_description": "The access token is invalid"\n}')


def db_path(program):
    return os.path.join(program.data_dir, "database", "crv_db.sqlite")


def sign_in(program, user=USER, token=TOKEN):
    with sqlite3.connect(db_path(program)) as db:
        db.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                   "client_refresh_token, server_refresh_token, expires_in, created_at) "
                   "VALUES (?, ?, ?, ?, ?, 3600, ?)",
                   (user, "server-" + token, token, "refresh-" + token, "server-refresh-" + token, int(time.time())))


def auth(token=TOKEN):
    return {"Authorization": "Bearer " + token}


def connect(program, token=TOKEN, **options):
    """A websocket that proves the sign-in of `token` (see sign_in)."""
    url = "ws://127.0.0.1:%d/websocket?access_token=%s" % (program.port, token)
    return websocket.create_connection(url, timeout=5, **options)


def recv_frames(ws, n):
    return [ws.recv() for _ in range(n)]


def assert_next_is_marker(program, *sockets):
    """Publishes one marker event and asserts that it is the next frame of
    each socket: the hub sends in order, so a frame still due would come
    before it, however slow the machine."""
    assert program.request("GET", "/websocket_test", headers=auth())[0] == 200
    for ws in sockets:
        frame = ws.recv()
        assert json.loads(frame)["type"] == "FOLDER_UPDATE", frame


# ---- websocket -------------------------------------------------------------

def test_every_client_of_the_user_gets_join_leave_and_every_event_byte_for_byte(corvane):
    sign_in(corvane)
    a = connect(corvane)
    assert a.recv() == JOIN
    b = connect(corvane)
    c = connect(corvane, suppress_origin=True)  # a handshake without Origin is accepted
    assert recv_frames(a, 2) == [JOIN, JOIN]
    assert recv_frames(b, 2) == [JOIN, JOIN]
    assert c.recv() == JOIN
    a.send("ignored by the server")

    frame = '{"data":"","type":"FOLDER_UPDATE"}\n'
    for query in ("?mail_count=5&unseen=2", "?mail_count=abc", ""):
        status, _, body = corvane.request("GET", "/websocket_test" + query, headers=auth())
        assert (status, body) == (200, b"")
    for ws in (a, b, c):
        assert recv_frames(ws, 3) == [frame] * 3

    # With a folder row 15 the event carries that folder with the given
    # counts, to its owner; the stored row keeps its own.
    with sqlite3.connect(db_path(corvane)) as db:
        db.execute("INSERT INTO folder (id, name, full_name, identifier, mail_count, unseen, crv_user_id) "
                   "VALUES (15, 'Inbox', 'INBOX', 'abc', 40, 9, ?)", (USER,))
    assert corvane.request("GET", "/websocket_test?mail_count=5&unseen=2", headers=auth())[0] == 200
    for ws in (a, b, c):
        event = json.loads(ws.recv())
        assert event["type"] == "FOLDER_UPDATE"
        assert (event["data"]["id"], event["data"]["name"]) == (15, "Inbox")
        assert (event["data"]["mail_count"], event["data"]["unseen"]) == (5, 2)
    with sqlite3.connect(db_path(corvane)) as db:
        assert db.execute("SELECT mail_count, unseen FROM folder WHERE id = 15").fetchone() == (40, 9)

    a.close()
    assert b.recv() == JOIN
    assert c.recv() == JOIN
    assert_next_is_marker(corvane, b, c)  # the text a client sent produced no event
    b.close()
    assert c.recv() == JOIN
    c.close()


def test_the_test_event_needs_a_proof_and_reaches_the_provers_sockets_only(corvane):
    """Another local user cannot push made-up counts to the signed-in user:
    the test event goes only to the sockets of the user its request proves,
    and carries folder row 15 only to that row's owner."""
    sign_in(corvane)
    sign_in(corvane, user=OTHER, token=OTHER_TOKEN)
    with sqlite3.connect(db_path(corvane)) as db:
        db.execute("INSERT INTO folder (id, name, full_name, identifier, mail_count, unseen, crv_user_id) "
                   "VALUES (15, 'Inbox', 'INBOX', 'abc', 40, 9, ?)", (USER,))
    mine = connect(corvane)
    assert mine.recv() == JOIN
    theirs = connect(corvane, token=OTHER_TOKEN)
    assert theirs.recv() == JOIN

    forged = "/websocket_test?mail_count=999&unseen=777"
    for name, headers in [
        ("no proof", {}),
        ("a token nobody was given", auth("x" * 64)),
        ("a scheme that is not bearer", {"Authorization": "Basic " + TOKEN}),
        ("a session that never signed in", {"Cookie": "corvanesessionid=" + "ab" * 16}),
    ]:
        assert corvane.request("GET", forged, headers=headers)[::2] == (401, INVALID_TOKEN), name
    # Another user's proof: to that user's socket, without a folder of mine.
    assert corvane.request("GET", forged, headers=auth(OTHER_TOKEN))[0] == 200
    assert theirs.recv() == '{"data":"","type":"FOLDER_UPDATE"}\n'

    # My own sample is the next frame of my socket: nothing came before it.
    assert corvane.request("GET", "/websocket_test?mail_count=5&unseen=2", headers=auth())[0] == 200
    event = json.loads(mine.recv())
    assert (event["type"], event["data"]["id"], event["data"]["mail_count"], event["data"]["unseen"]) == \
        ("FOLDER_UPDATE", 15, 5, 2)
    # ... and it did not reach the other user's socket, whose next frame is
    # its own marker.
    assert corvane.request("GET", "/websocket_test?mail_count=1", headers=auth(OTHER_TOKEN))[0] == 200
    assert theirs.recv() == '{"data":"","type":"FOLDER_UPDATE"}\n'
    mine.close()
    theirs.close()


@pytest.mark.parametrize("name,headers,answer", [
    ("plain GET", {}, (400, b"Not a websocket handshake")),
    ("no session or token", {}, (401, INVALID_TOKEN)),
    ("foreign origin", {"Origin": "http://evil.example"}, (403, b"Forbidden")),
    ("own host, other port", {"Origin": "http://127.0.0.1:1"}, (403, b"Forbidden")),
    ("https origin", {"Origin": "https://127.0.0.1:{port}"}, (403, b"Forbidden")),
    ("wrong version", {"Sec-WebSocket-Version": "8"}, (400, b"Not a websocket handshake")),
    ("short key", {"Sec-WebSocket-Key": "c2hvcnQ="}, (400, b"Not a websocket handshake")),
])
def test_unacceptable_handshakes_are_refused(corvane, name, headers, answer):
    base = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    if name == "plain GET":
        base = {}
    base.update({k: v.format(port=corvane.port) for k, v in headers.items()})
    status, _, body = corvane.request("GET", "/websocket", headers=base)
    assert (status, body) == answer, name


def test_own_origins_are_accepted_and_a_foreign_one_refused_by_a_real_client(corvane):
    sign_in(corvane)
    for origin in ("http://localhost:%d" % corvane.port, "http://127.0.0.1:%d" % corvane.port):
        ws = connect(corvane, origin=origin)
        assert ws.recv() == JOIN
        ws.close()
    with pytest.raises(websocket.WebSocketBadStatusException) as err:
        connect(corvane, origin="http://attacker.test:%d" % corvane.port)
    assert err.value.status_code == 403


# ---- notifications ------------------------------------------------------------

def add_notification(db, nid, user, status, ntype="contact", title="t"):
    db.execute("INSERT INTO notifications (id, title, content, notification_type, resource_type, resource_id, "
               "params, crv_user_id, status, created_at, icon, action) VALUES (?, ?, 'c', ?, 'CrvUser', 1, '{}', ?, ?, "
               "'2024-01-01T00:00:00Z', 'i', 'a')", (nid, title, ntype, user, status))


def rows(program):
    with sqlite3.connect(db_path(program)) as db:
        db.row_factory = sqlite3.Row
        return {r["id"]: dict(r) for r in db.execute("SELECT * FROM notifications")}


@pytest.fixture
def notifications(corvane):
    sign_in(corvane)
    with sqlite3.connect(db_path(corvane)) as db:
        add_notification(db, 3, USER, 0)                     # unread contact
        add_notification(db, 4, USER, 1)                     # read
        add_notification(db, 5, USER, -1)                    # hidden
        add_notification(db, 6, USER, 0, ntype="version_check")
        add_notification(db, 26, USER, 1, title="twenty-six")
        add_notification(db, 40, OTHER, 0, title="not yours")
    return corvane


def call(program, method, path, body=None):
    status, _, data = program.request(method, path, body=body, headers=auth())
    assert status == 200, (method, path, data)
    return json.loads(data) if data else None


def ids(answer):
    return [n["id"] for n in answer["notifications"]]


def test_notification_list_cases(notifications):
    p = notifications
    cases = [
        ("hidden left out, counts", "/api/notifications", lambda a: (sorted(ids(a)), a["meta"]) ==
         ([3, 4, 6, 26], {"total": 4, "unread_count": 2})),
        ("page counts the page only", "/api/notifications?limit=1&sortby=Id&order=desc", lambda a: (ids(a), a["meta"]) ==
         ([26], {"total": 1, "unread_count": 2})),
        ("offset past the end", "/api/notifications?offset=50", lambda a: a ==
         {"meta": {"total": 0, "unread_count": 0}, "notifications": []}),
        ("offset past the 64-bit range", "/api/notifications?offset=99999999999999999999", lambda a: a ==
         {"meta": {"total": 0, "unread_count": 0}, "notifications": []}),
        ("sortby without order", "/api/notifications?sortby=CreatedAt", lambda a: a ==
         "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1"),
        ("bad order", "/api/notifications?sortby=Status,CreatedAt&order=desc,up", lambda a: a ==
         "Error: Invalid order. Must be either [asc|desc]"),
        ("order without sortby", "/api/notifications?order=asc", lambda a: a == "Error: unused 'order' fields"),
        ("query pairs", "/api/notifications?query=NotificationType:contact,Status:0", lambda a: ids(a) == [3]),
        ("query without colon", "/api/notifications?query=Status", lambda a: a == "Error: invalid query key/value pair"),
        ("another user in the query", "/api/notifications?query=CrvUserId:%d" % OTHER,
         lambda a: sorted(ids(a)) == [3, 4, 6, 26]),
        ("hidden asked for", "/api/notifications?query=Status:-1", lambda a: ids(a) == []),
        ("fields", "/api/notifications?fields=Id,Title&query=Id:26", lambda a: a["notifications"] ==
         [{"Id": 26, "Title": "twenty-six"}]),
        ("hex id", "/api/notifications/0x1A", lambda a: a["notification"]["title"] == "twenty-six"),
        ("octal id", "/api/notifications/032", lambda a: a["notification"]["id"] == 26),
        ("no number", "/api/notifications/abc", lambda a: a == "<QuerySeter> no row found"),
        ("another user's row", "/api/notifications/40", lambda a: a == "<QuerySeter> no row found"),
    ]
    for name, path, check in cases:
        answer = call(p, "GET", path)
        assert check(answer), (name, answer)
    one = call(p, "GET", "/api/notifications/3")["notification"]
    assert list(one) == ["id", "title", "content", "notification_type", "resource_type", "resource_id", "params",
                         "crv_user_id", "status", "created_at", "icon", "action"]


def test_notification_changes_and_another_users_row_left_alone(notifications):
    p = notifications
    before = rows(p)[40]
    assert call(p, "PUT", "/api/notifications/read?id=3,x,99,40") == {"total": 1}
    after = rows(p)
    assert after[3]["status"] == 1 and after[40] == before
    assert call(p, "PUT", "/api/notifications/6/read") == {"total": 1}  # the path id is not read
    assert call(p, "PUT", "/api/notifications/hide?id=6,5") == {"total": 0}
    assert (rows(p)[6]["status"], rows(p)[5]["status"]) == (-1, -1)
    assert call(p, "PUT", "/api/notifications/read?id=5") == {"total": 0}  # read brings a hidden one back
    assert 5 in ids(call(p, "GET", "/api/notifications"))

    assert call(p, "PUT", "/api/notifications/4", body='{"status": 0, "crv_user_id": 8}') == "OK"
    row4 = rows(p)[4]
    assert (row4["status"], row4["title"], row4["content"], row4["crv_user_id"]) == (0, "", "", USER)
    assert call(p, "PUT", "/api/notifications/4", body='{"id": 26, "title": "via body"}') == "OK"
    assert rows(p)[26]["title"] == "via body"
    assert call(p, "PUT", "/api/notifications/4", body="not json") == "Error: the body is not valid JSON"
    for body in ('{"title": "mine now"}', '{"id": 40, "title": "mine now"}'):
        path = "/api/notifications/40" if "id" not in body else "/api/notifications/4"
        assert call(p, "PUT", path, body=body) == "<QuerySeter> no row found"
    assert call(p, "DELETE", "/api/notifications/40") == "<QuerySeter> no row found"
    assert rows(p)[40] == before

    assert call(p, "DELETE", "/api/notifications/3") == "OK"
    assert call(p, "DELETE", "/api/notifications/3") == "<QuerySeter> no row found"
    assert call(p, "PUT", "/api/notifications/3", body='{"status": 1}') == "<QuerySeter> no row found"
    status, _, body = p.request("POST", "/api/notifications", headers=auth())
    assert (status, body) == (200, b"")
    status, _, _ = p.request("GET", "/api/notifications")
    assert status == 401


def test_numbers_out_of_range_are_refused_never_wrapped(notifications):
    p = notifications
    before = rows(p)
    cases = [
        ("status 2^64-1 would read as -1 and hide the row", '{"status": 18446744073709551615}',
         "Error: value out of range for 'status'"),
        ("status 2^31 would wrap to a negative", '{"status": 2147483648}', "Error: value out of range for 'status'"),
        ("id past 64 bits", '{"id": 9223372036854775808}', "Error: value out of range for 'id'"),
    ]
    for name, body, answer in cases:
        assert call(p, "PUT", "/api/notifications/3", body=body) == answer, name
    assert rows(p) == before
    assert 3 in ids(call(p, "GET", "/api/notifications"))

    for query, status in [("mail_count=4294967296", 400), ("unseen=-1", 400), ("mail_count=99999999999999999999", 400),
                          ("mail_count=4294967295&unseen=0", 200)]:
        got, _, _ = p.request("GET", "/websocket_test?" + query, headers=auth())
        assert got == status, query


# ---- update check -------------------------------------------------------------

@pytest.fixture
def feed(tmp_path):
    with UpdateFeedStandin(cert_dir=tmp_path / "pki") as standin:
        yield standin


def feed_settings(feed):
    return {"CheckForUpdateUrl": feed.url, "TLS.CaFile": feed.ca_file}


def version_row(program):
    with sqlite3.connect(db_path(program)) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute("SELECT * FROM version")]


def test_update_check_stores_the_newest_version_and_notifies_the_signed_in_user(corvane_factory, feed):
    program = corvane_factory(settings=feed_settings(feed))
    assert len(feed.requests()) == 1
    [row] = version_row(program)
    assert (row["app_version"], row["latest_version"], row["last_checked"]) == ("1.0.1", "1.0.1", 0)
    assert "no update available!" in program.output()

    sign_in(program)
    ws = connect(program)
    assert ws.recv() == JOIN
    feed.set(body=feed_xml(["1.0.0", "1.2.0", "1.1.5"], type_="full"))
    answer = call(program, "POST", "/api/version/recheck")
    assert answer["latest_version"] == "1.2.0"
    assert answer["latest_version_path"] == "https://downloads.example.com/corvane-1.2.0.exe"
    assert abs(answer["last_checked"] - time.time()) < 60
    [row] = version_row(program)
    assert (row["latest_version"], row["latest_version_type"], row["notified"]) == ("1.2.0", "full", 1)
    stored = rows(program)
    assert len(stored) == 1
    [n] = stored.values()
    assert (n["crv_user_id"], n["notification_type"], n["status"]) == (USER, "version_check", 0)
    frame = ws.recv()
    assert frame.endswith("\n")
    event = json.loads(frame)
    assert event["type"] == "NOTIFICATIONS"
    assert event["data"]["meta"] == {"total": 1, "unread_count": 1}
    assert event["data"]["notification"][0]["id"] == n["id"]
    assert "\\u003cbr\\u003e" in frame
    assert_next_is_marker(program, ws)
    assert call(program, "GET", "/api/version/") == dict(answer, notified=1)
    assert program.stop() == 0

    # Within 24 h an unforced check at start-up does nothing.
    again = corvane_factory(home=program.home, settings=feed_settings(feed))
    assert len(feed.requests()) == 2
    assert "Already Checked." in again.output()
    with open(os.path.join(again.data_dir, "log", "crv.log")) as f:
        assert "[E] version error Already Checked. " in f.read()
    # Forced, the same newer version makes a second notification.
    call(again, "POST", "/api/version/recheck")
    assert len(feed.requests()) == 3
    assert len(rows(again)) == 2


@pytest.mark.parametrize("case, error", [
    ("wrong root", "expected element type <updates> but have <feed>"),
    ("status 500", "Could not found the info"),
    ("unreachable", "Failed to connect to 127.0.0.1 port"),
])
def test_a_failing_feed_leaves_start_up_going(corvane_factory, feed, case, error):
    settings = feed_settings(feed)
    if case == "wrong root":
        feed.set(body="<feed><update version='9.9.9'/></feed>")
    elif case == "status 500":
        feed.set(status=500)
    else:
        settings["CheckForUpdateUrl"] = "https://127.0.0.1:%d/updates.xml" % free_closed_port()
    program = corvane_factory(settings=settings)
    # Start-up went on after the check's own failure, not after a time-out.
    with open(os.path.join(program.data_dir, "log", "crv.log")) as f:
        assert "[E] version error " + error in f.read()
    sign_in(program)
    assert call(program, "POST", "/api/version/recheck") is None
    [row] = version_row(program)
    assert row["latest_version"] == "1.0.1"


def free_closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("case", ["feed set", "feed empty"])
def test_an_empty_feed_url_turns_the_update_check_off(corvane_factory, feed, case):
    off = case == "feed empty"
    program = corvane_factory(settings={"CheckForUpdateUrl": "" if off else feed.url, "TLS.CaFile": feed.ca_file})
    sign_in(program)
    # Neither the start nor a forced recheck asks the feed once it is off.
    assert len(feed.requests()) == (0 if off else 1)
    answer = call(program, "POST", "/api/version/recheck")
    assert len(feed.requests()) == (0 if off else 2)
    assert (answer is None) == off
    assert program.stop() == 0
    with open(os.path.join(program.data_dir, "log", "crv.log")) as f:
        records = f.read().splitlines()
    # Off is the user's choice: said once, as information, and no error.
    said = [r for r in records if "update check off" in r]
    assert len(said) == (1 if off else 0), said
    assert all("[I] update check off: CheckForUpdateUrl is empty" in r for r in said), said
    assert [r for r in records if "version error" in r] == []
    assert "Http error" not in program.output()
