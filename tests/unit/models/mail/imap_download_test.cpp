// The message download against a real Dovecot: the window of the last 25
// messages, a caller's range, read states following the server, a changed
// UIDVALIDITY, overlapping runs of one folder, the end-of-run mail-sync
// request and IDLE start, and the drivers' choice of accounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf/configuration.hpp"
#include "framework/app_settings.hpp"
#include "framework/db.hpp"
#include "imap/dovecot_peer.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/request_queues.hpp"
#include "models/mail/imap_download.hpp"
#include "models/messages/message_store.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "models/users_fixture.hpp"

namespace {

using testing_support::DovecotPeer;
using testing_support::TestMessage;

class ImapDownloadTest : public users_test::UsersTest {
protected:
    static void SetUpTestSuite() {
        if (!DovecotPeer::Available()) return;
        peer_ = new DovecotPeer({"--user", "alice:secret"});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        UsersTest::SetUp();
        CORVANE_REQUIRE_PEER(DovecotPeer::Available(), "dovecot (Debian package dovecot-imapd)");
        ASSERT_TRUE(peer_->Ready()) << "Dovecot did not start";
        conf::Configuration.TLS.CaFile = peer_->CaFile();
        AddUser(41, "Alice", "Example", "alice@example.org");
        AddPasswordRows(41);
        account_.EmailAccountEmail = "alice@example.org";
        account_.EmailAccountCrvUserId = 41;
        account_.EmailAccountEnabled = 1;
        ASSERT_TRUE(models::AddEmailAccount(account_));
        settings_.EmailAccountId = account_.Id;
        settings_.IncomingUsername = "alice";
        settings_.IncomingServerHost = "localhost";
        settings_.IncomingServerPort = peer_->Port();
        settings_.IsAuthenticated = 1;
        settings_.IncomingPassword = users_test::FakeArmour("secret");
        ASSERT_TRUE(models::AddEmailSettings(settings_));
        TheEngine().Bind([this](models::Operations& ops) {
            ops.StartIdle = [idle = idle_](int64_t crvUserId) {
                std::lock_guard lock(idle->mutex);
                idle->users.push_back(crvUserId);
            };
        });
        DrainSyncRequests();
    }
    void TearDown() override {
        DrainPushTasks();
        DrainSyncRequests();
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
        UsersTest::TearDown();
    }

    // A folder row for a server folder; a fresh name per test keeps the
    // suite's one Dovecot apart between tests.
    models::EmailFolder AddFolder(const std::string& fullName) {
        models::EmailFolder f;
        f.Name = f.FullName = fullName;
        f.Identifier = fullName;
        f.FolderEmailAccountId = account_.Id;
        f.CrvUserId = 41;
        EXPECT_TRUE(models::AddEmailFolder(f));
        return f;
    }
    // A plain-text message (a message without Content-Type is stored as one
    // attachment, not as text).
    static std::string Mail(const std::string& subject, const std::string& body = "Hello.\r\n") {
        return "Content-Type: text/plain; charset=utf-8\r\n" + TestMessage(subject, body);
    }
    void SeedMessages(const std::string& folder, int n, const std::string& flags = "") {
        for (int i = 1; i <= n; ++i) peer_->Seed("alice", folder, Mail(folder + "-" + std::to_string(i)), flags);
    }
    std::unique_ptr<imap::Client> Connect() {
        auto client = imap::Client::Dial(peer_->Options());
        EXPECT_TRUE(client && (*client)->Login("alice", "secret"));
        return client ? std::move(*client) : nullptr;
    }
    // The UIDs of the stored rows of a folder, ascending.
    std::vector<int64_t> StoredUids(const models::EmailFolder& folder) {
        std::vector<int64_t> out;
        for (const auto& e : models::GetFolderEmails(41, folder.Id)) out.push_back(std::stoll(e.UniqueIdentifier));
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t EventsOf(const std::string& type) {
        DrainPushTasks();
        size_t n = 0;
        for (auto& e : Events()) n += e["type"] == type;
        return n;
    }
    // Waits for the end-of-run task (sync request, then IDLE start) of `runs`
    // runs and takes their requests.
    std::vector<models::EmailSyncRequestEvent> SyncRequests(size_t runs) {
        EXPECT_TRUE(testing_support::WaitFor([&] {
            std::lock_guard lock(idle_->mutex);
            return idle_->users.size() >= runs;
        }));
        std::vector<models::EmailSyncRequestEvent> out;
        while (models::PublishEmailSyncRequest(TheEngine().Queues()).Size() > 0)
            out.push_back(*models::PublishEmailSyncRequest(TheEngine().Queues()).Take());
        return out;
    }
    void DrainSyncRequests() {
        while (models::PublishEmailSyncRequest(TheEngine().Queues()).Size() > 0)
            models::PublishEmailSyncRequest(TheEngine().Queues()).Take();
    }
    static std::vector<int64_t> Span(int64_t first, int64_t last) {
        std::vector<int64_t> out;
        for (int64_t i = first; i <= last; ++i) out.push_back(i);
        return out;
    }

    static DovecotPeer* peer_;
    users_test::FakeCipherTool tool_{Tools()};
    models::EmailAccount account_;
    models::EmailSettings settings_;
    struct IdleStarts {
        std::mutex mutex;
        std::vector<int64_t> users;  // the users whose IDLE a run started
    };
    std::shared_ptr<IdleStarts> idle_ = std::make_shared<IdleStarts>();
};

DovecotPeer* ImapDownloadTest::peer_ = nullptr;

TEST_F(ImapDownloadTest, WindowIsTheLastTwentyFiveMessages) {
    struct Case {
        const char* folder;
        int messages;
        std::vector<int64_t> uids;
    };
    const Case cases[] = {
        {"Win0", 0, {}},
        {"Win25", 25, Span(1, 25)},
        {"Win26", 26, Span(2, 26)},
        {"Win100", 100, Span(76, 100)},
    };
    size_t pushes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        if (c.messages == 0) {
            auto client = Connect();
            ASSERT_TRUE(client && client->Create(c.folder));
        }
        SeedMessages(c.folder, c.messages);
        auto folder = AddFolder(c.folder);
        ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}));
        EXPECT_EQ(StoredUids(folder), c.uids);
        EXPECT_EQ(models::GetEmailFolderById(folder.Id)->MailCount, c.messages);
        pushes += c.uids.size();
        EXPECT_EQ(EventsOf("EMAIL"), pushes);
    }
    auto requests = SyncRequests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].UserId, 41);
    EXPECT_EQ(requests[3].EmailAccountId, account_.Id);
    ASSERT_EQ(requests[3].Folders.size(), 1u);
    EXPECT_EQ(requests[3].Folders[0].FullName, "Win100");
}

TEST_F(ImapDownloadTest, RangeFetchesExactlyThoseMessagesWithoutPush) {
    SeedMessages("Range", 50);
    auto folder = AddFolder("Range");
    auto restricted = AddFolder("NotThere");
    restricted.Restricted = 1;
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {restricted, folder}, 3, 40));
    EXPECT_EQ(StoredUids(folder), Span(3, 40));
    EXPECT_EQ(EventsOf("EMAIL"), 0u);
    auto requests = SyncRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Folders.size(), 2u);  // the list as it was passed in

    // A range past the folder's end is cut at its last message.
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}, 45, 80));
    EXPECT_EQ(StoredUids(folder).size(), 38u + 6u);
    EXPECT_EQ(StoredUids(folder).back(), 50);
    SyncRequests(2);

    // Rows, files and recipients of one stored message.
    auto row = models::GetCrvEmailByUquieuId(account_.Id, "3", folder.Id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Subject, "Range-3");
    EXPECT_EQ(row->FromEmailAddress, "ann@example.org");
    EXPECT_EQ(row->FromPersonalString, "Ann Sender");
    EXPECT_EQ(row->MessageId, "Range-3@example.org");
    EXPECT_EQ(row->TimeSent, 1704103200);
    EXPECT_TRUE(std::filesystem::exists(row->PlainTextMessageFileName));
    EXPECT_EQ(Count("recipient_email"), 44);
}

TEST_F(ImapDownloadTest, ReadStateFollowsTheServerAndAQuietRunPushesNothing) {
    SeedMessages("Reads", 3);
    auto folder = AddFolder("Reads");
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}));
    ASSERT_EQ(StoredUids(folder), Span(1, 3));
    EXPECT_EQ(models::GetCrvEmailByUquieuId(account_.Id, "2", folder.Id)->IsRead, 0);  // fetching did not set \Seen
    DrainPushTasks();
    ClearEvents();

    auto client = Connect();
    ASSERT_TRUE(client && client->Select("Reads"));
    ASSERT_TRUE(client->UidStore(imap::SeqSet::Single(2), imap::StoreAction::Add, {"\\Seen"}));
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}));
    EXPECT_EQ(models::GetCrvEmailByUquieuId(account_.Id, "2", folder.Id)->IsRead, 1);
    EXPECT_EQ(EventsOf("EMAIL_UPDATE"), 1u);
    EXPECT_EQ(EventsOf("EMAIL"), 0u);

    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}));
    EXPECT_EQ(EventsOf("EMAIL_UPDATE"), 1u);
    EXPECT_EQ(Count("email"), 3);
}

TEST_F(ImapDownloadTest, ChangedUidValidityDropsTheFolderAndDownloadsItAgain) {
    SeedMessages("Renumbered", 2);
    auto folder = AddFolder("Renumbered");
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}));
    auto before = models::GetFolderEmails(41, folder.Id);
    ASSERT_EQ(before.size(), 2u);
    DrainPushTasks();
    ClearEvents();

    // The server's folder is made anew: same name, new UIDVALIDITY, UIDs from 1.
    auto client = Connect();
    ASSERT_TRUE(client && client->Delete("Renumbered"));
    ASSERT_TRUE(client->Create("Renumbered"));
    for (const char* subject : {"fresh-1", "fresh-2", "fresh-3"})
        ASSERT_TRUE(client->Append("Renumbered", {}, std::nullopt, Mail(subject)));
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}));

    EXPECT_EQ(EventsOf("EMAIL_REMOVE"), 2u);
    EXPECT_EQ(StoredUids(folder), Span(1, 3));
    for (const auto& e : models::GetFolderEmails(41, folder.Id)) {
        EXPECT_EQ(e.Subject, "fresh-" + e.UniqueIdentifier);
        for (const auto& old : before) EXPECT_NE(e.Identifier, old.Identifier);
    }
    for (const auto& old : before) EXPECT_FALSE(std::filesystem::exists(old.PlainTextMessageFileName));
}

TEST_F(ImapDownloadTest, OverlappingRunsOfOneFolderStoreEachMessageOnce) {
    SeedMessages("Overlap", 30);
    auto folder = AddFolder("Overlap");
    std::vector<std::thread> runs;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i)
        runs.emplace_back(
            [&] { ok += models::SyncEmails(TheEngine(), account_, settings_, {folder}).has_value() ? 1 : 0; });
    for (auto& t : runs) t.join();
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(StoredUids(folder), Span(6, 30));
    EXPECT_EQ(EventsOf("EMAIL"), 25u);
    SyncRequests(3);
}

TEST_F(ImapDownloadTest, DriversChooseAccountsAndFolders) {
    SeedMessages("Drive", 2);
    auto folder = AddFolder("Drive");
    // An account without authenticated settings is pushed, not downloaded.
    models::EmailAccount other;
    other.EmailAccountEmail = "other@example.org";
    other.EmailAccountCrvUserId = 41;
    other.EmailAccountEnabled = 1;
    ASSERT_TRUE(models::AddEmailAccount(other));
    models::EmailSettings unauth = settings_;
    unauth.Id = 0;
    unauth.EmailAccountId = other.Id;
    unauth.IsAuthenticated = 0;
    ASSERT_TRUE(models::AddEmailSettings(unauth));

    models::FetchAllEmails(TheEngine(), 41, 0, "no-such-folder");  // no folder: still the end-of-run task
    EXPECT_EQ(Count("email"), 0);
    EXPECT_EQ(EventsOf("EMAIL_AUTHENTICATION_FAILED"), 1u);
    auto requests = SyncRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].Folders.empty());

    models::FetchAllEmails(TheEngine(), 41, account_.Id, "Drive");
    EXPECT_EQ(StoredUids(folder), Span(1, 2));
    EXPECT_EQ(EventsOf("EMAIL_AUTHENTICATION_FAILED"), 1u);

    // A disabled account downloads nothing and queues nothing.
    account_.EmailAccountEnabled = 0;
    ASSERT_TRUE(models::UpdateEmailAccountById(account_));
    auto refused = models::SyncEmails(TheEngine(), account_, settings_, {folder});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Email account is not enabled.");
    models::FetchAllEmails(TheEngine(), 41, account_.Id, "");
    EXPECT_EQ(SyncRequests(2).size(), 1u);  // only the run above
}

// A message larger than the size setting is passed over, by its announced
// size, in the window and on a page alike; it stays on the server and comes
// once the setting allows it.
TEST_F(ImapDownloadTest, MessagesOverTheSizeSettingStayOnTheServer) {
    const auto saved = conf::Configuration.MessageSizeLimit;
    conf::Configuration.MessageSizeLimit = 20'000;
    for (int i = 1; i <= 5; ++i)
        peer_->Seed("alice", "Sizes",
                    Mail("Sizes-" + std::to_string(i), std::string(i == 3 ? 30'000 : 100, 'x') + "\r\n"));
    auto folder = AddFolder("Sizes");
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}));
    EXPECT_EQ(StoredUids(folder), (std::vector<int64_t>{1, 2, 4, 5}));
    ASSERT_TRUE(models::SyncMissingEmails(TheEngine(), account_, settings_, folder, 11));
    EXPECT_EQ(StoredUids(folder), (std::vector<int64_t>{1, 2, 4, 5}));

    conf::Configuration.MessageSizeLimit = saved;
    ASSERT_TRUE(models::SyncMissingEmails(TheEngine(), account_, settings_, folder, 11));
    EXPECT_EQ(StoredUids(folder), Span(1, 5));
    EXPECT_EQ(models::GetCrvEmailByUquieuId(account_.Id, "3", folder.Id)->Subject, "Sizes-3");
    SyncRequests(3);
}

// What a page still needs is decided by the UIDs the server lists against
// the UIDs stored: gaps that a run which stopped part-way left anywhere in
// the folder are filled, newest first, a page's worth at a time.
TEST_F(ImapDownloadTest, APageFillsTheGapsOfAStoppedRunByUid) {
    SeedMessages("Gaps", 60);
    auto folder = AddFolder("Gaps");
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}, 1, 60));
    ASSERT_EQ(StoredUids(folder), Span(1, 60));
    // The stopped run: stored messages with holes below and inside the window.
    const std::vector<int64_t> holes = {5, 17, 18, 33, 59};
    for (int64_t uid : holes)
        models::DeleteSingleCrvEmail(TheEngine().Hub(),
                                     *models::GetCrvEmailByUquieuId(account_.Id, std::to_string(uid), folder.Id));
    // A message deleted on the server is not missing.
    auto client = Connect();
    ASSERT_TRUE(client && client->Select("Gaps"));
    ASSERT_TRUE(client->UidStore(imap::SeqSet::Single(17), imap::StoreAction::Add, {"\\Deleted"}));
    client->Logout();

    ASSERT_TRUE(models::SyncMissingEmails(TheEngine(), account_, settings_, folder, 2));
    auto stored = StoredUids(folder);
    EXPECT_EQ(stored.size(), 57u);
    EXPECT_TRUE(std::binary_search(stored.begin(), stored.end(), 59) &&
                std::binary_search(stored.begin(), stored.end(), 33));
    ASSERT_TRUE(models::SyncMissingEmails(TheEngine(), account_, settings_, folder, 11));
    stored = StoredUids(folder);
    auto expected = Span(1, 60);
    expected.erase(expected.begin() + 16);  // UID 17
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(EventsOf("EMAIL"), 0u);  // a page's download pushes nothing
    SyncRequests(3);
}

// A message whose structure nests deeper than the client reads (Dovecot
// reports a MIME tree cut at 100 levels 102 parentheses deep) is refused;
// the run borrows a new connection and downloads the others.
TEST_F(ImapDownloadTest, AMessageNestedTooDeepIsLeftOnTheServerAndTheOthersCome) {
    std::string deep = TestMessage("Deep-2", "");
    deep.resize(deep.size() - 2);  // the blank line: the MIME header follows
    std::vector<std::string> ends;
    for (int i = 0; i < 150; ++i) {
        const std::string b = std::string("b").append(std::to_string(i));
        deep.append("Content-Type: multipart/mixed; boundary=\"")
            .append(b)
            .append("\"\r\n\r\n--")
            .append(b)
            .append("\r\n");
        ends.push_back("\r\n--" + b + "--\r\n");
    }
    deep.append("Content-Type: text/plain\r\n\r\nhi\r\n");
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) deep.append(*end);
    for (int i = 1; i <= 4; ++i) peer_->Seed("alice", "Deep", i == 2 ? deep : Mail("Deep-" + std::to_string(i)));
    auto folder = AddFolder("Deep");
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}));
    EXPECT_EQ(StoredUids(folder), (std::vector<int64_t>{1, 3, 4}));
    ASSERT_TRUE(models::SyncMissingEmails(TheEngine(), account_, settings_, folder, 11));
    EXPECT_EQ(StoredUids(folder), (std::vector<int64_t>{1, 3, 4}));
    SyncRequests(2);
}

}  // namespace

// ---- A download killed mid-way -------------------------------------------
//
// The child is this test binary running the disabled test below, on the
// parent's database and mail folder (passed in the environment).

namespace {

constexpr int kCrashMessages = 1000;

TEST(ImapDownloadCrashChild, DISABLED_DownloadsUntilKilled) {
    const char* dir = std::getenv("CORVANE_CRASH_DIR");
    ASSERT_NE(dir, nullptr);
    models::RegisterAllModels();
    ASSERT_TRUE(testing_support::OpenTempDatabase(dir));
    framework::AppSettings::Set("crv_mail_dir", (std::filesystem::path(dir) / "mail").string());
    conf::Configuration = conf::FirstSet();
    conf::Configuration.TLS.CaFile = std::getenv("CORVANE_CRASH_CA");
    users_test::FakeCipherTool tool;
    auto account = models::GetEmailAccountById(std::stoll(std::getenv("CORVANE_CRASH_ACCOUNT")));
    auto folder = models::GetEmailFolderById(std::stoll(std::getenv("CORVANE_CRASH_FOLDER")));
    ASSERT_TRUE(account && folder);
    auto settings = models::GetEmailSettingsByEmailAccountId(account->Id);
    ASSERT_TRUE(settings);
    models::Engine engine({.toolRunner = tool.Runner()});
    ASSERT_TRUE(models::SyncEmails(engine, *account, *settings, {*folder}, 1, kCrashMessages));
}

TEST_F(ImapDownloadTest, KilledDownloadLeavesEveryMessageExactlyOnce) {
    for (int i = 1; i <= kCrashMessages; ++i)
        peer_->Seed("alice", "Crash", Mail("crash-" + std::to_string(i), std::string(3000, 'x') + "\r\n"));
    auto folder = AddFolder("Crash");

    // Everything the child needs is made before the fork: it only execs.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("CORVANE_CRASH_DIR=" + dir_.path().string());
    env.push_back("CORVANE_CRASH_CA=" + peer_->CaFile());
    env.push_back("CORVANE_CRASH_ACCOUNT=" + std::to_string(account_.Id));
    env.push_back("CORVANE_CRASH_FOLDER=" + std::to_string(folder.Id));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string(), all = "--gtest_also_run_disabled_tests",
                filter = "--gtest_filter=ImapDownloadCrashChild.DISABLED_DownloadsUntilKilled";
    char* argv[] = {exe.data(), all.data(), filter.data(), nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    // Killed once a good part is stored, while more is arriving.
    const bool midway = testing_support::WaitFor([&] { return Count("email") >= 300; }, std::chrono::seconds(120));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(midway) << "the child stored too little before the kill";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
    const int64_t before = Count("email");
    EXPECT_LT(before, kCrashMessages);
    // Every committed row has its file at the moment of the kill.
    for (const auto& e : models::GetFolderEmails(41, folder.Id))
        EXPECT_TRUE(std::filesystem::exists(e.PlainTextMessageFileName)) << e.UniqueIdentifier;

    // The next start: recovery, then the download again.
    models::RecoverInterruptedDownloads();
    ASSERT_TRUE(models::SyncEmails(TheEngine(), account_, settings_, {folder}, 1, kCrashMessages));
    EXPECT_EQ(StoredUids(folder), Span(1, kCrashMessages));
    std::set<std::string> stems;
    for (const auto& e : models::GetFolderEmails(41, folder.Id)) {
        ASSERT_TRUE(std::filesystem::exists(e.PlainTextMessageFileName)) << e.UniqueIdentifier;
        EXPECT_EQ(e.Subject, "crash-" + e.UniqueIdentifier);
        stems.insert(e.Identifier);
    }
    // No file left without its row.
    for (const auto& entry : std::filesystem::directory_iterator(mailDir_)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(stems.count(name.substr(0, name.find('.')))) << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(mailDir_ / ".incoming"));
    SyncRequests(1);
}

}  // namespace
