"""Key ring change records through the real program: a change that may add
keys to the OpenPGP tool's key ring keeps a record in ~/.crv/key_ring_changes
only while it runs, whatever its outcome; a change cut short by the end of
the program has the keys it added and no row listed removed at the next
start, a contact's key without a secret part too; and a record never removes
a key its own change did not add, even when the key table is set aside.

A change is cut short at a known point by a stand-in of the tool in a copy of
the program's folder: it runs the real tool, then kills the program with
SIGKILL once the real tool has written the ring."""

import os
import sqlite3
from pathlib import Path

import pytest
from conftest import SignedIn, cloud_settings, wait_for
from test_child_processes import ring_key_ids
from test_keys import fixture_text, upload
from test_sign_in import program_log
from test_netpgp_tool import ALICE, BOB, Tool, make_tool

CAROL = ("carol@example.com", "carol's own password")


@pytest.fixture
def session(corvane_factory, cloud_service):
    """Alice signed in (her "password" pair made in the background), with
    Carol's account beside hers at the cloud stand-in."""
    cloud_service.seed({"accounts": [
        {"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD, "first_name": "Alice", "last_name": "Liddell"},
        {"email": CAROL[0], "password": CAROL[1], "first_name": "Carol", "last_name": "Singer"}]})
    return start(corvane_factory, cloud_service)


def start(corvane_factory, cloud_service, **options):
    program = corvane_factory(settings=cloud_settings(cloud_service), **options)
    # RSA-4096 generation may take long on a busy machine.
    program.timeout = 300
    signed = SignedIn(program, cloud_service)
    before = records(program)
    assert signed.sign_in()[0] == 200
    password_pair_done(signed, before)
    return signed


def records(program):
    folder = Path(program.data_dir) / "key_ring_changes"
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def key_rows(program, **match):
    with sqlite3.connect(os.path.join(program.data_dir, "database", "crv_db.sqlite")) as db:
        db.row_factory = sqlite3.Row
        rows = [dict(r) for r in db.execute("SELECT * FROM pgp_key")]
    return [r for r in rows if all(r[k] == v for k, v in match.items())]


def password_pair_done(signed, before):
    """Waits until the sign-in's "password" pair is stored and its change
    has ended (the records are those before the sign-in); its key id."""
    wait_for(lambda: len(key_rows(signed.program, pgp_key_crv_user_id=signed.crv_id, purpose="password")) == 2,
             timeout=300, what="the password pair")
    wait_for(lambda: records(signed.program) == before, timeout=60, what="the password pair's change to end")
    return key_rows(signed.program, pgp_key_crv_user_id=signed.crv_id, purpose="password")[0]["key_id"].upper()


def set_the_key_table_aside(program):
    database = Path(program.data_dir) / "database"
    for name in os.listdir(database):
        if name.startswith("crv_db.sqlite"):
            os.rename(database / name, database / ("aside-" + name))


def killing_tool(bin_dir, command, armed):
    """Makes the tool of the program folder bin_dir a stand-in that runs the
    real tool and, when `armed` exists and the real tool ran `command`
    successfully, kills the program: the ring written, the program's next
    step never taken."""
    real = os.path.join(bin_dir, "netPGPclt.real")
    os.rename(os.path.join(bin_dir, "netPGPclt"), real)
    with open(os.path.join(bin_dir, "netPGPclt"), "w") as f:
        f.write('#!/bin/sh\n"%s" "$@"\ncode=$?\n'
                'if [ "$1" = "%s" ] && [ $code -eq 0 ] && [ -e "%s" ]; then kill -KILL $PPID; fi\n'
                'exit $code\n' % (real, command, armed))
    os.chmod(os.path.join(bin_dir, "netPGPclt"), 0o755)


# ---- the rows: each acts on a signed-in program and checks what it leaves ----

def refusals_end_their_records(signed, corvane_factory, cloud_service, tmp_path, request):
    """Every outcome of a change ends its record: refusals leave none."""
    program = signed.program
    own = make_tool(tmp_path, "own")
    own.import_secret(BOB)
    bob_public = own.export(BOB["id"]).read_bytes()
    cloud_service.seed({"accounts": [{"email": SignedIn.EMAIL, "keys": [
        {"key_type": "private", "key_id": ALICE["id"], "content": fixture_text(ALICE).decode(), "purpose": "email"}]}]})
    refused = [
        ("a private key with the wrong passphrase", lambda: upload(signed, fixture_text(ALICE), "wrong")[0], 400),
        ("a public key", lambda: upload(signed, bob_public)[0], 201),
        ("the same public key again: it exists", lambda: upload(signed, bob_public)[0], 400),
        ("the cloud's private key with the wrong passphrase",
         lambda: signed.json("POST", "/api/keys/download_private_key", {"passphrase": "wrong"})[0], 401),
    ]
    for name, act, status in refused:
        assert act() == status, name
        assert records(program) == [], name


def a_public_key_import_cut_short(signed, corvane_factory, cloud_service, tmp_path, request):
    """The program is killed right after the tool put a contact's public key
    into the ring: the next start removes it, though it has no secret part,
    and the record goes with it."""
    first = signed.program
    first.stop()
    bin_dir = request.getfixturevalue("bin_copy")
    armed = tmp_path / "armed"
    killing_tool(bin_dir, "--import-key", armed)
    signed = start(corvane_factory, cloud_service, home=first.home, bin_dir=bin_dir)
    before = ring_key_ids(first.home, tmp_path)
    own = make_tool(tmp_path, "own")
    own.import_secret(BOB)
    armed.write_text("")
    with pytest.raises(OSError):
        upload(signed, own.export(BOB["id"]).read_bytes())
    signed.program.process.wait(30)
    assert ring_key_ids(first.home, tmp_path) == before | {BOB["id"]}
    assert len(records(signed.program)) == 1

    again = corvane_factory(home=first.home, settings=cloud_settings(cloud_service))
    assert ring_key_ids(first.home, tmp_path) == before
    # Nothing is left to try at a later start.
    assert records(again) == []


def a_stale_record_never_covers_later_keys(signed, corvane_factory, cloud_service, tmp_path, request):
    """After a refused import, Alice makes a mail key and Carol signs in (her
    password pair is made); the program stops and the key table is set
    aside, the ring kept: the next start removes none of those keys."""
    program = signed.program
    assert upload(signed, fixture_text(ALICE), "wrong")[0] == 400
    status, answer = signed.json("POST", "/api/keys/generate", {"passphrase": "a mail passphrase"})
    assert status == 201, answer
    mail_key = answer["key"]["key_id"].upper()
    carol = SignedIn(program, cloud_service)
    before = records(program)
    assert carol.sign_in(*CAROL)[0] == 200
    carol_pair = password_pair_done(carol, before)
    kept = ring_key_ids(program.home, tmp_path)
    assert {mail_key, carol_pair} <= kept
    assert program.stop() == 0

    set_the_key_table_aside(program)
    again = corvane_factory(home=program.home, settings=cloud_settings(cloud_service))
    assert ring_key_ids(program.home, tmp_path) == kept
    assert "added by a change cut short" not in program_log(again)
    assert records(again) == []


ROWS = [
    ("refusals end their records", refusals_end_their_records),
    ("a public key import cut short", a_public_key_import_cut_short),
    ("a stale record never covers later keys", a_stale_record_never_covers_later_keys),
]


@pytest.mark.parametrize("name,row", ROWS, ids=[r[0] for r in ROWS])
def test_key_ring_change_records(session, corvane_factory, cloud_service, tmp_path, request, name, row):
    row(session, corvane_factory, cloud_service, tmp_path, request)


def test_a_key_generation_cut_short_after_the_tool_wrote_the_ring(corvane_factory, cloud_service, tmp_path,
                                                                  bin_copy):
    """The program is killed right after the tool put a new key into the ring
    and before any row lists it: the next start removes that key and only
    it; the keys the ring held before, one put there by hand among them,
    stay."""
    cloud_service.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD,
                                      "first_name": "Alice", "last_name": "Liddell"}]})
    armed = tmp_path / "armed"
    killing_tool(bin_copy, "--generate-key", armed)
    signed = start(corvane_factory, cloud_service, bin_dir=bin_copy)
    home = signed.program.home
    work = tmp_path / "by-hand"
    work.mkdir()
    Tool(Path(home) / ".netpgp", work).import_secret(BOB)  # listed by no row
    before = ring_key_ids(home, tmp_path)
    assert BOB["id"] in before
    armed.write_text("")
    with pytest.raises(OSError):
        signed.request("POST", "/api/keys/generate", {"passphrase": "a mail passphrase"})
    signed.program.process.wait(30)
    assert len(ring_key_ids(home, tmp_path) - before) == 1

    again = corvane_factory(home=home, settings=cloud_settings(cloud_service))
    assert ring_key_ids(home, tmp_path) == before
    assert records(again) == []
