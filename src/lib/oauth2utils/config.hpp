#pragma once
// The OAuth clients of the program, built from the configuration on every
// call (so a changed setting counts at once).
//
// OAuth 2.0 provider keys: "google", "microsoft", "linkedin" and "yahoo",
// compared exactly. Twitter speaks OAuth 1.0a and has a configuration of its
// own.
#include <optional>
#include <string>
#include <vector>

namespace oauth2utils {

struct Config {
    std::string ClientId;
    std::string ClientSecret;
    std::string RedirectURL;
    std::vector<std::string> Scopes;  // in the order they are sent
    std::string AuthURL;
    std::string TokenURL;
};

// The client of a provider key, or none for a key outside the four.
std::optional<Config> GetConfig(const std::string& key);

struct TwitterConfig {
    std::string ConsumerKey;
    std::string ConsumerSecret;
    std::string CallbackURL;
    std::string RequestTokenURL;
    std::string AuthorizeURL;
    std::string AccessTokenURL;
    std::string VerifyCredentialsURL;
};

TwitterConfig GetTwitterConfig();

}  // namespace oauth2utils
