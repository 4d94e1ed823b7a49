// Fuzz target of the OpenPGP tool's own packet reading, which sees the bytes
// of every message the program opens before librnp does: the session key
// packets a decryption counts (session_key_packets), the message shape and
// the secret key packets of the RSA session-key step (rsa_session_key), and
// the step itself on what they give.
//
// Input: two bytes that give the length of a key part, the key part (secret
// key packets as exported), then the message. Each secret key packet of the
// key part is looked up by its own key id, so that the key checks and the
// decryption of session keys are reached.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t keyLength = size >= 2 ? (size_t{data[0]} << 8 | data[1]) : 0;
    const std::string_view rest = input.substr(std::min<size_t>(size, 2));
    const std::string_view keys = rest.substr(0, std::min(keyLength, rest.size()));
    const std::string_view message = rest.substr(keys.size());

    // Every hidden recipient's offset points at a zero key id in the message.
    if (auto packets = netpgp::packets::ReadSessionKeyPackets(message)) {
        for (size_t at : packets->hidden)
            if (at + 8 > message.size() || message.substr(at, 8) != std::string_view("\0\0\0\0\0\0\0\0", 8))
                __builtin_trap();
    }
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
            auto password = netpgp::rsa::OneOffPassword();
            if (password) (void)netpgp::rsa::PasswordSessionKeyPacket(*sessionKey, password->view());
        }
    }
    return 0;
}
