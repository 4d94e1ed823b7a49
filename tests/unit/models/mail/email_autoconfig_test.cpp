/*
 * Checks how a mail address becomes stored server settings: the domain is looked up in an
 * autoconfig feed, the answer is reduced to one incoming and one outgoing server, and the result
 * is saved and, for OAuth accounts, registered with the cloud. HTTP goes to a fake client whose
 * handler tells feed lookups from cloud calls by URL prefix, so a test first installs its answers
 * and then calls the model. Outcomes are read back from the database and from the client's request
 * log, which keeps growing during a test, so later checks count from an earlier size or index.
 */
#include "models/mail/email_autoconfig.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crv_api_sdk/client.hpp"
#include "framework/fake_http_client.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/users_fixture.hpp"
#include "test_support.hpp"

namespace {

using testing_support::FakeHttpClient;

constexpr const char* kBase = "https://autoconfig.test/v1.1/";

// Nothing is escaped, so arguments must be valid XML text. The port is a string so that a test can
// also send one that is not a number. The username is a placeholder that the code under test has
// to replace with the account's address.
std::string Server(const char* element, const char* type, const std::string& host, const char* port,
                   const char* socket) {
    return std::string("<") + element + " type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port +
           "</port><socketType>" + socket + "</socketType><username>%EMAILADDRESS%</username></" + element + ">";
}

std::string Document(const std::string& servers) {
    return "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"example.org\">"
           "<domain>example.org</domain>" +
           servers + "</emailProvider></clientConfig>";
}

// Even a 404 or 500 is returned as a successful Result, because the exchange itself worked. Tests
// using such a status therefore exercise the caller's status check and not its handling of a
// failed connection.
framework::Result<framework::HttpResponse> FeedAnswer(int status, std::string body = {}) {
    framework::HttpResponse r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
}

class AutoconfigTest : public users_test::UsersTest {
protected:
    // The base fixture comes first, and the engine gets the fake client before a test can send
    // anything. The account is inserted last because the insert must see the fields set above it;
    // user 7 is the one whose password rows exist.
    void SetUp() override {
        UsersTest::SetUp();
        UseEngine({.http = http_.Shared()});
        conf::Configuration.ThunderbirdAutoconfigUrl = kBase;
        crv_api_sdk::ApiBaseUrl = "https://cloud.test/";
        AddPasswordRows(7);
        account_.EmailAccountEmail = "me@example.org";
        account_.EmailAccountCrvUserId = 7;
        account_.EmailAccountEnabled = 1;
        ASSERT_TRUE(models::AddEmailAccount(account_));
    }

    // The autoconfig lookups answer `document`; cloud record creations get
    // ids from 500 on; every other cloud call 204.
    void Serve(const std::string& document, int status = 200) {
        // The document is captured by value because callers pass temporaries that are gone when a
        // request arrives. Calling this again replaces the answers but does not reset the id
        // counter, which lives in the fixture.
        http_.Handle([this, document, status](const framework::HttpRequest& r) {
            if (r.Url.starts_with(kBase)) return FeedAnswer(status, document);
            // The first creation answers id 500 and the second 501, so an id found in a row tells
            // which creation it came from.
            if (r.Method == "POST") return FeedAnswer(201, R"({"id":)" + std::to_string(500 + nextId_++) + "}");
            return FeedAnswer(204);
        });
    }
    // Keeps the order of sending and covers the whole test so far: after a second run of two
    // calls, that run's calls are at indexes 2 and 3.
    std::vector<framework::HttpRequest> CloudCalls() const {
        std::vector<framework::HttpRequest> out;
        for (auto& r : http_.Requests())
            if (r.Url.starts_with("https://cloud.test/")) out.push_back(r);
        return out;
    }

    users_test::FakeCipherTool tool_{Tools()};
    FakeHttpClient http_;
    models::EmailAccount account_;
    int nextId_ = 0;
};

TEST_F(AutoconfigTest, LookupPicksTheServersAndNeverLetsTheDocumentLowerTls) {
    struct Row {
        const char* name;
        std::string servers;
        // Empty strings stand for a server the document does not offer. The lookup must still
        // return an entry for it, since the checks below read both entries through at().
        std::string inHost, inPort, inSocket, outPort, outSocket;
    };
    const Row rows[] = {
        {"first imap entry after a pop3 one; 465 becomes 587, socket type kept",
         Server("incomingServer", "pop3", "pop.x", "995", "SSL") +
             Server("incomingServer", "imap", "imap.x", "993", "SSL") +
             Server("incomingServer", "imap", "second.x", "143", "STARTTLS") +
             Server("outgoingServer", "smtp", "smtp.x", "465", "SSL"),
         "imap.x", "993", "SSL", "587", "SSL"},
        {"type compared exactly", Server("incomingServer", "IMAP", "caps.x", "993", "SSL"), "", "", "", "", ""},
        {"port 25 stays", Server("outgoingServer", "smtp", "smtp.x", "25", "STARTTLS"), "", "", "", "25", "STARTTLS"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Serve(Document(row.servers));
        // The mixed case is deliberate: the URL check below passes only if the domain was lowered
        // before the request was built.
        auto config = models::GetEmailProviderConfig(TheEngine().Http(), "Example.ORG");
        ASSERT_TRUE(config) << config.error().text;
        EXPECT_EQ(http_.Last().Url, std::string(kBase) + "example.org") << "looked up in lower case";
        EXPECT_TRUE(http_.Last().Options.HttpsOnly);
        EXPECT_GT(http_.Last().Options.ConnectTimeout.count(), 0);
        EXPECT_GT(http_.Last().Options.TotalTimeout.count(), 0);
        EXPECT_EQ(config->at("incoming").Hostname, row.inHost);
        EXPECT_EQ(config->at("incoming").Port, row.inPort);
        EXPECT_EQ(config->at("incoming").SocketType, row.inSocket);
        EXPECT_EQ(config->at("outgoing").Port, row.outPort);
        EXPECT_EQ(config->at("outgoing").SocketType, row.outSocket);
    }

    struct Failure {
        const char* name;
        std::string domain;
        int status;
        std::string body;
        std::string error;
        // False means the domain must be refused before any request goes out. Those rows are
        // served status 200, so a lookup sent by mistake would be answered and show up in the
        // count.
        bool sent;
    };
    const Failure failures[] = {
        {"a path in the domain", "x.org/../../evil", 200, "", "Invalid mail domain", false},
        {"a query in the domain", "x.org?a=b", 200, "", "Invalid mail domain", false},
        {"an empty label", "x..org", 200, "", "Invalid mail domain", false},
        {"not found", "x.org", 404, "", "Could not found the info", true},
        {"another root element", "x.org", 200, "<html/>", "expected element type <clientConfig> but have <html>", true},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // The log also holds the requests of earlier rows, so only the difference belongs to this
        // one.
        const size_t before = http_.Requests().size();
        Serve(f.body, f.status);
        auto config = models::GetEmailProviderConfig(TheEngine().Http(), f.domain);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().text, f.error);
        EXPECT_EQ(http_.Requests().size() - before, f.sent ? 1u : 0u);
    }

    // Only the user may choose no TLS or any certificate.
    const std::pair<const char*, const char*> mapped[] = {
        {"SSL", "SSL"},   {"STARTTLS", "STARTTLS"},  {"starttls", "STARTTLS"},       {"plain", "SSL"},
        {"PLAIN", "SSL"}, {"ssl_accept_all", "SSL"}, {"starttls_accept_all", "SSL"}, {"", "SSL"},
    };
    // STARTTLS is recognised in upper and lower case, but as a whole word: "starttls_accept_all"
    // becomes SSL, not STARTTLS. The other values, the empty one included, fall back to SSL as
    // well.
    for (auto [remote, stored] : mapped) EXPECT_EQ(models::SecurityTypeFromRemote(remote), stored) << remote;
}

// The steps share one account and depend on their order: the failed lookup must come first, while
// no settings row exists, and the last step needs the row written by the one before it.
TEST_F(AutoconfigTest, PasswordSetUpStoresWhatItFoundAndSaysWhenTheServersRefuse) {
    // A lookup that fails stores nothing.
    Serve("", 404);
    auto failed = models::AutoConfigureNonOauthEmailSettings(TheEngine().Http(), TheEngine().MailPasswords(),
                                                             TheEngine().ImapDialer(), account_, "pw", 7, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, models::kAutoConfigureFailed);
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(account_.Id));

    // Two "@": refused before any lookup.
    const size_t before = http_.Requests().size();
    // A copy, so that the account used by the later steps keeps its valid address.
    models::EmailAccount odd = account_;
    odd.EmailAccountEmail = "me@x@example.org";
    EXPECT_EQ(models::AutoConfigureNonOauthEmailSettings(TheEngine().Http(), TheEngine().MailPasswords(),
                                                         TheEngine().ImapDialer(), odd, "pw", 7, nullptr)
                  .error()
                  .text,
              "Invalid Email");
    EXPECT_EQ(http_.Requests().size(), before);

    // A hostile document: no TLS asked for, a server nobody listens on. The
    // record is stored unauthenticated for the user to complete, with TLS.
    const std::string closed = std::to_string(testing_support::ClosedPort());
    Serve(Document(Server("incomingServer", "imap", "127.0.0.1", closed.c_str(), "plain") +
                   Server("outgoingServer", "smtp", "127.0.0.1", "x", "plain")));
    // Opened before the run, so that the lines checked further down include what the set-up logs
    // while it handles the password.
    testing_support::LogCapture log;
    auto refused = models::AutoConfigureNonOauthEmailSettings(
        TheEngine().Http(), TheEngine().MailPasswords(), TheEngine().ImapDialer(), account_, "secret pw", 7, nullptr);
    // An error here does not mean that nothing was saved. A failed lookup leaves no row, while a
    // failed server check leaves one with IsAuthenticated 0.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, conf::Configuration.EmailAccountSetupErrorMessage);
    auto stored = models::GetEmailSettingsByEmailAccountId(account_.Id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->IsAuthenticated, 0);
    EXPECT_EQ(stored->IncomingSecurityType, "SSL");
    EXPECT_EQ(stored->OutgoingSecurityType, "SSL");
    EXPECT_EQ(stored->IncomingServerPort, std::stoi(closed));
    EXPECT_EQ(stored->OutgoingServerPort, 587) << "a port that is not a number is checked and stored as 587";
    // The document's %EMAILADDRESS% has been replaced by the account's address.
    EXPECT_EQ(stored->IncomingUsername, "me@example.org");
    EXPECT_NE(stored->IncomingPassword, "secret pw");
    // The password is stored encrypted; decrypting it with the same user id, 7, gives the original
    // text back.
    EXPECT_EQ(*models::DecryptEmailPassword(TheEngine().Tool(), 7, stored->OutgoingPassword), "secret pw");
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("secret pw"), std::string::npos) << line;

    // Again, over a row that the cloud knows: its records are kept, the row is rewritten.
    stored->CrvIncomingId = 31;
    stored->CrvOutgoingId = 32;
    // Non-zero on purpose: the set-up must bring 4 back to 0, while the ids 31 and 32 beside it
    // must survive.
    stored->FailedLoginAttempt = 4;
    ASSERT_TRUE(models::UpdateEmailSettingsById(*stored));
    Serve(Document(Server("outgoingServer", "smtp", "127.0.0.1", closed.c_str(), "STARTTLS")));
    ASSERT_FALSE(models::AutoConfigureNonOauthEmailSettings(TheEngine().Http(), TheEngine().MailPasswords(),
                                                            TheEngine().ImapDialer(), account_, "pw2", 7, nullptr));
    auto again = models::GetEmailSettingsByEmailAccountId(account_.Id);
    // The same id shows that the existing row was updated and no second one was inserted for the
    // account.
    EXPECT_EQ(again->Id, stored->Id);
    EXPECT_EQ(again->CrvIncomingId, 31);
    EXPECT_EQ(again->CrvOutgoingId, 32);
    EXPECT_EQ(again->FailedLoginAttempt, 0);
    EXPECT_EQ(again->IncomingServerHost, "") << "a document without imap leaves the incoming server empty";
    EXPECT_EQ(again->OutgoingSecurityType, "STARTTLS");
}

TEST_F(AutoconfigTest, OauthSetUpStoresTheGrantAndRegistersTheServers) {
    Serve(Document(Server("incomingServer", "imap", "imap.gmail.test", "993", "plain") +
                   Server("outgoingServer", "smtp", "smtp.gmail.test", "465", "SSL")));
    oauth2utils::Token grant;
    grant.AccessToken = "ya29.first";
    grant.RefreshToken = "1//refresh";
    grant.Expiry = 1900000000;
    // Returns the id of the settings row, which the later steps use to prove that the same row is
    // reused.
    auto id = models::AutoConfigureOauthEmailSettings(TheEngine().Http(), "google", grant, "me@example.org", account_,
                                                      "cloud-token");
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_EQ(http_.Requests().front().Url, std::string(kBase) + "gmail.com") << "Google's servers whatever the domain";
    auto s = models::GetEmailSettingsById(*id);
    EXPECT_EQ(s->UseOauth, 1);
    // No IMAP dialer is passed on this path, unlike the password set-up: the row is marked
    // authenticated on the strength of the grant.
    EXPECT_EQ(s->IsAuthenticated, 1);
    EXPECT_EQ(s->AccessToken, "ya29.first");
    EXPECT_EQ(s->RefreshToken, "1//refresh");
    EXPECT_EQ(s->TokenExpiresAt, 1900000000);
    EXPECT_EQ(s->OauthServiceProvider, "google");
    EXPECT_EQ(s->IncomingSecurityType, "SSL");
    EXPECT_EQ(s->OutgoingServerPort, 587);
    // The incoming server is registered before the outgoing one, so it gets the first id.
    EXPECT_EQ(s->CrvIncomingId, 500);
    EXPECT_EQ(s->CrvOutgoingId, 501);
    auto calls = CloudCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].Url.ends_with("/email_servers")) << calls[0].Url;
    EXPECT_NE(calls[0].Body.find(R"("server_type":"imap")"), std::string::npos);
    EXPECT_NE(calls[1].Body.find(R"("server_type":"smtp")"), std::string::npos);

    // A refresh without a new refresh token: the stored one stays, the
    // records are updated in place.
    grant.AccessToken = "ya29.second";
    // An empty refresh token means that none was issued, so it must not overwrite the stored one.
    grant.RefreshToken.clear();
    ASSERT_EQ(
        *models::AutoConfigureOauthEmailSettings(TheEngine().Http(), "google", grant, "me@example.org", account_, "t"),
        *id);
    s = models::GetEmailSettingsById(*id);
    EXPECT_EQ(s->AccessToken, "ya29.second");
    EXPECT_EQ(s->RefreshToken, "1//refresh");
    calls = CloudCalls();
    // Two creations from the first run plus two updates from this one; a repeated creation would
    // show as a POST at index 2.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].Method, "PUT");
    EXPECT_TRUE(calls[2].Url.ends_with("/email_servers/500")) << calls[2].Url;
    EXPECT_TRUE(calls[3].Url.ends_with("/email_servers/501")) << calls[3].Url;

    // A failed lookup keeps the old tokens.
    Serve("", 500);
    grant.AccessToken = "ya29.third";
    EXPECT_EQ(
        models::AutoConfigureOauthEmailSettings(TheEngine().Http(), "google", grant, "me@example.org", account_, "t")
            .error()
            .text,
        "Could not found the info");
    EXPECT_EQ(models::GetEmailSettingsById(*id)->AccessToken, "ya29.second");
    // The feed still answers 500 here, so getting this error instead of the lookup's shows that
    // the address is checked first.
    EXPECT_EQ(models::AutoConfigureOauthEmailSettings(TheEngine().Http(), "google", grant, "a@b@c", account_, "t")
                  .error()
                  .text,
              "Invalid Email");
}

TEST_F(AutoconfigTest, CloudRecordsAreCreatedOnceAndAFailedCreationIsTriedAgain) {
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.IncomingServerType = "imap";
    s.IncomingServerHost = "in.x";
    s.IncomingServerPort = 993;
    s.OutgoingServerType = "smtp";
    s.OutgoingServerHost = "out.x";
    s.OutgoingServerPort = 587;
    // The row has to be saved first, because the calls below receive only its id and write their
    // result to the database, not to this object.
    ASSERT_TRUE(models::AddEmailSettings(s));

    // The incoming creation is refused, the outgoing one goes through.
    int posts = 0;
    // The first POST makes the counter 1 and gets 500; the second gets id 77. The counter is
    // captured by reference, so this handler must not be used after the test returns.
    http_.Handle([&](const framework::HttpRequest& r) {
        if (r.Method == "POST") return ++posts == 1 ? FeedAnswer(500, "{}") : FeedAnswer(201, R"({"id":77})");
        return FeedAnswer(204);
    });
    // A refused incoming creation must not stop the outgoing one. The call's outcome is visible
    // only in the row.
    models::SetEmailSettingsIncomingOutgoingId(TheEngine().Http(), s.Id, "me@example.org", "tok");
    auto read = models::GetEmailSettingsById(s.Id);
    // Zero means that no cloud record exists yet, which is what makes the next call create one.
    EXPECT_EQ(read->CrvIncomingId, 0);
    EXPECT_EQ(read->CrvOutgoingId, 77);
    const auto headers = http_.Last().Headers;
    EXPECT_NE(
        std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>("Authorization", "Bearer tok")),
        headers.end());

    // The next call creates only the missing one and updates the other.
    Serve("");
    // The handler above did not touch the fixture's id counter, so the one creation expected here
    // gets 500, while the known record 77 is updated.
    models::SetEmailSettingsIncomingOutgoingId(TheEngine().Http(), s.Id, "me@example.org", "tok");
    read = models::GetEmailSettingsById(s.Id);
    EXPECT_EQ(read->CrvIncomingId, 500);
    EXPECT_EQ(read->CrvOutgoingId, 77);
    auto last = http_.Last();
    // The outgoing server is handled second, so its update is the last request.
    EXPECT_EQ(last.Method, "PUT");
    EXPECT_TRUE(last.Url.ends_with("/email_servers/77")) << last.Url;
}

TEST_F(AutoconfigTest, ServerCheckNeedsEveryValueAndFillsInThePorts) {
    models::EmailSettings s;
    s.IncomingServerHost = "in.x";
    s.IncomingUsername = "me";
    s.IncomingPassword = "x";
    s.OutgoingServerHost = "out.x";
    s.OutgoingUsername = "me";
    // The outgoing side has a host and a username but no stored password, and passing "out pw" as
    // an argument does not make up for that.
    auto checked = s.AuthenciateIncomingOutgoingServer("in pw", "out pw", TheEngine().ImapDialer(), nullptr);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, "Not enough information");
    // The default ports are written into the object even though the check fails, so a caller sees
    // them changed after an error too.
    EXPECT_EQ(s.IncomingServerPort, 993);
    EXPECT_EQ(s.OutgoingServerPort, 587);
}

}  // namespace
