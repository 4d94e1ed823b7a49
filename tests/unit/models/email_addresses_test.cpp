/*
 * Runs the mail address handlers against stored accounts and a fake HTTP client, and checks the
 * reply, the database rows and the requests sent. A test sets status_ and body_, which the fake
 * returns for the cloud calls that follow, then calls a handler as caller_. The fixture replaces
 * the setup task runner and the IDLE stop with recorders, so that background work is counted
 * instead of run. The main distinction throughout is whether local rows change before, after or
 * regardless of the cloud's answer.
 */
#include "models/email_addresses.hpp"

#include <gtest/gtest.h>

#include "crv_api_sdk/client.hpp"
#include "framework/fake_http_client.hpp"
#include "models/email_account.hpp"
#include "models/email_autoconfig.hpp"
#include "models/email_settings.hpp"
#include "models/request_queues.hpp"
#include "test_support.hpp"
#include "users_fixture.hpp"

namespace {

using models::AddressCaller;
using models::AddressReply;
using testing_support::FakeHttpClient;

constexpr int64_t kUser = 7;
constexpr int64_t kOther = 8;

framework::Result<framework::HttpResponse> Answer(int status, std::string body = {}) {
    framework::HttpResponse r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
}

// No body gives an empty text, while a body holding JSON null gives "null", so the tests can tell
// the two apart.
std::string Text(const AddressReply& reply) { return reply.Body ? reply.Body->dump() : ""; }

// One user owns a primary and a second address, and another user owns a third. The three ids let
// each test aim at a permitted, a protected or a foreign account.
class EmailAddressesTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        crv_api_sdk::ApiBaseUrl = "https://cloud.test/";
        conf::Configuration.ThunderbirdAutoconfigUrl = "https://autoconfig.test/v1.1/";
        AddPasswordRows(kUser);
        // The task is counted and dropped without being called, so no setup work runs behind a
        // test.
        models::SetSetupTaskRunner([this](std::function<void()>) { ++setupTasks_; });
        models::BindStopAccountImapIdle([this](int64_t id) { stopped_.push_back(id); });
        // Every cloud call answers `status_` with `body_`; the autoconfig
        // database knows no domain.
        http_.Handle([this](const framework::HttpRequest& r) {
            // This check comes first, or a domain lookup would receive the answer meant for the
            // cloud.
            if (r.Url.starts_with("https://autoconfig.test/")) return Answer(404);
            // Both members are read when a request arrives, so a test can change them between two
            // calls without installing a new handler.
            return Answer(status_, body_);
        });
        primary_ = Add("me@example.org", kUser, 1);
        second_ = Add("work@example.org", kUser, 0);
        foreign_ = Add("them@example.org", kOther, 0);
    }
    void TearDown() override {
        // The queue outlives the fixture, so requests left in it would be seen by the next test.
        auto& queue = models::PublishEmailRequest();
        while (queue.Size() > 0) queue.Take();
        // The installed callbacks capture this fixture and must be gone before it is destroyed.
        models::SetSetupTaskRunner(nullptr);
        models::BindStopAccountImapIdle(nullptr);
        UsersTest::TearDown();
    }

    int64_t Add(const std::string& address, int64_t owner, int64_t primary) {
        models::EmailAccount a;
        // The cloud id depends only on the owner: accounts of user 7 all get 907. The returned Id
        // is what tells them apart.
        a.EmailAccountCrvEmailAccountId = 900 + owner;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = owner;
        a.EmailAccountIsPrimary = primary;
        a.EmailAccountEnabled = 1;
        EXPECT_TRUE(models::AddEmailAccount(a));
        return a.Id;
    }
    // Counts requests to the cloud alone, so autoconfig lookups do not disturb the numbers.
    size_t CloudCalls() const {
        size_t n = 0;
        for (auto& r : http_.Requests()) n += r.Url.starts_with("https://cloud.test/");
        return n;
    }
    // Complete settings apart from the passwords and display name, which a test adds when it needs
    // them.
    models::ManualSettingsRequest Manual() const {
        models::ManualSettingsRequest r;
        r.IncomingUsername = r.OutgoingUsername = "work@example.org";
        r.IncomingServerType = "imap";
        r.IncomingServerHost = r.OutgoingServerHost = "127.0.0.1";
        // Nothing listens on this port, so a server check fails locally without reaching a real
        // mail server.
        r.IncomingServerPort = testing_support::ClosedPort();
        r.IncomingSecurityType = "plain";  // the user's own choice is kept
        r.OutgoingServerType = "smtp";
        r.OutgoingServerPort = r.IncomingServerPort;
        r.OutgoingSecurityType = "starttls_accept_all";
        return r;
    }

    const AddressCaller caller_{kUser, "cloud-token"};
    users_test::FakeCipherTool tool_;
    FakeHttpClient http_;
    int status_ = 204;
    std::string body_;
    int setupTasks_ = 0;
    std::vector<int64_t> stopped_;
    int64_t primary_ = 0, second_ = 0, foreign_ = 0;
};

// Each refusal must happen before the cloud is asked, hence the zero in the last column of each
// row.
TEST_F(EmailAddressesTest, OwnerAndPrimaryRulesOfTheAddressHandlers) {
    struct Row {
        const char* name;
        std::function<AddressReply()> call;
        int status;
        std::string body;
        size_t cloudCalls;
    };
    // The status for a foreign or missing account depends on the handler. Reading gives 403 for a
    // foreign one and 404 for a missing one, deleting a foreign one gives 404, and checking or
    // configuring a missing one gives 401. A single shared ownership check would change some of
    // these replies.
    const std::vector<Row> rows = {
        {"read another user's", [&] { return models::GetEmailAddress(caller_, foreign_); }, 403, "", 0},
        {"read a missing one", [&] { return models::GetEmailAddress(caller_, 999); }, 404, "", 0},
        {"enable with 2", [&] { return models::EnableEmailAddress(caller_, second_, 2); }, 401,
         R"({"error":"validation_error","error_description":"Invalid param"})", 0},
        {"enable another user's", [&] { return models::EnableEmailAddress(caller_, foreign_, 1); }, 403, "", 0},
        {"enable the primary", [&] { return models::EnableEmailAddress(caller_, primary_, 1); }, 403,
         R"({"error":"validation_error","error_description":"Primary email can't be disabled."})", 0},
        {"delete the primary", [&] { return models::DeleteEmailAddress(caller_, primary_); }, 403, "", 0},
        {"delete another user's", [&] { return models::DeleteEmailAddress(caller_, foreign_); }, 404, "", 0},
        {"check another user's", [&] { return models::CheckEmailAddress(caller_, foreign_, ""); }, 403, "", 0},
        {"check a missing one", [&] { return models::CheckEmailAddress(caller_, 0, ""); }, 401, "", 0},
        {"make another user's primary", [&] { return models::MakePrimaryEmailAddress(caller_, foreign_); }, 403, "",
         0},
        {"settings of a missing one", [&] { return models::SaveManualSettings(caller_, 999, Manual()); }, 401, "", 0},
        {"settings of another user's", [&] { return models::SaveManualSettings(caller_, foreign_, Manual()); }, 403,
         "", 0},
        {"re-configure another user's",
         [&] { return models::ConfigurePrimaryEmail(caller_, foreign_, {"them@example.org", "pw", ""}); }, 404, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake keeps its requests across rows, so only the increase belongs to this call.
        const size_t before = CloudCalls();
        auto reply = row.call();
        EXPECT_EQ(reply.Status, row.status);
        EXPECT_EQ(Text(reply), row.body);
        EXPECT_EQ(CloudCalls() - before, row.cloudCalls);
    }
    // The status alone would not prove that the foreign account was left as it was.
    EXPECT_EQ(models::GetEmailAccountById(foreign_)->EmailAccountEnabled, 1);
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(foreign_));

    auto disabled = models::EnableEmailAddress(caller_, second_, 0);
    EXPECT_EQ(disabled.Status, 204);
    EXPECT_EQ(models::GetEmailAccountById(second_)->EmailAccountEnabled, 0);

    auto one = models::GetEmailAddress(caller_, second_);
    ASSERT_EQ(one.Status, 200);
    // An account without stored settings still has a settings object, whose id is the text "0" and
    // not a number.
    EXPECT_EQ((*one.Body)["email_address"]["settings"]["id"], "0");
}

// The two handlers treat a cloud failure in opposite ways: deletion removes the local row anyway,
// while the primary flag moves only once the cloud has agreed.
TEST_F(EmailAddressesTest, DeleteGoesLocallyWhateverTheCloudSaysAndMakePrimaryOnlyAfterTheCloud) {
    status_ = 503;
    body_ = R"({"error":"Api Error","error_description":"down"})";
    auto deleted = models::DeleteEmailAddress(caller_, second_);
    EXPECT_EQ(deleted.Status, 503);
    // The cloud's status is passed on, but its error body is not.
    EXPECT_FALSE(deleted.Body);
    EXPECT_EQ(http_.Last().Method, "DELETE");
    // The path uses the cloud id, 900 + 7, and not the local second_.
    EXPECT_TRUE(http_.Last().Url.ends_with("/emails/907")) << http_.Last().Url;
    EXPECT_FALSE(models::GetEmailAccountById(second_));

    // The second address has just been deleted, so another one is needed as a candidate.
    const int64_t third = Add("third@example.org", kUser, 0);
    status_ = 401;
    body_ = R"({"error":"invalid_token","error_description":"expired"})";
    auto refused = models::MakePrimaryEmailAddress(caller_, third);
    EXPECT_EQ(refused.Status, 401);
    // The cloud's own "invalid_token" is replaced by this handler's error name, although the 401
    // is kept.
    EXPECT_EQ((*refused.Body)["error"], "Update Error");
    EXPECT_EQ(models::GetEmailAccountById(primary_)->EmailAccountIsPrimary, 1);

    status_ = 200;
    body_ = R"({"id":7,"email":"third@example.org"})";
    auto made = models::MakePrimaryEmailAddress(caller_, third);
    EXPECT_EQ(made.Status, 200);
    EXPECT_EQ(Text(made), "true");
    // The cloud is told the address itself, not an id.
    EXPECT_EQ(http_.Last().Body, R"({"email":"third@example.org"})");
    // The old primary loses its flag as the new one gains it, which keeps a single primary among
    // this user's addresses.
    EXPECT_EQ(models::GetEmailAccountById(primary_)->EmailAccountIsPrimary, 0);
    EXPECT_EQ(models::GetEmailAccountById(third)->EmailAccountIsPrimary, 1);
    EXPECT_EQ(models::GetEmailAccountById(foreign_)->EmailAccountIsPrimary, 0);
}

TEST_F(EmailAddressesTest, ManualSettingsAreCheckedBeforeAnythingIsWritten) {
    // Without stored settings both passwords are needed; nothing is written,
    // not even the display name.
    auto r = Manual();
    r.Personal = "Work";
    // Only the outgoing password is given, so the missing incoming one is what gets reported.
    r.OutgoingPassword = "out";
    auto refused = models::SaveManualSettings(caller_, second_, r);
    EXPECT_EQ(refused.Status, 403);
    EXPECT_EQ(Text(refused), R"({"error":"Validation Error","error_description":"Incoming Password is required"})");
    // An early write of the name would leave a refused request half applied.
    EXPECT_EQ(models::GetEmailAccountById(second_)->EmailAccountPersonalString, "");

    r.OutgoingServerPort = 0;  // what a port that is not a number reads as
    // With both passwords present, the empty port is the only thing left to refuse.
    r.IncomingPassword = "in";
    auto invalid = models::SaveManualSettings(caller_, second_, r);
    EXPECT_EQ(invalid.Status, 401);
    EXPECT_EQ((*invalid.Body)["error_description"], "OutgoingServerPort Can not be empty");
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(second_));

    // Complete, but the servers cannot be reached: stored unauthenticated,
    // the user's security types as chosen, the records registered.
    r = Manual();
    r.Personal = "Work";
    r.IncomingPassword = "in";
    r.OutgoingPassword = "out";
    // Creating the server records at the cloud is answered with this id, which is then expected in
    // the stored settings.
    status_ = 201;
    body_ = R"({"id":41})";
    auto unchecked = models::SaveManualSettings(caller_, second_, r);
    // The 203 means that the settings were saved but could not be confirmed, so the row exists in
    // spite of the error body.
    EXPECT_EQ(unchecked.Status, 203);
    EXPECT_EQ((*unchecked.Body)["error"], "incoming_server");
    EXPECT_EQ((*unchecked.Body)["error_description"], conf::Configuration.EmailAccountSetupErrorMessage);
    EXPECT_EQ(models::GetEmailAccountById(second_)->EmailAccountPersonalString, "Work");
    auto stored = models::GetEmailSettingsByEmailAccountId(second_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->IsAuthenticated, 0);
    EXPECT_EQ(stored->IncomingSecurityType, "plain");
    EXPECT_EQ(stored->OutgoingSecurityType, "starttls_accept_all");
    EXPECT_EQ(stored->CrvIncomingId, 41);
    // The stored text has to be decrypted with the owner's id before it can be compared.
    EXPECT_EQ(*models::DecryptEmailPassword(kUser, stored->IncomingPassword), "in");
    EXPECT_EQ(*models::DecryptEmailPassword(kUser, stored->OutgoingPassword), "out");
    // IDLE is stopped for the edited account, and no start follows because the new settings are
    // not authenticated.
    EXPECT_EQ(stopped_, std::vector<int64_t>{second_});
    EXPECT_EQ(setupTasks_, 0);

    // Again with empty passwords: the stored ones stay.
    auto again = models::SaveManualSettings(caller_, second_, Manual());
    EXPECT_EQ(again.Status, 203);
    // The servers are as unreachable as before, but an edit of existing settings reports a
    // different error and message from the first save.
    EXPECT_EQ((*again.Body)["error"], "authentication");
    EXPECT_EQ((*again.Body)["error_description"], conf::Configuration.EmailAccountManualSetupErrorMessage);
    EXPECT_EQ(*models::DecryptEmailPassword(kUser, models::GetEmailSettingsByEmailAccountId(second_)->IncomingPassword),
              "in");
}

TEST_F(EmailAddressesTest, AnOauthAccountEditedWithoutAPasswordStaysAnOauthAccount) {
    models::EmailSettings s;
    s.EmailAccountId = second_;
    s.EmailAddress = "work@example.org";
    s.UseOauth = 1;
    s.IsAuthenticated = 1;
    s.AccessToken = "ya29.a";
    s.RefreshToken = "1//r";
    s.OauthServiceProvider = "google";
    // The cloud already has both server records, so saving has to update them in place.
    s.CrvIncomingId = 5;
    s.CrvOutgoingId = 6;
    ASSERT_TRUE(models::AddEmailSettings(s));
    auto r = Manual();
    // Only the connection details differ from the stored account, and no password is given.
    r.IncomingSecurityType = "SSL";
    auto reply = models::SaveManualSettings(caller_, second_, r);
    // The save succeeds although the port is closed, so an account that stays on OAuth is not held
    // back by a server check.
    EXPECT_EQ(reply.Status, 201);
    EXPECT_EQ(Text(reply), "null");
    auto read = models::GetEmailSettingsById(s.Id);
    EXPECT_EQ(read->UseOauth, 1);
    EXPECT_EQ(read->IsAuthenticated, 1);
    // The token survives while the host below changes: the edit is merged into the row and does
    // not replace it.
    EXPECT_EQ(read->AccessToken, "ya29.a");
    EXPECT_EQ(read->IncomingServerHost, "127.0.0.1");
    EXPECT_EQ(http_.Last().Method, "PUT") << "the cloud's records are updated, not made again";
    EXPECT_EQ(setupTasks_, 1) << "an IDLE start";
}

TEST_F(EmailAddressesTest, ANewAddressIsRegisteredStoredAndReportsAFailedConfiguration) {
    status_ = 422;
    body_ = R"({"error":"invalid","error_description":"address taken"})";
    auto refused = models::AddNewEmailAddress(caller_, {"new@example.org", "pw", "New"});
    EXPECT_EQ(refused.Status, 422);
    // Here the cloud's error body reaches the caller unchanged, unlike when a primary address is
    // refused.
    EXPECT_EQ(Text(refused), body_);
    EXPECT_EQ(models::GetAllEmailAccountSummary(kUser, "new@example.org").size(), 0u);
    // A refusal by the cloud ends the work before the first setup step is announced.
    EXPECT_TRUE(Events().empty());

    status_ = 201;
    // The cloud decides the id and the primary flag; both are expected in the stored row below.
    body_ = R"({"id":3001,"primary":true,"address":"new@example.org","personal":"New","email_servers":[]})";
    auto reply = models::AddNewEmailAddress(caller_, {"new@example.org", "pw", "New"});
    EXPECT_EQ(reply.Status, 203) << "the autoconfig database does not know the domain";
    // The reply nests the error beside the address, because the account was created even though
    // its configuration failed.
    EXPECT_EQ((*reply.Body)["error"]["error"], "autoconfigure_error");
    EXPECT_EQ((*reply.Body)["error"]["error_description"], models::kAutoConfigureFailed);
    EXPECT_EQ((*reply.Body)["email_address"]["email_account_email"], "new@example.org");
    EXPECT_EQ((*reply.Body)["email_address"]["is_authenticated"], 0);
    auto rows = models::GetAllEmailAccountSummary(kUser, "new@example.org");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].EmailAccountCrvEmailAccountId, 3001);
    EXPECT_EQ(rows[0].EmailAccountIsPrimary, 1);
    EXPECT_EQ(rows[0].EmailAccountEnabled, 1);
    std::vector<std::string> steps;
    for (const auto& e : Events()) {
        EXPECT_EQ(e["type"], "EMAIL_SETUP_MANUAL");
        // Each step is noted with its outcome, so "completed-" is the last step with success
        // false.
        steps.push_back(e["data"]["step"].get<std::string>() + (e["data"]["success"] ? "+" : "-"));
    }
    // The failed lookup shows only in the final step; the two before it are reported as
    // successful.
    EXPECT_EQ(steps, (std::vector<std::string>{"authentication+", "auto-configure+", "completed-"}));
    // An account that could not be configured must not put any request into the mail queue.
    EXPECT_EQ(models::PublishEmailRequest().Size(), 0u);
}

}  // namespace
