// Opening a hostile message through the tool as the program runs it
// (ExecuteCommandNew, process start included): 400 public-key session key
// packets that name the reader's RSA-4096 encryption subkey and open nothing,
// then a genuine data packet, some 290 KB in all. The tool must answer
// (refuse it) within 2 s. Beside it: the same with the reader's genuine
// packet last, a message at the bound of tries (63 such packets, then the
// genuine one), which still opens, and the genuine message alone.
//
// Layers below: a mail of some 24 KB whose data holds 6,000 packets naming
// the subkey, below the reader's own packet (behind a version 5 password
// packet, so the RSA step stands aside), must be refused within 2 s as well;
// and a message holding 2,000 copies of a good signature must cost no more
// than a few: decrypted (its signatures left unchecked), and as a detached
// signature part of 16,000 copies in one compressed packet, checked at the
// download (refused).
//
//   netpgp_hostile_message_bench [rounds=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include "bench_support.hpp"
#include "framework/files.hpp"
#include "framework/paths.hpp"
#include "lib/netpgp/netpgp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path FindBuiltTool() {
    if (const char* bin = std::getenv("CORVANE_BIN_DIR")) {
        auto p = std::filesystem::path(bin) / netpgp::getNetPGPCommand();
        if (std::filesystem::exists(p)) return p;
    }
    auto p = framework::ExecutableDir().parent_path() / "bin" / netpgp::getNetPGPCommand();
    return std::filesystem::exists(p) ? p : std::filesystem::path();
}

struct Packet {
    int tag;
    std::string body;
};

// The first packet of a binary OpenPGP message, whose header the tool writes
// in the new format; the rest (the data packet, in partial chunks) is taken
// as it is. A tag of 0 when it does not parse.
Packet FirstPacket(const std::string& data, std::string& rest) {
    auto byte = [&](size_t i) { return i < data.size() ? static_cast<uint8_t>(data[i]) : uint8_t{0}; };
    if ((byte(0) & 0xc0) != 0xc0) return {0, {}};
    size_t head = 0, length = 0;
    const uint8_t l = byte(1);
    if (l < 192) head = 2, length = l;
    else if (l < 224) head = 3, length = ((l - 192) << 8) + byte(2) + 192;
    else if (l == 255) head = 6, length = (size_t{byte(2)} << 24) | (byte(3) << 16) | (byte(4) << 8) | byte(5);
    else return {0, {}};
    if (head + length >= data.size()) return {0, {}};
    rest = data.substr(head + length);
    return {byte(0) & 0x3f, data.substr(head, length)};
}

std::string Encode(const Packet& p) {
    const size_t n = p.body.size();
    std::string out{static_cast<char>(0xc0 | p.tag), static_cast<char>(0xff)};
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    return out + p.body;
}

// A packet that names the same key as `genuine` and holds a random number.
Packet Impostor(const Packet& genuine, std::mt19937& rng) {
    Packet p = genuine;
    for (size_t j = 13; j < p.body.size(); ++j) p.body[j] = static_cast<char>(rng());
    return p;
}

// `count` packets that name the same key as `genuine` and hold random numbers.
std::string Impostors(const Packet& genuine, int count, std::mt19937& rng) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        Packet p = genuine;
        for (size_t j = 13; j < p.body.size(); ++j) p.body[j] = static_cast<char>(rng());
        out += Encode(p);
    }
    return out;
}

std::string Mpi(const std::string& value) {
    size_t bits = value.size() * 8;
    for (uint8_t top = value.empty() ? 0x80 : static_cast<uint8_t>(value[0]); !(top & 0x80); top <<= 1) --bits;
    return std::string{static_cast<char>(bits >> 8), static_cast<char>(bits & 0xff)} + value;
}

std::string Random(size_t size) {
    std::string out(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
    return out;
}

std::string Compressed(const std::string& packets) {
    uLongf size = compressBound(packets.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(packets.data()),
              packets.size(), 9);
    out.resize(size);
    return Encode({8, "\x02" + out});
}

// The numbers n and e of the first RSA public subkey packet (tag 14) of a key
// as exported, binary.
bool SubkeyNumbers(const std::string& key, std::string& n, std::string& e) {
    for (std::string rest = key; !rest.empty();) {
        std::string next;
        const uint8_t first = static_cast<uint8_t>(rest[0]);
        Packet p;
        if ((first & 0xc0) == 0xc0) {
            p = FirstPacket(rest + std::string(1, '\0'), next);
            next.pop_back();
        } else if ((first & 0xc0) == 0x80) {  // old format
            const int tag = (first >> 2) & 0x0f;
            const size_t head = 1 + ((first & 3) == 0 ? 1 : (first & 3) == 1 ? 2 : 4);
            size_t length = 0;
            for (size_t i = 1; i < head && i < rest.size(); ++i) length = (length << 8) | static_cast<uint8_t>(rest[i]);
            if (head + length > rest.size()) return false;
            p = {tag, rest.substr(head, length)};
            next = rest.substr(head + length);
        }
        if (p.tag == 0) return false;
        if (p.tag == 14 && p.body.size() > 10 && p.body[5] == 1) {
            const std::string& b = p.body;
            const size_t nBytes = ((static_cast<uint8_t>(b[6]) << 8 | static_cast<uint8_t>(b[7])) + 7) / 8;
            n = b.substr(8, nBytes);
            const size_t at = 8 + nBytes;
            const size_t eBytes = ((static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1])) + 7) / 8;
            e = b.substr(at + 2, eBytes);
            return true;
        }
        rest = next;
    }
    return false;
}

// A message to the RSA key (n, e) whose key id is `keyId`: its session key
// packet (AES-256) and an integrity-protected data packet that holds `inner`.
std::string ToRsaKey(const std::string& n, const std::string& e, const std::string& keyId, const std::string& inner) {
    const std::string key = Random(32);
    unsigned sum = 0;
    for (char c : key) sum += static_cast<uint8_t>(c);
    const std::string plain =
        "\x09" + key + std::string{static_cast<char>((sum >> 8) & 0xff), static_cast<char>(sum & 0xff)};
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> be(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr), BN_free);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_fromdata_init(from.get());
    EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    std::string c(n.size(), '\0');
    size_t size = c.size();
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(c.data()), &size,
                     reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    c.resize(size);
    while (!c.empty() && c.front() == '\0') c.erase(0, 1);
    const std::string sessionKey = Encode({1, "\x03" + keyId + "\x01" + Mpi(c)});

    // Random prefix, its last two bytes again, the packets, the MDC packet over all of it.
    std::string data = Random(16);
    data += data.substr(14) + inner + "\xd3\x14";
    unsigned char digest[20];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha1(), nullptr);
    data.append(reinterpret_cast<const char*>(digest), sizeof digest);
    std::string encrypted(data.size(), '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    int written = 0;
    EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       iv);
    EVP_EncryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(encrypted.data()), &written,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    return sessionKey + Encode({18, "\x01" + encrypted});
}

int Fail(const std::string& what) {
    std::printf("netpgp_hostile_message_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::filesystem::path tool = FindBuiltTool();
    if (tool.empty()) {
        std::printf("netpgp_hostile_message_bench: the OpenPGP tool is not built; nothing measured\n");
        return 0;
    }
    const std::filesystem::path root = bench::MakeTempDir("netpgp-hostile-bench");
    setenv("NETPGP_HOME", (root / "ring").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    netpgp::ProcessToolRunner driver(tool);
    const std::string passphrase = "fixture-passphrase";  // tests/support/keys/README.md
    const std::string alice = std::string(CORVANE_SOURCE_DIR) + "/tests/support/keys/alice-4096-secret.asc";
    int status = 0;

    auto imported = netpgp::ExecuteCommandNew(driver, {"--import-secret-key", "--passphrase", passphrase, alice});
    // Some 78 KB of text (the tool does not compress it), so that the whole message
    // comes to some 290 KB.
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < 78 * 1024) text += std::to_string(rng()) + (rng() % 9 ? " " : "\n");
    std::ofstream(root / "plain.txt") << text;
    const std::string genuineFile = (root / "genuine.gpg").string();
    auto encrypted = netpgp::ExecuteCommandNew(driver, {"--encrypt", "--recipient", "05FA5E8A4DF1E39F", "--output",
                                                        genuineFile, (root / "plain.txt").string()});
    const std::string genuine = framework::ReadWholeFile(genuineFile).value_or("");
    std::string dataPacket;
    const Packet sessionKey = FirstPacket(genuine, dataPacket);
    if (imported.ExitCode != 0 || encrypted.ExitCode != 0 || sessionKey.tag != 1 || dataPacket.empty() ||
        (static_cast<uint8_t>(dataPacket[0]) & 0x3f) != 18) {
        status = Fail("set-up failed: " + imported.Stderr + encrypted.Stderr);
    } else {
        // A signature by the reader over `signedText` (binary), and the
        // reader's public subkey, for the messages made here.
        const std::string signedText = text.substr(0, 2000);
        std::ofstream(root / "signed.txt", std::ios::binary) << signedText;
        const std::string signatureFile = (root / "one.sig").string(), keyFile = (root / "alice.pub").string();
        auto signedRun =
            netpgp::ExecuteCommandNew(driver, {"--clearsign", "--detach", "--keyid", "05FA5E8A4DF1E39F", "--passphrase",
                                               passphrase, "--output", signatureFile, (root / "signed.txt").string()});
        auto exported =
            netpgp::ExecuteCommandNew(driver, {"--export-key", "--keyid", "05FA5E8A4DF1E39F", "--output", keyFile});
        std::string n, e, rest;
        const Packet signature = FirstPacket(framework::ReadWholeFile(signatureFile).value_or("") + "\n", rest);
        if (signedRun.ExitCode != 0 || exported.ExitCode != 0 || signature.tag != 2 ||
            !SubkeyNumbers(framework::ReadWholeFile(keyFile).value_or(""), n, e))
            return Fail("set-up failed: " + signedRun.Stderr + exported.Stderr);
        const std::string keyId = sessionKey.body.substr(1, 8);
        auto times = [](const std::string& packet, int count) {
            std::string out;
            for (int i = 0; i < count; ++i) out += packet;
            return out;
        };
        const std::string literal = Encode({11, std::string("b\0\0\0\0\0", 6) + signedText});
        // A version 5 password packet, which the RSA step does not take.
        const std::string version5 =
            Encode({3, std::string("\x05\x09\x02\x03\x08", 5) + Random(8) + "\x60" + Random(64)});
        const std::string below =
            Compressed(times(Encode(Impostor(sessionKey, rng)), 6000) + Encode({18, "\x01" + Random(200)}));

        struct Case {
            const char* name;
            std::string message;  // decrypted, or checked as a detached signature over signedText
            int exitCode;
            const std::string* opens = nullptr;  // what it decrypts to
            bool verify = false;
        };
        const std::string tail = Encode(sessionKey) + dataPacket;
        const Case cases[] = {
            {"400 packets naming the subkey, a genuine data packet", Impostors(sessionKey, 400, rng) + dataPacket, 1},
            {"400 packets naming the subkey, the genuine one last", Impostors(sessionKey, 400, rng) + tail, 1},
            {"63 packets naming the subkey, the genuine one last", Impostors(sessionKey, 63, rng) + tail, 0, &text},
            {"the genuine message alone", tail, 0, &text},
            {"6,000 packets naming the subkey below its own", version5 + ToRsaKey(n, e, keyId, below), 1},
            {"2,000 signatures inside", ToRsaKey(n, e, keyId, Compressed(times(Encode(signature), 2000) + literal)),
             120, &signedText},
            {"a signature inside", ToRsaKey(n, e, keyId, Compressed(Encode(signature) + literal)), 140, &signedText},
            {"a signature part of 16,000 signatures", Compressed(times(Encode(signature), 16000)), 1, nullptr, true},
            {"a signature part of one signature", Encode(signature), 0, nullptr, true},
        };
        std::printf(
            "opening a message (--decrypt) or checking a signature part (--verify) through netPGPclt\n"
            "(process start included), median of %d\n",
            rounds);
        for (const Case& c : cases) {
            const std::string in = (root / "message.gpg").string();
            std::ofstream(in, std::ios::binary) << c.message;
            std::vector<double> ms;
            int code = -1;
            for (int i = 0; i < rounds; ++i) {
                auto out = netpgp::TempFile::Create("decryptedtext.asc");
                if (!out) return Fail("no temporary file");
                auto start = Clock::now();
                auto run =
                    c.verify ? netpgp::ExecuteCommandNew(driver, {"--verify", in, (root / "signed.txt").string()})
                             : netpgp::ExecuteCommandNew(
                                   driver, {"--decrypt", "--passphrase", passphrase, "--output", out->PathText(), in});
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                code = run.ExitCode;
                const bool opened = c.opens && out->Read().value_or("") == *c.opens;
                if (!c.verify && (code == 0 || code == 120 || code == 140) != opened)
                    status = Fail(std::string(c.name) + ": exit code and output disagree");
            }
            std::sort(ms.begin(), ms.end());
            const double median = ms[ms.size() / 2];
            std::printf("  %-54s %7zu bytes  exit %3d (expected %3d)  median %8.1f ms  max %8.1f ms  %4.2f of 2 s\n",
                        c.name, c.message.size(), code, c.exitCode, median, ms.back(), median / 2000);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
