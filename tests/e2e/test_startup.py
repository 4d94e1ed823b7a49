"""Start-up that cannot succeed stops with status 1, one clear line on the
standard error stream, and nothing changed; a second program on the same home
folder shows the running one instead of touching its data."""

import os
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


def wait_until(condition, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False
