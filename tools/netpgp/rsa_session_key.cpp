#include "rsa_session_key.hpp"

#include "packet_reader.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace netpgp::rsa {
namespace {

using packets::Header;
using packets::kIntegrityProtectedData;
using packets::kMarker;
using packets::kPublicKeyEncryptedSessionKey;
using packets::kSecretKey;
using packets::kSecretSubkey;
using packets::kSymmetricKeyEncryptedSessionKey;
using packets::Reader;
using packets::ReadHeader;
using packets::ReadNewLength;

constexpr uint8_t kRsa = 1;
constexpr uint8_t kRsaEncryptOnly = 2;
constexpr uint8_t kAes256 = 9;
constexpr uint8_t kSha256 = 8;
constexpr uint8_t kIteratedSaltedS2k = 3;
// Coded count 0: 1024 bytes hashed, the least there is. The password is 128
// random bits and never leaves the process, so stretching it adds nothing.
constexpr uint8_t kSmallestCodedCount = 0;
constexpr size_t kSmallestCount = 1024;

constexpr int kMinModulusBits = 1024;
constexpr int kMaxModulusBits = 16384;

// Key size in bytes of each symmetric algorithm a session key may name;
// 0 for an unknown one.
size_t SessionKeySize(uint8_t algorithm) {
    switch (algorithm) {
    case 1: return 16;   // IDEA
    case 2: return 24;   // TripleDES
    case 3: return 16;   // CAST5
    case 4: return 16;   // Blowfish
    case 7: return 16;   // AES-128
    case 8: return 24;   // AES-192
    case 9: return 32;   // AES-256
    case 10: return 32;  // Twofish
    case 11: return 16;  // Camellia-128
    case 12: return 24;  // Camellia-192
    case 13: return 32;  // Camellia-256
    default: return 0;
    }
}

// Whether the integrity-protected data packet whose header `h` was just read
// is of version 1 and, chunk by chunk, ends exactly where the bytes end.
bool DataPacketRunsToEnd(Reader& r, Header h) {
    std::string_view chunk = r.Take(h.length);
    if (!r.ok() || chunk.empty() || chunk.front() != 1) return false;
    bool partial = h.partial;
    while (partial) {
        size_t length = 0;
        if (!ReadNewLength(r, length, partial)) return false;
        r.Take(length);
        if (!r.ok()) return false;
    }
    return r.AtEnd();
}

// A public-key encrypted session key packet. False when it is malformed or
// of a version this file does not know; an RSA one is added to `recipients`.
bool ReadPublicKeySessionKey(std::string_view body, std::vector<RsaRecipient>& recipients) {
    Reader b(body);
    if (b.Byte() != 3) return false;
    RsaRecipient recipient;
    std::string_view id = b.Take(recipient.keyId.size());
    const uint8_t algorithm = b.Byte();
    if (!b.ok()) return false;
    if (algorithm != kRsa && algorithm != kRsaEncryptOnly) return true;
    std::memcpy(recipient.keyId.data(), id.data(), id.size());
    recipient.encryptedKey = b.Mpi();
    if (!b.AtEnd() || recipient.encryptedKey.empty()) return false;
    recipients.push_back(recipient);
    return true;
}

// A symmetric-key encrypted session key packet: version 4 with at least its
// algorithm and the start of an S2K specifier.
bool IsSymmetricKeySessionKey(std::string_view body) { return body.size() >= 4 && body[0] == 4; }

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A number held in OpenSSL's secure allocation (cleared when freed; its copy
// in a parameter set is placed and cleared the same way).
Bn SecretNumber(std::string_view bytes) {
    Bn n(BN_secure_new());
    if (n && !BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), n.get()))
        n.reset();
    return n;
}

Bn NewSecretNumber() { return Bn(BN_secure_new()); }

// The numbers of an unprotected RSA secret key packet, as views into it.
struct SecretKeyNumbers {
    KeyId keyId{};
    std::string_view n, e, d, p, q, u;
};

// v4 key id: the last 8 bytes of the SHA-1 of 0x99, the two-byte length of
// the public part, and the public part.
std::optional<KeyId> KeyIdOf(std::string_view publicPart) {
    if (publicPart.size() > 0xffff) return std::nullopt;
    const uint8_t prefix[3] = {0x99, static_cast<uint8_t>(publicPart.size() >> 8),
                               static_cast<uint8_t>(publicPart.size())};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), prefix, sizeof prefix) != 1 ||
        EVP_DigestUpdate(md.get(), publicPart.data(), publicPart.size()) != 1 ||
        EVP_DigestFinal_ex(md.get(), digest, &length) != 1 || length != 20)
        return std::nullopt;
    KeyId id;
    std::memcpy(id.data(), digest + 12, id.size());
    return id;
}

// A version 4 secret key packet body for RSA, not protected, whose checksum
// (the sum of the secret numbers' bytes) is right. Nothing otherwise.
std::optional<SecretKeyNumbers> ReadSecretKeyPacket(std::string_view body) {
    Reader b(body);
    if (b.Byte() != 4) return std::nullopt;
    b.Take(4);  // creation time
    const uint8_t algorithm = b.Byte();
    if (algorithm != kRsa && algorithm != kRsaEncryptOnly) return std::nullopt;
    SecretKeyNumbers k;
    k.n = b.Mpi();
    k.e = b.Mpi();
    if (!b.ok()) return std::nullopt;
    const size_t publicEnd = b.pos();
    if (b.Byte() != 0) return std::nullopt;  // protected (or cut short)
    const size_t secretStart = b.pos();
    k.d = b.Mpi();
    k.p = b.Mpi();
    k.q = b.Mpi();
    k.u = b.Mpi();
    const size_t secretEnd = b.pos();
    const uint32_t checksum = b.Number(2);
    if (!b.AtEnd()) return std::nullopt;
    uint32_t sum = 0;
    for (char c : body.substr(secretStart, secretEnd - secretStart)) sum += static_cast<uint8_t>(c);
    if ((sum & 0xffff) != checksum) return std::nullopt;
    auto id = KeyIdOf(body.substr(0, publicEnd));
    if (!id) return std::nullopt;
    k.keyId = *id;
    return k;
}

// The key as OpenSSL's, after the checks that make it safe to use without
// testing p and q for primality: p*q is the modulus of the public part (so
// the secret numbers are the factors of the key that was certified), u is
// p's inverse modulo q, and e*d is 1 modulo p-1 and modulo q-1 (so the CRT
// exponents decrypt what e encrypts).
evp_pkey_st* CheckedKey(const SecretKeyNumbers& k) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    Bn n = SecretNumber(k.n), e = SecretNumber(k.e), d = SecretNumber(k.d);
    Bn p = SecretNumber(k.p), q = SecretNumber(k.q), u = SecretNumber(k.u);
    Bn product = NewSecretNumber(), pMinus1 = NewSecretNumber(), qMinus1 = NewSecretNumber();
    Bn dp = NewSecretNumber(), dq = NewSecretNumber();
    if (!ctx || !n || !e || !d || !p || !q || !u || !product || !pMinus1 || !qMinus1 || !dp || !dq) return nullptr;

    const int bits = BN_num_bits(n.get());
    if (bits < kMinModulusBits || bits > kMaxModulusBits || !BN_is_odd(n.get())) return nullptr;
    if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), n.get()) >= 0) return nullptr;
    if (BN_is_zero(d.get()) || BN_is_zero(u.get())) return nullptr;
    if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0) return nullptr;

    if (!BN_mul(product.get(), p.get(), q.get(), ctx.get()) || BN_cmp(product.get(), n.get()) != 0) return nullptr;
    if (!BN_mod_mul(product.get(), u.get(), p.get(), q.get(), ctx.get()) || !BN_is_one(product.get())) return nullptr;
    if (!BN_sub(pMinus1.get(), p.get(), BN_value_one()) || !BN_sub(qMinus1.get(), q.get(), BN_value_one()) ||
        !BN_mod(dp.get(), d.get(), pMinus1.get(), ctx.get()) || !BN_mod(dq.get(), d.get(), qMinus1.get(), ctx.get()))
        return nullptr;
    if (!BN_mod_mul(product.get(), e.get(), dp.get(), pMinus1.get(), ctx.get()) || !BN_is_one(product.get()))
        return nullptr;
    if (!BN_mod_mul(product.get(), e.get(), dq.get(), qMinus1.get(), ctx.get()) || !BN_is_one(product.get()))
        return nullptr;

    // OpenSSL names the factors the other way round: its first factor is
    // OpenPGP's q, and its coefficient (the second factor's inverse modulo the
    // first) is then OpenPGP's u.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, u.get()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return key;
}

}  // namespace

SecretBytes::SecretBytes(size_t size) {
    if (size == 0) return;
    data_ = new uint8_t[size]();
    size_ = capacity_ = size;
}

SecretBytes::~SecretBytes() { Clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        Clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SecretBytes::Append(const void* bytes, size_t count) {
    if (count == 0) return;
    if (count > capacity_ - size_) {
        if (count > SIZE_MAX / 2 - size_) throw std::bad_alloc();
        const size_t capacity = std::max({capacity_ * 2, size_ + count, size_t{64}});
        auto* grown = new uint8_t[capacity]();
        if (size_ > 0) std::memcpy(grown, data_, size_);
        if (data_) {
            OPENSSL_cleanse(data_, capacity_);
            delete[] data_;
        }
        data_ = grown;
        capacity_ = capacity;
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
}

void SecretBytes::Resize(size_t size) {
    if (size >= size_) return;
    OPENSSL_cleanse(data_ + size, size_ - size);
    size_ = size;
}

void SecretBytes::Clear() {
    if (data_) {
        OPENSSL_cleanse(data_, capacity_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

std::optional<EncryptedMessage> ParseEncryptedMessage(std::string_view binary) {
    Reader r(binary);
    EncryptedMessage message;
    size_t sessionKeyPackets = 0;
    for (;;) {
        const size_t start = r.pos();
        auto h = ReadHeader(r);
        if (!h) return std::nullopt;
        if (h->tag == kIntegrityProtectedData) {
            if (sessionKeyPackets == 0 || !DataPacketRunsToEnd(r, *h)) return std::nullopt;
            message.dataPacket = binary.substr(start);
            break;
        }
        if (h->partial) return std::nullopt;
        std::string_view body = r.Take(h->length);
        if (!r.ok()) return std::nullopt;
        if (h->tag == kMarker) continue;  // to be ignored, wherever it stands
        if (h->tag == kPublicKeyEncryptedSessionKey) {
            if (!ReadPublicKeySessionKey(body, message.recipients)) return std::nullopt;
        } else if (h->tag != kSymmetricKeyEncryptedSessionKey || !IsSymmetricKeySessionKey(body)) {
            return std::nullopt;
        }
        ++sessionKeyPackets;
    }
    if (message.recipients.empty()) return std::nullopt;
    return message;
}

std::optional<RsaSecretKey> RsaSecretKey::Find(std::string_view packets, const KeyId& keyId) {
    Reader r(packets);
    while (!r.AtEnd()) {
        auto h = ReadHeader(r);
        if (!h || h->partial) return std::nullopt;
        std::string_view body = r.Take(h->length);
        if (!r.ok()) return std::nullopt;
        if (h->tag != kSecretKey && h->tag != kSecretSubkey) continue;
        auto numbers = ReadSecretKeyPacket(body);
        if (!numbers || numbers->keyId != keyId) continue;
        evp_pkey_st* key = CheckedKey(*numbers);
        ERR_clear_error();
        if (!key) return std::nullopt;
        return RsaSecretKey(key);
    }
    return std::nullopt;
}

RsaSecretKey::RsaSecretKey(RsaSecretKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

RsaSecretKey& RsaSecretKey::operator=(RsaSecretKey&& other) noexcept {
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

RsaSecretKey::~RsaSecretKey() { EVP_PKEY_free(key_); }

std::optional<SessionKey> RsaSecretKey::Decrypt(std::string_view encryptedKey) const {
    const int modulusBytes = EVP_PKEY_get_size(key_);
    if (modulusBytes <= 0) return std::nullopt;
    const auto size = static_cast<size_t>(modulusBytes);
    while (!encryptedKey.empty() && encryptedKey.front() == '\0') encryptedKey.remove_prefix(1);
    if (encryptedKey.empty() || encryptedKey.size() > size) return std::nullopt;
    std::vector<unsigned char> input(size, 0);
    std::memcpy(input.data() + (size - encryptedKey.size()), encryptedKey.data(), encryptedKey.size());

    SecretBytes plain(size);
    size_t plainSize = size;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    const bool decrypted = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                           EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainSize, input.data(), size) == 1;
    ERR_clear_error();
    if (!decrypted || plainSize > size) return std::nullopt;
    plain.Resize(plainSize);

    // The algorithm, the key, and the two-byte sum of the key's bytes.
    if (plain.empty()) return std::nullopt;
    const uint8_t algorithm = plain.data()[0];
    const size_t keySize = SessionKeySize(algorithm);
    if (keySize == 0 || plain.size() != 1 + keySize + 2) return std::nullopt;
    uint32_t sum = 0;
    for (size_t i = 1; i <= keySize; ++i) sum += plain.data()[i];
    const uint32_t stored = (uint32_t{plain.data()[1 + keySize]} << 8) | plain.data()[2 + keySize];
    if ((sum & 0xffff) != stored) return std::nullopt;

    SessionKey result;
    result.algorithm = algorithm;
    result.key.Append(plain.data() + 1, keySize);
    return result;
}

std::optional<SecretBytes> OneOffPassword() {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    SecretBytes password(2 * sizeof random);
    for (size_t i = 0; i < sizeof random; ++i) {
        password.data()[2 * i] = static_cast<uint8_t>(kHex[random[i] >> 4]);
        password.data()[2 * i + 1] = static_cast<uint8_t>(kHex[random[i] & 0x0f]);
    }
    OPENSSL_cleanse(random, sizeof random);
    return password;
}

std::optional<SecretBytes> PasswordSessionKeyPacket(const SessionKey& sessionKey, std::string_view password) {
    if (SessionKeySize(sessionKey.algorithm) != sessionKey.key.size()) return std::nullopt;
    unsigned char salt[8];
    if (RAND_bytes(salt, sizeof salt) != 1) return std::nullopt;

    // Iterated and salted S2K: salt and password, over and over, until the
    // count of bytes is hashed (at least once whole).
    SecretBytes unit;
    unit.Append(salt, sizeof salt);
    unit.Append(password.data(), password.size());
    SecretBytes kek(32);
    unsigned int kekSize = 0;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    const size_t count = std::max(kSmallestCount, unit.size());
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(unit.size(), count - done);
        if (EVP_DigestUpdate(md.get(), unit.data(), n) != 1) return std::nullopt;
        done += n;
    }
    if (EVP_DigestFinal_ex(md.get(), kek.data(), &kekSize) != 1 || kekSize != kek.size()) return std::nullopt;

    // The algorithm and the session key, in CFB mode with a zero IV.
    SecretBytes plain;
    plain.Append(&sessionKey.algorithm, 1);
    plain.Append(sessionKey.key.data(), sessionKey.key.size());
    SecretBytes encrypted(plain.size());
    const unsigned char iv[16] = {};
    int written = 0, final = 0;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher(EVP_CIPHER_CTX_new());
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_cfb128(), nullptr, kek.data(), iv) != 1 ||
        EVP_EncryptUpdate(cipher.get(), encrypted.data(), &written, plain.data(), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(cipher.get(), encrypted.data() + written, &final) != 1 ||
        static_cast<size_t>(written + final) != encrypted.size())
        return std::nullopt;

    const uint8_t head[] = {4, kAes256, kIteratedSaltedS2k, kSha256};
    const size_t bodySize = sizeof head + sizeof salt + 1 + encrypted.size();
    const uint8_t header[] = {0xc0 | kSymmetricKeyEncryptedSessionKey, static_cast<uint8_t>(bodySize)};
    SecretBytes packet;
    packet.Append(header, sizeof header);
    packet.Append(head, sizeof head);
    packet.Append(salt, sizeof salt);
    packet.Append(&kSmallestCodedCount, 1);
    packet.Append(encrypted.data(), encrypted.size());
    return packet;
}

}  // namespace netpgp::rsa
