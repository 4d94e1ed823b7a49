#pragma once
// Reading a binary OpenPGP message through every layer that opens without a
// key. A compressed packet, at any depth, is expanded (ZIP, ZLIB, BZip2 or
// stored) and the packets it holds are read in turn; an encrypted data packet
// ends the reading of its layer, and the content of a literal data packet is
// data, not packets. What a reading counts is what librnp would read and
// check in the same layers, so a run bounds librnp's work by it before
// librnp sees the bytes: the signatures it would check and the session key
// packets it would keep, however deep they lie.
//
// Expansion is bounded while it happens: all compressed packets of one
// reading together may expand to `maxExpanded` bytes, and no further byte is
// produced past that, so a small packet that would expand without end costs
// no more than the bound. Works on bytes alone (zlib and libbz2, no librnp),
// so the unit tests and the fuzz target compile it. Nothing here throws for
// bad input or reads outside the bytes it is given.

#include <cstddef>
#include <string_view>

namespace netpgp::packets {

struct LayerLimits {
    // Bytes that all compressed packets of one reading may expand to, together.
    size_t maxExpanded = 0;
    // Compressed packets inside compressed packets, the outermost being 1.
    size_t maxDepth = 8;
    // The bytes are the start of a longer message: a packet cut off at their
    // end ends the reading (it is not counted) instead of being a fault.
    bool cutShort = false;
};

struct LayerCounts {
    size_t publicKey = 0;   // public-key encrypted session key packets (tag 1)
    size_t password = 0;    // symmetric-key encrypted session key packets (tag 3)
    size_t signatures = 0;  // signature packets (tag 2)
    size_t onePass = 0;     // one-pass signature packets (tag 4)
    size_t encrypted = 0;   // encrypted data packets (tags 9, 18, 20), not opened
    size_t compressed = 0;  // compressed packets expanded
};

enum class LayerFault {
    kNone,
    kMalformed,  // a packet cut short or without a header, data that does not expand
    kTooDeep,    // compressed packets nested deeper than maxDepth
    kTooLarge,   // the compressed packets expand past maxExpanded
};

struct LayerReading {
    LayerCounts counts;  // of everything read before a fault
    LayerFault fault = LayerFault::kNone;
};

LayerReading ReadLayers(std::string_view binary, const LayerLimits& limits);

}  // namespace netpgp::packets
