"""Keys that change after they were stored, through the API: the user's own
mail key takes the user ids of addresses added later (with the remembered
passphrase, else at the next signed send), and a contact's key that gained a
new encryption subkey in the cloud stays usable, mail to the contact going to
the new subkey. GnuPG reads what the program's key ring exports and opens
what the program sends."""

import email
import email.policy
import http.client
import json
import ssl
import uuid
from pathlib import Path

from conftest import SignedIn
from mail_world import db, mail_world, wait_for  # noqa: F401
from test_keys import upload
from test_netpgp_tool import ALICE, FIXTURE_PASS, Tool, gpg, parse_keys  # noqa: F401

USER = "alice@mail.test"
CONTACT = "bob@contact.test"


def ring(session, tmp_path):
    """The OpenPGP tool on the program's own key ring."""
    work = tmp_path / ("tool-%s" % uuid.uuid4().hex[:8])
    work.mkdir()
    return Tool(Path(session.program.home) / ".netpgp", work)


def ring_user_ids(tool, key_id):
    return [uid for k in parse_keys(tool.ok("--list-keys").out) if k["id"] == key_id for uid in k["uids"]]


def gpg_user_ids(gpg, exported, fpr):
    """The user ids GnuPG reads from an exported public key."""
    gpg.run("--import", exported)
    colons = gpg.run("--with-colons", "--list-keys", fpr).stdout.decode()
    return [line.split(":")[9] for line in colons.splitlines() if line.startswith("uid:")]


def send(session, account, **form):
    status, _, body = session.request("POST", "/api/emails/send", dict(
        {"email_account_id": str(account), "subject": "Hello", "content": "<p>Hello there.</p>"}, **form))
    return status, body


def armoured(delivered):
    text = delivered.decode()
    begin, end = "-----BEGIN PGP MESSAGE-----", "-----END PGP MESSAGE-----"
    return text[text.index(begin):text.index(end) + len(end)] + "\n"


def test_addresses_added_later_become_user_ids_of_the_mail_key(mail_world, tmp_path, gpg):
    world = mail_world
    world.cloud.seed({"accounts": [{"email": USER, "password": SignedIn.PASSWORD, "first_name": "Alice",
                                    "last_name": "Fixture"}]})
    session = world.sign_in(USER)
    account = world.set_up(session, USER)
    # The user's mail key: the fixture key, which names another address.
    assert upload(session, Path(ALICE["file"]).read_bytes(), FIXTURE_PASS)[0] == 201
    tool = ring(session, tmp_path)
    # The upload proved the passphrase: the user's address joins at once.
    assert ring_user_ids(tool, ALICE["id"]) == [ALICE["uid"], "Fixture <%s>" % USER]
    wait_for(lambda: db(session.program).execute(
        "SELECT encrypted_passphrase FROM account_settings WHERE crv_account_id = ?", (session.crv_id,)).fetchone()[0],
        what="the remembered passphrase")

    steps = [
        # name, the address added (or None: a signed send), the remembering mode
        # set first, the user ids that join the key
        ("an address added while the passphrase is remembered", "alice@second.test", None,
         ["Fixture <alice@second.test>"]),
        ("an address added while nothing is remembered", "alice@third.test", "never", []),
        ("the next signed send", None, None, ["Fixture <alice@third.test>"]),
    ]
    expected = [ALICE["uid"], "Fixture <%s>" % USER]
    for name, address, mode, joining in steps:
        if mode:
            assert session.request("PUT", "/api/account/settings", {"name": "remember_passphrase",
                                                                     "value": mode})[0] == 204, name
        if address:
            # No server settings for that domain: the address is stored all the same.
            status, reply = session.json("POST", "/api/email_addresses", {"email": address, "password": "x"})
            assert status == 203, (name, reply)
        else:
            assert send(session, account, to="someone@else.test", is_signed="1", passphrase=FIXTURE_PASS) == (
                201, b'"success"'), name
        expected += joining
        wait_for(lambda: ring_user_ids(tool, ALICE["id"]) == expected, what=name)

    # GnuPG reads the exported public key with every address of the user (in
    # an order of its own).
    assert sorted(gpg_user_ids(gpg, tool.export(ALICE["id"]), ALICE["fpr"])) == sorted(expected)

    # An address removed takes its user id off the key; the others stay.
    [second] = [a["id"] for a in session.json("GET", "/api/email_addresses")[1]["email_addresses"]
                if a["email_account_email"] == "alice@second.test"]
    assert session.request("DELETE", "/api/email_addresses/%d" % second)[0] == 204
    expected.remove("Fixture <alice@second.test>")
    assert ring_user_ids(tool, ALICE["id"]) == expected


def cloud_call(cloud, token, method, path, body):
    conn = http.client.HTTPSConnection("127.0.0.1", cloud.port,
                                       context=ssl.create_default_context(cafile=cloud.ca_file))
    try:
        conn.request(method, path, json.dumps(body), {"Authorization": "Bearer " + token,
                                                      "Content-Type": "application/json"})
        answer = conn.getresponse()
        return answer.status, json.loads(answer.read() or b"null")
    finally:
        conn.close()


def subkeys(gpg, fpr):
    colons = gpg.run("--with-colons", "--list-keys", fpr).stdout.decode()
    return [line.split(":")[4] for line in colons.splitlines() if line.startswith("sub:")]


def test_a_contacts_key_with_a_new_subkey_stays_usable_and_mail_goes_to_the_new_subkey(mail_world, tmp_path, gpg):
    world = mail_world
    bob_pass = "bob's gpg pass"
    fpr = gpg.new_key("Bob Contact <%s>" % CONTACT, bob_pass)
    bob_id = fpr[-16:]
    seeded = world.cloud.seed({
        "accounts": [{"email": USER, "password": SignedIn.PASSWORD, "first_name": "Alice", "last_name": "Fixture"},
                     {"email": CONTACT, "password": "bob's cloud pass", "first_name": "Bob", "last_name": "Contact",
                      "keys": [{"key_type": "public", "key_id": bob_id,
                                "content": gpg.run("--armor", "--export", fpr).stdout.decode()}]}],
        "contacts": [{"owner": USER, "email": CONTACT, "status": "friend", "trust_level": "full",
                      "reverse": "friend"}]})
    bob_token = seeded["accounts"][1]["access_token"]
    session = world.sign_in(USER)
    account = world.set_up(session, USER)
    assert upload(session, Path(ALICE["file"]).read_bytes(), FIXTURE_PASS)[0] == 201
    # Bob's GnuPG takes Alice's public key, which checks what she signs.
    gpg.run("--import", ring(session, tmp_path).export(ALICE["id"]))

    def contact_key():
        """(cloud id, key id) of the contact's active key row; every row of
        the contact names its key."""
        rows = db(session.program).execute(
            "SELECT k.server_key_id, k.key_id, k.id = u.active_public_key_id FROM pgp_key k "
            "JOIN crv_user u ON u.crv_id = k.pgp_key_crv_user_id WHERE u.primary_email_address = ?",
            (CONTACT,)).fetchall()
        assert all(key_id for _, key_id, _ in rows), rows
        return [(server, key_id) for server, key_id, active in rows if active]

    def delivered_to(n):
        """The subkey the n-th delivered message is encrypted to, once GnuPG has opened it."""
        envelope, delivered = world.sent(n)
        assert envelope["rcpt_tos"] == [CONTACT]
        assert email.message_from_bytes(delivered, policy=email.policy.default).get_content_type() == \
            "multipart/encrypted"
        cipher = Path(gpg.env["GNUPGHOME"]) / ("sent-%d.asc" % n)
        cipher.write_text(armoured(delivered))
        opened = gpg.run("--decrypt", cipher, passphrase=bob_pass)
        assert b"Hello there." in opened.stdout and b"Good signature" in opened.stderr
        packets = gpg.run("--list-packets", cipher, passphrase=bob_pass).stdout.decode()
        return [sub for sub in subkeys(gpg, fpr) if "keyid " + sub in packets]

    [first_cloud_key] = [k["id"] for k in world.cloud.state()["keys"] if k["key_id"] == bob_id]
    assert session.request("GET", "/api/contacts/sync")[0] == 204
    wait_for(lambda: contact_key() == [(first_cloud_key, bob_id)], what="the contact's key")
    assert send(session, account, to=CONTACT, is_encrypted="1", is_signed="1", passphrase=FIXTURE_PASS) == (
        201, b'"success"')
    [old_subkey] = subkeys(gpg, fpr)
    assert delivered_to(1) == [old_subkey]

    # Bob adds an encryption subkey and publishes his key again.
    gpg.run("--quick-add-key", fpr, "rsa2048", "encr", "never", passphrase=bob_pass)
    status, record = cloud_call(world.cloud, bob_token, "POST", "/keys", {
        "key_type": "public", "key_id": bob_id, "purpose": "email", "time_to_live": 0,
        "content": gpg.run("--armor", "--export", fpr).stdout.decode()})
    assert status == 201, record
    new_subkey = subkeys(gpg, fpr)[-1]
    assert new_subkey != old_subkey

    assert session.request("GET", "/api/contacts/sync")[0] == 204
    wait_for(lambda: contact_key() == [(record["id"], bob_id)], what="the contact's updated key")
    assert send(session, account, to=CONTACT, is_encrypted="1", is_signed="1", passphrase=FIXTURE_PASS) == (
        201, b'"success"')
    assert delivered_to(2) == [new_subkey]
