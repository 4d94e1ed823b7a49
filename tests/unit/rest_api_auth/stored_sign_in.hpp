#pragma once
// A stored sign-in for tests that send requests through the bearer filter:
// local token `token`, cloud token "server-<token>", one hour from createdAt.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "models/store/oauth_access_token.hpp"

namespace testing_support {

inline void StoreSignIn(int64_t user, const std::string& token, int64_t createdAt) {
    models::OauthAccessToken t;
    t.ResourceOwnerId = user;
    t.ServerToken = "server-" + token;
    t.ClientToken = token;
    t.ClientRefreshToken = "refresh-" + token;
    t.ExpiresIn = 3600;
    t.CreatedAt = createdAt;
    EXPECT_TRUE(models::AddOauthAccessToken(t));
}

}  // namespace testing_support
