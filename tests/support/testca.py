#!/usr/bin/python3
"""Test certificate authority for the HTTPS stand-ins.

Generates, with the openssl command-line tool, a small test PKI in a folder:

    DIR/ca.pem        self-signed test CA certificate (hand this to the program
                      as its CA bundle, e.g. TLS.CaFile in the deployment settings)
    DIR/ca.key        the CA's private key
    DIR/server.pem    server certificate signed by the CA,
                      subjectAltName = DNS:localhost, IP:127.0.0.1
    DIR/server.key    the server certificate's private key

and a second, unrelated CA with its own server certificate (same names, same
subjectAltName) in DIR/other/ for "wrong CA" tests: a client that trusts
DIR/ca.pem must refuse a server presenting DIR/other/server.pem.

Existing files are reused, so several stand-ins (cloud, update feed,
autoconfig, OAuth, IMAP) can share one folder and one CA file. Generation is
serialised with a lock file, so parallel processes may call it on one folder.

Python use:
    import testca
    pki = testca.ensure_pki("/tmp/x")            # -> Pki(ca_cert, ca_key, cert, key)
    other = testca.ensure_pki("/tmp/x", other=True)
    ctx = testca.server_context(pki)             # ssl.SSLContext for a server

Command line:
    /usr/bin/python3 tests/support/testca.py DIR [--other]
prints the four paths, one per line: ca.pem, ca.key, server.pem, server.key.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import os
import ssl
import subprocess
import tempfile
from typing import NamedTuple

CA_NAME = "Corvane Test CA"
OTHER_CA_NAME = "Corvane Unrelated Test CA"
SERVER_NAME = "localhost"
SERVER_ALT_NAMES = "DNS:localhost,IP:127.0.0.1"


class Pki(NamedTuple):
    ca_cert: str
    ca_key: str
    cert: str
    key: str


def _run(args: list[str]) -> None:
    proc = subprocess.run(["openssl", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], proc.stderr.strip()))


@contextlib.contextmanager
def _locked(folder: str):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".testca.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def _new_key(path: str) -> None:
    _run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-out", path])
    os.chmod(path, 0o600)


def ensure_ca(folder: str, common_name: str = CA_NAME) -> tuple[str, str]:
    """Creates folder/ca.pem and folder/ca.key unless both exist."""
    cert = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "ca.key")
    with _locked(folder):
        if os.path.exists(cert) and os.path.exists(key):
            return cert, key
        tmp_key, tmp_cert = key + ".tmp", cert + ".tmp"
        _new_key(tmp_key)
        _run(["req", "-x509", "-new", "-key", tmp_key, "-out", tmp_cert,
              "-days", "3650", "-sha256", "-subj", "/CN=" + common_name,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign",
              "-addext", "subjectKeyIdentifier=hash"])
        os.replace(tmp_key, key)
        os.replace(tmp_cert, cert)
        # A new CA invalidates any server certificate signed by an older one.
        for name in ("server.pem", "server.key"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(folder, name))
        return cert, key


def ensure_server_cert(folder: str, ca_cert: str, ca_key: str,
                       alt_names: str = SERVER_ALT_NAMES) -> tuple[str, str]:
    """Creates folder/server.pem and folder/server.key, signed by the given CA,
    unless both exist."""
    cert = os.path.join(folder, "server.pem")
    key = os.path.join(folder, "server.key")
    with _locked(folder):
        if os.path.exists(cert) and os.path.exists(key):
            return cert, key
        tmp_key, tmp_cert = key + ".tmp", cert + ".tmp"
        _new_key(tmp_key)
        with tempfile.TemporaryDirectory() as work:
            csr = os.path.join(work, "server.csr")
            ext = os.path.join(work, "server.ext")
            with open(ext, "w") as f:
                f.write("basicConstraints=critical,CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n"
                        "subjectKeyIdentifier=hash\n"
                        "authorityKeyIdentifier=keyid\n"
                        "subjectAltName=%s\n" % alt_names)
            _run(["req", "-new", "-key", tmp_key, "-out", csr,
                  "-subj", "/CN=" + SERVER_NAME])
            serial = "0x" + os.urandom(12).hex()
            _run(["x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                  "-set_serial", serial, "-days", "825", "-sha256",
                  "-extfile", ext, "-out", tmp_cert])
        os.replace(tmp_key, key)
        os.replace(tmp_cert, cert)
        return cert, key


def ensure_pki(folder: str, other: bool = False) -> Pki:
    """The test CA and its server certificate in folder (other=False), or the
    unrelated CA and its server certificate in folder/other (other=True)."""
    folder = os.path.abspath(folder)
    if other:
        folder = os.path.join(folder, "other")
    ca_cert, ca_key = ensure_ca(folder, OTHER_CA_NAME if other else CA_NAME)
    cert, key = ensure_server_cert(folder, ca_cert, ca_key)
    return Pki(ca_cert, ca_key, cert, key)


def server_context(pki: Pki) -> ssl.SSLContext:
    """A TLS server context presenting the PKI's server certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki.cert, pki.key)
    return ctx


def client_context(pki: Pki) -> ssl.SSLContext:
    """A TLS client context trusting only the PKI's CA (for Python tests)."""
    return ssl.create_default_context(cafile=pki.ca_cert)


def main() -> None:
    parser = argparse.ArgumentParser(description="Create or reuse a test CA and server certificate.")
    parser.add_argument("folder")
    parser.add_argument("--other", action="store_true",
                        help="the unrelated CA in FOLDER/other instead")
    args = parser.parse_args()
    pki = ensure_pki(args.folder, other=args.other)
    print("\n".join(pki))


if __name__ == "__main__":
    main()
