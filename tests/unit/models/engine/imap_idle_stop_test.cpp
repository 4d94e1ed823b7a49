// The engine's stop ends IMAP IDLE, against a scripted server: every watch
// ends its IDLE with DONE, the runner threads are joined, the pools then log
// the connections out, and no watch starts after.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "imap/fake_stream.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/imap_folder.hpp"
#include "models/engine/imap_idle.hpp"
#include "models/imap_engine_fixture.hpp"
#include "models/store/oauth_access_token.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

// Signs user 41 in before each test and takes the engine down in a fixed order after it.
class ImapIdleStopTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        AddUser(41, "Ann", "Example", "alice@example.org");
        AddPasswordRows(41);
        // A watch starts only for a signed-in user, so the session must carry the same id, 41,
        // that the test later passes to the start calls.
        models::OauthAccessToken session;
        session.ResourceOwnerId = 41;
        models::CurrentAccessToken::Set(session);
    }
    void TearDown() override {
        // Stop comes first: it joins the runner threads, so none is still using a pool or the
        // session when the next lines remove them.
        TheEngine().Stop();
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
        models::CurrentAccessToken::Clear();
        UsersTest::TearDown();
    }

    users_test::FakeCipherTool tool_{Tools()};
};

TEST_F(ImapIdleStopTest, EveryWatchEndsWithDoneItsThreadIsJoinedAndNoneStartsAfter) {
    auto server = std::make_shared<testing_support::FakeImapServer>();
    std::mutex mutex;
    std::vector<std::string> lines;  // what the server received, in order
    std::string idleTag;
    server->respond = [&](const std::string& tag, const std::string& command) -> std::string {
        std::lock_guard lock(mutex);
        // DONE is sent without a tag, so it arrives here as the tag with an empty command;
        // recording the tag in that case lets count("DONE") find it.
        lines.push_back(command.empty() ? tag : command);
        if (command == "IDLE") {
            // The reply to DONE must complete the earlier IDLE under its own tag: "a3 IDLE"
            // followed by "DONE" is answered with "a3 OK IDLE terminated".
            idleTag = tag;
            return "+ idling\r\n";
        }
        if (tag == "DONE" && command.empty()) return idleTag + " OK IDLE terminated\r\n";
        return testing_support::FakeImapServer::Default(tag, command);
    };
    // Returns a copy made under the lock, since the engine's threads may add lines while the test
    // reads.
    auto received = [&] {
        std::lock_guard lock(mutex);
        return lines;
    };
    auto count = [&](const std::string& line) {
        auto all = received();
        return std::count(all.begin(), all.end(), line);
    };
    UseEngine({.imapDialer = std::make_shared<testing_support::FakeImapDialer>(server)});
    auto scripted = imap_engine_test::AddScriptedAccount();

    models::StartImapIdleInBackground(TheEngine(), 41);
    const std::string key = models::ImapIdleKey(scripted.account.Id, "INBOX");
    ASSERT_TRUE(
        WaitFor([&] { return models::ImapIdleConnectionKeys(TheEngine().Idle()) == std::vector<std::string>{key}; }));
    // A registered key does not prove that IDLE has reached the server. Without this second wait
    // the stop could come first, and there would be no DONE to count.
    ASSERT_TRUE(WaitFor([&] { return count("IDLE") == 1; }));

    TheEngine().Stop();
    EXPECT_EQ(TheEngine().Threads().Running(), 0u) << "the runner ended and was joined";
    EXPECT_EQ(count("DONE"), 1) << "the IDLE was ended on the wire";
    EXPECT_TRUE(models::ImapIdleConnectionKeys(TheEngine().Idle()).empty());
    EXPECT_EQ(count("LOGOUT"), 1) << "the stop drops the pool, which logs the watch's connection out once";

    // Closed for good: no start makes a watch or talks to the server.
    const size_t before = received().size();
    models::StartImapIdle(TheEngine(), 41);
    EXPECT_TRUE(models::ImapIdleConnectionKeys(TheEngine().Idle()).empty());
    EXPECT_EQ(count("IDLE"), 1);
    TheEngine().Stop();  // a second stop finds nothing left
    // Comparing the total also covers the second stop: another LOGOUT or any other command would
    // raise it.
    EXPECT_EQ(received().size(), before);
}

}  // namespace
