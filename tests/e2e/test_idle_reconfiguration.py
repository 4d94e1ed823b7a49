"""A re-configuration that fails its server check ends the IDLE watch of that
account at once, while the watch of the user's other account goes on: read
from Dovecot's process list, where each connection's title names its user
and the command it runs."""

import subprocess

from conftest import SignedIn
from mail_world import MAIL_USERS, mail_world, wait_for  # noqa: F401

PRIMARY, WORK = "idle@mail.test", "idle.work@mail.test"


def idling(address):
    """Dovecot connections of that mailbox that run IDLE now."""
    titles = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout.splitlines()
    return [t for t in titles if t.startswith("dovecot/imap [%s " % address) and t.endswith(" IDLE]")]


def manual_settings(world, address, incoming_password):
    return {"incoming_username": address, "incoming_server_type": "imap", "incoming_server_host": "localhost",
            "incoming_server_port": str(world.dovecot.port), "incoming_security_type": "SSL",
            "incoming_password": incoming_password, "outgoing_username": address, "outgoing_server_type": "smtp",
            "outgoing_server_host": "localhost", "outgoing_server_port": str(world.smtp.port),
            "outgoing_security_type": "STARTTLS", "outgoing_password": MAIL_USERS[address]}


def test_a_failed_reconfiguration_ends_that_accounts_watch_only(mail_world):
    world = mail_world
    world.cloud.seed({"accounts": [{"email": PRIMARY, "password": SignedIn.PASSWORD, "first_name": "Ida",
                                    "last_name": "Idle", "emails": [{"address": WORK}]}]})
    session = world.sign_in(PRIMARY)
    world.set_up(session, PRIMARY)
    work = world.set_up(session, WORK)
    wait_for(lambda: idling(PRIMARY) and idling(WORK), what="both watches")

    refusals = [
        ("manual settings the server refuses", "PUT", "/api/email_addresses/%d" % work,
         manual_settings(world, WORK, "wrong"), 203),
        ("an automatic set-up with a wrong password", "POST", "/api/email_addresses",
         {"email": WORK, "password": "wrong", "email_account_id": str(work)}, 203),
    ]
    for name, method, path, form, status in refusals:
        assert session.request(method, path, form)[0] == status, name
        wait_for(lambda: not idling(WORK), timeout=30, what=name + ": the end of the work account's watch")
        assert idling(PRIMARY), name + ": the other account's watch stays"
        [authenticated] = [a["is_authenticated"] for a in session.json("GET", "/api/email_addresses")[1][
            "email_addresses"] if a["id"] == work]
        assert authenticated == 0, name
        # Set up again with the right password, the account is watched again.
        world.set_up(session, WORK)
        wait_for(lambda: idling(WORK), what=name + ": the watch after the right password")
