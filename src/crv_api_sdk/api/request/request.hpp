/*
 * Holds the JSON bodies of calls that submit, create or change something. An operation fills a
 * record, Encode turns it into text through the Fields() table, and that text becomes the request
 * body. Empty members are not skipped: an unset string goes out as "" and an unset number as 0.
 */
#pragma once
// Bodies sent to the cloud. Encoded with every field, in declared order.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "crv_api_sdk/api/json_fields.hpp"

namespace crv_api_request {

using crv_api_sdk::Field;

// One person to submit or invite; the JSON keys double as form names.
struct Contact {
    std::string Email;
    std::string FirstName;
    std::string LastName;
    std::string CompanyName;

    static constexpr auto Fields() {
        using R = Contact;
        return std::tuple{Field{"email", &R::Email}, Field{"first_name", &R::FirstName},
                          Field{"last_name", &R::LastName}, Field{"company_name", &R::CompanyName}};
    }
};

// Wraps the list in an object, so an empty list still encodes as {"contacts":[]}.
struct Contacts {
    std::vector<Contact> Contacts;

    // The alias needs the namespace because inside the struct the plain name Contacts means the
    // member.
    static constexpr auto Fields() {
        using R = crv_api_request::Contacts;
        return std::tuple{Field{"contacts", &R::Contacts}};
    }
};

// The body of SendInvites: the same Contact records as in Contacts, under the key "invites".
struct Invites {
    std::vector<Contact> Invites;

    static constexpr auto Fields() {
        using R = crv_api_request::Invites;
        return std::tuple{Field{"invites", &R::Invites}};
    }
};

// A mail-server record to create or replace.
struct EmailServer {
    // The record has no id of its own; UpdateEmailServer takes it as a separate argument.
    std::string Email;
    std::string ServerType;
    std::string Hostname;
    std::string SslLevel;
    int64_t Port = 0;
    std::string Username;

    static constexpr auto Fields() {
        using R = EmailServer;
        return std::tuple{Field{"email", &R::Email},       Field{"server_type", &R::ServerType},
                          Field{"hostname", &R::Hostname}, Field{"ssl_level", &R::SslLevel},
                          Field{"port", &R::Port},         Field{"username", &R::Username}};
    }
};

// Has no id, unlike the record of the same name in crv_api_model.
struct SocialMediaSite {
    std::string SiteType;
    std::string ProfileUrl;

    static constexpr auto Fields() {
        using R = SocialMediaSite;
        return std::tuple{Field{"site_type", &R::SiteType}, Field{"profile_url", &R::ProfileUrl}};
    }
};

struct UpdatePgpKey {
    std::string Content;
    int64_t TimeToLive = 0;

    static constexpr auto Fields() {
        using R = crv_api_request::UpdatePgpKey;
        return std::tuple{Field{"content", &R::Content}, Field{"time_to_live", &R::TimeToLive}};
    }
};

// UploadNewPgpKey fills this by position, and four strings stand in a row: swapping two of them
// still compiles but sends values under the wrong keys.
struct UploadPgpKey {
    std::string KeyType;
    std::string KeyId;
    std::string Content;
    std::string Purpose;
    int64_t TimeToLive = 0;

    static constexpr auto Fields() {
        using R = UploadPgpKey;
        return std::tuple{Field{"key_type", &R::KeyType}, Field{"key_id", &R::KeyId}, Field{"content", &R::Content},
                          Field{"purpose", &R::Purpose}, Field{"time_to_live", &R::TimeToLive}};
    }
};

}  // namespace crv_api_request
