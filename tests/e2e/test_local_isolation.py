"""What another local user, or a page the user opens, can reach of the
program, against the real program: the push websocket of a signed-in user,
remote content in a message's HTML, the modes of the files the program
writes under ~/.crv, and the disk its log takes."""

import base64
import json
import os
import stat

import pytest
import websocket

from conftest import ROOT, SignedIn, app_proof, db
from test_imap_folders import signed_in_on_dovecot, wait_for

BOB_EMAIL = "bob@example.com"
BOB_PASSWORD = "bob's cloud password"
STRANGER = 424242  # a user id no socket proves
JOIN = '""\n'  # the frame of a socket of the same user joining or leaving



def connect(program, token=None, cookie=None):
    """A websocket of the program's; token goes as the "access_token" query
    value, cookie ("name=value") as the browser sends its session."""
    url = "ws://127.0.0.1:%d/websocket" % program.port
    if token is not None:
        url += "?access_token=" + token
    options = {"cookie": cookie} if cookie else {}
    return websocket.create_connection(url, timeout=10, **options)


def refused_status(program, **proof):
    """The status a handshake is refused with; None when it is accepted."""
    try:
        connect(program, **proof).close()
    except websocket.WebSocketBadStatusException as refused:
        return refused.status_code
    return None


def own_folder_15(program, owner):
    """Folder row 15 becomes `owner`'s: the program's test event carries it to
    that user alone."""
    with db(program) as c:
        c.execute("INSERT OR IGNORE INTO folder (id, name, full_name, identifier) VALUES (15, 'Inbox', 'INBOX', 'f')")
        c.execute("UPDATE folder SET crv_user_id = ? WHERE id = 15", (owner,))


def stored_sign_in(program, user):
    """The bearer header of a sign-in of `user` stored as another of the
    program's sign-ins would be."""
    token = "%064d" % user
    with db(program) as c:
        c.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                  "client_refresh_token, server_refresh_token, expires_in, created_at) "
                  "VALUES (?, 's', ?, 'cr', 'sr', 3600, strftime('%s', 'now'))", (user, token))
    return {"Authorization": "Bearer " + token}


def publish(program, proof, count):
    """The program's own test event, a "FOLDER_UPDATE" carrying `count` as the
    mail count of folder row 15 when that row is the prover's, published for
    the user that `proof` (request headers) proves."""
    assert program.request("GET", "/websocket_test?mail_count=%d" % count, headers=proof)[0] == 200


def next_event(ws):
    """The next event frame; join and leave frames (the JSON empty string) are
    passed over."""
    while True:
        frame = ws.recv()
        assert frame != "", "the socket was closed"
        event = json.loads(frame)
        if event != "":
            return event


def closed_with_nothing_more(ws):
    """True when the next thing the socket gets is its end, not a frame."""
    try:
        frame = ws.recv()
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        return True
    return frame == ""  # the server's closing frame


def sign_in_bob(signed_in):
    signed_in.cloud.seed({"accounts": [{"email": BOB_EMAIL, "password": BOB_PASSWORD,
                                        "first_name": "Bob", "last_name": "Other"}]})
    bob = SignedIn(signed_in.program, signed_in.cloud)
    status, reply = bob.sign_in(email=BOB_EMAIL, password=BOB_PASSWORD)
    assert status == 200, reply
    return bob


# ---- the push websocket ------------------------------------------------------

HANDSHAKES = [
    # (name, the proof the handshake carries, accepted)
    ("no session or token", lambda s: {}, False),
    ("a token nobody was given", lambda s: {"token": "x" * 64}, False),
    ("an empty token", lambda s: {"token": ""}, False),
    ("a session that never signed in", lambda s: {"cookie": s.cookie.split("=")[0] + "=" + "ab" * 16}, False),
    ("the token of the sign-in", lambda s: {"token": s.token}, True),
    ("the session cookie of the signed-in browser", lambda s: {"cookie": s.cookie}, True),
]


@pytest.mark.parametrize("name,proof,accepted", HANDSHAKES, ids=[row[0] for row in HANDSHAKES])
def test_a_handshake_needs_the_sign_in_and_hears_only_its_users_events(signed_in, name, proof, accepted):
    assert signed_in.cookie, "the sign-in set no session cookie"
    if not accepted:
        assert refused_status(signed_in.program, **proof(signed_in)) == 401
        return
    ws = connect(signed_in.program, **proof(signed_in))
    own_folder_15(signed_in.program, signed_in.crv_id)
    # Another user's event, then one of the signed-in user's: the hub sends in
    # order, so the first would come first if it came at all.
    publish(signed_in.program, stored_sign_in(signed_in.program, STRANGER), 1)
    publish(signed_in.program, {"Authorization": "Bearer " + signed_in.token}, 2)
    event = next_event(ws)
    assert (event["type"], event["data"]["mail_count"]) == ("FOLDER_UPDATE", 2)
    ws.close()


@pytest.mark.parametrize("proof", ["token", "cookie"])
def test_the_test_event_of_a_request_without_a_proof_reaches_nobody(signed_in, proof):
    """A request that proves no sign-in (another local user) is refused and
    pushes nothing to the signed-in user, whether folder row 15 is that
    user's or not; the browser's session cookie or the token is a proof."""
    program = signed_in.program
    ws = connect(program, token=signed_in.token)
    assert ws.recv() == JOIN
    own_folder_15(program, signed_in.crv_id)
    status, _, _ = program.request("GET", "/websocket_test?mail_count=999&unseen=777")
    assert status == 401
    # The signed-in user's own sample, by the proof this row names, is the
    # next frame: the refused one never went out.
    headers = {"Authorization": "Bearer " + signed_in.token} if proof == "token" else {"Cookie": signed_in.cookie}
    publish(program, headers, 6)
    event = next_event(ws)
    assert (event["type"], event["data"]["mail_count"]) == ("FOLDER_UPDATE", 6)
    ws.close()


def test_sign_out_closes_the_sockets_of_the_sign_in_and_they_get_nothing_more(signed_in):
    program = signed_in.program
    by_token = connect(program, token=signed_in.token)
    assert by_token.recv() == JOIN
    by_session = connect(program, cookie=signed_in.cookie)
    assert by_session.recv() == JOIN
    assert by_token.recv() == JOIN  # the same user's second socket
    status, _, _ = signed_in.request("DELETE", "/api/account/logout")
    assert status == 204
    # An event of the user who just signed out (proved by a later sign-in).
    own_folder_15(program, signed_in.crv_id)
    publish(program, stored_sign_in(program, signed_in.crv_id), 3)
    for name, ws in (("token", by_token), ("session", by_session)):
        assert closed_with_nothing_more(ws), name
    assert refused_status(program, token=signed_in.token) == 401
    assert refused_status(program, cookie=signed_in.cookie) == 401


def test_a_second_users_socket_hears_nothing_of_the_first(signed_in):
    program = signed_in.program
    alice = connect(program, token=signed_in.token)
    assert alice.recv() == JOIN
    bob = sign_in_bob(signed_in)
    # Bob's sign-in ended Alice's: her socket goes.
    assert closed_with_nothing_more(alice)
    assert refused_status(program, token=signed_in.token) == 401
    ws = connect(program, token=bob.token)
    own_folder_15(program, bob.crv_id)
    # Alice's event (proved by a sign-in of hers stored after Bob's), then Bob's.
    publish(program, stored_sign_in(program, signed_in.crv_id), 4)
    publish(program, {"Authorization": "Bearer " + bob.token}, 5)
    event = next_event(ws)
    assert (event["type"], event["data"]["mail_count"]) == ("FOLDER_UPDATE", 5)
    assert event["data"]["crv_user_id"] == bob.crv_id
    ws.close()


# ---- downloaded mail: remote content and file modes ---------------------------

EVIL = "https://evil.example/"
# Style that makes a browser load an address, in the shapes measured in one.
HOSTILE_STYLE = [
    "background-image: image-set(&quot;%sset.png&quot; 1x)" % EVIL,
    "background-image: -webkit-image-set(url(%swebkit.png) 1x)" % EVIL,
    "list-style-image: url(%slist.png)" % EVIL,
    "border-image: url(%sborder.png) 30 round" % EVIL,
    "cursor: url(%scursor.cur), auto" % EVIL,
    "--x: url(%svar.png); background-image: var(--x)" % EVIL,
    "border: 1px solid \\75 rl(%sescaped.png)" % EVIL,
    "border: ur/**/l(%scomment.png)" % EVIL,
]
PHOTO = bytes(range(256)) * 4


def styled_message():
    body = "".join('<div style="%s">hostile %d</div>' % (style, i) for i, style in enumerate(HOSTILE_STYLE))
    html = ("<html><head><style>@import url(%ssheet.css);</style></head><body>"
            '<p style="color: red; background-image: url(%skept-beside.png)">kept words</p>%s</body></html>'
            % (EVIL, EVIL, body))
    photo = base64.encodebytes(PHOTO).decode()
    return ("From: Bob <bob@example.org>\r\nTo: %s\r\nSubject: styled\r\nMessage-ID: <styled@example.org>\r\n"
            "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="mix"\r\n\r\n'
            "--mix\r\nContent-Type: text/html; charset=utf-8\r\n\r\n%s\r\n"
            '--mix\r\nContent-Type: application/octet-stream; name="photo.bin"\r\n'
            'Content-Disposition: attachment; filename="photo.bin"\r\nContent-Transfer-Encoding: base64\r\n\r\n'
            "%s--mix--\r\n" % (SignedIn.EMAIL, html, photo)).encode()


@pytest.fixture
def downloaded(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    """A program signed in whose mail account on Dovecot has downloaded one
    HTML message with hostile style and an attachment."""
    program, session, server = signed_in_on_dovecot(tmp_path, corvane_factory, cloud_service, dovecot_factory)
    server.seed("alice", "INBOX", styled_message())
    # The next sign-in's mail fetch downloads the inbox.
    assert session.sign_in()[0] == 200
    wait_for(lambda: db(program).execute("SELECT COUNT(*) FROM email_attachment").fetchone()[0] == 1,
             timeout=90, what="the download")
    return session


def test_the_detail_shows_no_style_that_loads_a_remote_address(downloaded):
    [(identifier,)] = db(downloaded.program).execute("SELECT identifier FROM email WHERE subject = 'styled'")
    status, answer = downloaded.json("GET", "/api/emails/" + identifier)
    assert status == 200, answer
    content = answer["email"]["detailed_content"]
    assert '<p style="color: red">kept words</p>' in content
    for i in range(len(HOSTILE_STYLE)):
        assert "<div>hostile %d</div>" % i in content, HOSTILE_STYLE[i]
    assert "evil.example" not in content


def test_every_file_under_the_data_folder_is_the_users_alone(downloaded):
    data = downloaded.program.data_dir
    seen = {}
    for root, dirs, files in os.walk(data):
        for name in dirs + files:
            path = os.path.join(root, name)
            seen[os.path.relpath(path, data)] = stat.S_IMODE(os.lstat(path).st_mode)
    seen["."] = stat.S_IMODE(os.stat(data).st_mode)
    open_to_others = {path: oct(mode) for path, mode in seen.items() if mode & 0o077}
    assert open_to_others == {}
    # Every kind of file the sign-in and the download made was looked at.
    names = set(seen)
    for expected in ("database/crv_db.sqlite", "database/crv_db.sqlite-wal", "log/crv.log", "crv.lock", "mail",
                     "mail/attachment"):
        assert expected in names, (expected, sorted(names))
    assert any(n.startswith("mail/") and n.endswith(".html.txt") for n in names), sorted(names)
    assert any(n.startswith("mail/attachment/") and n.endswith("photo.bin") for n in names), sorted(names)


# ---- the log: what requests without a proof cost ----------------------------

FLOOD = os.path.join(ROOT, "tests", "support", "anonymous_flood.py")


def log_bytes(program):
    folder = os.path.join(program.data_dir, "log")
    return sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder))


def test_a_flood_of_requests_without_a_proof_from_another_user_costs_the_log_a_few_lines(corvane_factory, other_user):
    """Another local user sends 5,000 requests that prove nothing, of every
    kind the program refuses (no or an unknown token, a websocket without a
    sign-in, a foreign Host or Origin, malformed and oversized headers, failed
    sign-ins with the browser application's app-id proof, ...): the log grows
    by a few lines, not one or two per request, and the counts are written at
    the stop."""
    program = corvane_factory(settings={
        # Twitter's request-token step of /api/oauth2/urls fails at once.
        "Oauth.Twitter.RequestTokenUrl": "https://127.0.0.1:9/oauth/request_token"})
    assert program.request("GET", "/v1/object")[0] == 200
    before = log_bytes(program)
    flood = other_user.run(["/usr/bin/python3", FLOOD, "--port", str(program.port), "--count", "5000",
                            "--app-proof", app_proof()], capture_output=True, text=True, timeout=600)
    assert flood.returncode == 0, flood.stderr
    result = json.loads(flood.stdout)
    assert result["sent"] == 5000
    assert result["statuses"].get("401", 0) > 2000, result
    assert program.process.poll() is None
    grown = log_bytes(program) - before
    assert grown <= 32 * 1024, "the log grew %d bytes for 5,000 refused requests" % grown
    assert program.request("GET", "/v1/object")[0] == 200
    assert program.stop() == 0
    with open(os.path.join(program.data_dir, "log", "crv.log"), errors="replace") as f:
        text = f.read()
    assert "[E] Authorization failed by session (" in text, "the count of the refusals is written at the stop"
