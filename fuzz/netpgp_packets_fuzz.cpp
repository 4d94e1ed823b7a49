// Fuzz target of the OpenPGP tool's own packet reading, which sees the bytes
// of every message the program opens before librnp does: the session key
// packets a decryption counts (session_key_packets), the layers of a message
// or signature that open without a key, compressed packets at any depth
// (packet_layers), the message shape and the secret key packets of the RSA
// session-key step (rsa_session_key), and the step itself on what they give.
//
// Input: two bytes that give the length of a key part, the key part (secret
// key packets as exported), then the message. Each secret key packet of the
// key part is looked up by its own key id, so that the key checks and the
// decryption of session keys are reached. The data packet a session key opens
// is decrypted here (AES) and its plaintext read through its layers as well,
// as librnp would read it: layers below the message's own, compressed or
// encrypted, are reached that way.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packet_layers.hpp"
#include "packet_reader.hpp"
#include "rsa_session_key.hpp"
#include "session_key_packets.hpp"

namespace {

using netpgp::packets::KeyId;

// The key id of a version 4 key packet body: the SHA-1 of 0x99, the length
// of its public part and the public part (RSA: version, time, algorithm, n, e).
bool KeyIdOfPacket(std::string_view body, KeyId& id) {
    netpgp::packets::Reader r(body);
    if (r.Byte() != 4) return false;
    r.Take(4);
    r.Byte();
    r.Mpi();
    r.Mpi();
    if (!r.ok() || r.pos() > 0xffff) return false;
    const std::string_view publicPart = body.substr(0, r.pos());
    const unsigned char prefix[3] = {0x99, static_cast<unsigned char>(publicPart.size() >> 8),
                                     static_cast<unsigned char>(publicPart.size())};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(md, prefix, sizeof prefix) == 1 &&
                    EVP_DigestUpdate(md, publicPart.data(), publicPart.size()) == 1 &&
                    EVP_DigestFinal_ex(md, digest, &length) == 1 && length == 20;
    EVP_MD_CTX_free(md);
    if (ok) std::copy_n(digest + 12, id.size(), id.begin());
    return ok;
}

// Expansion bound of the readings here: small, so that the bound is reached.
constexpr size_t kMaxExpanded = size_t{1} << 20;

// Reads `bytes` through its layers, whole and as the start of a longer
// message, and checks what the readings may not disagree on.
void ReadThroughLayers(std::string_view bytes) {
    using netpgp::packets::LayerFault;
    const auto whole = netpgp::packets::ReadLayers(bytes, {.maxExpanded = kMaxExpanded});
    const auto start = netpgp::packets::ReadLayers(bytes, {.maxExpanded = kMaxExpanded, .cutShort = true});
    // Bytes taken as the start of a longer message read no less than whole.
    if (whole.fault != LayerFault::kMalformed &&
        (start.counts.signatures != whole.counts.signatures || start.counts.publicKey != whole.counts.publicKey ||
         start.fault != whole.fault))
        __builtin_trap();
    // A smaller bound stops the reading earlier, never later.
    const auto smaller = netpgp::packets::ReadLayers(bytes, {.maxExpanded = kMaxExpanded / 64});
    if (smaller.counts.signatures > whole.counts.signatures || smaller.counts.onePass > whole.counts.onePass ||
        smaller.counts.publicKey > whole.counts.publicKey || smaller.counts.compressed > whole.counts.compressed)
        __builtin_trap();
    if (whole.fault == LayerFault::kNone && smaller.fault == LayerFault::kNone &&
        smaller.counts.signatures != whole.counts.signatures)
        __builtin_trap();
}

// The packets inside an integrity-protected data packet (version 1, AES) under
// `sessionKey`, as librnp decrypts them: without the random prefix and the
// modification detection code. Empty when the packet is not of that shape.
std::string Plaintext(std::string_view dataPacket, const netpgp::rsa::SessionKey& sessionKey) {
    netpgp::packets::Reader r(dataPacket);
    auto h = netpgp::packets::ReadHeader(r);
    if (!h) return {};
    std::string body(r.Take(h->length));
    for (bool partial = h->partial; r.ok() && partial;) {
        size_t length = 0;
        if (!netpgp::packets::ReadNewLength(r, length, partial)) break;
        body.append(r.Take(length));
    }
    const EVP_CIPHER* cipher = sessionKey.algorithm == 7   ? EVP_aes_128_cfb128()
                               : sessionKey.algorithm == 8 ? EVP_aes_192_cfb128()
                               : sessionKey.algorithm == 9 ? EVP_aes_256_cfb128()
                                                           : nullptr;
    if (!r.ok() || !cipher || body.size() < 1 + 18 + 22 || body[0] != 1) return {};
    std::string plain(body.size() - 1, '\0');
    const unsigned char iv[16] = {};
    int written = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, sessionKey.key.data(), iv) == 1 &&
                    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &written,
                                      reinterpret_cast<const unsigned char*>(body.data() + 1),
                                      static_cast<int>(body.size() - 1)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    return plain.substr(18, plain.size() - 18 - 22);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t keyLength = size >= 2 ? (size_t{data[0]} << 8 | data[1]) : 0;
    const std::string_view rest = input.substr(std::min<size_t>(size, 2));
    const std::string_view keys = rest.substr(0, std::min(keyLength, rest.size()));
    const std::string_view message = rest.substr(keys.size());

    // Every hidden recipient's offset points at a zero key id in the message,
    // and each named one has its RSA session key, if any, inside the message.
    if (auto packets = netpgp::packets::ReadSessionKeyPackets(message)) {
        for (size_t at : packets->hidden)
            if (at + 8 > message.size() || message.substr(at, 8) != std::string_view("\0\0\0\0\0\0\0\0", 8))
                __builtin_trap();
        if (packets->rsaKeys.size() != packets->named.size()) __builtin_trap();
        for (std::string_view key : packets->rsaKeys)
            if (!key.empty() &&
                (key.data() < message.data() || key.data() + key.size() > message.data() + message.size()))
                __builtin_trap();
    }
    ReadThroughLayers(message);
    auto parsed = netpgp::rsa::ParseEncryptedMessage(message);
    if (parsed) {
        // The views point into the message.
        const char* begin = message.data();
        const char* end = begin + message.size();
        if (parsed->dataPacket.data() < begin || parsed->dataPacket.data() + parsed->dataPacket.size() != end)
            __builtin_trap();
        for (const auto& r : parsed->recipients)
            if (r.encryptedKey.data() < begin || r.encryptedKey.data() + r.encryptedKey.size() > end) __builtin_trap();
    }

    netpgp::packets::Reader r(keys);
    for (int tried = 0; tried < 4 && !r.AtEnd();) {
        auto h = netpgp::packets::ReadHeader(r);
        if (!h || h->partial) break;
        const std::string_view body = r.Take(h->length);
        if (!r.ok()) break;
        if (h->tag != 5 && h->tag != 7) continue;
        ++tried;
        KeyId id{};
        if (!KeyIdOfPacket(body, id)) continue;
        auto key = netpgp::rsa::RsaSecretKey::Find(keys, id);
        if (!key || !parsed) continue;
        for (const auto& recipient : parsed->recipients) {
            auto sessionKey = key->Decrypt(recipient.encryptedKey);
            if (!sessionKey) continue;
            ReadThroughLayers(Plaintext(parsed->dataPacket, *sessionKey));
            auto password = netpgp::rsa::OneOffPassword();
            if (password) (void)netpgp::rsa::PasswordSessionKeyPacket(*sessionKey, password->view());
        }
    }
    return 0;
}
