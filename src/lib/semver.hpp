#pragma once
// Semantic versions as the update check compares them: an optional leading
// "v", one or more dotted numeric parts, an optional pre-release part
// ("-beta.1", or letters right after the numbers as in "1.0beta") and an
// optional build part ("+build.5"). Missing numeric parts count as 0; a
// version with a pre-release part ranks below the same version without one;
// the build part does not take part in comparisons.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

struct SemVer {
    std::vector<uint64_t> Numbers;  // at least three, padded with zeros
    std::string Prerelease;
    std::string Build;

    // -1, 0 or 1.
    int Compare(const SemVer& other) const;
    bool operator<(const SemVer& other) const { return Compare(other) < 0; }
    bool operator==(const SemVer& other) const { return Compare(other) == 0; }
    // Normal form: the numeric parts in decimal joined by dots, then "-"
    // pre-release and "+" build when present ("v1.2" gives "1.2.0").
    std::string String() const;
};

// None when the text is not a version.
std::optional<SemVer> ParseSemVer(std::string_view text);

// Whether a is older than b; false when either does not parse.
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace lib
