"""The scheduled mail check of a signed-in user against the real program: an
interval that PUT /api/account/settings accepts runs the check, whatever its
size (one of 60 minutes or more at minute 0 of every hour). Each program runs
in a time zone whose local clock reaches a full hour a few seconds after the
interval is set, so the test waits for that run, not for an hour of the
machine's own zone."""

import time

from conftest import db, wait_for

TOKEN = "mail-check-token"
USER = 7

# (name, check_for_new_email_interval as sent)
INTERVALS = [
    ("59", "59"),
    ("60", "60"),
    ("61", "61"),
    ("2^31", "2147483648"),
    ("2^32 + 1", "4294967297"),
    ("3000000000", "3000000000"),
    ("the largest 64-bit number", "9223372036854775807"),
    ("past the 64-bit range", "99999999999999999999"),
]


def zone_with_a_full_hour_at(moment):
    """A TZ value whose local clock shows a full hour at the Unix time
    `moment` (a whole second): local time is UTC plus less than an hour."""
    ahead = -moment % 3600
    return "CRV-0:%02d:%02d" % (ahead // 60, ahead % 60)


def sign_in_with_settings(program):
    """A stored sign-in of USER and their settings row (interval 15)."""
    with db(program) as c:
        c.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                  "client_refresh_token, server_refresh_token, expires_in, created_at) "
                  "VALUES (?, 's', ?, 'cr', 'sr', 3600, strftime('%s', 'now'))", (USER, TOKEN))
        c.execute("INSERT INTO account_settings (crv_account_id, check_for_new_email_interval) VALUES (?, 15)",
                  (USER,))


def mail_check_rows(program):
    """(status, worker id) of every row of the mail-check task."""
    with db(program) as c:
        return c.execute("SELECT status, worker_id FROM task WHERE topic = 'EmailsTask'").fetchall()


def programs_set_before_a_full_hour(tmp_path, corvane_factory, lead):
    """One program per interval, all in the zone whose full hour comes `lead`
    seconds from now, each with its interval set; none when the hour came
    before every interval was set (a slow machine)."""
    hour = int(time.time()) + lead
    zone = zone_with_a_full_hour_at(hour)
    programs = []
    for name, interval in INTERVALS:
        program = corvane_factory(home=str(tmp_path / ("home-%d-%s" % (lead, interval))), extra_env={"TZ": zone})
        sign_in_with_settings(program)
        status, _, body = program.request("PUT", "/api/account/settings",
                                          "name=check_for_new_email_interval&value=" + interval,
                                          {"Authorization": "Bearer " + TOKEN,
                                           "Content-Type": "application/x-www-form-urlencoded"})
        assert (status, body) == (204, b""), name
        programs.append((name, program))
    # A second of margin: the scheduler computes the next run when the
    # interval is set, so it must have been set before the hour.
    if time.time() >= hour - 1:
        for _, program in programs:
            program.stop()
        return None
    return programs


def test_an_interval_of_any_size_runs_the_mail_check_at_the_next_full_hour(tmp_path, corvane_factory):
    for lead in (20, 60, 180):
        programs = programs_set_before_a_full_hour(tmp_path, corvane_factory, lead)
        if programs:
            break
    assert programs, "the intervals could not be set before a full hour"
    # At the full hour the check claims its row ("running", a worker id),
    # then records the run.
    for name, program in programs:
        wait_for(lambda: any(status != "pending" or worker != 0 for status, worker in mail_check_rows(program)),
                 timeout=lead + 60, what="the mail check of interval " + name)
