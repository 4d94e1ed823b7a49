/*
 * Walks the packets at the front of a message, peeking at each tag before reading the header, and
 * stops at the first that is neither a session key packet nor a marker. Every session key packet
 * is counted, but only version 3 public-key ones are sorted further, into named or hidden
 * recipients.
 */
#include "session_key_packets.hpp"

#include "packet_reader.hpp"

#include <algorithm>

namespace netpgp::packets {
namespace {

constexpr uint8_t kRsa = 1;
constexpr uint8_t kRsaEncryptOnly = 2;

// The tag of the packet whose first byte is `first`, or -1 when that is no
// packet tag.
int TagOf(uint8_t first) {
    if (!(first & 0x80)) return -1;
    // New-format tags fill the low six bits, old-format ones bits 2 to 5: 0xc1 and 0x85 both give
    // 1.
    return (first & 0x40) ? first & 0x3f : (first >> 2) & 0x0f;
}

}  // namespace

std::optional<SessionKeyPackets> ReadSessionKeyPackets(std::string_view binary) {
    SessionKeyPackets found;
    Reader r(binary);
    while (!r.AtEnd()) {
        const size_t start = r.pos();
        const int tag = TagOf(static_cast<uint8_t>(binary[start]));
        // Leaving before ReadHeader lets a data packet of partial length end the walk normally
        // instead of failing it.
        if (tag != kPublicKeyEncryptedSessionKey && tag != kSymmetricKeyEncryptedSessionKey && tag != kMarker) break;
        std::optional<Header> h = ReadHeader(r);
        if (!h || h->partial) return std::nullopt;
        const size_t bodyStart = r.pos();
        std::string_view body = r.Take(h->length);
        if (!r.ok()) return std::nullopt;
        if (tag == kSymmetricKeyEncryptedSessionKey) {
            ++found.password;
        } else if (tag == kPublicKeyEncryptedSessionKey) {
            ++found.publicKey;
            // Version 3: the version, the key id, the algorithm, then its numbers.
            if (body.empty() || body[0] != 3) continue;
            KeyId id{};
            if (body.size() < 1 + id.size() + 1) return std::nullopt;
            std::copy_n(reinterpret_cast<const uint8_t*>(body.data()) + 1, id.size(), id.begin());
            if (id == KeyId{}) {
                // Relative to the whole message, past the version byte.
                found.hidden.push_back(bodyStart + 1);
                continue;
            }
            found.named.push_back(id);
            Reader numbers(body.substr(1 + id.size()));
            const uint8_t algorithm = numbers.Byte();
            std::string_view rsaKey;
            if (algorithm == kRsa || algorithm == kRsaEncryptOnly) rsaKey = numbers.Mpi();
            // Pushed even when empty, so that rsaKeys and named keep matching indexes.
            found.rsaKeys.push_back(numbers.AtEnd() ? rsaKey : std::string_view());
        }
    }
    return found;
}

}  // namespace netpgp::packets
