/*
 * Builds the credentials for SMTP AUTH and turns a server challenge into an error. Start gives the
 * mechanism with its whole initial response, so neither client has more to send and both Next
 * methods always fail, as Unauthorized. The two factories hand out the classes as SaslClient.
 */
#include "smtp/sasl.hpp"

#include <nlohmann/json.hpp>

namespace smtp {

namespace {

using framework::ErrorKind;

class PlainClient final : public SaslClient {
public:
    PlainClient(std::string identity, std::string username, std::string password)
        : identity_(std::move(identity)), username_(std::move(username)), password_(std::move(password)) {}

    framework::Result<SaslStart> Start() const override {
        std::string response = identity_;
        // Appended as a char: the literal "\0" would count as an empty string and add nothing.
        response += '\0';
        response += username_;
        response += '\0';
        response += password_;
        return SaslStart{"PLAIN", std::move(response)};
    }

    framework::Result<std::optional<std::string>> Next(std::string_view) const override {
        return framework::Fail("sasl: unexpected server challenge", ErrorKind::Unauthorized);
    }

private:
    std::string identity_;
    std::string username_;
    std::string password_;
};

class Xoauth2Client final : public SaslClient {
public:
    Xoauth2Client(std::string username, std::string token) : username_(std::move(username)), token_(std::move(token)) {}

    framework::Result<SaslStart> Start() const override {
        // The literals stay apart because "\x01a" would be read as one longer hex escape,
        // swallowing the "a" of "auth".
        return SaslStart{"XOAUTH2", "user=" + username_ + "\x01" + "auth=Bearer " + token_ + "\x01\x01"};
    }

    // The challenge is the server's error description, {"status": "401", ...}.
    framework::Result<std::optional<std::string>> Next(std::string_view challenge) const override {
        // With exceptions switched off, malformed JSON comes back as a discarded value.
        auto parsed = nlohmann::json::parse(challenge, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return framework::Fail("sasl: the XOAUTH2 challenge is not a JSON object", ErrorKind::Unauthorized);
        std::string status;
        // The status may be a string or a number: "401" and 401 both show as 401 in the error.
        // Without the key it stays empty.
        if (auto it = parsed.find("status"); it != parsed.end())
            status = it->is_string() ? it->get<std::string>() : it->dump();
        return framework::Fail("XOAUTH2 authentication error (" + status + ")", ErrorKind::Unauthorized);
    }

private:
    std::string username_;
    std::string token_;
};

}  // namespace

std::unique_ptr<SaslClient> NewPlainClient(std::string identity, std::string username, std::string password) {
    return std::make_unique<PlainClient>(std::move(identity), std::move(username), std::move(password));
}

std::unique_ptr<SaslClient> NewXoauth2Client(std::string username, std::string token) {
    return std::make_unique<Xoauth2Client>(std::move(username), std::move(token));
}

}  // namespace smtp
