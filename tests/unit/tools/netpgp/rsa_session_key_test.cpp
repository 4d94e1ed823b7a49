// The OpenPGP tool's RSA session-key step on bytes built here: an RSA key
// made by OpenSSL and written as an OpenPGP secret key packet, session keys
// encrypted to it, and messages of every shape the step must take or leave
// to librnp. librnp's side (that it reads what the step writes) is shown by
// the tool's end-to-end tests against GnuPG.
#include "rsa_session_key.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet_bytes.hpp"

namespace rsa_session_key_test {

using netpgp::rsa::EncryptedMessage;
using netpgp::rsa::KeyId;
using netpgp::rsa::ParseEncryptedMessage;
using netpgp::rsa::RsaSecretKey;
using packet_bytes::Be;
using packet_bytes::Bytes;
using packet_bytes::OldPacket;
using packet_bytes::Packet;

// BN_clear_free wipes the number before it frees it.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Writes a two-byte count of bits, then the value without leading zero bytes. For 65537 that is 17
// bits and three bytes: 00 11 01 00 01.
Bytes Mpi(const BIGNUM* n) {
    Bytes value(static_cast<size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(value.data()));
    return Be(static_cast<uint64_t>(BN_num_bits(n)), 2) + value;
}

Bn Number(uint64_t value) {
    Bn n(BN_new());
    BN_set_word(n.get(), value);
    return n;
}

// An RSA key's numbers in OpenPGP's order (p < q, u = p^-1 mod q).
struct Numbers {
    // Each number is owned here, and Bn can only be moved, so a Numbers cannot be copied by
    // accident. A test that wants to change a key duplicates the numbers one by one with Copy.
    Bn n, e, d, p, q, u;
    Bn Copy(const Bn& x) const { return Bn(BN_dup(x.get())); }
};

Numbers Generate(unsigned bits) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
    Numbers k;
    // The pointers start as null, so OpenSSL allocates a new number for each of them. `k` takes
    // these over below, and they outlive the EVP_PKEY.
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
    // The swap must come before u is computed, because u is the inverse of the smaller prime
    // modulo the larger. n, e and d are the same in either order.
    if (BN_cmp(p, q) > 0) std::swap(p, q);
    k.n.reset(n), k.e.reset(e), k.d.reset(d), k.p.reset(p), k.q.reset(q);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    k.u.reset(BN_mod_inverse(nullptr, k.p.get(), k.q.get(), ctx.get()));
    return k;
}

// Generated on first use and then shared, since making a 2048-bit key takes time. Tests must leave
// it as it is and alter copies.
const Numbers& TestKey() {
    static const Numbers key = Generate(2048);
    return key;
}

// The layout is one version byte, four of creation time, the algorithm at offset 5, then n and e.
// Tests below edit bytes 0 and 5 by position and use the size of this part as the offset of what
// follows it.
Bytes PublicPart(const Numbers& k, uint8_t algorithm = 1) {
    return Bytes{4} + Be(1700000000, 4) + static_cast<char>(algorithm) + Mpi(k.n.get()) + Mpi(k.e.get());
}

// A version 4 fingerprint is the SHA-1 of 0x99, the two-byte length and the public part; the key
// id is the last 8 of its 20 bytes. Any change to the public part, the algorithm byte included,
// therefore gives another id.
KeyId KeyIdOf(const Bytes& publicPart) {
    Bytes hashed = Bytes{static_cast<char>(0x99)} + Be(publicPart.size(), 2) + publicPart;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(hashed.data(), hashed.size(), digest, &length, EVP_sha1(), nullptr);
    KeyId id;
    std::copy(digest + 12, digest + 20, id.begin());
    return id;
}

// The body of an unprotected secret key packet: the public part, usage 0,
// d, p, q, u and the two-byte sum of their bytes.
Bytes SecretBody(const Numbers& k, uint8_t algorithm = 1) {
    const Bytes secret = Mpi(k.d.get()) + Mpi(k.p.get()) + Mpi(k.q.get()) + Mpi(k.u.get());
    uint32_t sum = 0;
    // The cast matters where char is signed: a byte 0xff would otherwise add -1 instead of 255 and
    // spoil the sum.
    for (char c : secret) sum += static_cast<uint8_t>(c);
    // Usage 0 says that the numbers follow in the clear. The sum is kept modulo 65536, as it has
    // two bytes.
    return PublicPart(k, algorithm) + Bytes(1, '\0') + secret + Be(sum & 0xffff, 2);
}

// A transferable secret key as exported: primary, user id, subkey.
Bytes ExportedKey(const Bytes& subkeyBody) {
    // The primary key's secret part starts with 0xfe, the mark of a protected key. A search for
    // the subkey has to get past this packet and the user id without being able to read the
    // primary's secret.
    return Packet(5, Bytes{4} + Be(1700000000, 4) + "\x16" + "\x09\x2b\x06\x01\x04\x01\xda\x47\x0f\x01" +
                         Bytes(34, '\x40') + Bytes{static_cast<char>(0xfe)} + "protected") +
           Packet(13, "Test <test@example.org>") + Packet(7, subkeyBody);
}

// What an RSA public-key encrypted session key holds: algorithm, key, sum.
Bytes SessionKeyPlain(uint8_t algorithm, const Bytes& key) {
    // The sum covers the key but not the algorithm byte. For algorithm 7 and sixteen bytes of 0x11
    // it is 16 * 17 = 272, so the plain text is 07, the key, then 01 10: 19 bytes.
    uint32_t sum = 0;
    for (char c : key) sum += static_cast<uint8_t>(c);
    return Bytes(1, static_cast<char>(algorithm)) + key + Be(sum & 0xffff, 2);
}

// Uses the public numbers alone and the padding of PKCS #1 v1.5. That padding is random, so
// encrypting the same plain text twice gives different bytes.
Bytes RsaEncrypt(const Numbers& k, const Bytes& plain) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, k.n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, k.e.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_fromdata_init(from.get());
    EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get());
    // Takes over the key that EVP_PKEY_fromdata created; `raw` stays usable as a plain pointer
    // while `key` lives.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(raw)), '\0');
    size_t size = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
              1);
    // The output is as long as the modulus, but an MPI starts with a nonzero byte. Leading zeros
    // are therefore dropped, and now and then the result is shorter than 256 bytes.
    out.resize(size);
    while (!out.empty() && out.front() == '\0') out.erase(0, 1);
    return out;
}

// The MPI of an encrypted session key, its bit count from its first byte.
Bytes EncryptedMpi(const Bytes& value) {
    // Starts from all bits of all bytes and takes one off for each leading zero bit. The two bytes
    // "zz" start with 0x7a, which has one, so the count is 16 - 1 = 15. The first byte must not be
    // 0 or the loop would not end; RsaEncrypt's stripping sees to that.
    int bits = static_cast<int>(value.size()) * 8;
    for (uint8_t top = static_cast<uint8_t>(value[0]); !(top & 0x80); top <<= 1) --bits;
    return Be(static_cast<uint64_t>(bits), 2) + value;
}

// The body is the version 3, the eight bytes of the key id, the algorithm and the number. With a
// 256-byte number the packet has 6 + 268 = 274 bytes.
Bytes Pkesk(const KeyId& id, const Bytes& mpi, uint8_t algorithm = 1) {
    return Packet(1, Bytes{3} + Bytes(id.begin(), id.end()) + static_cast<char>(algorithm) + mpi);
}

Bytes Skesk() { return Packet(3, Bytes{4, 9, 3, 8} + Bytes(8, 's') + Bytes{0} + Bytes(33, 'k')); }

// An integrity-protected data packet of version 1 whose body comes in
// partial chunks of 512 bytes and a last chunk of 100.
Bytes PartialDataPacket() {
    // The length byte 0xe9 announces a partial chunk of 2^9 = 512 bytes. The version byte belongs
    // to the body, so the first chunk is that byte and 511 more. The last chunk has an ordinary
    // one-byte length, which ends the packet.
    Bytes first = Bytes{1} + Bytes(511, 'c');
    return Bytes{static_cast<char>(0xc0 | 18), static_cast<char>(0xe9)} + first + Bytes{static_cast<char>(0xe9)} +
           Bytes(512, 'c') + Bytes{100} + Bytes(100, 'c');
}

Bytes DataPacket() { return Packet(18, Bytes{1} + Bytes(200, 'c')); }

const KeyId kSomeId = {1, 2, 3, 4, 5, 6, 7, 8};
// In OpenPGP a key id of zeros stands for a recipient who is not named.
const KeyId kHidden = {};

// The number's first byte, 0x78, has one leading zero bit, hence 2047 bits for 256 bytes. Nothing
// was really encrypted; these packets serve the parsing tests alone.
Bytes SomeRsaPkesk(const KeyId& id = kSomeId) { return Pkesk(id, Be(2047, 2) + Bytes(256, 'x')); }

TEST(RsaSessionKeyTest, TakesOnlySessionKeyPacketsFollowedByOneIntegrityProtectedDataPacket) {
    struct Case {
        const char* name;
        Bytes message;
        size_t recipients;  // 0: left to librnp
    };
    // A session key packet of algorithm 18, whose fields after the algorithm are laid out
    // differently from RSA's. It has to be stepped over by its packet length.
    const Bytes ecdh = Packet(1, Bytes{3} + Bytes(8, 'e') + "\x12" + Bytes{0, 8} + "\x01" + Bytes{2} + "kk");
    // One bad or unsupported packet makes the parser leave the whole message, even with a good RSA
    // packet beside it. 2048 bits need 256 bytes, so 255 fall short; 15 bits need two, so the '!'
    // in "zz!" is left over. The header bytes 0xc1 0xe1 are tag 1 with a partial chunk of two
    // bytes, and 0x87 is old-format tag 1 without a length. Cut at 700, the partial data ends
    // inside its second chunk, which starts at 515; cut at 1027, it ends after that chunk, with no
    // final one.
    const Case cases[] = {
        {"one RSA recipient", SomeRsaPkesk() + DataPacket(), 1},
        {"data in partial chunks", SomeRsaPkesk() + PartialDataPacket(), 1},
        {"old-format session key packet",
         OldPacket(1, Bytes{3} + Bytes(8, 'a') + "\x01" + Be(15, 2) + "zz") + DataPacket(), 1},
        {"a hidden, a named and a symmetric one", SomeRsaPkesk(kHidden) + Skesk() + SomeRsaPkesk() + DataPacket(), 2},
        {"another algorithm's packet beside", ecdh + SomeRsaPkesk() + DataPacket(), 1},
        {"RSA encrypt-only", Pkesk(kSomeId, Be(15, 2) + "zz", 2) + DataPacket(), 1},
        {"marker packets around", Packet(10, "PGP") + SomeRsaPkesk() + Packet(10, "PGP") + DataPacket(), 1},

        {"empty", "", 0},
        {"data alone", DataPacket(), 0},
        {"only a symmetric session key", Skesk() + DataPacket(), 0},
        {"only another algorithm", ecdh + DataPacket(), 0},

        {"public-key packet of version 6", Packet(1, Bytes{6} + Bytes(30, 'v')) + SomeRsaPkesk() + DataPacket(), 0},
        {"symmetric packet of version 5", Packet(3, Bytes{5, 9, 2, 3, 8}) + SomeRsaPkesk() + DataPacket(), 0},
        {"public-key packet cut inside its key id", Packet(1, Bytes{3, 1, 2}) + DataPacket(), 0},
        {"number runs past its packet", Pkesk(kSomeId, Be(2048, 2) + Bytes(255, 'x')) + DataPacket(), 0},
        {"bytes after the number", Pkesk(kSomeId, Be(15, 2) + "zz!") + DataPacket(), 0},
        {"empty number", Pkesk(kSomeId, Be(0, 2)) + DataPacket(), 0},
        {"partial length on a session key packet",
         Bytes{static_cast<char>(0xc1), static_cast<char>(0xe1)} + Bytes{3, 0} + DataPacket(), 0},
        {"old-format indeterminate length", Bytes{static_cast<char>(0x87)} + Bytes(20, 'i'), 0},
        {"header cut short", SomeRsaPkesk() + Bytes{static_cast<char>(0xd2), static_cast<char>(0xff), 0}, 0},
        {"not a packet", SomeRsaPkesk() + "-----BEGIN PGP MESSAGE-----", 0},
        {"data packet of version 2", SomeRsaPkesk() + Packet(18, Bytes{2} + Bytes(50, 'c')), 0},
        {"empty data packet", SomeRsaPkesk() + Packet(18, ""), 0},
        {"bytes after the data packet", SomeRsaPkesk() + DataPacket() + "x", 0},
        {"a second data packet", SomeRsaPkesk() + DataPacket() + DataPacket(), 0},
        {"data packet cut short", SomeRsaPkesk() + DataPacket().substr(0, 100), 0},
        {"partial chunk cut short", SomeRsaPkesk() + PartialDataPacket().substr(0, 700), 0},
        {"no last chunk", SomeRsaPkesk() + PartialDataPacket().substr(0, 1 + 1 + 512 + 1 + 512), 0},
        {"AEAD data packet", SomeRsaPkesk() + Packet(20, Bytes{1, 9, 1, 10} + Bytes(50, 'c')), 0},
        {"compressed data", SomeRsaPkesk() + Packet(8, Bytes{1} + "zzz"), 0},
        {"unprotected data", SomeRsaPkesk() + Packet(9, "zzz"), 0},
    };
    for (const auto& c : cases) {
        std::optional<EncryptedMessage> m = ParseEncryptedMessage(c.message);
        if (c.recipients == 0) {
            EXPECT_FALSE(m.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(m.has_value()) << c.name;
        EXPECT_EQ(m->recipients.size(), c.recipients) << c.name;
        // The data packet is given with its header and reaches to the end of the message, so it
        // can be passed on as it stands.
        EXPECT_TRUE(c.message.ends_with(m->dataPacket)) << c.name;
        // Masking undoes the sign of char: 0xd2 would read as -46 where char is signed.
        EXPECT_EQ(static_cast<int>(m->dataPacket[0]) & 0xff, 0xc0 | 18) << c.name;
    }

    // The parsed message points into its bytes, which must outlive it.
    const Bytes bytes = SomeRsaPkesk(kHidden) + Skesk() + SomeRsaPkesk() + DataPacket();
    auto m = ParseEncryptedMessage(bytes);
    ASSERT_TRUE(m.has_value());
    // Recipients keep the order of their packets, and the symmetric packet between the two takes
    // no index.
    EXPECT_EQ(m->recipients[0].keyId, kHidden);
    EXPECT_EQ(m->recipients[1].keyId, kSomeId);
    EXPECT_EQ(m->recipients[1].encryptedKey, Bytes(256, 'x'));
    EXPECT_EQ(m->dataPacket, DataPacket());
}

TEST(RsaSessionKeyTest, DecryptsTheSessionKeyOfItsOwnKeyOnly) {
    const Numbers& k = TestKey();
    const Bytes body = SecretBody(k);
    const KeyId id = KeyIdOf(PublicPart(k));
    // Finding the key here means passing the protected primary and the user id to reach the
    // subkey.
    std::optional<RsaSecretKey> key = RsaSecretKey::Find(ExportedKey(body), id);
    ASSERT_TRUE(key.has_value());

    const Bytes sessionKey(32, '\x5a');
    // Algorithm 9 is AES-256, which fits the 32-byte key. The encrypted value passes through the
    // packet and the parser before it is decrypted, so both sides must agree on the MPI form.
    const Bytes bytes = Pkesk(id, EncryptedMpi(RsaEncrypt(k, SessionKeyPlain(9, sessionKey)))) + DataPacket();
    auto message = ParseEncryptedMessage(bytes);
    ASSERT_TRUE(message.has_value());
    auto opened = key->Decrypt(message->recipients[0].encryptedKey);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->algorithm, 9);
    EXPECT_EQ(opened->key.view(), sessionKey);

    // The same key as an RSA encrypt-only key, and as a primary key.
    const Bytes encryptOnly = SecretBody(k, 2);
    // The algorithm byte is hashed into the key id, so the encrypt-only form of the same numbers
    // is asked for by an id of its own.
    EXPECT_TRUE(RsaSecretKey::Find(ExportedKey(encryptOnly), KeyIdOf(PublicPart(k, 2))).has_value());
    EXPECT_TRUE(RsaSecretKey::Find(Packet(5, body), id).has_value());
    EXPECT_FALSE(RsaSecretKey::Find(ExportedKey(body), kSomeId).has_value());
}

TEST(RsaSessionKeyTest, RefusesAKeyThatFailsItsChecks) {
    const Numbers& k = TestKey();
    // In SecretBody this is the offset of the usage byte, right behind the public part.
    const size_t publicSize = PublicPart(k).size();
    // Each case gives the exported key and the key id asked for: that of the
    // changed public part where the change made one, so that the refusal
    // comes from the check and not from the key id.
    struct Exported {
        Bytes packets;
        KeyId id;
    };
    // Returns a function that builds the key when its case runs. It changes copies, so the shared
    // key stays intact, and it writes the checksum after the change, so a wrong sum cannot be what
    // gets the key refused. `change` is captured by value because the parameter is gone by the
    // time of the call.
    auto changed = [&k](std::function<void(Numbers&)> change) {
        return [&k, change] {
            Numbers c{k.Copy(k.n), k.Copy(k.e), k.Copy(k.d), k.Copy(k.p), k.Copy(k.q), k.Copy(k.u)};
            change(c);
            return Exported{ExportedKey(SecretBody(c)), KeyIdOf(PublicPart(c))};
        };
    };
    // Edits the finished bytes instead, so the checksum is not adjusted. The id is taken from the
    // edited public part: a new version or algorithm byte still gives a matching id, and an edit
    // behind that part leaves it unchanged.
    auto edited = [&k, publicSize](std::function<void(Bytes&)> edit) {
        return [&k, publicSize, edit] {
            Bytes body = SecretBody(k);
            edit(body);
            return Exported{ExportedKey(body), KeyIdOf(body.substr(0, publicSize))};
        };
    };
    // Adding 2 keeps an odd number odd, so a mere parity test cannot be what refuses the key.
    auto plusTwo = [](Bn& x) { BN_add_word(x.get(), 2); };
    struct Case {
        const char* name;
        std::function<Exported()> exported;
    };
    // Several cases break one relation and keep another. With p and q swapped the product is still
    // n, but u is no longer the inverse of p modulo q. A body of 400 bytes ends inside the secret
    // numbers, yet its packet header states that same length, so the packet itself is well formed.
    const Case cases[] = {
        {"p*q is not n", changed([&](Numbers& c) { plusTwo(c.p); })},
        {"p and q swapped (u is q's inverse)", changed([](Numbers& c) { std::swap(c.p, c.q); })},
        {"u wrong", changed([](Numbers& c) { BN_add_word(c.u.get(), 1); })},
        {"d wrong", changed([&](Numbers& c) { plusTwo(c.d); })},
        {"p is 1", changed([](Numbers& c) {
             // With p = 1 and q = n the product is still n, so comparing p * q with n would not be
             // enough to refuse this key.
             c.p = Number(1);
             c.q.reset(BN_dup(c.n.get()));
         })},
        {"e is 1", changed([](Numbers& c) { c.e = Number(1); })},
        {"n even", changed([](Numbers& c) { BN_add_word(c.n.get(), 1); })},
        {"checksum wrong", edited([](Bytes& body) { body.back() = static_cast<char>(body.back() ^ 1); })},
        {"protected", edited([publicSize](Bytes& body) { body[publicSize] = static_cast<char>(0xfe); })},
        {"sign-only algorithm", edited([](Bytes& body) { body[5] = 3; })},
        {"version 5", edited([](Bytes& body) { body[0] = 5; })},
        {"bytes after the checksum", edited([](Bytes& body) { body += "x"; })},
        {"packet cut short", edited([](Bytes& body) { body.resize(400); })},
        {"key cut inside a packet",
         [&k] {
             // The primary key packet takes 66 bytes and the user id packet 29, so a cut at 200
             // falls into the subkey's modulus.
             return Exported{ExportedKey(SecretBody(k)).substr(0, 200), KeyIdOf(PublicPart(k))};
         }},
        {"key cut inside the subkey",
         [&k] {
             // Just the last ten bytes are missing. The public part is whole and its key id would
             // match, so the refusal has to come from the packet's length.
             const Bytes whole = ExportedKey(SecretBody(k));
             return Exported{whole.substr(0, whole.size() - 10), KeyIdOf(PublicPart(k))};
         }},
    };
    for (const auto& c : cases) {
        const Exported e = c.exported();
        EXPECT_FALSE(RsaSecretKey::Find(e.packets, e.id).has_value()) << c.name;
    }

    // A modulus of fewer than 1024 bits.
    const Numbers small = Generate(768);
    EXPECT_FALSE(RsaSecretKey::Find(ExportedKey(SecretBody(small)), KeyIdOf(PublicPart(small))).has_value());
}

TEST(RsaSessionKeyTest, RefusesWhatDoesNotDecryptToASessionKey) {
    const Numbers& k = TestKey();
    const Numbers other = Generate(2048);
    auto key = RsaSecretKey::Find(ExportedKey(SecretBody(k)), KeyIdOf(PublicPart(k)));
    ASSERT_TRUE(key.has_value());
    // Algorithm 7 is AES-128, whose keys have 16 bytes.
    const Bytes aes(16, '\x11');
    Bytes badSum = SessionKeyPlain(7, aes);
    // The sum of this key is 0x0110; flipping the lowest bit makes it 0x0111.
    badSum.back() = static_cast<char>(badSum.back() ^ 1);
    // RSA works on values below the modulus, so n itself is the smallest value out of range.
    Bytes n(static_cast<size_t>(BN_num_bytes(k.n.get())), '\0');
    BN_bn2bin(k.n.get(), reinterpret_cast<unsigned char*>(n.data()));
    struct Case {
        const char* name;
        Bytes encrypted;
        bool opens;
    };
    // A leading zero byte does not change the number and must be accepted, whereas n with one byte
    // added is too long. The plain text has to match in every part: algorithm 9 wants 32 bytes and
    // is given 16, 100 is no known algorithm, and a lone algorithm byte has neither key nor sum.
    // What was encrypted for another key must yield no session key, whichever step it fails in.
    const Case cases[] = {
        {"AES-128", RsaEncrypt(k, SessionKeyPlain(7, aes)), true},
        {"TripleDES", RsaEncrypt(k, SessionKeyPlain(2, Bytes(24, 'd'))), true},
        {"with a leading zero byte", Bytes(1, '\0') + RsaEncrypt(k, SessionKeyPlain(7, aes)), true},
        {"for another key", RsaEncrypt(other, SessionKeyPlain(7, aes)), false},
        {"checksum wrong", RsaEncrypt(k, badSum), false},
        {"unknown algorithm", RsaEncrypt(k, SessionKeyPlain(100, aes)), false},
        {"length not the algorithm's", RsaEncrypt(k, SessionKeyPlain(9, aes)), false},
        {"nothing but an algorithm", RsaEncrypt(k, Bytes{9}), false},
        {"the modulus itself", n, false},
        {"longer than the modulus", n + "x", false},
        {"zero", Bytes(1, '\0'), false},
    };
    for (const auto& c : cases) {
        auto opened = key->Decrypt(c.encrypted);
        EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    }
}

TEST(RsaSessionKeyTest, WrapsTheSessionKeyForAOneOffPassword) {
    auto a = netpgp::rsa::OneOffPassword();
    auto b = netpgp::rsa::OneOffPassword();
    ASSERT_TRUE(a && b);
    // Each character is one hexadecimal digit, so 32 of them stand for 16 bytes.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(a->view(), b->view());
    EXPECT_EQ(a->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);

    netpgp::rsa::SessionKey sessionKey;
    sessionKey.algorithm = 9;
    sessionKey.key.Append(Bytes(32, 'K').data(), 32);
    auto packet = netpgp::rsa::PasswordSessionKeyPacket(sessionKey, a->view());
    ASSERT_TRUE(packet.has_value());
    // Tag 3, version 4, AES-256, iterated and salted SHA-256 S2K of count
    // 1024, and the encrypted algorithm and key: 1 + 32 bytes.
    const Bytes p(packet->view());
    // The terms are the packet header, the four fixed bytes, the salt, the count byte and the
    // encrypted part: 48 bytes in all. The length byte checked next is 46, as it leaves out the
    // two header bytes.
    ASSERT_EQ(p.size(), 2u + 4 + 8 + 1 + 33);
    EXPECT_EQ(p.substr(0, 6), (Bytes{static_cast<char>(0xc3), 46, 4, 9, 3, 8}));
    // Offset 14 is 2 + 4 + 8, the coded count right after the salt. A coded 0 means (16 + 0) * 2^6
    // = 1024 bytes hashed.
    EXPECT_EQ(p[14], 0);
    // The session key must not appear in the packet unencrypted.
    EXPECT_EQ(p.find(Bytes(32, 'K')), Bytes::npos);
    // A message with it in front of a data packet is one this file takes no
    // further: it names no RSA recipient.
    EXPECT_FALSE(ParseEncryptedMessage(p + DataPacket()).has_value());

    // Algorithm 9 needs a key of 32 bytes; with five, no packet may be written.
    netpgp::rsa::SessionKey wrongSize;
    wrongSize.algorithm = 9;
    wrongSize.key.Append("short", 5);
    EXPECT_FALSE(netpgp::rsa::PasswordSessionKeyPacket(wrongSize, a->view()).has_value());
}

// What a decryption counts before it tries any key: the session key packets
// that open the message, the key ids they name, and where each hidden
// recipient's key id lies (it is replaced there by the id of each key tried).
TEST(RsaSessionKeyTest, CountsTheSessionKeyPacketsThatOpenAMessage) {
    using netpgp::packets::ReadSessionKeyPackets;
    const KeyId other = {9, 9, 9, 9, 9, 9, 9, 9};
    const Bytes ecdh = Packet(1, Bytes{3} + Bytes(8, 'e') + "\x12" + Bytes{0, 8} + "\x01" + Bytes{2} + "kk");
    struct Case {
        const char* name;
        Bytes message;
        std::optional<size_t> publicKey;  // nothing: malformed
        size_t password = 0;
        // Ids are listed in packet order with their repeats, so a key named twice appears twice.
        std::vector<KeyId> named = {};
        size_t hidden = 0;
    };
    Bytes many;
    for (int i = 0; i < 400; ++i) many += SomeRsaPkesk();
    // This reader is more lenient than ParseEncryptedMessage: it needs no data packet and ignores
    // what follows the first packet of another kind. Text or an empty message therefore counts 0
    // and is not malformed. A session key packet whose end cannot be told, or which is too short
    // for its key id, makes the whole result empty. The version 6 packet adds to the count but not
    // to `named`, so the two can differ.
    const Case cases[] = {
        {"one named", SomeRsaPkesk() + DataPacket(), 1, 0, {kSomeId}},
        {"named twice, a hidden one and a password",
         SomeRsaPkesk() + SomeRsaPkesk(kHidden) + Skesk() + SomeRsaPkesk(other) + SomeRsaPkesk() + DataPacket(),
         4,
         1,
         {kSomeId, other, kSomeId},
         1},
        {"four hundred naming one key", many + DataPacket(), 400, 0, std::vector<KeyId>(400, kSomeId)},
        {"every algorithm counts", ecdh + DataPacket(), 1, 0, {KeyId{'e', 'e', 'e', 'e', 'e', 'e', 'e', 'e'}}},
        {"old-format header",
         OldPacket(1, Bytes{3} + Bytes(8, 'a') + "\x01" + Be(15, 2) + "zz"),
         1,
         0,
         {KeyId{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'}}},
        {"marker packets are passed over",
         Packet(10, "PGP") + SomeRsaPkesk() + Packet(10, "PGP") + DataPacket(),
         1,
         0,
         {kSomeId}},
        {"a later version names no key id", Packet(1, Bytes{6} + Bytes(30, 'v')) + DataPacket(), 1},
        {"ends without a data packet", SomeRsaPkesk() + Skesk(), 1, 1, {kSomeId}},
        {"counting stops at the first other packet", SomeRsaPkesk() + DataPacket() + SomeRsaPkesk(), 1, 0, {kSomeId}},
        {"a compressed packet first", Packet(8, Bytes{0} + SomeRsaPkesk()) + SomeRsaPkesk(), 0},
        {"not a packet", "-----BEGIN PGP MESSAGE-----", 0},
        {"empty", "", 0},

        {"partial length", Bytes{static_cast<char>(0xc1), static_cast<char>(0xe1)} + Bytes{3, 0} + DataPacket(),
         std::nullopt},
        {"old-format indeterminate length", Bytes{static_cast<char>(0x87)} + Bytes(20, 'i'), std::nullopt},
        {"cut inside its body", SomeRsaPkesk().substr(0, 100), std::nullopt},
        {"header cut short", SomeRsaPkesk() + Bytes{static_cast<char>(0xc1), static_cast<char>(0xff), 0}, std::nullopt},
        {"cut inside the key id", Packet(1, Bytes{3, 1, 2}) + DataPacket(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = ReadSessionKeyPackets(c.message);
        // An ASSERT, because the lines below dereference both optionals; a malformed case ends at
        // the `continue`.
        ASSERT_EQ(found.has_value(), c.publicKey.has_value()) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->publicKey, *c.publicKey) << c.name;
        EXPECT_EQ(found->password, c.password) << c.name;
        EXPECT_EQ(found->named, c.named) << c.name;
        EXPECT_EQ(found->hidden.size(), c.hidden) << c.name;
    }

    // The offsets point at the zero key ids of the hidden recipients.
    const Bytes bytes = SomeRsaPkesk() + SomeRsaPkesk(kHidden) + Skesk() + SomeRsaPkesk(kHidden) + DataPacket();
    auto found = ReadSessionKeyPackets(bytes);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->hidden.size(), 2u);
    // The header is the tag byte, 0xff and four length bytes; the + 1 below steps over the version
    // to the key id. With packets of 274 and 52 bytes the offsets are 274 + 7 = 281 and 2 * 274 +
    // 52 + 7 = 607.
    const size_t packet = SomeRsaPkesk().size(), header = 6;
    EXPECT_EQ(found->hidden[0], packet + header + 1);
    EXPECT_EQ(found->hidden[1], 2 * packet + Skesk().size() + header + 1);
    // The offsets count from the start of the whole message, so they can be used on its bytes
    // directly.
    for (size_t at : found->hidden) EXPECT_EQ(bytes.substr(at, 8), Bytes(8, '\0'));
}

// For each key id named, the encrypted session key of an RSA packet (the
// value of its MPI), which a run tries with OpenSSL before librnp opens the
// key for it; nothing for a packet of another algorithm or a malformed one.
TEST(RsaSessionKeyTest, KeepsTheEncryptedSessionKeyOfEachNamedRsaPacket) {
    using netpgp::packets::ReadSessionKeyPackets;
    const KeyId ecdhId = {'e', 'e', 'e', 'e', 'e', 'e', 'e', 'e'};
    const Bytes ecdh =
        Packet(1, Bytes{3} + Bytes(ecdhId.begin(), ecdhId.end()) + "\x12" + Bytes{0, 8} + "\x01" + Bytes{2} + "kk");
    // 0x5a has one leading zero bit, so 256 bytes again make 2047 bits. The first byte differs
    // from the rest, so a value that is shifted by a byte would not compare equal.
    const Bytes value = Bytes{0x5a} + Bytes(255, 'v');
    // The packet's length includes "junk", so the packet is well formed and just its number ends
    // too early.
    const Bytes trailing =
        Packet(1, Bytes{3} + Bytes(kSomeId.begin(), kSomeId.end()) + "\x01" + Be(2047, 2) + Bytes(256, 'x') + "junk");
    // The last session key packet announces 2047 bits but carries 100 bytes.
    const Bytes bytes = Pkesk(kSomeId, Be(2047, 2) + value) + ecdh + SomeRsaPkesk(kHidden) + trailing +
                        Pkesk(kSomeId, Be(2047, 2) + value.substr(0, 100)) + DataPacket();
    auto found = ReadSessionKeyPackets(bytes);
    ASSERT_TRUE(found.has_value());
    // The hidden recipient is absent here, so index 2 is the packet with the trailing bytes.
    // Packets with a malformed number still name their key.
    EXPECT_EQ(found->named, (std::vector<KeyId>{kSomeId, ecdhId, kSomeId, kSomeId}));
    // The two lists run in parallel: rsaKeys[i] belongs to named[i], and an empty string holds the
    // place where there is no usable RSA value. The sizes are asserted before any element is read.
    ASSERT_EQ(found->rsaKeys.size(), found->named.size());
    EXPECT_EQ(found->rsaKeys[0], value);
    EXPECT_EQ(found->rsaKeys[1], "");  // ECDH
    EXPECT_EQ(found->rsaKeys[2], "");  // bytes after its MPI
    EXPECT_EQ(found->rsaKeys[3], "");  // its MPI cut short
}

}  // namespace rsa_session_key_test
