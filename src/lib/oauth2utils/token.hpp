#pragma once
// An OAuth 2.0 token as a provider hands it out. Callers that keep a token
// store all four fields (email settings: AccessToken, RefreshToken and
// TokenExpiresAt); the token itself is never logged.
#include <cstdint>
#include <string>

namespace oauth2utils {

struct Token {
    std::string AccessToken;
    std::string TokenType;     // as the provider named it; "Bearer" when it named none
    std::string RefreshToken;  // empty when the provider gave none
    int64_t Expiry = 0;        // Unix seconds; 0: the provider gave no lifetime

    // Usable for a request at nowUnix: it has an access token and its expiry
    // is either 0 or more than 10 seconds away.
    bool Valid(int64_t nowUnix) const;
    // The value of an Authorization header: the type ("Bearer" for any
    // spelling of it) and the access token.
    std::string AuthorizationHeader() const;
};

// Seconds before its expiry at which a token counts as expired.
inline constexpr int64_t kExpiryDelta = 10;

}  // namespace oauth2utils
