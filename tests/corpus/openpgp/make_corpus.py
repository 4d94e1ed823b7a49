#!/usr/bin/python3
"""Writes the seed corpus of the OpenPGP tool's packet-reading fuzz target
(fuzz/netpgp_packets_fuzz.cpp) into this folder: binary messages made by
GnuPG and by netPGPclt in the shapes mail carries, and unprotected RSA keys
with a message to them; and messages of nested layers: signatures in
compressed packets, compression inside compression, encryption inside
compression, and a layer of session key packets below the reader's own.

    /usr/bin/python3 tests/corpus/openpgp/make_corpus.py [path of netPGPclt]

A seed is the fuzz target's input: two bytes that give the length of a key
part (0: none), the key part (secret key packets as exported), then the
message. The keys are made here, 2048-bit RSA without a passphrase, and serve
only as test material. Run it again only to change the corpus; the fuzz
target reads the files, not this script.
"""
import bz2
import hashlib
import os
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "..", "build", "bin", "netPGPclt")
PLAIN = b"Content-Type: text/plain; charset=utf-8\r\n\r\nA few words for the reader.\r\n"


def packet(tag, body):
    return bytes([0xC0 | tag, 255]) + len(body).to_bytes(4, "big") + body


def packets(data):
    """The packets of a binary stream as GnuPG writes it (old-format headers,
    or new-format ones with a body in partial chunks, joined): [(tag, body)]."""
    out, i = [], 0
    while i < len(data):
        first = data[i]
        if not first & 0x40:
            head = {0: 2, 1: 3, 2: 5}[first & 3]
            n = int.from_bytes(data[i + 1:i + head], "big")
            out.append(((first >> 2) & 0xF, data[i + head:i + head + n]))
            i += head + n
            continue
        tag, body, i = first & 0x3F, b"", i + 1
        while True:
            n = data[i]
            if n < 192:
                head = 1
            elif n < 224:
                head, n = 2, ((n - 192) << 8) + data[i + 1] + 192
            elif n == 255:
                head, n = 5, int.from_bytes(data[i + 1:i + 5], "big")
            else:
                body += data[i + 1:i + 1 + (1 << (n & 0x1F))]
                i += 1 + (1 << (n & 0x1F))
                continue
            body += data[i + head:i + head + n]
            i += head + n
            break
        out.append((tag, body))
    return out


def compressed(algorithm, inner):
    """A compressed packet: 1 ZIP, 2 ZLIB, 3 BZip2."""
    data = {1: lambda d: zlib.compress(d, 9)[2:-4], 2: lambda d: zlib.compress(d, 9), 3: bz2.compress}[algorithm]
    return packet(8, bytes([algorithm]) + data(inner))


def data_packet(key, inner):
    """An integrity-protected data packet (AES-256) under `key` that holds `inner`."""
    prefix = os.urandom(16)
    plain = prefix + prefix[-2:] + inner + b"\xd3\x14"
    plain += hashlib.sha1(plain).digest()
    encrypted = subprocess.run(["openssl", "enc", "-aes-256-cfb", "-K", key.hex(), "-iv", "00" * 16],
                               input=plain, capture_output=True, check=True).stdout
    return packet(18, b"\x01" + encrypted)


def main():
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, GNUPGHOME=os.path.join(home, "gnupg"), NETPGP_HOME=os.path.join(home, "ring"))
        os.mkdir(env["GNUPGHOME"], 0o700)

        def gpg(*args, passphrase="", stderr=False):
            done = subprocess.run(["gpg", "--batch", "--yes", "--trust-model", "always", "--pinentry-mode",
                                   "loopback", "--passphrase", passphrase, *args], env=env, check=True,
                                  capture_output=True)
            return done.stderr if stderr else done.stdout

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
        # Layers: what a decryption and a signature check read through before
        # librnp does, and what lies below a message's own layer.
        signature = gpg("--output", "-", "--local-user", reader, "--detach-sign", plain)
        literal = packet(11, b"b\0\0\0\0\0" + PLAIN)
        to_reader = encrypt("--cipher-algo", "AES256", "--recipient", reader, "--encrypt")
        with open(os.path.join(home, "to-reader.gpg"), "wb") as f:
            f.write(to_reader)
        shown = gpg("--show-session-key", "--decrypt", os.path.join(home, "to-reader.gpg"), stderr=True)
        session_key = bytes.fromhex(shown.split(b"session key: '9:")[1][:64].decode())
        own = next(body for tag, body in packets(to_reader) if tag == 1)
        data = next(body for tag, body in packets(to_reader) if tag == 18)
        seeds.update({
            "signatures-compressed": (b"", compressed(2, signature * 12)),
            "compression-nested": (b"", compressed(2, compressed(3, compressed(1, signature * 3 + literal)))),
            "signed-inline": (b"", gpg("--output", "-", "--local-user", reader, "--sign", plain)),
            "encrypted-inside-compression": (key, compressed(2, to_reader)),
            "layer-below": (key, packet(1, own) + data_packet(session_key, compressed(
                2, packet(1, own) * 5 + packet(3, bytes([4, 9, 3, 8]) + os.urandom(8) + bytes([96])) +
                packet(18, data)))),
            "expands-past-the-bound": (b"", compressed(3, packet(11, b"b\0\0\0\0\0" + bytes(2 << 20)))),
        })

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
