/*
 * Decodes a provider's JSON answer into one alternative of a variant, then reduces that to an
 * address and a display name. DecodeProfile picks the record by provider key, and the readers
 * fetch each field through Text, which relies on Member for the lookup. Bad input does not raise
 * an error on this path; it shows up as empty fields.
 */
#include "lib/oauth2utils/profile.hpp"

#include "framework/log.hpp"
#include "framework/text.hpp"

namespace oauth2utils {

namespace {

using nlohmann::json;

// The member of an object whose key equals name without regard to case: an
// exact match first, else the first that matches.
const json* Member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    // The fallback scan follows the object's own order, which nlohmann::json sorts by key: for
    // "id", a body with both "Id" and "ID" yields "ID".
    if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (framework::EqualsNoCase(it.key(), name)) return &*it;
    return nullptr;
}

std::string Text(const json& object, std::string_view name) {
    const json* v = Member(object, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

GoogleOauthProfile Google(const json& j) {
    // Filled by position, so the order must follow the struct's declaration; the {} holds the
    // place of Emails, filled below.
    GoogleOauthProfile p{Text(j, "id"),         Text(j, "kind"),       Text(j, "etag"), Text(j, "gender"), {},
                         Text(j, "objectType"), Text(j, "displayName")};
    // An element without a usable "value" still adds an entry, so the first address can be empty.
    if (const json* emails = Member(j, "emails"); emails && emails->is_array())
        for (const auto& e : *emails) p.Emails.push_back({Text(e, "value"), Text(e, "type")});
    return p;
}

}  // namespace

OauthProfile DecodeProfile(const std::string& key, const std::string& body) {
    // The false turns parse exceptions off: malformed text comes back as a discarded value,
    // replaced here by an empty object.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) j = json::object();
    if (key == "google") return Google(j);
    if (key == "microsoft")
        return MicrosoftOauthProfile{Text(j, "id"), Text(j, "EmailAddress"), Text(j, "DisplayName"), Text(j, "Alias"),
                                     Text(j, "MailboxGuid")};
    // Reached for every key other than the two above, not just "linkedin".
    return LinkedinOauthProfile{Text(j, "id"), Text(j, "publicProfileUrl")};
}

std::pair<std::string, std::string> GetOauthNormalizedProfile(const OauthProfile& profile) {
    // The profile names the person: only its kind and id go to the log.
    if (const auto* g = std::get_if<GoogleOauthProfile>(&profile)) {
        logs::Info("GoogleOauthProfile", g->Id);
        if (g->Emails.empty()) return {"", ""};
        return {g->Emails.front().Value, g->DisplayName};
    }
    if (const auto* m = std::get_if<MicrosoftOauthProfile>(&profile)) {
        logs::Info("MicrosoftOauthProfile", m->Id);
        return {m->Email, m->DisplayName};
    }
    return {"", ""};
}

}  // namespace oauth2utils
