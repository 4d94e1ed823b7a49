// The per-account pools and their login against a real Dovecot: password and
// XOAUTH2 logins, the failed-login counter and its push, the token refresh
// for the Google and Microsoft hosts (reached on 127.0.0.1 through the
// dialer's host map), and pool limits under an IDLE watcher; retiring a
// connection logs it out without CLOSE.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "imap/dovecot_peer.hpp"
#include "imap/fake_stream.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/email_settings.hpp"
#include "models/users_fixture.hpp"

namespace {

// Alice's enabled account of user 41 with authenticated password settings on
// host:port; `adjust` may change the settings before they are stored.
int64_t AddAliceAccount(const std::string& host, int64_t port,
                        const std::function<void(models::EmailSettings&)>& adjust = {}) {
    // The account goes in first because its Id links the settings row to it, and that Id is what
    // the tests later pass to the pools. The checks are EXPECT and not ASSERT, since ASSERT can't
    // be used in a function that returns a value.
    models::EmailAccount account;
    account.EmailAccountEmail = "alice@example.org";
    account.EmailAccountCrvUserId = 41;
    account.EmailAccountEnabled = 1;
    EXPECT_TRUE(models::AddEmailAccount(account));
    models::EmailSettings s;
    s.EmailAccountId = account.Id;
    s.IncomingUsername = "alice";
    s.IncomingServerHost = host;
    s.IncomingServerPort = port;
    s.IsAuthenticated = 1;
    s.IncomingPassword = users_test::FakeArmour("secret");
    // Runs after all the defaults, so `adjust` can override any of them; an empty function leaves
    // the password login for "alice" as it is.
    if (adjust) adjust(s);
    EXPECT_TRUE(models::AddEmailSettings(s));
    return account.Id;
}

using testing_support::DovecotPeer;

// One Dovecot serves the whole suite through the static peer_, while the user, the account rows
// and the engine with its pools are set up for each test.
class ImapLoginTest : public users_test::UsersTest {
protected:
    static void SetUpTestSuite() {
        // Without Dovecot peer_ stays null, so the requirement check in SetUp has to come before
        // the first use of peer_.
        if (!DovecotPeer::Available()) return;
        // The tests log in with this password or this token; "wrong", "ya29.expired" and
        // "ya29.bad" are there to be refused. The extra names are the provider hosts that dialer_
        // sends to this peer.
        peer_ = new DovecotPeer({"--user", "alice:secret", "--token", "alice:ya29.good", "--extra-name",
                                 "imap.gmail.com", "--extra-name", "imap-mail.outlook.com"});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        UsersTest::SetUp();
        CORVANE_REQUIRE_PEER(DovecotPeer::Available(), "dovecot (Debian package dovecot-imapd)");
        ASSERT_TRUE(peer_->Ready()) << "Dovecot did not start";
        // Set before the test dials anything, as the logins go over TLS to the peer and have to
        // accept its certificate.
        conf::Configuration.TLS.CaFile = peer_->CaFile();
        // Starts each test with an engine that has no refresher; the token tests build another
        // with their own.
        UseRefresher(nullptr);
        AddUser(41, "Ann", "Example", "alice@example.org");
        AddPasswordRows(41);
    }
    void TearDown() override {
        // The pools are dropped while the engine that owns them is still there, before the base
        // class takes the fixture down.
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
        UsersTest::TearDown();
    }

    // Builds the engine again with the test's dialer and `refresher`.
    void UseRefresher(models::OauthTokenRefresher refresher) {
        // This replaces the engine and with it the pools, so a pool fetched earlier doesn't belong
        // to the new one. Rows live in the database and stay, which lets a test add its account
        // before it calls this.
        UseEngine({.imapDialer = dialer_, .oauthRefresher = std::move(refresher)});
    }

    // An account with settings on the Dovecot peer under `host`.
    int64_t AddAccount(const std::string& host, bool oauth, const std::string& secret, int64_t authenticated = 1) {
        // The port is the peer's for every account; only the host differs, and the host decides
        // whether a refused token may be refreshed.
        return AddAliceAccount(host, peer_->Port(), [&](models::EmailSettings& s) {
            s.IncomingSecurityType = "plain";  // the engine uses TLS whatever it says
            s.IsAuthenticated = authenticated;
            s.UseOauth = oauth ? 1 : 0;
            if (oauth) {
                // The password is emptied so that nothing but the token can log this account in.
                // "refresh-1" is the value the tests expect the refresher to be given.
                s.IncomingPassword.clear();
                s.AccessToken = secret;
                s.RefreshToken = "refresh-1";
            } else {
                s.IncomingPassword = users_test::FakeArmour(secret);
            }
        });
    }
    // Reads the row again on each call, so a test sees what the last borrow stored. The account
    // must have a settings row, as the result is dereferenced unchecked.
    models::EmailSettings Settings(int64_t accountId) { return *models::GetEmailSettingsByEmailAccountId(accountId); }
    size_t Pushes() {
        size_t n = 0;
        // Adds 1 for each matching event and 0 for the others. The count runs over everything
        // recorded so far, not just the latest attempt.
        for (auto& e : Events()) n += e["type"] == "EMAIL_AUTHENTICATION_FAILED";
        return n;
    }

    static DovecotPeer* peer_;
    // The provider hosts reach the peer on 127.0.0.1.
    const std::shared_ptr<imap::Dialer> dialer_ = std::make_shared<imap::TcpDialer>(std::map<std::string, std::string>{
        {"imap.gmail.com", "127.0.0.1"}, {"IMAP.gmail.com", "127.0.0.1"}, {"imap-mail.outlook.com", "127.0.0.1"}});
    users_test::FakeCipherTool tool_{Tools()};
};

DovecotPeer* ImapLoginTest::peer_ = nullptr;

TEST_F(ImapLoginTest, PoolIsMadeOnlyForAuthenticatedSettings) {
    auto id = AddAccount("localhost", false, "secret", 0);
    auto refused = models::GetImapConnection(TheEngine().ImapPools(), id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Invalid Email Settings");
    // An account without a settings row gets the same error as one whose settings aren't
    // authenticated.
    EXPECT_EQ(models::GetImapConnection(TheEngine().ImapPools(), 9999).error().text, "Invalid Email Settings");

    ASSERT_TRUE(framework::db::Exec("UPDATE email_settings SET is_authenticated = 1"));
    auto pool = models::GetImapConnection(TheEngine().ImapPools(), id);
    ASSERT_TRUE(pool);
    // The flag is read when a pool is made, not when an existing one is looked up, so clearing it
    // now doesn't take the pool away.
    ASSERT_TRUE(framework::db::Exec("UPDATE email_settings SET is_authenticated = 0"));
    auto same = models::GetImapConnection(TheEngine().ImapPools(), id);  // an existing pool is kept
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *pool);
    // Once the pool is gone the next call has to make one, reads the cleared flag and is refused.
    models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
    EXPECT_FALSE(models::GetImapConnection(TheEngine().ImapPools(), id));
}

TEST_F(ImapLoginTest, FailedPasswordLoginsAreCountedAndPushedFromTheThird) {
    auto id = AddAccount("localhost", false, "wrong");
    for (int64_t attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        auto conn = models::BorrowImapConnection(TheEngine().ImapPools(), id);
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind, framework::ErrorKind::Unauthorized) << conn.error().text;
        EXPECT_EQ(Settings(id).FailedLoginAttempt, attempt);
        // Pushes add up: none after attempts 1 and 2, one after attempt 3 (3 - 2) and two after
        // attempt 4, so every failure from the third on is pushed, not only the third.
        EXPECT_EQ(Pushes(), attempt >= 3 ? size_t(attempt - 2) : 0u);
    }
    auto pushed = Events().back();
    EXPECT_EQ(pushed["data"], nlohmann::json({{"success", false},
                                              {"email_account_id", id},
                                              {"email_address", "alice@example.org"},
                                              {"use_oauth", false}}));
    // Each failed login must give its place in the pool back. If the four attempts kept theirs,
    // they would fill the account's limit and the borrow below could not get a connection.
    EXPECT_EQ((*models::GetImapConnection(TheEngine().ImapPools(), id))->ActiveCount(), 0);

    // Only the table changes here, while the pool stays the same. The login that follows succeeds
    // because the settings are read again for a new connection and not kept from the time the pool
    // was made.
    ASSERT_TRUE(
        framework::db::Exec("UPDATE email_settings SET incoming_password = ?", {users_test::FakeArmour("secret")}));
    auto conn = models::BorrowImapConnection(TheEngine().ImapPools(), id);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(conn->C->GetState(), imap::State::Authenticated);
    // One successful login takes the counter from 4 back to 0.
    EXPECT_EQ(Settings(id).FailedLoginAttempt, 0);
}

// The borrow fails here as it does for a wrong password, but the counter and the pushes must stay
// at 0: a password that can't be deciphered is not a login the server refused.
TEST_F(ImapLoginTest, UndecipherablePasswordIsNotCounted) {
    auto id = AddAccount("localhost", false, "secret");
    ASSERT_TRUE(framework::db::Exec("UPDATE email_settings SET incoming_password = 'not armour'"));
    auto conn = models::BorrowImapConnection(TheEngine().ImapPools(), id);
    ASSERT_FALSE(conn);
    EXPECT_EQ(Settings(id).FailedLoginAttempt, 0);
    EXPECT_EQ(Pushes(), 0u);
}

// A refused token is refreshed for the Google and Microsoft hosts only; the
// new token is stored and used at once.
TEST_F(ImapLoginTest, RefusedTokenIsRefreshedForTheKnownProviders) {
    struct Row {
        const char* name;
        std::string host;
        std::string provider;  // "" : no refresh asked
    };
    const Row rows[] = {
        {"Google IMAP host", "imap.gmail.com", "google"},
        {"Microsoft IMAP host", "imap-mail.outlook.com", "microsoft"},
        {"host of neither", "localhost", ""},
        {"Google host in other letter case", "IMAP.gmail.com", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The host is matched letter for letter: "imap.gmail.com" gives "google" and
        // "IMAP.gmail.com" gives an empty provider, so the last row is never refreshed although it
        // reaches the same peer.
        EXPECT_EQ(models::OauthProviderForImapHost(row.host), row.provider);
        std::vector<std::string> asked;
        UseRefresher([&](const std::string& provider,
                         const std::string& refresh) -> framework::Result<models::RefreshedOauthToken> {
            asked.push_back(provider + " " + refresh);
            // Hands back the token the peer accepts, so the same borrow can log in with it. The
            // new refresh token and expiry differ from the stored ones, which lets the checks
            // below see that all three were saved.
            return models::RefreshedOauthToken{"ya29.good", "refresh-2", 1'900'000'000};
        });
        // The mixed-case host is added as localhost first; the UPDATE then writes row.host into
        // the settings exactly as spelled. Its WHERE keeps the accounts of earlier rows unchanged.
        auto id = AddAccount(row.host == "IMAP.gmail.com" ? "localhost" : row.host, true, "ya29.expired");
        ASSERT_TRUE(framework::db::Exec("UPDATE email_settings SET incoming_server_host = ? WHERE email_account_id = ?",
                                        {row.host, id}));
        auto conn = models::BorrowImapConnection(TheEngine().ImapPools(), id);
        auto s = Settings(id);
        // No provider means no refresh: the refused token counts as one failed login and stays
        // stored.
        if (row.provider.empty()) {
            ASSERT_FALSE(conn);
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(s.FailedLoginAttempt, 1);
            EXPECT_EQ(s.AccessToken, "ya29.expired");
            continue;
        }
        ASSERT_TRUE(conn) << conn.error().text;
        // A single entry shows that the refresher was asked once, with the refresh token from the
        // settings.
        EXPECT_EQ(asked, std::vector<std::string>{row.provider + " refresh-1"});
        EXPECT_EQ(s.AccessToken, "ya29.good");
        EXPECT_EQ(s.RefreshToken, "refresh-2");
        EXPECT_EQ(s.TokenExpiresAt, 1'900'000'000);
        // The refusal of the expired token leaves no count behind once the refreshed one has
        // logged in.
        EXPECT_EQ(s.FailedLoginAttempt, 0);
    }
}

TEST_F(ImapLoginTest, BadTokenIsCountedAndPushedAtTheThirdFailure) {
    auto id = AddAccount("imap.gmail.com", true, "ya29.bad");
    // The account was added before the engine is rebuilt here, which works because its rows are in
    // the database.
    UseRefresher([](const std::string&, const std::string&) -> framework::Result<models::RefreshedOauthToken> {
        // The refresh succeeds but its token is refused too. The empty refresh token must not
        // overwrite the stored one, so "refresh-1" is still there at the end.
        return models::RefreshedOauthToken{"ya29.still-bad", "", 0};
    });
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_FALSE(models::BorrowImapConnection(TheEngine().ImapPools(), id));
    // Each borrow has its token refused before and after the refresh, yet counts as one failure:
    // three borrows give 3, not 6, and so exactly one push.
    EXPECT_EQ(Settings(id).FailedLoginAttempt, 3);
    ASSERT_EQ(Pushes(), 1u);
    EXPECT_EQ(Events().back()["data"]["use_oauth"], true);
    EXPECT_EQ(Settings(id).AccessToken, "ya29.still-bad");  // the refreshed token stays stored
    EXPECT_EQ(Settings(id).RefreshToken, "refresh-1");
}

// One IDLE watcher and three busy borrowers share an account's four
// connections: nobody waits for ever, and the watcher hears a borrower's append.
TEST_F(ImapLoginTest, IdleWatcherAndThreeBorrowersShareThePool) {
    auto id = AddAccount("localhost", false, "secret");
    auto pool = *models::GetImapConnection(TheEngine().ImapPools(), id);
    // This handle keeps one of the four connections for the whole test, which leaves three for the
    // three borrowers.
    auto watch = models::BorrowImapConnection(TheEngine().ImapPools(), id);
    ASSERT_TRUE(watch) << watch.error().text;
    ASSERT_TRUE(watch->C->Select("INBOX"));
    imap::IdleStop stop;
    std::atomic<uint32_t> seen{0};
    framework::Status idled;
    // Idle blocks its thread until `stop` is used, hence a thread of its own. `seen` is atomic
    // because both threads use it while the watcher runs; `idled` is read only after the join.
    std::thread watcher([&] {
        idled = watch->C->Idle(stop, [&](const imap::IdleUpdate& u) {
            if (u.What == imap::IdleUpdate::Kind::MailboxStatus) seen = u.Messages;
        });
    });
    std::atomic<int> most{0}, failures{0};
    std::vector<std::thread> borrowers;
    for (int b = 0; b < 3; ++b)
        borrowers.emplace_back([&, b] {
            for (int i = 0; i < 5; ++i) {
                // The handle goes out of scope at the end of each round and gives its connection
                // back, so later rounds can use it again.
                auto conn = models::BorrowImapConnection(TheEngine().ImapPools(), id);
                if (!conn) {
                    ++failures;
                    continue;
                }
                int active = pool->ActiveCount();
                int m = most;
                // Keeps the highest count seen by any thread. When another thread changes `most`
                // first, the failed exchange loads the new value into m and the loop compares
                // again; it ends once `most` is at least `active`.
                while (active > m && !most.compare_exchange_weak(m, active)) {
                }
                if (!conn->C->Examine("INBOX") ||
                    !conn->C->Search({imap::SearchKey::Of(imap::SearchKey::Kind::Unseen)}))
                    ++failures;
                // One append only, in the last round of the first borrower. It goes over another
                // connection than the watcher's, so the watcher can learn of it only from the
                // server.
                if (b == 0 && i == 4 &&
                    !conn->C->Append("INBOX", {"\\Seen"}, std::nullopt, testing_support::TestMessage("idle-wake")))
                    ++failures;
            }
        });
    for (auto& t : borrowers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(most, models::kImapPoolMaxActive);
    // The server's notice may arrive after the borrowers have finished, so the test waits for it
    // before it stops the watcher.
    ASSERT_TRUE(testing_support::WaitFor([&] { return seen > 0; }, std::chrono::seconds(20)));
    // Has to come before the join, which would otherwise wait for an Idle that nobody ends.
    stop.Stop();
    watcher.join();
    EXPECT_TRUE(idled) << idled.error().text;
    // The connection comes out of IDLE with INBOX still selected and can be used again.
    EXPECT_EQ(watch->C->GetState(), imap::State::Selected);
    watch->Close();
    EXPECT_LE(pool->ActiveCount(), models::kImapPoolMaxActive);
}

// The borrow test trusts a connection returned under a minute ago; an older
// one must still be logged in. Nothing is sent either way.
TEST_F(ImapLoginTest, BorrowAndReturnTestsReadTheState) {
    auto server = std::make_shared<testing_support::FakeImapServer>();
    auto client = imap::Client::Dial(imap::EngineConnectOptions(
        "imap.test", 993, std::make_shared<testing_support::FakeImapDialer>(server), nullptr));
    ASSERT_TRUE(client);
    models::ImapConnection conn = std::move(*client);
    const framework::FakeClock clock(1'700'000'000);
    auto now = clock.Now();
    // No login has taken place yet, and the borrow test still passes at 59 seconds: under a minute
    // the state isn't looked at. At 61 seconds it is, and the test fails.
    EXPECT_TRUE(models::ImapTestOnBorrow(clock, conn, now - std::chrono::seconds(59)));
    EXPECT_FALSE(models::ImapTestOnBorrow(clock, conn, now - std::chrono::seconds(61)));  // not logged in
    EXPECT_FALSE(models::ImapTestState(conn));
    ASSERT_TRUE(conn->Login("alice", "secret"));
    EXPECT_TRUE(models::ImapTestOnBorrow(clock, conn, now - std::chrono::seconds(61)));
    EXPECT_TRUE(models::ImapTestState(conn));
    // Counted before the disconnect, so the last check covers the disconnect and every test after
    // it.
    const size_t sent = server->Commands().size();
    conn->Disconnect();
    EXPECT_TRUE(models::ImapTestOnBorrow(clock, conn, now - std::chrono::seconds(59)));
    // The text is the state test's own error, "Not logged in", with "Idle connection " put before
    // it.
    EXPECT_EQ(models::ImapTestOnBorrow(clock, conn, now - std::chrono::seconds(61)).error().text,
              "Idle connection Not logged in");
    EXPECT_EQ(models::ImapTestState(conn).error().text, "Not logged in");
    EXPECT_EQ(server->Commands().size(), sent);
}

// Every way a pooled connection is retired, against a scripted server that
// records each command: the connection, with a mailbox selected, is logged
// out and CLOSE is never sent (it would expunge the messages that other
// clients flagged \Deleted in that mailbox).
class ImapRetireTest : public users_test::UsersTest {
protected:
    // No engine is built here: each row of the test makes its own, with a server of its own.
    void SetUp() override {
        UsersTest::SetUp();
        AddUser(41, "Ann", "Example", "alice@example.org");
        AddPasswordRows(41);
    }
    void TearDown() override {
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
        UsersTest::TearDown();
    }
    int64_t AddAccount() { return AddAliceAccount("imap.test", 993); }
    // A borrowed connection with INBOX selected (an empty handle when the
    // borrow failed).
    models::PooledImapConnection BorrowSelected(int64_t id) {
        auto conn = models::BorrowImapConnection(TheEngine().ImapPools(), id);
        EXPECT_TRUE(conn) << conn.error().text;
        // A failed borrow has already been recorded by the EXPECT above; returning here avoids
        // using a connection that isn't there.
        if (!conn) return models::PooledImapConnection(nullptr, nullptr);
        EXPECT_TRUE(conn->C->Select("INBOX"));
        EXPECT_EQ(conn->C->GetState(), imap::State::Selected);
        // Moves the handle out to the caller, who from then on decides when the connection goes
        // back to the pool.
        return std::move(*conn);
    }

    // Shared with the engine, so that advancing it makes idle time pass without a real wait.
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(1'700'000'000);
    users_test::FakeCipherTool tool_{Tools()};
};

TEST_F(ImapRetireTest, RetiredConnectionLogsOutAndNeverSendsClose) {
    struct Row {
        const char* name;
        // Borrows, selects INBOX and retires exactly one connection.
        std::function<void(int64_t id)> retire;
    };
    const Row rows[] = {
        {"idle connection of a dropped pool",
         [this](int64_t id) {
             // Close gives the connection back and it becomes idle, still with INBOX selected;
             // dropping the pool then retires it.
             BorrowSelected(id).Close();
             models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
         }},
        {"connection given back to a dropped pool",
         [this](int64_t id) {
             auto held = BorrowSelected(id);
             // Here the order is the other way round: the pool goes while the handle is still out,
             // so the connection is retired only when Close brings it back.
             models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
             held.Close();
         }},
        {"one given back beyond the idle limit",
         [this](int64_t id) {
             std::vector<models::PooledImapConnection> held;
             // All are held at the same time, as a connection given back early would be reused by
             // the next borrow. Closing them fills the idle places, and the one beyond the limit
             // has to be retired.
             for (int i = 0; i < models::kImapPoolMaxIdle + 1; ++i) held.push_back(BorrowSelected(id));
             for (auto& h : held) h.Close();
         }},
        {"idle past the idle timeout, retired by the next borrow",
         [this](int64_t id) {
             BorrowSelected(id).Close();
             // One second past the timeout, so the idle connection is too old for the borrow
             // below, which retires it and opens another.
             clock_->Advance(models::kImapPoolIdleTimeout + std::chrono::seconds(1));
             EXPECT_TRUE(models::BorrowImapConnection(TheEngine().ImapPools(), id));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto server = std::make_shared<testing_support::FakeImapServer>();
        // A new server for each row, so the commands checked below come from this row alone.
        UseEngine({.clock = clock_, .imapDialer = std::make_shared<testing_support::FakeImapDialer>(server)});
        row.retire(AddAccount());
        // Copied before the pools are dropped at the end of the loop: that clean-up logs out the
        // remaining connections, and its LOGOUT would hide a retirement that sent none.
        const auto sent = server->Commands();
        // (The client library's own clean-up may repeat the LOGOUT.)
        EXPECT_NE(std::find(sent.begin(), sent.end(), "LOGOUT"), sent.end()) << ::testing::PrintToString(sent);
        for (const auto& command : sent) {
            EXPECT_NE(command, "CLOSE");
            // Searches inside the command, so that a form such as UID EXPUNGE is caught as well.
            EXPECT_EQ(command.find("EXPUNGE"), std::string::npos) << command;
        }
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
    }
}

}  // namespace
