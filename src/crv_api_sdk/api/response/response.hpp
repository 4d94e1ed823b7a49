#pragma once
// Answers of the cloud that are not model objects.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "crv_api_sdk/api/json_fields.hpp"

namespace crv_api_response {

using crv_api_sdk::Field;

// A granted cloud token.
struct AccessToken {
    std::string AccessToken;
    std::string TokenType;
    int64_t ExpiresIn = 0;  // seconds
    std::string RefreshToken;
    int64_t CreatedAt = 0;  // Unix seconds

    static constexpr auto Fields() {
        using R = crv_api_response::AccessToken;
        return std::tuple{Field{"access_token", &R::AccessToken}, Field{"token_type", &R::TokenType},
                          Field{"expires_in", &R::ExpiresIn}, Field{"refresh_token", &R::RefreshToken},
                          Field{"created_at", &R::CreatedAt}};
    }
};

// Picture addresses of a user. Small is a number in the cloud's records.
struct Avatar {
    std::string Default;
    std::string Thumb;
    int64_t Small = 0;
    std::string Medium;
    std::string Original;

    static constexpr auto Fields() {
        using R = Avatar;
        return std::tuple{Field{"default", &R::Default}, Field{"thumb", &R::Thumb}, Field{"small", &R::Small},
                          Field{"medium", &R::Medium}, Field{"original", &R::Original}};
    }
};

// How many contacts or invitations the cloud took in.
struct ContactSubmit {
    int64_t Submitted = 0;

    static constexpr auto Fields() { return std::tuple{Field{"submitted", &ContactSubmit::Submitted}}; }
};

// One mail-server record; ServerType is "imap" or "smtp" (compare without case).
struct EmailServer {
    int64_t Id = 0;
    std::string Email;
    std::string ServerType;
    std::string Hostname;
    std::string SslLevel;
    int64_t Port = 0;
    std::string Username;

    static constexpr auto Fields() {
        using R = EmailServer;
        return std::tuple{Field{"id", &R::Id},
                          Field{"email", &R::Email},
                          Field{"server_type", &R::ServerType},
                          Field{"hostname", &R::Hostname},
                          Field{"ssl_level", &R::SslLevel},
                          Field{"port", &R::Port},
                          Field{"username", &R::Username}};
    }
};

// One mail address of the account.
struct EmailAccount {
    int64_t Id = 0;
    bool Primary = false;
    std::string Address;
    std::string Personal;  // display name
    std::vector<EmailServer> Email_servers;

    static constexpr auto Fields() {
        using R = EmailAccount;
        return std::tuple{Field{"id", &R::Id}, Field{"primary", &R::Primary}, Field{"address", &R::Address},
                          Field{"personal", &R::Personal}, Field{"email_servers", &R::Email_servers}};
    }
};

// Whether the cloud keeps a private key of the user.
struct PgpKeyExists {
    bool Exists = false;

    static constexpr auto Fields() { return std::tuple{Field{"exists", &PgpKeyExists::Exists}}; }
};

}  // namespace crv_api_response
