// The sign-in, POST /api/oauth/token, against the cloud stand-in: the reply,
// the one stored sign-in, the session, the restarted tasks and the jobs that
// follow, the refresh grant and every failure reply.
#include <gtest/gtest.h>

#include <algorithm>

#include "controllers/account_api_fixture.hpp"
#include "crv_api_sdk/client.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/contacts/contact_import.hpp"
#include "models/runtime/version.hpp"
#include "models/store/crv_notification.hpp"
#include "models/store/crv_user.hpp"
#include "models/store_fixture.hpp"

namespace {

using account_api_test::AccountApiTest;
using account_api_test::Browser;
using account_api_test::ErrorBody;
using account_api_test::kEmail;
using account_api_test::kPassword;
using nlohmann::json;
using testing_support::WaitFor;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

std::string PasswordForm(const std::string& password = kPassword) {
    return "grant_type=password&username=" + framework::QueryEscape(kEmail) +
           "&password=" + framework::QueryEscape(password);
}

// The texts no log record may carry after a sign-in: the password, its digest
// and every token, local or the cloud's.
std::vector<std::string> Secrets(const nlohmann::ordered_json& reply, const json& cloudState) {
    std::vector<std::string> out{kPassword, crv_api_sdk::PasswordDigest(kPassword)};
    for (const char* key : {"access_token", "refresh_token"}) out.push_back(reply.value(key, ""));
    for (const auto& t : cloudState["tokens"]) {
        out.push_back(t["access_token"]);
        out.push_back(t["refresh_token"]);
    }
    return out;
}

TEST_F(AccountApiTest, PasswordSignInAnswersStoresAndStartsTheUsersBackgroundWork) {
    for (const char* token : {"a", "b", "c"}) {
        models::OauthAccessToken earlier;
        earlier.ServerToken = std::string("cloud-") + token;
        earlier.ClientToken = token;
        ASSERT_TRUE(models::AddOauthAccessToken(earlier));
    }
    models::Version newer;
    newer.AppVersion = "1.0.0";
    newer.LatestVersion = "9.0.0";
    ASSERT_TRUE(models::AddVersion(newer));
    testing_support::LogCapture log;
    // The tool makes no pair here; what counts is that it is asked at once.
    auto tool = std::make_shared<testing_support::FakeToolRunner>(
        [](const std::vector<std::string>&) { return testing_support::FakeToolRunner::Exited(1); });
    testing_support::RoutedTool routed(Tools(), tool);

    Browser browser;
    auto answer = Token(PasswordForm(), &browser);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto reply = answer.Ordered();
    EXPECT_EQ(store_test::Keys(reply),
              (Names{"account", "access_token", "token_type", "expires_in", "refresh_token", "created_at"}));
    EXPECT_EQ(store_test::Keys(reply["account"]),
              (Names{"id", "crv_user", "service_id", "avatar_urls", "first_name", "last_name", "company_name", "status",
                     "primary_email_address", "primary_email", "email_settings_ok", "email_settings_statuses",
                     "email_accounts", "unread_emails", "fully_trusted", "mostly_trusted", "total_notification"}));
    const std::string access = reply["access_token"], refresh = reply["refresh_token"];
    EXPECT_EQ(access.size(), 64u);
    EXPECT_EQ(refresh.size(), 64u);
    EXPECT_NE(access, refresh);
    EXPECT_EQ(reply["token_type"], "Bearer");
    EXPECT_EQ(reply["expires_in"], 7200);
    EXPECT_EQ(reply["account"]["id"], crvId_);
    EXPECT_EQ(reply["account"]["primary_email"]["email_account_email"], kEmail);

    // Exactly one stored sign-in, the reply's; it is the current session and
    // this browser's session keeps it.
    EXPECT_EQ(StoredClientTokens(), Names{access});
    ASSERT_TRUE(models::CurrentAccessToken::Get());
    EXPECT_EQ(models::CurrentAccessToken::Get()->ClientToken, access);
    EXPECT_FALSE(browser.cookie.empty());
    browser.token = access;
    EXPECT_EQ(Send("GET", "/api/account/settings", "", &browser).status, 200);

    // The cloud saw the digest, never the password.
    auto grant = cloud_->Requests().at(0);
    EXPECT_EQ(grant["path"], "/oauth/token");
    EXPECT_NE(grant["body"].get<std::string>().find("password=" + crv_api_sdk::PasswordDigest(kPassword)),
              std::string::npos);
    EXPECT_EQ(grant["body"].get<std::string>().find("correct"), std::string::npos);

    // The scheduled tasks run again for the user (settings row: 15 minutes).
    auto& scheduler = TheEngine().Tasks().Scheduler();
    EXPECT_EQ(scheduler.Names(), (Names{"ContactsTask", "EmailsTask"}));
    EXPECT_TRUE(scheduler.Running());

    // The delayed jobs wait on the engine's clock: mail fetch and support
    // contact 5 s, version notice 15 s, contact re-import 20 s.
    auto& workers = TheEngine().Workers();
    EXPECT_EQ(workers.Delayed(), 4u);
    // The user's "password" key pair is made at once, before any password
    // or passphrase needs it.
    workers.WaitIdle();
    auto generations = [&] {
        auto calls = tool->Calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const auto& call) { return call.args.front() == "--generate-key"; });
    };
    EXPECT_EQ(generations(), 1);
    clock_->Advance(4s);
    workers.WaitIdle();
    EXPECT_EQ(models::PublishEmailRequest(TheEngine().Queues()).Size(), 0u);
    clock_->Advance(1s);
    workers.WaitIdle();
    ASSERT_EQ(models::PublishEmailRequest(TheEngine().Queues()).Size(), 1u);
    EXPECT_EQ(workers.Delayed(), 2u);
    auto fetch = models::PublishEmailRequest(TheEngine().Queues()).Take();
    EXPECT_EQ(fetch->UserId, crvId_);
    EXPECT_EQ(fetch->EmailAccountId, 0);
    EXPECT_EQ(fetch->FolderIdentifier, "");
    EXPECT_EQ(Notes(), Names{"idle start " + std::to_string(crvId_)});
    // The support contact is stored as a contact of the signed-in user.
    EXPECT_TRUE(models::GetCrvUserByCrvId(models::SupportContactId).has_value());

    clock_->Advance(10s);
    auto versionNotices = [&] {
        return models::GetAllCrvNotificationTotal(
                   {{"CrvUserId", std::to_string(crvId_)}, {"NotificationType", "version_check"}})
            .value_or(-1);
    };
    workers.WaitIdle();
    EXPECT_EQ(versionNotices(), 1);
    EXPECT_EQ(workers.Delayed(), 1u);
    EXPECT_EQ(models::PublishContactRequest(TheEngine().Queues()).Size(), 0u);
    clock_->Advance(5s);
    workers.WaitIdle();
    ASSERT_EQ(models::PublishContactRequest(TheEngine().Queues()).Size(), 1u);
    EXPECT_EQ(models::PublishContactRequest(TheEngine().Queues()).Take()->UserId, crvId_);
    FinishJobs();

    auto lines = log.Lines();
    auto logged = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("api success POST /oauth/token 200"));
    EXPECT_TRUE(logged("api success GET /account 200"));
    EXPECT_TRUE(logged("Fetching all emails just after login"));
    EXPECT_TRUE(logged("Fetch support contact"));
    EXPECT_TRUE(logged("Fetching all contatcs just after login"));
    for (const auto& secret : Secrets(reply, cloud_->State())) EXPECT_FALSE(logged(secret)) << "logged: " << secret;
}

TEST_F(AccountApiTest, ASignOutWithinTheFirstWaitStartsNoImapIdle) {
    Browser browser = SignIn();
    EXPECT_EQ(TheEngine().Workers().Delayed(), 4u);
    EXPECT_EQ(Send("DELETE", "/api/account/logout", "", &browser).status, 204);
    clock_->Advance(5s);
    TheEngine().Workers().WaitIdle();
    ASSERT_EQ(models::PublishEmailRequest(TheEngine().Queues()).Size(), 1u);
    FinishJobs();
    EXPECT_EQ(Notes(), (Names{"idle stop", "idle stop, pools dropped"}));
}

TEST_F(AccountApiTest, RefreshGrantIssuesNewLocalTokens) {
    Browser first = SignIn();
    auto rows = framework::orm::List<models::OauthAccessToken>({});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const models::OauthAccessToken old = rows->front();
    cloud_->Reset();

    auto answer = Token("grant_type=refresh_token&refresh_token=" + old.ClientRefreshToken);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json reply = answer.Json();
    EXPECT_NE(reply["access_token"], old.ClientToken);
    EXPECT_NE(reply["refresh_token"], old.ClientRefreshToken);
    EXPECT_EQ(StoredClientTokens(), Names{reply["access_token"].get<std::string>()});
    // The cloud got the stored sign-in's cloud refresh token.
    const std::string body = cloud_->Requests().at(0)["body"];
    EXPECT_NE(body.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_NE(body.find("refresh_token=" + old.ServerRefreshToken), std::string::npos);

    // The replaced sign-in is refused at once, its refresh token too.
    EXPECT_EQ(Send("GET", "/api/account/5", "", &first).status, 401);
    auto again = Token("grant_type=refresh_token&refresh_token=" + old.ClientRefreshToken);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.Json(), json({{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}}));
}

struct FailureCase {
    const char* name;
    std::string form;
    int status;
    json body;
    // What the earlier sign-in ("earlier-token") is afterwards: still stored
    // and working, or replaced by the new row.
    enum { Kept, Replaced } earlier = Kept;
    bool cloudAsked = true;
};

TEST_F(AccountApiTest, FailureReplies) {
    const json connect = ErrorBody("api_error", "Failed to connect crv server");
    const int64_t now = clock_->NowUnix();
    const json fixedGrant = {{"access_token", "fixed-cloud-token"},
                             {"token_type", "Bearer"},
                             {"expires_in", 7200},
                             {"refresh_token", "fixed-cloud-refresh"},
                             {"created_at", now}};
    struct Row {
        FailureCase c;
        std::function<void()> arrange = nullptr;
        std::string earlierServerToken = "earlier-cloud-token";
    };
    const std::string closedBase = "https://127.0.0.1:" + std::to_string(testing_support::ClosedPort()) + "/";
    std::vector<Row> rows = {
        {{"grant type in another case", "grant_type=Password&username=a&password=b", 401, json("Invalid grant type"),
          FailureCase::Kept, false}},
        {{"no user name", "grant_type=password&password=b", 401,
          ErrorBody("validation_error", "Username Can not be empty"), FailureCase::Kept, false}},
        {{"no refresh token", "grant_type=refresh_token", 401,
          ErrorBody("validation_error", "RefreshToken Can not be empty"), FailureCase::Kept, false}},
        {{"unknown refresh token", "grant_type=refresh_token&refresh_token=nobodys", 401,
          ErrorBody("invalid_grant", "Invalid refresh token"), FailureCase::Kept, false}},
        {{"wrong password", PasswordForm("wrong"), 401,
          ErrorBody("invalid_grant", "Incorrect email or password. Please try again.")}},
        {{"token call answered 500", PasswordForm(), 500, connect},
         [&] {
             cloud_->Force({{"path", "/oauth/token"}, {"status", 500}});
         }},
        {{"cloud unreachable", PasswordForm(), 503, connect, FailureCase::Kept, false},
         [&] { crv_api_sdk::ApiBaseUrl = closedBase; }},
        {{"first account read fails", PasswordForm(), 503, connect},
         [&] {
             cloud_->Force({{"path", "/account"}, {"method", "GET"}, {"status", 500}, {"times", 1}});
         }},
        {{"first account read is no user record", PasswordForm(), 503, connect},
         [&] {
             cloud_->Force({{"path", "/account"}, {"method", "GET"}, {"status", 200}, {"body", "[]"}, {"times", 1}});
         }},
        {{"row cannot be stored", PasswordForm(), 500, ErrorBody("db_error", "Failed to store the sign-in")},
         [&] {
             cloud_->Seed({{"accounts", {{{"email", kEmail}, {"access_token", "fixed-cloud-token"}}}}});
             cloud_->Force({{"path", "/oauth/token"}, {"status", 200}, {"body", fixedGrant.dump()}, {"times", 1}});
         },
         "fixed-cloud-token"},
        {{"second account read fails", PasswordForm(), 401, ErrorBody("invalid_grant", "Failed to connect crv server"),
          FailureCase::Replaced},
         [&] {
             cloud_->Force({{"path", "/account"}, {"method", "GET"}, {"times", 1}});
             cloud_->Force({{"path", "/account"}, {"method", "GET"}, {"status", 500}});
         }},
        {{"expired by the local clock", PasswordForm(), 401,
          ErrorBody("invalid_grant", "Failed to login at local database"), FailureCase::Replaced},
         [&] { clock_->SetUnix(now + 7200 + 60); }},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.c.name);
        ASSERT_TRUE(framework::db::Exec("DELETE FROM oauth_access_tokens"));
        StoreEarlierSignIn(row.earlierServerToken);
        cloud_->Reset();
        if (row.arrange) row.arrange();

        auto answer = Token(row.c.form);
        EXPECT_EQ(answer.status, row.c.status);
        EXPECT_EQ(answer.Json(), row.c.body) << answer.body;
        EXPECT_EQ(!cloud_->Requests().empty(), row.c.cloudAsked);

        crv_api_sdk::ApiBaseUrl = cloud_->BaseUrl();
        clock_->SetUnix(now);
        cloud_->Reset();
        Browser earlier{"", "earlier-token"};
        auto tokens = StoredClientTokens();
        if (row.c.earlier == FailureCase::Kept) {
            EXPECT_EQ(tokens, Names{"earlier-token"});
            EXPECT_EQ(Send("GET", "/api/account/5", "", &earlier).status, 200);
        } else {
            ASSERT_EQ(tokens.size(), 1u);
            EXPECT_NE(tokens[0], "earlier-token");
            EXPECT_EQ(Send("GET", "/api/account/5", "", &earlier).status, 401);
        }
    }
    EXPECT_TRUE(TheEngine().Tasks().Scheduler().Names().empty()) << "a failed sign-in plans no task";
}

}  // namespace
