"""The stores' tables: a fresh start creates every one of them, and a start on
an older database adds the columns a newer model declares, keeping the rows."""

import json
import os
import sqlite3

STORE_TABLES = {
    "account_settings", "crv_user", "email_account", "email_attachment", "folder", "email_settings",
    "email_user", "oauth_access_tokens", "pgp_key", "recipient_email", "email", "social_media",
}


def columns(db_file, table):
    with sqlite3.connect(db_file) as db:
        return {row[1] for row in db.execute("PRAGMA table_info(%s)" % table)}


def test_fresh_start_creates_every_store_table(corvane_factory):
    program = corvane_factory()
    db_file = os.path.join(program.data_dir, "database", "crv_db.sqlite")
    with sqlite3.connect(db_file) as db:
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert STORE_TABLES <= tables
    assert {"identifier", "unique_identifier", "folder_id", "time_sent", "is_read"} <= columns(db_file, "email")
    assert "fingerprint" in columns(db_file, "pgp_key")
    assert {"crv_account_id", "remember_passphrase_duration", "check_for_new_email_interval"} <= columns(
        db_file, "account_settings")
    assert {"crv_id", "active_public_key_id", "crv_user_status"} <= columns(db_file, "crv_user")
    assert program.stop() == 0


def test_start_schedules_the_mail_check_from_the_users_settings_row(corvane_factory):
    first = corvane_factory()
    db_file = os.path.join(first.data_dir, "database", "crv_db.sqlite")
    assert first.stop() == 0

    def mail_tasks():
        with sqlite3.connect(db_file) as db:
            return [json.loads(row[0]) for row in db.execute("SELECT input FROM task WHERE topic = 'EmailsTask'")]

    # Signed in (a stored sign-in of user 7) but no settings row: no mail check.
    with sqlite3.connect(db_file) as db:
        db.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                   "client_refresh_token, server_refresh_token, expires_in, created_at) "
                   "VALUES (7, 's', 'c', 'cr', 'sr', 7200, 1000)")
    second = corvane_factory(home=first.home)
    assert mail_tasks() == []
    assert second.stop() == 0

    # With the user's row, its interval schedules the check.
    with sqlite3.connect(db_file) as db:
        db.execute("INSERT INTO account_settings (crv_account_id, check_for_new_email_interval) VALUES (7, 30)")
    third = corvane_factory(home=first.home)
    assert [t["FetchInterval"] for t in mail_tasks()] == [30]
    assert third.stop() == 0


def test_start_on_an_older_table_adds_the_new_columns_and_keeps_the_rows(corvane_factory, tmp_path):
    home = tmp_path / "home"
    database = home / ".crv" / "database"
    database.mkdir(parents=True)
    db_file = str(database / "crv_db.sqlite")
    with sqlite3.connect(db_file) as db:
        db.execute("CREATE TABLE social_media (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                   "server_id integer NOT NULL DEFAULT 0, crv_user_id integer NOT NULL DEFAULT 0)")
        db.execute("INSERT INTO social_media (server_id, crv_user_id) VALUES (5, 7)")

    program = corvane_factory(home=str(home))
    assert {"profile_url", "site_type"} <= columns(db_file, "social_media")
    with sqlite3.connect(db_file) as db:
        assert db.execute("SELECT server_id, crv_user_id, site_type FROM social_media").fetchall() == [(5, 7, "")]
    assert program.stop() == 0
