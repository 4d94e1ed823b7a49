"""The contact, invitation and site endpoints in the real program, signed in
against the cloud stand-in: submitting people and the re-import that
follows, trust, accept and delete reaching the cloud and the local store, the
own-id rule, and LinkedIn and Twitter registration through the OAuth
providers' stand-in."""

import json
import os
import urllib.parse
import urllib.request
import ssl

import pytest

from conftest import SignedIn, cloud_settings, wait_until, db
from oauth_standin import OAuthStandin



def relations(program, owner):
    """{contact cloud id: (status, trust level)} of the owner's relations."""
    with db(program) as conn:
        rows = conn.execute(
            "SELECT crv_user.crv_id, friendship.friendship_status, friendship.trust_level FROM friendship "
            "INNER JOIN crv_user ON crv_user.id = friendship.friend_user_id "
            "WHERE friendship.user_id = (SELECT id FROM crv_user WHERE crv_id = ?)", (owner,)).fetchall()
    return {r[0]: (r[1], r[2]) for r in rows}


def local_id(program, crv_id):
    with db(program) as conn:
        row = conn.execute("SELECT id FROM crv_user WHERE crv_id = ?", (crv_id,)).fetchone()
    return row[0] if row else None


def cloud_relation(cloud, owner, contact):
    for r in cloud.state()["relations"]:
        if r["owner"] == owner and r["contact"] == contact:
            return r
    return None


def test_submitted_people_reach_the_cloud_and_the_mirror_follows(signed_in):
    form = {"contacts[0][email]": "carol@example.com", "contacts[0][first_name]": "Carol",
            "contacts[0][last_name]": "C"}
    status, reply = signed_in.json("POST", "/api/contacts", form)
    assert (status, reply) == (202, {"submitted": 1})
    sent = [r for r in signed_in.cloud.requests() if r["method"] == "POST" and r["path"].endswith("/contacts")]
    assert json.loads(sent[-1]["body"]) == {"contacts": [{"email": "carol@example.com", "first_name": "Carol",
                                                          "last_name": "C", "company_name": ""}]}
    assert sent[-1]["headers"]["Authorization"].startswith("Bearer ")
    carol = next(a["id"] for a in signed_in.cloud.state()["accounts"] if a["email"] == "carol@example.com")
    # The delayed re-import brings the new relation into the local store.
    assert wait_until(lambda: carol in relations(signed_in.program, signed_in.crv_id), 40)
    assert relations(signed_in.program, signed_in.crv_id)[carol][0] == "not-invited"
    # ... and the "not invited" list shows it.
    status, listed = signed_in.json("GET", "/api/contacts/not_invited")
    assert status == 200
    assert "carol@example.com" in json.dumps(listed)

    status, reply = signed_in.json("POST", "/api/contacts", {"contacts[0][email]": "not an address"})
    assert (status, reply) == (401, {"error": "validation_error", "error_description":
                                     "Email Must be a valid email address"})


def test_trust_accept_delete_and_the_own_id(signed_in):
    cloud = signed_in.cloud
    seeded = cloud.seed({
        "accounts": [{"email": "bob@example.com", "first_name": "Bob"},
                     {"email": "erin@example.com", "first_name": "Erin"}],
        "contacts": [{"owner": SignedIn.EMAIL, "email": "bob@example.com", "status": "friend"},
                     {"owner": SignedIn.EMAIL, "email": "erin@example.com", "status": "requested",
                      "reverse": "invited"}]})
    bob, erin = seeded["accounts"][0]["id"], seeded["accounts"][1]["id"]
    status, _, body = signed_in.request("GET", "/api/contacts/sync")
    assert (status, body) == (204, b"")
    program = signed_in.program
    assert wait_until(lambda: set(relations(program, signed_in.crv_id)) >= {bob, erin}, 30)
    bob_id, erin_id, own_id = local_id(program, bob), local_id(program, erin), local_id(program, signed_in.crv_id)

    status, listed = signed_in.json("GET", "/api/contacts/requested")
    assert status == 200 and [c["crv_id"] for c in listed["contacts"]] == [erin]
    assert listed["meta"]["requested"] == 1 and listed["meta"]["limit_start"] == 1

    status, _, body = signed_in.request("PUT", "/api/contacts/%d/trust_full" % bob_id)
    assert (status, body) == (204, b"")
    assert cloud_relation(cloud, signed_in.crv_id, bob)["trust_level"] == "full"
    assert relations(program, signed_in.crv_id)[bob] == ("friend", "full")

    status, reply = signed_in.json("PUT", "/api/invitations/accept", {"id": str(erin_id)})
    assert status == 201 and reply["meta"]["requested"] == 0
    assert cloud_relation(cloud, signed_in.crv_id, erin)["status"] == "friend"
    assert relations(program, signed_in.crv_id)[erin][0] == "friend"

    # The user's own id is answered like a missing contact and nothing goes.
    for method, path, form in (("DELETE", "/api/contacts/%d" % own_id, None),
                               ("PUT", "/api/invitations/decline", {"id": str(own_id)})):
        status, _, body = signed_in.request(method, path, form)
        assert (status, body) == (404, b"")
    assert local_id(program, signed_in.crv_id) == own_id

    status, reply = signed_in.json("DELETE", "/api/contacts/%d" % bob_id)
    assert status == 201 and reply["meta"]["total"] == 1
    assert cloud_relation(cloud, signed_in.crv_id, bob) is None
    assert local_id(program, bob) is None


def test_a_contact_page_far_past_the_end_is_empty(corvane):
    """Twelve friends of a signed-in user (stored rows), ten a page: a page
    past the end, also one past the 64-bit range, lists nobody."""
    token = "contact-pages-token"
    with db(corvane) as c:
        c.execute("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                  "client_refresh_token, server_refresh_token, expires_in, created_at) "
                  "VALUES (7, 's', ?, 'cr', 'sr', 3600, strftime('%s', 'now'))", (token,))
        c.execute("INSERT INTO crv_user (id, crv_id, first_name) VALUES (1, 7, 'Owner')")
        for n in range(12):
            c.execute("INSERT INTO crv_user (id, crv_id, first_name) VALUES (?, ?, ?)", (10 + n, 100 + n, "f%02d" % n))
            c.execute("INSERT INTO friendship (user_id, friend_user_id, server_friend_user_id, friendship_status) "
                      "VALUES (1, ?, ?, 'friend')", (10 + n, 100 + n))
    pages = [
        # (name, page, first names listed, limit_start, limit_end, next_page)
        ("the first", "1", ["f%02d" % n for n in range(10)], 1, 10, True),
        ("a negative page is the first", "-3", ["f%02d" % n for n in range(10)], 1, 10, True),
        ("the last", "2", ["f10", "f11"], 11, 12, False),
        ("past the 64-bit range", "99999999999999999999", [], 2 ** 63 - 1, 12, False),
        ("the largest", str(2 ** 63 - 1), [], 2 ** 63 - 1, 12, False),
    ]
    for name, page, names, start, end, following in pages:
        status, _, body = corvane.request("GET", "/api/contacts/friends?order_by=first_name&page=" + page,
                                          headers={"Authorization": "Bearer " + token})
        assert status == 200, (name, body)
        answer = json.loads(body)
        assert [c["first_name"] for c in answer["contacts"]] == names, name
        meta = answer["meta"]
        assert (meta["total"], meta["limit_start"], meta["limit_end"], meta["next_page"]) == \
            (12, start, end, following), name


def _redirect_values(url, ca_file):
    """Opens a provider page as the browser does and reads the values of the
    redirect it answers."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(
        context=ssl.create_default_context(cafile=ca_file)))
    try:
        opener.open(url)
    except urllib.error.HTTPError as e:
        assert e.code == 302
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(e.headers["Location"]).query))
    pytest.fail("no redirect from " + url)


@pytest.fixture
def signed_in_with_providers(corvane_factory, cloud_service, tmp_path):
    # The providers' stand-in shares the cloud stand-in's test CA.
    with OAuthStandin(cert_dir=tmp_path / "cloud-pki") as oauth:
        cloud_service.seed({"accounts": [{"email": SignedIn.EMAIL, "password": SignedIn.PASSWORD}]})
        settings = dict(cloud_settings(cloud_service), **oauth.settings())
        session = SignedIn(corvane_factory(settings=settings), cloud_service)
        status, reply = session.sign_in()
        assert status == 200, reply
        session.oauth = oauth
        yield session


def test_sites_and_linkedin_and_twitter_registration(signed_in_with_providers):
    s = signed_in_with_providers
    ca = s.cloud.ca_file
    status, created = s.json("POST", "/api/sites", {"site_type": "blog", "profile_url": "https://blog.test/a"})
    assert status == 201
    site = created["site"]["id"]
    assert s.json("GET", "/api/sites/%d" % site) == (200, created)
    status, _, body = s.request("PUT", "/api/sites/%d" % site, {"site_type": "blog", "profile_url": "https://b.test"})
    assert (status, body) == (204, b"")
    status, _, body = s.request("DELETE", "/api/sites/%d" % site)
    assert (status, body) == (204, b"")
    assert s.request("DELETE", "/api/sites/%d" % site)[::2] == (404, b"")

    status, urls = s.json("GET", "/api/oauth2/urls")
    back = _redirect_values(urls["urls"]["linkedin"], ca)
    status, reply = s.json("POST", "/api/sites/linkedin", {"code": back["code"], "state": back["state"]})
    assert status == 201, reply
    assert reply["site"]["profile_url"] == "https://www.linkedin.test/in/ada"

    status, link = s.json("GET", "/api/sites/twitter_auth_url")
    token = link["oauth_token"]
    assert status == 200 and token
    authorize = s.oauth.settings()["Oauth.Twitter.AuthorizeUrl"]
    back = _redirect_values(authorize + "?oauth_token=" + urllib.parse.quote(token), ca)
    status, reply = s.json("POST", "/api/sites/twitter", {"oauth_token": back["oauth_token"],
                                                          "oauth_verifier": back["oauth_verifier"]})
    assert status == 201, reply
    assert reply["site"]["profile_url"] == "https://twitter.com/ada_tw"

    status, listed = s.json("GET", "/api/sites")
    assert sorted(x["site_type"] for x in listed["sites"]) == ["linkedin", "twitter"]
    with db(s.program) as conn:
        local = sorted(conn.execute("SELECT site_type, profile_url FROM social_media WHERE crv_user_id = ?",
                                    (s.crv_id,)).fetchall())
    assert local == [("linkedin", "https://www.linkedin.test/in/ada"), ("twitter", "https://twitter.com/ada_tw")]
