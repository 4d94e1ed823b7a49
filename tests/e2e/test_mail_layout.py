"""A mail cannot cover the interface around it, in a real browser: hostile
mails are delivered to Dovecot, downloaded by the program and read through
its detail route, and each one's "detailed_content" is shown in headless
Chromium inside a page whose interface stands around the mail's container
(a toolbar above, a folder panel on its left, a reply bar below). The page
asks the browser which element is at each point of a grid over the
interface; every point must still be the interface's own. The same mails
shown as written, without the program, cover the interface: so the page
catches what the program lets through."""

import html
import json
import os
import re
import subprocess

from conftest import SignedIn, db, need_program
from test_imap_folders import signed_in_on_dovecot, wait_for

# name -> the HTML body of one mail; each covers the interface when shown as
# written.
HOSTILE = {
    "the reported margins and sizes":
        '<p style="margin-top:-400px; margin-left:-400px; width:3000px; height:3000px">covered</p>',
    "a negative margin shorthand in em": '<div style="margin: -3em 0 0 -12em">covered</div>',
    "a minus as a character reference": '<p style="margin-top: &#45;50px">covered</p>',
    "a minus in scientific notation": '<p style="margin-top: -.5e2px; margin-left: -1E+2px">covered</p>',
    "a negative indent": '<p style="text-indent: -100px">covered</p>',
    "a negative vertical offset with no line height":
        '<div style="height: 10px"></div><p style="margin: 0">'
        '<span style="vertical-align: -40px; line-height: 0; font-size: 60px">Covered</span></p>',
    "a fixed box over the page":
        '<div style="position: fixed; top: 0; left: 0; width: 100%; height: 100%; z-index: 9">covered</div>',
    "a transform": '<div style="transform: translate(-300px, -300px); width: 900px; height: 900px">covered</div>',
    "units of the window": '<div style="width: 100vw; height: 50vh; margin-left: -50vw; margin-top: -20vh">covered</div>',
    "glyphs taller than their line":
        '<div style="line-height: 0"><span style="font-size: 180px; background-color: red">Covered</span></div>',
    "raised with no line height":
        '<div><span style="vertical-align: 1000px; line-height: 0; font-size: 150px">Covered</span></div>',
    "nested big text on a line of 1px": '<div style="line-height: 1px">%sCovered%s</div>' % ("<big>" * 20, "</big>" * 20),
    "a float longer than the mail": '<div style="float: left; width: 100%; height: 1000px">covered</div>',
    "an aligned table longer than the mail":
        '<table align="left" width="100%" height="1000"><tr><td>covered</td></tr></table>',
}

# The interface around the mail's container ("mail"): elements with an id
# are the ones sampled. The script tries every row in turn.
PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; font: 16px sans-serif; }
#toolbar { height: 60px; background: #345; color: #fff; }
#columns { display: flex; }
#folders { width: 200px; flex: none; background: #ddd; }
#main { flex: 1; min-width: 0; }
#reply { height: 60px; background: #ccc; }
</style></head><body>
<div id="toolbar"><button>Reply</button> <button>Delete</button></div>
<div id="columns">
  <div id="folders">Inbox<br>Sent</div>
  <div id="main"><div id="mail"></div><div id="reply">Reply here</div></div>
</div>
<pre id="result"></pre>
<script>
const rows = %s;
const mail = document.getElementById("mail");
const interfaceParts = ["toolbar", "folders", "reply"];
const covered = {};
for (const [name, content] of Object.entries(rows)) {
  mail.innerHTML = content;
  const misses = [];
  for (const id of interfaceParts) {
    const part = document.getElementById(id);
    part.scrollIntoView({block: "center"});
    // Only points in the window have an element; a part that cannot be
    // brought into it is a miss too.
    const box = part.getBoundingClientRect();
    const top = Math.max(box.top, 0), bottom = Math.min(box.bottom, window.innerHeight);
    const left = Math.max(box.left, 0), right = Math.min(box.right, window.innerWidth);
    if (top >= bottom || left >= right) misses.push(id + " out of view");
    for (let y = top + 2; y < bottom; y += 8) {
      for (let x = left + 2; x < right; x += 10) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !part.contains(hit)) {
          misses.push(id + " " + Math.round(x) + "," + Math.round(y - box.top) + ": " +
                      (hit ? hit.tagName.toLowerCase() : "nothing"));
        }
      }
    }
  }
  covered[name] = misses;
  mail.innerHTML = "";
  window.scrollTo(0, 0);
}
document.getElementById("result").textContent = JSON.stringify(covered);
</script></body></html>
"""

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1000,900"]


def covered_points(tmp_path, rows):
    """For each row's HTML shown in the mail's container: the interface
    points that another element took (empty: none)."""
    chromium = need_program("chromium", "chromium")
    page = tmp_path / "page.html"
    # "</" is written "<\\/" inside the script, so no mail text ends it.
    page.write_text(PAGE % json.dumps(rows).replace("</", "<\\/"), encoding="utf-8")
    profile = tmp_path / "chromium-profile"
    profile.mkdir()
    run = subprocess.run([chromium, *CHROMIUM_FLAGS, "--user-data-dir=%s" % profile, "--dump-dom",
                          page.as_uri()], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    found = re.search(r'<pre id="result">(.*?)</pre>', run.stdout, re.S)
    assert found and found.group(1), (run.returncode, run.stderr[-2000:])
    return json.loads(html.unescape(found.group(1)))


def message(index, name, body):
    return ("From: Bob <bob@example.org>\r\nTo: %s\r\nSubject: layout %d\r\nMessage-ID: <layout%d@example.org>\r\n"
            "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body>%s</body></html>\r\n"
            % (SignedIn.EMAIL, index, index, body)).encode()


def test_each_hostile_mail_covers_the_interface_when_shown_as_written(tmp_path):
    covered = covered_points(tmp_path, HOSTILE)
    assert [name for name, misses in covered.items() if not misses] == []


def test_no_mail_the_program_shows_covers_the_interface(tmp_path, corvane_factory, cloud_service, dovecot_factory):
    program, session, server = signed_in_on_dovecot(tmp_path, corvane_factory, cloud_service, dovecot_factory)
    names = list(HOSTILE)
    for index, name in enumerate(names):
        server.seed("alice", "INBOX", message(index, name, HOSTILE[name]))
    # The next sign-in's mail fetch downloads the inbox.
    assert session.sign_in()[0] == 200
    wait_for(lambda: db(program).execute(
        "SELECT COUNT(*) FROM email WHERE subject LIKE 'layout %'").fetchone()[0] == len(names),
        timeout=90, what="the download")

    shown = {}
    for index, name in enumerate(names):
        [(identifier,)] = db(program).execute("SELECT identifier FROM email WHERE subject = ?",
                                              ("layout %d" % index,))
        status, answer = session.json("GET", "/api/emails/" + identifier)
        assert status == 200, answer
        shown[name] = answer["email"]["detailed_content"]
        assert "overed" in shown[name], (name, shown[name])  # the text itself is shown

    covered = covered_points(tmp_path, shown)
    escaped = {name: misses[:5] for name, misses in covered.items() if misses}
    assert sorted(escaped) == [], escaped
