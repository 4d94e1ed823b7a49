// Mailbox operations against a real Dovecot, checked with a second client:
// delete, move, flag and read state reach the server and the store; the
// delayed Trash re-read; the first failing message stops the batch. Delete and
// move run twice: with MOVE and UIDPLUS, and on a server that offers neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "imap/dovecot_peer.hpp"
#include "models/engine/folder_state.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/request_queues.hpp"
#include "models/mail/imap_download.hpp"
#include "models/mail/mailbox_ops.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/message_files.hpp"
#include "models/users_fixture.hpp"

namespace {

using testing_support::DovecotPeer;
using testing_support::TestMessage;

constexpr int64_t kMailboxOwner = 41;
const std::vector<std::string> kFolders{"INBOX", "Trash", "Archive", "Drafts"};

class MailboxOpsTest : public users_test::UsersTest {
protected:
    static void SetUpTestSuite() {
        if (!DovecotPeer::Available()) return;
        full_ = new DovecotPeer({"--user", "alice:secret", "--folder", "alice:quenzal"});
        bare_ =
            new DovecotPeer({"--user", "alice:secret", "--drop-capability", "MOVE", "--drop-capability", "UIDPLUS"});
    }
    static void TearDownTestSuite() {
        delete full_;
        delete bare_;
        full_ = bare_ = nullptr;
    }
    // The peer of this test: the one without MOVE and UIDPLUS when true.
    virtual bool Bare() const { return false; }
    DovecotPeer& Peer() const { return Bare() ? *bare_ : *full_; }

    void SetUp() override {
        UsersTest::SetUp();
        CORVANE_REQUIRE_PEER(DovecotPeer::Available(), "dovecot (Debian package dovecot-imapd)");
        ASSERT_TRUE(Peer().Ready()) << "Dovecot did not start";
        conf::Configuration.TLS.CaFile = Peer().CaFile();
        AddUser(kMailboxOwner, "Ann", "Example", "alice@example.org");
        AddPasswordRows(kMailboxOwner);
        // The delayed re-reads wait on the fixture's clock.
        UseClock(clock_);
        TheEngine().Bind([this](models::Operations& ops) {
            ops.ReloadMailbox = [this](int64_t id, const std::string& name) {
                std::lock_guard lock(reloadMutex_);
                reloads_.emplace_back(id, name);
            };
        });
        other_ = LoggedIn();
        ASSERT_TRUE(other_);
        // Every folder empty on the server.
        for (const auto& box : kFolders) {
            ASSERT_TRUE(other_->Select(box));
            auto all = other_->UidSearch({imap::SearchKey::Of(imap::SearchKey::Kind::All)});
            ASSERT_TRUE(all);
            if (!all->empty()) {
                ASSERT_TRUE(other_->UidStore(imap::SeqSet::Of(*all), imap::StoreAction::Add, {"\\Deleted"}));
            }
            ASSERT_TRUE(other_->CloseMailbox());
        }
        account_ = AddAccount();
        for (const auto& box : kFolders) folders_[box] = AddFolder(account_.Id, box);
    }
    void TearDown() override {
        // Download runs end with a mail-sync request for the worker.
        while (models::PublishEmailSyncRequest(TheEngine().Queues()).Size() > 0)
            models::PublishEmailSyncRequest(TheEngine().Queues()).Take();
        if (other_) other_->Logout();
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
        UsersTest::TearDown();
    }

    std::unique_ptr<imap::Client> LoggedIn() {
        auto client = imap::Client::Dial(Peer().Options());
        EXPECT_TRUE(client) << client.error().text;
        if (!client) return nullptr;
        EXPECT_TRUE((*client)->Login("alice", "secret"));
        return std::move(*client);
    }

    models::EmailAccount AddAccount(int64_t authenticated = 1) {
        models::EmailAccount account;
        account.EmailAccountEmail = "alice@example.org";
        account.EmailAccountCrvUserId = kMailboxOwner;
        account.EmailAccountEnabled = 1;
        EXPECT_TRUE(models::AddEmailAccount(account));
        models::EmailSettings s;
        s.EmailAccountId = account.Id;
        s.IncomingUsername = "alice";
        s.IncomingServerHost = "localhost";
        s.IncomingServerPort = Peer().Port();
        s.IsAuthenticated = authenticated;
        s.IncomingPassword = users_test::FakeArmour("secret");
        EXPECT_TRUE(models::AddEmailSettings(s));
        return account;
    }
    models::EmailFolder AddFolder(int64_t accountId, const std::string& fullName) {
        models::EmailFolder f;
        f.Name = f.FullName = f.Identifier = fullName;
        f.FolderEmailAccountId = accountId;
        f.CrvUserId = kMailboxOwner;
        f.Extra = fullName == "Trash" ? R"(["\\HasNoChildren","\\Trash"])" : R"(["\\HasNoChildren"])";
        EXPECT_TRUE(models::AddEmailFolder(f));
        return f;
    }

    // A message appended to `box` by the other client, and its stored row
    // (with a text file and an attachment folder) in that folder.
    models::CrvEmail AddMessage(const std::string& subject, const std::string& box = "INBOX",
                                const std::vector<std::string>& flags = {}) {
        EXPECT_TRUE(other_->Append(box, flags, std::nullopt, TestMessage(subject)));
        models::CrvEmail e;
        e.Identifier = "id-" + subject;
        e.UniqueIdentifier = std::to_string(ServerUid(box, subject).value_or(0));
        e.FolderId = folders_.at(box).Id;
        e.EmailAccountId = account_.Id;
        e.CrvUserId = kMailboxOwner;
        e.FromEmailAddress = "ann@example.org";
        e.TimeSent = 1704103200 + static_cast<int64_t>(++added_);  // each its own group
        e.Subject = subject;
        e.PlainTextMessageFileName = models::MessageTextFilePath(e.Identifier)->string();
        std::ofstream(e.PlainTextMessageFileName) << "Hello.";
        auto attachments = *models::MessageAttachmentDir(e.Identifier);
        std::filesystem::create_directories(attachments);
        std::ofstream(attachments / "a.pdf") << "%PDF";
        EXPECT_TRUE(models::AddCrvEmail(e));
        return e;
    }
    // A second stored copy of the message in another folder (same group).
    models::CrvEmail AddCopy(const models::CrvEmail& of, const std::string& box) {
        models::CrvEmail e = of;
        e.Id = 0;
        e.Identifier = of.Identifier + "-copy";
        e.FolderId = folders_.at(box).Id;
        e.PlainTextMessageFileName.clear();
        EXPECT_TRUE(models::AddCrvEmail(e));
        return e;
    }

    // The UID of the message with that subject in `box`, as the other client
    // sees it; nothing when it is not there or carries \Deleted (what a
    // download sees).
    std::optional<uint32_t> ServerUid(const std::string& box, const std::string& subject) {
        EXPECT_TRUE(other_->Examine(box));
        auto found = other_->UidSearch(
            {imap::SearchKey::SubjectContains(subject), imap::SearchKey::Of(imap::SearchKey::Kind::Undeleted)});
        EXPECT_TRUE(found) << found.error().text;
        if (!found || found->empty()) return std::nullopt;
        return found->front();
    }
    // Whether the UID is in the box at all (\Deleted or not).
    bool ServerHas(const std::string& box, uint32_t uid) {
        EXPECT_TRUE(other_->Examine(box));
        auto found = other_->UidSearch({imap::SearchKey::UidIn(imap::SeqSet::Single(uid))});
        return found && !found->empty();
    }
    std::vector<std::string> ServerFlags(const std::string& box, uint32_t uid) {
        EXPECT_TRUE(other_->Examine(box));
        std::vector<std::string> flags;
        imap::FetchHandlers h;
        h.Message = [&](imap::FetchedMessage& m) { flags = m.Flags; };
        EXPECT_TRUE(other_->UidFetch(imap::SeqSet::Single(uid), imap::kFetchFlags, h));
        return flags;
    }
    static bool Has(const std::vector<std::string>& flags, const std::string& flag) {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    }
    static uint32_t Uid(const models::CrvEmail& e) { return static_cast<uint32_t>(std::stoul(e.UniqueIdentifier)); }
    static models::CrvEmail Stored(const models::CrvEmail& e) { return *models::GetCrvEmailById(e.Id); }
    static bool Gone(const models::CrvEmail& e) {
        return !models::GetCrvEmailById(e.Id) && !std::filesystem::exists(e.PlainTextMessageFileName) &&
               !std::filesystem::exists(*models::MessageAttachmentDir(e.Identifier));
    }

    // Runs the delayed re-read tasks started so far (time moved past their
    // wait) and returns what they reloaded.
    std::vector<std::pair<int64_t, std::string>> RunReloads() {
        clock_->Advance(models::kTrashReloadDelay);
        TheEngine().Workers().WaitIdle();
        std::lock_guard lock(reloadMutex_);
        return std::exchange(reloads_, {});
    }

    static DovecotPeer* full_;
    static DovecotPeer* bare_;
    std::unique_ptr<imap::Client> other_;
    models::EmailAccount account_;
    std::map<std::string, models::EmailFolder> folders_;
    int added_ = 0;
    // The delayed re-reads not run yet.
    size_t ReloadTasks() { return TheEngine().Workers().Delayed(); }
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(1'700'000'000);
    std::mutex reloadMutex_;
    std::vector<std::pair<int64_t, std::string>> reloads_;
    users_test::FakeCipherTool tool_{Tools()};
};

DovecotPeer* MailboxOpsTest::full_ = nullptr;
DovecotPeer* MailboxOpsTest::bare_ = nullptr;

// Delete and move, on a server with MOVE and UIDPLUS and on one without.
class TakeOutTest : public MailboxOpsTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Bare() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Servers, TakeOutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutMoveAndUidplus" : "WithMoveAndUidplus"; });

TEST_P(TakeOutTest, DeleteMovesIntoTrashAndRemovesTheStoredMessage) {
    auto one = AddMessage("one"), two = AddMessage("two"), theirs = AddMessage("theirs");
    ASSERT_NE(Uid(one), 0u);
    // Another client has marked a message \Deleted without expunging it yet:
    // only the deleted message's own UID is expunged, never theirs.
    ASSERT_TRUE(other_->Select("INBOX"));
    ASSERT_TRUE(other_->UidStore(imap::SeqSet::Single(Uid(theirs)), imap::StoreAction::Add, {"\\Deleted"}));
    ASSERT_TRUE(models::RemoveEmails(TheEngine(), account_, {one.Identifier}));
    EXPECT_TRUE(ServerHas("INBOX", Uid(theirs)));

    // Gone from INBOX for a download (expunged, or left with \Deleted only
    // where the server cannot expunge one UID), and in Trash.
    EXPECT_FALSE(ServerUid("INBOX", "one"));
    EXPECT_EQ(ServerHas("INBOX", Uid(one)), Bare());
    if (Bare()) {
        EXPECT_TRUE(Has(ServerFlags("INBOX", Uid(one)), "\\Deleted"));
    }
    EXPECT_TRUE(ServerUid("Trash", "one"));
    EXPECT_TRUE(Gone(one));
    EXPECT_EQ(ServerUid("INBOX", "two"), Uid(two));
    EXPECT_TRUE(models::GetCrvEmailById(two.Id));
    for (const auto& e : Events()) EXPECT_NE(e["type"], "EMAIL_REMOVE");  // the caller's page drops it

    EXPECT_EQ(RunReloads(), (std::vector<std::pair<int64_t, std::string>>{{account_.Id, "Trash"}}));
}

// A message downloaded into INBOX and deleted there is not downloaded again:
// the next download of INBOX leaves it out, and Trash brings it back only
// there. On a server without MOVE and UIDPLUS the INBOX copy stays, with
// \Deleted only, and the download passes over it.
TEST_P(TakeOutTest, DeletedMessageDoesNotComeBackAtTheNextDownload) {
    ASSERT_TRUE(other_->Append("INBOX", {}, std::nullopt, TestMessage("comeback")));
    auto settings = *models::GetEmailSettingsByEmailAccountId(account_.Id);
    const auto& inbox = folders_["INBOX"];
    const auto& trash = folders_["Trash"];
    auto rows = [&](const models::EmailFolder& f) {
        std::vector<std::string> subjects;
        for (const auto& e : models::GetFolderEmails(kMailboxOwner, f.Id)) subjects.push_back(e.Subject);
        return subjects;
    };
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings, {inbox, trash}));
    auto downloaded = models::GetFolderEmails(kMailboxOwner, inbox.Id);
    ASSERT_EQ(downloaded.size(), 1u);

    ASSERT_TRUE(models::RemoveEmails(TheEngine(), account_, {downloaded.front().Identifier}));
    EXPECT_EQ(ServerHas("INBOX", Uid(downloaded.front())), Bare());
    EXPECT_TRUE(rows(inbox).empty());
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings, {inbox, trash}));
    EXPECT_TRUE(rows(inbox).empty());
    EXPECT_EQ(rows(trash), std::vector<std::string>{"comeback"});
}

// Drafts (direct-deletable) and the account's own Trash lose the message in
// place: nothing is copied, and the re-read gets an empty name.
TEST_P(TakeOutTest, DeleteInDraftsAndInTrashIsInPlace) {
    auto draft = AddMessage("draft", "Drafts"), trashed = AddMessage("trashed", "Trash");
    ASSERT_TRUE(models::RemoveEmails(TheEngine(), account_, {draft.Identifier, trashed.Identifier}));
    EXPECT_FALSE(ServerUid("Drafts", "draft"));
    EXPECT_FALSE(ServerUid("Trash", "draft"));
    EXPECT_FALSE(ServerUid("Trash", "trashed"));
    EXPECT_EQ(ServerHas("Trash", Uid(trashed)), Bare());
    EXPECT_TRUE(Gone(draft));
    EXPECT_TRUE(Gone(trashed));
    EXPECT_EQ(RunReloads(), (std::vector<std::pair<int64_t, std::string>>{{account_.Id, ""}}));
}

TEST_P(TakeOutTest, MoveTakesTheMessageOutOfTheSourceAndLeavesTheStore) {
    auto one = AddMessage("one"), elsewhere = AddMessage("elsewhere", "Drafts");
    ASSERT_TRUE(models::MoveEmails(TheEngine().ImapPools(), account_, {one.Identifier, elsewhere.Identifier}, "INBOX",
                                   "Archive"));
    EXPECT_FALSE(ServerUid("INBOX", "one"));
    EXPECT_EQ(ServerHas("INBOX", Uid(one)), Bare());
    EXPECT_TRUE(ServerUid("Archive", "one"));
    // Not in the source: passed over.
    EXPECT_EQ(ServerUid("Drafts", "elsewhere"), Uid(elsewhere));
    EXPECT_FALSE(ServerUid("Archive", "elsewhere"));
    // The store follows with reconciliation and the next download.
    auto stored = Stored(one);
    EXPECT_EQ(stored.FolderId, folders_["INBOX"].Id);
    EXPECT_TRUE(std::filesystem::exists(one.PlainTextMessageFileName));
    EXPECT_EQ(ReloadTasks(), 0u);

    auto missing = models::MoveEmails(TheEngine().ImapPools(), account_, {one.Identifier}, "No such folder", "Archive");
    EXPECT_FALSE(missing);
}

TEST_F(MailboxOpsTest, FlagAndReadStateReachTheServerAndEveryStoredCopy) {
    struct Row {
        const char* name;
        bool flag;  // FlagUnflagEmails, else ReadUnreadEmails
        const char* action;
        bool set;
    };
    const Row rows[] = {
        {"flag add", true, "add", true}, {"flag remove", true, "remove", false}, {"flag other", true, "ADD", false},
        {"read", false, "read", true},   {"unread", false, "unread", false},     {"read other", false, "Read", false},
    };
    auto one = AddMessage("one");
    auto copy = AddCopy(one, "Archive");
    auto unrelated = AddMessage("unrelated");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Start from the opposite state on both sides.
        ASSERT_TRUE(framework::db::Exec("UPDATE email SET is_flagged = ?, is_read = ?",
                                        {int64_t(!row.set), int64_t(!row.set)}));
        const char* flag = row.flag ? "\\Flagged" : "\\Seen";
        ASSERT_TRUE(other_->Select("INBOX"));
        ASSERT_TRUE(other_->UidStore(imap::SeqSet::Single(Uid(one)),
                                     row.set ? imap::StoreAction::Remove : imap::StoreAction::Add, {flag}));

        auto done = row.flag ? models::FlagUnflagEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), account_,
                                                        {one.Identifier}, row.action)
                             : models::ReadUnreadEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), account_,
                                                        {one.Identifier}, row.action);
        ASSERT_TRUE(done) << done.error().text;
        EXPECT_EQ(Has(ServerFlags("INBOX", Uid(one)), flag), row.set);
        for (const auto& e : {one, copy}) {
            auto s = Stored(e);
            EXPECT_EQ(row.flag ? s.IsFlagged : s.IsRead, int64_t(row.set)) << e.Identifier;
        }
        auto u = Stored(unrelated);
        EXPECT_EQ(row.flag ? u.IsFlagged : u.IsRead, int64_t(!row.set));
        EXPECT_EQ(Has(ServerFlags("INBOX", Uid(unrelated)), flag), false);
    }
}

// A delete waits while a download or reconciliation holds the message's
// folder, and then takes the message out.
TEST_F(MailboxOpsTest, DeleteWaitsWhileAnotherRunHoldsTheFolder) {
    auto one = AddMessage("held");
    std::thread remove;
    {
        models::FolderRun download(TheEngine().FolderRuns(), account_.Id, folders_.at("INBOX").Id);
        remove = std::thread([&] { EXPECT_TRUE(models::RemoveEmails(TheEngine(), account_, {one.Identifier})); });
        EXPECT_TRUE(testing_support::WaitFor([&] { return TheEngine().FolderRuns().Waiting() == 1; }));
        EXPECT_TRUE(models::GetCrvEmailById(one.Id));
        EXPECT_TRUE(ServerUid("INBOX", "held"));
    }
    remove.join();
    EXPECT_TRUE(Gone(one));
    EXPECT_FALSE(ServerUid("INBOX", "held"));
}

// The second of three messages fails at the server (its folder is gone): the
// first stays changed, the third is untouched, the error comes back, and a
// delete starts no re-read.
TEST_F(MailboxOpsTest, FirstFailingMessageStopsTheBatch) {
    auto lost = AddFolder(account_.Id, "Vanished");
    std::vector<models::CrvEmail> batch_;
    auto prepare = [&](const std::string& tag) {
        auto first = AddMessage(tag + "1"), third = AddMessage(tag + "3");
        auto second = AddMessage(tag + "2");
        ASSERT_TRUE(framework::db::Exec("UPDATE email SET folder_id = ? WHERE id = ?", {lost.Id, second.Id}));
        batch_ = {first, second, third};
    };
    auto ids = [&] {
        return std::vector<std::string>{batch_[0].Identifier, batch_[1].Identifier, batch_[2].Identifier};
    };

    prepare("f");
    auto flagged = models::FlagUnflagEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), account_, ids(), "add");
    ASSERT_FALSE(flagged);
    EXPECT_FALSE(flagged.error().text.empty());  // the server's own refusal
    EXPECT_TRUE(Has(ServerFlags("INBOX", Uid(batch_[0])), "\\Flagged"));
    EXPECT_EQ(Stored(batch_[0]).IsFlagged, 1);
    EXPECT_FALSE(Has(ServerFlags("INBOX", Uid(batch_[2])), "\\Flagged"));
    EXPECT_EQ(Stored(batch_[2]).IsFlagged, 0);

    prepare("d");
    ASSERT_FALSE(models::RemoveEmails(TheEngine(), account_, ids()));
    EXPECT_TRUE(Gone(batch_[0]));
    EXPECT_FALSE(ServerUid("INBOX", "d1"));
    EXPECT_EQ(ServerUid("INBOX", "d3"), Uid(batch_[2]));
    EXPECT_TRUE(models::GetCrvEmailById(batch_[1].Id));
    EXPECT_TRUE(models::GetCrvEmailById(batch_[2].Id));
    EXPECT_EQ(ReloadTasks(), 0u);
}

// Identifiers of no message, of another account's message, of a message
// without a folder row or without a UID are passed over without an error.
TEST_F(MailboxOpsTest, MessagesThatCannotBeActedOnArePassedOver) {
    auto mine = AddMessage("mine");
    auto theirs = AddMessage("theirs");
    auto otherAccount = AddAccount();
    ASSERT_TRUE(
        framework::db::Exec("UPDATE email SET email_account_id = ? WHERE id = ?", {otherAccount.Id, theirs.Id}));
    auto orphan = AddMessage("orphan");
    ASSERT_TRUE(framework::db::Exec("UPDATE email SET folder_id = 9999 WHERE id = ?", {orphan.Id}));
    auto noUid = AddMessage("nouid");
    ASSERT_TRUE(framework::db::Exec("UPDATE email SET unique_identifier = '0' WHERE id = ?", {noUid.Id}));
    const std::vector<std::string> ids{"no-such-message", theirs.Identifier, orphan.Identifier, noUid.Identifier};

    ASSERT_TRUE(models::FlagUnflagEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), account_, ids, "add"));
    ASSERT_TRUE(models::ReadUnreadEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), account_, ids, "read"));
    ASSERT_TRUE(models::RemoveEmails(TheEngine(), account_, ids));
    for (const auto& e : {mine, theirs, orphan, noUid}) {
        SCOPED_TRACE(e.Subject);
        EXPECT_TRUE(ServerUid("INBOX", e.Subject));
        EXPECT_FALSE(Has(ServerFlags("INBOX", Uid(e)), "\\Flagged"));
        EXPECT_FALSE(Has(ServerFlags("INBOX", Uid(e)), "\\Seen"));
        auto s = Stored(e);
        EXPECT_EQ(s.IsFlagged + s.IsRead, 0);
    }
    // An empty list changes nothing and still re-reads (with no name).
    ASSERT_TRUE(models::RemoveEmails(TheEngine(), account_, {}));
    EXPECT_EQ(RunReloads(), (std::vector<std::pair<int64_t, std::string>>{{account_.Id, ""}, {account_.Id, ""}}));

    // The send path's single delete: nothing given is no error; a message of
    // another account is left alone; its own message goes without a re-read.
    EXPECT_TRUE(models::RemoveEmail(TheEngine().ImapPools(), TheEngine().FolderRuns(), account_, std::nullopt));
    EXPECT_TRUE(models::RemoveEmail(TheEngine().ImapPools(), TheEngine().FolderRuns(), account_, Stored(theirs)));
    EXPECT_TRUE(ServerUid("INBOX", "theirs"));
    EXPECT_TRUE(models::RemoveEmail(TheEngine().ImapPools(), TheEngine().FolderRuns(), account_, Stored(mine)));
    EXPECT_TRUE(Gone(mine));
    EXPECT_TRUE(ServerUid("Trash", "mine"));
    EXPECT_EQ(ReloadTasks(), 0u);
}

TEST_F(MailboxOpsTest, UnauthenticatedSettingsChangeNothing) {
    auto one = AddMessage("one");
    auto account = AddAccount(0);
    ASSERT_TRUE(framework::db::Exec("UPDATE email SET email_account_id = ?", {account.Id}));
    using Op = std::function<framework::Status()>;
    const std::pair<const char*, Op> ops[] = {
        {"remove", [&] { return models::RemoveEmails(TheEngine(), account, {one.Identifier}); }},
        {"remove one",
         [&] { return models::RemoveEmail(TheEngine().ImapPools(), TheEngine().FolderRuns(), account, Stored(one)); }},
        {"move",
         [&] { return models::MoveEmails(TheEngine().ImapPools(), account, {one.Identifier}, "INBOX", "Archive"); }},
        {"flag",
         [&] {
             return models::FlagUnflagEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), account,
                                             {one.Identifier}, "add");
         }},
        {"read",
         [&] {
             return models::ReadUnreadEmails(TheEngine().ImapPools(), TheEngine().FolderRuns(), account,
                                             {one.Identifier}, "read");
         }},
        {"search", [&] { return models::Search(TheEngine().ImapSessions(), account); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        auto done = op();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "Invalid Email Settings");
    }
    EXPECT_EQ(ServerUid("INBOX", "one"), Uid(one));
    EXPECT_FALSE(Has(ServerFlags("INBOX", Uid(one)), "\\Seen"));
    EXPECT_TRUE(models::GetCrvEmailById(one.Id));
    EXPECT_EQ(ReloadTasks(), 0u);
}

// The re-read waits 5 s on the engine's clock before it reloads.
TEST_F(MailboxOpsTest, TrashIsReReadFiveSecondsAfterADelete) {
    auto one = AddMessage("one");
    ASSERT_TRUE(models::RemoveEmails(TheEngine(), account_, {one.Identifier}));
    ASSERT_EQ(ReloadTasks(), 1u);

    clock_->Advance(models::kTrashReloadDelay - std::chrono::seconds(1));
    TheEngine().Workers().WaitIdle();
    {
        std::lock_guard lock(reloadMutex_);
        EXPECT_TRUE(reloads_.empty());
    }
    clock_->Advance(std::chrono::seconds(1));
    TheEngine().Workers().WaitIdle();
    std::lock_guard lock(reloadMutex_);
    EXPECT_EQ(reloads_, (std::vector<std::pair<int64_t, std::string>>{{account_.Id, "Trash"}}));
}

TEST_F(MailboxOpsTest, TrashFolderByHost) {
    conf::Configuration.Oauth.Google.ImapHost = "imap.gmail.com:993";
    conf::Configuration.Oauth.Microsoft.ImapHost = "outlook.office365.com:993";
    auto withSpecialUse = AddAccount();
    auto f = AddFolder(withSpecialUse.Id, "Papierkorb");
    ASSERT_TRUE(framework::db::Exec("UPDATE folder SET extra = ? WHERE id = ?", {R"(["\\trash"])", f.Id}));
    auto bare = AddAccount();
    struct Row {
        const char* name;
        std::string host;
        models::EmailAccount account;
        std::string fullName, shown;
    };
    const Row rows[] = {
        {"google", "imap.gmail.com", account_, "[Gmail]/Trash", "Trash"},
        {"google host in another case", "IMAP.gmail.com", bare, "Trash", "Trash"},
        {"microsoft", "outlook.office365.com", account_, "Deleted", "Deleted"},
        {"special-use attribute", "localhost", account_, "Trash", "Trash"},
        {"special-use attribute, any case", "localhost", withSpecialUse, "Papierkorb", "Papierkorb"},
        {"no attribute", "localhost", bare, "Trash", "Trash"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        models::EmailSettings s;
        s.IncomingServerHost = row.host;
        auto trash = models::TrashFolderFor(row.account, s);
        EXPECT_EQ(trash.FullName, row.fullName);
        EXPECT_EQ(trash.Name, row.shown);
    }
    EXPECT_TRUE(models::DeletesInPlace("[Gmail]/Drafts", {"Trash", "Trash"}));
    EXPECT_TRUE(models::DeletesInPlace("Papierkorb", {"Papierkorb", "Papierkorb"}));
    EXPECT_FALSE(models::DeletesInPlace("INBOX", {"Trash", "Trash"}));
}

TEST_F(MailboxOpsTest, SearchProbeLogsInOnItsOwnConnection) {
    auto found = models::Search(TheEngine().ImapSessions(), account_);
    EXPECT_TRUE(found) << found.error().text;
    ASSERT_TRUE(
        framework::db::Exec("UPDATE email_settings SET incoming_password = ?", {users_test::FakeArmour("wrong")}));
    auto refused = models::Search(TheEngine().ImapSessions(), account_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, framework::ErrorKind::Unauthorized);
}

}  // namespace
