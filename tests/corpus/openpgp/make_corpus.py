#!/usr/bin/python3
"""Writes the seed corpus of the OpenPGP tool's packet-reading fuzz target
(fuzz/netpgp_packets_fuzz.cpp) into this folder: binary messages made by
GnuPG and by netPGPclt in the shapes mail carries, and unprotected RSA keys
with a message to them.

    /usr/bin/python3 tests/corpus/openpgp/make_corpus.py [path of netPGPclt]

A seed is the fuzz target's input: two bytes that give the length of a key
part (0: none), the key part (secret key packets as exported), then the
message. The keys are made here, 2048-bit RSA without a passphrase, and serve
only as test material. Run it again only to change the corpus; the fuzz
target reads the files, not this script.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "..", "build", "bin", "netPGPclt")
PLAIN = b"Content-Type: text/plain; charset=utf-8\r\n\r\nA few words for the reader.\r\n"


def main():
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, GNUPGHOME=os.path.join(home, "gnupg"), NETPGP_HOME=os.path.join(home, "ring"))
        os.mkdir(env["GNUPGHOME"], 0o700)

        def gpg(*args, passphrase=""):
            return subprocess.run(["gpg", "--batch", "--yes", "--trust-model", "always", "--pinentry-mode",
                                   "loopback", "--passphrase", passphrase, *args], env=env, check=True,
                                  capture_output=True).stdout

        def new_key(uid):
            gpg("--quick-gen-key", uid, "rsa2048", "sign,cert", "never")
            fpr = [line.split(":")[9] for line in gpg("--with-colons", "--list-keys", "=" + uid).decode().split("\n")
                   if line.startswith("fpr:")][0]
            gpg("--quick-add-key", fpr, "rsa2048", "encr", "never")
            return fpr

        reader, other = new_key("Reader <reader@example.org>"), new_key("Other <other@example.org>")
        plain = os.path.join(home, "plain.txt")
        with open(plain, "wb") as f:
            f.write(PLAIN)

        def encrypt(*args):
            return gpg("--output", "-", *args, plain, passphrase="corpus")

        key = gpg("--export-secret-keys", reader)
        seeds = {
            "to-the-reader": (key, encrypt("--recipient", reader, "--encrypt")),
            "signed-to-the-reader": (key, encrypt("--recipient", reader, "--local-user", other, "--sign",
                                                  "--encrypt")),
            "reader-second-of-two": (key, encrypt("--recipient", other, "--recipient", reader, "--encrypt")),
            "hidden-reader": (key, encrypt("--recipient", other, "--recipient", reader, "--throw-keyids",
                                           "--encrypt")),
            "password": (b"", encrypt("--symmetric")),
            "password-and-reader": (b"", encrypt("--symmetric", "--recipient", reader, "--encrypt")),
        }
        # What the tool itself writes (librnp: the data packet in partial chunks).
        ring = lambda *args: subprocess.run([TOOL, *args], env=env, check=True, capture_output=True)
        exported = os.path.join(home, "reader.gpg")
        with open(exported, "wb") as f:
            f.write(key)
        ring("--import-secret-key", "--passphrase", "", exported)
        out = os.path.join(home, "tool.gpg")
        ring("--encrypt", "--recipient", reader, "--output", out, plain)
        with open(out, "rb") as f:
            seeds["netpgpclt-to-the-reader"] = (key, f.read())

        for name, (key_part, message) in seeds.items():
            with open(os.path.join(HERE, name + ".bin"), "wb") as f:
                f.write(len(key_part).to_bytes(2, "big") + key_part + message)


if __name__ == "__main__":
    main()
