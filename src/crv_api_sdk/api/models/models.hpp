/*
 * Describes users, contacts, keys and trust counters as plain records whose Fields() tables tie
 * JSON keys to members; the templates in json_fields.hpp read and write through those tables.
 * Users and contacts nest the smaller records and lists of further users, so decoding one answer
 * works its way down recursively. Decoding reports no failure, so a default value can also mean
 * that the key was absent, null or of the wrong type. A member left out of its table is neither
 * read nor written.
 */
#pragma once
// The cloud's own objects as its answers carry them. Distinct from the local
// rows of the same names (the local CrvUser, PgpKey and EmailAccount).
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "crv_api_sdk/api/json_fields.hpp"
#include "crv_api_sdk/api/response/response.hpp"

namespace crv_api_model {

using crv_api_sdk::Field;

// One social profile site of a user.
struct SocialMediaSite {
    // Stays 0 when the answer has no usable number: "id": "12" is a string and leaves 0.
    int64_t Id = 0;
    std::string SiteType;  // "linkedin", "twitter", ...
    std::string ProfileUrl;

    // The table holds pointers to members, so renaming a member does not alter the JSON, while
    // changing a key text does.
    static constexpr auto Fields() {
        using R = SocialMediaSite;
        return std::tuple{Field{"id", &R::Id}, Field{"site_type", &R::SiteType}, Field{"profile_url", &R::ProfileUrl}};
    }
};

// Trust counters of a user.
struct TrustStats {
    int64_t FullyTrustedBy = 0;
    int64_t PartiallyTrusts = 0;
    int64_t FullyTrusts = 0;

    static constexpr auto Fields() {
        using R = TrustStats;
        return std::tuple{Field{"fully_trusted_by", &R::FullyTrustedBy}, Field{"partially_trusts", &R::PartiallyTrusts},
                          Field{"fully_trusts", &R::FullyTrusts}};
    }
};

// One key in the cloud's key directory.
struct PgpKey {
    int64_t Id = 0;
    // Only a JSON true or false is taken: "active": 1 is a number and leaves this false.
    bool Active = false;
    std::string KeyType;  // "public" or "private"
    std::string Purpose;  // "email" or "password"
    std::string KeyId;
    // Can hold a private key, as in the answer of GetPrivatePGPKeys, which is why the key calls
    // trace only their name.
    std::string Content;  // ASCII-armoured key
    int64_t TimeToLive = 0;
    std::string UploadedAt;  // in the layout CrvTimeFormat

    static constexpr auto Fields() {
        using R = PgpKey;
        return std::tuple{Field{"id", &R::Id},
                          Field{"active", &R::Active},
                          Field{"key_type", &R::KeyType},
                          Field{"purpose", &R::Purpose},
                          Field{"key_id", &R::KeyId},
                          Field{"content", &R::Content},
                          Field{"time_to_live", &R::TimeToLive},
                          Field{"uploaded_at", &R::UploadedAt}};
    }
};

// The cloud's user record.
struct CrvUser {
    int64_t Id = 0;
    // Named like its struct, so inside the struct the plain name CrvUser means this flag and the
    // type has to be written crv_api_model::CrvUser. C++ allows such a member only while the
    // struct has no user-declared constructor.
    bool CrvUser = false;  // a registered user of the service
    std::string ServiceId;
    // Read from the key "avatar_urls", not "avatar".
    crv_api_response::Avatar Avatar;
    std::string FirstName;
    std::string LastName;
    std::string CompanyName;
    std::string Status;
    std::string PrimaryEmailAddress;
    std::vector<crv_api_response::EmailAccount> Emails;
    std::string InvitedAt;
    std::string ExpiresAt;
    std::string AcceptedAt;
    std::string BlockedAt;
    std::string RequestedAt;
    std::vector<PgpKey> PgpKeys;
    // Each element has to be an array of users itself. An element of another type gives an empty
    // inner list, so [{"id":1},{"id":2}] decodes to two empty lists, not to two users.
    std::vector<std::vector<crv_api_model::CrvUser>> Invites;
    // A missing "trusted" object leaves the three counters at 0, which looks the same as real
    // zeros.
    TrustStats Trusted;
    std::string TrustLevel;
    // The struct is still incomplete at this point. std::vector permits that since C++17; a plain
    // member of the struct's own type would not compile.
    std::vector<crv_api_model::CrvUser> MutualContacts;
    std::vector<SocialMediaSite> VerificationLinks;

    static constexpr auto Fields() {
        using R = crv_api_model::CrvUser;
        return std::tuple{Field{"id", &R::Id},
                          Field{"crv_user", &R::CrvUser},
                          Field{"service_id", &R::ServiceId},
                          Field{"avatar_urls", &R::Avatar},
                          Field{"first_name", &R::FirstName},
                          Field{"last_name", &R::LastName},
                          Field{"company_name", &R::CompanyName},
                          Field{"status", &R::Status},
                          Field{"primary_email_address", &R::PrimaryEmailAddress},
                          Field{"emails", &R::Emails},
                          Field{"invited_at", &R::InvitedAt},
                          Field{"expires_at", &R::ExpiresAt},
                          Field{"accepted_at", &R::AcceptedAt},
                          Field{"blocked_at", &R::BlockedAt},
                          Field{"requested_at", &R::RequestedAt},
                          Field{"keys", &R::PgpKeys},
                          Field{"invites", &R::Invites},
                          Field{"trusted", &R::Trusted},
                          Field{"trust_level", &R::TrustLevel},
                          Field{"mutual_contacts", &R::MutualContacts},
                          Field{"verification_links", &R::VerificationLinks}};
    }
};

// One contact of the signed-in user as the cloud describes it. Its five times
// are read with the layout CrvTimeFormat.
struct GenericContact {
    int64_t Id = 0;
    // Hides the type of the same name within this struct, hence the qualified name in
    // MutualContacts below.
    bool CrvUser = false;
    std::string ServiceId;
    crv_api_response::Avatar Avatar;
    std::string FirstName;
    std::string LastName;
    std::string CompanyName;
    std::string Status;  // the state of the relation
    std::string Email;
    std::vector<crv_api_response::EmailAccount> Emails;
    std::string InvitedAt;
    std::string ExpiresAt;
    std::string RequestedAt;
    std::string BlockedAt;
    std::string AcceptedAt;
    std::vector<PgpKey> PgpKeys;
    TrustStats Trusted;
    std::string TrustLevel;
    std::vector<crv_api_model::CrvUser> MutualContacts;
    std::vector<SocialMediaSite> VerificationLinks;

    static constexpr auto Fields() {
        using R = GenericContact;
        // Compared with the table of CrvUser, the single address comes from "email" instead of
        // "primary_email_address", and there is no "invites". The five times also stand in another
        // order, which matters only when encoding.
        return std::tuple{Field{"id", &R::Id},
                          Field{"crv_user", &R::CrvUser},
                          Field{"service_id", &R::ServiceId},
                          Field{"avatar_urls", &R::Avatar},
                          Field{"first_name", &R::FirstName},
                          Field{"last_name", &R::LastName},
                          Field{"company_name", &R::CompanyName},
                          Field{"status", &R::Status},
                          Field{"email", &R::Email},
                          Field{"emails", &R::Emails},
                          Field{"invited_at", &R::InvitedAt},
                          Field{"expires_at", &R::ExpiresAt},
                          Field{"requested_at", &R::RequestedAt},
                          Field{"blocked_at", &R::BlockedAt},
                          Field{"accepted_at", &R::AcceptedAt},
                          Field{"keys", &R::PgpKeys},
                          Field{"trusted", &R::Trusted},
                          Field{"trust_level", &R::TrustLevel},
                          Field{"mutual_contacts", &R::MutualContacts},
                          Field{"verification_links", &R::VerificationLinks}};
    }
};

}  // namespace crv_api_model
