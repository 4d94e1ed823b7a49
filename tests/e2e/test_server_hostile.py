"""The server against hostile web pages and clients: requests from other
sites, malformed and oversized requests, sessions that nobody uses, and more
connections and requests than the process has descriptors for."""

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

def get_status(port, path="/v1/object", timeout=20):
    """One GET on a new connection: its status, 'closed' when the server
    ended the connection without an answer, 'timeout' when none came."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            conn.request("GET", path, headers={"Host": "127.0.0.1:%d" % port})
            return conn.getresponse().status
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
