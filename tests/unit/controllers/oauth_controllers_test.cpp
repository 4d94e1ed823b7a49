// The OAuth URL and callback endpoints and the developer probes, through the
// program's filters and route table, with a scripted HTTP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "conf/configuration.hpp"
#include "framework/app_call.hpp"
#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/fake_http_client.hpp"
#include "framework/orm.hpp"
#include "imap/fake_stream.hpp"
#include "lib/oauth2utils/pending.hpp"
#include "models/engine/engine.hpp"
#include "models/mail/oauth.hpp"
#include "models/runtime/registry.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/oauth_access_token.hpp"
#include "rest_api_auth/auth.hpp"
#include "rest_api_auth/stored_sign_in.hpp"
#include "routers/router.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;
using testing_support::Call;

// The fixture stores both sign-ins at this time and starts the fake clock ten seconds later, so
// expiry times can be checked exactly: 1700000010 plus 3600 seconds is 1700003610, which the token
// probe prints as 2023-11-14T23:13:30Z.
constexpr int64_t kSignInTime = 1700000000;
// One text serves several causes: an account of another user, an id that does not exist, and a
// user with no account at all. The tests compare it as a bare JSON string and also inside an
// error_description.
const char* const kNoRefresh = "oauth2: token expired and refresh token is not set";

// The engine's IMAP dialer: records where it was asked to connect, and
// refuses every connection until a scripted server is set.
class ProbeDialer final : public imap::Dialer {
public:
    framework::Result<std::unique_ptr<imap::Stream>> Dial(const std::string& host, const std::string& port,
                                                          const std::optional<imap::TlsOptions>& tls,
                                                          imap::Millis limit) override {
        std::lock_guard lock(mutex_);
        // Recorded before the server is checked, so a refused attempt leaves its address behind
        // too.
        dialed_ = host + ":" + port;
        if (!server_)
            return framework::Fail("dial tcp " + dialed_ + ": connection refused", framework::ErrorKind::Unavailable);
        // The inner dialer is built anew for each connection, but they share one server, so the
        // commands of successive connections gather in a single list.
        return testing_support::FakeImapDialer(server_).Dial(host, port, tls, limit);
    }
    void Serve(std::shared_ptr<testing_support::FakeImapServer> server) {
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
    }
    std::string Dialed() {
        std::lock_guard lock(mutex_);
        return dialed_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<testing_support::FakeImapServer> server_;
    std::string dialed_;
};

class OauthEndpoints : public ::testing::Test {
protected:
    // The current access token and the configuration are shared by the whole process, so they are
    // reset here and again in TearDown. A fatal assertion in SetUp makes GoogleTest skip the test
    // body, so no test runs without its database or routes.
    void SetUp() override {
        models::CurrentAccessToken::Clear();
        models::RegisterAllModels();
        ASSERT_TRUE(testing_support::OpenTempDatabase(dir_.path()));
        conf::Configuration = conf::FirstSet();
        conf::Configuration.Oauth.Google.ClientId = "gid";
        // The .test ending is reserved and never names a real host, so a request that slipped past
        // the fake client could not reach a provider.
        conf::Configuration.Oauth.Google.TokenUrl = "https://provider.test/token";
        app_.SetPort(testing_support::kTestPort);
        app_.SetServices(&engine_);
        app_.SetSessions(std::make_shared<framework::SessionManager>(framework::SessionOptions{}));
        rest_api_auth::InstallFilters(app_, testing_support::kTestPort, [](const std::string&) { return ""; });
        ASSERT_TRUE(routers::RegisterRoutes(app_.Routes()));
        // Two users, so that a test can ask for one user's account with the other's token.
        SignIn(7, "token-seven");
        SignIn(8, "token-eight");
    }
    void TearDown() override {
        models::CurrentAccessToken::Clear();
        conf::Configuration = conf::FirstSet();
        framework::db::UnregisterDatabase("default");
    }

    void SignIn(int64_t user, const std::string& token) { testing_support::StoreSignIn(user, token, kSignInTime); }
    // A mail account of the user with OAuth settings; returns the account id.
    int64_t Account(int64_t user, const std::string& address, const std::string& refresh, int64_t primary = 1) {
        models::EmailAccount a;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = user;
        a.EmailAccountIsPrimary = primary;
        a.EmailAccountEnabled = 1;
        auto id = models::AddEmailAccount(a);
        // This check does not stop the helper; the value_or(0) calls below keep a failed insert
        // from reading an empty result.
        EXPECT_TRUE(id);
        models::EmailSettings s;
        s.EmailAccountId = id.value_or(0);
        s.EmailAddress = address;
        s.UseOauth = 1;
        // The address is part of the old token, so a test can tell whose token it reads and
        // whether it was replaced.
        s.AccessToken = "old-access-" + address;
        s.RefreshToken = refresh;
        s.OauthServiceProvider = "google";
        EXPECT_TRUE(models::AddEmailSettings(s));
        return id.value_or(0);
    }
    models::EmailSettings Settings(int64_t account) {
        auto s = models::GetEmailSettingsByEmailAccountId(account);
        EXPECT_TRUE(s);
        // After a failed lookup the caller gets empty settings, so its own comparisons fail
        // instead of the test reading a missing value.
        return s.value_or(models::EmailSettings{});
    }
    framework::Response Get(const std::string& target, const std::string& token = "") {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty token sends no Authorization header at all, which is how the tests express a
        // request without a sign-in.
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        return Call(app_, "GET", target, "", std::move(headers));
    }

    testing_support::TempDir dir_;
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(kSignInTime + 10);
    testing_support::FakeHttpClient http_;
    std::shared_ptr<ProbeDialer> imap_ = std::make_shared<ProbeDialer>();
    // Members are built in declaration order and destroyed in reverse. The engine takes the clock,
    // the HTTP client and the dialer, so it must stay below them; the app holds a pointer to the
    // engine, so it must stay below that and go first.
    models::Engine engine_{{.clock = clock_, .http = http_.Shared(), .imapDialer = imap_}};
    framework::App app_;
};

TEST_F(OauthEndpoints, UrlsNeedNoSignInAndCarryFreshStates) {
    // With all HTTP requests failing, the Google and Outlook addresses are still complete and the
    // answer is still 200, while the Twitter entry becomes an empty string.
    http_.Fail("Could not connect to api.twitter.com");
    auto first = Get("/api/oauth2");
    auto second = Get("/api/oauth2/urls");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    json a = json::parse(first.body)["urls"];
    json b = json::parse(second.body)["urls"];
    std::vector<std::string> keys;
    // nlohmann's default object keeps its keys sorted, so the expected list is alphabetical
    // whatever order the server wrote.
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"google", "linkedin", "outlook", "twitter", "yahoo"}));
    EXPECT_EQ(a["twitter"], "") << "Twitter did not answer";
    EXPECT_TRUE(a["google"].get<std::string>().starts_with("https://accounts.google.com/o/oauth2/auth?"));
    EXPECT_TRUE(a["outlook"].get<std::string>().starts_with("https://login.live.com/oauth20_authorize.srf?"));
    EXPECT_NE(a["google"], b["google"]) << "each answer has states of its own";
}

TEST_F(OauthEndpoints, CallbacksEchoTheCode) {
    // The two callbacks differ on a missing code: Google's answers 403 with no body, Outlook's
    // answers 200 with an empty JSON string. A code is percent-decoded before it is echoed, so
    // 4%2F0a comes back as "4/0a" with its JSON quotes.
    struct Row {
        const char* name;
        std::string target;
        std::string token;
        int status;
        std::string body;
    } rows[] = {
        {"google with a code", "/google/request_token?code=abc&state=x", "", 200, "\"abc\""},
        {"google without a code", "/google/request_token", "", 403, ""},
        {"google with an empty code", "/google/request_token?code=", "", 403, ""},
        {"microsoft with a code", "/outlook/request_token?code=4%2F0a", "", 200, "\"4/0a\""},
        {"microsoft without a code", "/outlook/request_token", "", 200, "\"\""},
        {"google under /api, signed in", "/api/google/RequestToken?code=abc", "token-seven", 200, "\"abc\""},
        {"google under /api, not signed in", "/api/google/RequestToken?code=abc", "", 401,
         rest_api_auth::kInvalidAccessTokenBody},
    };
    for (const auto& row : rows) {
        auto res = Get(row.target, row.token);
        EXPECT_EQ(res.status, row.status) << row.name;
        EXPECT_EQ(res.body, row.body) << row.name;
    }
}

TEST_F(OauthEndpoints, AuthorizeUrlNeedsTheBearerProof) {
    EXPECT_EQ(Get("/api/google/AuthorizeUrl").status, 401);
    auto res = Get("/api/google/AuthorizeUrl", "token-seven");
    ASSERT_EQ(res.status, 200);
    std::string url = json::parse(res.body)["authorize_url"];
    // Google issues a refresh token for access_type=offline, and the token probe depends on one
    // being stored.
    EXPECT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/auth?access_type=offline&")) << url;
    EXPECT_NE(url.find("&state="), std::string::npos);
}

TEST_F(OauthEndpoints, TokenProbeActsOnlyOnTheUsersOwnAccountAndNeverAnswersTokens) {
    // Scripted before the refused requests on purpose: a call that wrongly reached the provider
    // would succeed and change a row, which the empty request list and the foreign account's old
    // token below would reveal.
    http_.Answer(200, R"({"access_token":"new-access","token_type":"Bearer","expires_in":3600})");
    int64_t own = Account(7, "seven@gmail.test", "refresh-seven");
    int64_t foreign = Account(8, "eight@gmail.test", "refresh-eight");

    auto refused = Get("/google/refresh_token?email_account_id=" + std::to_string(own));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, rest_api_auth::kInvalidAccessTokenBody);

    // User 7 gets the same answer for user 8's account as for id 9999 below, so the reply does not
    // tell which ids exist.
    auto other = Get("/google/refresh_token?email_account_id=" + std::to_string(foreign), "token-seven");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, json(kNoRefresh).dump()) << "another user's account is treated as missing";
    auto missing = Get("/google/refresh_token?email_account_id=9999", "token-seven");
    EXPECT_EQ(missing.body, json(kNoRefresh).dump());
    // An id that is not a number is a bad request, unlike a well-formed id that matches nothing.
    auto bad = Get("/google/refresh_token?email_account_id=abc", "token-seven");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(http_.Requests().empty());
    EXPECT_EQ(Settings(foreign).AccessToken, "old-access-eight@gmail.test");

    auto done = Get("/google/refresh_token", "token-seven");  // the primary account
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(json::parse(done.body), json({{"token_type", "Bearer"}, {"expiry", "2023-11-14T23:13:30Z"}}));
    EXPECT_EQ(done.body.find("new-access"), std::string::npos);
    EXPECT_EQ(done.body.find("refresh-seven"), std::string::npos);
    // The leading ampersand makes this match the parameter itself and not the grant type, whose
    // value is also refresh_token.
    EXPECT_NE(http_.Last().Body.find("&refresh_token=refresh-seven"), std::string::npos) << http_.Last().Body;
    auto stored = Settings(own);
    EXPECT_EQ(stored.AccessToken, "new-access");
    EXPECT_EQ(stored.RefreshToken, "refresh-seven") << "no refresh token came back: the old one stays";
    // The expiry is counted from the fake clock, not from the sign-in time: the ten seconds come
    // from the clock's start and 3600 from expires_in.
    EXPECT_EQ(stored.TokenExpiresAt, kSignInTime + 10 + 3600);

    // From here the provider refuses. User 8 still gets the missing-token text and not
    // invalid_grant, which shows that ownership is decided before the provider's answer could
    // matter.
    http_.Answer(400, R"({"error":"invalid_grant"})");
    auto revoked = Get("/google/refresh_token?email_account_id=" + std::to_string(own), "token-eight");
    EXPECT_EQ(revoked.body, json(kNoRefresh).dump()) << "user 8 does not own it";
    auto failed = Get("/google/refresh_token?email_account_id=" + std::to_string(own), "token-seven");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(json::parse(failed.body), "oauth2: cannot fetch token: 400 invalid_grant");
    // A refused refresh leaves the token of the last successful one in place.
    EXPECT_EQ(Settings(own).AccessToken, "new-access");
}

TEST_F(OauthEndpoints, TokenProbesStopAtTheirTokenStep) {
    // No account is created in this test, so user 7 has no refresh token. Each probe then ends
    // with 500 at its token step, before any request goes out.
    for (const char* target : {"/api/google/ContactList", "/api/google/oauth/contacts", "/api/google/MailRead"}) {
        EXPECT_EQ(Get(target).status, 401) << target;
        auto res = Get(target, "token-seven");
        EXPECT_EQ(res.status, 500) << target;
        EXPECT_EQ(json::parse(res.body), json({{"error", "probe_failed"}, {"error_description", kNoRefresh}}))
            << target;
    }
    EXPECT_TRUE(http_.Requests().empty());
}

TEST_F(OauthEndpoints, MailboxProbeLogsTheFoldersAndAlwaysLogsOut) {
    // No server has been set yet, so the dialer refuses and its error text, address included,
    // reaches the answer unchanged.
    auto unreachable = Get("/api/google/MailBoxes", "token-seven");
    EXPECT_EQ(unreachable.status, 500);
    EXPECT_EQ(json::parse(unreachable.body)["error_description"], "dial tcp imap.gmail.com:993: connection refused");

    auto server = std::make_shared<testing_support::FakeImapServer>();
    // An IMAP client pairs a reply with its command by the tag, so each completion line starts
    // with it. The login is judged by the address alone; the blank after the closing quote marks
    // the end of that argument.
    server->respond = [](const std::string& tag, const std::string& command) -> std::string {
        if (command.starts_with("LOGIN "))
            return command.starts_with("LOGIN \"probe@gmail.test\" ")
                       ? tag + " OK [CAPABILITY IMAP4rev1] Logged in\r\n"
                       : tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n";
        if (command.starts_with("LIST "))
            return "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n"
                   "* LIST (\\HasNoChildren) \"/\" \"[Gmail]/Sent Mail\"\r\n" +
                   tag + " OK List completed\r\n";
        // The remaining commands, LOGOUT among them, get the fake server's standard reply.
        return testing_support::FakeImapServer::Default(tag, command);
    };
    imap_->Serve(server);
    // What the server received, each command once.
    auto received = [&server] { return server->Commands(); };
    conf::Configuration.DeveloperProbe.MailboxAddress = "wrong@gmail.test";
    conf::Configuration.DeveloperProbe.MailboxPassword = "probe-password";
    // Capturing starts before the failed login, so the lines of both later requests are held for
    // the checks at the end.
    testing_support::LogCapture log;
    auto wrong = Get("/api/google/oauth/mailbox", "token-seven");
    EXPECT_EQ(wrong.status, 500);
    EXPECT_EQ(json::parse(wrong.body)["error_description"], "Invalid credentials");
    // LOGOUT follows even a refused login, and no LIST is sent in between.
    EXPECT_EQ(received(), (std::vector<std::string>{"LOGIN \"wrong@gmail.test\" \"probe-password\"", "LOGOUT"}));
    EXPECT_EQ(imap_->Dialed(), "imap.gmail.com:993");

    conf::Configuration.DeveloperProbe.MailboxAddress = "probe@gmail.test";
    auto listed = Get("/api/google/MailBoxes", "token-seven");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(json::parse(listed.body), json({{"MAIL_BOXES", "Success"}}));
    // The list has grown across both connections: the first two entries belong to the refused
    // login, the last three to the one that worked.
    EXPECT_EQ(received(),
              (std::vector<std::string>{"LOGIN \"wrong@gmail.test\" \"probe-password\"", "LOGOUT",
                                        "LOGIN \"probe@gmail.test\" \"probe-password\"", "LIST \"\" \"*\"", "LOGOUT"}));
    std::string all;
    for (const auto& line : log.Lines()) all += line + "\n";
    EXPECT_NE(all.find("Invalid credentials"), std::string::npos) << "the failed login is logged";
    EXPECT_NE(all.find("* [Gmail]/Sent Mail"), std::string::npos);
    // The server did receive this password in both LOGIN commands, so its absence here concerns
    // the log alone.
    EXPECT_EQ(all.find("probe-password"), std::string::npos);
}

}  // namespace
