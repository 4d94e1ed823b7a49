// The OpenPGP tool's reading of a message through every layer that opens
// without a key, on messages built here: what it counts in compressed packets
// at any depth, what it does not read (encrypted data, literal data), and the
// bounds on depth and on what the compressed packets expand to.
#include "packet_layers.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "packet_bytes.hpp"

namespace packet_layers_test {

using netpgp::packets::LayerFault;
using netpgp::packets::LayerLimits;
using netpgp::packets::ReadLayers;
using packet_bytes::Be;
using packet_bytes::Bytes;
using packet_bytes::Packet;
using packet_bytes::PartialPacket;

// The sign of `windowBits` picks the wrapping: 15 writes a zlib header and an Adler-32 trailer,
// -15 writes bare deflate data. OpenPGP's ZLIB packets hold the first form, its ZIP packets the
// second.
Bytes Deflate(const Bytes& data, int windowBits) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream to know its settings. With that much room, one
    // call with Z_FINISH completes the stream, and total_out then gives the real size.
    Bytes out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes Bzip2(const Bytes& data) {
    // The bzip2 library asks for an output buffer one percent larger than the input plus 600
    // bytes, so that even data that does not compress fits.
    Bytes out(data.size() + data.size() / 100 + 600, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// The first byte in the body of a compressed packet (tag 8) names the algorithm: 0 stored, 1 ZIP,
// 2 ZLIB, 3 BZip2. The braces matter: Bytes{0} is a string of one zero byte.
Bytes Stored(const Bytes& packets) { return Packet(8, Bytes{0} + packets); }
Bytes Zip(const Bytes& packets) { return Packet(8, Bytes{1} + Deflate(packets, -15)); }
Bytes Zlib(const Bytes& packets) { return Packet(8, Bytes{2} + Deflate(packets, 15)); }
Bytes Bz(const Bytes& packets) { return Packet(8, Bytes{3} + Bzip2(packets)); }

Bytes Times(const Bytes& packet, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) out += packet;
    return out;
}

// Bytes that do not compress.
Bytes Noise(size_t size) {
    Bytes out(size, '\0');
    // A xorshift generator with a fixed start gives the same bytes in every run. The start must
    // not be 0, since the shifts and XORs would then yield zeros forever.
    uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Six header bytes, four fixed bytes and 280 of noise make 290 bytes, the unit for the size sums
// below.
const Bytes kSignature = Packet(2, Bytes{4, 0, 1, 8} + Noise(280));
const Bytes kOnePass = Packet(4, Bytes{3, 0, 8, 1} + Bytes(8, 'i') + Bytes{1});
// The letter 'x' is 0x78, whose top bit is clear, so 256 of them make a number of 255 * 8 + 7 =
// 2047 bits.
const Bytes kPublicKey = Packet(1, Bytes{3} + Bytes(8, 'k') + Bytes{1} + Be(2047, 2) + Bytes(256, 'x'));
const Bytes kPassword = Packet(3, Bytes{4, 9, 3, 8} + Bytes(8, 's') + Bytes{0});
const Bytes kData = Packet(18, Bytes{1} + Bytes(200, 'c'));
// Data whose bytes would read as signature packets.
const Bytes kDataOfSignatures = Packet(18, Bytes{1} + Times(kSignature, 3));
// The content follows six bytes: the format 'b', an empty file name and a four-byte date of zero.
// With the packet header, a literal packet is 12 bytes longer than its content.
Bytes Literal(const Bytes& content) { return Packet(11, Bytes{'b', 0, 0, 0, 0, 0} + content); }

constexpr size_t kMiB = size_t{1} << 20;

TEST(PacketLayersTest, CountsWhatEveryLayerHoldsThatOpensWithoutAKey) {
    struct Case {
        const char* name;
        Bytes message;
        size_t signatures = 0, onePass = 0, publicKey = 0, password = 0, encrypted = 0, compressed = 0;
    };
    // The four signatures inside the literal data must stay uncounted, so this message is expected
    // to give one one-pass packet and one signature.
    const Bytes signedMessage = kOnePass + Literal(Times(kSignature, 4)) + kSignature;
    // The numbers follow the field order of Case. Three packets deep, the signatures add up across
    // the layers: 1 + 1 + 5 = 7. In the old-format case the header byte is 0xa3, whose length type
    // 3 means that the body runs to the end of the input, so no length follows and the next byte,
    // 2, is already the algorithm.
    const Case cases[] = {
        {"session key packets and their data", kPublicKey + kPassword + kPublicKey + kData, 0, 0, 2, 1, 1},
        {"signatures in a stored packet", Stored(Times(kSignature, 3)), 3, 0, 0, 0, 0, 1},
        {"signatures in a ZIP packet", Zip(Times(kSignature, 16000)), 16000, 0, 0, 0, 0, 1},
        {"signatures in a ZLIB packet", Zlib(Times(kSignature, 16000)), 16000, 0, 0, 0, 0, 1},
        {"signatures in a BZip2 packet", Bz(Times(kSignature, 16000)), 16000, 0, 0, 0, 0, 1},
        {"a one-pass signed message, its literal data unread", Zlib(signedMessage), 1, 1, 0, 0, 0, 1},
        {"three compressed packets deep", Zlib(kSignature + Bz(kSignature + Zip(Times(kSignature, 5)))), 7, 0, 0, 0, 0,
         3},
        {"session key packets in a compressed packet", Zlib(Times(kPublicKey, 2000) + kData), 0, 0, 2000, 0, 1, 1},
        {"compressed packets side by side", Zlib(kSignature) + Bz(kSignature) + kSignature, 3, 0, 0, 0, 0, 2},
        {"the content of encrypted data is not read", kPublicKey + kDataOfSignatures, 0, 0, 1, 0, 1},
        {"a compressed packet in partial chunks", PartialPacket(8, Bytes{2} + Deflate(Times(kSignature, 50), 15)), 50,
         0, 0, 0, 0, 1},
        {"a data packet in partial chunks", kPublicKey + PartialPacket(18, Bytes{1} + Bytes(3000, 'c')), 0, 0, 1, 0, 1},
        {"an old-format compressed packet of indeterminate length",
         Bytes{static_cast<char>(0x80 | (8 << 2) | 3), 2} + Deflate(Times(kSignature, 9), 15), 9, 0, 0, 0, 0, 1},
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        // The largest cases expand to 16000 * 290 = 4,640,000 bytes, far below 64 MiB, so the
        // bound plays no part in these counts.
        const auto read = ReadLayers(c.message, {.maxExpanded = 64 * kMiB});
        EXPECT_EQ(read.fault, LayerFault::kNone) << c.name;
        EXPECT_EQ(read.counts.signatures, c.signatures) << c.name;
        EXPECT_EQ(read.counts.onePass, c.onePass) << c.name;
        EXPECT_EQ(read.counts.publicKey, c.publicKey) << c.name;
        EXPECT_EQ(read.counts.password, c.password) << c.name;
        EXPECT_EQ(read.counts.encrypted, c.encrypted) << c.name;
        EXPECT_EQ(read.counts.compressed, c.compressed) << c.name;
    }
}

// A compressed packet that expands without end costs the bound and no more:
// the reading stops there, and says so.
Bytes Nested(int depth) {
    // Depth 0 is the bare signature, and each round wraps one more ZLIB packet around it. The
    // signature can be counted only once every layer has been opened.
    Bytes message = kSignature;
    for (int i = 0; i < depth; ++i) message = Zlib(message);
    return message;
}

TEST(PacketLayersTest, StopsAtTheBoundsOfDepthAndExpansion) {
    const Bytes zeros(8 * kMiB, '\0');  // compresses to some 50 bytes (BZip2) or 8 KB (ZLIB)
    struct Case {
        const char* name;
        Bytes message;
        LayerLimits limits;
        LayerFault fault;
        size_t signatures = 0;  // counted before the reading stopped
    };
    // Each compressed packet's expanded bytes count towards one shared total, stored ones
    // included. Two literal halves of 524,288 + 12 bytes give 1,048,600, just past the 1,048,576
    // allowed, so the signature in the third packet is not reached. Nested, the same 3/4 MiB
    // counts once for the outer and once for the inner packet, which passes the bound though
    // neither does alone. The last case stays inside: 1,047,588 + 290 = 1,047,878.
    const Case cases[] = {
        {"eight compressed packets deep", Nested(8), {.maxExpanded = kMiB}, LayerFault::kNone, 1},
        {"nine compressed packets deep", Nested(9), {.maxExpanded = kMiB}, LayerFault::kTooDeep},
        {"a BZip2 packet of zeros", Bz(Literal(zeros)), {.maxExpanded = kMiB}, LayerFault::kTooLarge},
        {"a ZLIB packet of zeros", kSignature + Zlib(Literal(zeros)), {.maxExpanded = kMiB}, LayerFault::kTooLarge, 1},
        {"a stored packet past the bound",
         Stored(Literal(Bytes(kMiB, 'l'))),
         {.maxExpanded = kMiB},
         LayerFault::kTooLarge},
        {"the bound holds for all compressed packets together",
         Zlib(Literal(Bytes(kMiB / 2, 'l'))) + Zlib(Literal(Bytes(kMiB / 2, 'l'))) + Zlib(kSignature),
         {.maxExpanded = kMiB},
         LayerFault::kTooLarge},
        {"and inside each other",
         Zlib(Stored(Literal(Bytes(kMiB * 3 / 4, 'l')))),
         {.maxExpanded = kMiB},
         LayerFault::kTooLarge},
        {"just within the bound",
         Zlib(Literal(Bytes(kMiB - 1000, 'l'))) + Zlib(kSignature),
         {.maxExpanded = kMiB},
         LayerFault::kNone,
         1},
    };
    for (const Case& c : cases) {
        // The counts are compared after a fault too: what was read before the stop stays in the
        // result.
        const auto read = ReadLayers(c.message, c.limits);
        EXPECT_EQ(read.fault, c.fault) << c.name;
        EXPECT_EQ(read.counts.signatures, c.signatures) << c.name;
    }
}

TEST(PacketLayersTest, SaysWhereTheBytesAreNoMessage) {
    const Bytes signatures = Times(kSignature, 5);
    // Its check value damaged: everything expands and is read first.
    Bytes damaged = Deflate(signatures, 15);
    // The last byte of a ZLIB stream belongs to its Adler-32 value, so the compressed data ahead
    // of it is still intact.
    damaged.back() ^= 0x55;
    struct Case {
        const char* name;
        Bytes message;
        // Tells the reader that the bytes are just the start of a longer message.
        bool cutShort;
        LayerFault fault;
        size_t signatures = 0;  // counted before the fault
    };
    // The same 40 bytes of a second signature are malformed in a whole message and accepted with
    // cutShort. That allowance covers the outer bytes, not a packet's content: the compressed
    // packet holding 40 bytes of data is complete by its own length, so its broken stream is a
    // fault even with cutShort set. Text fails at its first byte, as '-' (0x2d) and 'p' (0x70)
    // lack the top bit that every packet header has.
    const Case cases[] = {
        {"not a packet", "-----BEGIN PGP MESSAGE-----", false, LayerFault::kMalformed},
        {"cut inside a packet", kSignature + kSignature.substr(0, 40), false, LayerFault::kMalformed, 1},
        {"cut inside a header", kSignature + kSignature.substr(0, 3), false, LayerFault::kMalformed, 1},
        {"cut, the start of a longer message", kSignature + kSignature.substr(0, 40), true, LayerFault::kNone, 1},
        {"cut inside a compressed packet, the start of a longer message", kSignature + Zlib(signatures).substr(0, 30),
         true, LayerFault::kNone, 1},
        {"compressed data cut short inside a signature", Packet(8, Bytes{2} + Deflate(signatures, 15).substr(0, 40)),
         true, LayerFault::kMalformed},
        {"damaged compressed data", Packet(8, Bytes{2} + damaged), false, LayerFault::kMalformed, 5},
        {"damaged BZip2 data", Packet(8, Bytes{3} + Bzip2(signatures).replace(20, 4, "xxxx")), false,
         LayerFault::kMalformed},
        {"an unknown compression algorithm", Packet(8, Bytes{110} + signatures), false, LayerFault::kMalformed},
        {"a compressed packet without an algorithm", Packet(8, ""), false, LayerFault::kMalformed},
        {"a packet without a header in a compressed packet", Zlib(kSignature + "plain text"), false,
         LayerFault::kMalformed, 1},
    };
    for (const Case& c : cases) {
        const auto read = ReadLayers(c.message, {.maxExpanded = kMiB, .cutShort = c.cutShort});
        EXPECT_EQ(read.fault, c.fault) << c.name;
        EXPECT_EQ(read.counts.signatures, c.signatures) << c.name;
    }
}

}  // namespace packet_layers_test
