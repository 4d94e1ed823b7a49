#!/usr/bin/python3
"""Stand-in for the OAuth providers the program talks to, for tests and local
demos: Google- and Microsoft-like OAuth 2.0 providers (authorization, code
exchange, refresh, profile), LinkedIn (code exchange, profile) and Twitter
(OAuth 1.0a request token, authorize, access token, account verification,
every signature checked).

Start contract
--------------
    /usr/bin/python3 tests/support/oauth_standin.py --cert-dir DIR [--port 0]
        [--print-settings]

* Creates or reuses the test CA and server certificate in DIR (DIR/ca.pem,
  see testca.py) and serves HTTPS on 127.0.0.1; --port 0 picks a free port.
* Prints exactly one line "READY <port>" to stdout (flushed) once the socket
  listens. --print-settings then prints the deployment settings that point
  the program at it, one "key = value" line each (for a local demo).
* Ends on SIGTERM or SIGINT.

Clients (fixed, see CLIENTS): "google-client-id"/"google-client-secret",
"microsoft-client-id"/..., "linkedin-client-id"/..., and Twitter's consumer
"twitter-consumer-key"/"twitter-consumer-secret".

Endpoints (paths under https://127.0.0.1:<port>)
------------------------------------------------
OAuth 2.0, for P in google, microsoft, linkedin (see ENDPOINTS for the paths):
  GET  authorization  client_id, redirect_uri, response_type=code, state, ...:
                      302 to redirect_uri with "code" and "state" (a fresh
                      code, usable once, bound to the client and redirect_uri).
                      400 {"error"} for an unknown client or another
                      response_type.
  POST token          form; client credentials in the body or as HTTP Basic.
                      grant_type=authorization_code (code, redirect_uri) or
                      refresh_token (refresh_token). Answers {"access_token",
                      "token_type": "Bearer", "expires_in", "refresh_token"}; a
                      refresh answer carries no refresh_token unless
                      "rotate_refresh" is configured (then the old one stops
                      working). 401 {"error": "invalid_client"}, 400
                      {"error": "invalid_grant"}.
  GET  profile        "Authorization: Bearer <access token>": the provider's
                      profile JSON (PROFILES); 401 {"error": "invalid_token"}.
Twitter (OAuth 1.0a, RFC 5849, HMAC-SHA1 only):
  POST /twitter/oauth/request_token   signed by the consumer, oauth_callback
                      required: oauth_token, oauth_token_secret,
                      oauth_callback_confirmed=true (form).
  GET  /twitter/oauth/authorize?oauth_token=T   302 to the callback with
                      oauth_token and oauth_verifier.
  POST /twitter/oauth/access_token    signed with the request token and its
                      secret, oauth_verifier required: oauth_token,
                      oauth_token_secret, user_id, screen_name (form). A
                      request token is exchanged once.
  GET  /twitter/1.1/account/verify_credentials.json   signed with the access
                      token: the user record (with "email" when
                      include_email=true).
  Every signed request is checked: consumer key, token, signature over the
  method, URL, query, form and oauth_* parameters, a timestamp within 10
  minutes and a nonce not seen before. A failure answers 401
  {"errors": [{"code": 32, "message": "Could not authenticate you."}]}.

Control endpoints (never recorded)
----------------------------------
GET  /__standin/requests   JSON list since the last reset: {"method", "path"
                           (with the query), "headers", "body"}.
POST /__standin/reset      clears the recorded requests, grants and settings.
POST /__standin/configure  JSON {"expires_in": seconds, "rotate_refresh": bool,
                           "fail": {"<path without query>": status}}; members
                           that are absent keep their value.
POST /__standin/grant      JSON {"provider": "google"}: a ready grant,
                           {"access_token", "refresh_token"}.
GET  /__standin/state      {"access_tokens": [...], "refresh_tokens": [...]}
                           per provider (for tests that check what is valid).

In pytest:
    from oauth_standin import OAuthStandin
    with OAuthStandin(cert_dir=tmp_path / "pki") as oauth:
        oauth.settings()            # deployment settings for the program
        oauth.grant("google"), oauth.requests(), oauth.configure(...)
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402
from tls_server import BackgroundServer, TlsServer  # noqa: E402

CLIENTS = {
    "google": ("google-client-id", "google-client-secret"),
    "microsoft": ("microsoft-client-id", "microsoft-client-secret"),
    "linkedin": ("linkedin-client-id", "linkedin-client-secret"),
}
TWITTER_CONSUMER = ("twitter-consumer-key", "twitter-consumer-secret")

ENDPOINTS = {
    "google": {"auth": "/google/o/oauth2/auth", "token": "/google/o/oauth2/token",
               "profile": "/google/plus/v1/people/me"},
    "microsoft": {"auth": "/microsoft/oauth20_authorize.srf", "token": "/microsoft/oauth20_token.srf",
                  "profile": "/microsoft/api/v2.0/me"},
    "linkedin": {"auth": "/linkedin/uas/oauth2/authorization", "token": "/linkedin/uas/oauth2/accessToken",
                 "profile": "/linkedin/v1/people/~:(id,public-profile-url)"},
}
TWITTER = {"request_token": "/twitter/oauth/request_token", "authorize": "/twitter/oauth/authorize",
           "access_token": "/twitter/oauth/access_token",
           "verify": "/twitter/1.1/account/verify_credentials.json"}

PROFILES = {
    # Key spellings as the providers write them; the Microsoft one mixes cases.
    "google": {"kind": "plus#person", "etag": "\"e1\"", "gender": "female", "objectType": "person",
               "id": "1001", "displayName": "Ada Lovelace",
               "emails": [{"value": "ada@gmail.test", "type": "account"}]},
    "microsoft": {"Id": "2002", "EmailAddress": "bob@outlook.test", "DisplayName": "Bob Builder",
                  "Alias": "bob", "MailboxGuid": "0f0e0d0c"},
    "linkedin": {"id": "3003", "publicProfileUrl": "https://www.linkedin.test/in/ada"},
}
TWITTER_USER = {"id": 4004, "id_str": "4004", "screen_name": "ada_tw", "name": "Ada L",
                "email": "ada@twitter.test"}

TIMESTAMP_WINDOW = 600


def percent_encode(text: str) -> str:
    """RFC 3986 unreserved characters stay, everything else is %XX."""
    return urllib.parse.quote(text, safe="-._~")


def signature_base(method: str, url: str, params: list) -> str:
    parts = urllib.parse.urlsplit(url)
    scheme, netloc = parts.scheme.lower(), parts.netloc.lower()
    if (scheme, netloc.rsplit(":", 1)[-1]) in (("http", "80"), ("https", "443")):
        netloc = netloc.rsplit(":", 1)[0]
    base_url = "%s://%s%s" % (scheme, netloc, parts.path or "/")
    encoded = sorted((percent_encode(k), percent_encode(v)) for k, v in params)
    normalised = "&".join("%s=%s" % kv for kv in encoded)
    return "&".join(percent_encode(x) for x in (method.upper(), base_url, normalised))


def hmac_sha1(base: str, consumer_secret: str, token_secret: str) -> str:
    key = "%s&%s" % (percent_encode(consumer_secret), percent_encode(token_secret))
    return base64.b64encode(hmac.new(key.encode(), base.encode(), hashlib.sha1).digest()).decode()


def parse_oauth_header(value: str):
    if not value or not value.startswith("OAuth "):
        return None
    out = {}
    for item in value[6:].split(","):
        item = item.strip()
        if not item:
            continue
        if "=" not in item:
            return None
        k, v = item.split("=", 1)
        v = v.strip()
        if len(v) < 2 or v[0] != '"' or v[-1] != '"':
            return None
        out[urllib.parse.unquote(k.strip())] = urllib.parse.unquote(v[1:-1])
    return out


class OAuthStandin(BackgroundServer):
    thread_name = "oauth-standin"

    def __init__(self, cert_dir, port: int = 0, host: str = "127.0.0.1"):
        self.pki = testca.ensure_pki(str(cert_dir))
        self.ca_file = self.pki.ca_cert
        self.lock = threading.Lock()
        self.reset()
        self.server = TlsServer((host, port), _Handler, testca.server_context(self.pki), self)
        self.port = self.server.server_address[1]
        self.base_url = "https://127.0.0.1:%d" % self.port

    # --- test-side helpers -------------------------------------------------

    def reset(self):
        with self.lock:
            self.recorded = []
            self.codes = {}            # code -> (provider, client_id, redirect_uri)
            self.access = {}           # access token -> (provider, expires at)
            self.refresh = {}          # refresh token -> provider
            self.request_tokens = {}   # twitter request token -> {"secret", "callback", "verifier", "used"}
            self.access_secrets = {}   # twitter access token -> secret
            self.nonces = set()
            self.options = {"expires_in": 3600, "rotate_refresh": False, "fail": {}}

    def configure(self, **options):
        with self.lock:
            for key, value in options.items():
                if key == "fail":
                    self.options["fail"] = dict(value)
                elif value is not None:
                    self.options[key] = value

    def grant(self, provider: str) -> dict:
        with self.lock:
            return self._new_grant(provider, with_refresh=True)

    def requests(self) -> list:
        with self.lock:
            return [dict(r) for r in self.recorded]

    def state(self) -> dict:
        with self.lock:
            out = {}
            for p in CLIENTS:
                out[p] = {"access_tokens": sorted(t for t, (q, _) in self.access.items() if q == p),
                          "refresh_tokens": sorted(t for t, q in self.refresh.items() if q == p)}
            return out

    def url(self, path: str) -> str:
        return self.base_url + path

    def settings(self) -> dict:
        """Deployment settings that point the program at this stand-in."""
        s = {"TLS.CaFile": self.ca_file}
        for provider, group in (("google", "Google"), ("microsoft", "Microsoft"), ("linkedin", "Linkedin")):
            e = ENDPOINTS[provider]
            s["Oauth.%s.ClientId" % group] = CLIENTS[provider][0]
            s["Oauth.%s.ClientSecret" % group] = CLIENTS[provider][1]
            s["Oauth.%s.AuthUrl" % group] = self.url(e["auth"])
            s["Oauth.%s.TokenUrl" % group] = self.url(e["token"])
            s["Oauth.%s.ProfileUrl" % group] = self.url(e["profile"] + ("?format=json" if provider == "linkedin"
                                                                        else ""))
        s["Oauth.Twitter.ConsumerKey"], s["Oauth.Twitter.ConsumerSecret"] = TWITTER_CONSUMER
        s["Oauth.Twitter.RequestTokenUrl"] = self.url(TWITTER["request_token"])
        s["Oauth.Twitter.AuthorizeUrl"] = self.url(TWITTER["authorize"])
        s["Oauth.Twitter.AccessTokenUrl"] = self.url(TWITTER["access_token"])
        s["Oauth.Twitter.VerifyCredentialsUrl"] = self.url(TWITTER["verify"])
        return s

    # --- state, called with the lock held ------------------------------------

    def _new_grant(self, provider, with_refresh):
        access = "at-" + secrets.token_urlsafe(24)
        self.access[access] = (provider, time.time() + int(self.options["expires_in"]))
        answer = {"access_token": access, "token_type": "Bearer", "expires_in": int(self.options["expires_in"])}
        if with_refresh:
            refresh = "rt-" + secrets.token_urlsafe(24)
            self.refresh[refresh] = provider
            answer["refresh_token"] = refresh
        return answer

    def record(self, handler, body: bytes):
        with self.lock:
            self.recorded.append({"method": handler.command, "path": handler.path,
                                  "headers": {k: v for k, v in handler.headers.items()},
                                  "body": body.decode("latin-1")})

    def forced_status(self, path):
        with self.lock:
            return self.options["fail"].get(path)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OAuthStandin/1.0"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    # --- plumbing -----------------------------------------------------------

    def _send(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _form(self, body: bytes) -> list:
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            return []
        return urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)

    def _redirect(self, target, params):
        sep = "&" if "?" in target else "?"
        self._send(302, b"", headers={"Location": target + sep + urllib.parse.urlencode(params)})

    def do_GET(self):
        self._dispatch(b"")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self._dispatch(self.rfile.read(n) if n else b"")

    def _dispatch(self, body: bytes):
        app = self.server.app
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        if path.startswith("/__standin/"):
            self._control(path[len("/__standin/"):], body)
            return
        app.record(self, body)
        status = app.forced_status(path)
        if status:
            self._send(int(status), {"error": "forced"})
            return
        query = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
        for provider, e in ENDPOINTS.items():
            if path == e["auth"] and self.command == "GET":
                return self._authorize(provider, dict(query))
            if path == e["token"] and self.command == "POST":
                return self._token(provider, dict(self._form(body)))
            if path == e["profile"] and self.command == "GET":
                return self._profile(provider)
        if path == TWITTER["request_token"] and self.command == "POST":
            return self._twitter_request_token(query, body)
        if path == TWITTER["authorize"] and self.command == "GET":
            return self._twitter_authorize(dict(query))
        if path == TWITTER["access_token"] and self.command == "POST":
            return self._twitter_access_token(query, body)
        if path == TWITTER["verify"] and self.command == "GET":
            return self._twitter_verify(query, body)
        self._send(404, {"error": "not_found"})

    def _control(self, what, body):
        app = self.server.app
        try:
            data = json.loads(body or b"{}")
        except ValueError:
            return self._send(400, {"error": "bad json"})
        if what == "requests" and self.command == "GET":
            return self._send(200, app.requests())
        if what == "state" and self.command == "GET":
            return self._send(200, app.state())
        if what == "reset" and self.command == "POST":
            app.reset()
            return self._send(200, {})
        if what == "configure" and self.command == "POST":
            app.configure(**{k: v for k, v in data.items() if k in ("expires_in", "rotate_refresh", "fail")})
            return self._send(200, {})
        if what == "grant" and self.command == "POST" and data.get("provider") in CLIENTS:
            return self._send(200, app.grant(data["provider"]))
        self._send(404, {"error": "not_found"})

    # --- OAuth 2.0 ----------------------------------------------------------

    def _authorize(self, provider, q):
        app = self.server.app
        if q.get("client_id") != CLIENTS[provider][0]:
            return self._send(400, {"error": "invalid_client"})
        if q.get("response_type") != "code" or not q.get("redirect_uri"):
            return self._send(400, {"error": "invalid_request"})
        code = "code-" + secrets.token_urlsafe(16)
        with app.lock:
            app.codes[code] = (provider, q["client_id"], q["redirect_uri"])
        params = [("code", code)]
        if "state" in q:
            params.append(("state", q["state"]))
        self._redirect(q["redirect_uri"], params)

    def _client(self, form):
        auth = self.headers.get("Authorization") or ""
        if auth.startswith("Basic "):
            try:
                user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
                return urllib.parse.unquote_plus(user), urllib.parse.unquote_plus(password)
            except ValueError:
                return None, None
        return form.get("client_id"), form.get("client_secret")

    def _token(self, provider, form):
        app = self.server.app
        client_id, client_secret = self._client(form)
        if (client_id, client_secret) != CLIENTS[provider]:
            return self._send(401, {"error": "invalid_client"})
        grant = form.get("grant_type")
        with app.lock:
            if grant == "authorization_code":
                issued = app.codes.pop(form.get("code", ""), None)
                if not issued or issued != (provider, client_id, form.get("redirect_uri")):
                    return self._send(400, {"error": "invalid_grant"})
                return self._send(200, app._new_grant(provider, with_refresh=True))
            if grant == "refresh_token":
                if app.refresh.get(form.get("refresh_token", "")) != provider:
                    return self._send(400, {"error": "invalid_grant"})
                rotate = bool(app.options["rotate_refresh"])
                if rotate:
                    del app.refresh[form["refresh_token"]]
                return self._send(200, app._new_grant(provider, with_refresh=rotate))
        self._send(400, {"error": "unsupported_grant_type"})

    def _profile(self, provider):
        app = self.server.app
        auth = self.headers.get("Authorization") or ""
        token = auth[7:] if auth.startswith("Bearer ") else ""
        with app.lock:
            issued = app.access.get(token)
        if not issued or issued[0] != provider or issued[1] < time.time():
            return self._send(401, {"error": "invalid_token"})
        self._send(200, PROFILES[provider])

    # --- Twitter, OAuth 1.0a -------------------------------------------------

    def _unauthorized(self):
        self._send(401, {"errors": [{"code": 32, "message": "Could not authenticate you."}]})

    def _verified(self, query, body, token_secret_of):
        """The oauth_* parameters of a correctly signed request, or None.
        token_secret_of(token) gives the secret of a token ("" for none) or
        None for an unknown token."""
        app = self.server.app
        header = parse_oauth_header(self.headers.get("Authorization") or "")
        if header is None or header.get("oauth_consumer_key") != TWITTER_CONSUMER[0]:
            return None
        if header.get("oauth_signature_method") != "HMAC-SHA1" or header.get("oauth_version", "1.0") != "1.0":
            return None
        try:
            stamp = int(header.get("oauth_timestamp", ""))
        except ValueError:
            return None
        if abs(time.time() - stamp) > TIMESTAMP_WINDOW or not header.get("oauth_nonce"):
            return None
        token_secret = token_secret_of(header.get("oauth_token", ""))
        if token_secret is None:
            return None
        params = [(k, v) for k, v in header.items() if k not in ("oauth_signature", "realm")]
        params += query + self._form(body)
        url = "https://%s%s" % (self.headers.get("Host") or "127.0.0.1:%d" % app.port,
                                urllib.parse.urlsplit(self.path).path)
        expected = hmac_sha1(signature_base(self.command, url, params), TWITTER_CONSUMER[1], token_secret)
        if not hmac.compare_digest(expected, header.get("oauth_signature", "")):
            return None
        with app.lock:
            key = (header["oauth_nonce"], stamp)
            if key in app.nonces:
                return None
            app.nonces.add(key)
        return header

    def _twitter_request_token(self, query, body):
        app = self.server.app
        header = self._verified(query, body, lambda token: "" if token == "" else None)
        if header is None or not header.get("oauth_callback"):
            return self._unauthorized()
        token, secret = "rq-" + secrets.token_urlsafe(12), "rqs-" + secrets.token_urlsafe(18)
        with app.lock:
            app.request_tokens[token] = {"secret": secret, "callback": header["oauth_callback"],
                                         "verifier": None, "used": False}
        self._send(200, urllib.parse.urlencode({"oauth_token": token, "oauth_token_secret": secret,
                                                "oauth_callback_confirmed": "true"}),
                   "application/x-www-form-urlencoded")

    def _twitter_authorize(self, q):
        app = self.server.app
        with app.lock:
            flow = app.request_tokens.get(q.get("oauth_token", ""))
            if flow and not flow["used"]:
                flow["verifier"] = "vf-" + secrets.token_urlsafe(9)
        if not flow or flow["used"]:
            return self._send(400, {"error": "unknown request token"})
        self._redirect(flow["callback"], [("oauth_token", q["oauth_token"]), ("oauth_verifier", flow["verifier"])])

    def _twitter_access_token(self, query, body):
        app = self.server.app

        def secret_of(token):
            with app.lock:
                flow = app.request_tokens.get(token)
                return flow["secret"] if flow and not flow["used"] else None

        header = self._verified(query, body, secret_of)
        if header is None:
            return self._unauthorized()
        with app.lock:
            flow = app.request_tokens[header["oauth_token"]]
            if not flow["verifier"] or header.get("oauth_verifier") != flow["verifier"] or flow["used"]:
                return self._unauthorized()
            flow["used"] = True
            token, secret = "ac-" + secrets.token_urlsafe(12), "acs-" + secrets.token_urlsafe(18)
            app.access_secrets[token] = secret
        self._send(200, urllib.parse.urlencode({"oauth_token": token, "oauth_token_secret": secret,
                                                "user_id": TWITTER_USER["id_str"],
                                                "screen_name": TWITTER_USER["screen_name"]}),
                   "application/x-www-form-urlencoded")

    def _twitter_verify(self, query, body):
        app = self.server.app

        def secret_of(token):
            with app.lock:
                return app.access_secrets.get(token)

        if self._verified(query, body, secret_of) is None:
            return self._unauthorized()
        user = dict(TWITTER_USER)
        if dict(query).get("include_email") != "true":
            user.pop("email")
        self._send(200, user)


def main() -> None:
    parser = argparse.ArgumentParser(description="OAuth providers stand-in (HTTPS, test CA).")
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--print-settings", action="store_true")
    args = parser.parse_args()
    standin = OAuthStandin(args.cert_dir, port=args.port)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    standin.start()
    print("READY %d" % standin.port, flush=True)
    if args.print_settings:
        for k, v in standin.settings().items():
            print("%s = %s" % (k, v), flush=True)
    stop.wait()
    standin.stop()


if __name__ == "__main__":
    main()
