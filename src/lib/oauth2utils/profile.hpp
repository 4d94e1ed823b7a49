#pragma once
// The user profiles that Google, Microsoft and LinkedIn answer, read from
// their JSON with keys matched without regard to letter case; a key that is
// missing (or of another type) leaves its field empty.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace oauth2utils {

struct GoogleOauthEmail {
    std::string Value;  // "value": the address
    std::string Type;   // "type"
};

struct GoogleOauthProfile {
    std::string Id;                        // "id"
    std::string Kind;                      // "kind"
    std::string Etag;                      // "etag"
    std::string Gender;                    // "gender"
    std::vector<GoogleOauthEmail> Emails;  // "emails"
    std::string ObjectType;                // "objectType"
    std::string DisplayName;               // "displayName"
};

struct MicrosoftOauthProfile {
    std::string Id;           // "id"
    std::string Email;        // "EmailAddress"
    std::string DisplayName;  // "DisplayName"
    std::string Alias;        // "Alias"
    std::string MailboxGuid;  // "MailboxGuid"
};

struct LinkedinOauthProfile {
    std::string Id;                // "id"
    std::string PublicProfileUrl;  // "publicProfileUrl"
};

using OauthProfile = std::variant<GoogleOauthProfile, MicrosoftOauthProfile, LinkedinOauthProfile>;

// The record of a provider key ("google", "microsoft", "linkedin") read from a
// body; a body that is not a JSON object gives the empty record.
OauthProfile DecodeProfile(const std::string& key, const std::string& body);

// (address, display name) of a Google profile (its first address) or a
// Microsoft profile; ("", "") for anything else or a Google profile without
// addresses.
std::pair<std::string, std::string> GetOauthNormalizedProfile(const OauthProfile& profile);

}  // namespace oauth2utils
