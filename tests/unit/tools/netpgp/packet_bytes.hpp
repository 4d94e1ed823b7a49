#pragma once
// OpenPGP packets built byte by byte for the tests of the tool's own packet
// parsers: big-endian numbers and packet headers of both formats.
#include <cstddef>
#include <cstdint>
#include <string>

namespace packet_bytes {

using Bytes = std::string;

// `value` in `bytes` bytes, most significant first.
inline Bytes Be(uint64_t value, int bytes) {
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// A new-format packet with a five-byte length.
inline Bytes Packet(int tag, const Bytes& body) {
    return Bytes{static_cast<char>(0xc0 | tag), static_cast<char>(0xff)} + Be(body.size(), 4) + body;
}

// An old-format packet with a two-byte length.
inline Bytes OldPacket(int tag, const Bytes& body) {
    return Bytes{static_cast<char>(0x80 | (tag << 2) | 1)} + Be(body.size(), 2) + body;
}

// A new-format packet whose body comes in partial chunks of 512 bytes and a
// last chunk of the rest.
inline Bytes PartialPacket(int tag, const Bytes& body) {
    Bytes out{static_cast<char>(0xc0 | tag)};
    size_t at = 0;
    for (; body.size() - at > 512; at += 512) out += static_cast<char>(0xe9) + body.substr(at, 512);
    return out + static_cast<char>(0xff) + Be(body.size() - at, 4) + body.substr(at);
}

}  // namespace packet_bytes
