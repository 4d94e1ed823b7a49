"""Who a request acts for: every request acts for the sign-in its own token
proved, however many owners use the program at once; the sample API's login
never succeeds without a configured password."""

import http.client
import json
import os
import sqlite3
import threading
import time

OWNERS = {7: "e2e-token-seven", 8: "e2e-token-eight"}
KEEP = {7: list(range(1000, 1020)), 8: list(range(2000, 2020))}        # never deleted by their owner
DELETABLE = {7: list(range(1100, 1300)), 8: list(range(2100, 2300))}   # each deleted once by its owner
WORKERS_PER_OWNER = 4
ROUNDS = 100


def db_path(program):
    return os.path.join(program.data_dir, "database", "crv_db.sqlite")


def prepare(program):
    with sqlite3.connect(db_path(program)) as db:
        for owner, token in OWNERS.items():
            db.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                       "client_refresh_token, server_refresh_token, expires_in, created_at) "
                       "VALUES (?, ?, ?, ?, ?, 3600, ?)",
                       (owner, "server-" + token, token, "refresh-" + token, "server-refresh-" + token,
                        int(time.time())))
            for nid in KEEP[owner] + DELETABLE[owner]:
                db.execute("INSERT INTO notifications (id, title, content, notification_type, resource_type, "
                           "resource_id, params, crv_user_id, status, created_at, icon, action) VALUES "
                           "(?, 't', 'c', 'contact', 'CrvUser', 1, '{}', ?, 0, '2024-01-01T00:00:00Z', 'i', 'a')",
                           (nid, owner))


class Client:
    """One browser of one owner: a keep-alive connection; with_cookie keeps
    the session cookie the server hands out (the sign-in is then read from the
    session), without it every request proves itself by the stored row."""

    def __init__(self, program, token, with_cookie):
        self.program = program
        self.token = token
        self.with_cookie = with_cookie
        self.cookie = None
        self.conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=20)

    def call(self, method, path):
        headers = {"Host": self.program.host, "Authorization": "Bearer " + self.token}
        if self.cookie:
            headers["Cookie"] = self.cookie
        self.conn.request(method, path, headers=headers)
        resp = self.conn.getresponse()
        body = resp.read()
        cookie = resp.getheader("Set-Cookie")
        if self.with_cookie and cookie:
            self.cookie = cookie.split(";", 1)[0]
        assert resp.status == 200, (method, path, resp.status, body)
        return json.loads(body)


def test_two_owners_hammering_list_and_delete_never_see_or_touch_each_others_rows(corvane):
    prepare(corvane)
    queues = {owner: list(ids) for owner, ids in DELETABLE.items()}
    lock = threading.Lock()
    faults = []
    start = threading.Barrier(len(OWNERS) * WORKERS_PER_OWNER)

    def work(owner, index):
        other = 8 if owner == 7 else 7
        client = Client(corvane, OWNERS[owner], with_cookie=index % 2 == 1)
        start.wait()
        try:
            for round_ in range(ROUNDS):
                listed = client.call("GET", "/api/notifications?limit=-1")
                foreign = [n["id"] for n in listed["notifications"] if n["crv_user_id"] != owner]
                if foreign:
                    faults.append((owner, "listed", foreign))
                target = KEEP[other][round_ % len(KEEP[other])]
                answer = client.call("DELETE", "/api/notifications/%d" % target)
                if answer != "<QuerySeter> no row found":
                    faults.append((owner, "deleted another owner's row", target, answer))
                with lock:
                    own = queues[owner].pop() if queues[owner] else None
                if own is not None:
                    answer = client.call("DELETE", "/api/notifications/%d" % own)
                    if answer != "OK":
                        faults.append((owner, "own delete refused", own, answer))
        finally:
            client.conn.close()

    threads = [threading.Thread(target=work, args=(owner, i)) for owner in OWNERS for i in range(WORKERS_PER_OWNER)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert faults == []
    with sqlite3.connect(db_path(corvane)) as db:
        left = {owner: sorted(r[0] for r in db.execute("SELECT id FROM notifications WHERE crv_user_id = ?",
                                                         (owner,)))
                for owner in OWNERS}
    assert left == KEEP


def test_sample_login_without_a_configured_password_always_fails(corvane_factory):
    program = corvane_factory(settings={"SampleApi.DemoUserPassword": None})
    for query in ("username=corvdev&password=", "username=corvdev", ""):
        status, _, body = program.request("GET", "/v1/user/login?" + query)
        assert (status, json.loads(body)) == (200, "user not exist"), query
    assert program.stop() == 0
    configured = corvane_factory(settings={"SampleApi.DemoUserPassword": "54321"})
    status, _, body = configured.request("GET", "/v1/user/login?username=corvdev&password=54321")
    assert json.loads(body) == "login success"
