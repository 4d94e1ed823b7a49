/*
 * Drives the OAuth client with a fake HTTP client and a fake clock, so that requests can be
 * compared as exact text and expiry to the second. A test sets an answer or a handler, calls the
 * client, then checks the result and the recorded requests; several refusals must leave no request
 * at all. Configuration and pending flows are shared by the process, so the fixture resets them. A
 * code exchange needs a state issued beforehand for the same provider, which IssuedState supplies.
 * The last test lets several threads share one request that is held back.
 */
#include "lib/oauth2utils/oauth2utils.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "conf/configuration.hpp"
#include "framework/clock.hpp"
#include "framework/fake_http_client.hpp"
#include "framework/http.hpp"
#include "lib/oauth2utils/oauth1.hpp"
#include "lib/oauth2utils/pending.hpp"
#include "test_support.hpp"

namespace {

using framework::ErrorKind;
using oauth2utils::Token;

// Expiries are written relative to this fixed moment, so the results do not depend on when the
// tests run.
constexpr int64_t kNow = 1700000000;

// Compares the name with its exact case and takes the first match. A missing header gives an empty
// string, which then fails the caller's comparison.
std::string HeaderOf(const framework::HttpRequest& request, const std::string& name) {
    for (const auto& [k, v] : request.Headers)
        if (k == name) return v;
    return {};
}

// The URL with the value of its "state" parameter cut out, and that value.
std::pair<std::string, std::string> SplitState(const std::string& url) {
    auto at = url.find("state=");
    // Without a state the URL stays as it is and the value is empty, so a check of the state's
    // length fails.
    if (at == std::string::npos) return {url, ""};
    auto end = url.find('&', at);
    // 6 is the length of "state=". In "?state=ab&x=1" at is 1 and end is 9, so the value starts at
    // 7 and is 9 - 1 - 6 = 2 characters long: "ab". With no '&' after it, the value runs to the
    // end.
    std::string state = url.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
    // The fixed placeholder lets two URLs with different states be compared with one expected
    // text.
    return {url.substr(0, at + 6) + "<state>" + (end == std::string::npos ? "" : url.substr(end)), state};
}

// Gives each test the default configuration with test credentials and some endpoints moved to
// provider.test. Endpoints not set here keep their defaults, and a test that needs another value
// sets it itself.
class OAuthClient : public ::testing::Test {
protected:
    void SetUp() override {
        oauth2utils::AuthorizationStates().Clear();
        oauth2utils::TwitterRequestSecrets().Clear();
        auto& c = conf::Configuration;
        // Replaces the whole configuration, so it has to come before the single fields are set.
        c = conf::FirstSet();
        c.Oauth.Google.ClientId = "gid";
        c.Oauth.Google.ClientSecret = "gsecret";
        c.Oauth.Google.TokenUrl = "https://provider.test/token";
        c.Oauth.Google.ProfileUrl = "https://provider.test/me";
        c.Oauth.Microsoft.ClientId = "mid";
        c.Oauth.Microsoft.ClientSecret = "msecret";
        c.Oauth.Microsoft.ProfileUrl = "https://provider.test/ms/me";
        c.Oauth.Linkedin.ClientId = "lid";
    }
    // Runs after a failed ASSERT as well, so a setting changed by a test does not stay behind for
    // later ones.
    void TearDown() override { conf::Configuration = conf::FirstSet(); }

    // A state that GetAuthorizationURL issued for the key.
    std::string IssuedState(const std::string& key) {
        // Building the URL is what registers the state. It is bound to this key and to the clock's
        // present time, and it serves for one exchange.
        return SplitState(oauth2utils::GetAuthorizationURL(*clock_, key)).second;
    }

    // Moves when a test calls Advance, so an expiry such as kNow + 3600 can be expected exactly.
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(kNow);
    testing_support::FakeHttpClient http_;
};

// The expected texts show the rules for building a URL: parameters are sorted by name, an empty
// redirect_uri or scope is left out, and client_id stays even when empty. An unknown key still
// gives a URL, with no endpoint in front of the query.
TEST_F(OAuthClient, AuthorizationUrlsCarryTheParametersAndAFreshState) {
    // This endpoint already has a query, so the parameters must follow with '&' and not with a
    // second '?'.
    conf::Configuration.Oauth.Linkedin.AuthUrl = "https://www.linkedin.test/auth?tenant=1";
    struct Row {
        const char* name;
        const char* key;
        std::string url;
    } rows[] = {
        {"google", "google",
         "https://accounts.google.com/o/oauth2/auth?access_type=offline&approval_prompt=force&client_id=gid&"
         "redirect_uri=http%3A%2F%2Flocalhost%3A59269&response_type=code&scope=https%3A%2F%2Fmail.google.com%2F+"
         "https%3A%2F%2Fwww.google.com%2Fm8%2Ffeeds+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fplus.login+"
         "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fplus.profile.emails.read&state=<state>"},
        {"microsoft", "microsoft",
         "https://login.live.com/oauth20_authorize.srf?access_type=offline&approval_prompt=force&client_id=mid&"
         "redirect_uri=http%3A%2F%2Flocalhost%3A59269&response_type=code&"
         "scope=wl.offline_access+wl.basic+wl.imap+wl.emails+wl.photos&state=<state>"},
        {"endpoint with a query", "linkedin",
         "https://www.linkedin.test/auth?tenant=1&access_type=offline&approval_prompt=force&client_id=lid&"
         "redirect_uri=http%3A%2F%2Flocalhost%3A59269&response_type=code&scope=r_basicprofile&state=<state>"},
        {"yahoo without settings", "yahoo",
         "?access_type=offline&approval_prompt=force&client_id=&response_type=code&scope=openid+sdct-r+sdps-w&"
         "state=<state>"},
        {"unknown key", "aol",
         "?access_type=offline&approval_prompt=force&client_id=&response_type=code&state=<state>"},
    };
    // Each URL is built twice: both must be the same apart from the state, and the two states must
    // differ.
    for (const auto& row : rows) {
        auto [first, state1] = SplitState(oauth2utils::GetAuthorizationURL(*clock_, row.key));
        auto [second, state2] = SplitState(oauth2utils::GetAuthorizationURL(*clock_, row.key));
        EXPECT_EQ(first, row.url) << row.name;
        EXPECT_EQ(second, row.url) << row.name;
        EXPECT_EQ(state1.size(), 32u) << row.name;
        EXPECT_NE(state1, state2) << row.name << ": every URL has its own state";
    }
    // Building URLs is purely local.
    EXPECT_TRUE(http_.Requests().empty());
}

// The code contains a blank to show the form encoding of the body, where it becomes '+'. The
// expected body also fixes the order of the fields, sorted by name.
TEST_F(OAuthClient, CodeExchangeSendsTheGrantAndReadsTheToken) {
    http_.Answer(200, R"({"access_token":"at1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt1"})");
    auto token =
        oauth2utils::GetClientAuthorizationTokenFromCode(http_, *clock_, "google", "the code", IssuedState("google"));
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_EQ(token->AccessToken, "at1");
    EXPECT_EQ(token->TokenType, "Bearer");
    EXPECT_EQ(token->RefreshToken, "rt1");
    // The answer gives a span in seconds while the token holds a moment: 1700000000 + 3600 =
    // 1700003600.
    EXPECT_EQ(token->Expiry, kNow + 3600);
    ASSERT_EQ(http_.Requests().size(), 1u);
    auto sent = http_.Last();
    EXPECT_EQ(sent.Method, "POST");
    EXPECT_EQ(sent.Url, "https://provider.test/token");
    EXPECT_EQ(sent.Body,
              "client_id=gid&client_secret=gsecret&code=the+code&grant_type=authorization_code&"
              "redirect_uri=http%3A%2F%2Flocalhost%3A59269");
    EXPECT_EQ(HeaderOf(sent, "Content-Type"), "application/x-www-form-urlencoded");
    // The body carries the client secret and the code, so the request must not go out over plain
    // HTTP.
    EXPECT_TRUE(sent.Options.HttpsOnly);
    // What is checked is that both limits are set, not how long they are.
    EXPECT_GT(sent.Options.ConnectTimeout.count(), 0);
    EXPECT_GT(sent.Options.TotalTimeout.count(), 0);
}

// One successful exchange uses up the first state. Every row after it must be refused before
// anything is sent, so the request count stays at that one exchange.
TEST_F(OAuthClient, CodeIsRefusedWithoutAStateIssuedForThatProviderOrTwice) {
    http_.Answer(200, R"({"access_token":"at1"})");
    std::string used = IssuedState("google");
    ASSERT_TRUE(oauth2utils::GetClientAuthorizationTokenFromCode(http_, *clock_, "google", "c", used));
    std::string ofMicrosoft = IssuedState("microsoft");
    std::string stale = IssuedState("google");
    // Advancing by exactly the lifetime is enough: a state issued kGrantLifetime ago already
    // counts as expired.
    clock_->Advance(oauth2utils::kGrantLifetime);
    // The state for "aol" is issued while the rows are built, after the clock has moved, so it is
    // fresh and belongs to its key. The provider is then the one thing wrong, which gives Invalid
    // instead of Unauthorized.
    struct Row {
        const char* name;
        std::string key;
        std::string state;
        ErrorKind kind;
    } rows[] = {
        {"reused state", "google", used, ErrorKind::Unauthorized},
        {"state never issued", "google", "state", ErrorKind::Unauthorized},
        {"empty state", "google", "", ErrorKind::Unauthorized},
        {"state of another provider", "google", ofMicrosoft, ErrorKind::Unauthorized},
        {"expired state", "google", stale, ErrorKind::Unauthorized},
        {"unknown provider", "aol", IssuedState("aol"), ErrorKind::Invalid},
    };
    for (const auto& row : rows) {
        auto token = oauth2utils::GetClientAuthorizationTokenFromCode(http_, *clock_, row.key, "c", row.state);
        ASSERT_FALSE(token) << row.name;
        EXPECT_EQ(token.error().kind, row.kind) << row.name;
    }
    EXPECT_EQ(http_.Requests().size(), 1u) << "a refused code makes no request";
}

TEST_F(OAuthClient, TokenEndpointAnswers) {
    // The kind is compared for failing rows and the token fields for successful ones; the other
    // columns are fillers. An expiry of 0 stands for an answer that named no lifetime.
    struct Row {
        const char* name;
        int status;
        std::string body;
        bool ok;
        ErrorKind kind;
        std::string access;
        int64_t expiry;
    } rows[] = {
        {"form answer, lifetime as text", 200, "access_token=at2&token_type=bearer&expires_in=60", true,
         ErrorKind::Other, "at2", kNow + 60},
        {"no lifetime", 200, R"({"access_token":"at3"})", true, ErrorKind::Other, "at3", 0},
        {"no access token", 200, R"({"token_type":"Bearer"})", false, ErrorKind::Other, "", 0},
        {"refused grant", 400, R"({"error":"invalid_grant"})", false, ErrorKind::Unauthorized, "", 0},
        {"provider down", 503, "busy", false, ErrorKind::Unavailable, "", 0},
    };
    // An exchange uses up its state, so every row is given a new one.
    for (const auto& row : rows) {
        http_.Answer(row.status, row.body);
        auto token =
            oauth2utils::GetClientAuthorizationTokenFromCode(http_, *clock_, "google", "c", IssuedState("google"));
        ASSERT_EQ(token.has_value(), row.ok) << row.name;
        if (row.ok) {
            EXPECT_EQ(token->AccessToken, row.access) << row.name;
            EXPECT_EQ(token->Expiry, row.expiry) << row.name;
        } else {
            EXPECT_EQ(token.error().kind, row.kind) << row.name;
        }
    }
    // The fake still gives the last row's answer, 503 with the body "busy". That is no error
    // object, so the message holds the status alone.
    auto refused = oauth2utils::GetClientAccessTokenByRefreshToken(http_, *clock_, "google", "r");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "oauth2: cannot fetch token: 503") << "a body of unknown form is not repeated";
    // From an error object the code and the description are added after the status.
    http_.Answer(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
    EXPECT_EQ(oauth2utils::GetClientAccessTokenByRefreshToken(http_, *clock_, "google", "r").error().text,
              "oauth2: cannot fetch token: 400 invalid_grant: Token has been expired or revoked.");
    // No answer at all is reported with the same kind as a 503, apart from a refused grant, which
    // is Unauthorized.
    http_.Fail("Could not resolve host: provider.test");
    auto unanswered = oauth2utils::GetClientAccessTokenByRefreshToken(http_, *clock_, "google", "r");
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().kind, ErrorKind::Unavailable);
}

// If an answer without a refresh token wiped the held one, the next refresh would have nothing to
// send and would fail like the first case here.
TEST_F(OAuthClient, RefreshKeepsTheOldRefreshTokenWhenNoneComesBack) {
    auto empty = oauth2utils::GetClientAccessTokenByRefreshToken(http_, *clock_, "google", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "oauth2: token expired and refresh token is not set");
    EXPECT_TRUE(http_.Requests().empty());

    http_.Answer(200, R"({"access_token":"new","token_type":"Bearer","expires_in":3599})");
    auto kept = oauth2utils::GetClientAccessTokenByRefreshToken(http_, *clock_, "google", "old-refresh");
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->AccessToken, "new");
    EXPECT_EQ(kept->RefreshToken, "old-refresh");
    EXPECT_EQ(kept->Expiry, kNow + 3599);
    EXPECT_EQ(http_.Last().Body,
              "client_id=gid&client_secret=gsecret&grant_type=refresh_token&refresh_token=old-refresh");

    // A refresh token in the answer takes the place of the one that was sent.
    http_.Answer(200, R"({"access_token":"new2","refresh_token":"rotated"})");
    auto rotated = oauth2utils::GetClientAccessTokenByRefreshToken(http_, *clock_, "google", "old-refresh");
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->RefreshToken, "rotated");

    auto unknown = oauth2utils::GetClientAccessTokenByRefreshToken(http_, *clock_, "aol", "r");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::Invalid);
    // The two requests are the kept and the rotated case; the empty token and the unknown provider
    // were refused without one.
    EXPECT_EQ(http_.Requests().size(), 2u);
}

// A held token is used while its expiry lies more than 10 seconds ahead: at kNow + 10 it is
// refreshed, at kNow + 11 it is not. Expiry 0 means no known end and causes no refresh, but an
// empty access token is refreshed even then.
TEST_F(OAuthClient, AccessTokenIsRefreshedOnlyWhenNoLongerValid) {
    http_.Answer(200, R"({"access_token":"fresh","expires_in":3600})");
    struct Row {
        const char* name;
        Token token;
        bool refreshes;
    } rows[] = {
        {"expires in 5 s", {"held", "Bearer", "r", kNow + 5}, true},
        {"expires in 10 s", {"held", "Bearer", "r", kNow + 10}, true},
        {"expires in 11 s", {"held", "Bearer", "r", kNow + 11}, false},
        {"expires in a minute", {"held", "Bearer", "r", kNow + 60}, false},
        {"no expiry", {"held", "Bearer", "r", 0}, false},
        {"no access token", {"", "Bearer", "r", 0}, true},
    };
    for (const auto& row : rows) {
        // The fake keeps its requests from row to row, so each row counts the difference.
        size_t before = http_.Requests().size();
        auto token = oauth2utils::GetClientAccessToken(http_, *clock_, "google", row.token);
        ASSERT_TRUE(token) << row.name;
        EXPECT_EQ(token->AccessToken, row.refreshes ? "fresh" : "held") << row.name;
        EXPECT_EQ(http_.Requests().size() - before, row.refreshes ? 1u : 0u) << row.name;
    }
}

TEST_F(OAuthClient, ProfilesAreReadWithoutRegardToKeyCase) {
    // The URL builder knows "yahoo", but there is no profile to read for it. The token given is
    // usable, so the refusal is due to the service, and it comes before any request.
    EXPECT_EQ(oauth2utils::GetOauthProfile(http_, *clock_, "yahoo", {"at", "Bearer", "", 0}).error().text,
              "Invalid Service");
    EXPECT_TRUE(http_.Requests().empty());

    // The keys differ in case from one another ("ID", "DisplayName", "VALUE", "objectType"), and
    // all the values checked below must still be found.
    http_.Answer(200, R"({"ID":"7","DisplayName":"Ada","Emails":[{"VALUE":"ada@gmail.test","type":"account"}],
                          "objectType":"person","kind":"plus#person"})");
    auto google = oauth2utils::GetOauthProfile(http_, *clock_, "google", {"at", "bearer", "", 0});
    ASSERT_TRUE(google);
    const auto& g = std::get<oauth2utils::GoogleOauthProfile>(*google);
    EXPECT_EQ(g.Id, "7");
    EXPECT_EQ(g.Kind, "plus#person");
    EXPECT_EQ(oauth2utils::GetOauthNormalizedProfile(*google),
              (std::pair<std::string, std::string>{"ada@gmail.test", "Ada"}));
    EXPECT_EQ(http_.Last().Url, "https://provider.test/me");
    // The token's type was given as "bearer"; the header must carry it as "Bearer".
    EXPECT_EQ(HeaderOf(http_.Last(), "Authorization"), "Bearer at");

    http_.Answer(200, R"({"id":"9","emailaddress":"bob@outlook.test","DisplayName":"Bob","Alias":"b"})");
    auto microsoft = oauth2utils::GetOauthProfile(http_, *clock_, "microsoft", {"at", "Bearer", "", 0});
    ASSERT_TRUE(microsoft);
    EXPECT_EQ(oauth2utils::GetOauthNormalizedProfile(*microsoft),
              (std::pair<std::string, std::string>{"bob@outlook.test", "Bob"}));

    http_.Answer(401, R"({"error":"invalid_token"})");
    auto refused = oauth2utils::GetOauthProfile(http_, *clock_, "google", {"at", "Bearer", "", 0});
    ASSERT_TRUE(refused) << "the status is not looked at";
    // The error object has none of the profile's fields, so it reads as an empty profile. A caller
    // can notice the refusal here by the empty address and name, not by an error.
    EXPECT_EQ(oauth2utils::GetOauthNormalizedProfile(*refused), (std::pair<std::string, std::string>{"", ""}));

    http_.Answer(200, R"({"id":"3","publicProfileUrl":"https://www.linkedin.test/in/a"})");
    auto linkedin = oauth2utils::GetOauthProfile(http_, *clock_, "linkedin", {"at", "Bearer", "", 0});
    ASSERT_TRUE(linkedin);
    EXPECT_EQ(std::get<oauth2utils::LinkedinOauthProfile>(*linkedin).PublicProfileUrl,
              "https://www.linkedin.test/in/a");
    // LinkedIn's profile is read, yet it yields neither address nor name, so both parts are empty
    // even on success.
    EXPECT_EQ(oauth2utils::GetOauthNormalizedProfile(*linkedin), (std::pair<std::string, std::string>{"", ""}));

    // A body that is not JSON also ends as an empty profile and neither throws nor returns an
    // error.
    http_.Answer(200, "not json");
    auto garbled = oauth2utils::GetOauthProfile(http_, *clock_, "google", {"at", "Bearer", "", 0});
    ASSERT_TRUE(garbled);
    EXPECT_TRUE(std::get<oauth2utils::GoogleOauthProfile>(*garbled).Emails.empty());
}

// The token ran out one second ago, so two requests are expected: the refresh, then the profile.
TEST_F(OAuthClient, ExpiredTokenIsRefreshedBeforeTheProfileRequest) {
    http_.Handle([](const framework::HttpRequest& r) -> framework::Result<framework::HttpResponse> {
        // The URL tells the two requests apart, so the answers do not depend on the order in which
        // they are sent.
        if (r.Url.ends_with("/token")) return framework::HttpResponse{200, {}, R"({"access_token":"fresh"})", false};
        return framework::HttpResponse{200, {}, R"({"emails":[{"value":"a@b"}]})", false};
    });
    auto profile = oauth2utils::GetOauthProfile(http_, *clock_, "google", {"stale", "Bearer", "r", kNow - 1});
    ASSERT_TRUE(profile);
    ASSERT_EQ(http_.Requests().size(), 2u);
    // The last request is the one for the profile, and it must carry the new access token instead
    // of "stale".
    EXPECT_EQ(HeaderOf(http_.Last(), "Authorization"), "Bearer fresh");
}

// Every secret and personal value is a distinctive text, so finding it anywhere in a log line
// shows a leak. Successful and failing calls are both made, since error messages are a likely
// place for one.
TEST_F(OAuthClient, NoTokenOrSecretReachesTheLog) {
    conf::Configuration.Oauth.Twitter.ConsumerSecret = "tw-consumer-secret";
    testing_support::LogCapture log;
    // Neither answer contains an oauth_token, so the Twitter calls below take their failing paths.
    http_.Handle([](const framework::HttpRequest& r) -> framework::Result<framework::HttpResponse> {
        if (r.Url.ends_with("/token"))
            return framework::HttpResponse{
                200, {}, R"({"access_token":"secret-access","refresh_token":"secret-refresh"})", false};
        return framework::HttpResponse{
            200, {}, R"({"displayName":"Private Person","emails":[{"value":"p@x"}]})", false};
    });
    auto both = oauth2utils::GetOauthUserProfileByCode(http_, *clock_, "google", "secret-code", IssuedState("google"));
    ASSERT_TRUE(both) << both.error().text;
    // Shows that the secret did pass through the client; its absence from the log would prove
    // little otherwise.
    EXPECT_EQ(both->Token.AccessToken, "secret-access");
    (void)oauth2utils::GetOauthNormalizedProfile(both->Profile);
    (void)oauth2utils::GetTwitterAuthorizationURL(http_, *clock_);
    (void)oauth2utils::ParseTwitterAuthorizationURL(http_, *clock_, "secret-request-token", "secret-verifier");
    auto lines = log.Lines();
    // With no lines at all the search below would pass without having looked at anything.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines)
        for (const char* secret : {"secret-access", "secret-refresh", "secret-code", "gsecret", "tw-consumer-secret",
                                   "secret-request-token", "secret-verifier", "Private Person", "p@x"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The route that needs no sign-in asks Twitter once for callers that come at
// the same time, within the short bounds of the request-token step, and hands
// each of them that one answer: a URL, or "" when Twitter is out of reach
// (one counted record for the lot).
TEST_F(OAuthClient, SharedTwitterUrlAsksOnceForTheCallersOfTheMoment) {
    struct Row {
        const char* name;
        framework::Result<framework::HttpResponse> answer;
        std::string url;
    };
    const Row rows[] = {
        {"Twitter answers",
         framework::HttpResponse{
             200, {}, "oauth_token=rt1&oauth_token_secret=rs1&oauth_callback_confirmed=true", false},
         conf::Configuration.Oauth.Twitter.AuthorizeUrl + "?oauth_token=rt1"},
        {"Twitter out of reach",
         framework::Fail("Connection timed out after 3000 milliseconds", ErrorKind::Unavailable), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::LogCapture log;
        // A client of its own for each row, so the request count starts at zero.
        testing_support::FakeHttpClient http;
        testing_support::Gate gate;
        // The gate holds the request open, which gives the other callers time to join it. The same
        // answer is returned once the gate opens.
        http.Handle([&](const framework::HttpRequest&) {
            gate.Pass();
            return row.answer;
        });
        constexpr std::size_t kCallers = 6;
        std::vector<std::string> urls(kCallers);
        std::vector<std::thread> callers;
        // The index is captured by value because the loop goes on changing it. The vector already
        // has its full size, so each thread writes to its own element and no lock is needed.
        for (std::size_t i = 0; i < kCallers; ++i)
            callers.emplace_back([&, i] { urls[i] = oauth2utils::GetSharedTwitterAuthorizationURL(http, *clock_); });
        ASSERT_TRUE(gate.WaitArrived(1));
        // The result is kept and asserted after the join. Leaving the test at this point would
        // destroy threads that are still joinable, which ends the program.
        const bool allInside =
            testing_support::WaitFor([&] { return oauth2utils::SharedTwitterUrlFlight().Callers() == kCallers; });
        // Opened after the wait for all six callers: a caller arriving once the request had
        // finished could start a second one.
        gate.Open();
        for (auto& t : callers) t.join();
        ASSERT_TRUE(allInside);
        ASSERT_EQ(http.Requests().size(), 1u);
        // The limits are compared exactly, as this request must use the short ones of the
        // request-token step.
        EXPECT_EQ(http.Last().Options.ConnectTimeout, oauth2utils::kRequestTokenConnectLimit);
        EXPECT_EQ(http.Last().Options.TotalTimeout, oauth2utils::kRequestTokenTimeLimit);
        for (const auto& url : urls) EXPECT_EQ(url, row.url);
        int records = 0;
        // Each comparison adds 0 or 1, so this counts the matching lines.
        for (const auto& line : log.Lines()) records += line.find("request token error") != std::string::npos;
        // The failure is logged once for the shared request, not six times for its callers.
        EXPECT_EQ(records, row.url.empty() ? 1 : 0);
    }
}

}  // namespace
