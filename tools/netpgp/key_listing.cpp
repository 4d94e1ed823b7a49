/*
 * Looks keys up through librnp and renders them as listing text. Upper-case fingerprints tie the
 * two halves together: PrimaryFingerprints hands them out, ByFingerprint turns one back into a
 * handle, and KeyBlock prints that key with its user ids and subkeys. Return codes of librnp do
 * not become exceptions here: a lookup that finds nothing gives an empty handle, which the caller
 * has to test before use, and a failed yes-or-no query in HasSecret or IsProtected counts as no.
 */
#include "key_listing.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

namespace netpgp {
namespace {

std::string Upper(std::string s) {
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char above 0x7F can have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// True for an empty text as well; FindPrimary turns that away by its length.
bool IsHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool Allows(rnp_key_handle_t key, const char* usage) {
    bool yes = false;
    return rnp_key_allows_usage(key, usage, &yes) == RNP_SUCCESS && yes;
}

std::string Usage(rnp_key_handle_t key, const std::string& alg) {
    // RSA keys get this label whatever their usage flags say: a primary made by GenerateKey with
    // only sign and certify is still listed as "Encrypt or Sign". The flags decide for other
    // algorithms.
    if (alg == "RSA") return "Encrypt or Sign";
    bool sign = Allows(key, "sign") || Allows(key, "certify");
    bool encrypt = Allows(key, "encrypt");
    if (sign && encrypt) return "Encrypt or Sign";
    if (sign) return "Sign";
    if (encrypt) return "Encrypt";
    return Allows(key, "authenticate") ? "Authenticate" : "None";
}

std::string KeyLine(rnp_key_handle_t key, const char* tag) {
    RnpString alg;
    rnp_key_get_alg(key, alg.out());
    uint32_t bits = 0, created = 0;
    rnp_key_get_bits(key, &bits);
    rnp_key_get_creation(key, &created);
    std::string a = alg.str();
    return std::string(tag) + "   " + std::to_string(bits) + "/" + a + " (" + Usage(key, a) + ") " + KeyId(key) + " " +
           UtcDate(created) + "\n" + "Key fingerprint: " + Fingerprint(key) + "\n";
}

// A user id comes from whoever made the key: a line feed in it must not start
// a line of its own (a forged "Key fingerprint:" line), so every control
// character is printed as \xHH.
std::string Printable(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // A line feed (0x0A) has high half 0 and low half 10, so it prints as \x0A. Bytes from
        // 0x80 up pass unchanged, which keeps UTF-8 names readable.
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string FormatTime(uint32_t time, const char* format) {
    std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The longer format in use, date and time, needs 19 characters plus the terminator. strftime
    // returns the length without the terminator, so exactly the text is copied.
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string Fingerprint(rnp_key_handle_t key) {
    RnpString fpr;
    rnp_key_get_fprint(key, fpr.out());
    return Upper(fpr.str());
}

std::string KeyId(rnp_key_handle_t key) {
    std::string fpr = Fingerprint(key);
    // The key id is the tail of the fingerprint: of 40 digits, those from index 24 on. Only a
    // fingerprint shorter than 16 digits makes librnp supply the id.
    if (fpr.size() >= 16) return fpr.substr(fpr.size() - 16);
    RnpString id;
    rnp_key_get_keyid(key, id.out());
    return Upper(id.str());
}

Key ByFingerprint(rnp_ffi_t ffi, const std::string& fingerprint) {
    Key key;
    rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), key.out());
    return key;
}

Key PrimaryOf(rnp_ffi_t ffi, rnp_key_handle_t key) {
    // Starts as true, so a key whose role cannot be read is treated as its own primary.
    // PrimaryFingerprints starts from false and leaves such a key out.
    bool primary = true;
    rnp_key_is_primary(key, &primary);
    // Looked up anew so that the result is a handle of its own, apart from the one the caller
    // passed in.
    if (primary) return ByFingerprint(ffi, Fingerprint(key));
    RnpString fpr;
    if (rnp_key_get_primary_fprint(key, fpr.out()) != RNP_SUCCESS || fpr.str().empty()) return {};
    return ByFingerprint(ffi, fpr.str());
}

Key FindPrimary(rnp_ffi_t ffi, const std::string& id) {
    if (!IsHex(id)) return {};
    Key key;
    // Only full ids are searched, 16 digits as key id and 40 as fingerprint. A short id of 8
    // digits gives an empty handle, and so does a "0x" prefix, since x is no hex digit.
    if (id.size() == 16) rnp_locate_key(ffi, "keyid", id.c_str(), key.out());
    else if (id.size() == 40) rnp_locate_key(ffi, "fingerprint", id.c_str(), key.out());
    if (!key) return {};
    return PrimaryOf(ffi, key.get());
}

std::vector<std::string> PrimaryFingerprints(rnp_ffi_t ffi) {
    std::vector<std::string> result;
    std::set<std::string> seen;
    IdentifierIterator it;
    if (rnp_identifier_iterator_create(ffi, it.out(), "fingerprint") != RNP_SUCCESS) return result;
    const char* fpr = nullptr;
    while (rnp_identifier_iterator_next(it.get(), &fpr) == RNP_SUCCESS && fpr) {
        std::string f = Upper(fpr);
        // Upper-casing comes before this test, so a fingerprint met twice is listed once even if
        // its letter case differs. The order is that of the first meeting.
        if (!seen.insert(f).second) continue;
        Key key = ByFingerprint(ffi, f);
        bool primary = false;
        if (key && rnp_key_is_primary(key.get(), &primary) == RNP_SUCCESS && primary) result.push_back(f);
    }
    return result;
}

bool HasSecret(rnp_key_handle_t key) {
    bool yes = false;
    return rnp_key_have_secret(key, &yes) == RNP_SUCCESS && yes;
}

bool IsProtected(rnp_key_handle_t key) {
    bool yes = false;
    return rnp_key_is_protected(key, &yes) == RNP_SUCCESS && yes;
}

std::vector<Key> Subkeys(rnp_key_handle_t primary) {
    std::vector<Key> result;
    size_t count = 0;
    rnp_key_get_subkey_count(primary, &count);
    for (size_t i = 0; i < count; ++i) {
        Key sub;
        if (rnp_key_get_subkey_at(primary, i, sub.out()) == RNP_SUCCESS) result.push_back(std::move(sub));
    }
    return result;
}

// DeleteUserId takes a position in this list as librnp's index of the user id, so the order must
// stay as librnp gives it, without sorting or removing duplicates.
std::vector<std::string> UserIds(rnp_key_handle_t key) {
    std::vector<std::string> result;
    size_t count = 0;
    rnp_key_get_uid_count(key, &count);
    for (size_t i = 0; i < count; ++i) {
        RnpString uid;
        if (rnp_key_get_uid_at(key, i, uid.out()) == RNP_SUCCESS) result.push_back(uid.str());
    }
    return result;
}

std::string KeyBlock(rnp_key_handle_t primary, bool secret) {
    std::string text = KeyLine(primary, secret ? "sec" : "pub");
    for (const auto& uid : UserIds(primary)) text += "uid   " + Printable(uid) + "\n";
    for (const auto& sub : Subkeys(primary)) {
        // A secret listing leaves out subkeys held only in public form; a public listing shows
        // every subkey, with or without its secret.
        if (secret && !HasSecret(sub.get())) continue;
        text += KeyLine(sub.get(), secret ? "ssb" : "sub");
    }
    // The empty line at the end separates blocks, as callers simply join them.
    return text + "\n";
}

std::string UtcDate(uint32_t time) { return FormatTime(time, "%Y-%m-%d"); }
std::string UtcDateTime(uint32_t time) { return FormatTime(time, "%Y-%m-%d %H:%M:%S"); }

}  // namespace netpgp
