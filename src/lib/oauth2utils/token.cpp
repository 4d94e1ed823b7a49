#include "lib/oauth2utils/token.hpp"

#include "framework/text.hpp"

namespace oauth2utils {

bool Token::Valid(int64_t nowUnix) const {
    return !AccessToken.empty() && (Expiry == 0 || Expiry > nowUnix + kExpiryDelta);
}

std::string Token::AuthorizationHeader() const {
    // Providers answer "bearer" as often as "Bearer"; some servers take only
    // the canonical spelling.
    std::string type = TokenType.empty() || framework::EqualsNoCase(TokenType, "bearer") ? "Bearer" : TokenType;
    return type + " " + AccessToken;
}

}  // namespace oauth2utils
