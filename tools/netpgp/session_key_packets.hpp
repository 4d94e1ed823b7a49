#pragma once
// The session key packets that open a binary OpenPGP message, read before any
// key is tried: how many there are, which keys they name and where the key
// ids of the hidden recipients lie. A decryption bounds its work by them
// before librnp or the RSA step sees the message.
//
// Works on bytes alone (no librnp), so the unit tests and the fuzz target
// compile it. Nothing here throws for bad input or reads outside the bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace netpgp::packets {

using KeyId = std::array<uint8_t, 8>;

struct SessionKeyPackets {
    size_t publicKey = 0;  // public-key encrypted session key packets (tag 1)
    size_t password = 0;   // symmetric-key encrypted session key packets (tag 3)
    // The key ids the version 3 public-key packets name, in the message's
    // order, repeats kept; the wildcard (all zero) is not among them.
    std::vector<KeyId> named;
    // For each of `named`, the encrypted session key of a packet for RSA
    // (algorithm 1 or 2): the value of its one MPI, big-endian. Empty for a
    // packet of another algorithm or one whose MPI is malformed.
    std::vector<std::string_view> rsaKeys;
    // The offset in the bytes of each wildcard key id (a hidden recipient,
    // gpg --throw-keyids), in the message's order.
    std::vector<size_t> hidden;
};

// The session key packets (and marker packets) from the start of `binary` up
// to the first packet of another kind, or to the end. Bytes that do not start
// with such a packet give none (an empty result). Nothing when one of them is
// cut short, has a partial or indeterminate length, or is a public-key packet
// of version 3 too short to hold its key id and algorithm.
std::optional<SessionKeyPackets> ReadSessionKeyPackets(std::string_view binary);

}  // namespace netpgp::packets
