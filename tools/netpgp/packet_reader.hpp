#pragma once
// Reading OpenPGP packets (RFC 4880, 4.2) from bytes: the reader that every
// parser of the tool's own uses on attacker-controlled input. Nothing here
// reads outside the view it is given or throws for bad input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace netpgp::packets {

// The packet tags the tool's own parsers look for (RFC 4880, 4.3).
inline constexpr int kPublicKeyEncryptedSessionKey = 1;
inline constexpr int kSignature = 2;
inline constexpr int kSymmetricKeyEncryptedSessionKey = 3;
inline constexpr int kOnePassSignature = 4;
inline constexpr int kSecretKey = 5;
inline constexpr int kSecretSubkey = 7;
inline constexpr int kCompressed = 8;
inline constexpr int kSymmetricallyEncryptedData = 9;
inline constexpr int kMarker = 10;
inline constexpr int kIntegrityProtectedData = 18;
inline constexpr int kAeadEncryptedData = 20;

// Reads bytes from the front of a view. A read past the end yields zeros and
// marks the reader failed; every caller checks ok() before it trusts a value.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool ok() const { return ok_; }
    bool AtEnd() const { return ok_ && pos_ == data_.size(); }
    size_t pos() const { return pos_; }

    uint8_t Byte() {
        if (!ok_ || pos_ >= data_.size()) {
            ok_ = false;
            return 0;
        }
        return static_cast<uint8_t>(data_[pos_++]);
    }
    uint32_t Number(int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value = (value << 8) | Byte();
        return value;
    }
    std::string_view Take(size_t count) {
        if (!ok_ || count > data_.size() - pos_) {
            ok_ = false;
            return {};
        }
        std::string_view part = data_.substr(pos_, count);
        pos_ += count;
        return part;
    }
    // The value of a multiprecision integer: a two-byte bit count, then as many
    // bytes as that count needs.
    std::string_view Mpi() {
        const uint32_t bits = Number(2);
        return Take((bits + 7) / 8);
    }

private:
    std::string_view data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The body length of a new-format packet header (or of a partial body's next
// chunk). A partial length gives the chunk's size and sets `partial`.
inline bool ReadNewLength(Reader& r, size_t& length, bool& partial) {
    partial = false;
    const uint8_t first = r.Byte();
    if (first < 192) {
        length = first;
    } else if (first < 224) {
        length = (size_t{first} - 192) * 256 + r.Byte() + 192;
    } else if (first == 255) {
        length = r.Number(4);
    } else {
        length = size_t{1} << (first & 0x1f);
        partial = true;
    }
    return r.ok();
}

struct Header {
    int tag = 0;
    size_t length = 0;  // of the body, or of its first chunk when partial
    bool partial = false;
};

// A packet header, old or new format. Nothing when it is cut short, is not
// a header, or has an old format's indeterminate length.
inline std::optional<Header> ReadHeader(Reader& r) {
    const uint8_t first = r.Byte();
    if (!r.ok() || !(first & 0x80)) return std::nullopt;
    Header h;
    if (first & 0x40) {
        h.tag = first & 0x3f;
        if (!ReadNewLength(r, h.length, h.partial)) return std::nullopt;
        return h;
    }
    h.tag = (first >> 2) & 0x0f;
    switch (first & 0x03) {
    case 0: h.length = r.Byte(); break;
    case 1: h.length = r.Number(2); break;
    case 2: h.length = r.Number(4); break;
    default: return std::nullopt;
    }
    if (!r.ok()) return std::nullopt;
    return h;
}

}  // namespace netpgp::packets
