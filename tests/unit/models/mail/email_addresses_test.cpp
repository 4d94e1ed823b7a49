#include "models/mail/email_addresses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "crv_api_sdk/client.hpp"
#include "framework/clock.hpp"
#include "framework/fake_http_client.hpp"
#include "framework/http_client.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "lib/oauth2utils/oauth_standin.hpp"
#include "lib/oauth2utils/pending.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/request_queues.hpp"
#include "models/mail/email_autoconfig.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/users_fixture.hpp"
#include "test_support.hpp"

namespace {

using models::AddressCaller;
using models::AddressReply;
using testing_support::FakeHttpClient;

// The number is written out in the expected texts as well: the cloud id 907 is 900 + 7, and the
// OAuth rows compare "user=7" and "email_account_crv_user_id":7. Another value here means changing
// those strings too.
constexpr int64_t kAddressOwner = 7;
constexpr int64_t kOther = 8;

// A refusal such as 503 is still a successful Result that holds a response, so the handlers see an
// answer from the cloud and not a failed transport.
framework::Result<framework::HttpResponse> Answer(int status, std::string body = {}) {
    framework::HttpResponse r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
}

// Gives "" for a reply without a body, which differs from a body that is JSON null: that one reads
// as "null". The comparison is by text, so the order of the members counts too.
std::string Text(const AddressReply& reply) { return reply.Body ? reply.Body->dump() : ""; }

class EmailAddressesTest : public users_test::UsersTest {
protected:
    // The order matters: the engine is chosen before TheEngine().Bind, so that the recording of
    // stops lands on the engine the handlers get, and the accounts are added last, when the store
    // and the engine are in place. Password rows are added for the caller alone; the other user is
    // needed here just as an owner of accounts.
    void SetUp() override {
        UsersTest::SetUp();
        crv_api_sdk::ApiBaseUrl = "https://cloud.test/";
        conf::Configuration.ThunderbirdAutoconfigUrl = "https://autoconfig.test/v1.1/";
        AddPasswordRows(kAddressOwner);
        // The set-up tasks wait on the test's clock until the test runs them
        // (RunTasks); a stop of an account's watches is recorded.
        UseEngine({.clock = clock_, .workers = 0, .http = http_.Shared()});
        // Replaces the stop of an account's watches by a note of its id. The ids pile up over a
        // whole test, so a comparison with one id also proves that earlier, refused calls stopped
        // nothing.
        TheEngine().Bind(
            [this](models::Operations& ops) { ops.StopAccountIdle = [this](int64_t id) { stopped_.push_back(id); }; });
        // Every cloud call answers `status_` with `body_`; the autoconfig
        // database knows no domain.
        http_.Handle([this](const framework::HttpRequest& r) {
            // The autoconfig address is tested first, so its 404 holds whatever a test puts in
            // `status_`. Both members are read when a request arrives, not when the handler is
            // set, which lets a test change the cloud's answer between two calls.
            if (r.Url.starts_with("https://autoconfig.test/")) return Answer(404);
            return Answer(status_, body_);
        });
        // One account for each case the handlers tell apart: the caller's primary, the caller's
        // ordinary one, and one that belongs to somebody else. None of them has settings yet; a
        // test that needs some stores them itself.
        primary_ = Add("me@example.org", kAddressOwner, 1);
        second_ = Add("work@example.org", kAddressOwner, 0);
        foreign_ = Add("them@example.org", kOther, 0);
    }
    // Takes the fetch requests a test left behind while the engine is still there to be asked. The
    // size is checked before each Take, so an empty queue is never taken from.
    void TearDown() override {
        auto& queue = models::PublishEmailRequest(TheEngine().Queues());
        while (queue.Size() > 0) queue.Take();
        UsersTest::TearDown();
    }

    // The cloud id is derived from the owner, so accounts of one user share it: `primary_` and
    // `second_` are both 907, `foreign_` is 908. A request for "/emails/907" therefore proves that
    // the cloud id was sent and not the local one, but does not tell the caller's accounts apart.
    // The local id is read from the record after the insert has filled it in.
    int64_t Add(const std::string& address, int64_t owner, int64_t primary) {
        models::EmailAccount a;
        a.EmailAccountCrvEmailAccountId = 900 + owner;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = owner;
        a.EmailAccountIsPrimary = primary;
        a.EmailAccountEnabled = 1;
        EXPECT_TRUE(models::AddEmailAccount(a));
        return a.Id;
    }
    // Counts requests to the cloud since the fixture was set up, each match adding 1. Since the
    // count only grows within a test, callers compare two readings to get the calls of one step.
    size_t CloudCalls() const {
        size_t n = 0;
        for (auto& r : http_.Requests()) n += r.Url.starts_with("https://cloud.test/");
        return n;
    }
    // Complete settings except for the passwords, which a test fills in as its case needs. Both
    // servers are on a local port where nothing listens, so a login check fails without leaving
    // the machine; the outgoing port is copied from the incoming one for the same reason.
    models::ManualSettingsRequest Manual() const {
        models::ManualSettingsRequest r;
        r.IncomingUsername = r.OutgoingUsername = "work@example.org";
        r.IncomingServerType = "imap";
        r.IncomingServerHost = r.OutgoingServerHost = "127.0.0.1";
        r.IncomingServerPort = testing_support::ClosedPort();
        r.IncomingSecurityType = "plain";  // the user's own choice is kept
        r.OutgoingServerType = "smtp";
        r.OutgoingServerPort = r.IncomingServerPort;
        r.OutgoingSecurityType = "starttls_accept_all";
        return r;
    }

    const AddressCaller caller_{kAddressOwner, "cloud-token"};
    users_test::FakeCipherTool tool_{Tools()};
    FakeHttpClient http_;
    // With no change by the test, the cloud answers 204 and an empty body, a success that has
    // nothing to say.
    int status_ = 204;
    std::string body_;
    // The set-up tasks queued so far, run or not.
    size_t SetupTasks() { return TheEngine().Workers().Queued() + TheEngine().Workers().Delayed(); }
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(1'700'000'000);
    std::vector<int64_t> stopped_;
    int64_t primary_ = 0, second_ = 0, foreign_ = 0;
};

// Calls the handlers with accounts the caller may not touch, or that do not exist, and expects a
// refusal before the cloud is asked. The statuses are not uniform and are part of what is fixed
// here: reading another user's address gives 403, deleting it gives 404, and a missing account
// gives 404 on a read but 401 on a check or on saving settings.
TEST_F(EmailAddressesTest, OwnerAndPrimaryRulesOfTheAddressHandlers) {
    struct Row {
        const char* name;
        // Kept as a closure so that the handler runs inside the loop, after the cloud calls have
        // been counted. Called while the table is built, its requests would already be in the
        // first count and the difference would be 0 whatever it sent.
        std::function<AddressReply()> call;
        int status;
        std::string body;
        size_t cloudCalls;
    };
    const std::vector<Row> rows = {
        {"read another user's", [&] { return models::GetEmailAddress(caller_, foreign_); }, 403, "", 0},
        {"read a missing one", [&] { return models::GetEmailAddress(caller_, 999); }, 404, "", 0},
        {"enable with 2", [&] { return models::EnableEmailAddress(TheEngine().MailPasswords(), caller_, second_, 2); },
         401, R"({"error":"validation_error","error_description":"Invalid param"})", 0},
        {"enable another user's",
         [&] { return models::EnableEmailAddress(TheEngine().MailPasswords(), caller_, foreign_, 1); }, 403, "", 0},
        {"enable the primary",
         [&] { return models::EnableEmailAddress(TheEngine().MailPasswords(), caller_, primary_, 1); }, 403,
         R"({"error":"validation_error","error_description":"Primary email can't be disabled."})", 0},
        {"delete the primary",
         [&] {
             return models::DeleteEmailAddress(TheEngine().Http(), TheEngine().Tool(), TheEngine().MailPasswords(),
                                               caller_, primary_);
         },
         403, "", 0},
        {"delete another user's",
         [&] {
             return models::DeleteEmailAddress(TheEngine().Http(), TheEngine().Tool(), TheEngine().MailPasswords(),
                                               caller_, foreign_);
         },
         404, "", 0},
        {"check another user's", [&] { return models::CheckEmailAddress(TheEngine(), caller_, foreign_, ""); }, 403, "",
         0},
        {"check a missing one", [&] { return models::CheckEmailAddress(TheEngine(), caller_, 0, ""); }, 401, "", 0},
        {"make another user's primary",
         [&] { return models::MakePrimaryEmailAddress(TheEngine().Http(), caller_, foreign_); }, 403, "", 0},
        {"settings of a missing one", [&] { return models::SaveManualSettings(TheEngine(), caller_, 999, Manual()); },
         401, "", 0},
        {"settings of another user's",
         [&] { return models::SaveManualSettings(TheEngine(), caller_, foreign_, Manual()); }, 403, "", 0},
        {"re-configure another user's",
         [&] {
             return models::ConfigurePrimaryEmail(TheEngine(), caller_, foreign_, {"them@example.org", "pw", ""});
         },
         404, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = CloudCalls();
        auto reply = row.call();
        EXPECT_EQ(reply.Status, row.status);
        EXPECT_EQ(Text(reply), row.body);
        EXPECT_EQ(CloudCalls() - before, row.cloudCalls);
    }
    // The other user's account went through enabling, deleting, saving settings and configuring
    // above; still enabled and still without settings, it shows that the refusals wrote nothing.
    EXPECT_EQ(models::GetEmailAccountById(foreign_)->EmailAccountEnabled, 1);
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(foreign_));

    auto disabled = models::EnableEmailAddress(TheEngine().MailPasswords(), caller_, second_, 0);
    EXPECT_EQ(disabled.Status, 204);
    EXPECT_EQ(models::GetEmailAccountById(second_)->EmailAccountEnabled, 0);

    auto one = models::GetEmailAddress(caller_, second_);
    ASSERT_EQ(one.Status, 200);
    // An account without stored settings still shows a settings object, and its id is the text
    // "0", not a number.
    EXPECT_EQ((*one.Body)["email_address"]["settings"]["id"], "0");
}

// The two handlers treat a failing cloud in opposite ways. A delete removes the local row even on
// 503 and passes on the status without the cloud's body; a change of primary leaves the local
// flags alone until the cloud agrees, as otherwise the two sides would disagree about which
// address is primary.
TEST_F(EmailAddressesTest, DeleteGoesLocallyWhateverTheCloudSaysAndMakePrimaryOnlyAfterTheCloud) {
    status_ = 503;
    body_ = R"({"error":"Api Error","error_description":"down"})";
    auto deleted = models::DeleteEmailAddress(TheEngine().Http(), TheEngine().Tool(), TheEngine().MailPasswords(),
                                              caller_, second_);
    EXPECT_EQ(deleted.Status, 503);
    EXPECT_FALSE(deleted.Body);
    EXPECT_EQ(http_.Last().Method, "DELETE");
    EXPECT_TRUE(http_.Last().Url.ends_with("/emails/907")) << http_.Last().Url;
    EXPECT_FALSE(models::GetEmailAccountById(second_));

    // `second_` is gone after the delete, so a fresh ordinary account takes its place as the
    // candidate for primary.
    const int64_t third = Add("third@example.org", kAddressOwner, 0);
    status_ = 401;
    body_ = R"({"error":"invalid_token","error_description":"expired"})";
    auto refused = models::MakePrimaryEmailAddress(TheEngine().Http(), caller_, third);
    EXPECT_EQ(refused.Status, 401);
    // The status is the cloud's own 401, but the error name is the handler's: "Update Error"
    // stands where the cloud said "invalid_token".
    EXPECT_EQ((*refused.Body)["error"], "Update Error");
    EXPECT_EQ(models::GetEmailAccountById(primary_)->EmailAccountIsPrimary, 1);

    status_ = 200;
    body_ = R"({"id":7,"email":"third@example.org"})";
    auto made = models::MakePrimaryEmailAddress(TheEngine().Http(), caller_, third);
    EXPECT_EQ(made.Status, 200);
    EXPECT_EQ(Text(made), "true");
    EXPECT_EQ(http_.Last().Body, R"({"email":"third@example.org"})");
    // The flag moves and is not just added: the former primary drops to 0 as the new one gets 1.
    // The request to the cloud names the new primary by its address.
    EXPECT_EQ(models::GetEmailAccountById(primary_)->EmailAccountIsPrimary, 0);
    EXPECT_EQ(models::GetEmailAccountById(third)->EmailAccountIsPrimary, 1);
    EXPECT_EQ(models::GetEmailAccountById(foreign_)->EmailAccountIsPrimary, 0);
}

// Takes one account through four saves: two refused, one stored although the servers do not
// answer, and one more over the stored settings. Each call builds on what the previous one left in
// the store, so their order cannot be changed.
TEST_F(EmailAddressesTest, ManualSettingsAreCheckedBeforeAnythingIsWritten) {
    // Without stored settings both passwords are needed; nothing is written,
    // not even the display name.
    auto r = Manual();
    r.Personal = "Work";
    r.OutgoingPassword = "out";
    auto refused = models::SaveManualSettings(TheEngine(), caller_, second_, r);
    EXPECT_EQ(refused.Status, 403);
    EXPECT_EQ(Text(refused), R"({"error":"Validation Error","error_description":"Incoming Password is required"})");
    EXPECT_EQ(models::GetEmailAccountById(second_)->EmailAccountPersonalString, "");

    // The incoming password is now present, which lets the check get past it and reach the port.
    // The name is still unset at the first refusal, and here no settings row may appear either.
    r.OutgoingServerPort = 0;  // what a port that is not a number reads as
    r.IncomingPassword = "in";
    auto invalid = models::SaveManualSettings(TheEngine(), caller_, second_, r);
    EXPECT_EQ(invalid.Status, 401);
    EXPECT_EQ((*invalid.Body)["error_description"], "OutgoingServerPort Can not be empty");
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(second_));

    // Complete, but the servers cannot be reached: stored unauthenticated,
    // the user's security types as chosen, the records registered.
    r = Manual();
    r.Personal = "Work";
    r.IncomingPassword = "in";
    r.OutgoingPassword = "out";
    status_ = 201;
    body_ = R"({"id":41})";
    auto unchecked = models::SaveManualSettings(TheEngine(), caller_, second_, r);
    // 203 means stored but not usable yet: the settings are kept with IsAuthenticated 0, and the
    // body says which step failed.
    EXPECT_EQ(unchecked.Status, 203);
    EXPECT_EQ((*unchecked.Body)["error"], "incoming_server");
    EXPECT_EQ((*unchecked.Body)["error_description"], conf::Configuration.EmailAccountSetupErrorMessage);
    EXPECT_EQ(models::GetEmailAccountById(second_)->EmailAccountPersonalString, "Work");
    auto stored = models::GetEmailSettingsByEmailAccountId(second_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->IsAuthenticated, 0);
    EXPECT_EQ(stored->IncomingSecurityType, "plain");
    EXPECT_EQ(stored->OutgoingSecurityType, "starttls_accept_all");
    // The scripted cloud answers each record with id 41, and that id is found in the stored
    // settings, so the records were registered although the login check failed.
    EXPECT_EQ(stored->CrvIncomingId, 41);
    // Deciphers straight through the tool and not through the engine's held passwords, which
    // proves that the stored text itself is enciphered for this user and turns back into what was
    // typed.
    EXPECT_EQ(*models::DecryptEmailPassword(TheEngine().Tool(), kAddressOwner, stored->IncomingPassword), "in");
    EXPECT_EQ(*models::DecryptEmailPassword(TheEngine().Tool(), kAddressOwner, stored->OutgoingPassword), "out");
    // One stop for three saves: the two refused ones must not disturb a running watch. No task is
    // queued either, since there is no point in starting IDLE on an account that cannot log in.
    EXPECT_EQ(stopped_, std::vector<int64_t>{second_});
    EXPECT_EQ(SetupTasks(), 0u);

    // Again with empty passwords: the stored ones stay.
    auto again = models::SaveManualSettings(TheEngine(), caller_, second_, Manual());
    EXPECT_EQ(again.Status, 203);
    // The same unreachable servers are reported differently the second time: "authentication" with
    // the manual set-up message when settings were already stored, "incoming_server" with the
    // general message when they were new.
    EXPECT_EQ((*again.Body)["error"], "authentication");
    EXPECT_EQ((*again.Body)["error_description"], conf::Configuration.EmailAccountManualSetupErrorMessage);
    EXPECT_EQ(*models::DecryptEmailPassword(TheEngine().Tool(), kAddressOwner,
                                            models::GetEmailSettingsByEmailAccountId(second_)->IncomingPassword),
              "in");
}

// Follows the count of held clear texts through the life of an account: 2 after a save, 2 after a
// change of one, 0 once disabled, 1 after a use, 0 once deleted. The number of decipherings tells
// whether a clear text came from memory or from the tool.
TEST_F(EmailAddressesTest, MailPasswordsAreHeldFromTheirEncipheringUntilTheAccountGoes) {
    auto& passwords = TheEngine().MailPasswords();
    auto decrypts = [&] {
        // The call list is taken once and both iterators come from that one copy; asking the tool
        // twice would give iterators of two different lists. Enciphering calls have another first
        // argument and are not counted.
        auto calls = tool_.Calls();
        return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.args.front() == "--decrypt"; });
    };
    auto r = Manual();
    r.IncomingPassword = "in";
    r.OutgoingPassword = "out";
    status_ = 201;
    body_ = R"({"id":41})";
    EXPECT_EQ(models::SaveManualSettings(TheEngine(), caller_, second_, r).Status, 203);
    // The server check logged in with the request's passwords, and both are
    // held from their enciphering on.
    EXPECT_EQ(decrypts(), 0);
    EXPECT_EQ(passwords.Held(kAddressOwner), 2u);
    EXPECT_EQ(*passwords.Decipher(kAddressOwner, models::GetEmailSettingsByEmailAccountId(second_)->IncomingPassword),
              "in");
    EXPECT_EQ(decrypts(), 0);

    // A changed password is a new text; the one it replaces goes. The one the
    // request leaves out is checked with its held clear text.
    r.IncomingPassword = "in 2";
    // The incoming password changes and the outgoing one is left out. The new text is held and the
    // old one dropped, while "out" stays, so the count is 2 + 1 - 1 = 2, still without one
    // deciphering.
    r.OutgoingPassword.clear();
    EXPECT_EQ(models::SaveManualSettings(TheEngine(), caller_, second_, r).Status, 203);
    EXPECT_EQ(decrypts(), 0);
    EXPECT_EQ(passwords.Held(kAddressOwner), 2u);

    // Disabled: nothing of the account is held; a use deciphers again.
    status_ = 204;
    EXPECT_EQ(models::EnableEmailAddress(TheEngine().MailPasswords(), caller_, second_, 0).Status, 204);
    EXPECT_EQ(passwords.Held(kAddressOwner), 0u);
    const auto stored = *models::GetEmailSettingsByEmailAccountId(second_);
    // The first use finds nothing held and runs the tool, the second finds the result of the
    // first: two uses, one deciphering. The outgoing password is not used, so 1 is held and not 2.
    EXPECT_EQ(*passwords.Decipher(kAddressOwner, stored.IncomingPassword), "in 2");
    EXPECT_EQ(*passwords.Decipher(kAddressOwner, stored.IncomingPassword), "in 2");
    EXPECT_EQ(decrypts(), 1);
    EXPECT_EQ(passwords.Held(kAddressOwner), 1u);

    // Deleted: nothing of it is held either.
    EXPECT_EQ(models::DeleteEmailAddress(TheEngine().Http(), TheEngine().Tool(), TheEngine().MailPasswords(), caller_,
                                         second_)
                  .Status,
              204);
    EXPECT_EQ(passwords.Held(kAddressOwner), 0u);
}

// A save without passwords is refused for an account that has no settings, but accepted here, as
// the stored tokens take the place of a password. The account also stays authenticated although
// nothing listens on the port from Manual(), and the new server data is written around the tokens.
TEST_F(EmailAddressesTest, AnOauthAccountEditedWithoutAPasswordStaysAnOauthAccount) {
    models::EmailSettings s;
    s.EmailAccountId = second_;
    s.EmailAddress = "work@example.org";
    s.UseOauth = 1;
    s.IsAuthenticated = 1;
    s.AccessToken = "ya29.a";
    s.RefreshToken = "1//r";
    s.OauthServiceProvider = "google";
    // These ids say that the cloud already has records for both servers. They are what makes the
    // save send PUT for an update in place of POST for a new record.
    s.CrvIncomingId = 5;
    s.CrvOutgoingId = 6;
    ASSERT_TRUE(models::AddEmailSettings(s));
    auto r = Manual();
    r.IncomingSecurityType = "SSL";
    auto reply = models::SaveManualSettings(TheEngine(), caller_, second_, r);
    EXPECT_EQ(reply.Status, 201);
    EXPECT_EQ(Text(reply), "null");
    auto read = models::GetEmailSettingsById(s.Id);
    EXPECT_EQ(read->UseOauth, 1);
    EXPECT_EQ(read->IsAuthenticated, 1);
    EXPECT_EQ(read->AccessToken, "ya29.a");
    EXPECT_EQ(read->IncomingServerHost, "127.0.0.1");
    EXPECT_EQ(http_.Last().Method, "PUT") << "the cloud's records are updated, not made again";
    EXPECT_EQ(SetupTasks(), 1u) << "an IDLE start";
}

// Shows where a new address can fail and what is left behind. When the cloud refuses, its status
// and body are passed on, with no row and no event; when the cloud accepts but the configuration
// fails, the row stays, so the user can complete it by hand.
TEST_F(EmailAddressesTest, ANewAddressIsRegisteredStoredAndReportsAFailedConfiguration) {
    status_ = 422;
    body_ = R"({"error":"invalid","error_description":"address taken"})";
    auto refused = models::AddNewEmailAddress(TheEngine(), caller_, {"new@example.org", "pw", "New"});
    EXPECT_EQ(refused.Status, 422);
    EXPECT_EQ(Text(refused), body_);
    EXPECT_EQ(models::GetAllEmailAccountSummary(kAddressOwner, "new@example.org").size(), 0u);
    EXPECT_TRUE(Events().empty());

    status_ = 201;
    body_ = R"({"id":3001,"primary":true,"address":"new@example.org","personal":"New","email_servers":[]})";
    auto reply = models::AddNewEmailAddress(TheEngine(), caller_, {"new@example.org", "pw", "New"});
    EXPECT_EQ(reply.Status, 203) << "the autoconfig database does not know the domain";
    EXPECT_EQ((*reply.Body)["error"]["error"], "autoconfigure_error");
    EXPECT_EQ((*reply.Body)["error"]["error_description"], models::kAutoConfigureFailed);
    EXPECT_EQ((*reply.Body)["email_address"]["email_account_email"], "new@example.org");
    EXPECT_EQ((*reply.Body)["email_address"]["is_authenticated"], 0);
    auto rows = models::GetAllEmailAccountSummary(kAddressOwner, "new@example.org");
    ASSERT_EQ(rows.size(), 1u);
    // The cloud's answer decides these fields: its id 3001 becomes the row's cloud id, and its
    // "primary":true makes the row primary although the caller has a primary address already.
    EXPECT_EQ(rows[0].EmailAccountCrvEmailAccountId, 3001);
    EXPECT_EQ(rows[0].EmailAccountIsPrimary, 1);
    EXPECT_EQ(rows[0].EmailAccountEnabled, 1);
    std::vector<std::string> steps;
    for (const auto& e : Events()) {
        EXPECT_EQ(e["type"], "EMAIL_SETUP_MANUAL");
        // Folds an event into its step name and a sign for its success flag: the step "completed"
        // with success false becomes "completed-". The list then checks order and outcome in one
        // comparison.
        steps.push_back(e["data"]["step"].get<std::string>() + (e["data"]["success"] ? "+" : "-"));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"authentication+", "auto-configure+", "completed-"}));
    EXPECT_EQ(models::PublishEmailRequest(TheEngine().Queues()).Size(), 0u);
}

// The OAuth road with a real grant: the providers' stand-in plays Google (its
// profile is "ada@gmail.test", "Ada Lovelace"), the cloud and the autoconfig
// database are scripted, and the set-up tasks are kept to be run by the test.
class OauthRoadsTest : public EmailAddressesTest {
protected:
    void SetUp() override {
        EmailAddressesTest::SetUp();
        // A fatal assertion in the base SetUp leaves just that function, so it has to be asked for
        // here; going on would use a fixture that is half built.
        if (HasFatalFailure()) return;
        oauth_ = std::make_unique<testing_support::OauthStandin>();
        ASSERT_TRUE(oauth_->Ready()) << "tests/support/oauth_standin.py did not start";
        // The states are shared by the whole process; cleared here, a grant can match only a state
        // that this test has issued.
        oauth2utils::AuthorizationStates().Clear();
        // The provider's endpoints reach the stand-in; the cloud's address
        // registration answers `cloudStatus_` with `cloudBody_`, its server
        // record creations ids from 500 on; the lookup of gmail.com answers
        // a document when `lookupServes_`, else 404.
        http_.Handle([this](const framework::HttpRequest& r) -> framework::Result<framework::HttpResponse> {
            if (r.Url.starts_with(oauth_->Url("/"))) return oauth_->Http().Send(r);
            if (r.Url.starts_with("https://autoconfig.test/")) {
                if (!lookupServes_) return Answer(404);
                return Answer(200, R"(<?xml version="1.0"?><clientConfig version="1.1"><emailProvider id="gmail.com">)"
                                   R"(<incomingServer type="imap"><hostname>imap.gmail.test</hostname><port>993</port>)"
                                   R"(<socketType>SSL</socketType></incomingServer>)"
                                   R"(<outgoingServer type="smtp"><hostname>smtp.gmail.test</hostname><port>465</port>)"
                                   R"(<socketType>SSL</socketType></outgoingServer></emailProvider></clientConfig>)");
            }
            // The whole address is compared, so the registration of an address gets the scripted
            // answer while "/emails/907" would go on to the general answers below. Other POSTs get
            // ids 500, 501 and so on, counted from `nextServerId_`.
            if (r.Url == "https://cloud.test/emails") return Answer(cloudStatus_, cloudBody_);
            if (r.Method == "POST") return Answer(201, R"({"id":)" + std::to_string(500 + nextServerId_++) + "}");
            return Answer(204);
        });
    }
    void TearDown() override {
        oauth_.reset();
        EmailAddressesTest::TearDown();
    }

    // A code and state of Google as the browser brings them back.
    models::OauthCodeRequest Grant(int64_t accountId) {
        // Asking for the authorization URL registers a fresh state on the engine's clock, and the
        // visit brings it back with a code. An account id of 0 in the result asks for a new
        // address.
        auto redirect = oauth_->Visit(oauth2utils::GetAuthorizationURL(TheEngine().Clock(), "google"));
        EXPECT_FALSE(redirect.Get("code").empty());
        return {redirect.Get("code"), "google", redirect.Get("state"), accountId};
    }
    // Every row of both users: address, owner, cloud id and the settings'
    // authenticated flag and provider ("-" without settings).
    std::vector<std::string> Accounts() const {
        std::vector<std::string> out;
        for (int64_t user : {kAddressOwner, kOther})
            for (const auto& a : models::GetAllEmailAccountSummary(user, "")) {
                auto s = models::GetEmailSettingsByEmailAccountId(a.Id);
                out.push_back(a.EmailAccountEmail + " user=" + std::to_string(user) +
                              " cloud=" + std::to_string(a.EmailAccountCrvEmailAccountId) +
                              " enabled=" + std::to_string(a.EmailAccountEnabled) + " settings=" +
                              (s ? std::to_string(s->IsAuthenticated) + "/" + s->OauthServiceProvider : "-"));
            }
        return out;
    }
    // "METHOD path body" of each cloud call (the path without leading "/") from the `from`th request on.
    std::vector<std::string> CloudCallsFrom(size_t from) const {
        std::vector<std::string> out;
        const auto all = http_.Requests();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].Url.starts_with("https://cloud.test/"))
                out.push_back(all[i].Method + " " +
                              all[i].Url.substr(all[i].Url.find_first_not_of('/', sizeof("https://cloud.test"))) + " " +
                              all[i].Body);
        return out;
    }
    // Runs the set-up tasks queued so far, moving the clock on a second at a
    // time until none waits, and gives the span each waited before it ran
    // (0 for none), in the order they ran.
    std::vector<std::chrono::seconds> RunTasks() {
        auto& workers = TheEngine().Workers();
        std::vector<std::chrono::seconds> waits;
        std::chrono::seconds waited{0};
        while (true) {
            // The queued tasks run before the clock moves, so one that was never delayed is noted
            // with 0. A task delayed by three minutes runs after 180 steps and is noted with 180
            // seconds. The span is counted from the call of RunTasks, and the loop ends once no
            // delayed task is left.
            for (size_t ran = workers.RunQueued(); ran > 0; --ran) waits.push_back(waited);
            if (workers.Delayed() == 0) return waits;
            clock_->Advance(std::chrono::seconds(1));
            ++waited;
        }
    }

    std::unique_ptr<testing_support::OauthStandin> oauth_;
    // The HTTP handler of this fixture reads these when a request comes in, in place of `status_`
    // and `body_`, so a table row takes effect by assigning them.
    int cloudStatus_ = 201;
    std::string cloudBody_;
    bool lookupServes_ = false;
    int nextServerId_ = 0;
};

TEST_F(OauthRoadsTest, EachRoadOfAGrantAnswersStoresAndRegistersAsItShould) {
    using std::chrono::seconds;
    const std::string newRecord =
        R"({"id":3001,"primary":false,"address":"ada@gmail.test","personal":"Ada Lovelace","email_servers":[]})";
    // The same body goes with 400 and with 503, so the status alone must decide whether the road
    // looks for a row the caller already has.
    const std::string taken = R"({"error":"Api Error","error_description":"address already registered"})";
    const std::string registration = R"(POST emails {"address":"ada@gmail.test","personal":"Ada Lovelace"})";
    // The two server records registered for the row's address; the grant's
    // address is the user name.
    auto record = [](const std::string& address, const std::string& type, const std::string& port) {
        return R"(POST email_servers {"email":")" + address + R"(","server_type":")" + type + R"(","hostname":")" +
               type + R"(.gmail.test","ssl_level":"SSL","port":)" + port + R"(,"username":"ada@gmail.test"})";
    };
    // The outgoing record is expected with port 587, although the document of the lookup names 465
    // for that server; the incoming one keeps the 993 it was given.
    const std::string imapRecord = record("ada@gmail.test", "imap", "993"),
                      smtpRecord = record("ada@gmail.test", "smtp", "587");
    // The short view of the row "$ID" as the answers show it: the cloud's
    // new record (3001) or the caller's own row (907).
    auto view = [](const std::string& crvId, const std::string& authenticated, const std::string& provider) {
        // The name is expected just for the row made from the cloud's record. The caller's own row
        // was added without one, and the road does not fill it in from the profile.
        return R"({"id":$ID,"email_account_crv_email_account_id":)" + crvId +
               R"(,"email_account_email":"ada@gmail.test","email_account_crv_user_id":7,)"
               R"("email_account_personal_string":")" +
               (crvId == "3001" ? "Ada Lovelace" : "") +
               R"(","email_account_email_signature":"",)"
               R"("email_account_is_primary":0,"email_account_enabled":1,"domain":"other","is_authenticated":)" +
               authenticated + R"(,"oauth_service_provider":")" + provider + R"("})";
    };
    const std::vector<std::string> fixtureRows = {
        "me@example.org user=7 cloud=907 enabled=1 settings=-",
        "work@example.org user=7 cloud=907 enabled=1 settings=-",
        "them@example.org user=8 cloud=908 enabled=1 settings=-",
    };
    // Places the expected rows in the order Accounts() reports them: the caller's two, what the
    // case adds for the caller, the other user's one, then what the case adds for that user.
    auto with = [&](std::vector<std::string> mine, std::vector<std::string> theirs = {}) {
        std::vector<std::string> out = {fixtureRows[0], fixtureRows[1]};
        out.insert(out.end(), mine.begin(), mine.end());
        out.push_back(fixtureRows[2]);
        out.insert(out.end(), theirs.begin(), theirs.end());
        return out;
    };

    struct Row {
        const char* name;
        // Adds what the row needs; gives the id of the row that the request
        // names (named) or that the cloud's 400 finds, 0 for a new address.
        std::function<int64_t()> prepare;
        // Tells whether the id from `prepare` goes into the request. Where the cloud holds the
        // address already, a row exists but the request carries 0, so the road has to find that
        // row by its address.
        bool named;
        int cloudStatus;
        std::string cloudBody;
        bool lookupServes;
        int status;
        std::string body;  // "$ID": the row the answer is about
        std::vector<std::string> accounts;
        std::vector<std::string> cloudCalls;
        bool fetch;  // one mail-fetch request for that row
        // What RunTasks must return. Empty means that no set-up task was left at all, which
        // differs from a list with 0 for a task that ran at once.
        std::vector<seconds> idleWaits;
    };
    const std::vector<Row> rows = {
        // A new address that the cloud registers: stored and enabled, its
        // failed configuration answered 203 with the row and the reason.
        {"new address, configuration fails",
         [] { return int64_t(0); },
         false,
         201,
         newRecord,
         false,
         203,
         R"({"email_address":)" + view("3001", "0", "") + R"(,"error":"Could not found the info"})",
         with({"ada@gmail.test user=7 cloud=3001 enabled=1 settings=-"}),
         {registration},
         false,
         {}},
        {"new address, configured",
         [] { return int64_t(0); },
         false,
         201,
         newRecord,
         true,
         201,
         R"({"email_address":)" + view("3001", "1", "google") + "}",
         with({"ada@gmail.test user=7 cloud=3001 enabled=1 settings=1/google"}),
         {registration, imapRecord, smtpRecord},
         true,
         {}},
        // An account that the request names: no registration with the cloud;
        // a failed configuration answers the reason alone.
        {"named account, configuration fails",
         [&] { return second_; },
         true,
         201,
         newRecord,
         false,
         203,
         R"({"error":{"error":"mail","error_description":"Could not found the info"}})",
         with({}),
         {},
         false,
         {}},
        {"named account, configured",
         [&] { return second_; },
         true,
         201,
         newRecord,
         true,
         201,
         R"({"email_address":{"id":$ID,"email_account_crv_email_account_id":907,)"
         R"("email_account_email":"work@example.org","email_account_crv_user_id":7,)"
         R"("email_account_personal_string":"","email_account_email_signature":"","email_account_is_primary":0,)"
         R"("email_account_enabled":1}})",
         {fixtureRows[0], "work@example.org user=7 cloud=907 enabled=1 settings=1/google", fixtureRows[2]},
         {record("work@example.org", "imap", "993"), record("work@example.org", "smtp", "587")},
         true,
         {}},
        {"named account of another user",
         [&] { return foreign_; },
         true,
         201,
         newRecord,
         true,
         401,
         "",
         with({}),
         {},
         false,
         {}},
        {"named account that does not exist",
         [] { return int64_t(999); },
         true,
         201,
         newRecord,
         true,
         401,
         "",
         with({}),
         {},
         false,
         {}},
        // The cloud holds the address already: the caller's own row is kept
        // and configured, IDLE starts three minutes later.
        {"cloud holds the caller's address, configuration fails",
         [&] { return Add("ada@gmail.test", kAddressOwner, 0); },
         false,
         400,
         taken,
         false,
         203,
         R"({"email_address":)" + view("907", "0", "") + R"(,"error":"Could not found the info"})",
         with({"ada@gmail.test user=7 cloud=907 enabled=1 settings=-"}),
         {registration},
         false,
         {}},
        {"cloud holds the caller's address, configured",
         [&] { return Add("ada@gmail.test", kAddressOwner, 0); },
         false,
         400,
         taken,
         true,
         201,
         R"({"email_address":)" + view("907", "1", "google") + "}",
         with({"ada@gmail.test user=7 cloud=907 enabled=1 settings=1/google"}),
         {registration, imapRecord, smtpRecord},
         true,
         {seconds(180)}},
        {"cloud holds another user's address",
         [&] { return Add("ada@gmail.test", kOther, 0); },
         false,
         400,
         taken,
         true,
         400,
         taken,
         with({}, {"ada@gmail.test user=8 cloud=908 enabled=1 settings=-"}),
         {registration},
         false,
         {}},
        {"cloud refuses otherwise",
         [] { return int64_t(0); },
         false,
         503,
         taken,
         true,
         503,
         taken,
         with({}),
         {registration},
         false,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t subject = row.prepare();
        cloudStatus_ = row.cloudStatus;
        cloudBody_ = row.cloudBody;
        lookupServes_ = row.lookupServes;
        nextServerId_ = 0;
        const auto request = Grant(row.named ? subject : 0);
        // Read after the grant, so that the comparison of cloud calls starts with the first
        // request of the handler under test.
        const size_t before = http_.Requests().size();

        auto reply = models::CreateFromOauthCode(TheEngine(), caller_, request);

        int64_t id = subject;
        // A new address gets its id while the handler runs, so it is looked up afterwards. When
        // the case made no row the id stays 0, which does no harm, as such a case has no "$ID" in
        // its body and expects no fetch.
        if (id == 0)
            if (auto made = models::GetAllEmailAccountSummary(kAddressOwner, "ada@gmail.test"); !made.empty())
                id = made[0].Id;
        std::string body = row.body;
        if (auto at = body.find("$ID"); at != std::string::npos) body.replace(at, 3, std::to_string(id));
        EXPECT_EQ(reply.Status, row.status);
        EXPECT_EQ(Text(reply), body);
        EXPECT_EQ(Accounts(), row.accounts);
        EXPECT_EQ(CloudCallsFrom(before), row.cloudCalls);
        std::vector<int64_t> fetched;
        // Emptying the queue does two things: it gathers the account ids for the comparison, where
        // a second request for the same row would show, and it keeps this case's requests out of
        // the next one.
        for (auto& queue = models::PublishEmailRequest(TheEngine().Queues()); queue.Size() > 0;) {
            auto fetch = queue.Take();
            ASSERT_TRUE(fetch);
            EXPECT_EQ(fetch->UserId, kAddressOwner);
            EXPECT_EQ(fetch->FolderIdentifier, "");
            EXPECT_TRUE(fetch->OnlyFetchInbox);
            fetched.push_back(fetch->EmailAccountId);
        }
        EXPECT_EQ(fetched, row.fetch ? std::vector<int64_t>{id} : std::vector<int64_t>{});
        // Runs the tasks as well as checking them, so none is left over to be counted in the next
        // case.
        EXPECT_EQ(RunTasks(), row.idleWaits);
        EXPECT_TRUE(Events().empty()) << "the OAuth road pushes no set-up steps";

        // The next row starts from the fixture's rows alone.
        for (int64_t user : {kAddressOwner, kOther}) {
            // A leftover row would appear in the next account list, and the lookup of a newly made
            // row could pick it as the first match.
            for (const auto& a : models::GetAllEmailAccountSummary(user, "ada@gmail.test")) {
                ASSERT_TRUE(models::DeleteEmailAccount(a.Id));
            }
        }
        // The fixture's accounts stay, so their settings are removed separately; the case that
        // configures `second_` would otherwise leave it as "1/google" for those that follow.
        for (int64_t account : {primary_, second_, foreign_}) {
            if (auto s = models::GetEmailSettingsByEmailAccountId(account)) {
                ASSERT_TRUE(models::DeleteEmailSettings(s->Id));
            }
        }
    }
}

}  // namespace
