// The IMAP client against a real Dovecot: certificates, logins, mailbox and
// message commands, streamed fetches and IDLE.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "imap/client.hpp"
#include "imap/dovecot_peer.hpp"

namespace {

using testing_support::DovecotPeer;
using testing_support::TestMessage;

class DovecotClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!DovecotPeer::Available()) return;
        peer_ = new DovecotPeer({"--user", "alice:secret", "--token", "alice:ya29.good", "--user", "bob:bobpass",
                                 "--folder", "alice:Projects/2024", "--extra-name", "mapped.test"});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        CORVANE_REQUIRE_PEER(DovecotPeer::Available(), "dovecot (Debian package dovecot-imapd)");
        ASSERT_TRUE(peer_->Ready()) << "Dovecot did not start";
    }

    std::unique_ptr<imap::Client> LoggedIn(const std::string& user = "alice", const std::string& password = "secret") {
        auto client = imap::Client::Dial(peer_->Options());
        EXPECT_TRUE(client) << client.error().text;
        if (!client) return nullptr;
        auto login = (*client)->Login(user, password);
        EXPECT_TRUE(login) << login.error().text;
        return std::move(*client);
    }

    static DovecotPeer* peer_;
};

DovecotPeer* DovecotClientTest::peer_ = nullptr;

TEST_F(DovecotClientTest, CertificateIsCheckedBeforeAnyLogin) {
    struct Row {
        const char* name;
        std::string host;
        bool otherCa;
        bool acceptAny;
        bool connects;
    };
    const Row rows[] = {
        {"right CA and name", "localhost", false, false, true},
        {"right CA, address in the certificate", "127.0.0.1", false, false, true},
        {"wrong CA", "localhost", true, false, false},
        {"wrong host name", "wrong.test", false, false, false},
        {"wrong CA accepted by an accept-all check", "localhost", true, true, true},
        {"wrong host accepted by an accept-all check", "wrong.test", false, true, true},
    };
    imap::ScopedDialer dialer(std::make_shared<imap::TcpDialer>(
        std::map<std::string, std::string>{{"wrong.test", "127.0.0.1"}}));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto options = peer_->Options(row.host);
        if (row.otherCa) options.CaFile = peer_->OtherCaFile();
        options.AcceptAnyCertificate = row.acceptAny;
        auto client = imap::Client::Dial(options);
        EXPECT_EQ(bool(client), row.connects);
        if (!client) {
            EXPECT_EQ(client.error().kind, framework::ErrorKind::Unauthorized) << client.error().text;
            continue;
        }
        EXPECT_EQ((*client)->GetState(), imap::State::NotAuthenticated);
    }
}

TEST_F(DovecotClientTest, PasswordAndXOAuth2Logins) {
    struct Row {
        const char* name;
        bool oauth;
        std::string user, secret;
        bool accepted;
    };
    const Row rows[] = {
        {"password", false, "alice", "secret", true},
        {"wrong password", false, "alice", "nope", false},
        {"token", true, "alice", "ya29.good", true},
        {"wrong token", true, "alice", "ya29.bad", false},
        {"token given as a password", false, "alice", "ya29.good", false},
        {"password with quotes and backslash refused cleanly", false, "alice", "a\"b\\c", false},
        {"password with 8-bit bytes sent as a literal", false, "alice", "gr\xc3\xbc\xc3\x9f", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = imap::Client::Dial(peer_->Options());
        ASSERT_TRUE(client) << client.error().text;
        auto done = row.oauth ? (*client)->AuthenticateXOAuth2(row.user, row.secret) : (*client)->Login(row.user, row.secret);
        EXPECT_EQ(bool(done), row.accepted);
        if (done) {
            EXPECT_EQ((*client)->GetState(), imap::State::Authenticated);
            EXPECT_TRUE((*client)->HasCapability("IDLE"));
            EXPECT_TRUE((*client)->Logout());
            EXPECT_EQ((*client)->GetState(), imap::State::Logout);
        } else {
            EXPECT_EQ(done.error().kind, framework::ErrorKind::Unauthorized) << done.error().text;
            EXPECT_EQ((*client)->GetState(), imap::State::NotAuthenticated);
        }
    }
}

TEST_F(DovecotClientTest, ListShowsSpecialUseNestingAndUtf8Names) {
    auto client = LoggedIn();
    ASSERT_TRUE(client);
    const std::string utf8 = "Projects/Entw\xc3\xbcrfe & Pl\xc3\xa4ne \xe2\x9c\x93";
    ASSERT_TRUE(client->Create(utf8));
    auto list = client->List("", "*");
    ASSERT_TRUE(list) << list.error().text;
    std::map<std::string, imap::MailboxInfo> byName;
    for (auto& m : *list) byName[m.Name] = m;
    ASSERT_TRUE(byName.count("INBOX"));
    ASSERT_TRUE(byName.count("Sent"));
    ASSERT_TRUE(byName.count(utf8));
    ASSERT_TRUE(byName.count("Projects/2024"));
    EXPECT_EQ(byName["Projects/2024"].Delimiter, "/");
    auto has = [](const imap::MailboxInfo& m, const std::string& a) {
        return std::find(m.Attributes.begin(), m.Attributes.end(), a) != m.Attributes.end();
    };
    EXPECT_TRUE(has(byName["Sent"], "\\Sent"));
    EXPECT_TRUE(has(byName["Trash"], "\\Trash"));
    EXPECT_TRUE(has(byName["Drafts"], "\\Drafts"));
    EXPECT_TRUE(has(byName["Projects"], "\\HasChildren"));

    const std::string renamed = "Projects/\xd0\x90\xd1\x80\xd1\x85\xd0\xb8\xd0\xb2";
    ASSERT_TRUE(client->Rename(utf8, renamed));
    auto selected = client->Select(renamed);
    ASSERT_TRUE(selected) << selected.error().text;
    EXPECT_EQ(selected->Name, renamed);
    ASSERT_TRUE(client->Examine("INBOX"));
    ASSERT_TRUE(client->Delete(renamed));
    auto missing = client->Select(renamed);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().kind, framework::ErrorKind::Unavailable) << missing.error().text;
    EXPECT_EQ(client->GetState(), imap::State::Authenticated);

    for (std::string bad : {std::string("a\r\nb"), std::string("a\nX DELETE INBOX"), std::string("a\0b", 3)}) {
        auto refused = client->Create(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, framework::ErrorKind::Invalid);
    }
    EXPECT_EQ(client->GetState(), imap::State::Authenticated);  // nothing reached the server
    EXPECT_TRUE(client->List("", "INBOX"));
}

}  // namespace
