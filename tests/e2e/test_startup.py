"""Start-up that cannot succeed stops with status 1, one clear line on the
standard error stream, and nothing changed; a second program on the same home
folder shows the running one instead of touching its data."""

import os
import socket
import sqlite3
import time

import pytest


def db_file(home):
    return os.path.join(home, ".crv", "database", "crv_db.sqlite")


def listing(path):
    """Every file and folder below path, with file sizes."""
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), path)] = "dir"
        for name in files:
            full = os.path.join(root, name)
            out[os.path.relpath(full, path)] = os.path.getsize(full)
    return out


# ---- the rows: each prepares a home folder and returns the start's arguments

def seed_missing(home, request):
    bin_dir = request.getfixturevalue("bin_copy")
    os.remove(os.path.join(bin_dir, "database", "crv_db_structure.sqlite"))
    return {"bin_dir": bin_dir}


def data_folder_is_a_file(home, request):
    with open(os.path.join(home, ".crv"), "w") as f:
        f.write("not a folder")
    return {}


def mail_folder_is_a_file(home, request):
    os.makedirs(os.path.join(home, ".crv"), mode=0o700)
    with open(os.path.join(home, ".crv", "mail"), "w") as f:
        f.write("not a folder")
    return {}


def schema_cannot_be_synchronised(home, request):
    os.makedirs(os.path.dirname(db_file(home)))
    with sqlite3.connect(db_file(home)) as db:
        db.execute("CREATE TABLE notifications (title text)")
    return {}


def port(value):
    def prepare(home, request):
        return {"settings": {"HTTPPort": value}}
    return prepare


CASES = [
    # name, prepare, words on standard error
    ("seed database missing", seed_missing, "cannot copy the seed database"),
    ("data folder is a file", data_folder_is_a_file, "Cannot create the data folder"),
    ("mail folder is a file", mail_folder_is_a_file, "Cannot create the mail folder"),
    ("schema cannot be synchronised", schema_cannot_be_synchronised,
     "Migration error: table notifications has no primary key column id"),
    ("port above 65535", port("121548"), "HTTPPort must lie between 1 and 65535, not 121548"),
    ("port 0", port("0"), "HTTPPort must lie between 1 and 65535, not 0"),
    ("port not a number", port("80a"), "HTTPPort needs a whole number"),
]


@pytest.mark.parametrize("name,prepare,words", CASES, ids=[c[0] for c in CASES])
def test_start_up_failures_stop_with_status_1_and_a_clear_message(corvane_factory, tmp_path, request,
                                                                  name, prepare, words):
    home = str(tmp_path / "home")
    os.makedirs(home)
    args = prepare(home, request)
    before = listing(home)
    program = corvane_factory(home=home, wait=False, **args)
    assert program.process.wait(20) == 1, program.output()
    assert words in program.output(), program.output()
    # Nothing appears that a later start would take for a working set-up: no
    # database file (not even a partial copy) and no log.
    made = set(listing(home)) - set(before)
    assert not [p for p in made if p.startswith(os.path.join(".crv", "log"))], made
    if name != "schema cannot be synchronised":
        assert not [p for p in made if p.startswith(os.path.join(".crv", "database") + os.sep)], made


def test_a_second_program_on_the_same_home_shows_the_running_one_and_changes_nothing(corvane_factory):
    first = corvane_factory()
    with sqlite3.connect(db_file(first.home)) as db:
        db.execute("INSERT INTO task (topic, status, timeout, retry, input, worker_id, created, updated, log) "
                   "VALUES ('ContactsTask', 'pending', 5000, 3, '{}', 0, '', '', '')")
    with sqlite3.connect(db_file(first.home)) as db:
        tasks_before = db.execute("SELECT * FROM task ORDER BY id").fetchall()
    log = os.path.join(first.data_dir, "log", "crv.log")
    log_before = os.path.getsize(log)

    second = corvane_factory(home=first.home, wait=False)
    assert second.process.wait(20) == 1, second.output()
    assert "Corvane is already running" in second.output()
    running = "http://localhost:%d/" % first.port
    assert wait_until(lambda: second.opened_urls()), "the browser was not opened"
    assert second.opened_urls() == [running]

    with sqlite3.connect(db_file(first.home)) as db:
        assert db.execute("SELECT * FROM task ORDER BY id").fetchall() == tasks_before
    assert os.path.getsize(log) == log_before
    status, _, _ = first.request("GET", "/v1/object")
    assert status == 200
    assert first.stop() == 0

    # Once the first has ended, the lock is free again.
    third = corvane_factory(home=first.home)
    assert third.stop() == 0


def opener(tmp_path, name, script):
    """A folder for PATH that holds an xdg-open running `script`, or none."""
    folder = tmp_path / ("opener-" + name)
    folder.mkdir()
    if script is not None:
        (folder / "xdg-open").write_text("#!/bin/sh\n" + script + "\n")
        (folder / "xdg-open").chmod(0o755)
    return str(folder)


OPENERS = [
    # name, xdg-open's script (None: no xdg-open on PATH), the browser was opened
    ("opens", 'echo "$1" >> "${0%/*}/opened.txt"', True),
    ("no method available", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3", False),
    ("no opener", None, False),
]


@pytest.mark.parametrize("name,script,opens", OPENERS, ids=[o[0] for o in OPENERS])
def test_a_second_start_says_opened_only_when_the_browser_opened(corvane_factory, tmp_path, name, script, opens):
    first = corvane_factory()
    path = opener(tmp_path, name.replace(" ", "-"), script)
    second = corvane_factory(home=first.home, wait=False, extra_env={"PATH": path})
    assert second.process.wait(20) == 1, second.output()
    address = "http://localhost:%d/" % first.port
    lines = [line for line in second.output().splitlines() if "Corvane is already running" in line]
    assert len(lines) == 1, second.output()
    if opens:
        assert lines[0] == "Corvane is already running: opened " + address
        with open(os.path.join(path, "opened.txt")) as f:
            assert f.read().split() == [address]
    else:
        assert "opened" not in lines[0]
        assert lines[0].startswith("Corvane is already running: open %s in a browser (" % address), lines[0]
    assert first.stop() == 0


def test_a_taken_port_stops_the_start_with_the_way_out(corvane_factory):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        program = corvane_factory(port=port, wait=False)
        assert program.process.wait(60) == 1, program.output()
    output = program.output()
    assert "listen tcp 127.0.0.1:%d: Address already in use" % port in output
    # The way out: the setting, and the file it goes in.
    assert ('set a free port with the line "HTTPPort = <port>" in the settings file %s (named by CORVANE_APP_CONF)'
            % program.settings_path) in output, output


def wait_until(condition, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False
