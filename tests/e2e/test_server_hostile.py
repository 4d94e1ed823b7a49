"""The server against hostile web pages and clients: requests from other
sites, malformed and oversized requests, sessions that nobody uses, more
connections and requests than the process has descriptors for, and another
local user's requests that block, bodies sent without a sign-in and bodies
that fill the connection bound."""

import concurrent.futures
import http.client
import json
import os
import resource
import select
import socket
import sqlite3
import threading
import time

import pytest
import websocket

from conftest import wait_for, wait_until
from other_user import OtherClients

TOKEN = "e2e-hostile-token"


def raw_exchange(program, data, timeout=10):
    """Sends raw bytes on a new connection; returns (status, whole answer,
    whether the server closed the connection afterwards)."""
    with socket.create_connection(("127.0.0.1", program.port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        closed = False
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            answer += chunk
            head, sep, body = answer.partition(b"\r\n\r\n")
            if sep and b"content-length:" in head.lower():
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if len(body) >= length:
                    s.settimeout(timeout)
                    try:
                        closed = s.recv(1) == b""
                    except ConnectionResetError:
                        closed = True
                    break
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None
    return status, answer, closed


def sign_in(program, token=TOKEN):
    with sqlite3.connect(program.data_dir + "/database/crv_db.sqlite") as db:
        db.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                   "client_refresh_token, server_refresh_token, expires_in, created_at) "
                   "VALUES (7, 's', ?, 'cr', 'sr', 3600, ?)", (token, int(time.time())))


# ---- pages of other sites --------------------------------------------------

CROSS_SITE_IMAGE = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image"}
NAVIGATION = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}


def test_a_page_of_another_site_cannot_drive_the_api(corvane):
    users_before = corvane.request("GET", "/v1/user")[2]
    own = "http://127.0.0.1:%d" % corvane.port
    refused = [
        ("text/plain post from a foreign page", "POST", "/v1/user",
         {"Origin": "http://evil.example", "Content-Type": "text/plain"}),
        ("post from another port of this host", "POST", "/v1/user", {"Origin": "http://127.0.0.1:1"}),
        ("post from a sandboxed page", "POST", "/v1/user", {"Origin": "null"}),
        ("cross-site image of a GET that acts", "GET", "/websocket_test?mail_count=1", CROSS_SITE_IMAGE),
        ("cross-site navigation to a GET that acts", "GET", "/websocket_test?mail_count=1", NAVIGATION),
        ("cross-site navigation to shut down", "GET", "/v1/shutdown", NAVIGATION),
        ("cross-site script include", "GET", "/static/assets/crv-web-app.js",
         dict(CROSS_SITE_IMAGE, **{"Sec-Fetch-Dest": "script"})),
    ]
    sign_in(corvane)
    with sqlite3.connect(corvane.data_dir + "/database/crv_db.sqlite") as db:
        db.execute("INSERT INTO folder (id, name, full_name, identifier, mail_count, unseen, crv_user_id) "
                   "VALUES (15, 'Inbox', 'INBOX', 'abc', 40, 9, 7)")
    ws = websocket.create_connection("ws://127.0.0.1:%d/websocket?access_token=%s" % (corvane.port, TOKEN),
                                     timeout=5)
    assert ws.recv() == '""\n'
    for name, method, path, headers in refused:
        status, _, body = corvane.request(method, path, body='{"Id": "evil"}' if method == "POST" else None,
                                          headers=headers)
        assert (status, body) == (403, b"Forbidden"), name
    allowed = [
        ("the browser application itself", "POST", "/v1/user", {"Origin": own, "Sec-Fetch-Site": "same-origin"}),
        ("a tool without browser headers", "GET", "/v1/object", {}),
        ("the index opened from another site", "GET", "/", NAVIGATION),
        ("a sign-in callback opened from another site", "GET", "/google/request_token?code=x", NAVIGATION),
    ]
    for name, method, path, headers in allowed:
        status, _, _ = corvane.request(method, path, body="{}" if method == "POST" else None, headers=headers)
        assert status != 403, name
    assert corvane.process.poll() is None
    users_after = json.loads(corvane.request("GET", "/v1/user")[2])
    assert len(users_after) == len(json.loads(users_before)) + 1  # only the application's own post
    # The refused test events (count 1) never went out: the first frame is
    # the one published from the program's own page (count 2).
    status = corvane.request("GET", "/websocket_test?mail_count=2",
                             headers={"Sec-Fetch-Site": "same-origin", "Authorization": "Bearer " + TOKEN})[0]
    assert status == 200
    event = json.loads(ws.recv())
    assert (event["type"], event["data"]["mail_count"]) == ("FOLDER_UPDATE", 2)
    ws.close()


def test_a_foreign_upload_is_refused_before_its_body_is_read(corvane):
    head = ("POST /v1/user HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://evil.example\r\n"
            "Content-Type: text/plain\r\nContent-Length: 50000000\r\n\r\n" % corvane.port).encode()
    # Only the header and the first 1000 bytes are sent; the answer must not wait
    # for the other 50 MB.
    status, answer, closed = raw_exchange(corvane, head + b"x" * 1000)
    assert status == 403 and closed
    assert answer.endswith(b"Forbidden")


# ---- malformed and oversized requests --------------------------------------

def test_malformed_and_oversized_requests_are_answered_then_closed(corvane):
    host = "Host: 127.0.0.1:%d\r\n" % corvane.port
    cases = [
        ("two Host fields", "GET /v1/object HTTP/1.1\r\n" + host + host + "\r\n", 400),
        ("Host fields that differ", "GET /v1/object HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400),
        ("encoded NUL in the path", "GET /static/assets/crv-web-app.js%00.png HTTP/1.1\r\n" + host + "\r\n", 400),
        ("raw NUL in the path", "GET /v1/obj\0ect HTTP/1.1\r\n" + host + "\r\n", 400),
        ("header block over the limit", "GET /v1/object HTTP/1.1\r\n" + host + "X-Fill: " + "a" * 70000 + "\r\n\r\n",
         431),
        ("not HTTP", "HELLO THERE\r\n\r\n", 400),
        ("bad content length", "POST /v1/user HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", 400),
    ]
    for name, request, expected in cases:
        status, _, closed = raw_exchange(corvane, request.encode("latin-1"))
        assert (status, closed) == (expected, True), name
    assert corvane.request("GET", "/v1/object")[0] == 200


# ---- sessions ---------------------------------------------------------------

def test_only_requests_that_use_a_session_leave_one(corvane):
    for _ in range(200):
        status, headers, _ = corvane.request("GET", "/api/version/")
        assert status == 401 and "set-cookie" not in headers
        status, headers, _ = corvane.request("GET", "/v1/object")
        assert status == 200 and "set-cookie" not in headers
    sign_in(corvane)
    bearer = {"Authorization": "Bearer " + TOKEN}
    status, headers, _ = corvane.request("GET", "/api/version/", headers=bearer)
    assert status == 200 and headers["set-cookie"].startswith("corvanesessionid=")
    cookie = headers["set-cookie"].split(";")[0]
    status, headers, _ = corvane.request("GET", "/api/version/", headers=dict(bearer, Cookie=cookie))
    assert status == 200 and "set-cookie" not in headers


# ---- exhaustion -------------------------------------------------------------

def get_status(port, path="/v1/object", timeout=20, headers=None):
    """One GET on a new connection: its status, 'closed' when the server
    ended the connection without an answer, 'timeout' when none came."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            conn.request("GET", path, headers=dict({"Host": "127.0.0.1:%d" % port}, **(headers or {})))
            answer = conn.getresponse()
            answer.read()
            return answer.status
        finally:
            conn.close()
    except socket.timeout:
        return "timeout"
    except (ConnectionError, http.client.HTTPException, OSError):
        return "closed"


def wait_serving(program, limit=30):
    deadline = time.time() + limit
    while time.time() < deadline:
        if get_status(program.port, timeout=5) == 200:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("case", ["256 descriptors, 400 idle", "default bound, 1000 idle"])
def test_idle_connections_and_a_flood_leave_the_program_alive_and_serving(corvane, case):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    idle_count = 400
    if case.startswith("256"):
        resource.prlimit(corvane.process.pid, resource.RLIMIT_NOFILE, (256, 256))
    else:
        idle_count = 1000
    idle = []
    try:
        for _ in range(idle_count):
            s = socket.socket()
            s.settimeout(10)
            s.connect(("127.0.0.1", corvane.port))
            # Half a request, as a slow client sends it.
            s.sendall(b"GET /v1/object HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            idle.append(s)
        with concurrent.futures.ThreadPoolExecutor(64) as pool:
            flood = [pool.submit(get_status, corvane.port, timeout=5 if case.startswith("256") else 60)
                     for _ in range(300)]
            if not case.startswith("256"):
                # The flood is served whether the idle clients make room for
                # it or go away themselves.
                for s in idle:
                    s.close()
                idle = []
            results = [f.result() for f in flood]
        assert corvane.process.poll() is None, corvane.output()
        if case.startswith("256"):
            # Out of descriptors: answered 503 (or dropped), never a crash.
            assert set(results) <= {200, 503, "closed"}, set(results)
        else:
            assert set(results) == {200}, set(results)
    finally:
        for s in idle:
            s.close()
    assert wait_serving(corvane), corvane.output()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        assert set(pool.map(lambda _: get_status(corvane.port), range(100))) == {200}
    assert corvane.process.poll() is None


def open_sockets(program):
    fds = "/proc/%d/fd" % program.process.pid
    return sum(1 for fd in os.listdir(fds) if os.readlink(os.path.join(fds, fd)).startswith("socket:"))


def closed_by_server(sock, limit=20):
    """True once the server has ended the connection (within limit seconds)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if select.select([sock], [], [], 0.2)[0]:
            try:
                if sock.recv(65536) == b"":
                    return True
            except OSError:
                return True
    return False


def test_at_the_connection_setting_the_longest_idle_connection_makes_room(corvane_factory):
    program = corvane_factory(settings={"HTTPMaxConnections": "4"})
    host = {"Host": "127.0.0.1:%d" % program.port}
    held = []
    for _ in range(4):
        conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=10)
        conn.request("GET", "/v1/object", headers=host)
        answer = conn.getresponse()
        answer.read()
        assert answer.status == 200
        held.append(conn)
    sockets = open_sockets(program)
    # A newcomer is answered at once; the connection idle longest is closed
    # for it, the others serve on.
    assert get_status(program.port, timeout=10) == 200
    assert closed_by_server(held[0].sock)
    for conn in held[1:]:
        conn.request("GET", "/v1/object", headers=host)
        answer = conn.getresponse()
        answer.read()
        assert answer.status == 200
    assert open_sockets(program) <= sockets
    for conn in held:
        conn.close()


class SlowClients:
    """Another local user's slow connections: an unfinished request header
    each, one more byte every second, a new connection at once for each one
    the server ends. Runs on a thread of its own until stop()."""

    def __init__(self, port, count):
        self.port = port
        self.head = b"GET /v1/object HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % port
        self.sockets = [self.open() for _ in range(count)]
        self.reopened = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.sendall(self.head)
        return s

    def run(self):
        next_byte = time.monotonic() + 1
        while not self.stopping:
            poller = select.poll()
            for s in self.sockets:
                poller.register(s, select.POLLIN)
            ready = {fd for fd, _ in poller.poll(0)}
            for i, s in enumerate(self.sockets):
                if s.fileno() not in ready:
                    continue
                try:
                    ended = s.recv(65536) == b""
                except OSError:
                    ended = True
                if ended:
                    s.close()
                    self.sockets[i] = self.open()
                    self.reopened += 1
            if time.monotonic() >= next_byte:
                for s in self.sockets:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
                next_byte = time.monotonic() + 1
            time.sleep(0.05)

    def stop(self):
        self.stopping = True
        self.thread.join()
        for s in self.sockets:
            s.close()


def test_slow_clients_beyond_the_bound_never_hold_up_a_signed_in_request(corvane_factory):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    # 256 descriptors: the program's connection bound is well under the 400
    # slow connections.
    program = corvane_factory(nofile=256)
    sign_in(program)
    bearer = {"Authorization": "Bearer " + TOKEN, "Host": "127.0.0.1:%d" % program.port}
    slow = SlowClients(program.port, 400)
    try:
        for _ in range(5):
            conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=20)
            try:
                conn.request("GET", "/api/version/", headers=bearer)
                answer = conn.getresponse()
                answer.read()
                assert answer.status == 200
            finally:
                conn.close()
    finally:
        slow.stop()
    assert program.process.poll() is None, program.output()


@pytest.mark.parametrize("case", ["header", "body"])
def test_a_trickle_of_bytes_does_not_keep_a_request_open(corvane, case):
    """A header or a body that arrives one byte at a time is cut when its
    total time is up, though bytes keep coming."""
    start = b"GET /v1/object HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % corvane.port
    if case == "body":
        start = (b"POST /v1/user HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 1000\r\n\r\n{" % corvane.port)
    with socket.create_connection(("127.0.0.1", corvane.port), timeout=10) as s:
        s.sendall(start)
        deadline = time.monotonic() + 25
        closed = False
        while not closed and time.monotonic() < deadline:
            if select.select([s], [], [], 0.5)[0]:
                try:
                    closed = s.recv(65536) == b""
                except OSError:
                    closed = True
            else:
                try:
                    s.send(b"a")
                except OSError:
                    closed = True
        assert closed, "a %s still open after 25 s of one byte every half second" % case
    assert corvane.request("GET", "/v1/object")[0] == 200


def test_a_connection_setting_out_of_range_stops_start_up(corvane_factory):
    program = corvane_factory(settings={"HTTPMaxConnections": "0"}, wait=False)
    assert program.process.wait(20) == 1
    assert "HTTPMaxConnections must lie between 1 and 65536, not 0" in program.output()


# ---- another local user: handlers, bodies and room ---------------------------

def proc_status(program, field):
    """A field of /proc/<pid>/status as an integer (kB for memory)."""
    with open("/proc/%d/status" % program.process.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in the program's status" % field)


def reset_peak_memory(program):
    """From here on VmHWM is the peak of what follows."""
    with open("/proc/%d/clear_refs" % program.process.pid, "w") as f:
        f.write("5")


def requests_read(program, count):
    """True once at least `count` connections to the program are open and it
    has read everything each of them sent (nothing waits in its sockets)."""
    port = "%04X" % program.port
    established = unread = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if local.endswith(":" + port) and state == "01":
                established += 1
                unread += int(queues.split(":")[1], 16) > 0
    return established >= count and unread == 0


class BlackHole:
    """A TCP server that takes every connection and never answers: a
    provider that does not respond."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for s in self.held:
            s.close()


def user_get(program, path="/api/version/", timeout=30):
    """The signed-in user's GET on a new connection: its status, or 'closed'
    / 'timeout'."""
    return get_status(program.port, path, timeout, {"Authorization": "Bearer " + TOKEN})


def test_anonymous_requests_that_block_hold_few_threads_and_the_users_requests_run(corvane_factory):
    """Another user's 300 requests to an open route whose provider never
    answers: the program reads them all, yet runs only a few of them at
    once (the rest wait, then are answered 503), so its threads stay few and
    the user's own requests are served meanwhile."""
    hole = BlackHole()
    program = corvane_factory(nofile=2048, settings={
        "Oauth.Twitter.RequestTokenUrl": "https://127.0.0.1:%d/request_token" % hole.port})
    sign_in(program)
    assert user_get(program) == 200
    before = proc_status(program, "Threads")
    try:
        with OtherClients(program.port, "request", 300, "--path", "/api/oauth2/urls") as clients:
            wait_for(lambda: requests_read(program, 300), timeout=60, what="the program reading every request")
            wait_for(lambda: hole.held, timeout=30, what="a handler asking the provider")
            threads = proc_status(program, "Threads")
            assert [user_get(program) for _ in range(5)] == [200] * 5
            assert threads - before < 100, "%d threads for 300 blocked requests (%d before)" % (threads, before)
    finally:
        hole.close()
    assert program.process.poll() is None, program.output()


GUARDED_UPLOADS = [
    # (name, header fields beyond Host and the length)
    ("no proof", ""),
    ("a token nobody was given", "Authorization: Bearer %s\r\n" % ("x" * 64)),
    ("asking leave to send", "Expect: 100-continue\r\n"),
]


@pytest.mark.parametrize("name,fields", GUARDED_UPLOADS, ids=[row[0] for row in GUARDED_UPLOADS])
def test_a_guarded_upload_without_a_sign_in_is_refused_on_its_header(corvane, name, fields):
    """No byte of the 60 MB body is sent: the answer comes on the header,
    the filters' own, and the connection closes."""
    head = ("POST /api/keys HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n%s"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 60000000\r\n\r\n"
            % (corvane.port, corvane.port, fields)).encode()
    status, answer, closed = raw_exchange(corvane, head)
    assert (status, closed) == (401, True), answer[:200]
    head_block, _, body = answer.partition(b"\r\n\r\n")
    assert body == (b'{\n  "error": "invalid_access_token",\n  "error_description": "The access token is invalid"\n}')
    assert b"Access-Control-Allow-Origin: http://127.0.0.1:%d" % corvane.port in head_block
    assert b"100 Continue" not in head_block


HELD_BODIES = [
    # (name, clients' plan and flags, the most the program's memory may grow)
    ("six bodies of 60 MiB held one byte short", ["held-body", "6", "--size", str(60 << 20)], 160 << 10),
    ("eight gzip bodies inflating to 64 MiB each", ["request", "8", "--gzip-of", str(64 << 20)], 100 << 10),
]


@pytest.mark.parametrize("name,plan,peak_kb", HELD_BODIES, ids=[row[0] for row in HELD_BODIES])
def test_bodies_of_another_user_take_bounded_memory_and_give_it_back(corvane, name, plan, peak_kb):
    """Anonymous bodies to an open route: at most their share is held in
    memory at once (the others wait for room, then are answered 503), a gzip
    body decodes to a bounded ratio of its size (413 beyond), and what they
    held goes back to the system once they are gone."""
    before = proc_status(corvane, "VmRSS")
    reset_peak_memory(corvane)
    kind, count, *flags = plan
    with OtherClients(corvane.port, kind, int(count), "--path", "/v1/user", *flags) as clients:
        clients.wait_settled()
        wait_for(lambda: corvane.request("GET", "/v1/object")[0] == 200, what="the program answering")
    summary = clients.summary
    peak = proc_status(corvane, "VmHWM")
    assert peak - before < peak_kb, "%s: grew by %d kB (%s)" % (name, peak - before, summary)
    if kind == "request":
        assert summary["answers"] == {"413": int(count)}, summary
    # What the bodies held is given back.
    assert wait_until(lambda: proc_status(corvane, "VmRSS") - before < 48 << 10, 30), \
        "%s: still %d kB above the start" % (name, proc_status(corvane, "VmRSS") - before)


def test_at_the_bound_the_slowest_body_makes_room_not_the_users_upload(corvane_factory):
    """The connection bound (192 at 256 descriptors) is full: the user's
    upload, which came first and moves at about 1 MB a second, and another
    user's bodies that send nothing after their header. Each of the user's
    requests that comes then is served: room is made by closing the slowest
    body, never the upload under way."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    program = corvane_factory(nofile=256)
    bound = 256 - 64
    sign_in(program)
    size = 4 << 20
    upload = socket.create_connection(("127.0.0.1", program.port), timeout=30)
    upload.sendall(b"POST /v1/user HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                   b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                   % (program.port, TOKEN.encode(), size))
    done = threading.Event()

    def stream():
        for _ in range(size // 65536):
            try:
                upload.sendall(b" " * 65536)
            except OSError:
                return
            time.sleep(0.06)
        done.set()

    streamer = threading.Thread(target=stream)
    streamer.start()
    try:
        # Every other connection the bound leaves: bodies that never come.
        with OtherClients(program.port, "stalled-body", bound - 1, "--path", "/v1/user", "--size", "60000000"):
            wait_for(lambda: requests_read(program, bound), timeout=60, what="every header read")
            statuses = [user_get(program) for _ in range(10)]
            streamer.join()
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = upload.recv(65536)
                assert chunk, "the upload was cut"
                answer += chunk
    finally:
        streamer.join()
        upload.close()
    assert done.is_set(), "the upload was cut"
    assert answer.startswith(b"HTTP/1.1 "), answer[:200]
    assert statuses == [200] * 10, statuses
