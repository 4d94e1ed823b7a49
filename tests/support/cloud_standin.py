#!/usr/bin/python3
"""Stand-in for the maker's cloud account service, for tests and local demos.

Run by hand (local demo):

    /usr/bin/python3 tests/support/cloud_standin.py --cert-dir /tmp/crv-cloud --port 8443 --verbose

then point the program's deployment settings at it: the cloud base URL
"https://127.0.0.1:8443/" and the CA file /tmp/crv-cloud/ca.pem (the client id
and secret default to DEFAULT_CLIENT_ID / DEFAULT_CLIENT_SECRET below). Sign up
in the program, then read the verification code (the real service mails it):

    curl -s --cacert /tmp/crv-cloud/ca.pem https://127.0.0.1:8443/__standin/state

"--seed FILE" loads a JSON file in the seed format below at start, e.g. a
ready account with contacts.

Start contract (kept stable: the client's test harness depends on it)
---------------------------------------------------------------------
    /usr/bin/python3 tests/support/cloud_standin.py --cert-dir DIR [--port 0]
        [--client-id ID --client-secret SECRET] [--other-ca] [--seed FILE] [--verbose]

* Creates or reuses the test CA and server certificate in DIR (DIR/ca.pem,
  DIR/server.pem, DIR/server.key; see testca.py) and serves HTTPS on
  127.0.0.1. --port 0 (the default) picks a free port.
* Prints exactly one line "READY <port>" to stdout (flushed) once the socket
  listens; nothing else is written to stdout. --verbose logs one line per
  request to stderr (off by default, so an unread pipe never blocks it).
* --other-ca presents a certificate of an unrelated CA (DIR/other/...), so a
  client trusting DIR/ca.pem must refuse the connection.
* Ends on SIGTERM or SIGINT.
* Base URL for the client: "https://127.0.0.1:<port>/". Paths may come with
  doubled slashes ("//sites"): routing collapses runs of "/", while the
  request record keeps the path exactly as received.

In pytest:
    from cloud_standin import CloudStandin
    with CloudStandin(cert_dir=tmp_path / "pki") as cloud:   # port 0
        cloud.port, cloud.base_url, cloud.ca_file
        cloud.seed({...}); cloud.force(path="/account", status=500)
        cloud.requests(); cloud.state(); cloud.reset()

Control endpoints (no authentication, never recorded, never forced)
-------------------------------------------------------------------
GET  /__standin/requests  JSON list of every request received since the last
                          reset, oldest first: {"method", "path" (as received,
                          with the query string), "headers" (object; repeated
                          names joined with ", "), "body" (raw bytes decoded as
                          latin-1, so they round-trip exactly)}.
POST /__standin/reset     clears the recorded requests and forced answers. With
                          the JSON body {"state": true} it also drops all
                          accounts and data (back to the support contact only).
POST /__standin/force     JSON {"path": "/account", "method": "GET" or null for
                          any, "status": 500, "body": "raw text",
                          "content_type": "application/json", "delay": seconds,
                          "drop": true, "times": n or null for always}.
                          Only "path" is required. The path is compared after
                          collapsing repeated slashes and, unless the forced
                          path holds a "?", without the query string. The
                          first matching entry (oldest first) is used. "delay"
                          waits before answering. With "status" the forced
                          answer replaces the service's own (body default
                          empty); without it the service answers normally
                          after the delay. "drop" sends the status line, the
                          headers (announcing the full length) and half of the
                          body, then closes the connection. Answers {"id": n}.
POST /__standin/seed      creates state directly, see "Seed format". Answers
                          the ids and a ready token grant per account.
GET  /__standin/state     the whole state as JSON (accounts with their
                          password digests and verification codes, addresses,
                          server records, keys, sites, relations, tokens,
                          password resets, "tls_failures": handshakes that
                          failed, e.g. a client refusing the certificate).

Seed format (every member optional unless noted)
------------------------------------------------
{
  "settings": {"token_lifetime": 7200},          # "expires_in" of new grants
  "accounts": [{
    "email": "alice@example.com",                # required; login and primary address
    "id": 100,                                   # cloud user id (default: next free, from 100)
    "password": "typed secret",                  # stored as lower-case hex SHA-256
    "password_sha256": "<64 hex>",               # or the digest itself
    "first_name": "", "last_name": "", "company_name": "",
    "verified": true,                            # false: status "unverified"
    "verification_code": "123456",               # default: 6 random digits
    "emails": [{"address", "personal", "primary"}],          # further addresses
    "email_servers": [{"email", "server_type", "hostname", "ssl_level", "port", "username"}],
    "keys": [{"key_type", "key_id", "content", "purpose", "time_to_live", "active", "uploaded_at"}],
    "sites": [{"site_type", "profile_url"}],
    "access_token": "...", "refresh_token": "..."            # fixed grant (default: random)
  }],
  "contacts": [{
    "owner": "alice@example.com" or 100,         # required: the account that sees the contact
    "email": "bob@example.com" or "id": 101,     # required: the contact (an unknown address
                                                 # becomes an unregistered person)
    "first_name": "", "last_name": "", "company_name": "",   # for a new person
    "status": "friend",                          # friend|invited|not-invited|requested|blocked
    "trust_level": "",                           # ""|"partial"|"full"
    "reverse": "friend"                          # optional: the contact's relation to the owner
  }]
}
Seeding an account whose email exists updates that account. The answer is
{"accounts": [{"email", "id", "access_token", "refresh_token"}],
 "contacts": [{"owner", "id"}]}.

Behaviour chosen where the service's exact behaviour is open
------------------------------------------------------------
* Form endpoints (POST oauth/token, POST users/password) check client_id and
  client_secret: a mismatch answers 401 {"error": "invalid_client"}.
  Bearer endpoints answer 401 {"error": "invalid_token"} for a missing,
  unknown, revoked or expired token.
* Errors are {"error", "error_description"}; validation failures answer 422,
  unknown ids or paths 404, except the profile update (PUT /account), which
  answers 422 {"errors": [texts]}. A body that is not valid JSON answers 400.
* Sign-up (POST account) needs a valid address and a 64-hex-digit password
  digest, answers 201 with the user record, status "unverified", crv_user
  false, and stores a 6-digit verification code (see /__standin/state).
  Sign-in works before verification. PUT account/verify with the right code
  answers 204 and makes the status "verified" and crv_user true.
* Token grant "password": username is matched against the account's login
  address without regard to case, password against the stored digest; a
  failure answers 401 {"error": "invalid_grant"}; a grant type other than
  "password"/"refresh_token" or a missing field answers 400. A refresh
  answers a new access and refresh token and revokes the old pair.
  token_type is "Bearer", expires_in 7200 (settings), created_at now.
* Password reset (POST users/password, form "user[email]") answers 200 "{}"
  for a known address and records the reset; 422 for an unknown one.
* The support contact, cloud user id 2, always exists; GET /contacts/2 answers
  it (status "friend") to every signed-in user, though it is on no list
  unless seeded there.
* Contacts: POST /contacts adds each new address as "not-invited" (on the
  "not_invited" list) and counts
  the new relations in "submitted". POST /invites marks each as "invited"
  (expires in 30 days) and, when the person has an account, gives that person
  a "requested" relation back (mutual invitations make both "friend").
  Accept turns a "requested" relation into "friend" on both sides; decline
  removes it; block makes it "blocked" and removes the other side. Lists are
  ordered by user id, pages count from 1, per_page defaults to 25; a page
  past the end is []. A contact shows its addresses and public keys only
  when "friend", its sites when "friend" or "requested".
* Keys: GET keys lists the user's public keys of the given purpose (all
  purposes when empty). keys/private_key answers the latest private key
  of purpose "email" (else the latest private key), 404 when none. A new
  upload deactivates earlier keys of the same type and purpose. GET keys/:id
  answers any public key, and the user's own private keys.
* Mail-server records must name one of the user's addresses; server_type is
  "imap" or "smtp". Deleting an address deletes its server records; the
  primary address cannot be deleted (422).
* PUT /account takes "email", "first_name", "last_name", "company_name",
  "avatar" (Base64) and "avatar_filename". A new "email" becomes the primary
  and login address (added as an address when new). Avatars are served at
  /avatars/<id>/<size>/<name>; avatar_urls holds those addresses ("" when
  there is no avatar) and "small" is always the number 0.
* Times are RFC 3339 UTC texts ("2026-01-02T03:04:05Z"); unset ones are null.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import hashlib
import json
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402
from tls_server import BackgroundServer, TlsServer  # noqa: E402

DEFAULT_CLIENT_ID = "standin-client-id"
DEFAULT_CLIENT_SECRET = "standin-client-secret"
SUPPORT_CONTACT_ID = 2
FIRST_USER_ID = 100
CONTACT_LISTS = ("friends", "invited", "not_invited", "requested", "blocked")
LIST_STATUS = {"friends": "friend", "invited": "invited", "not_invited": "not-invited",
               "requested": "requested", "blocked": "blocked"}
RELATION_STATUSES = ("friend", "invited", "not-invited", "requested", "blocked")
HEX64 = re.compile(r"^[0-9a-f]{64}$")
EMAIL = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")
INVITE_LIFETIME = 30 * 24 * 3600


def sha256_hex(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def same_text(a: str, b: str) -> bool:
    return secrets.compare_digest(a.encode("utf-8"), b.encode("utf-8"))


def rfc3339(t: float | None = None) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() if t is None else t))


class ApiError(Exception):
    """An error answer of the service: status and body."""

    def __init__(self, status: int, error: str, description: str = "", body=None):
        super().__init__(error)
        self.status = status
        self.body = body if body is not None else {"error": error, "error_description": description}


def not_found(what: str = "Not found") -> ApiError:
    return ApiError(404, "not_found", what)


def invalid(description: str) -> ApiError:
    return ApiError(422, "validation_error", description)


# --------------------------------------------------------------------------- state

class Store:
    """All state of the service. Every method runs under the one lock."""

    def __init__(self):
        self.lock = threading.RLock()
        self.base_url = ""
        self.clear()

    def clear(self):
        self.token_lifetime = 7200
        self.users: dict[int, dict] = {}
        self.emails: dict[int, dict] = {}
        self.servers: dict[int, dict] = {}
        self.keys: dict[int, dict] = {}
        self.sites: dict[int, dict] = {}
        self.relations: dict[tuple[int, int], dict] = {}
        self.tokens: dict[str, dict] = {}
        self.refresh_tokens: dict[str, dict] = {}
        self.password_resets: list[dict] = []
        self.tls_failures = 0
        self.next_user = FIRST_USER_ID
        self.next_id = {"emails": 1, "servers": 1, "keys": 1, "sites": 1}
        support = self._new_user("support@corvane.invalid", registered=True, user_id=SUPPORT_CONTACT_ID)
        support.update(first_name="Corvane", last_name="Support", status="verified", verified=True)

    def _take_id(self, table: str) -> int:
        n = self.next_id[table]
        self.next_id[table] = n + 1
        return n

    # ---- users and addresses

    def _new_user(self, email: str, registered: bool, user_id: int | None = None) -> dict:
        if user_id is None:
            user_id = self.next_user
        elif user_id in self.users:
            raise ValueError("user id %d is taken" % user_id)
        self.next_user = max(self.next_user, user_id + 1)
        user = {"id": user_id, "email": email, "registered": registered, "password_sha256": "",
                "first_name": "", "last_name": "", "company_name": "",
                "status": "unverified" if registered else "not_registered", "verified": False,
                "verification_code": "%06d" % secrets.randbelow(1000000),
                "avatar_filename": "", "avatar_data": "", "created_at": rfc3339()}
        self.users[user_id] = user
        if registered:
            self._add_address(user, email, "", primary=True)
        return user

    def _add_address(self, user: dict, address: str, personal: str, primary: bool) -> dict:
        if primary:
            for e in self.emails.values():
                if e["user_id"] == user["id"]:
                    e["primary"] = False
        rec = {"id": self._take_id("emails"), "user_id": user["id"], "address": address,
               "personal": personal, "primary": primary}
        self.emails[rec["id"]] = rec
        return rec

    def user_addresses(self, user_id: int) -> list[dict]:
        return sorted((e for e in self.emails.values() if e["user_id"] == user_id), key=lambda e: e["id"])

    def find_user_by_address(self, address: str) -> dict | None:
        a = address.strip().lower()
        for e in self.emails.values():
            if e["address"].lower() == a and e["user_id"] in self.users:
                return self.users[e["user_id"]]
        for u in self.users.values():
            if u["email"].lower() == a:
                return u
        return None

    def primary_address(self, user: dict) -> str:
        for e in self.user_addresses(user["id"]):
            if e["primary"]:
                return e["address"]
        return user["email"]

    def person_for_contact(self, contact: dict) -> dict:
        """The user for a submitted or invited address: an account, a known
        person, or a new unregistered person."""
        person = self.find_user_by_address(contact["email"])
        if person is None:
            person = self._new_user(contact["email"].strip(), registered=False)
            for k in ("first_name", "last_name", "company_name"):
                person[k] = str(contact.get(k) or "")
        return person

    def delete_user(self, user_id: int):
        self.users.pop(user_id, None)
        for table in (self.emails, self.servers, self.keys, self.sites):
            for k in [k for k, v in table.items() if v["user_id"] == user_id]:
                del table[k]
        for k in [k for k in self.relations if user_id in k]:
            del self.relations[k]
        for table in (self.tokens, self.refresh_tokens):
            for k in [k for k, v in table.items() if v["user_id"] == user_id]:
                del table[k]

    # ---- tokens

    def grant(self, user_id: int, access: str | None = None, refresh: str | None = None) -> dict:
        access = access or secrets.token_hex(32)
        refresh = refresh or secrets.token_hex(32)
        now = int(time.time())
        self.tokens[access] = {"user_id": user_id, "created_at": now,
                               "expires_in": self.token_lifetime, "refresh_token": refresh}
        self.refresh_tokens[refresh] = {"user_id": user_id, "access_token": access}
        return {"access_token": access, "token_type": "Bearer", "expires_in": self.token_lifetime,
                "refresh_token": refresh, "created_at": now}

    def user_for_bearer(self, header: str | None) -> dict:
        if not header or not header.startswith("Bearer "):
            raise ApiError(401, "invalid_token", "The access token is missing")
        tok = self.tokens.get(header[len("Bearer "):].strip())
        if tok is None or tok["user_id"] not in self.users:
            raise ApiError(401, "invalid_token", "The access token is invalid")
        if time.time() >= tok["created_at"] + tok["expires_in"]:
            raise ApiError(401, "invalid_token", "The access token expired")
        return self.users[tok["user_id"]]

    # ---- records as the service writes them

    def avatar_urls(self, user: dict) -> dict:
        # "small" is a number in the client's record, unlike its four siblings.
        if not user["avatar_filename"]:
            return {"default": "", "thumb": "", "small": 0, "medium": "", "original": ""}
        name = urllib.parse.quote(user["avatar_filename"])
        urls = {k: "%savatars/%d/%s/%s" % (self.base_url, user["id"], k, name)
                for k in ("default", "thumb", "small", "medium", "original")}
        urls["small"] = 0
        return urls

    def trust_stats(self, user_id: int) -> dict:
        rels = self.relations
        return {"fully_trusted_by": sum(1 for (o, c), r in rels.items() if c == user_id and r["trust_level"] == "full"),
                "partially_trusts": sum(1 for (o, c), r in rels.items() if o == user_id and r["trust_level"] == "partial"),
                "fully_trusts": sum(1 for (o, c), r in rels.items() if o == user_id and r["trust_level"] == "full")}

    def server_record(self, s: dict) -> dict:
        return {k: s[k] for k in ("id", "email", "server_type", "hostname", "ssl_level", "port", "username")}

    def address_record(self, e: dict, with_servers: bool = True) -> dict:
        servers = []
        if with_servers:
            servers = [self.server_record(s) for s in sorted(self.servers.values(), key=lambda s: s["id"])
                       if s["user_id"] == e["user_id"] and s["email"].lower() == e["address"].lower()]
        return {"id": e["id"], "primary": e["primary"], "address": e["address"],
                "personal": e["personal"], "email_servers": servers}

    def key_record(self, k: dict) -> dict:
        return {kk: k[kk] for kk in ("id", "active", "key_type", "purpose", "key_id", "content",
                                     "time_to_live", "uploaded_at")}

    def site_record(self, s: dict) -> dict:
        return {"id": s["id"], "site_type": s["site_type"], "profile_url": s["profile_url"]}

    def public_keys(self, user_id: int) -> list[dict]:
        return [self.key_record(k) for k in sorted(self.keys.values(), key=lambda k: k["id"])
                if k["user_id"] == user_id and k["key_type"] == "public"]

    def user_sites(self, user_id: int) -> list[dict]:
        return [self.site_record(s) for s in sorted(self.sites.values(), key=lambda s: s["id"])
                if s["user_id"] == user_id]

    def _person_base(self, user: dict) -> dict:
        return {"id": user["id"], "crv_user": bool(user["registered"] and user["verified"]),
                "service_id": "crv-%d" % user["id"], "avatar_urls": self.avatar_urls(user),
                "first_name": user["first_name"], "last_name": user["last_name"],
                "company_name": user["company_name"]}

    def user_record(self, user: dict, full: bool = True) -> dict:
        """The cloud user record; full=False for nested mutual contacts."""
        rec = self._person_base(user)
        rec.update(status=user["status"], primary_email_address=self.primary_address(user),
                   emails=[self.address_record(e) for e in self.user_addresses(user["id"])] if full else [],
                   invited_at=None, expires_at=None, accepted_at=None, blocked_at=None, requested_at=None,
                   keys=self.public_keys(user["id"]) if full else [], invites=[],
                   trusted=self.trust_stats(user["id"]), trust_level="", mutual_contacts=[],
                   verification_links=self.user_sites(user["id"]) if full else [])
        return rec

    def mutual(self, a: int, b: int) -> list[dict]:
        fa = {c for (o, c), r in self.relations.items() if o == a and r["status"] == "friend"}
        fb = {c for (o, c), r in self.relations.items() if o == b and r["status"] == "friend"}
        return [self.user_record(self.users[i], full=False) for i in sorted(fa & fb) if i in self.users]

    def contact_record(self, owner: dict, person: dict, rel: dict) -> dict:
        status = rel["status"]
        rec = self._person_base(person)
        rec.update(status=status, email=self.primary_address(person),
                   emails=[self.address_record(e, with_servers=False) for e in self.user_addresses(person["id"])]
                   if status == "friend" else [],
                   invited_at=rel["invited_at"], expires_at=rel["expires_at"],
                   requested_at=rel["requested_at"], blocked_at=rel["blocked_at"],
                   accepted_at=rel["accepted_at"],
                   keys=[k for k in self.public_keys(person["id"]) if k["active"]] if status == "friend" else [],
                   trusted=self.trust_stats(person["id"]), trust_level=rel["trust_level"],
                   mutual_contacts=self.mutual(owner["id"], person["id"]),
                   verification_links=self.user_sites(person["id"]) if status in ("friend", "requested") else [])
        return rec

    def set_relation(self, owner: int, other: int, status: str) -> dict:
        rel = self.relations.get((owner, other))
        if rel is None:
            rel = {"status": status, "trust_level": "", "invited_at": None, "expires_at": None,
                   "requested_at": None, "blocked_at": None, "accepted_at": None}
            self.relations[(owner, other)] = rel
        rel["status"] = status
        now = time.time()
        if status == "invited":
            rel["invited_at"], rel["expires_at"] = rfc3339(now), rfc3339(now + INVITE_LIFETIME)
        elif status == "requested":
            rel["requested_at"] = rfc3339(now)
        elif status == "blocked":
            rel["blocked_at"] = rfc3339(now)
        elif status == "friend":
            rel["accepted_at"] = rfc3339(now)
        return rel

    # ---- dumps

    def dump(self) -> dict:
        return {"settings": {"token_lifetime": self.token_lifetime},
                "accounts": [dict(u) for u in sorted(self.users.values(), key=lambda u: u["id"])],
                "emails": list(self.emails.values()), "email_servers": list(self.servers.values()),
                "keys": list(self.keys.values()), "sites": list(self.sites.values()),
                "relations": [dict(r, owner=o, contact=c) for (o, c), r in sorted(self.relations.items())],
                "tokens": [dict(v, access_token=k) for k, v in self.tokens.items()],
                "refresh_tokens": [dict(v, refresh_token=k) for k, v in self.refresh_tokens.items()],
                "password_resets": list(self.password_resets), "tls_failures": self.tls_failures}

    # ---- seeding

    def _user_ref(self, ref) -> dict:
        user = self.users.get(ref) if isinstance(ref, int) else self.find_user_by_address(str(ref))
        if user is None:
            raise ValueError("unknown account %r" % (ref,))
        return user

    def seed(self, data: dict) -> dict:
        out = {"accounts": [], "contacts": []}
        settings = data.get("settings") or {}
        if "token_lifetime" in settings:
            self.token_lifetime = int(settings["token_lifetime"])
        for acc in data.get("accounts") or []:
            email = acc["email"]
            user = self.find_user_by_address(email)
            if user is None:
                user = self._new_user(email, registered=True, user_id=acc.get("id"))
            elif not user["registered"]:
                self._register_person(user, email)
            for k in ("first_name", "last_name", "company_name"):
                if k in acc:
                    user[k] = str(acc[k])
            if "password" in acc:
                user["password_sha256"] = sha256_hex(acc["password"])
            if "password_sha256" in acc:
                user["password_sha256"] = acc["password_sha256"]
            verified = acc.get("verified", True)
            user["verified"] = bool(verified)
            user["status"] = "verified" if verified else "unverified"
            if "verification_code" in acc:
                user["verification_code"] = str(acc["verification_code"])
            for e in acc.get("emails") or []:
                if not any(x["address"].lower() == e["address"].lower() for x in self.user_addresses(user["id"])):
                    self._add_address(user, e["address"], e.get("personal", ""), bool(e.get("primary")))
            for s in acc.get("email_servers") or []:
                rec = {"id": self._take_id("servers"), "user_id": user["id"], "email": s.get("email", email),
                       "server_type": s.get("server_type", "imap"), "hostname": s.get("hostname", ""),
                       "ssl_level": s.get("ssl_level", ""), "port": int(s.get("port", 0)),
                       "username": s.get("username", "")}
                self.servers[rec["id"]] = rec
            for k in acc.get("keys") or []:
                rec = {"id": self._take_id("keys"), "user_id": user["id"], "active": bool(k.get("active", True)),
                       "key_type": k.get("key_type", "public"), "purpose": k.get("purpose", "email"),
                       "key_id": k.get("key_id", ""), "content": k.get("content", ""),
                       "time_to_live": int(k.get("time_to_live", 0)),
                       "uploaded_at": k.get("uploaded_at", rfc3339())}
                self.keys[rec["id"]] = rec
            for s in acc.get("sites") or []:
                rec = {"id": self._take_id("sites"), "user_id": user["id"],
                       "site_type": s.get("site_type", ""), "profile_url": s.get("profile_url", "")}
                self.sites[rec["id"]] = rec
            g = self.grant(user["id"], acc.get("access_token"), acc.get("refresh_token"))
            out["accounts"].append({"email": email, "id": user["id"], "access_token": g["access_token"],
                                    "refresh_token": g["refresh_token"]})
        for c in data.get("contacts") or []:
            owner = self._user_ref(c["owner"])
            if "id" in c:
                person = self._user_ref(int(c["id"]))
            else:
                person = self.person_for_contact(c)
            status = c.get("status", "friend")
            if status not in RELATION_STATUSES:
                raise ValueError("unknown status %r" % status)
            rel = self.set_relation(owner["id"], person["id"], status)
            rel["trust_level"] = c.get("trust_level", "")
            if c.get("reverse"):
                self.set_relation(person["id"], owner["id"], c["reverse"])
            out["contacts"].append({"owner": owner["id"], "id": person["id"]})
        return out

    def _register_person(self, user: dict, email: str):
        """An address known as a contact signs up: the person becomes an account."""
        user["registered"] = True
        user["status"] = "unverified"
        self._add_address(user, email, "", primary=True)
        for (o, c), r in list(self.relations.items()):
            if c == user["id"] and r["status"] == "invited" and (c, o) not in self.relations:
                self.set_relation(c, o, "requested")


# --------------------------------------------------------------------------- operations

def _json_obj(req) -> dict:
    if not req.body:
        return {}
    try:
        data = json.loads(req.body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        raise ApiError(400, "invalid_request", "The request body is not valid JSON")
    if not isinstance(data, dict):
        raise ApiError(400, "invalid_request", "The request body must be a JSON object")
    return data


def _text(data: dict, key: str) -> str:
    v = data.get(key, "")
    if v is None:
        return ""
    if not isinstance(v, str):
        raise invalid("%s must be a text" % key)
    return v


def _int(data: dict, key: str) -> int:
    v = data.get(key, 0)
    if isinstance(v, bool) or not isinstance(v, int):
        raise invalid("%s must be an integer" % key)
    return v


class Operations:
    """The service's endpoints. Each takes the request and the route's groups
    and returns (status, JSON value or None for no body)."""

    def __init__(self, store: Store, client_id: str, client_secret: str):
        self.s = store
        self.client_id = client_id
        self.client_secret = client_secret

    # ---- form endpoints

    def _form(self, req) -> dict[str, str]:
        try:
            pairs = urllib.parse.parse_qsl(req.body.decode("ascii"), keep_blank_values=True, strict_parsing=False)
        except UnicodeDecodeError:
            raise ApiError(400, "invalid_request", "The form is not url-encoded")
        form = {}
        for k, v in pairs:
            form.setdefault(k, v)
        if form.get("client_id") != self.client_id or form.get("client_secret") != self.client_secret:
            raise ApiError(401, "invalid_client", "Client authentication failed due to unknown client, "
                           "no client authentication included, or unsupported authentication method.")
        return form

    def token(self, req):
        form = self._form(req)
        grant_type = form.get("grant_type", "")
        if grant_type == "password":
            if not form.get("username") or not form.get("password"):
                raise ApiError(400, "invalid_request", "The request is missing a required parameter.")
            user = self.s.find_user_by_address(form["username"])
            if (user is None or not user["registered"] or not user["password_sha256"]
                    or not same_text(user["password_sha256"], form["password"])):
                raise ApiError(401, "invalid_grant", "The provided authorization grant is invalid, expired, "
                               "revoked, does not match the redirection URI used in the authorization request, "
                               "or was issued to another client.")
            return 200, self.s.grant(user["id"])
        if grant_type == "refresh_token":
            if not form.get("refresh_token"):
                raise ApiError(400, "invalid_request", "The request is missing a required parameter.")
            old = self.s.refresh_tokens.pop(form["refresh_token"], None)
            if old is None or old["user_id"] not in self.s.users:
                raise ApiError(401, "invalid_grant", "The refresh token is invalid.")
            self.s.tokens.pop(old["access_token"], None)
            return 200, self.s.grant(old["user_id"])
        raise ApiError(400, "unsupported_grant_type",
                       "The authorization grant type is not supported by the authorization server.")

    def forgot_password(self, req):
        form = self._form(req)
        address = form.get("user[email]", "")
        user = self.s.find_user_by_address(address) if address else None
        if user is None or not user["registered"]:
            raise ApiError(422, "not_found", "Email not found")
        self.s.password_resets.append({"email": address, "user_id": user["id"],
                                       "token": secrets.token_hex(16), "at": rfc3339()})
        return 200, {}

    # ---- account

    def create_account(self, req):
        data = _json_obj(req)
        email, password = _text(data, "email").strip(), _text(data, "password")
        if not EMAIL.match(email):
            raise invalid("Email is invalid")
        if not HEX64.match(password):
            raise invalid("Password must be the lower-case hex SHA-256 digest")
        existing = self.s.find_user_by_address(email)
        if existing is not None and existing["registered"]:
            raise ApiError(422, "email_taken", "Email has already been taken")
        if existing is not None:
            user = existing
            self.s._register_person(user, email)
        else:
            user = self.s._new_user(email, registered=True)
        user.update(first_name=_text(data, "first_name"), last_name=_text(data, "last_name"),
                    password_sha256=password, status="unverified", verified=False)
        return 201, self.s.user_record(user)

    def account(self, req, user):
        return 200, self.s.user_record(user)

    def delete_account(self, req, user):
        self.s.delete_user(user["id"])
        return 204, None

    def verify(self, req, user):
        code = _text(_json_obj(req), "code")
        if not code or code != user["verification_code"]:
            raise ApiError(422, "invalid_code", "The verification code is invalid")
        user.update(verified=True, status="verified")
        return 204, None

    def change_password(self, req, user):
        data = _json_obj(req)
        old, new = _text(data, "old"), _text(data, "new")
        if not user["password_sha256"] or not same_text(old, user["password_sha256"]):
            raise ApiError(422, "invalid_password", "The old password is incorrect")
        if not HEX64.match(new):
            raise invalid("Password must be the lower-case hex SHA-256 digest")
        user["password_sha256"] = new
        return 204, None

    def update_account(self, req, user):
        data = _json_obj(req)
        errors = []
        allowed = ("email", "first_name", "last_name", "company_name", "avatar", "avatar_filename")
        for k, v in data.items():
            if k not in allowed:
                errors.append("Unknown attribute %s" % k)
            elif not isinstance(v, str):
                errors.append("%s must be a text" % k)
        if errors:
            raise ApiError(422, "", body={"errors": errors})
        for k in ("first_name", "last_name"):
            if k in data and not data[k].strip():
                errors.append("%s can't be blank" % k.replace("_", " ").capitalize())
        email = data.get("email")
        if email is not None:
            owner = self.s.find_user_by_address(email)
            if not EMAIL.match(email.strip()):
                errors.append("Email is invalid")
            elif owner is not None and owner["id"] != user["id"] and owner["registered"]:
                errors.append("Email has already been taken")
        avatar = None
        if "avatar" in data:
            try:
                avatar = base64.b64decode(data["avatar"], validate=True)
            except (binascii.Error, ValueError):
                errors.append("Avatar is invalid")
            if not data.get("avatar_filename"):
                errors.append("Avatar filename can't be blank")
        if errors:
            raise ApiError(422, "", body={"errors": errors})
        for k in ("first_name", "last_name", "company_name"):
            if k in data:
                user[k] = data[k]
        if email is not None:
            email = email.strip()
            mine = [e for e in self.s.user_addresses(user["id"]) if e["address"].lower() == email.lower()]
            if mine:
                for e in self.s.user_addresses(user["id"]):
                    e["primary"] = e is mine[0]
            else:
                self.s._add_address(user, email, "", primary=True)
            user["email"] = email
        if avatar is not None:
            user["avatar_data"] = base64.b64encode(avatar).decode("ascii")
            user["avatar_filename"] = os.path.basename(data["avatar_filename"])
        return 200, self.s.user_record(user)

    # ---- mail addresses

    def _own(self, table: dict, rid: str, user: dict, what: str) -> dict:
        rec = table.get(int(rid))
        if rec is None or rec["user_id"] != user["id"]:
            raise not_found("%s not found" % what)
        return rec

    def list_emails(self, req, user):
        return 200, [self.s.address_record(e) for e in self.s.user_addresses(user["id"])]

    def add_email(self, req, user):
        data = _json_obj(req)
        address, personal = _text(data, "address").strip(), _text(data, "personal")
        if not EMAIL.match(address):
            raise invalid("Address is invalid")
        owner = self.s.find_user_by_address(address)
        if owner is not None and owner["registered"]:
            raise ApiError(422, "email_taken", "Address has already been taken")
        has_primary = any(e["primary"] for e in self.s.user_addresses(user["id"]))
        rec = self.s._add_address(user, address, personal, primary=not has_primary)
        return 201, self.s.address_record(rec)

    def delete_email(self, req, user, rid):
        rec = self._own(self.s.emails, rid, user, "Address")
        if rec["primary"]:
            raise ApiError(422, "primary_email", "The primary address cannot be deleted")
        del self.s.emails[rec["id"]]
        for k in [k for k, s in self.s.servers.items()
                  if s["user_id"] == user["id"] and s["email"].lower() == rec["address"].lower()]:
            del self.s.servers[k]
        return 204, None

    # ---- mail-server records

    def _server_fields(self, req, user) -> dict:
        data = _json_obj(req)
        rec = {"email": _text(data, "email"), "server_type": _text(data, "server_type"),
               "hostname": _text(data, "hostname"), "ssl_level": _text(data, "ssl_level"),
               "port": _int(data, "port"), "username": _text(data, "username")}
        if not any(e["address"].lower() == rec["email"].lower() for e in self.s.user_addresses(user["id"])):
            raise invalid("Email is not an address of this account")
        if rec["server_type"].lower() not in ("imap", "smtp"):
            raise invalid("Server type must be imap or smtp")
        if not rec["hostname"]:
            raise invalid("Hostname can't be blank")
        if not 0 < rec["port"] < 65536:
            raise invalid("Port is out of range")
        return rec

    def list_servers(self, req, user):
        return 200, [self.s.server_record(s) for s in sorted(self.s.servers.values(), key=lambda s: s["id"])
                     if s["user_id"] == user["id"]]

    def add_server(self, req, user):
        rec = self._server_fields(req, user)
        rec.update(id=self.s._take_id("servers"), user_id=user["id"])
        self.s.servers[rec["id"]] = rec
        return 201, self.s.server_record(rec)

    def get_server(self, req, user, rid):
        return 200, self.s.server_record(self._own(self.s.servers, rid, user, "Email server"))

    def update_server(self, req, user, rid):
        rec = self._own(self.s.servers, rid, user, "Email server")
        rec.update(self._server_fields(req, user))
        return 204, None

    def delete_server(self, req, user, rid):
        rec = self._own(self.s.servers, rid, user, "Email server")
        del self.s.servers[rec["id"]]
        return 204, None

    # ---- social sites

    def _site_fields(self, req) -> dict:
        data = _json_obj(req)
        rec = {"site_type": _text(data, "site_type"), "profile_url": _text(data, "profile_url")}
        if not rec["site_type"]:
            raise invalid("Site type can't be blank")
        if not re.match(r"^https?://\S+$", rec["profile_url"]):
            raise invalid("Profile url is invalid")
        return rec

    def list_sites(self, req, user):
        return 200, self.s.user_sites(user["id"])

    def add_site(self, req, user):
        rec = self._site_fields(req)
        rec.update(id=self.s._take_id("sites"), user_id=user["id"])
        self.s.sites[rec["id"]] = rec
        return 201, self.s.site_record(rec)

    def get_site(self, req, user, rid):
        return 200, self.s.site_record(self._own(self.s.sites, rid, user, "Site"))

    def update_site(self, req, user, rid):
        rec = self._own(self.s.sites, rid, user, "Site")
        rec.update(self._site_fields(req))
        return 204, None

    def delete_site(self, req, user, rid):
        rec = self._own(self.s.sites, rid, user, "Site")
        del self.s.sites[rec["id"]]
        return 204, None

    # ---- keys

    def list_keys(self, req, user):
        purpose = _text(_json_obj(req), "purpose")
        return 200, [k for k in self.s.public_keys(user["id"]) if not purpose or k["purpose"] == purpose]

    def _private_key(self, user) -> dict | None:
        mine = sorted((k for k in self.s.keys.values() if k["user_id"] == user["id"] and k["key_type"] == "private"),
                      key=lambda k: k["id"])
        email = [k for k in mine if k["purpose"] == "email"]
        return (email or mine or [None])[-1]

    def private_key(self, req, user):
        key = self._private_key(user)
        if key is None:
            raise not_found("No private key stored")
        return 200, self.s.key_record(key)

    def private_key_exists(self, req, user):
        return 200, {"exists": self._private_key(user) is not None}

    def get_key(self, req, user, rid):
        key = self.s.keys.get(int(rid))
        if key is None or (key["key_type"] != "public" and key["user_id"] != user["id"]):
            raise not_found("Key not found")
        return 200, self.s.key_record(key)

    def upload_key(self, req, user):
        data = _json_obj(req)
        rec = {"key_type": _text(data, "key_type"), "key_id": _text(data, "key_id"),
               "content": _text(data, "content"), "purpose": _text(data, "purpose"),
               "time_to_live": _int(data, "time_to_live")}
        if rec["key_type"] not in ("public", "private"):
            raise invalid("Key type must be public or private")
        if rec["purpose"] not in ("email", "password"):
            raise invalid("Purpose must be email or password")
        if not rec["content"].strip():
            raise invalid("Content can't be blank")
        for k in self.s.keys.values():
            if k["user_id"] == user["id"] and k["key_type"] == rec["key_type"] and k["purpose"] == rec["purpose"]:
                k["active"] = False
        rec.update(id=self.s._take_id("keys"), user_id=user["id"], active=True, uploaded_at=rfc3339())
        self.s.keys[rec["id"]] = rec
        return 201, self.s.key_record(rec)

    def update_key(self, req, user, rid):
        key = self._own(self.s.keys, rid, user, "Key")
        data = _json_obj(req)
        content, ttl = _text(data, "content"), _int(data, "time_to_live")
        if not content.strip():
            raise invalid("Content can't be blank")
        key.update(content=content, time_to_live=ttl)
        return 204, None

    def delete_key(self, req, user, rid):
        key = self._own(self.s.keys, rid, user, "Key")
        del self.s.keys[key["id"]]
        return 204, None

    # ---- contacts and invitations

    def _contact_list(self, req, key: str) -> list[dict]:
        data = _json_obj(req)
        entries = data.get(key)
        if not isinstance(entries, list):
            raise invalid("%s must be a list" % key)
        out = []
        for e in entries:
            if not isinstance(e, dict):
                raise invalid("%s must hold objects" % key)
            out.append({k: _text(e, k) for k in ("email", "first_name", "last_name", "company_name")})
        return out

    def submit_contacts(self, req, user):
        taken = 0
        for c in self._contact_list(req, "contacts"):
            if not EMAIL.match(c["email"].strip()):
                continue
            person = self.s.person_for_contact(c)
            if person["id"] == user["id"] or (user["id"], person["id"]) in self.s.relations:
                continue
            self.s.set_relation(user["id"], person["id"], "not-invited")
            taken += 1
        return 202, {"submitted": taken}

    def send_invites(self, req, user):
        taken = 0
        for c in self._contact_list(req, "invites"):
            if not EMAIL.match(c["email"].strip()):
                continue
            person = self.s.person_for_contact(c)
            if person["id"] == user["id"]:
                continue
            mine = self.s.relations.get((user["id"], person["id"]))
            if mine is not None and mine["status"] in ("friend", "blocked"):
                continue
            theirs = self.s.relations.get((person["id"], user["id"]))
            if theirs is not None and theirs["status"] == "invited":
                self.s.set_relation(user["id"], person["id"], "friend")
                self.s.set_relation(person["id"], user["id"], "friend")
            else:
                self.s.set_relation(user["id"], person["id"], "invited")
                if person["registered"] and (theirs is None or theirs["status"] in ("not-invited", "requested")):
                    self.s.set_relation(person["id"], user["id"], "requested")
            taken += 1
        return 202, {"submitted": taken}

    def _relation(self, user, rid) -> tuple[dict, dict]:
        person = self.s.users.get(int(rid))
        rel = self.s.relations.get((user["id"], int(rid)))
        if person is None or rel is None:
            raise not_found("Contact not found")
        return person, rel

    def get_contact(self, req, user, rid):
        pid = int(rid)
        if pid == SUPPORT_CONTACT_ID and (user["id"], pid) not in self.s.relations:
            support = self.s.users[SUPPORT_CONTACT_ID]
            rel = {"status": "friend", "trust_level": "", "invited_at": None, "expires_at": None,
                   "requested_at": None, "blocked_at": None, "accepted_at": support["created_at"]}
            return 200, self.s.contact_record(user, support, rel)
        person, rel = self._relation(user, rid)
        return 200, self.s.contact_record(user, person, rel)

    def delete_contact(self, req, user, rid):
        self._relation(user, rid)
        del self.s.relations[(user["id"], int(rid))]
        return 204, None

    def list_contacts(self, req, user, name):
        query = urllib.parse.parse_qs(req.query)

        def number(key, default):
            try:
                return int(query.get(key, [default])[0])
            except ValueError:
                return default
        page, per_page = max(1, number("page", 1)), number("per_page", 25)
        if per_page < 1:
            per_page = 25
        status = LIST_STATUS[name]
        rows = [(c, r) for (o, c), r in sorted(self.s.relations.items())
                if o == user["id"] and r["status"] == status and c in self.s.users]
        rows = rows[(page - 1) * per_page: page * per_page]
        return 200, [self.s.contact_record(user, self.s.users[c], r) for c, r in rows]

    def trust(self, req, user, rid, level):
        _, rel = self._relation(user, rid)
        rel["trust_level"] = "partial" if level == "trust_partial" else "full"
        return 204, None

    def answer_invite(self, req, user, rid, action):
        pid = int(rid)
        person = self.s.users.get(pid)
        if person is None or pid == user["id"]:
            raise not_found("User not found")
        rel = self.s.relations.get((user["id"], pid))
        if action == "block":
            self.s.set_relation(user["id"], pid, "blocked")
            self.s.relations.pop((pid, user["id"]), None)
            return 204, None
        if rel is None or rel["status"] != "requested":
            raise ApiError(422, "no_request", "There is no contact request from this user")
        if action == "accept":
            self.s.set_relation(user["id"], pid, "friend")
            self.s.set_relation(pid, user["id"], "friend")
        else:
            del self.s.relations[(user["id"], pid)]
        return 204, None

    # ---- avatars (no authentication, like a public file server)

    def avatar(self, req, uid, size, name):
        user = self.s.users.get(int(uid))
        if user is None or not user["avatar_filename"]:
            raise not_found("Avatar not found")
        return 200, RawBody(base64.b64decode(user["avatar_data"]), "application/octet-stream")


class RawBody:
    def __init__(self, data: bytes, content_type: str):
        self.data = data
        self.content_type = content_type


# Route table: method, path pattern (after collapsing slashes, without query),
# authentication ("form" and "none" take no user; "bearer" passes the user),
# and the operation.
ROUTES = [
    ("POST", r"/oauth/token", "none", "token"),
    ("POST", r"/users/password", "none", "forgot_password"),
    ("POST", r"/account", "none", "create_account"),
    ("GET", r"/account", "bearer", "account"),
    ("PUT", r"/account", "bearer", "update_account"),
    ("DELETE", r"/account", "bearer", "delete_account"),
    ("PUT", r"/account/verify", "bearer", "verify"),
    ("PUT", r"/account/password", "bearer", "change_password"),
    ("GET", r"/emails", "bearer", "list_emails"),
    ("POST", r"/emails", "bearer", "add_email"),
    ("DELETE", r"/emails/(\d+)", "bearer", "delete_email"),
    ("GET", r"/email_servers", "bearer", "list_servers"),
    ("POST", r"/email_servers", "bearer", "add_server"),
    ("GET", r"/email_servers/(\d+)", "bearer", "get_server"),
    ("PUT", r"/email_servers/(\d+)", "bearer", "update_server"),
    ("DELETE", r"/email_servers/(\d+)", "bearer", "delete_server"),
    ("GET", r"/sites", "bearer", "list_sites"),
    ("POST", r"/sites", "bearer", "add_site"),
    ("GET", r"/sites/(\d+)", "bearer", "get_site"),
    ("PUT", r"/sites/(\d+)", "bearer", "update_site"),
    ("DELETE", r"/sites/(\d+)", "bearer", "delete_site"),
    ("GET", r"/keys", "bearer", "list_keys"),
    ("POST", r"/keys", "bearer", "upload_key"),
    ("GET", r"/keys/private_key", "bearer", "private_key"),
    ("GET", r"/keys/private_key/exists", "bearer", "private_key_exists"),
    ("GET", r"/keys/(\d+)", "bearer", "get_key"),
    ("PUT", r"/keys/(\d+)", "bearer", "update_key"),
    ("DELETE", r"/keys/(\d+)", "bearer", "delete_key"),
    ("POST", r"/contacts", "bearer", "submit_contacts"),
    ("GET", r"/contacts/(\d+)", "bearer", "get_contact"),
    ("DELETE", r"/contacts/(\d+)", "bearer", "delete_contact"),
    ("GET", r"/contacts/(friends|invited|not_invited|requested|blocked)", "bearer", "list_contacts"),
    ("PUT", r"/contacts/(\d+)/(trust_partial|trust_full)", "bearer", "trust"),
    ("POST", r"/invites", "bearer", "send_invites"),
    ("PUT", r"/invites/(\d+)/(accept|decline|block)", "bearer", "answer_invite"),
    ("GET", r"/avatars/(\d+)/(\w+)/([^/]+)", "none", "avatar"),
]
_COMPILED = [(m, re.compile("^" + p + "$"), a, op) for m, p, a, op in ROUTES]


def normalise_path(raw: str) -> tuple[str, str]:
    """(path with runs of "/" collapsed and a leading "/", query string)."""
    path, _, query = raw.partition("?")
    path = "/" + re.sub(r"/+", "/", path).strip("/")
    return urllib.parse.unquote(path), query


# --------------------------------------------------------------------------- HTTP

class Request:
    def __init__(self, method: str, raw_path: str, headers: dict, body: bytes):
        self.method = method
        self.raw_path = raw_path
        self.path, self.query = normalise_path(raw_path)
        self.headers = headers
        self.headers_ci = {k.lower(): v for k, v in headers.items()}
        self.body = body


class CloudStandin(BackgroundServer):
    """The service: state, recorded requests, forced answers, HTTPS server."""

    thread_name = "cloud-standin"

    def __init__(self, cert_dir, port: int = 0, client_id: str = DEFAULT_CLIENT_ID,
                 client_secret: str = DEFAULT_CLIENT_SECRET, other_ca: bool = False,
                 host: str = "127.0.0.1", verbose: bool = False):
        self.cert_dir = os.path.abspath(str(cert_dir))
        self.trusted = testca.ensure_pki(self.cert_dir)
        self.pki = testca.ensure_pki(self.cert_dir, other=True) if other_ca else self.trusted
        self.ca_file = self.trusted.ca_cert
        self.verbose = verbose
        self.store = Store()
        self.ops = Operations(self.store, client_id, client_secret)
        self._recorded: list[dict] = []
        self._forces: list[dict] = []
        self._next_force = 1
        self._ctl_lock = threading.Lock()
        self.server = _Server((host, port), _Handler, testca.server_context(self.pki), self)
        self.port = self.server.server_address[1]
        self.base_url = "https://127.0.0.1:%d/" % self.port
        self.store.base_url = self.base_url

    # ---- control (also reachable over HTTP under /__standin/)

    def requests(self) -> list[dict]:
        with self._ctl_lock:
            return [dict(r) for r in self._recorded]

    def reset(self, state: bool = False):
        with self._ctl_lock:
            self._recorded.clear()
            self._forces.clear()
        if state:
            with self.store.lock:
                self.store.clear()

    def force(self, path: str, method: str | None = None, status: int | None = None, body: str = "",
              content_type: str = "application/json", delay: float = 0, drop: bool = False,
              times: int | None = None) -> int:
        fpath, fquery = normalise_path(path)
        if times is not None and int(times) <= 0:
            return 0  # an answer forced zero times never applies
        with self._ctl_lock:
            fid = self._next_force
            self._next_force += 1
            self._forces.append({"id": fid, "path": fpath, "query": fquery if "?" in path else None,
                                 "method": method.upper() if method else None,
                                 "status": None if status is None else int(status), "body": body or "",
                                 "content_type": content_type or "application/json",
                                 "delay": float(delay or 0), "drop": bool(drop),
                                 "times": None if times is None else int(times)})
        return fid

    def seed(self, data: dict) -> dict:
        with self.store.lock:
            return self.store.seed(data)

    def state(self) -> dict:
        with self.store.lock:
            return json.loads(json.dumps(self.store.dump()))

    # ---- request handling

    def _take_force(self, req: Request) -> dict | None:
        with self._ctl_lock:
            for f in self._forces:
                if f["path"] != req.path or (f["method"] and f["method"] != req.method):
                    continue
                if f["query"] is not None and f["query"] != req.query:
                    continue
                if f["times"] is not None:
                    f["times"] -= 1
                    if f["times"] <= 0:
                        self._forces.remove(f)
                return dict(f)
        return None

    def record(self, req: Request):
        with self._ctl_lock:
            self._recorded.append({"method": req.method, "path": req.raw_path, "headers": req.headers,
                                   "body": req.body.decode("latin-1")})

    def control(self, req: Request) -> tuple[int, object]:
        name = req.path[len("/__standin/"):]
        try:
            if req.method == "GET" and name == "requests":
                return 200, self.requests()
            if req.method == "GET" and name == "state":
                return 200, self.state()
            data = json.loads(req.body.decode("utf-8")) if req.body.strip() else {}
            if req.method == "POST" and name == "reset":
                self.reset(state=bool(data.get("state")))
                return 200, {}
            if req.method == "POST" and name == "force":
                known = ("path", "method", "status", "body", "content_type", "delay", "drop", "times")
                return 200, {"id": self.force(**{k: v for k, v in data.items() if k in known})}
            if req.method == "POST" and name == "seed":
                return 200, self.seed(data)
        except (ValueError, KeyError, TypeError) as e:
            return 400, {"error": "bad_control_request", "error_description": str(e)}
        return 404, {"error": "not_found", "error_description": "Unknown control endpoint"}

    def dispatch(self, req: Request) -> tuple[int, object]:
        for method, pattern, auth, op in _COMPILED:
            m = pattern.match(req.path)
            if m is None or method != req.method:
                continue
            with self.store.lock:
                try:
                    if auth == "bearer":
                        user = self.store.user_for_bearer(req.headers_ci.get("authorization"))
                        return getattr(self.ops, op)(req, user, *m.groups())
                    return getattr(self.ops, op)(req, *m.groups())
                except ApiError as e:
                    return e.status, e.body
                except Exception as e:  # a fault of the stand-in: say so, keep serving
                    traceback.print_exc(file=sys.stderr)
                    return 500, {"error": "internal_error", "error_description": repr(e)}
        return 404, {"error": "not_found", "error_description": "No route for %s %s" % (req.method, req.path)}


class _Server(TlsServer):
    def tls_failed(self):
        with self.app.store.lock:
            self.app.store.tls_failures += 1


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CloudStandin/1.0"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.app.verbose:
            sys.stderr.write("cloud-standin: %s\n" % (fmt % args))

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        app: CloudStandin = self.server.app
        # The request line as received: the parsed path has leading "//" folded.
        parts = self.requestline.split(" ")
        raw_path = parts[1] if len(parts) >= 2 else self.path
        headers: dict[str, str] = {}
        for k, v in self.headers.items():
            headers[k] = headers[k] + ", " + v if k in headers else v
        req = Request(self.command, raw_path, headers, self._read_body())
        if req.path.startswith("/__standin/"):
            status, value = app.control(req)
            self._send(status, value)
            return
        app.record(req)
        forced = app._take_force(req)
        if forced and forced["delay"] > 0:
            time.sleep(forced["delay"])
        if forced and forced["status"] is not None:
            self._send_bytes(forced["status"], forced["body"].encode("utf-8"), forced["content_type"],
                             drop=forced["drop"])
            return
        status, value = app.dispatch(req)
        self._send(status, value, drop=bool(forced and forced["drop"]))

    def _send(self, status: int, value, drop: bool = False):
        if isinstance(value, RawBody):
            self._send_bytes(status, value.data, value.content_type, drop)
        elif value is None:
            self._send_bytes(status, b"", "", drop)
        else:
            self._send_bytes(status, json.dumps(value).encode("utf-8"), "application/json; charset=utf-8", drop)

    def _send_bytes(self, status: int, body: bytes, content_type: str, drop: bool = False):
        self.send_response(status)
        if content_type and (body or status not in (204, 304)):
            self.send_header("Content-Type", content_type)
        announced = len(body) if len(body) >= 2 or not drop else len(body) + 64
        if status not in (204, 304) or drop:
            self.send_header("Content-Length", str(announced))
        if drop:
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the cloud account service (HTTPS on 127.0.0.1).")
    parser.add_argument("--cert-dir", required=True, help="folder of the test CA and server certificate")
    parser.add_argument("--port", type=int, default=0, help="TCP port; 0 picks a free one")
    parser.add_argument("--client-id", default=DEFAULT_CLIENT_ID)
    parser.add_argument("--client-secret", default=DEFAULT_CLIENT_SECRET)
    parser.add_argument("--other-ca", action="store_true", help="present a certificate of an unrelated CA")
    parser.add_argument("--seed", metavar="FILE", help="JSON file in the seed format, loaded at start")
    parser.add_argument("--verbose", action="store_true", help="log one line per request to stderr")
    args = parser.parse_args(argv)
    cloud = CloudStandin(args.cert_dir, args.port, args.client_id, args.client_secret,
                         other_ca=args.other_ca, verbose=args.verbose)
    if args.seed:
        with open(args.seed, encoding="utf-8") as f:
            cloud.seed(json.load(f))

    def stop(signum, frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.stdout.write("READY %d\n" % cloud.port)
    sys.stdout.flush()
    try:
        cloud.server.serve_forever()
    finally:
        cloud.server.server_close()


if __name__ == "__main__":
    main()
