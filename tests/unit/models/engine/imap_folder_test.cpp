// Folder synchronisation and server folder management against a real
// Dovecot, with a second client changing the folders "elsewhere"; a LIST
// that fails, on a scripted server.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "imap/fake_stream.hpp"
#include "models/engine/imap_folder.hpp"
#include "models/imap_engine_fixture.hpp"

namespace {

using imap_engine_test::ImapEngineTest;

// The map sorts by full name, so comparisons don't depend on the order of the rows. Indexing the
// result with a name it lacks adds a blank folder; use contains() to ask whether a folder is
// there.
std::map<std::string, models::EmailFolder> ByName(const std::vector<models::EmailFolder>& folders) {
    std::map<std::string, models::EmailFolder> out;
    for (const auto& f : folders) out[f.FullName] = f;
    return out;
}

class FolderSyncTest : public ImapEngineTest {};

// The digests are written out because the other tests compare with FolderIdentifier itself and
// would not notice if the hash or the hashed text changed.
TEST_F(FolderSyncTest, IdentifierIsTheMd5OfTheFullName) {
    EXPECT_EQ(models::FolderIdentifier("INBOX"), "7e33429f656f1e6e9d79b29c3f82c57e");
    EXPECT_EQ(models::FolderIdentifier(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FolderSyncTest, RowsMirrorTheServerNestedSpecialUseRenamedAndDeleted) {
    // One message is seen and one is not, so the total (2) and the unseen count (1) can't be
    // mistaken for each other.
    Append("INBOX", "one", {"\\Seen"});
    Append("INBOX", "two");
    ASSERT_TRUE(models::SyncFolders(TheEngine(), Account(), Settings(), true));
    // The downloads that a sync starts run as background tasks, so they must have ended before
    // rows, events and downloads are read.
    JoinTasks();

    auto rows = ByName(models::GetAllEmailFolders(41, accountId_, ""));
    std::vector<std::string> names;
    for (auto& [name, row] : rows) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Archive", "Drafts", "INBOX", "Junk", "Projects", "Projects/2024",
                                               "Receipts", "Sent", "Trash"}));
    const auto& inbox = rows["INBOX"];
    EXPECT_EQ(inbox.Identifier, models::FolderIdentifier("INBOX"));
    EXPECT_EQ(inbox.Visible, 0);
    EXPECT_EQ(inbox.CrvUserId, 41);
    EXPECT_EQ(inbox.EmailAccountServerId, 900);
    EXPECT_EQ(inbox.MailCount, 2);
    EXPECT_EQ(inbox.Unseen, 1);
    // The literal stands for two backslashes before Sent: the flag is kept in Extra in escaped
    // form.
    EXPECT_NE(rows["Sent"].Extra.find("\\\\Sent"), std::string::npos) << rows["Sent"].Extra;
    EXPECT_EQ(rows["Sent"].Visible, 0);
    // An ordinary folder is stored as visible, while the inbox and the special-use folder checked
    // above are stored with 0.
    EXPECT_EQ(rows["Receipts"].Visible, 1);
    EXPECT_EQ(rows["Projects"].FolderLevel, 0);
    // A child points at its parent by the parent's row Id, so the parent needs its row before the
    // child's ParentId can be set.
    EXPECT_EQ(rows["Projects/2024"].ParentId, rows["Projects"].Id);
    EXPECT_EQ(rows["Projects/2024"].FolderLevel, 1);
    EXPECT_EQ(rows["Projects/2024"].Name, "2024");

    // One "FOLDER" push with every new row, parents included; one
    // "FOLDER_UPDATE" for the only folder whose counts moved.
    auto folders = EventsOf("FOLDER");
    ASSERT_EQ(folders.size(), 1u);
    ASSERT_EQ(folders[0]["data"]["folders"].size(), 9u);
    for (const auto& f : folders[0]["data"]["folders"]) {
        // The pushed child must already carry its parent's Id, so that a client can build the tree
        // from this one event.
        if (f["full_name"] == "Projects/2024") {
            EXPECT_EQ(f["parent_id"], rows["Projects"].Id);
        }
    }
    auto updates = EventsOf("FOLDER_UPDATE");
    // The other folders are empty on the server, so their counts stay at 0 and call for no update.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["data"]["folder"]["full_name"], "INBOX");
    EXPECT_EQ(updates[0]["data"]["folder"]["unseen"], 1);
    // A new inbox is downloaded at once.
    EXPECT_EQ(Downloads(), std::vector<std::string>{std::to_string(accountId_) + ":INBOX"});

    // Unchanged server: nothing added, nothing pushed; the stored inbox and
    // every folder holding messages are downloaded even with the flag off.
    auto receipt = Store(rows["Receipts"], 1);
    // Clears the events but not the recorded downloads, so the list below still holds the first
    // sync's INBOX.
    ClearEvents();
    ASSERT_TRUE(models::SyncFolders(TheEngine(), Account(), Settings(), false));
    JoinTasks();
    EXPECT_EQ(models::GetAllEmailFolders(41, accountId_, "").size(), 9u);
    EXPECT_TRUE(EventsOf("FOLDER").empty());
    EXPECT_TRUE(EventsOf("FOLDER_UPDATE").empty());
    auto downloads = Downloads();
    // Sorted because the tasks may record their downloads in any order. INBOX stands twice, once
    // for each sync, and Receipts once, from the second.
    std::sort(downloads.begin(), downloads.end());
    EXPECT_EQ(downloads,
              (std::vector<std::string>{std::to_string(accountId_) + ":INBOX", std::to_string(accountId_) + ":INBOX",
                                        std::to_string(accountId_) + ":Receipts"}));

    // Elsewhere: a rename and a deletion.
    ASSERT_TRUE(Other().Rename("Projects/2024", "Projects/2025"));
    ASSERT_TRUE(Other().Delete("Receipts"));
    ClearEvents();
    // The sync compares names, so the rename shows up as one folder gone and one new: the row of
    // "Projects/2024" goes and "Projects/2025" is stored and pushed like any new folder.
    ASSERT_TRUE(models::SyncFolders(TheEngine(), Account(), Settings(), false));
    JoinTasks();
    // Read again, since the earlier map was indexed by name and still holds the old rows.
    rows = ByName(models::GetAllEmailFolders(41, accountId_, ""));
    EXPECT_FALSE(rows.contains("Projects/2024"));
    EXPECT_FALSE(rows.contains("Receipts"));
    ASSERT_TRUE(rows.contains("Projects/2025"));
    EXPECT_EQ(rows["Projects/2025"].ParentId, rows["Projects"].Id);
    EXPECT_EQ(rows["Projects/2025"].Identifier, models::FolderIdentifier("Projects/2025"));
    // The deleted folder's stored message goes with it, files included.
    EXPECT_FALSE(Exists(receipt));
    EXPECT_FALSE(FilesExist(receipt));
    auto removed = EventsOf("EMAIL_REMOVE");
    ASSERT_EQ(removed.size(), 1u);
    // The event's data is the message's identifier itself, not an object around it.
    EXPECT_EQ(removed[0]["data"], receipt.Identifier);
    folders = EventsOf("FOLDER");
    ASSERT_EQ(folders.size(), 1u);
    // Only the renamed folder counts as new; the unchanged ones are not pushed a second time.
    ASSERT_EQ(folders[0]["data"]["folders"].size(), 1u);
    EXPECT_EQ(folders[0]["data"]["folders"][0]["full_name"], "Projects/2025");
}

TEST_F(FolderSyncTest, AccountWalkPassesOverDisabledAndReportsUnauthenticatedAccounts) {
    // User 41 now has three accounts: the fixture's usable one, a disabled one, and one that is
    // enabled but not authenticated.
    auto disabled = AddAccount(0);
    auto failing = AddAccount(1, 0);
    models::FetchAllEmailFolders(TheEngine(), 41, false);
    JoinTasks();
    // The walk returns no error for the accounts it can't sync, so its result is read from the
    // rows and events: the usable account gets all nine folders despite the other two.
    EXPECT_EQ(models::GetAllEmailFolders(41, accountId_, "").size(), 9u);
    EXPECT_TRUE(models::GetAllEmailFolders(41, disabled, "").empty());
    EXPECT_TRUE(models::GetAllEmailFolders(41, failing, "").empty());
    auto failed = EventsOf("EMAIL_AUTHENTICATION_FAILED");
    // One event only: the disabled account is passed over without a push, the unauthenticated one
    // is reported.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["data"]["email_account_id"], failing);
    // Called directly, the sync does refuse a disabled account with an error; only the walk is
    // silent about it.
    EXPECT_EQ(models::SyncFolders(TheEngine(), Account(disabled), Settings(disabled), false).error().text,
              "Email account is not enabled.");

    // The count refresh of one identifier touches only that folder.
    Append("Receipts", "r");
    Append("INBOX", "i");
    ClearEvents();
    models::FetchAllEmailFoldersStatus(TheEngine().ImapPools(), TheEngine().Hub(), 41,
                                       models::FolderIdentifier("Receipts"));
    auto updates = EventsOf("FOLDER_UPDATE");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["data"]["folder"]["full_name"], "Receipts");
    // The server's INBOX holds one message by now, but the stored count keeps the value from the
    // sync.
    EXPECT_EQ(Folder("INBOX").MailCount, 0);
    // Reads the counts from the server and not from the table, hence 1 here against the stored 0.
    // Only UNSEEN is asked for, yet the message count comes back too.
    auto counts = models::GrabFolderStatus(TheEngine().ImapPools(), Account(), Settings(), "INBOX", {"UNSEEN"});
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->MailCount, 1u);
    EXPECT_EQ(counts->Unseen, 1u);
}

TEST_F(FolderSyncTest, ServerFolderManagement) {
    auto account = Account();
    ASSERT_TRUE(models::CreateFolder(TheEngine().ImapSessions(), account, "Invoices"));
    ASSERT_TRUE(models::RenameFolder(TheEngine().ImapSessions(), account, "Invoices", "Bills"));
    // Receipts already exists on the server, so the rename is refused and Bills keeps its name for
    // the checks below.
    auto clash = models::RenameFolder(TheEngine().ImapSessions(), account, "Bills", "Receipts");
    ASSERT_FALSE(clash);
    EXPECT_FALSE(clash.error().text.empty());
    // The second client does the listing, so the checks show what is on the server and not what
    // the calls above reported.
    auto listed = Other().List("", "*");
    ASSERT_TRUE(listed);
    // Captures `listed` by reference, so the same lambda looks at the new list once it is assigned
    // again after the removal.
    auto has = [&](const std::string& name) {
        return std::any_of(listed->begin(), listed->end(), [&](auto& m) { return m.Name == name; });
    };
    EXPECT_TRUE(has("Bills"));
    EXPECT_FALSE(has("Invoices"));
    ASSERT_TRUE(models::RemoveFolder(TheEngine().ImapSessions(), account, "Bills"));
    listed = Other().List("", "*");
    EXPECT_FALSE(has("Bills"));
    // The folder is already gone, and removing a missing folder is an error, not a silent success.
    EXPECT_FALSE(models::RemoveFolder(TheEngine().ImapSessions(), account, "Bills"));
    // None of this touches the folder table.
    EXPECT_TRUE(models::GetAllEmailFolders(41, accountId_, "").empty());

    // The settings are checked on each call, so an account that worked a moment ago is refused as
    // soon as the flag is cleared.
    ASSERT_TRUE(framework::db::Exec("UPDATE email_settings SET is_authenticated = 0"));
    EXPECT_EQ(models::CreateFolder(TheEngine().ImapSessions(), account, "X").error().text, "Invalid Email Settings");
}

// A scripted server whose LIST fails after one entry.
class FolderListFailureTest : public users_test::UsersTest {};

TEST_F(FolderListFailureTest, FailedListDeletesNothing) {
    AddUser(41, "Ann", "Example", "alice@example.org");
    AddPasswordRows(41);
    users_test::FakeCipherTool tool(Tools());
    auto server = std::make_shared<testing_support::FakeImapServer>();
    // Answers LIST with one good entry and then a tagged NO, so the client has a partial list in
    // hand when the command fails. Other commands get the default answers.
    server->respond = [](const std::string& tag, const std::string& command) -> std::string {
        if (command.starts_with("LIST "))
            return "* LIST (\\HasNoChildren) \"/\" \"New\"\r\n" + tag + " NO [SERVERBUG] Internal error\r\n";
        return testing_support::FakeImapServer::Default(tag, command);
    };
    // The engine is built with this dialer before the account is synced, so that its connections
    // go to the scripted server.
    UseEngine({.imapDialer = std::make_shared<testing_support::FakeImapDialer>(server)});
    auto [account, s, old] = imap_engine_test::AddScriptedAccount();
    auto synced = models::SyncFolders(TheEngine(), account, s, false);
    ASSERT_FALSE(synced);
    // The server's own text has to reach the caller.
    EXPECT_NE(synced.error().text.find("Internal error"), std::string::npos) << synced.error().text;
    auto rows = models::GetAllEmailFolders(41, account.Id, "");
    // The stored INBOX is not in the partial list. Had that list been taken as complete, INBOX
    // would have been deleted and "New" added; instead the one row is left as it was.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FullName, "INBOX");
    // The fixture class has no TearDown of its own, so the test drops the pools itself while
    // `tool` and the engine still exist.
    models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
}

}  // namespace
