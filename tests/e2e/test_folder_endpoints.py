"""Creating, renaming and deleting a folder through /api/folders end to end:
the real program signed in against the cloud stand-in, its mail account on a
real Dovecot, and a second IMAP client checking what the server lists."""

import hashlib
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
