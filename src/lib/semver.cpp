/*
 * Parses version text into numbers, a pre-release and a build text, and orders the results.
 * ParseSemVer reads from left to right: digits first, then the rest is split at the first plus
 * sign. Compare decides on the numbers and asks ComparePrerelease only when they tie. VersionLess
 * joins both steps for raw text.
 */
#include "lib/semver.hpp"

#include <algorithm>
#include <cctype>

#include "framework/text.hpp"

namespace lib {

namespace {

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '~'; }
bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-~].
bool ValidIdentifiers(std::string_view s) {
    for (std::string_view part : framework::Split(s, ".")) {
        if (part.empty()) return false;
        for (char c : part)
            if (!IsIdentChar(c)) return false;
    }
    return true;
}

int ComparePrerelease(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    // An empty pre-release means a finished release, which outranks any pre-release: "1.0.0" is
    // above "1.0.0-rc".
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    // Identifiers are compared pairwise and the first difference decides. "beta.2" is below
    // "beta.10" because 2 and 10 compare as numbers, yet "beta2" is above "beta10" because those
    // compare as text.
    auto pa = framework::Split(a, "."), pb = framework::Split(b, ".");
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = AllDigits(pa[i]), nb = AllDigits(pb[i]);
        if (na && nb) {
            // Compare as numbers without overflow: strip leading zeros, then length, then text.
            auto strip = [](std::string_view s) {
                size_t k = s.find_first_not_of('0');
                return k == std::string_view::npos ? std::string_view() : s.substr(k);
            };
            auto sa = strip(pa[i]), sb = strip(pb[i]);
            if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
            if (sa != sb) return sa < sb ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (pa[i] != pb[i]) {
            return pa[i] < pb[i] ? -1 : 1;
        }
    }
    // All shared identifiers are equal, so the longer list wins: "beta" is below "beta.1". Equal
    // lengths still occur for different texts, such as "beta.01" and "beta.1".
    if (pa.size() == pb.size()) return 0;
    return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    SemVer v;
    // Numeric parts.
    size_t i = 0;
    for (;;) {
        size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // At least one digit is required, and 19 digits at most keep n within uint64_t, whose
        // largest value has 20 digits.
        if (i == start || i - start > 19) return std::nullopt;
        uint64_t n = 0;
        for (size_t k = start; k < i; ++k) n = n * 10 + static_cast<uint64_t>(s[k] - '0');
        v.Numbers.push_back(n);
        // A dot is consumed only when a digit follows. In "1.2.x" the rest is therefore ".x",
        // which the pre-release check below refuses.
        if (i < s.size() && s[i] == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            ++i;
            continue;
        }
        break;
    }
    std::string_view rest = s.substr(i);
    size_t plus = rest.find('+');
    // Without a plus sign, plus is npos and pre takes the whole rest.
    std::string_view pre = rest.substr(0, plus);
    if (plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        if (!ValidIdentifiers(build)) return std::nullopt;
        v.Build = std::string(build);
    }
    if (!pre.empty()) {
        // The hyphen is dropped, so "1.0-beta" and "1.0beta" both store "beta" and compare equal.
        if (pre.front() == '-') {
            pre.remove_prefix(1);
        } else if (!std::isalpha(static_cast<unsigned char>(pre.front())) && pre.front() != '~') {
            return std::nullopt;
        }
        if (!ValidIdentifiers(pre)) return std::nullopt;
        v.Prerelease = std::string(pre);
    }
    while (v.Numbers.size() < 3) v.Numbers.push_back(0);
    return v;
}

int SemVer::Compare(const SemVer& other) const {
    size_t n = std::max(Numbers.size(), other.Numbers.size());
    for (size_t i = 0; i < n; ++i) {
        uint64_t a = i < Numbers.size() ? Numbers[i] : 0;
        uint64_t b = i < other.Numbers.size() ? other.Numbers[i] : 0;
        if (a != b) return a < b ? -1 : 1;
    }
    return ComparePrerelease(Prerelease, other.Prerelease);
}

std::string SemVer::String() const {
    std::string out;
    for (size_t i = 0; i < Numbers.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(Numbers[i]);
    }
    if (!Prerelease.empty()) out += "-" + Prerelease;
    if (!Build.empty()) out += "+" + Build;
    return out;
}

bool VersionLess(std::string_view a, std::string_view b) {
    auto va = ParseSemVer(a);
    auto vb = ParseSemVer(b);
    // False therefore does not prove that a is the same or newer: with unreadable text it is the
    // answer in both directions.
    if (!va || !vb) return false;
    return *va < *vb;
}

}  // namespace lib
