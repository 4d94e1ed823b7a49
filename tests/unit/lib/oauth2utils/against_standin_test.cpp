// The OAuth client against the providers' stand-in over real HTTPS: the
// browser's part (opening the authorization URL) is played by a plain GET
// that reads the redirect.
#include <gtest/gtest.h>

#include "framework/clock.hpp"
#include "framework/http_client.hpp"
#include "lib/oauth2utils/oauth1.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "lib/oauth2utils/pending.hpp"
#include "oauth_standin.hpp"

namespace {

class AgainstStandin : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a server that did not
        // start is reported once and not as a string of failed requests.
        ASSERT_TRUE(standin_.Ready()) << "tests/support/oauth_standin.py did not start";
        oauth2utils::AuthorizationStates().Clear();
        oauth2utils::TwitterRequestSecrets().Clear();
    }
    testing_support::OauthStandin standin_;
    // Real time: token expiry is compared with it and the OAuth 1 timestamps are taken from it.
    const framework::SystemClock clock_;
};

// Each step feeds the next: the URL yields a redirect, its code and state yield a token and a
// profile, and that refresh token yields a new access token. ASSERT is used where a later step
// would have nothing to work on.
TEST_F(AgainstStandin, CodeFlowRefreshAndProfileOfEachProvider) {
    struct Row {
        const char* key;
        std::string address;  // normalised profile
        std::string name;
    } rows[] = {
        {"google", "ada@gmail.test", "Ada Lovelace"},
        {"microsoft", "bob@outlook.test", "Bob Builder"},
        {"linkedin", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        std::string url = oauth2utils::GetAuthorizationURL(clock_, row.key);
        auto redirect = standin_.Visit(url);
        ASSERT_FALSE(redirect.Get("code").empty()) << url;
        ASSERT_NE(url.find("state=" + redirect.Get("state")), std::string::npos) << "the state comes back";

        auto got = oauth2utils::GetOauthUserProfileByCode(standin_.Http(), clock_, row.key, redirect.Get("code"),
                                                          redirect.Get("state"));
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(oauth2utils::GetOauthNormalizedProfile(got->Profile), std::make_pair(row.address, row.name));
        // LinkedIn normalises to two empty strings, just as an answer without usable fields would,
        // so the profile URL is what shows that its answer was parsed.
        if (std::string(row.key) == "linkedin") {
            EXPECT_EQ(std::get<oauth2utils::LinkedinOauthProfile>(got->Profile).PublicProfileUrl,
                      "https://www.linkedin.test/in/ada");
        }
        ASSERT_FALSE(got->Token.RefreshToken.empty());
        EXPECT_GT(got->Token.Expiry, clock_.NowUnix());

        auto refreshed =
            oauth2utils::GetClientAccessTokenByRefreshToken(standin_.Http(), clock_, row.key, got->Token.RefreshToken);
        ASSERT_TRUE(refreshed) << refreshed.error().text;
        EXPECT_NE(refreshed->AccessToken, got->Token.AccessToken);
        EXPECT_EQ(refreshed->RefreshToken, got->Token.RefreshToken) << "none came back: the old one is kept";
        EXPECT_TRUE(oauth2utils::GetOauthProfile(standin_.Http(), clock_, row.key, *refreshed))
            << "the new access token works";

        // The first exchange used up the state, so the client refuses this second one itself and
        // the code is not sent again.
        auto again = oauth2utils::GetClientAuthorizationTokenFromCode(standin_.Http(), clock_, row.key,
                                                                      redirect.Get("code"), redirect.Get("state"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, framework::ErrorKind::Unauthorized);
    }
}

// With rotation on, a refresh brings a new refresh token and ends the old one. The old token is
// therefore sent twice: the first use succeeds, the second has to fail.
TEST_F(AgainstStandin, RotatedAndRevokedRefreshTokens) {
    standin_.Configure({{"rotate_refresh", true}});
    // Takes a refresh token without the browser's part. Were the field missing, the client would
    // refuse the empty token and the ASSERT below would stop the test.
    std::string old = standin_.Grant("google").value("refresh_token", "");
    auto rotated = oauth2utils::GetClientAccessTokenByRefreshToken(standin_.Http(), clock_, "google", old);
    ASSERT_TRUE(rotated) << rotated.error().text;
    EXPECT_NE(rotated->RefreshToken, old);
    auto revoked = oauth2utils::GetClientAccessTokenByRefreshToken(standin_.Http(), clock_, "google", old);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind, framework::ErrorKind::Unauthorized);
    // The client has Unauthorized refusals of its own; the provider's error code in the text shows
    // that this one came from the token endpoint.
    EXPECT_NE(revoked.error().text.find("invalid_grant"), std::string::npos) << revoked.error().text;

    // The rotated token has not been used yet, so the secret is the one thing wrong, and the code
    // is invalid_client instead of invalid_grant.
    conf::Configuration.Oauth.Google.ClientSecret = "wrong";
    auto wrongSecret =
        oauth2utils::GetClientAccessTokenByRefreshToken(standin_.Http(), clock_, "google", rotated->RefreshToken);
    ASSERT_FALSE(wrongSecret);
    EXPECT_NE(wrongSecret.error().text.find("invalid_client"), std::string::npos);
}

// The steps of OAuth 1.0a in order: a request token inside the URL, the user's consent answered
// with a verifier, and both handed back in exchange for the user's record.
TEST_F(AgainstStandin, TwitterFlowIsAcceptedByTheVerifier) {
    std::string url = oauth2utils::GetTwitterAuthorizationURL(standin_.Http(), clock_);
    ASSERT_FALSE(url.empty());
    auto redirect = standin_.Visit(url);
    ASSERT_FALSE(redirect.Get("oauth_verifier").empty()) << url;
    auto user = oauth2utils::ParseTwitterAuthorizationURL(standin_.Http(), clock_, redirect.Get("oauth_token"),
                                                          redirect.Get("oauth_verifier"));
    ASSERT_TRUE(user) << user.error().text;
    EXPECT_EQ(user->value("screen_name", ""), "ada_tw");
    EXPECT_EQ(user->value("email", ""), "ada@twitter.test");

    // Counted after the finished flow, so an unchanged number shows that the repeat was refused
    // locally and not by the verifier.
    size_t before = standin_.Requests().size();
    auto finished = oauth2utils::ParseTwitterAuthorizationURL(standin_.Http(), clock_, redirect.Get("oauth_token"),
                                                              redirect.Get("oauth_verifier"));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind, framework::ErrorKind::Unauthorized);
    EXPECT_EQ(standin_.Requests().size(), before) << "a finished flow makes no request";
}

// Signs by hand and sends directly, so that each 401 has a single cause. Every case except the
// replay has a nonce of its own; otherwise the reused nonce alone would explain the refusal.
TEST_F(AgainstStandin, TwitterRefusesTamperedAndWronglySignedRequests) {
    namespace oauth1 = oauth2utils::oauth1;
    const oauth1::Credentials consumer{"twitter-consumer-key", "twitter-consumer-secret", "", ""};
    std::string url = standin_.Url("/twitter/oauth/request_token");
    // No answer at all becomes -1, which can match neither the expected 200 nor the expected 401.
    auto send = [&](const std::string& header, const std::string& body) {
        auto answer = standin_.Http().Send(framework::HttpRequest(
            "POST", url, {{"Authorization", header}, {"Content-Type", "application/x-www-form-urlencoded"}}, body));
        return answer ? answer->Status : -1;
    };
    // The body parameter is listed here because it is signed, and it must agree with the body text
    // given to send. The callback travels in the header.
    oauth1::Request request{"POST", url, {{"x_auth_access_type", "read"}}, {{"oauth_callback", "http://localhost:1/"}}};
    std::string signedHeader = oauth1::AuthorizationHeader(request, consumer, "nonce-1", clock_.NowUnix());
    EXPECT_EQ(send(signedHeader, "x_auth_access_type=read"), 200);

    std::string header2 = oauth1::AuthorizationHeader(request, consumer, "nonce-2", clock_.NowUnix());
    EXPECT_EQ(send(header2, "x_auth_access_type=write"), 401) << "a body changed after signing";
    std::string header3 = oauth1::AuthorizationHeader(request, consumer, "nonce-3", clock_.NowUnix());
    std::string tampered = header3;
    // The header holds the callback percent-encoded, and 13 is the length of "localhost%3A1" (9 +
    // 3 + 1). If the text were not found, replace would throw, so the case cannot pass with an
    // unchanged header.
    tampered.replace(tampered.find("localhost%3A1"), 13, "evil.test%3A1");
    EXPECT_EQ(send(tampered, "x_auth_access_type=read"), 401) << "a callback changed after signing";
    EXPECT_EQ(send(signedHeader, "x_auth_access_type=read"), 401) << "a replayed nonce";
    std::string wrongSecret = oauth1::AuthorizationHeader(request, {"twitter-consumer-key", "not-the-secret", "", ""},
                                                          "nonce-4", clock_.NowUnix());
    EXPECT_EQ(send(wrongSecret, "x_auth_access_type=read"), 401);

    // Now the client itself signs with a wrong secret. It returns an empty URL without a reason,
    // so the log is where the refusal can be seen.
    conf::Configuration.Oauth.Twitter.ConsumerSecret = "not-the-secret";
    testing_support::LogCapture log;
    EXPECT_EQ(oauth2utils::GetTwitterAuthorizationURL(standin_.Http(), clock_), "");
    bool logged = false;
    for (const auto& line : log.Lines()) logged = logged || line.find("request token error") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
