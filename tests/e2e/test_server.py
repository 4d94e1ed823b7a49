"""The program's spine: data folders and database on first and later starts,
the log, the Host check, the guards and the index page."""

import os
import re
import sqlite3
import stat
import urllib.parse

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[D\] Initialized logger $")


def tables(path):
    with sqlite3.connect(path) as db:
        return {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}


def test_first_start_prepares_the_data_folder_and_a_later_start_keeps_the_database(corvane_factory):
    first = corvane_factory()
    data = first.data_dir
    for sub in ("mail", "database", "log"):
        assert os.path.isdir(os.path.join(data, sub)), sub
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o700
    db_file = os.path.join(data, "database", "crv_db.sqlite")
    assert {"oauth_access_tokens", "task"} <= tables(db_file)
    assert [f for f in os.listdir(os.path.join(data, "database")) if ".part-" in f] == []
    assert first.stop() == 0

    with sqlite3.connect(db_file) as db:
        db.execute("CREATE TABLE kept_marker (x INTEGER)")
        # An expired sign-in is still restored as the current session.
        db.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                   "client_refresh_token, server_refresh_token, expires_in, created_at) "
                   "VALUES (7, 's', 'c', 'cr', 'sr', 10, 1000)")
    second = corvane_factory(home=first.home)
    assert "kept_marker" in tables(db_file)
    assert "oauth_access_tokens" in tables(db_file)
    assert second.stop() == 0

    with open(os.path.join(data, "log", "crv.log")) as f:
        lines = [line.rstrip("\n") for line in f if "Initialized logger" in line]
    assert len(lines) == 2
    assert all(LOG_LINE.match(line) for line in lines), lines
    with open(os.path.join(data, "log", "crv.log")) as f:
        restored = [line for line in f if "hasAccessToken" in line]
    assert [line.split("] ")[1].rstrip("\n") for line in restored] == ["hasAccessToken false ", "hasAccessToken true "]


def test_wrong_host_is_refused_before_anything_runs(corvane):
    for host in ("evil.example:%d" % corvane.port, "localhost:1", "evil.example"):
        for path in ("/", "/v1/object", "/static/assets/crv-web-app.js", "/api/keys"):
            status, _, _ = corvane.request("GET", path, host=host)
            assert status == 403, (host, path)
    status, _, _ = corvane.request("GET", "/v1/object", host="localhost:%d" % corvane.port)
    assert status == 200


def test_guards_and_static_files(corvane):
    status, _, body = corvane.request("GET", "/api/keys")
    assert status == 401
    assert body == (b'{\n  "error": "invalid_access_token",\n'
                    b'  "error_description": "The access token is invalid"\n}')
    status, _, body = corvane.request("POST", "/api/oauth/token")
    assert (status, body) == (403, b"miss query param: appid")
    status, _, _ = corvane.request("OPTIONS", "/api/emails", headers={
        "Origin": "http://127.0.0.1:%d" % corvane.port, "Access-Control-Request-Method": "GET"})
    assert status == 200
    status, headers, body = corvane.request("GET", "/static/assets/crv-web-app.js")
    assert status == 200 and body.startswith(b"//")
    status, _, body = corvane.request("get", "/")
    assert (status, body) == (405, b"Method Not Allowed")


def test_index_page_has_its_placeholders_filled(corvane):
    status, headers, body = corvane.request("GET", "/")
    assert status == 200
    assert headers["cache-control"] == "no-cache"
    page = body.decode()
    assert "{{" not in page
    assert 'src="http://%s/static/assets/crv-web-app.js"' % corvane.host in page
    assert 'content="1.0.1"' in page
    conf = re.search(r'name="crv-web-app/config/environment" content="([^"]*)"', page).group(1)
    ember = urllib.parse.unquote_plus(conf)
    assert '"api_endpoint": "http://%s"' % corvane.host in ember
    assert '"api_endpoint_host": "%s"' % corvane.host in ember
    assert '"redirectUri": "http://%s/google/request_token"' % corvane.host in ember
    assert ('"scope":"https://mail.google.com/ https://www.google.com/m8/feeds '
            'https://www.googleapis.com/auth/plus.login '
            'https://www.googleapis.com/auth/plus.profile.emails.read"') in ember
    assert "{{" not in ember and "oauth_callback_url" not in ember


def test_the_index_page_says_the_program_runs_and_every_link_on_it_answers(corvane):
    status, _, body = corvane.request("GET", "/")
    assert status == 200
    page = body.decode()
    assert "<h1>Corvane is running</h1>" in page
    links = re.findall(r'(?:href|src)="([^"]*)"', page)
    assert len(links) >= 2, page
    for link in links:
        if link.startswith("data:"):
            continue
        url = urllib.parse.urlsplit(link)
        # Only the program's own server: the page sends the browser nowhere else.
        assert (url.scheme, url.netloc) in (("", ""), ("http", corvane.host)), link
        status, _, _ = corvane.request("GET", url.path or "/")
        assert status == 200, link
