#pragma once
// The sign-in the benchmarks of guarded routes serve: a stored token row for
// user 7, valid for an hour from the clock's now. Its ClientToken is the
// bearer token a request shows.
#include <string>

#include "framework/clock.hpp"
#include "models/store/oauth_access_token.hpp"

namespace bench {

inline models::OauthAccessToken StoreSignIn(const framework::Clock& clock) {
    models::OauthAccessToken token;
    token.ResourceOwnerId = 7;
    token.ServerToken = "bench-server-token";
    token.ClientToken = std::string(64, 'b');
    token.ClientRefreshToken = std::string(64, 'r');
    token.CreatedAt = clock.NowUnix();
    token.ExpiresIn = 3600;
    (void)models::AddOauthAccessToken(token);
    return token;
}

}  // namespace bench
