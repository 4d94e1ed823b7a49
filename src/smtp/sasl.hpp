#pragma once
// SASL clients for SMTP AUTH: PLAIN (RFC 4616) and XOAUTH2 (Google's and
// Microsoft's OAuth 2.0 bearer mechanism). A client is immutable, so one can
// serve several connections (the login check, then the delivery).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace smtp {

struct SaslStart {
    std::string Mechanism;        // e.g. "PLAIN"
    std::string InitialResponse;  // raw bytes; the client sends them in Base64
};

class SaslClient {
public:
    virtual ~SaslClient() = default;
    virtual framework::Result<SaslStart> Start() const = 0;
    // The response to a server challenge (decoded bytes); nullopt: nothing more to send.
    virtual framework::Result<std::optional<std::string>> Next(std::string_view challenge) const = 0;
};

// PLAIN: authorisation identity, user name and password joined by NUL bytes.
// A server challenge fails it with "sasl: unexpected server challenge".
std::unique_ptr<SaslClient> NewPlainClient(std::string identity, std::string username, std::string password);

// XOAUTH2: "user=" name, "\x01auth=Bearer " token, "\x01\x01". A challenge
// carries the server's JSON error and fails it with
// "XOAUTH2 authentication error (<status>)".
std::unique_ptr<SaslClient> NewXoauth2Client(std::string username, std::string token);

}  // namespace smtp
