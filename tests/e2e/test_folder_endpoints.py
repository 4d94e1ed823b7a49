"""Creating, renaming and deleting a folder through /api/folders end to end:
the real program signed in against the cloud stand-in, its mail account on a
real Dovecot, and a second IMAP client checking what the server lists; and the
pages of a folder's message list for whatever page and limit a request names."""

import hashlib
import json
import os

from test_imap_folders import db, other_client, use_dovecot


def server_folders(server):
    client = other_client(server)
    status, lines = client.list()
    client.logout()
    assert status == "OK"
    return {line.decode().rsplit(" ", 1)[-1].strip('"') for line in lines}


def md5(name):
    return hashlib.md5(name.encode()).hexdigest()


def test_a_folder_is_created_renamed_and_deleted_on_the_server(tmp_path, signed_in, dovecot_factory):
    # Dovecot behind the cloud stand-in's CA, so that one CA file serves both.
    os.makedirs(tmp_path / "dovecot0")
    os.symlink(tmp_path / "cloud-pki", tmp_path / "dovecot0" / "pki")
    server = dovecot_factory("--user", "alice:secret", "--token", "alice:ya29.good")
    program = signed_in.program

    account_id = use_dovecot(program, server)
    account = str(account_id)

    status, reply = signed_in.json("POST", "/api/folders", {"name": "Invoices", "email_account_id": account})
    assert status == 201, reply
    assert reply["folder"]["full_name"] == "Invoices"
    assert reply["folder"]["identifier"] == md5("Invoices")
    assert "Invoices" in server_folders(server)

    status, reply = signed_in.json("PUT", "/api/folders/" + md5("Invoices"),
                                   {"new_name": "Invoices", "email_account_id": account})
    assert (status, reply["error_description"]) == (401, "New name should not be same as the old name.")
    status, _, body = signed_in.request("PUT", "/api/folders/" + md5("Invoices"),
                                        {"new_name": "Bills", "email_account_id": account})
    assert (status, body) == (204, b"")
    listed = server_folders(server)
    assert "Bills" in listed and "Invoices" not in listed
    row = db(program).execute("SELECT id, name, identifier FROM folder WHERE full_name = 'Bills'").fetchone()
    assert row[1:] == ("Bills", md5("Bills"))

    # A stored message of the folder goes with it, file included.
    text = os.path.join(program.data_dir, "bills-message.txt")
    with open(text, "w") as f:
        f.write("text")
    with db(program) as c:
        c.execute("INSERT INTO email (identifier, unique_identifier, folder_id, email_account_id, crv_user_id, "
                  "subject, plain_text_message_file_name) VALUES ('00000000000000000001', '1', ?, ?, ?, 'bill', ?)",
                  (row[0], account_id, signed_in.crv_id, text))

    status, _, _ = signed_in.request("DELETE", "/api/folders/" + md5("Bills"))
    assert status == 403
    status, _, body = signed_in.request("DELETE", "/api/folders/%s?email_account_id=%s" % (md5("Bills"), account))
    assert (status, body) == (204, b"")
    assert "Bills" not in server_folders(server)
    assert db(program).execute("SELECT COUNT(*) FROM folder WHERE id = ?", (row[0],)).fetchone()[0] == 0
    assert db(program).execute("SELECT COUNT(*) FROM email").fetchone()[0] == 0
    assert not os.path.exists(text)
    assert program.stop() == 0


# ---- pages of a folder's message list ------------------------------------------

PAGES_TOKEN = "folder-pages-token"
OWNER = 7
LARGEST = 2 ** 63 - 1


def a_folder_of_25_messages(program):
    """A stored sign-in of OWNER, an account of theirs and its folder
    "pages", whose server count (25) is all stored, sent a second apart."""
    with db(program) as c:
        c.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                  "client_refresh_token, server_refresh_token, expires_in, created_at) "
                  "VALUES (?, 's', ?, 'cr', 'sr', 3600, strftime('%s', 'now'))", (OWNER, PAGES_TOKEN))
        c.execute("INSERT INTO email_account (id, email_account_crv_user_id, email_account_email, "
                  "email_account_enabled) VALUES (3, ?, 'pages@example.com', 1)", (OWNER,))
        c.execute("INSERT INTO folder (id, name, full_name, identifier, mail_count, unseen, crv_user_id, "
                  "folder_email_account_id) VALUES (20, 'INBOX', 'INBOX', 'pages', 25, 0, ?, 3)", (OWNER,))
        c.executemany("INSERT INTO email (identifier, unique_identifier, folder_id, email_account_id, crv_user_id, "
                      "subject, time_sent) VALUES (?, ?, 20, 3, ?, ?, ?)",
                      [("%020d" % n, str(n), OWNER, "message %02d" % n, 1000 + n) for n in range(1, 26)])


# (name, query, subjects of the page, limit_start, limit_end, previous_page, next_page)
PAGES = [
    ("first page", "page=1&limit=10", range(25, 15, -1), 1, 10, False, True),
    ("page 0 is the first", "page=0&limit=10", range(25, 15, -1), 1, 10, False, True),
    ("a negative page is the first", "page=-4&limit=10", range(25, 15, -1), 1, 10, False, True),
    ("the last page", "page=3&limit=10", range(5, 0, -1), 21, 25, True, False),
    ("just past the last page", "page=4&limit=10", [], 31, 25, True, False),
    ("the largest page", "page=%d&limit=10" % LARGEST, [], LARGEST, 25, True, False),
    ("a page past the 64-bit range", "page=99999999999999999999&limit=10", [], LARGEST, 25, True, False),
    ("a negative limit is the default", "page=2&limit=-1", range(15, 5, -1), 11, 20, True, True),
    ("the largest limit", "page=1&limit=%d" % LARGEST, range(25, 0, -1), 1, 25, False, False),
    ("the largest limit, second page", "page=2&limit=%d" % LARGEST, [], LARGEST, 25, True, False),
    ("both the largest", "page=%d&limit=%d" % (LARGEST, LARGEST), [], LARGEST, 25, True, False),
    ("a search, its largest page", "search=message&page=%d" % LARGEST, [], LARGEST, 25, True, False),
    ("a search with the largest limit", "search=message&limit=%d" % LARGEST, range(25, 0, -1), 1, 25, False,
     False),
]


def test_every_page_a_request_names_is_sane(corvane):
    """A page past the end is empty, never the first page again, and no
    counter of the answer is negative or wrapped."""
    a_folder_of_25_messages(corvane)
    for name, query, subjects, start, end, previous, following in PAGES:
        status, _, body = corvane.request("GET", "/api/folders/pages?email_account_id=3&" + query,
                                          headers={"Authorization": "Bearer " + PAGES_TOKEN})
        assert status == 200, (name, body)
        answer = json.loads(body)
        assert [e["subject"] for e in answer["emails"]] == ["message %02d" % n for n in subjects], name
        meta = answer["meta"]
        assert (meta["total"], meta["limit_start"], meta["limit_end"], meta["previous_page"], meta["next_page"]) == \
            (25, start, end, previous, following), name
