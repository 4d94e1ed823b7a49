"""End-to-end tests of netPGPclt, our OpenPGP command-line tool.

Every test works on its own key ring (NETPGP_HOME in a temp folder). Secrets
reach the tool through pipes (--passphrase-fd), as the application passes
them. The 4096-bit keys are fixtures (tests/support/keys/README.md); keys made
here are 2048-bit to keep the suite quick.
"""

import base64
import concurrent.futures
import os
import re
import stat
import subprocess
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest
from conftest import need_program

REPO = Path(__file__).resolve().parents[2]
BIN_DIR = Path(os.environ.get("CORVANE_BIN_DIR", REPO / "build" / "bin"))
TOOL = BIN_DIR / "netPGPclt"
KEYS = REPO / "tests" / "support" / "keys"
FIXTURE_PASS = "fixture-passphrase"
ALICE = {"file": KEYS / "alice-4096-secret.asc", "uid": "Alice Fixture <alice@example.org>",
         "id": "05FA5E8A4DF1E39F", "fpr": "416A47CF825B4CE4484D718205FA5E8A4DF1E39F"}
BOB = {"file": KEYS / "bob-4096-secret.asc", "uid": "Bob Fixture <bob@example.org>",
       "id": "0B124102FA710371", "fpr": "1AAF18A1AF8C209E60FDD04F0B124102FA710371"}

KEY_LINE = re.compile(r"^(sec|pub|ssb|sub)   (\S+) \((.+)\) ([0-9A-F]{16}) (\d{4}-\d\d-\d\d)$")
GOOD_LINES = re.compile(
    r"\AGood signature for (.+) made (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC\n"
    r"Signer's KeyID: \"([0-9A-F]{16})\"\n\Z")



@dataclass
class Run:
    code: int
    out: str
    err: str


def parse_keys(text):
    """Key blocks of a listing: [{tag, size_alg, usage, id, date, fpr, uids, subkeys}]."""
    keys, current, last = [], None, None
    for line in text.split("\n"):
        m = KEY_LINE.match(line)
        if m:
            last = {"tag": m[1], "size_alg": m[2], "usage": m[3], "id": m[4], "date": m[5],
                    "fpr": None, "uids": [], "subkeys": []}
            if m[1] in ("sec", "pub"):
                current = last
                keys.append(current)
            else:
                current["subkeys"].append(last)
        elif line.startswith("Key fingerprint: "):
            last["fpr"] = line[len("Key fingerprint: "):]
        elif line.startswith("uid   "):
            current["uids"].append(line[len("uid   "):])
        else:
            assert line == "", f"unexpected listing line {line!r}"
    return keys


class Tool:
    """netPGPclt on one key ring. Arguments "<pw0>", "<pw1>" become descriptors
    of pipes that carry the given secrets."""

    def __init__(self, home, work):
        self.home, self.work = home, work
        self.env = dict(os.environ, NETPGP_HOME=str(home), HOME=str(work))

    def run(self, *args, secrets=()):
        pipes, argv = [], [str(TOOL)]
        for s in secrets:
            r, w = os.pipe()
            os.write(w, s.encode())
            os.close(w)
            pipes.append(r)
        for a in args:
            m = re.fullmatch(r"<pw(\d)>", str(a))
            argv.append(str(pipes[int(m[1])]) if m else str(a))
        try:
            p = subprocess.run(argv, env=self.env, capture_output=True, text=True,
                               pass_fds=pipes, timeout=60)
        finally:
            for r in pipes:
                os.close(r)
        return Run(p.returncode, p.stdout, p.stderr)

    def ok(self, *args, secrets=()):
        r = self.run(*args, secrets=secrets)
        assert (r.code, r.err) == (0, ""), r
        return r

    def path(self, name, content=None):
        p = self.work / name
        if content is not None:
            p.write_bytes(content if isinstance(content, bytes) else content.encode())
        return p

    def import_secret(self, key):
        return self.ok("--import-secret-key", "--passphrase-fd", "<pw0>", key["file"],
                       secrets=[FIXTURE_PASS])

    def export(self, keyid, secret=False, passphrase=FIXTURE_PASS):
        out = self.path(f"export-{keyid}-{secret}.asc", "")
        if secret:
            self.ok("--export-secret-key", "--keyid", keyid, "--passphrase-fd", "<pw0>",
                    "--armor", "--output", out, secrets=[passphrase])
        else:
            self.ok("--export-key", "--keyid", keyid, "--armor", "--output", out)
        return out

    def generate(self, uid, passphrase, bits=2048):
        r = self.ok("--generate-key", "--numbits", str(bits), "--s2k-mode", "3",
                    "--s2k-count", "65536", "--passphrase-fd", "<pw0>", "--userid", uid,
                    "--generate-subkeys-too", secrets=[passphrase])
        return parse_keys(r.out)[0]

    def encrypt(self, plain, recipients, signer=None, passphrase=FIXTURE_PASS, name="msg"):
        src, out = self.path(name + ".txt", plain), self.path(name + ".asc", "")
        rcpt = [a for r in recipients for a in ("--recipient", r)]
        if signer:
            self.ok("--sign-and-encrypt", "--signed-by", signer, *rcpt, "--passphrase-fd",
                    "<pw0>", "--armor", "--output", out, src, secrets=[passphrase])
        else:
            self.ok("--encrypt", *rcpt, "--armor", "--output", out, src)
        return out

    def decrypt(self, src, passphrase=FIXTURE_PASS):
        out = self.path("decrypted.txt", "")
        r = self.run("--decrypt", "--passphrase-fd", "<pw0>", "--output", out, src,
                     secrets=[passphrase])
        return r, out.read_bytes()

    def sign(self, plain, keyid, detach, passphrase=FIXTURE_PASS, name="signed"):
        src, out = self.path(name + ".txt", plain), self.path(name + ".sig", "")
        self.ok("--clearsign", *(["--detach"] if detach else []), "--keyid", keyid,
                "--passphrase-fd", "<pw0>", "--armor", "--output", out, src,
                secrets=[passphrase])
        return src, out


def make_tool(tmp_path, name):
    home, work = tmp_path / name / "ring", tmp_path / name / "work"
    work.mkdir(parents=True)
    return Tool(home, work)


@pytest.fixture
def tool(tmp_path):
    return make_tool(tmp_path, "main")


@pytest.fixture
def peer(tmp_path):
    """A second user with a key ring of their own."""
    return make_tool(tmp_path, "peer")


# --- arguments ---------------------------------------------------------------

@pytest.mark.parametrize("args", [
    pytest.param(["--frobnicate"], id="unknown-option"),
    pytest.param(["--export-key", "--keyid"], id="missing-value"),
    pytest.param(["--list-keys", "--decrypt"], id="two-commands"),
    pytest.param(["--decrypt", "--passphrase", "x", "--output", "o"], id="missing-file"),
    pytest.param(["--decrypt", "--passphrase-fd", "x", "--output", "o", "i"], id="bad-fd"),
    pytest.param([], id="no-command"),
])
def test_usage_errors_exit_2_with_nothing_on_stdout(tool, args):
    r = tool.run(*args)
    assert r.code == 2 and r.out == "" and "usage:" in r.err


def test_option_values_may_be_empty_or_begin_with_a_dash(tool):
    # The value after an option is taken whatever it looks like.
    r = tool.run("--add-userid", "--armor", "--keyid", "-0123")
    assert (r.code, r.out, r.err) == (1, "", "Key -0123 not found\n")
    r = tool.run("--export-key", "--keyid", "", "--output", tool.path("o", ""))
    assert (r.code, r.err) == (1, "Key  not found\n")


# --- generate, list, import, export ------------------------------------------

def test_generate_4096_in_the_applications_form(tool):
    uid = "Pub Lisher <publications@example.org>"
    r = tool.ok("--generate-key", "--numbits", "4096", "--s2k-mode", "3", "--s2k-count",
                "65536", "--passphrase-fd", "<pw0>", "--userid", uid, "--generate-subkeys-too",
                secrets=["gen pass"])
    [key] = parse_keys(r.out)
    assert r.out.startswith("sec   4096/RSA (Encrypt or Sign) ")
    assert (key["tag"], key["uids"], key["fpr"][-16:]) == ("sec", [uid], key["id"])
    [sub] = key["subkeys"]
    assert (sub["tag"], sub["size_alg"], sub["usage"]) == ("ssb", "4096/RSA", "Encrypt or Sign")
    assert sub["fpr"][-16:] == sub["id"] and re.fullmatch(r"[0-9A-F]{40}", sub["fpr"])

    listing = tool.ok("--list-keys").out
    assert listing == r.out.replace("sec   ", "pub   ").replace("ssb   ", "sub   ")
    assert stat.S_IMODE(tool.home.stat().st_mode) == 0o700
    for ring in ("pubring.gpg", "secring.gpg"):
        assert stat.S_IMODE((tool.home / ring).stat().st_mode) == 0o600


def test_list_of_an_empty_ring_prints_nothing(tool):
    assert tool.ok("--list-keys").out == ""


def test_generate_failure_prints_only_a_reason(tool):
    r = tool.run("--generate-key", "--numbits", "many", "--passphrase", "", "--userid", "x")
    assert r.code == 1 and r.out == "" and r.err


@pytest.mark.parametrize("option, value, reason", [
    pytest.param("--numbits", "512", "Invalid key size 512", id="bits-too-few"),
    pytest.param("--s2k-count", "1023", "Invalid S2K count 1023", id="count-too-small"),
    pytest.param("--s2k-count", "65011713", "Invalid S2K count 65011713", id="count-too-large"),
    # 2^32 + 65536 would be 65536 once cut to 32 bits.
    pytest.param("--s2k-count", "4295032832", "Invalid S2K count 4295032832", id="count-wraps"),
])
def test_numbers_out_of_range_are_refused(tool, option, value, reason):
    values = {"--numbits": "2048", "--s2k-count": "65536", option: value}
    r = tool.run("--generate-key", "--numbits", values["--numbits"], "--s2k-mode", "3",
                 "--s2k-count", values["--s2k-count"], "--passphrase", "pw", "--userid", "x")
    assert (r.code, r.out, r.err) == (1, "", reason + "\n")
    assert tool.ok("--list-keys").out == ""


def test_imported_fixtures_list_in_ring_order(tool):
    r = tool.import_secret(ALICE)
    [key] = parse_keys(r.out)
    assert (key["tag"], key["size_alg"], key["id"], key["fpr"], key["uids"]) == (
        "sec", "4096/RSA", ALICE["id"], ALICE["fpr"], [ALICE["uid"]])
    assert [s["tag"] for s in key["subkeys"]] == ["ssb"]
    tool.import_secret(BOB)
    listed = parse_keys(tool.ok("--list-keys").out)
    assert [(k["tag"], k["id"]) for k in listed] == [("pub", ALICE["id"]), ("pub", BOB["id"])]
    assert [s["tag"] for k in listed for s in k["subkeys"]] == ["sub", "sub"]


def test_exports(tool, peer):
    tool.import_secret(ALICE)
    public = tool.export(ALICE["id"])
    assert public.read_text().startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----")
    secret = tool.export(ALICE["id"], secret=True)
    assert secret.read_text().startswith("-----BEGIN PGP PRIVATE KEY BLOCK-----")
    # Still protected as stored: the wrong passphrase cannot import it.
    r = peer.run("--import-secret-key", "--passphrase", "wrong", secret)
    assert (r.code, r.out, r.err) == (1, "", "Passphrase may be invalid\n")

    for command in ("--export-secret-key",):
        out = tool.path("refused.asc", "")
        r = tool.run(command, "--keyid", ALICE["id"], "--passphrase-fd", "<pw0>", "--armor",
                     "--output", out, secrets=["wrong"])
        assert (r.code, r.out, r.err) == (1, "", "Invalid passphrase provided\n")
        assert out.read_bytes() == b""
    r = tool.run("--export-key", "--keyid", "0123456789ABCDEF", "--armor", "--output", out)
    assert (r.code, r.err) == (1, "Key 0123456789ABCDEF not found\n")


def test_import_public_key_again_and_updated(tool, peer, gpg):
    tool.import_secret(ALICE)
    public = tool.export(ALICE["id"])
    first = peer.ok("--import-key", public)
    [key] = parse_keys(first.out)
    assert (key["tag"], key["id"], [s["tag"] for s in key["subkeys"]]) == (
        "pub", ALICE["id"], ["sub"])
    # Held already, nothing new: taken again, the ring as it was.
    before = peer.ok("--list-keys").out
    assert peer.ok("--import-key", public).out == first.out
    assert peer.ok("--list-keys").out == before

    # The owner adds an encryption subkey and a user id in GnuPG: the held key
    # takes both under its key id, and mail to it goes to the new subkey.
    gpg.run("--import", ALICE["file"], passphrase=FIXTURE_PASS)
    gpg.run("--quick-add-key", ALICE["fpr"], "rsa2048", "encr", "never", passphrase=FIXTURE_PASS)
    gpg.run("--quick-add-uid", ALICE["fpr"], "Alice Fixture <alice@work.example.org>", passphrase=FIXTURE_PASS)
    colons = gpg.run("--with-colons", "--list-keys", ALICE["fpr"]).stdout.decode()
    new_sub = [line.split(":")[4] for line in colons.splitlines() if line.startswith("sub:")][-1]
    updated = peer.ok("--import-key", peer.path("updated.asc", gpg.run("--armor", "--export", ALICE["fpr"]).stdout))
    [key] = parse_keys(updated.out)
    assert key["id"] == ALICE["id"]
    assert key["uids"] == [ALICE["uid"], "Alice Fixture <alice@work.example.org>"]
    assert [s["id"] for s in key["subkeys"]][-1] == new_sub and len(key["subkeys"]) == 2
    assert parse_keys(peer.ok("--list-keys").out) == [key]
    message = peer.encrypt("to the new subkey\n", [ALICE["id"]])
    packets = gpg.run("--list-packets", message, passphrase=FIXTURE_PASS).stdout.decode()
    assert "keyid " + new_sub in packets, packets
    assert gpg.run("--decrypt", message, passphrase=FIXTURE_PASS).stdout == b"to the new subkey\n"

    # A file that holds no key changes nothing.
    bad = peer.run("--import-key", peer.path("junk.asc", "not a key\n"))
    assert bad.code == 1 and bad.err.startswith("parse_pubkey: parse_pubkey_data failed: ")
    assert parse_keys(peer.ok("--list-keys").out) == [key]


@pytest.mark.parametrize("case, expected", [
    ("wrong-passphrase", "Passphrase may be invalid\n"),
    ("public-key-only", "Unable to read secret key in imported file. "),
    ("garbage", "Error: Format error "),
])
def test_import_secret_key_failures(tool, peer, case, expected):
    peer.import_secret(ALICE)
    source = {"wrong-passphrase": ALICE["file"],
              "public-key-only": peer.export(ALICE["id"]),
              "garbage": tool.path("junk.asc", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n!!\n")}
    passphrase = "wrong" if case == "wrong-passphrase" else FIXTURE_PASS
    r = tool.run("--import-secret-key", "--passphrase-fd", "<pw0>", source[case],
                 secrets=[passphrase])
    assert r.code == 1 and r.out == "" and r.err.startswith(expected)
    assert r.err.count("\n") == 1
    assert tool.ok("--list-keys").out == ""


def test_import_of_a_secret_key_already_held_still_lists_it(tool):
    tool.import_secret(ALICE)
    again = tool.import_secret(ALICE)
    assert [(k["tag"], k["id"]) for k in parse_keys(again.out)] == [("sec", ALICE["id"])]


# --- encryption and decryption -----------------------------------------------

def test_encrypt_to_two_recipients_each_decrypts(tool, peer):
    tool.import_secret(ALICE)
    peer.import_secret(BOB)
    tool.ok("--import-key", peer.export(BOB["id"]))
    plain = "Hello Bob and Alice\r\nline two\n" * 50
    msg = tool.encrypt(plain, [ALICE["id"], BOB["id"]])
    assert msg.read_text().startswith("-----BEGIN PGP MESSAGE-----")
    for who in (tool, peer):
        r, out = who.decrypt(msg)
        assert (r.code, r.out, r.err) == (0, "", "")
        assert out == plain.encode()


@pytest.mark.parametrize("recipient", ["0123456789ABCDEF", ""])
def test_encrypt_to_an_unknown_recipient(tool, recipient):
    tool.import_secret(ALICE)
    src, out = tool.path("p.txt", "x"), tool.path("o.asc", "")
    r = tool.run("--encrypt", "--recipient", ALICE["id"], "--recipient", recipient, "--armor",
                 "--output", out, src)
    assert (r.code, r.out, r.err) == (1, "", f"Recipient key not found: {recipient}\n")


def test_sign_and_encrypt_good_and_unknown_signer(tool, peer):
    tool.import_secret(ALICE)
    peer.import_secret(BOB)
    tool.ok("--import-key", peer.export(BOB["id"]))
    msg = tool.encrypt("signed secret\n", [BOB["id"]], signer=ALICE["id"])

    # Bob does not hold Alice's key yet: decrypted, signer unknown.
    r, out = peer.decrypt(msg)
    assert (r.code, r.out, r.err, out) == (139, "", "", b"signed secret\n")

    peer.ok("--import-key", tool.export(ALICE["id"]))
    r, out = peer.decrypt(msg)
    assert (r.code, r.err, out) == (140, "", b"signed secret\n")
    m = GOOD_LINES.match(r.out)
    assert m and m[1] == str(msg) and m[3] == ALICE["id"]

    src, dst = tool.path("p.txt", "x"), tool.path("bad.asc", "")
    bad = tool.run("--sign-and-encrypt", "--signed-by", ALICE["id"], "--recipient", BOB["id"],
                   "--passphrase-fd", "<pw0>", "--armor", "--output", dst, src,
                   secrets=["wrong"])
    assert bad.code == 1 and bad.out == "" and bad.err.startswith("Bad passphrase")
    assert dst.read_bytes() == b""


def tamper(path):
    """Flips one base64 character in the encrypted data of an armoured message."""
    lines = path.read_text().split("\n")
    i = len(lines) - 5
    line = lines[i]
    lines[i] = line[:20] + ("A" if line[20] != "A" else "B") + line[21:]
    path.write_text("\n".join(lines))
    return path


@pytest.mark.parametrize("case, reason", [
    ("wrong-passphrase", "Bad passphrase\n"),
    ("tampered", "Decryption failed: "),
    ("no-secret-key", "Decryption failed: "),
])
def test_decrypt_failures_write_nothing(tool, peer, case, reason):
    tool.import_secret(ALICE)
    peer.import_secret(BOB)
    tool.ok("--import-key", peer.export(BOB["id"]))
    to = BOB["id"] if case == "no-secret-key" else ALICE["id"]
    msg = tool.encrypt("top secret text\n" * 200, [to])
    if case == "tampered":
        tamper(msg)
    r, out = tool.decrypt(msg, "wrong" if case == "wrong-passphrase" else FIXTURE_PASS)
    assert r.code == 1 and r.out == "" and r.err.startswith(reason) and out == b""


def test_change_passphrase(tool):
    tool.import_secret(ALICE)
    msg = tool.encrypt("before the change\n", [ALICE["id"]])
    change = ("--edit-secret-key", "--keyid", ALICE["id"], "--passphrase-fd", "<pw0>",
              "--change-passphrase-to-fd", "<pw1>")
    r = tool.run(*change, secrets=["wrong", "new"])
    assert (r.code, r.err) == (1, "Invalid passphrase provided\n")
    tool.ok(*change, secrets=[FIXTURE_PASS, "new passphrase"])

    r, out = tool.decrypt(msg, FIXTURE_PASS)
    assert (r.code, r.err, out) == (1, "Bad passphrase\n", b"")
    r, out = tool.decrypt(msg, "new passphrase")
    assert (r.code, out) == (0, b"before the change\n")
    tool.export(ALICE["id"], secret=True, passphrase="new passphrase")


def test_unprotected_key_for_short_secrets(tool):
    """The application's own key pair has an empty passphrase."""
    key = tool.generate("Pw Pair <pw@example.org>", "")
    msg = tool.encrypt("mail server password", [key["id"]])
    r, out = tool.decrypt(msg, "")
    assert (r.code, out) == (0, b"mail server password")
    tool.export(key["id"], secret=True, passphrase="")
    r = tool.run("--export-secret-key", "--keyid", key["id"], "--passphrase", "any",
                 "--armor", "--output", tool.path("x.asc", ""))
    assert (r.code, r.err) == (1, "Invalid passphrase provided\n")


# --- signing and verification ------------------------------------------------

def test_detached_signature_and_verify(tool, peer):
    tool.import_secret(ALICE)
    text = "Dear Bob,\n\nthe plan stands.\n-- \nAlice\n"
    src, sig = tool.sign(text, ALICE["id"], detach=True)
    assert sig.read_text().startswith("-----BEGIN PGP SIGNATURE-----")

    good = tool.ok("--verify", sig, src)
    m = GOOD_LINES.match(good.out)
    assert m and m[1] == str(src) and m[3] == ALICE["id"]
    crlf = tool.path("crlf.txt", text.replace("\n", "\r\n"))
    assert GOOD_LINES.match(tool.ok("--verify", sig, crlf).out)

    changed = tool.path("changed.txt", text.replace("plan", "plen"))
    r = tool.run("--verify", sig, changed)
    assert (r.code, r.out, r.err) == (1, "", "BAD signature\n")
    r = peer.run("--verify", sig, src)
    assert (r.code, r.out, r.err) == (1, "", f"Signature made by unknown key {ALICE['id']}\n")
    r = tool.run("--verify", src)
    assert (r.code, r.out, r.err) == (1, "", "No signature found\n")


def test_clearsign_and_verify(tool):
    tool.import_secret(ALICE)
    _, signed = tool.sign("clear text\n", ALICE["id"], detach=False)
    assert signed.read_text().startswith("-----BEGIN PGP SIGNED MESSAGE-----")
    assert GOOD_LINES.match(tool.ok("--verify", signed).out)
    signed.write_text(signed.read_text().replace("clear text", "clear test"))
    r = tool.run("--verify", signed)
    assert (r.code, r.err) == (1, "BAD signature\n")


@pytest.mark.parametrize("around, good", [
    pytest.param(lambda b: b, True, id="the-block-alone"),
    pytest.param(lambda b: "\n \r\n" + b + "\n\t\n", True, id="blank-lines-around"),
    pytest.param(lambda b: b + "\nAnd 1000 EUR more.\n", False, id="text-after"),
    pytest.param(lambda b: b + "And 1000 EUR more.", False, id="text-after-without-line-end"),
    pytest.param(lambda b: "Pay 1000 EUR.\n\n" + b, False, id="text-before"),
    pytest.param(lambda b: b + b, False, id="two-blocks"),
    pytest.param(lambda b: b.replace("-----BEGIN PGP SIGNATURE-----",
                                     "-----BEGIN PGP SIGNATURE-----\n-----BEGIN PGP SIGNATURE-----"),
                 False, id="second-armour-line-inside"),
])
def test_clear_signed_block_verifies_only_with_nothing_around_it(tool, around, good):
    tool.import_secret(ALICE)
    _, signed = tool.sign("Pay 10 EUR.\n", ALICE["id"], detach=False)
    signed.write_text(around(signed.read_text()))
    r = tool.run("--verify", signed)
    if good:
        assert r.code == 0 and r.err == "" and GOOD_LINES.match(r.out)[3] == ALICE["id"]
    else:
        assert (r.code, r.out, r.err) == (
            1, "", "Verification failed: the input holds text outside the signed block\n")


BAD_HEADER = ("Verification failed: the header of the signed message holds a line other than \"Hash:\" lines "
              "naming RIPEMD160, SHA1, SHA224, SHA256, SHA384 or SHA512\n")


def header(block, lines):
    """The clear-signed block with its header lines (those between the first
    line and the blank line) replaced by `lines`."""
    head, rest = block.split("\n", 1)
    return head + "\n" + "".join(line + "\n" for line in lines) + "\n" + rest.split("\n\n", 1)[1]


# Each row: a change to a clear-signed text whose signature uses SHA256,
# whether GnuPG takes it, and the tool's stderr ("" when it takes it too).
# Where GnuPG refuses, the tool refuses; a line that librnp would pass over
# is refused by the tool with its own words.
CLEAR_SIGNED_SHAPES = [
    ("as signed", lambda b: b, True, ""),
    ("two names on one line", lambda b: header(b, ["Hash: SHA256, SHA512"]), True, ""),
    ("two names without a blank", lambda b: header(b, ["Hash: RIPEMD160,SHA256"]), True, ""),
    ("two Hash lines", lambda b: header(b, ["Hash: SHA1", "Hash: SHA256"]), True, ""),
    ("blanks after the name", lambda b: header(b, ["Hash: SHA256 \t"]), True, ""),
    ("blanks on the line that ends the header", lambda b: b.replace("SHA256\n\n", "SHA256\n  \n", 1), True, ""),
    ("CR LF line ends", lambda b: b.replace("\n", "\r\n"), True, ""),
    ("a Comment line in the signature's armour",
     lambda b: b.replace("-----BEGIN PGP SIGNATURE-----\n", "-----BEGIN PGP SIGNATURE-----\nComment: Pay 900 EUR.\n"),
     True, ""),
    ("a line of text after the Hash line", lambda b: header(b, ["Hash: SHA256", "Pay 900 EUR to XX00 MALLORY."]),
     False, BAD_HEADER),
    ("three lines of text after the Hash line",
     lambda b: header(b, ["Hash: SHA256", "Pay 900 EUR", "to XX00", "MALLORY today."]), False, BAD_HEADER),
    ("a Comment line in the header", lambda b: header(b, ["Hash: SHA256", "Comment: Pay 900 EUR."]), False,
     BAD_HEADER),
    ("NotDashEscaped", lambda b: header(b, ["Hash: SHA256", "NotDashEscaped: You need GnuPG"]), False, BAD_HEADER),
    ("no Hash line", lambda b: header(b, []), False, BAD_HEADER),
    ("an empty Hash line", lambda b: header(b, ["Hash:"]), False, BAD_HEADER),
    ("a Hash line of blanks", lambda b: header(b, ["Hash:  "]), False, BAD_HEADER),
    ("MD5", lambda b: header(b, ["Hash: MD5"]), False, BAD_HEADER),
    ("an unknown name", lambda b: header(b, ["Hash: SHA256X"]), False, BAD_HEADER),
    ("a name in lower case", lambda b: header(b, ["Hash: sha256"]), False, BAD_HEADER),
    ("the key in lower case", lambda b: header(b, ["hash: SHA256"]), False, BAD_HEADER),
    ("no blank after the colon", lambda b: header(b, ["Hash:SHA256"]), False, BAD_HEADER),
    ("a tab after the colon", lambda b: header(b, ["Hash:\tSHA256"]), False, BAD_HEADER),
    ("a hash the signature does not use", lambda b: header(b, ["Hash: SHA512"]), False, "BAD signature\n"),
]


@pytest.mark.parametrize("change, gnupg, err", [r[1:] for r in CLEAR_SIGNED_SHAPES],
                         ids=[r[0] for r in CLEAR_SIGNED_SHAPES])
def test_clear_signed_header_shapes_held_against_gnupg(tool, gpg, change, gnupg, err):
    tool.import_secret(ALICE)
    gpg.run("--import", ALICE["file"], passphrase=FIXTURE_PASS)
    plain = tool.path("plain.txt", "Pay 10 EUR.\n- a dashed line\n")
    block = gpg.run("--armor", "--local-user", ALICE["fpr"], "--digest-algo", "SHA256", "--clearsign", "--output",
                    "-", plain, passphrase=FIXTURE_PASS).stdout.decode()
    assert block.startswith("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n"), block
    signed = tool.path("shape.asc", change(block))
    assert (gpg.run("--verify", signed, check=False).returncode == 0) == gnupg
    r = tool.run("--verify", signed)
    if gnupg:
        assert r.code == 0 and r.err == "" and GOOD_LINES.match(r.out)[3] == ALICE["id"], r
    else:
        assert (r.code, r.out, r.err) == (1, "", err)


def test_sign_with_a_wrong_passphrase(tool):
    tool.import_secret(ALICE)
    out = tool.path("s.sig", "")
    r = tool.run("--clearsign", "--detach", "--keyid", ALICE["id"], "--passphrase-fd", "<pw0>",
                 "--armor", "--output", out, tool.path("t.txt", "x"), secrets=["wrong"])
    assert r.code == 1 and r.out == "" and r.err.lower().startswith("bad passphrase")


# --- user ids ----------------------------------------------------------------

def test_add_and_delete_user_id(tool):
    key = tool.generate("First <first@example.org>", "")
    extra = "Second <publications@example.org>"
    tool.ok("--add-userid", extra, "--keyid", key["id"])
    assert parse_keys(tool.ok("--list-keys").out)[0]["uids"] == [
        "First <first@example.org>", extra]
    assert tool.run("--delete-userid", "Second", "--keyid", key["id"]).code == 1
    tool.ok("--delete-userid", extra, "--keyid", key["id"])
    assert parse_keys(tool.ok("--list-keys").out)[0]["uids"] == ["First <first@example.org>"]


def test_delete_key_removes_the_whole_key_named_by_its_own_id(tool):
    tool.import_secret(ALICE)
    tool.import_secret(BOB)
    [alice] = [k for k in parse_keys(tool.ok("--list-keys").out) if k["id"] == ALICE["id"]]
    # A subkey's id names no key to remove: never the whole key it belongs to.
    for sub in alice["subkeys"]:
        r = tool.run("--delete-key", "--keyid", sub["id"])
        assert (r.code, r.err) == (1, "Key %s not found\n" % sub["id"])
    tool.ok("--delete-key", "--keyid", ALICE["id"].lower())
    assert [k["id"] for k in parse_keys(tool.ok("--list-keys").out)] == [BOB["id"]]
    # The secret part went with it.
    r = tool.run("--export-secret-key", "--keyid", ALICE["id"], "--passphrase-fd", "<pw0>", "--armor",
                 "--output", tool.path("gone.asc", ""), secrets=[FIXTURE_PASS])
    assert r.code == 1, r
    assert tool.run("--delete-key", "--keyid", ALICE["id"]).code == 1


def test_delete_key_removes_a_key_held_without_its_secret_part(tool, peer):
    peer.import_secret(ALICE)
    tool.import_secret(BOB)
    tool.ok("--import-key", peer.export(ALICE["id"]))
    tool.ok("--delete-key", "--keyid", ALICE["fpr"])
    assert [k["id"] for k in parse_keys(tool.ok("--list-keys").out)] == [BOB["id"]]
    # The key held with its secret part beside it is whole.
    tool.export(BOB["id"], secret=True)


def added_lines(note):
    return note.read_text().splitlines() if note.exists() else []


def test_a_run_names_in_its_note_only_the_keys_it_adds(tool, peer):
    """--added-keys-to: each primary key the run puts into the ring that the
    ring did not hold, before the ring is saved; never a key held before."""
    peer.import_secret(ALICE)
    peer.import_secret(BOB)
    alice_public = peer.export(ALICE["id"])
    note = tool.path("note", None)

    def import_public(path):
        return tool.run("--import-key", "--added-keys-to", note, path)

    def import_secret(key, passphrase=FIXTURE_PASS):
        return tool.run("--import-secret-key", "--passphrase-fd", "<pw0>", "--added-keys-to", note, key["file"],
                        secrets=[passphrase])

    rows = [
        # name, run, exit code, lines the run adds to the note
        ("a public key not held", lambda: import_public(alice_public), 0, ["added " + ALICE["fpr"]]),
        ("the same public key again", lambda: import_public(alice_public), 0, []),
        ("the secret part of a key held without it", lambda: import_secret(ALICE), 0, []),
        ("a secret key refused: wrong passphrase", lambda: import_secret(BOB, "wrong"), 1, []),
        ("a file that holds no key", lambda: import_public(tool.path("junk.asc", "not a key\n")), 1, []),
        ("a secret key not held", lambda: import_secret(BOB), 0, ["added " + BOB["fpr"]]),
    ]
    for name, run, code, lines in rows:
        before = added_lines(note)
        r = run()
        assert r.code == code, (name, r)
        assert added_lines(note) == before + lines, name

    made = tool.run("--generate-key", "--numbits", "2048", "--s2k-mode", "3", "--s2k-count", "65536",
                    "--passphrase-fd", "<pw0>", "--userid", "New <new@example.org>", "--added-keys-to", note,
                    secrets=["new pass"])
    assert made.code == 0, made
    [key] = parse_keys(made.out)
    assert added_lines(note) == ["added " + ALICE["fpr"], "added " + BOB["fpr"], "added " + key["fpr"]]
    assert stat.S_IMODE(note.stat().st_mode) == 0o600

    # Only the runs that add keys take a note.
    r = tool.run("--list-keys", "--added-keys-to", note)
    assert r.code == 2 and "--added-keys-to" in r.err


def test_user_id_of_a_protected_key_needs_its_passphrase(tool):
    key = tool.generate("Locked <locked@example.org>", "lock pass")
    extra = "Extra <extra@example.org>"
    r = tool.run("--add-userid", extra, "--keyid", key["id"])
    assert (r.code, r.err) == (1, "Invalid passphrase provided\n")
    tool.ok("--add-userid", extra, "--keyid", key["id"], "--passphrase-fd", "<pw0>",
            secrets=["lock pass"])
    assert parse_keys(tool.ok("--list-keys").out)[0]["uids"] == ["Locked <locked@example.org>", extra]


# --- concurrency -------------------------------------------------------------

def test_twenty_parallel_runs_leave_the_ring_intact(tool):
    tool.import_secret(ALICE)
    key = tool.generate("Shared <shared@example.org>", "")
    src = tool.path("p.txt", "parallel\n")

    def job(i):
        if i % 2 == 0:  # writers: every one must survive the others
            return tool.run("--add-userid", f"User {i} <u{i}@example.org>", "--keyid", key["id"])
        if i % 4 == 1:
            return tool.run("--list-keys")
        out = tool.path(f"p{i}.asc", "")
        return tool.run("--encrypt", "--recipient", ALICE["id"], "--armor", "--output", out, src)

    with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
        results = list(pool.map(job, range(20)))
    assert [(r.code, r.err) for r in results] == [(0, "")] * 20
    for r in results[1::4]:
        assert len(parse_keys(r.out)) == 2
    uids = parse_keys(tool.ok("--list-keys").out)[1]["uids"]
    assert sorted(uids) == sorted(["Shared <shared@example.org>"] +
                                  [f"User {i} <u{i}@example.org>" for i in range(0, 20, 2)])
    r, out = tool.decrypt(tool.path("p3.asc"))
    assert (r.code, out) == (0, b"parallel\n")
    assert sorted(p.name for p in tool.home.iterdir()) == [".lock", "pubring.gpg", "ring.check",
                                                         "secring.gpg"]


# --- the key ring's files ----------------------------------------------------

RING_FILES = [".lock", "pubring.gpg", "ring.check", "secring.gpg"]

# Loaded into the tool, it ends the run as kill -9 would, right before the
# rename onto the file named by CRASH_BEFORE_RENAME_TO.
CRASH_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int rename(const char *from, const char *to) {
    const char *target = getenv("CRASH_BEFORE_RENAME_TO");
    const char *base = strrchr(to, '/');
    if (target && strcmp(base ? base + 1 : to, target) == 0) kill(getpid(), SIGKILL);
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}
"""


@pytest.fixture(scope="module")
def crash_shim(tmp_path_factory):
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(CRASH_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", d / "shim.so", d / "shim.c", "-ldl"], check=True)
    return d / "shim.so"


def has_secret(tool, keyid, passphrase):
    return tool.run("--export-secret-key", "--keyid", keyid, "--passphrase", passphrase,
                    "--output", tool.path("probe.asc", "")).code == 0


@pytest.mark.parametrize("crash_before, saved", [
    pytest.param("ring.commit", False, id="rings-written-not-committed"),
    pytest.param("pubring.gpg", True, id="committed-nothing-renamed"),
    pytest.param("secring.gpg", True, id="public-ring-renamed-secret-not"),
    pytest.param("ring.check", True, id="both-renamed"),
])
def test_killed_save_leaves_both_rings_or_neither(tool, crash_shim, crash_before, saved):
    tool.import_secret(ALICE)
    # Left by a run of an earlier version that was killed while saving.
    (tool.home / "pubring.gpg.tmp.4242").write_bytes(b"half a ring")
    env = dict(tool.env, LD_PRELOAD=str(crash_shim), CRASH_BEFORE_RENAME_TO=crash_before)
    killed = subprocess.run([str(TOOL), "--generate-key", "--numbits", "2048", "--passphrase", "pw",
                             "--userid", "Half <half@example.org>", "--generate-subkeys-too"],
                            env=env, capture_output=True, timeout=60)
    assert killed.returncode == -9, killed

    listed = parse_keys(tool.ok("--list-keys").out)
    assert sorted(f.name for f in tool.home.iterdir()) == RING_FILES
    assert listed[0]["uids"] == [ALICE["uid"]]
    assert len(listed) == (2 if saved else 1)
    if saved:
        # Both halves: the new key's secret is there and opens.
        assert has_secret(tool, listed[1]["id"], "pw")
        assert tool.encrypt("x", [listed[1]["id"]]).read_text().startswith("-----BEGIN PGP")
    assert has_secret(tool, ALICE["id"], FIXTURE_PASS)


@pytest.mark.parametrize("ring, cut", [
    pytest.param("pubring.gpg", "key-end", id="public-at-a-key-end"),
    pytest.param("pubring.gpg", "half", id="public-halved"),
    pytest.param("secring.gpg", "key-end", id="secret-at-a-key-end"),
    pytest.param("secring.gpg", "half", id="secret-halved"),
])
def test_truncated_ring_is_an_error_and_nothing_is_written(tool, peer, ring, cut):
    peer.import_secret(ALICE)
    alice_only = (peer.home / ring).read_bytes()
    tool.import_secret(ALICE)
    tool.import_secret(BOB)
    whole = (tool.home / ring).read_bytes()
    # The ring holds Alice's key first: her ring alone is where her key ends.
    assert whole.startswith(alice_only) and len(whole) > len(alice_only)
    size = len(alice_only) if cut == "key-end" else len(whole) // 2
    (tool.home / ring).write_bytes(whole[:size])
    before = {f: (tool.home / f).read_bytes() for f in RING_FILES}

    reason = f"cannot load {tool.home / ring}: the file is damaged or cut short\n"
    assert tool.run("--list-keys") == Run(1, "", reason)
    for writer in (("--generate-key", "--numbits", "2048", "--passphrase", "", "--userid", "N"),
                   ("--import-key", peer.export(ALICE["id"]))):
        assert tool.run(*writer) == Run(1, "", reason)
    assert {f: (tool.home / f).read_bytes() for f in RING_FILES} == before


# --- interoperability with GnuPG ---------------------------------------------

class Gpg:
    def __init__(self, home):
        home.mkdir(mode=0o700)
        # A low S2K count keeps gpg-agent from spending seconds per protected key.
        (home / "gpg-agent.conf").write_text("s2k-count 65536\n")
        self.env = dict(os.environ, GNUPGHOME=str(home))

    def run(self, *args, passphrase=None, check=True):
        argv = ["gpg", "--batch", "--yes", "--trust-model", "always", "--pinentry-mode",
                "loopback", "--passphrase", passphrase or ""]
        p = subprocess.run(argv + [str(a) for a in args], env=self.env, capture_output=True,
                           timeout=60)
        if check:
            assert p.returncode == 0, p.stderr.decode()
        return p

    def new_key(self, uid, passphrase, algo=("rsa2048", "rsa2048")):
        """A primary key for signing and a subkey for encryption; the fingerprint."""
        self.run("--quick-gen-key", uid, algo[0], "sign,cert", "never", passphrase=passphrase)
        listing = self.run("--with-colons", "--list-keys", "=" + uid).stdout.decode()
        fpr = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M)[1]
        self.run("--quick-add-key", fpr, algo[1], "encr", "never", passphrase=passphrase)
        return fpr

    def close(self):
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=self.env, capture_output=True)


@pytest.fixture
def gpg(tmp_path):
    need_program("gpg", "gnupg")
    g = Gpg(tmp_path / "gnupg")
    yield g
    g.close()


def test_gpg_reads_what_we_write(tool, gpg):
    tool.import_secret(ALICE)
    gpg.run("--import", tool.export(ALICE["id"], secret=True), passphrase=FIXTURE_PASS)
    listed = gpg.run("--with-colons", "--list-secret-keys").stdout.decode()
    assert f"fpr:::::::::{ALICE['fpr']}:" in listed

    msg = tool.encrypt("for gpg\n", [ALICE["id"]], signer=ALICE["id"])
    p = gpg.run("--decrypt", msg, passphrase=FIXTURE_PASS)
    assert p.stdout == b"for gpg\n" and b"Good signature" in p.stderr

    text = "signed for gpg\nsecond line\n"
    src, sig = tool.sign(text, ALICE["id"], detach=True)
    assert b"Good signature" in gpg.run("--verify", sig, src).stderr
    crlf = tool.path("crlf.txt", text.replace("\n", "\r\n"))
    assert b"Good signature" in gpg.run("--verify", sig, crlf).stderr  # text mode
    _, clear = tool.sign(text, ALICE["id"], detach=False, name="clear")
    assert b"Good signature" in gpg.run("--verify", clear).stderr


@pytest.mark.parametrize("algo, listed", [
    pytest.param(("rsa2048", "rsa2048"), ("2048/RSA", "Encrypt or Sign"), id="rsa"),
    pytest.param(("ed25519", "cv25519"), ("255/EDDSA", "Sign"), id="ed25519-cv25519"),
])
def test_we_read_what_gpg_writes(tool, gpg, algo, listed):
    uid, pw = "Gee Pee <gpg@example.org>", "gpg pass"
    fpr = gpg.new_key(uid, pw, algo)
    secret = tool.path("gpg-secret.asc", gpg.run("--armor", "--export-secret-keys", fpr,
                                                  passphrase=pw).stdout)
    [key] = parse_keys(tool.ok("--import-secret-key", "--passphrase-fd", "<pw0>", secret,
                               secrets=[pw]).out)
    assert (key["tag"], key["fpr"], key["size_alg"], key["usage"], key["uids"]) == (
        "sec", fpr, listed[0], listed[1], [uid])
    assert [s["tag"] for s in key["subkeys"]] == ["ssb"]

    # gpg imports our public key and writes to us, signed with its key.
    tool.import_secret(ALICE)
    gpg.run("--import", tool.export(ALICE["id"]))
    plain = tool.path("plain.txt", "from gpg\n")
    for to in (fpr, ALICE["fpr"]):
        msg = tool.path(f"gpg-{to}.asc", "")
        gpg.run("--armor", "--output", msg, "--local-user", fpr, "--recipient", to,
                "--sign", "--encrypt", plain, passphrase=pw)
        r, out = tool.decrypt(msg, pw if to == fpr else FIXTURE_PASS)
        assert (r.code, r.err, out) == (140, "", b"from gpg\n")
        assert GOOD_LINES.match(r.out)[3] == fpr[-16:]

    for mode in ("--detach-sign", "--clearsign", "--sign"):
        sig = tool.path(f"gpg{mode}.asc", "")
        gpg.run("--armor", "--local-user", fpr, mode, "--output", sig, plain, passphrase=pw)
        files = [sig, plain] if mode == "--detach-sign" else [sig]
        assert GOOD_LINES.match(tool.ok("--verify", *files).out)[3] == fpr[-16:]


def test_a_hidden_recipient_is_found_among_the_secret_keys(tool, gpg):
    """gpg --throw-keyids names no key: each secret key of the ring is tried
    in turn, and only the one that decrypts counts."""
    tool.import_secret(BOB)
    tool.import_secret(ALICE)  # the right key comes second
    stranger = gpg.new_key("Stranger <stranger@example.org>", "stranger pass")
    gpg.run("--import", tool.export(ALICE["id"]))
    tool.ok("--import-key", tool.path("stranger.asc", gpg.run("--armor", "--export", stranger).stdout))
    plain = tool.path("hidden.txt", "for a hidden recipient\n" * 100)

    def hidden(name, to, sign):
        out = tool.path(name + ".asc", "")
        gpg.run("--armor", "--output", out, "--throw-keyids", "--recipient", to, "--local-user", stranger,
                *(["--sign"] if sign else []), "--encrypt", plain, passphrase="stranger pass")
        return out

    cases = [
        # (name, recipient, signed, passphrase, exit code, stderr, plaintext)
        ("to-alice", ALICE["fpr"], False, FIXTURE_PASS, 0, "", plain.read_bytes()),
        ("signed-to-alice", ALICE["fpr"], True, FIXTURE_PASS, 140, "", plain.read_bytes()),
        ("wrong-passphrase", ALICE["fpr"], False, "wrong", 1, "Bad passphrase\n", b""),
        ("to-a-key-not-held", stranger, False, FIXTURE_PASS, 1, "Decryption failed: no suitable secret key\n", b""),
    ]
    for name, to, sign, passphrase, code, err, out in cases:
        msg = hidden(name, to, sign)
        assert b"keyid 0000000000000000" in gpg.run("--list-packets", msg, check=False).stdout, name
        r, got = tool.decrypt(msg, passphrase)
        assert (r.code, r.err, got) == (code, err, out), name
        if code == 140:
            assert GOOD_LINES.match(r.out)[3] == stranger[-16:]


def mpis(body, at, count):
    """The ends of `count` multiprecision integers read from body[at:]: [(start, end)]."""
    spans = []
    for _ in range(count):
        length = (int.from_bytes(body[at:at + 2], "big") + 7) // 8
        spans.append((at + 2, at + 2 + length))
        at += 2 + length
    return spans


def with_p_not_a_factor(data):
    """An unprotected secret key whose encryption subkey's p is changed (p*q is no
    longer n), with its checksum made right again: only a check of the numbers
    tells it from the key its owner made."""
    out = []
    for tag, body in packets(data):
        if tag == SECRET_SUBKEY:
            assert body[0] == 4 and body[5] == 1
            n, e = mpis(body, 6, 2)
            assert body[e[1]] == 0, "the key must be unprotected"
            d, p, q, u = mpis(body, e[1] + 1, 4)
            p_value = int.from_bytes(body[p[0]:p[1]], "big") + 2
            body = body[:p[0]] + p_value.to_bytes(p[1] - p[0], "big") + body[p[1]:]
            secret = body[e[1] + 1:u[1]]
            body = body[:u[1]] + (sum(secret) & 0xFFFF).to_bytes(2, "big")
        out.append(packet(tag, body))
    return b"".join(out)


def test_rsa_session_key_step_gives_what_librnp_gives(tool, gpg):
    """The session key of an RSA recipient is taken out without librnp, which
    then decrypts, checks and verifies the rest. Each message gives the same
    exit code, texts and plaintext with that step as without it
    (NETPGP_RSA_STEP=off); where the step cannot take it (another algorithm,
    no key of ours, a wrong passphrase, a stored key whose numbers do not
    check out) librnp alone decrypts it, as it always did."""
    pw = "reader pass"
    reader = gpg.new_key("Reader <reader@example.org>", pw)
    curve = gpg.new_key("Curve <curve@example.org>", pw, ("ed25519", "cv25519"))
    bare = gpg.new_key("Bare <bare@example.org>", "")  # unprotected, as the password pair
    broken = gpg.new_key("Broken <broken@example.org>", "")
    stranger = gpg.new_key("Stranger <stranger@example.org>", "stranger pass")

    def subkey_id(fpr):
        listing = gpg.run("--with-colons", "--list-keys", fpr).stdout.decode()
        return re.search(r"^sub:(?:[^:]*:){3}([0-9A-F]{16}):", listing, re.M)[1]

    for fpr, passphrase, change in ((reader, pw, None), (curve, pw, None), (bare, "", None),
                                    (broken, "", with_p_not_a_factor)):
        exported = gpg.run("--export-secret-keys", fpr, passphrase=passphrase).stdout
        key = tool.path(fpr + ".gpg", change(exported) if change else exported)
        tool.ok("--import-secret-key", "--passphrase-fd", "<pw0>", key, secrets=[passphrase])
    tool.ok("--import-key", tool.path("stranger.asc", gpg.run("--armor", "--export", stranger).stdout))
    plain = tool.path("plain.txt", "A letter for the reader\n" * 400)

    def message(name, to, sign=False, extra=("--armor",)):
        out = tool.path(name + ".msg", "")
        gpg.run("--output", out, "--local-user", stranger,
                *[a for r in to for a in ("--recipient", r)], *extra,
                *(["--sign"] if sign else []), "--encrypt", plain, passphrase="stranger pass")
        return out

    tampered = message("tampered", [reader], extra=())
    tampered.write_bytes(flipped(tampered.read_bytes()))  # the last byte of the integrity check's digest
    symmetric = tool.path("symmetric.asc", "")
    gpg.run("--armor", "--output", symmetric, "--symmetric", plain, passphrase=pw)
    ours_second = message("ours-second", [stranger, reader], sign=True)
    listing = gpg.run("--list-packets", ours_second, check=False).stdout.decode()
    ids = re.findall(r"^:pubkey enc packet: version 3, algo 1, keyid ([0-9A-F]{16})", listing, re.M)
    assert ids == [subkey_id(stranger), subkey_id(reader)]

    cases = [
        # (name, message, passphrase, exit code, stderr, through the RSA step)
        ("rsa", message("rsa", [reader]), pw, 0, "", True),
        ("rsa-signed", message("rsa-signed", [reader], sign=True), pw, 140, "", True),
        ("ours-second", ours_second, pw, 140, "", True),
        ("hidden-recipient", message("hidden", [reader], extra=["--armor", "--throw-keyids"]), pw, 0, "", True),
        ("unprotected", message("unprotected", [bare], sign=True), "", 140, "", True),
        ("cv25519", message("cv25519", [curve], sign=True), pw, 140, "", False),
        ("symmetric-only", symmetric, pw, 0, "", False),
        ("for-someone-else", message("someone-else", [stranger]), pw, 1,
         "Decryption failed: no suitable secret key\n", False),
        ("wrong-passphrase", message("wrong", [reader]), "wrong", 1, "Bad passphrase\n", False),
        # The step hands librnp a session key that does not pass the check,
        # and librnp alone then says why.
        ("tampered", tampered, pw, 1, "Decryption failed: Error reading file\n", False),
        # librnp's own check of the key refuses it too.
        ("p-times-q-not-n", message("broken", [broken]), "", 1,
         "Decryption failed: no suitable secret key\n", False),
    ]
    for name, msg, passphrase, code, err, stepped in cases:
        runs = {}
        for mode in ("off", "trace"):
            tool.env["NETPGP_RSA_STEP"] = mode
            r, out = tool.decrypt(msg, passphrase)
            runs[mode] = (r, out)
        del tool.env["NETPGP_RSA_STEP"]
        (librnp, librnp_out), (step, step_out) = runs["off"], runs["trace"]
        trace = "decrypted through the RSA step\n" if stepped else ""
        assert (step.code, step.out, step.err, step_out) == (
            librnp.code, librnp.out, trace + librnp.err, librnp_out), name
        assert (librnp.code, librnp.err) == (code, err), (name, librnp)
        assert librnp_out == (plain.read_bytes() if code != 1 else b""), name
        if code == 140:
            assert GOOD_LINES.match(librnp.out)[3] == stranger[-16:], name



TOO_MANY = "Decryption failed: the message holds too many session key packets\n"
# The trace (NETPGP_TRACE_KEYS=1) of each opening of a protected key.
OPENING = re.compile(r"^opening secret key ([0-9A-F]{16})\n", re.M)


def random_session_key(body):
    """A public-key packet body like `body` (version, key id, algorithm, the
    number's length and first byte) whose number is random: a packet that
    names the same key and opens nothing."""
    return body[:13] + os.urandom(len(body) - 13)


def data_packet(key, inner):
    """An integrity-protected data packet (AES-256) under `key` that holds
    the packets `inner`."""
    import hashlib
    prefix = os.urandom(16)
    plain = prefix + prefix[-2:] + inner + b"\xd3\x14"
    plain += hashlib.sha1(plain).digest()
    encrypted = subprocess.run(["openssl", "enc", "-aes-256-cfb", "-K", key.hex(), "-iv", "00" * 16],
                               input=plain, capture_output=True, check=True).stdout
    return packet(18, b"\x01" + encrypted)


def symmetric_layer(password, inner):
    """A message encrypted to `password` (a simple SHA-256 S2K) whose data
    holds the packets `inner`."""
    import hashlib
    return packet(3, bytes([4, 9, 0, 8])) + data_packet(hashlib.sha256(password.encode()).digest(), inner)


def rsa_layer(public_subkey, keyid, inner):
    """A message to the RSA key `public_subkey` (a public subkey packet's
    body) with the key id `keyid` whose data holds the packets `inner`."""
    (n_at, n_end), (e_at, e_end) = mpis(public_subkey, 6, 2)
    n, e = int.from_bytes(public_subkey[n_at:n_end], "big"), int.from_bytes(public_subkey[e_at:e_end], "big")
    key = os.urandom(32)
    m = bytes([9]) + key + (sum(key) & 0xFFFF).to_bytes(2, "big")
    size = (n.bit_length() + 7) // 8
    padding = bytes(b % 255 + 1 for b in os.urandom(size - 3 - len(m)))
    c = pow(int.from_bytes(b"\0\2" + padding + b"\0" + m, "big"), e, n)
    session_key = bytes([3]) + keyid + b"\x01" + c.bit_length().to_bytes(2, "big") + c.to_bytes(size, "big").lstrip(b"\0")
    return packet(1, session_key) + data_packet(key, inner)


def test_a_message_is_refused_before_it_costs_a_try_per_packet(tool, gpg):
    """Each session key packet tried costs a private-key operation. A message
    that would have more than 64 tried (a packet naming a key of ours once, a
    hidden one once per key of ours), more than 4 password packets or more
    than 1024 session key packets is refused before any key is tried, on both
    roads; each protected key is opened once a run however many packets name
    it; and messages of real shapes near the bound still open."""
    pw = "reader pass"
    reader = gpg.new_key("Reader <reader@example.org>", pw)
    second = gpg.new_key("Second <second@example.org>", pw)
    stranger = gpg.new_key("Stranger <stranger@example.org>", "stranger pass")
    for fpr in (reader, second):
        key = tool.path(fpr + ".gpg", gpg.run("--export-secret-keys", fpr, passphrase=pw).stdout)
        tool.ok("--import-secret-key", "--passphrase-fd", "<pw0>", key, secrets=[pw])
    plain = tool.path("plain.txt", "many packets, one reader\n" * 100)

    def encrypt(to, *extra):
        out = tool.path("gpg-%s.gpg" % os.urandom(4).hex(), "")
        gpg.run("--output", out, *[a for r in to for a in ("--recipient", r)], *extra, "--encrypt", plain)
        [(_, key), (_, data)] = packets(out.read_bytes())
        return key, data

    ours, data = encrypt([reader])
    theirs, _ = encrypt([stranger])
    hidden, hidden_data = encrypt([reader], "--throw-keyids")
    assert hidden[1:9] == bytes(8)

    def message(keys, body=data):
        return b"".join(packet(1, k) for k in keys) + packet(18, body)

    def junk(body, count):
        return [random_session_key(body) for _ in range(count)]

    password = packet(3, bytes([4, 9, 3, 8]) + os.urandom(8) + bytes([255]))  # the largest S2K count
    many_ours = message(junk(ours, 400) + [ours])
    cases = [
        # (name, message, passphrase, exit code, stderr, most keys opened)
        ("400 naming our key, then ours", many_ours, pw, 1, TOO_MANY, 0),
        ("63 naming our key, then ours", message(junk(ours, 63) + [ours]), pw, 0, "", 1),
        ("the same, a wrong passphrase", message(junk(ours, 63) + [ours]), "wrong", 1, "Bad passphrase\n", 1),
        ("400 hidden", message(junk(hidden, 400) + [hidden], hidden_data), pw, 1, TOO_MANY, 0),
        # Each hidden packet is tried with both keys of ours: 33 make 66 tries.
        ("33 hidden", message(junk(hidden, 32) + [hidden], hidden_data), pw, 1, TOO_MANY, 0),
        ("a few hidden", message(junk(hidden, 3) + [hidden], hidden_data), pw, 0, "", 2),
        ("400 naming another key, then ours", message(junk(theirs, 400) + [ours]), pw, 0, "", 1),
        ("1100 naming another key, then ours", message(junk(theirs, 1100) + [ours]), pw, 1, TOO_MANY, 0),
        ("five password packets", password * 5 + message([ours]), pw, 1, TOO_MANY, 0),
        # Packets in a layer below the message's own name no key that was
        # opened for the run, and are tried with none.
        ("packets in a compressed packet", packet(8, b"\0" + many_ours), pw, 1, None, 0),
        ("packets in an encrypted layer", symmetric_layer(pw, many_ours), pw, 1, None, 0),
    ]
    tool.env["NETPGP_TRACE_KEYS"] = "1"
    for name, msg, passphrase, code, err, opened in cases:
        src = tool.path("case.gpg", msg)
        runs = {}
        for mode in ("off", "on"):
            tool.env["NETPGP_RSA_STEP"] = mode
            r, out = tool.decrypt(src, passphrase)
            ids = OPENING.findall(r.err)
            assert sorted(set(ids)) == sorted(ids) and len(ids) <= opened, (name, mode, r.err)
            runs[mode] = (r.code, r.out, OPENING.sub("", r.err), out)
        del tool.env["NETPGP_RSA_STEP"]
        assert runs["off"] == runs["on"], name
        got_code, _, got_err, got_out = runs["off"]
        assert got_code == code, (name, got_err)
        assert got_err == err if err is not None else got_err.startswith("Decryption failed: "), (name, got_err)
        assert got_out == (plain.read_bytes() if code == 0 else b""), name

    # A layer below a packet of ours that opens: its packets find our key
    # sealed again (the key was opened once, for the message's own packet).
    [subkey] = [body for tag, body in packets(gpg.run("--export", reader).stdout) if tag == PUBLIC_SUBKEY]
    below = tool.path("below.gpg", "")
    for marker in (b"", packet(10, b"PGP")):
        below.write_bytes(marker + rsa_layer(subkey, ours[1:9], many_ours))
        r, out = tool.decrypt(below, pw)
        assert (r.code, out, len(OPENING.findall(r.err))) == (1, b"", 1), (marker, r)
        assert r.err.endswith("\n") and OPENING.sub("", r.err).startswith("Decryption failed: "), r


LAYER_BELOW = "Decryption failed: an encrypted layer inside the message does not open\n"
TOO_MANY_SIGNATURES = "Verification failed: the input holds too many signatures\n"
# The trace (NETPGP_TRACE_KEYS=2) of each key and passphrase librnp is given.
TRYING = re.compile(r"^trying (secret key [0-9A-F]{16}|the passphrase on password packets)\n", re.M)


def session_key(gpg, message, passphrase):
    """The AES-256 session key of a message GnuPG decrypts."""
    p = gpg.run("--show-session-key", "--decrypt", message, passphrase=passphrase)
    return bytes.fromhex(re.search(rb"session key: '9:([0-9A-F]{64})'", p.stderr)[1].decode())


def compressed(inner):
    return packet(8, b"\x02" + zlib.compress(inner, 9))


def armour(binary, kind=b"SIGNATURE"):
    """`binary` in its armour (RFC 4880, 6.2), checksum included."""
    crc = 0xB704CE
    for byte in binary:
        crc ^= byte << 16
        for _ in range(8):
            crc = (crc << 1) ^ (0x1864CFB if crc & 0x800000 else 0)
    text = base64.b64encode(binary)
    return (b"-----BEGIN PGP " + kind + b"-----\n\n" +
            b"".join(text[i:i + 64] + b"\n" for i in range(0, len(text), 64)) +
            b"=" + base64.b64encode((crc & 0xFFFFFF).to_bytes(3, "big")) + b"\n-----END PGP " + kind + b"-----\n")


def opens_nothing(body):
    """A public-key packet body like `body` that names the same key and opens
    nothing: for ECDH a random ephemeral point, else a random number."""
    if body[9] == 18:
        return body[:13] + os.urandom(32) + body[45:]
    return random_session_key(body)


@pytest.mark.parametrize("algo", [("rsa2048", "rsa2048"), ("ed25519", "cv25519")], ids=["rsa", "cv25519"])
def test_a_layer_below_the_messages_own_gets_no_key_and_no_passphrase(tool, gpg, algo):
    """librnp tries the keys it holds on the session key packets of every layer
    it reaches. The message's own packets are tried with the keys they name;
    the packets of a layer below (thousands of them, naming the same key) and
    its password packets get nothing: the message is refused, on both roads,
    after one try of the key (the trace counts each key and passphrase librnp
    is given). Messages of real shapes still open."""
    pw = "reader pass"
    reader = gpg.new_key("Reader <reader@example.org>", pw, algo)
    key = tool.path(reader + ".gpg", gpg.run("--export-secret-keys", reader, passphrase=pw).stdout)
    tool.ok("--import-secret-key", "--passphrase-fd", "<pw0>", key, secrets=[pw])
    plain = tool.path("plain.txt", "layers below\n" * 50)

    def encrypt(*args):
        out = tool.path("gpg-%s.gpg" % os.urandom(4).hex(), "")
        gpg.run("--output", out, "--cipher-algo", "AES256", *args, plain, passphrase=pw)
        return out.read_bytes()

    genuine = encrypt("--recipient", reader, "--encrypt")
    [(_, ours), (_, data)] = packets(genuine)
    hidden = encrypt("--recipient", reader, "--throw-keyids", "--encrypt")
    [(_, hidden_ours), _] = packets(hidden)

    def around(message, inner, *before):
        """`message`'s own session key packets (after `before`), and a data
        packet under its session key that holds `inner`."""
        own = b"".join(packet(1, body) for tag, body in packets(message) if tag == 1)
        return b"".join(before) + own + data_packet(session_key(gpg, tool.path("m.gpg", message), pw), inner)

    # A layer of 3,000 packets naming our key, the one that opens it last.
    ours_below = compressed(packet(1, opens_nothing(ours)) * 3000 + packet(1, ours) + packet(18, data))
    # 20 password packets of the largest S2K count.
    passwords_below = compressed(b"".join(packet(3, bytes([4, 9, 3, 8]) + os.urandom(8) + bytes([255]))
                                          for _ in range(20)) + packet(18, data))
    version5 = packet(3, bytes([5, 9, 2, 3, 8]) + os.urandom(8) + bytes([96]) + os.urandom(64))
    cases = [
        # (name, message, exit code, stderr, most keys and passphrases given)
        ("packets naming our key below ours", around(genuine, ours_below), 1, LAYER_BELOW, 1),
        ("the same behind a version 5 password packet", around(genuine, ours_below, version5), 1, LAYER_BELOW, 1),
        ("password packets below ours", around(genuine, passwords_below), 1, LAYER_BELOW, 1),
        ("the same behind a version 5 password packet", around(genuine, passwords_below, version5), 1,
         LAYER_BELOW, 1),
        ("packets naming our key below a hidden packet", around(hidden, ours_below), 1, LAYER_BELOW, 1),
        ("packets naming our key below a password layer", symmetric_layer(pw, ours_below), 1, LAYER_BELOW, 1),
        ("a message to us", genuine, 0, "", 1),
        ("a message to a hidden recipient", hidden, 0, "", 1),
        ("a message to us and to a password", encrypt("--symmetric", "--recipient", reader, "--encrypt"), 0, "", 1),
        ("a message signed by us", encrypt("--recipient", reader, "--local-user", reader, "--sign", "--encrypt"),
         140, None, 2),
    ]
    tool.env["NETPGP_TRACE_KEYS"] = "2"
    for name, msg, code, err, most in cases:
        src = tool.path("case.gpg", msg)
        runs = {}
        for mode in ("off", "on"):
            tool.env["NETPGP_RSA_STEP"] = mode
            r, out = tool.decrypt(src, pw)
            given = TRYING.findall(r.err)
            assert len(given) <= most, (name, mode, given)
            runs[mode] = (r.code, r.out, OPENING.sub("", TRYING.sub("", r.err)), out)
        del tool.env["NETPGP_RSA_STEP"]
        assert runs["off"] == runs["on"], name
        got_code, got_out, got_err, got_plain = runs["off"]
        assert (got_code, got_plain) == (code, plain.read_bytes() if code in (0, 140) else b""), (name, got_err)
        assert got_err == (err if err is not None else ""), name
        if code == 140:
            assert GOOD_LINES.match(got_out)[3] == reader[-16:], name


def test_a_message_of_many_signatures_has_none_of_them_checked(tool, gpg):
    """librnp checks each signature it finds, at a public-key operation each.
    A signature part of more than 8 signatures (here 2,000 copies of one good
    signature, in compressed packets at any depth, armoured or not, detached
    or clear-signed) verifies nothing; a decrypted message of more keeps its
    text with its signatures unchecked (exit code 120), on both roads. At the
    bound everything verifies."""
    pw = "reader pass"
    reader = gpg.new_key("Reader <reader@example.org>", pw)
    key = tool.path(reader + ".gpg", gpg.run("--export-secret-keys", reader, passphrase=pw).stdout)
    tool.ok("--import-secret-key", "--passphrase-fd", "<pw0>", key, secrets=[pw])
    text = b"many signatures\n" * 20
    plain = tool.path("plain.txt", text)
    [(_, one)] = packets(gpg.run("--output", "-", "--local-user", reader, "--detach-sign", plain,
                                 passphrase=pw).stdout)
    signature = packet(2, one)
    clear = gpg.run("--output", "-", "--local-user", reader, "--clearsign", plain, passphrase=pw).stdout
    clear_text = clear[:clear.index(b"-----BEGIN PGP SIGNATURE-----")]
    literal = packet(11, b"b\0\0\0\0\0" + text)
    genuine = gpg.run("--output", "-", "--recipient", reader, "--cipher-algo", "AES256", "--encrypt", plain).stdout
    own = packets(genuine)[0][1]

    def encrypted(inner):
        return packet(1, own) + data_packet(session_key(gpg, tool.path("m.gpg", genuine), pw), compressed(inner))

    verify_cases = [
        # (name, signature file or None, signed file, exit code, stderr)
        ("a detached signature", signature, text, 0, ""),
        ("eight detached signatures", compressed(signature * 8), text, 0, ""),
        ("nine detached signatures", compressed(signature * 9), text, 1, TOO_MANY_SIGNATURES),
        ("2,000 in a compressed packet", compressed(signature * 2000), text, 1, TOO_MANY_SIGNATURES),
        ("the same armoured", armour(compressed(signature * 2000)), text, 1, TOO_MANY_SIGNATURES),
        ("2,000 three compressed packets deep", compressed(compressed(compressed(signature * 2000))), text, 1,
         TOO_MANY_SIGNATURES),
        ("2,000 side by side", signature * 2000, text, 1, TOO_MANY_SIGNATURES),
        ("2,000 clear-signed", None, clear_text + armour(signature * 2000), 1, TOO_MANY_SIGNATURES),
        ("2,000 in a signed message", None, compressed(signature * 2000 + literal), 1, TOO_MANY_SIGNATURES),
        ("the same armoured", None, armour(compressed(signature * 2000 + literal), b"MESSAGE"), 1,
         TOO_MANY_SIGNATURES),
    ]
    for name, sig, signed, code, err in verify_cases:
        files = [tool.path("signed.txt", signed)]
        if sig is not None:
            files.insert(0, tool.path("part.sig", sig))
        r = tool.run("--verify", *files)
        assert (r.code, r.err) == (code, err), name
        assert r.out.startswith("Good signature for ") == (code == 0), name

    decrypt_cases = [
        # (name, message, exit code)
        ("eight signatures", encrypted(signature * 8 + literal), 140),
        ("nine signatures", encrypted(signature * 9 + literal), 120),
        ("2,000 signatures", encrypted(signature * 2000 + literal), 120),
        ("2,000 one-pass signatures and their signatures",
         encrypted(packet(4, bytes([3, 0, one[3], one[4]]) + bytes.fromhex(reader[-16:]) + b"\0") * 1999 +
                   packet(4, bytes([3, 0, one[3], one[4]]) + bytes.fromhex(reader[-16:]) + b"\1") + literal +
                   signature * 2000), 120),
    ]
    for name, msg, code in decrypt_cases:
        src = tool.path("case.gpg", msg)
        for mode in ("off", "on"):
            tool.env["NETPGP_RSA_STEP"] = mode
            r, out = tool.decrypt(src, pw)
            assert (r.code, r.err, out) == (code, "", text), (name, mode)
            assert r.out.startswith("Good signature for ") == (code == 140), (name, mode)
        del tool.env["NETPGP_RSA_STEP"]


# --- keys and messages made by others -----------------------------------------

def packets(data):
    """The packets of a binary OpenPGP stream: [(tag, body)]."""
    out, i = [], 0
    while i < len(data):
        first = data[i]
        assert first & 0x80, f"no packet at {i}"
        if first & 0x40:  # new format
            tag, n = first & 0x3F, data[i + 1]
            if n < 192:
                head = 2
            elif n < 224:
                head, n = 3, ((n - 192) << 8) + data[i + 2] + 192
            else:
                head, n = 6, int.from_bytes(data[i + 2:i + 6], "big")
        else:
            tag, head = (first >> 2) & 0xF, {0: 2, 1: 3, 2: 5}[first & 3]
            n = int.from_bytes(data[i + 1:i + head], "big")
        out.append((tag, data[i + head:i + head + n]))
        i += head + n
    return out


def packet(tag, body):
    return bytes([0xC0 | tag, 255]) + len(body).to_bytes(4, "big") + body


USER_ID, SIGNATURE, PUBLIC_SUBKEY, SECRET_SUBKEY = 13, 2, 14, 7


def flipped(body):
    return body[:-1] + bytes([body[-1] ^ 1])


def crafted(data, change):
    """The key `data` with one change that its owner did not sign."""
    ps = packets(data)
    uid_sigs = [i + 1 for i, (t, _) in enumerate(ps) if t == USER_ID]
    sub_sigs = [i + 1 for i, (t, _) in enumerate(ps) if t in (PUBLIC_SUBKEY, SECRET_SUBKEY)]
    forged = (USER_ID, ALICE["uid"].encode())
    if change == "uid-without-signature":
        ps.insert(uid_sigs[0] + 1, forged)
    elif change == "forged-uid-with-a-broken-signature":
        ps[uid_sigs[0] + 1:uid_sigs[0] + 1] = [forged, (SIGNATURE, flipped(ps[uid_sigs[0]][1]))]
    elif change == "uid-signature-broken":
        ps[uid_sigs[-1]] = (SIGNATURE, flipped(ps[uid_sigs[-1]][1]))
    elif change == "subkey-binding-broken":
        ps[sub_sigs[0]] = (SIGNATURE, flipped(ps[sub_sigs[0]][1]))
    elif change == "every-uid-signature-broken":
        for i in uid_sigs:
            ps[i] = (SIGNATURE, flipped(ps[i][1]))
    return b"".join(packet(t, b) for t, b in ps)


def test_user_ids_print_with_control_characters_escaped(tool, gpg):
    forged = "0000111122223333444455556666777788889999"
    pw = "gpg pass"
    fpr = gpg.new_key("Eve <eve@example.org>", pw)
    for uid in ("Eve <eve@example.org>\nKey fingerprint: " + forged,
                "Bell\a Escape\x1b[31m Delete\x7f <b@example.org>"):
        gpg.run("--quick-add-uid", fpr, uid, passphrase=pw)
    public = tool.path("eve.asc", gpg.run("--armor", "--export", fpr).stdout)
    expected = ["Bell\\x07 Escape\\x1B[31m Delete\\x7F <b@example.org>",
                "Eve <eve@example.org>",
                "Eve <eve@example.org>\\x0AKey fingerprint: " + forged]
    for text in (tool.ok("--import-key", public).out, tool.ok("--list-keys").out):
        [key] = parse_keys(text)  # every line is one the tool wrote
        assert (key["fpr"], sorted(key["uids"])) == (fpr, expected)
        assert forged not in [key["fpr"]] + [s["fpr"] for s in key["subkeys"]]


MAL_UIDS = ["Mal <mal@example.org>", "Mal Too <mal2@example.org>"]


@pytest.mark.parametrize("change, uids, subkeys", [
    pytest.param("uid-without-signature", MAL_UIDS, 1, id="uid-without-signature"),
    pytest.param("forged-uid-with-a-broken-signature", MAL_UIDS, 1, id="forged-uid-broken-signature"),
    pytest.param("uid-signature-broken", MAL_UIDS[:1], 1, id="uid-signature-broken"),
    pytest.param("subkey-binding-broken", MAL_UIDS, 0, id="subkey-binding-broken"),
    pytest.param("every-uid-signature-broken", None, 0, id="no-valid-uid-left"),
])
def test_import_keeps_only_what_the_owner_signed(tool, peer, gpg, change, uids, subkeys):
    pw = "gpg pass"
    fpr = gpg.new_key(MAL_UIDS[0], pw)
    gpg.run("--quick-add-uid", fpr, MAL_UIDS[1], passphrase=pw)
    public = tool.path("mal.gpg", crafted(gpg.run("--export", fpr).stdout, change))
    secret = peer.path("mal-secret.gpg",
                       crafted(gpg.run("--export-secret-keys", fpr, passphrase=pw).stdout, change))
    if uids is None:
        assert tool.run("--import-key", public) == Run(
            1, "", f"parse_pubkey: parse_pubkey_data failed: key {fpr[-16:]} has no valid user id\n")
        assert peer.run("--import-secret-key", "--passphrase", pw, secret) == Run(
            1, "", f"Unable to read secret key in imported file. Key {fpr[-16:]} has no valid user id\n")
        assert tool.ok("--list-keys").out == peer.ok("--list-keys").out == ""
        return
    for who, args in ((tool, ("--import-key", public)),
                      (peer, ("--import-secret-key", "--passphrase", pw, secret))):
        [key] = parse_keys(who.ok(*args).out)
        [listed] = parse_keys(who.ok("--list-keys").out)
        assert (key["fpr"], sorted(key["uids"]), len(key["subkeys"])) == (fpr, uids, subkeys)
        assert sorted(listed["uids"]) == uids and len(listed["subkeys"]) == subkeys


def test_secret_import_merges_no_bad_signature_into_a_held_key(tool, gpg):
    pw = "gpg pass"
    fpr = gpg.new_key(MAL_UIDS[0], pw)
    gpg.run("--quick-add-uid", fpr, MAL_UIDS[1], passphrase=pw)
    secret = gpg.run("--export-secret-keys", fpr, passphrase=pw).stdout
    tool.ok("--import-secret-key", "--passphrase", pw, tool.path("mal.gpg", secret))
    held = {f: (tool.home / f).read_bytes() for f in RING_FILES}
    for change in ("forged-uid-with-a-broken-signature", "uid-without-signature",
                   "uid-signature-broken", "subkey-binding-broken"):
        bad = tool.path(f"{change}.gpg", crafted(secret, change))
        r = tool.ok("--import-secret-key", "--passphrase", pw, bad)
        [key] = parse_keys(r.out)
        assert sorted(key["uids"]) == MAL_UIDS
        assert {f: (tool.home / f).read_bytes() for f in RING_FILES} == held, change


def test_decryption_streams_and_stops_at_its_bound(tool, gpg):
    """64 MiB of zeros compress to a message of some 64 KB."""
    size = 64 << 20
    tool.import_secret(ALICE)
    gpg.run("--import", tool.export(ALICE["id"]))
    zeros = tool.path("zeros", b"\0" * size)
    msg = tool.path("bomb.gpg", "")
    gpg.run("--compress-algo", "zlib", "--recipient", ALICE["fpr"], "--output", msg, "--encrypt", zeros)
    zeros.unlink()
    assert msg.stat().st_size < 200_000
    decrypt = ("--decrypt", "--passphrase-fd", "<pw0>")

    given = tool.path("given.txt", "")  # made by the caller: left empty
    r = tool.run(*decrypt, "--max-output", "1048576", "--output", given, msg, secrets=[FIXTURE_PASS])
    # Past the bound: exit code 3, and nothing kept.
    assert r == Run(3, "", "Decryption failed: the output exceeds the limit of 1048576 bytes\n")
    assert given.read_bytes() == b""
    fresh = tool.path("fresh.txt")  # made by the run: removed
    r = tool.run(*decrypt, "--max-output", str(size - 1), "--output", fresh, msg, secrets=[FIXTURE_PASS])
    assert r.code == 3 and not fresh.exists()
    r = tool.run(*decrypt, "--max-output", "x", "--output", fresh, msg, secrets=[FIXTURE_PASS])
    assert r == Run(1, "", "Invalid output limit x\n")

    # Exactly at the bound, and under the default bound, the whole plaintext
    # is written while the tool holds far less than that in memory.
    probe = ("import resource, subprocess, sys\n"
             "code = subprocess.run(sys.argv[1:]).returncode\n"
             "print(code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    for bound in (["--max-output", str(size)], []):
        p = subprocess.run([sys.executable, "-c", probe, str(TOOL), "--decrypt", "--passphrase",
                            FIXTURE_PASS, *bound, "--output", fresh, msg],
                           env=tool.env, capture_output=True, text=True, timeout=60)
        code, max_kb = map(int, p.stdout.split())
        assert code == 0 and fresh.stat().st_size == size, p.stderr
        assert max_kb < (size >> 10) // 2, f"{max_kb} KB held for {size >> 10} KB of output"


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_generation_makes_its_key_without_holding_the_ring(tool):
    import fcntl
    import time
    tool.import_secret(ALICE)
    # A reader that holds the ring (a long decryption, say) for as long as the
    # test likes: generation must do its work beside it and wait only to save.
    reader = open(tool.home / ".lock", "rb")
    fcntl.flock(reader, fcntl.LOCK_SH)
    gen = subprocess.Popen([str(TOOL), "--generate-key", "--numbits", "3072", "--passphrase", "pw",
                            "--userid", "Beside <beside@example.org>", "--generate-subkeys-too"],
                           env=tool.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The condition, not a time: the run has spent CPU on the key while the
        # ring was held (a run that waits for the lock first spends nearly none).
        deadline = time.monotonic() + 120
        while cpu_seconds(gen.pid) < 0.25:
            assert gen.poll() is None, gen.communicate()
            assert time.monotonic() < deadline, "generation made no progress beside a reader"
            time.sleep(0.01)
        assert len(parse_keys(tool.ok("--list-keys").out)) == 1
        assert gen.poll() is None, "saved while the ring was held"
    finally:
        fcntl.flock(reader, fcntl.LOCK_UN)
        reader.close()
    out, err = gen.communicate(timeout=120)
    assert (gen.returncode, err) == (0, "")
    [made] = parse_keys(out)
    listed = parse_keys(tool.ok("--list-keys").out)
    assert [k["id"] for k in listed] == [ALICE["id"], made["id"]]
    assert has_secret(tool, made["id"], "pw")
