#include "packet_layers.hpp"

#include "packet_reader.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace netpgp::packets {
namespace {

constexpr uint8_t kStored = 0;
constexpr uint8_t kZip = 1;
constexpr uint8_t kZlib = 2;
constexpr uint8_t kBzip2 = 3;

// Bytes produced by one call of a decompressor.
constexpr size_t kExpansionStep = 64 * 1024;

class LayerWalker {
public:
    explicit LayerWalker(const LayerLimits& limits) : limits_(limits) {}

    LayerReading Read(std::string_view binary) {
        Walk(binary, 0, limits_.cutShort);
        return reading_;
    }

private:
    // Reads the packets of one layer; false once a fault ends the reading.
    bool Walk(std::string_view bytes, size_t depth, bool cutShort) {
        Reader r(bytes);
        while (!r.AtEnd()) {
            const uint8_t first = static_cast<uint8_t>(bytes[r.pos()]);
            if (!(first & 0x80)) return Fail(LayerFault::kMalformed);
            int tag = 0;
            std::string_view body;
            std::string joined;  // the body of a packet in partial chunks
            if (!(first & 0x40) && (first & 0x03) == 3) {
                // An old-format packet of indeterminate length runs to the end of its layer.
                r.Byte();
                tag = (first >> 2) & 0x0f;
                body = r.Take(bytes.size() - r.pos());
            } else {
                std::optional<Header> h = ReadHeader(r);
                if (!h) return cutShort && !r.ok() ? true : Fail(LayerFault::kMalformed);
                tag = h->tag;
                body = r.Take(h->length);
                if (h->partial) {
                    // Only a compressed packet's body is read as a whole; of any
                    // other the chunks are passed over.
                    if (tag == kCompressed) joined.assign(body);
                    bool partial = true;
                    while (r.ok() && partial) {
                        size_t length = 0;
                        if (!ReadNewLength(r, length, partial)) break;
                        std::string_view chunk = r.Take(length);
                        if (tag == kCompressed && r.ok()) joined.append(chunk);
                    }
                    body = joined;
                }
                if (!r.ok()) return cutShort ? true : Fail(LayerFault::kMalformed);
            }
            switch (tag) {
            case kPublicKeyEncryptedSessionKey: ++reading_.counts.publicKey; break;
            case kSymmetricKeyEncryptedSessionKey: ++reading_.counts.password; break;
            case kSignature: ++reading_.counts.signatures; break;
            case kOnePassSignature: ++reading_.counts.onePass; break;
            case kSymmetricallyEncryptedData:
            case kIntegrityProtectedData:
            case kAeadEncryptedData: ++reading_.counts.encrypted; break;
            case kCompressed:
                if (!Descend(body, depth + 1)) return false;
                break;
            default: break;  // literal data, marker and other packets hold no packets
            }
        }
        return true;
    }

    bool Descend(std::string_view body, size_t depth) {
        if (depth > limits_.maxDepth) return Fail(LayerFault::kTooDeep);
        if (body.empty()) return Fail(LayerFault::kMalformed);
        ++reading_.counts.compressed;
        std::string expanded;
        bool damaged = false;
        if (!Expand(static_cast<uint8_t>(body[0]), body.substr(1), expanded, damaged)) return false;
        // What came out before damage is what librnp reads too.
        if (!Walk(expanded, depth, false)) return false;
        return damaged ? Fail(LayerFault::kMalformed) : true;
    }

    // Makes room for the next bytes of an expansion at the end of `out`:
    // `room` of them, within the bound. False (a fault) when none is left.
    bool Room(std::string& out, size_t& room) {
        const size_t left = limits_.maxExpanded - expanded_;
        if (left == 0) return Fail(LayerFault::kTooLarge);
        room = std::min(kExpansionStep, left);
        out.resize(out.size() + room);
        return true;
    }
    // Gives back what of the room was not filled.
    void Used(std::string& out, size_t room, size_t unused) {
        out.resize(out.size() - unused);
        expanded_ += room - unused;
    }

    // Expands `data` into `out` until the stream ends or the data runs out;
    // `damaged` when the decompressor found an error first. False (a fault)
    // past the bound or for an unknown algorithm.
    bool Expand(uint8_t algorithm, std::string_view data, std::string& out, bool& damaged) {
        switch (algorithm) {
        case kStored:
            if (data.size() > limits_.maxExpanded - expanded_) return Fail(LayerFault::kTooLarge);
            expanded_ += data.size();
            out.assign(data);
            return true;
        case kZip: return Inflate(data, -MAX_WBITS, out, damaged);
        case kZlib: return Inflate(data, MAX_WBITS, out, damaged);
        case kBzip2: return Bunzip(data, out, damaged);
        default: return Fail(LayerFault::kMalformed);
        }
    }

    bool Inflate(std::string_view data, int windowBits, std::string& out, bool& damaged) {
        z_stream z{};
        if (inflateInit2(&z, windowBits) != Z_OK) return Fail(LayerFault::kMalformed);
        struct End {
            z_stream& z;
            ~End() { inflateEnd(&z); }
        } end{z};
        size_t offered = 0;
        for (;;) {
            if (z.avail_in == 0 && offered < data.size()) {
                const size_t n = std::min<size_t>(data.size() - offered, UINT_MAX);
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offered));
                z.avail_in = static_cast<uInt>(n);
                offered += n;
            }
            size_t room = 0;
            if (!Room(out, room)) return false;
            z.next_out = reinterpret_cast<Bytef*>(out.data() + out.size() - room);
            z.avail_out = static_cast<uInt>(room);
            const int rc = inflate(&z, Z_NO_FLUSH);
            Used(out, room, z.avail_out);
            if (rc == Z_STREAM_END) return true;
            if (rc == Z_BUF_ERROR && z.avail_in == 0 && offered == data.size()) return true;  // the data ran out
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                damaged = true;
                return true;
            }
        }
    }

    bool Bunzip(std::string_view data, std::string& out, bool& damaged) {
        bz_stream b{};
        if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return Fail(LayerFault::kMalformed);
        struct End {
            bz_stream& b;
            ~End() { BZ2_bzDecompressEnd(&b); }
        } end{b};
        size_t offered = 0;
        for (;;) {
            if (b.avail_in == 0 && offered < data.size()) {
                const size_t n = std::min<size_t>(data.size() - offered, UINT_MAX);
                b.next_in = const_cast<char*>(data.data() + offered);
                b.avail_in = static_cast<unsigned>(n);
                offered += n;
            }
            size_t room = 0;
            if (!Room(out, room)) return false;
            b.next_out = out.data() + out.size() - room;
            b.avail_out = static_cast<unsigned>(room);
            const int rc = BZ2_bzDecompress(&b);
            const size_t produced = room - b.avail_out;
            Used(out, room, b.avail_out);
            if (rc == BZ_STREAM_END) return true;
            if (rc != BZ_OK) {
                damaged = true;
                return true;
            }
            if (produced == 0 && b.avail_in == 0 && offered == data.size()) return true;  // the data ran out
        }
    }

    bool Fail(LayerFault fault) {
        reading_.fault = fault;
        return false;
    }

    const LayerLimits& limits_;
    size_t expanded_ = 0;
    LayerReading reading_;
};

}  // namespace

LayerReading ReadLayers(std::string_view binary, const LayerLimits& limits) { return LayerWalker(limits).Read(binary); }

}  // namespace netpgp::packets
