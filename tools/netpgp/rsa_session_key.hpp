#pragma once
// The session-key step of a decryption for an RSA recipient, done with
// OpenSSL's libcrypto, and the hand-over of the session key to librnp.
//
// librnp tests the primes of an RSA secret key every time it unlocks one for
// use, which costs several times the whole rest of a decryption. Here the
// public-key encrypted session key packets of a message are read, one of them
// is decrypted with an RSA secret key given as an unprotected secret key
// packet, after checks that stand in for those tests (p*q is the modulus of
// the key's own public part, u is p's inverse modulo q, e*d is 1 modulo p-1
// and q-1), and the session key is put in a symmetric-key encrypted session
// key packet under a one-off password. That packet in front of the untouched
// data packet is a message librnp decrypts, checks (integrity), decompresses
// and verifies as any other.
//
// Everything works on bytes: no file, no key store, no librnp. Input that is
// not exactly of the shape described gets no answer (std::nullopt): the
// caller then leaves the whole message to librnp. Nothing here throws for bad
// input or reads outside the bytes it is given. Secret material (key, session
// key, password, the packet that wraps the session key) lives in SecretBytes,
// which wipe their memory; OpenSSL's own copies of the key are cleared when
// it frees them.

#include "session_key_packets.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace netpgp::rsa {

// A byte buffer for secrets: wiped when it is destroyed, cleared or grown, so
// no copy of its content is left behind in freed memory.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size);  // `size` zero bytes
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    void Append(const void* bytes, size_t count);
    // Shortens to `size` bytes (no more than size()), wiping the rest.
    void Resize(size_t size);
    void Clear();

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

using KeyId = packets::KeyId;

// A public-key encrypted session key packet (version 3) for an RSA key.
struct RsaRecipient {
    KeyId keyId{};                  // all zero: a hidden recipient
    std::string_view encryptedKey;  // the value of the packet's one MPI, big-endian
};

// A binary OpenPGP message of the one shape taken here: one or more session
// key packets (tags 1 and 3; marker packets, tag 10, among them are passed
// over) and then one symmetrically encrypted integrity-protected data packet
// (tag 18, version 1) that runs exactly to the end. The views point into the bytes given to ParseEncryptedMessage.
struct EncryptedMessage {
    std::vector<RsaRecipient> recipients;  // the RSA ones, in the message's order
    std::string_view dataPacket;           // header included
};

// Nothing when the bytes are not of that shape, when a session key packet
// for RSA is malformed, or when no session key packet is for RSA.
std::optional<EncryptedMessage> ParseEncryptedMessage(std::string_view binary);

struct SessionKey {
    uint8_t algorithm = 0;  // symmetric algorithm of the data packet
    SecretBytes key;
};

class RsaSecretKey {
public:
    // The secret key among `packets` (a key as exported: key packets, user ids,
    // signatures, in any order) whose key id is `keyId`: a version 4 secret key
    // or subkey packet for RSA (algorithm 1 or 2) of 1024 to 16384 bits, not
    // protected, with a correct checksum, whose numbers pass the checks above.
    // Nothing otherwise.
    static std::optional<RsaSecretKey> Find(std::string_view packets, const KeyId& keyId);

    RsaSecretKey(RsaSecretKey&& other) noexcept;
    RsaSecretKey& operator=(RsaSecretKey&& other) noexcept;
    RsaSecretKey(const RsaSecretKey&) = delete;
    RsaSecretKey& operator=(const RsaSecretKey&) = delete;
    ~RsaSecretKey();

    // The session key in `encryptedKey` (an RsaRecipient's): nothing when it
    // is not below the modulus, when the PKCS #1 v1.5 padding is wrong, or
    // when the algorithm, length or checksum of the session key is wrong.
    std::optional<SessionKey> Decrypt(std::string_view encryptedKey) const;

private:
    explicit RsaSecretKey(evp_pkey_st* key) : key_(key) {}
    evp_pkey_st* key_ = nullptr;
};

// A one-off password: 32 random hex digits. Nothing when the random
// generator fails.
std::optional<SecretBytes> OneOffPassword();

// A symmetric-key encrypted session key packet (version 4, AES-256, iterated
// and salted SHA-256 S2K of the smallest count: the password is random) that
// holds `sessionKey` under `password`. Nothing when the random generator or
// the cipher fails.
std::optional<SecretBytes> PasswordSessionKeyPacket(const SessionKey& sessionKey, std::string_view password);

}  // namespace netpgp::rsa
