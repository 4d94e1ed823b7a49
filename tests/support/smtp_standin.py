#!/usr/bin/python3
"""Mail submission server for tests: aiosmtpd behind the test CA, recording
every dialogue and every message it accepts.

Start contract
--------------
    /usr/bin/python3 tests/support/smtp_standin.py --cert-dir DIR --record-dir DIR
        [--port 0] [--tls starttls|implicit|none] [--other-ca]
        [--user NAME:PASSWORD]... [--token NAME:TOKEN]...
        [--no-8bitmime] [--reject-rcpt ADDRESS]...
        [--drop-on STEP] [--stall-on STEP] [--hold-on STEP --release-file PATH]

* Listens on 127.0.0.1; --port 0 picks a free port. Prints exactly one line
  "READY <port>" to stdout (flushed) once it listens; nothing else goes to
  stdout. Ends on SIGTERM or SIGINT.
* --tls starttls (default) offers STARTTLS on a plain connection; implicit
  speaks TLS from the first byte (the port-465 way); none offers no TLS. The
  certificate is the test CA's server certificate from DIR (testca.py:
  DIR/ca.pem is the CA to trust); --other-ca presents the unrelated CA's
  certificate instead, which a client trusting DIR/ca.pem must refuse.
* AUTH PLAIN accepts the --user pairs, AUTH XOAUTH2 the --token pairs (any
  other token gets the JSON error challenge {"status": "401", ...} and then a
  failure). With STARTTLS, AUTH is offered only after TLS started; with
  implicit TLS or none it is offered at once.
* --no-8bitmime leaves 8BITMIME out of the EHLO reply. --reject-rcpt answers
  550 to RCPT TO for that address. --drop-on STEP closes the connection
  instead of answering STEP, --stall-on STEP never answers it, --hold-on
  STEP answers it once the file --release-file names exists; STEP is
  GREETING, EHLO, HELO, STARTTLS, AUTH, MAIL, RCPT, DATA, DOT (the end of the
  message data; the message is recorded before its answer) or QUIT.

Records, in the record folder (every file complete before the reply that
follows it goes out):
    session-N.txt   the dialogue of connection N (from 1): "S: line" for the
                    server, "C: line" for the client; message data is left
                    out, its closing line appears as "C: .".
    message-M.wire  the message data of message M (from 1) as it came over the
                    wire (dot-stuffed), without the closing line.
    message-M.eml   the message as the server stores it (transparency undone).
    message-M.json  {"session": N, "mail_from", "mail_options", "rcpt_tos",
                     "rcpt_options", "login"}.
"""
import argparse
import asyncio
import base64
import itertools
import json
import logging
import os
import signal
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402

_sessions = itertools.count(1)
_messages = itertools.count(1)


class RecordingSMTP(SMTP):
    """aiosmtpd's server with every line recorded and scripted faults."""

    def __init__(self, handler, options, **kwargs):
        super().__init__(handler, **kwargs)
        self._options = options
        self._number = next(_sessions)
        self._transcript = open(os.path.join(options.record_dir, "session-%d.txt" % self._number), "w",
                                encoding="utf-8", errors="replace")
        self._step = "GREETING"
        self._in_data = False
        self.wire = bytearray()

    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(reader, writer)
        read_until = reader.readuntil

        # Every line passes here: StreamReader.readline reads through readuntil.
        async def readuntil(separator=b"\n"):
            return self._heard(await read_until(separator))

        reader.readuntil = readuntil

    def _record(self, line):
        self._transcript.write(line + "\n")
        self._transcript.flush()

    def _heard(self, line):
        if self._in_data:
            if line == b".\r\n":
                self._in_data = False
                self._step = "DOT"
                self._record("C: .")
            else:
                self.wire += line
            return line
        text = line.rstrip(b"\r\n").decode("latin-1")
        self._record("C: " + text)
        self._step = text.split(" ", 1)[0].upper()
        return line

    async def push(self, status):
        text = status.decode("latin-1") if isinstance(status, bytes) else status
        if self._step == self._options.stall_on:
            await asyncio.get_running_loop().create_future()
        if self._step == self._options.hold_on:
            while not os.path.exists(self._options.release_file):
                await asyncio.sleep(0.05)
        if self._step == self._options.drop_on:
            self.transport.close()
            return
        self._record("S: " + text)
        if text.startswith("354"):
            self._in_data = True
            self.wire = bytearray()
        await super().push(status)

    def connection_lost(self, error):
        self._transcript.close()
        super().connection_lost(error)


class Handler:
    def __init__(self, options):
        self.options = options
        self.tokens = dict(t.split(":", 1) for t in options.token)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.options.no_8bitmime:
            responses = [r for r in responses if r[4:] != "8BITMIME"]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.options.reject_rcpt:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        number = next(_messages)
        base = os.path.join(self.options.record_dir, "message-%d" % number)
        with open(base + ".wire", "wb") as f:
            f.write(bytes(server.wire))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.content)
        login = session.login_data
        with open(base + ".json", "w") as f:
            json.dump({"session": server._number, "mail_from": envelope.mail_from,
                       "mail_options": envelope.mail_options, "rcpt_tos": envelope.rcpt_tos,
                       "rcpt_options": envelope.rcpt_options,
                       "login": login.decode() if isinstance(login, bytes) else login}, f)
        return "250 OK queued as %d" % number

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        try:
            fields = base64.b64decode(args[1], validate=True).split(b"\x01")
            user = fields[0].decode()[len("user="):]
            token = fields[1].decode()[len("auth=Bearer "):]
        except (ValueError, IndexError, UnicodeDecodeError):
            return AuthResult(success=False, handled=False)
        if self.tokens.get(user) == token:
            return AuthResult(success=True, auth_data=user)
        answer = await server.challenge_auth(json.dumps(
            {"status": "401", "schemes": "bearer", "scope": "https://mail.example.org/"}))
        # "*" aborts (the server has answered 501); anything else gets 535.
        return AuthResult(success=False, handled=answer is MISSING)


def main():
    parser = argparse.ArgumentParser(description="Recording SMTP server behind the test CA.")
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--record-dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", choices=("starttls", "implicit", "none"), default="starttls")
    parser.add_argument("--other-ca", action="store_true")
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--token", action="append", default=[])
    parser.add_argument("--no-8bitmime", action="store_true")
    parser.add_argument("--reject-rcpt", action="append", default=[])
    parser.add_argument("--drop-on", default="")
    parser.add_argument("--stall-on", default="")
    parser.add_argument("--hold-on", default="")
    parser.add_argument("--release-file", default="")
    options = parser.parse_args()
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    os.makedirs(options.record_dir, exist_ok=True)

    pki = testca.ensure_pki(options.cert_dir, other=options.other_ca)
    context = testca.server_context(pki)
    users = dict(u.split(":", 1) for u in options.user)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = users.get(auth_data.login.decode()) == auth_data.password.decode()
        # handled=False: the server answers a refusal with 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    handler = Handler(options)

    def factory():
        return RecordingSMTP(handler, options, hostname="mx.test",
                             tls_context=context if options.tls == "starttls" else None,
                             auth_require_tls=options.tls == "starttls", authenticator=authenticator,
                             timeout=60)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=options.port,
        ssl=context if options.tls == "implicit" else None))
    loop.set_exception_handler(lambda loop, context: None)  # clients that give up are no error
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
