// Flag and deletion reconciliation against a real Dovecot, with a second
// client reading, flagging, deleting and expunging "elsewhere"; a fetch that
// breaks off half way, on a scripted server.
#include <gtest/gtest.h>

#include <thread>

#include "imap/fake_stream.hpp"
#include "models/engine/folder_state.hpp"
#include "models/engine/imap_sync_emails.hpp"
#include "models/imap_engine_fixture.hpp"

namespace {

using imap_engine_test::ImapEngineTest;

// Fixture for passes over folders that are already in the store; the tests add messages to either
// side to make the two differ.
class ReconcileTest : public ImapEngineTest {
protected:
    void SetUp() override {
        ImapEngineTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that method, so it has to be
        // checked here before the server is used.
        if (IsSkipped() || HasFatalFailure()) return;
        SyncFoldersFirst();
    }
    // Runs one pass on the calling thread, so its effects can be checked as soon as it returns.
    // The folders are looked up anew on each call, which picks up changes a test has just made to
    // their rows. A failed assertion leaves only this helper, not the test that called it.
    void Reconcile(const std::vector<std::string>& names) {
        std::vector<models::EmailFolder> folders;
        for (const auto& n : names) folders.push_back(Folder(n));
        ASSERT_TRUE(models::SyncDeletedEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), TheEngine().Hub(),
                                              Account(), Settings(), folders));
    }
    // Dereferences the lookup without a check, so use it only for messages that must still be in
    // the store; Exists is for the others.
    models::CrvEmail Reload(const models::CrvEmail& m) { return *models::GetCrvEmailById(m.Id); }
};

TEST_F(ReconcileTest, FlagsAndDeletionsMadeElsewhereReachTheStore) {
    // The four messages get UIDs 1 to 4 in this order, and the Store calls below rely on those
    // numbers.
    for (const char* s : {"a", "b", "c", "d"}) Append("INBOX", s);
    auto inbox = Folder("INBOX");
    auto read = Store(inbox, 1);
    auto flaggedOnly = Store(inbox, 2);  // \Deleted elsewhere, not expunged
    auto expunged = Store(inbox, 3);
    // Stored as unread but flagged, while the server's copy ends without the flag, so the pass has
    // something to clear.
    auto unflagged = Store(inbox, 4, 0, 1);
    auto gone = Store(inbox, 99);  // never on the server

    auto& c = Other();
    ASSERT_TRUE(c.Select("INBOX"));
    ASSERT_TRUE(c.UidStore(imap::SeqSet::Single(1), imap::StoreAction::Add, {"\\Seen", "\\Flagged"}));
    ASSERT_TRUE(c.UidStore(imap::SeqSet::Of({2, 3}), imap::StoreAction::Add, {"\\Deleted"}));
    // UIDs 2 and 3 both carry \Deleted, but only 3 is expunged. A plain EXPUNGE would remove both
    // and lose the case of a message that is marked but still there.
    ASSERT_TRUE(c.UidExpunge(imap::SeqSet::Single(3)));
    ASSERT_TRUE(c.UidStore(imap::SeqSet::Single(4), imap::StoreAction::Remove, {"\\Flagged"}));

    Reconcile({"INBOX"});
    EXPECT_EQ(Reload(read).IsRead, 1);
    EXPECT_EQ(Reload(read).IsFlagged, 1);
    EXPECT_EQ(Reload(unflagged).IsFlagged, 0);
    EXPECT_TRUE(Exists(flaggedOnly));
    EXPECT_FALSE(Exists(expunged));
    EXPECT_FALSE(FilesExist(expunged));
    EXPECT_FALSE(Exists(gone));
    EXPECT_TRUE(FilesExist(read));

    auto updates = EventsOf("EMAIL_UPDATE");
    // Only UIDs 1 and 4 changed in read or flagged state. The \Deleted mark on UID 2 is no such
    // change and raises no event.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]["data"], nlohmann::json({{"identifier", read.Identifier}, {"is_read", 1}, {"is_flagged", 1}}));
    EXPECT_EQ(updates[1]["data"]["identifier"], unflagged.Identifier);
    auto removed = EventsOf("EMAIL_REMOVE");
    // UID 3 was expunged and UID 99 never existed on the server; the pass treats both alike, as
    // stored messages the server does not list.
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0]["data"], expunged.Identifier);
    EXPECT_EQ(removed[1]["data"], gone.Identifier);

    // A pass over an unchanged folder pushes nothing.
    ClearEvents();
    Reconcile({"INBOX"});
    EXPECT_TRUE(Events().empty());
}

TEST_F(ReconcileTest, EmptyFolderLosesItsMessagesRestrictedFolderKeepsThem) {
    // Nothing is appended to either folder, so UID 5 is missing on the server in both, and only
    // the restricted mark can explain a different outcome.
    auto receipt = Store(Folder("Receipts"), 5);
    auto junk = Store(Folder("Junk"), 5);
    ASSERT_TRUE(framework::db::Exec("UPDATE folder SET restricted = 1 WHERE full_name = 'Junk'"));
    Reconcile({"Receipts", "Junk"});
    EXPECT_FALSE(Exists(receipt));
    EXPECT_FALSE(FilesExist(receipt));
    EXPECT_TRUE(Exists(junk));

    ASSERT_TRUE(framework::db::Exec("UPDATE email_account SET email_account_enabled = 0"));
    // For a disabled account the call returns an error with a text rather than passing over the
    // folder silently.
    auto refused = models::SyncDeletedEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), TheEngine().Hub(),
                                             Account(), Settings(), {Folder("Junk")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Email account is not enabled.");
}

TEST_F(ReconcileTest, SyncAllEmailsCoversEveryFolderAndReportsUnauthenticatedAccounts) {
    Append("INBOX", "a");
    auto kept = Store(Folder("INBOX"), 1);
    auto receipt = Store(Folder("Receipts"), 7);
    auto failing = AddAccount(1, 0);
    // With account 0 and no folders named, the pass covers both of the user's accounts and finds
    // the folders itself: UID 1 in INBOX is on the server and stays, UID 7 in Receipts is not and
    // goes. The account that is not authenticated yields one event and does not keep the other
    // from being synced.
    models::SyncAllEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), TheEngine().Hub(), 41, 0, {});
    EXPECT_TRUE(Exists(kept));
    EXPECT_FALSE(Exists(receipt));
    auto failed = EventsOf("EMAIL_AUTHENTICATION_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["data"]["email_account_id"], failing);
}

// A folder renumbered on the server (new UIDVALIDITY, UIDs from 1 again):
// the flags of the new messages do not land on the stored old ones; those
// are dropped with their files, for the next download to bring the folder anew.
TEST_F(ReconcileTest, ChangedUidValidityDropsTheFolderInsteadOfApplyingFlags) {
    Append("Receipts", "old");
    auto receipts = Folder("Receipts");
    auto old = Store(receipts, 1);
    Reconcile({"Receipts"});  // the folder's UIDVALIDITY is now known
    ASSERT_TRUE(Exists(old));

    auto& c = Other();
    ASSERT_TRUE(c.Delete("Receipts"));
    ASSERT_TRUE(c.Create("Receipts"));
    // The first message in the recreated folder gets UID 1, the number the stored old message has.
    // Matched by UID alone, the old one would be kept and marked read and flagged.
    ASSERT_TRUE(c.Append("Receipts", {"\\Seen", "\\Flagged"}, std::nullopt, testing_support::TestMessage("new")));
    ClearEvents();
    Reconcile({"Receipts"});
    EXPECT_FALSE(Exists(old));
    EXPECT_FALSE(FilesExist(old));
    EXPECT_TRUE(EventsOf("EMAIL_UPDATE").empty());
    ASSERT_EQ(EventsOf("EMAIL_REMOVE").size(), 1u);
}

// A pass waits while a download (or another pass) holds the folder, and
// then does its work.
TEST_F(ReconcileTest, WaitsWhileAnotherRunHoldsTheFolder) {
    auto inbox = Folder("INBOX");
    auto gone = Store(inbox, 99);  // not on the server
    // Declared outside the block so that it can be joined after the folder is released; a join
    // inside the block would wait forever for a pass that is itself waiting.
    std::thread pass;
    {
        models::FolderRun download(TheEngine().FolderRuns(), Account().Id, inbox.Id);
        pass = std::thread([&] { Reconcile({"INBOX"}); });
        // Once a waiter is counted, the pass is known to be blocked, so the next check does not
        // succeed merely because the thread has yet to start. This is an EXPECT because returning
        // early would destroy a joinable thread, which terminates the program.
        EXPECT_TRUE(testing_support::WaitFor([&] { return TheEngine().FolderRuns().Waiting() == 1; }));
        EXPECT_TRUE(Exists(gone));
    }
    pass.join();
    EXPECT_FALSE(Exists(gone));
}

// A server whose FETCH delivers one message of three and then fails.
class BrokenFetchTest : public users_test::UsersTest {};

TEST_F(BrokenFetchTest, BrokenFetchAppliesFlagsButDeletesNothing) {
    AddUser(41, "Ann", "Example", "alice@example.org");
    AddPasswordRows(41);
    users_test::FakeCipherTool tool(Tools());
    auto server = std::make_shared<testing_support::FakeImapServer>();
    server->respond = [](const std::string& tag, const std::string& command) -> std::string {
        // Only UID 1 is delivered before the tagged NO. A pass that took this partial list as
        // complete would find UIDs 2 and 3 missing and delete them.
        if (command.starts_with("FETCH "))
            return "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n" + tag + " NO [SERVERBUG] Fetch broke off\r\n";
        return testing_support::FakeImapServer::Default(tag, command);
    };
    UseEngine({.imapDialer = std::make_shared<testing_support::FakeImapDialer>(server)});
    auto [account, s, inbox] = imap_engine_test::AddScriptedAccount();
    std::vector<models::CrvEmail> stored;
    for (uint32_t uid : {1, 2, 3}) {
        models::CrvEmail m;
        m.Identifier = framework::NewUniqueId();
        // The UID is stored as text, and it is what ties the row to the message in the FETCH
        // reply.
        m.UniqueIdentifier = std::to_string(uid);
        m.FolderId = inbox.Id;
        m.EmailAccountId = account.Id;
        m.CrvUserId = 41;
        ASSERT_TRUE(models::AddCrvEmail(m));
        stored.push_back(m);
    }

    // The broken fetch does not make the call fail: it still reports success, and the flags that
    // did arrive are applied.
    ASSERT_TRUE(models::SyncDeletedEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), TheEngine().Hub(), account,
                                          s, {inbox}));
    EXPECT_EQ(models::GetCrvEmailById(stored[0].Id)->IsRead, 1);
    EXPECT_TRUE(models::GetCrvEmailById(stored[1].Id));
    EXPECT_TRUE(models::GetCrvEmailById(stored[2].Id));
    for (auto& e : Events()) EXPECT_NE(e["type"], "EMAIL_REMOVE");
    // This fixture has no TearDown of its own, so the test drops the pools itself while the
    // scripted server still exists.
    models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
}

}  // namespace
