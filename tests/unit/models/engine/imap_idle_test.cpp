// The IDLE watcher against a real Dovecot: new mail, flag changes and
// expunges made by a second client reach the store without polling; a server
// that closes the connection brings the watch back after a pause that grows
// (on a fake clock); sign-out ends every watch for good; one account's stop
// leaves the others; a server without IDLE is not watched.
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/clock.hpp"
#include "models/engine/imap_idle.hpp"
#include "models/imap_engine_fixture.hpp"
#include "test_support.hpp"

namespace {

using imap_engine_test::ImapEngineTest;
using std::chrono::seconds;
using testing_support::WaitFor;

class ImapIdleTest : public ImapEngineTest {
protected:
    void SetUp() override {
        ImapEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SyncFoldersFirst();
    }
    void StartWatching() { models::StartImapIdleInBackground(TheEngine(), 41); }
    std::string Key(int64_t account = 0) { return models::ImapIdleKey(account ? account : accountId_, "INBOX"); }
    bool Watched(const std::vector<std::string>& keys) {
        return models::ImapIdleConnectionKeys(TheEngine().Idle()) == keys;
    }
    // How often the clock was asked to wait exactly `span`.
    static long WaitsOf(const framework::FakeClock& clock, seconds span) {
        auto waits = clock.Waits();
        return std::count(waits.begin(), waits.end(), std::chrono::duration_cast<framework::Clock::Duration>(span));
    }
    // Ends the user's connections from the server's side.
    void Kick() {
        testing_support::RunCommand(
            {"/usr/bin/doveadm", "-c", (peer_->Work() / "dovecot.conf").string(), "kick", "alice"});
    }
};

TEST_F(ImapIdleTest, NewMailFlagsAndExpungesReachTheStoreWithoutPolling) {
    Append("INBOX", "old");
    auto stored = Store(Folder("INBOX"), 1);
    StartWatching();
    ASSERT_TRUE(WaitFor([&] { return Watched({Key()}); }));
    // A second start finds the folder watched and returns at once.
    models::StartImapIdle(TheEngine(), 41);

    Append("INBOX", "new");
    ASSERT_TRUE(WaitFor([&] { return !Downloads().empty(); }));
    EXPECT_EQ(Downloads().front(), std::to_string(accountId_) + ":INBOX");

    auto& c = Other();
    ASSERT_TRUE(c.Select("INBOX"));
    ASSERT_TRUE(c.UidStore(imap::SeqSet::Single(1), imap::StoreAction::Add, {"\\Seen"}));
    ASSERT_TRUE(WaitFor([&] { return models::GetCrvEmailById(stored.Id)->IsRead == 1; }));

    ASSERT_TRUE(c.UidStore(imap::SeqSet::Single(1), imap::StoreAction::Add, {"\\Deleted"}));
    ASSERT_TRUE(c.UidExpunge(imap::SeqSet::Single(1)));
    ASSERT_TRUE(WaitFor([&] { return !Exists(stored); }));
    EXPECT_FALSE(FilesExist(stored));

    models::DeleteAllEmailAccountImapIdleConnection(TheEngine().Idle());
    JoinTasks();
    EXPECT_TRUE(Watched({}));
}

TEST_F(ImapIdleTest, ServerClosingTheWatchRestartsItWithGrowingPausesUntilSignOut) {
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    UseClock(clock);
    auto waitsOf = [&](seconds span) { return WaitsOf(*clock, span); };
    StartWatching();
    ASSERT_TRUE(WaitFor([&] { return Watched({Key()}); }));

    Kick();
    ASSERT_TRUE(WaitFor([&] { return Watched({}) && waitsOf(seconds(1)) == 1 && clock->Sleepers() == 1; }));
    clock->Advance(seconds(1));
    ASSERT_TRUE(WaitFor([&] { return Watched({Key()}); }));

    // Quick ends in a row: the pause doubles.
    Kick();
    ASSERT_TRUE(WaitFor([&] { return waitsOf(seconds(2)) == 1 && clock->Sleepers() == 1; }));
    clock->Advance(seconds(2));
    ASSERT_TRUE(WaitFor([&] { return Watched({Key()}); }));

    // Sign-out: the watch ends and no restart follows, however long.
    models::DeleteAllEmailAccountImapIdleConnection(TheEngine().Idle());
    models::CurrentAccessToken::Clear();
    ASSERT_TRUE(WaitFor([&] { return Watched({}) && clock->Sleepers() == 0; }));
    clock->Advance(std::chrono::minutes(10));
    JoinTasks();
    EXPECT_TRUE(Watched({}));
    EXPECT_EQ(waitsOf(seconds(4)), 0);
    // Nor does a start for someone who is not signed in.
    models::StartImapIdle(TheEngine(), 41);
    EXPECT_TRUE(Watched({}));
}

TEST_F(ImapIdleTest, WhileTheServerStaysAwayThePauseDoublesUpToFiveMinutes) {
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    UseClock(clock);
    auto waitsOf = [&](seconds span) { return WaitsOf(*clock, span); };
    StartWatching();
    ASSERT_TRUE(WaitFor([&] { return Watched({Key()}); }));

    // The server moves away for good: every restart fails at once.
    auto settings = Settings();
    settings.IncomingServerPort = testing_support::ClosedPort();
    ASSERT_TRUE(models::UpdateEmailSettingsById(settings));
    models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
    Kick();
    const std::vector<std::pair<seconds, long>> pauses = {
        {seconds(1), 1},  {seconds(2), 1},   {seconds(4), 1},   {seconds(8), 1},   {seconds(16), 1},  {seconds(32), 1},
        {seconds(64), 1}, {seconds(128), 1}, {seconds(256), 1}, {seconds(300), 1}, {seconds(300), 2},
    };
    for (const auto& [pause, times] : pauses) {
        SCOPED_TRACE(pause.count());
        ASSERT_TRUE(WaitFor([&] { return waitsOf(pause) == times && clock->Sleepers() == 1; }));
        clock->Advance(pause);
    }
    EXPECT_EQ(waitsOf(seconds(512)), 0);

    models::DeleteAllEmailAccountImapIdleConnection(TheEngine().Idle());
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 0; }));
    JoinTasks();
}

TEST_F(ImapIdleTest, StoppingOneAccountLeavesTheOthersWatched) {
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    UseClock(clock);
    auto second = AddAccount();
    ASSERT_TRUE(models::SyncFolders(TheEngine(), Account(second), Settings(second), false));
    JoinTasks();
    StartWatching();
    StartWatching();
    std::vector<std::string> both{Key(), Key(second)};
    std::sort(both.begin(), both.end());
    ASSERT_TRUE(WaitFor([&] { return Watched(both); }));

    models::DeleteEmailAccountImapIdleConnectionForAllFolder(TheEngine().Idle(), accountId_);
    ASSERT_TRUE(WaitFor([&] { return Watched({Key(second)}) && clock->Sleepers() == 1; }));
    // The stopped account is still authenticated: it is watched again after the pause.
    clock->Advance(seconds(1));
    ASSERT_TRUE(WaitFor([&] { return Watched(both); }));

    // Settings that no longer authenticate: the stop is final.
    ASSERT_TRUE(
        framework::db::Exec("UPDATE email_settings SET is_authenticated = 0 WHERE email_account_id = ?", {accountId_}));
    models::DeleteEmailAccountImapIdleConnectionForAllFolder(TheEngine().Idle(), accountId_);
    ASSERT_TRUE(WaitFor([&] { return Watched({Key(second)}) && clock->Sleepers() == 1; }));
    clock->Advance(seconds(2));
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 0; }));
    EXPECT_TRUE(Watched({Key(second)}));
}

class NoIdleServerTest : public ImapIdleTest {
protected:
    std::vector<std::string> PeerFlags() override {
        auto flags = ImapIdleTest::PeerFlags();
        flags.insert(flags.end(), {"--drop-capability", "IDLE"});
        return flags;
    }
};

TEST_F(NoIdleServerTest, ServerWithoutIdleIsNotWatchedAndTheConnectionGoesBack) {
    models::StartImapIdle(TheEngine(), 41);
    EXPECT_TRUE(Watched({}));
    auto pool = models::GetImapConnection(TheEngine().ImapPools(), accountId_);
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->ActiveCount(), (*pool)->IdleCount());
}

}  // namespace
