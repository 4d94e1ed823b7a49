"""The account summary through the API: the sign-in reply, GET /api/account
(with and without "q") and GET /api/account/settings of users with none, one
and two mail accounts on a real Dovecot and trusted contacts from the cloud
stand-in; and what opening an encrypted message, or signing one, says on a
machine that holds no mail key of the user."""

import json
import urllib.parse

from conftest import SignedIn
from mail_world import db, mail_world, message, wait_for  # noqa: F401
from test_netpgp_tool import BOB as BOB_KEY, make_tool

# The contacts of the users, by (first name, last name, address, further
# address, trust level); each is a "friend" of the user.
BOB = ("Bob", "Builder", "bob@contact.test", "bob.work@contact.test", "full")
DAVE = ("Dave", "Partial", "dave@contact.test", None, "partial")
ERIN = ("Erin", "Untrusted", "erin@contact.test", None, "")
CAROL = ("Carol", "Full", "carol@contact.test", None, "full")

DATE = "Thu, 17 Dec 2026 10:%02d:00 +0000"


def seed_user(world, email, contacts, further=()):
    accounts = [{"email": email, "password": SignedIn.PASSWORD, "first_name": email.split("@")[0].title(),
                 "last_name": "User", "emails": [{"address": a, "personal": ""} for a in further]}]
    for first, last, address, extra, _ in contacts:
        accounts.append({"email": address, "password": "contact's cloud pass", "first_name": first,
                         "last_name": last, "emails": [{"address": extra}] if extra else []})
    world.cloud.seed({"accounts": accounts, "contacts": [
        {"owner": email, "email": c[2], "status": "friend", "trust_level": c[4], "reverse": "friend"}
        for c in contacts]})


def friendships(session):
    return db(session.program).execute(
        "SELECT COUNT(*) FROM friendship WHERE user_id = (SELECT id FROM crv_user WHERE crv_id = ?)",
        (session.crv_id,)).fetchone()[0]


def summary(session, q=None):
    status, body = session.json("GET", "/api/account" + ("?" + urllib.parse.urlencode({"q": q}) if q is not None
                                                         else ""))
    assert status == 200, body
    return body["account"]


def totals(view):
    return view["fully_trusted"], view["mostly_trusted"]


def test_trust_totals_and_unread_counts_of_users_with_none_one_and_two_accounts(mail_world):
    world = mail_world
    # The mailboxes: what is unread and addressed to each account's own
    # address counts once per sender and time sent.
    seeds = {
        "one@mail.test": [("a@x.test", "one@mail.test", 1, ""), ("b@x.test", "one@mail.test", 2, "S")],
        "two@mail.test": [("a@x.test", "two@mail.test", 1, ""), ("b@x.test", "two@mail.test", 2, ""),
                          ("c@x.test", "two@mail.test", 3, "S"), ("d@x.test", "someone@else.test", 4, "")],
        "two.work@mail.test": [("a@x.test", "two.work@mail.test", 5, "")],
    }
    for mailbox, messages in seeds.items():
        for sender, to, minute, flags in messages:
            world.dovecot.seed(mailbox, "INBOX", message(sender, to, "m%d" % minute, DATE % minute), flags)

    rows = [
        # name, user, further addresses, contacts, unread per account, {q: (fully, mostly)}
        ("no mail account, no contact", "zero@mail.test", (), (), None, {None: (0, 0), "bob": (0, 0)}),
        ("one account, one fully trusted contact", "one@mail.test", (), (CAROL,), [1],
         {None: (1, 0), "carol": (1, 0), "dave": (0, 0)}),
        ("two accounts, a full, a partial and an untrusted contact", "two@mail.test", ("two.work@mail.test",),
         (BOB, DAVE, ERIN), [2, 1],
         {None: (1, 1), "   ": (1, 1), "dave": (0, 1), "BOB": (1, 0), "bob.work": (1, 0),
          "Builder": (1, 0), "contact.test": (1, 1), "nobody": (0, 0)}),
    ]
    for name, email, further, contacts, unread, by_search in rows:
        seed_user(world, email, contacts, further)
        if email == "zero@mail.test":
            # The cloud lists no address of this user.
            user = world.cloud.store.find_user_by_address(email)
            record = dict(world.cloud.store.user_record(user), emails=[])
            world.cloud.force(path="/account", method="GET", status=200, body=json.dumps(record))
        session = world.sign_in(email)
        addresses = [] if unread is None else [email, *further]
        accounts = [world.set_up(session, a) for a in addresses]

        # The contacts come down; the mail is fetched.
        assert session.request("GET", "/api/contacts/sync")[0] == 204, name
        wait_for(lambda: friendships(session) == len(contacts), what=name + ": the contacts")
        expected_unread = None if unread is None else [
            {"email_account_id": a, "total": n} for a, n in zip(accounts, unread)]
        wait_for(lambda: summary(session)["unread_emails"] == expected_unread, what=name + ": the unread counts")

        for q, expected in by_search.items():
            view = summary(session, q)
            assert (name, q, totals(view)) == (name, q, expected)
        status, settings = session.json("GET", "/api/account/settings?q=dave")
        assert (name, status, totals(settings["account_settings"])) == (name, 200, by_search[None]), "never narrowed"
        # A later sign-in answers the same totals and counts.
        status, reply = session.sign_in(email=email)
        assert status == 200
        account = reply["account"]
        assert (name, totals(account), account["unread_emails"]) == (name, by_search[None], expected_unread)
        world.cloud.reset()
        session.program.stop()


def test_an_encrypted_message_on_a_machine_without_the_mail_key_says_so(mail_world, tmp_path):
    world = mail_world
    seed_user(world, "one@mail.test", ())
    # Sealed for Bob's key, of which this machine holds nothing.
    sender = make_tool(tmp_path, "sender")
    sender.import_secret(BOB_KEY)
    armour = sender.encrypt("for Bob only\n", [BOB_KEY["id"]]).read_text().replace("\n", "\r\n")
    world.dovecot.seed("one@mail.test", "INBOX", (
        "From: Bob <bob@contact.test>\r\nTo: one@mail.test\r\nSubject: sealed\r\nDate: %s\r\n"
        "Message-ID: <sealed@contact.test>\r\nMIME-Version: 1.0\r\n"
        'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted"; boundary="b1"\r\n\r\n'
        "--b1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
        '--b1\r\nContent-Type: application/octet-stream; name="encrypted.asc"\r\n\r\n%s\r\n--b1--\r\n'
        % (DATE % 7, armour)).encode())
    session = world.sign_in("one@mail.test")
    # Setting the account up makes the user's "password" pair (the mail
    # password is kept enciphered to it); the user has no mail key.
    world.set_up(session, "one@mail.test")
    rows = wait_for(lambda: db(session.program).execute(
        "SELECT identifier FROM email WHERE subject = 'sealed' AND encrypted_data_file_name != ''").fetchall(),
        what="the encrypted message")
    keys = db(session.program).execute("SELECT DISTINCT purpose FROM pgp_key WHERE pgp_key_crv_user_id = ? "
                                       "AND key_type = 'private' AND is_active = 1", (session.crv_id,)).fetchall()
    assert keys == [("password",)]

    status, answer = session.json("GET", "/api/emails/%s?%s" % (rows[0][0], urllib.parse.urlencode(
        {"passphrase": "anything"})))
    assert status == 200, answer
    detail = answer["email"]
    assert (detail["error"], detail["no_privateKey"], detail["is_locked"], detail["inline_content"]) == (
        "Could not decrypt email", True, 0, "")
    # Signing a message needs the mail key just as well.
    status, answer = session.json("POST", "/api/emails/send", {"to": "bob@contact.test", "subject": "Hi",
                                                               "is_signed": "1", "passphrase": "anything"})
    assert (status, answer) == (401, {"error": "netpgp", "error_description": "No active private key exist",
                                      "no_privateKey": True})
