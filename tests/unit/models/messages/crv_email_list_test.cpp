// Message list items, unread counts, group marks and neighbours.
#include "models/messages/crv_email_list.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "models/contacts/friendship.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "models/users_fixture.hpp"

namespace {

using framework::orm::Json;
using models::CrvEmail;

// U+00E9, two bytes in UTF-8.
const std::string kE = "\xc3\xa9";

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class CrvEmailListTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        ann_ = AddUser(100, "Ann", "Owner", "ann@ex.com");
        ann_.AvatarUrl = "ann-original";
        ann_.MediumAvatarUrl = "ann-medium";
        ann_.AvatarFileName = "ann.png";
        ASSERT_TRUE(models::UpdateCrvUserById(ann_));
        inbox_ = Account(100, "ann@ex.com", 1, 1);
        work_ = Account(100, "ann.work@ex.com", 0, 1);
        folder_.Name = "Inbox";
        folder_.FullName = "INBOX";
        folder_.FolderEmailAccountId = inbox_;
        folder_.CrvUserId = 100;
        ASSERT_TRUE(models::AddEmailFolder(folder_));
        // Contacts: Pat trusted partially and a friend, Fred trusted fully but
        // only invited, Nora not trusted at all.
        Contact(201, "pat@ex.com", "partial", "friend");
        Contact(202, "fred@ex.com", "full", "invited");
        Contact(203, "nora@ex.com", "", "friend");
    }

    int64_t Account(int64_t crvId, const std::string& address, int64_t primary, int64_t enabled) {
        models::EmailAccount a;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = crvId;
        a.EmailAccountIsPrimary = primary;
        a.EmailAccountEnabled = enabled;
        EXPECT_TRUE(models::AddEmailAccount(a));
        return a.Id;
    }
    void Contact(int64_t crvId, const std::string& address, const std::string& trust, const std::string& status) {
        auto c = AddUser(crvId, "C", std::to_string(crvId), address);
        c.CrvUserStatus = status;
        c.AvatarUrl = address + "-original";
        c.MediumAvatarUrl = address + "-medium";
        c.AvatarFileName = address + ".png";
        EXPECT_TRUE(models::UpdateCrvUserById(c));
        Account(crvId, address, 1, 0);
        models::Friendship f;
        f.UserId = ann_.Id;
        f.FriendUserId = c.Id;
        f.ServerFriendUserId = crvId;
        f.TrustLevel = trust;
        f.FriendshipStatus = status;
        EXPECT_TRUE(models::AddFriendship(f));
    }
    std::string File(const std::string& name, const std::string& content) {
        auto path = mailDir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    CrvEmail Message(const std::string& identifier, const std::string& from = "someone@ex.com") {
        CrvEmail m;
        m.Identifier = identifier;
        m.UniqueIdentifier = "7";
        m.FromEmailAddress = from;
        m.FromPersonalString = "Some One";
        m.FolderId = folder_.Id;
        m.EmailAccountId = inbox_;
        m.TimeSent = 1700000000;
        m.ToEmailAddress = "ann@ex.com";
        m.Subject = "Hello";
        m.CrvUserId = 100;
        return m;
    }
    CrvEmail Store(CrvEmail m) {
        EXPECT_TRUE(models::AddCrvEmail(m));
        return m;
    }

    models::CrvUser ann_;
    int64_t inbox_ = 0, work_ = 0;
    models::EmailFolder folder_;
};

TEST_F(CrvEmailListTest, ItemOfAPlainMessageHasEveryKeyWithItsValue) {
    auto m = Message("plain-1");
    m.PlainTextMessageFileName = File("plain-1.text.txt", "Hi Ann,\r\nsee you.");
    m.IsRead = 1;
    m.IsDraft = 1;
    m.IsVerified = 1;
    m = Store(m);
    Json item = models::FormatCrvEmail(m, folder_, 100);
    const std::vector<std::string> keys = {"attachments",       "can_reply_encrypted_email",
                                           "detailed_content",  "folder",
                                           "from_email",        "from_name",
                                           "has_attachment",    "id",
                                           "identifier",        "inline_content",
                                           "is_draft",          "is_flagged",
                                           "is_locked",         "is_read",
                                           "is_signed",         "is_verified",
                                           "recipient_email",   "sender_avatar_file_name",
                                           "sender_avatar_url", "sender_medium_avatar_url",
                                           "subject",           "time_sent"};
    EXPECT_EQ(store_test::Keys(item), keys);
    Json expected = {{"attachments", Json::array()},
                     {"can_reply_encrypted_email", false},
                     {"detailed_content", ""},
                     {"folder", Json(folder_)},
                     {"from_email", "someone@ex.com"},
                     {"from_name", "Some One"},
                     {"has_attachment", 0},
                     {"id", m.Id},
                     {"identifier", "plain-1"},
                     {"inline_content", "Hi Ann,\r\nsee you."},
                     {"is_draft", 1},
                     {"is_flagged", 0},
                     {"is_locked", 0},
                     {"is_read", 1},
                     {"is_signed", 0},
                     {"is_verified", 1},
                     {"recipient_email", "ann@ex.com"},
                     {"sender_avatar_file_name", ""},
                     {"sender_avatar_url", ""},
                     {"sender_medium_avatar_url", ""},
                     {"subject", "Hello"},
                     {"time_sent", 1700000000}};
    EXPECT_EQ(item, expected);
}

TEST_F(CrvEmailListTest, EncryptedAndSignedMessagesAndThePreview) {
    struct Row {
        const char* name;
        std::string plain;  // "-": no file
        std::string html;   // "-": no file
        bool encrypted;
        bool signatureFile;
        std::string preview;
        int locked, isSigned;
    };
    const std::string longAscii = Repeat("a", 500);
    const Row rows[] = {
        {"encrypted: the fixed text, no file read", "secret text", "-", true, false, "Encrypted by Corvane", 1, 0},
        {"signed by a signature file", "body", "-", false, true, "body", 0, 1},
        {"600 two-byte characters give 500", Repeat(kE, 600), "-", false, false, Repeat(kE, 500), 0, 0},
        {"300 two-byte characters (600 bytes) stay whole", Repeat(kE, 300), "-", false, false, Repeat(kE, 300), 0, 0},
        {"500 ASCII characters stay whole", longAscii, "-", false, false, longAscii, 0, 0},
        {"501 ASCII characters give 500", longAscii + "b", "-", false, false, longAscii, 0, 0},
        {"an empty text part falls back to the HTML's text", "", "<p>Fish &amp; chips</p>", false, false,
         "Fish &amp; chips", 0, 0},
        {"no text part: the HTML's text, cut", "-", "<div>" + Repeat(kE, 600) + "</div>", false, false, Repeat(kE, 500),
         0, 0},
        {"no file at all", "-", "-", false, false, "", 0, 0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = Message("msg-" + std::to_string(++n));
        if (row.plain != "-") m.PlainTextMessageFileName = File(m.Identifier + ".text.txt", row.plain);
        else m.PlainTextMessageFileName = (mailDir_ / "missing.txt").string();
        if (row.html != "-") m.HtmlMessageFileName = File(m.Identifier + ".html.txt", row.html);
        if (row.encrypted) m.EncryptedDataFileName = File(m.Identifier + ".asc", "-----BEGIN PGP MESSAGE-----");
        if (row.signatureFile) m.SignatureDataFileName = File(m.Identifier + ".sig", "sig");
        m.IsSigned = row.encrypted ? 1 : 0;
        Json item = models::FormatCrvEmail(Store(m), folder_, 100);
        EXPECT_EQ(item["inline_content"], row.preview);
        EXPECT_EQ(item["is_locked"], row.locked);
        EXPECT_EQ(item["is_signed"], row.encrypted ? 1 : row.isSigned);
    }
}

TEST_F(CrvEmailListTest, SenderPicturesAndEncryptedReplyFollowOwnershipAndTrust) {
    struct Row {
        const char* name;
        const char* from;
        int64_t signedIn;
        std::string picture;  // the medium avatar URL
        bool canReply;
    };
    const Row rows[] = {
        {"one of the user's own addresses", "ann.work@ex.com", 100, "ann-medium", true},
        {"trusted partially, a friend", "pat@ex.com", 100, "pat@ex.com-medium", true},
        {"trusted fully, only invited", "fred@ex.com", 100, "fred@ex.com-medium", false},
        {"a friend without trust", "nora@ex.com", 100, "", false},
        {"an unknown sender", "who@ex.com", 100, "", false},
        {"the own address in another case", "ANN@ex.com", 100, "", false},
        {"nobody signed in", "ann@ex.com", 0, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json item = models::FormatCrvEmail(Message("s", row.from), folder_, row.signedIn);
        EXPECT_EQ(item["sender_medium_avatar_url"], row.picture);
        EXPECT_EQ(item["can_reply_encrypted_email"], row.canReply);
        if (row.picture == "ann-medium") {
            EXPECT_EQ(item["sender_avatar_url"], "ann-original");
            EXPECT_EQ(item["sender_avatar_file_name"], "ann.png");
        }
    }
    // A page reads each sender once and formats every item alike.
    std::vector<std::string> froms = {"pat@ex.com", "ann@ex.com", "pat@ex.com", "nora@ex.com"};
    for (size_t i = 0; i < froms.size(); ++i) {
        auto m = Message("page-" + std::to_string(i), froms[i]);
        m.TimeSent += static_cast<int64_t>(i);
        Store(m);
    }
    auto page = models::GetAllFormattedCrvEmail({{"FolderId", folder_.Id}, {"CrvUserId", int64_t{100}}}, {"time_sent"},
                                                {"desc"}, 0, 3, folder_, std::nullopt, 100);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0]["identifier"], "page-3");
    EXPECT_EQ(page[0]["can_reply_encrypted_email"], false);
    EXPECT_EQ(page[1]["sender_medium_avatar_url"], "pat@ex.com-medium");
    EXPECT_EQ(page[2]["sender_medium_avatar_url"], "ann-medium");
    EXPECT_TRUE(
        models::GetAllFormattedCrvEmail({}, {"time_sent"}, {"sideways"}, 0, 3, folder_, std::nullopt, 100).empty());
}

TEST_F(CrvEmailListTest, AttachmentsAreListedOnlyForAMessageThatHasThem) {
    auto m = Store(Message("att"));
    for (const char* name : {"a.pdf", "b.png"}) {
        models::EmailAttachment a;
        a.EmailId = m.Id;
        a.FileName = name;
        EXPECT_TRUE(models::AddEmailAttachment(a));
    }
    EXPECT_EQ(models::FormatCrvEmail(m, folder_, 100)["attachments"], Json::array());
    m.HasAttachments = 1;
    Json list = models::FormatCrvEmail(m, folder_, 100)["attachments"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["filename"], "a.pdf");
    EXPECT_EQ(list[1]["filename"], "b.png");
    EXPECT_EQ(store_test::Keys(list[0]), (std::vector<std::string>{"filename", "id"}));

    // On a page, each message gets its own rows.
    ASSERT_TRUE(models::UpdateCrvEmailById(m));
    auto plain = Message("plain");
    plain.TimeSent -= 10;
    plain.HasAttachments = 1;  // flagged, but no rows
    Store(plain);
    auto page = models::GetAllFormattedCrvEmail({{"FolderId", folder_.Id}}, {"time_sent"}, {"desc"}, 0, 10, folder_,
                                                std::nullopt, 100);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["attachments"], list);
    EXPECT_EQ(page[1]["attachments"], Json::array());
}

TEST_F(CrvEmailListTest, UnreadCountsCountGroupsAddressedToTheAccount) {
    auto counts = [&] { return models::EmailCountsJson(models::GetUnreadEmailCount(100)).dump(); };
    const std::string none = R"([{"email_account_id":)" + std::to_string(inbox_) +
                             R"(,"total":0},{"email_account_id":)" + std::to_string(work_) + R"(,"total":0}])";
    EXPECT_EQ(counts(), none);
    EXPECT_EQ(models::EmailCountsJson(models::GetUnreadEmailCount(999)).dump(), "null");
    EXPECT_EQ(models::EmailCountsJson(models::GetUnreadEmailCount(0)).dump(), "null");

    // Two unread copies of one message (inbox and all-mail) are one group.
    auto copy = Message("copy-1");
    Store(copy);
    copy.Identifier = "copy-2";
    copy.FolderId = folder_.Id + 1;
    copy = Store(copy);
    auto other = Message("other");
    other.TimeSent += 60;
    Store(other);
    // Not counted: addressed in another case, or to someone else.
    auto cased = Message("cased");
    cased.ToEmailAddress = "Ann@ex.com";
    cased.TimeSent += 120;
    Store(cased);
    auto cc = Message("cc");
    cc.ToEmailAddress = "friend@ex.com";
    cc.TimeSent += 180;
    Store(cc);
    auto work = Message("work");
    work.EmailAccountId = work_;
    work.ToEmailAddress = "ann.work@ex.com";
    Store(work);
    EXPECT_EQ(models::GetUnreadEmailCount(100)[0].Total, 2);
    EXPECT_EQ(models::GetUnreadEmailCount(100)[1].Total, 1);

    // Reading one copy through the group update reads both.
    copy.IsRead = 1;
    models::MarkEmailGroupReadUnread(copy);
    EXPECT_EQ(models::GetCrvEmailByIdentifier("copy-1")->IsRead, 1);
    EXPECT_EQ(models::GetUnreadEmailCount(100)[0].Total, 1);
    copy.IsFlagged = 1;
    models::MarkEmailGroupFlaggedUnflagged(copy);
    EXPECT_EQ(models::GetCrvEmailByIdentifier("copy-1")->IsFlagged, 1);
    EXPECT_EQ(models::GetCrvEmailByIdentifier("other")->IsFlagged, 0);

    // A disabled account counts 0 and keeps its entry.
    auto account = *models::GetEmailAccountById(work_);
    account.EmailAccountEnabled = 0;
    ASSERT_TRUE(models::UpdateEmailAccountById(account));
    EXPECT_EQ(models::GetUnreadEmailCount(100)[1].Total, 0);
    EXPECT_EQ(models::GetUnreadEmailCount(100).size(), 2u);
}

TEST_F(CrvEmailListTest, NeighboursAreTheNewerAndOlderMessagesOfTheFolder) {
    auto at = [&](const std::string& id, int64_t time, const std::string& subject) {
        auto m = Message(id);
        m.TimeSent = time;
        m.Subject = subject;
        return Store(m);
    };
    auto oldest = at("t10", 10, "Alpha");
    auto middle = at("t20", 20, "beta");
    auto newest = at("t30", 30, "alpha two");
    auto elsewhere = Message("t25");
    elsewhere.TimeSent = 25;
    elsewhere.FolderId = folder_.Id + 1;
    elsewhere = Store(elsewhere);
    using Ids = std::pair<std::optional<std::string>, std::optional<std::string>>;
    auto ids = [](const CrvEmail& m, const std::string& search) {
        auto n = models::GetNextPreviousId(m, search);
        return Ids{n.Previous, n.Next};
    };
    EXPECT_EQ(ids(middle, ""), (Ids{"t30", "t10"}));
    EXPECT_EQ(ids(newest, ""), (Ids{std::nullopt, "t20"}));
    EXPECT_EQ(ids(oldest, ""), (Ids{"t20", std::nullopt}));
    EXPECT_EQ(ids(middle, "ALPHA"), (Ids{"t30", "t10"}));
    EXPECT_EQ(ids(oldest, "two"), (Ids{"t30", std::nullopt}));
    EXPECT_EQ(ids(elsewhere, ""), (Ids{std::nullopt, std::nullopt}));
}

TEST_F(CrvEmailListTest, TheEmailPushCarriesTheItemOfAStoredMessage) {
    auto m = Message("pushed", "pat@ex.com");
    m.PlainTextMessageFileName = File("pushed.text.txt", "hello");
    m = Store(m);
    models::BroadcastSingleEmail(TheEngine().Hub(), m.Id, 100);
    models::BroadcastSingleEmail(TheEngine().Hub(), m.Id + 100, 100);  // no such message
    auto lost = Store(Message("lost"));
    ASSERT_TRUE(framework::db::Exec("UPDATE email SET folder_id = 999 WHERE id = ?", {lost.Id}));
    models::BroadcastSingleEmail(TheEngine().Hub(), lost.Id, 100);  // its folder is gone
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "EMAIL");
    EXPECT_EQ(nlohmann::json(events[0]["data"]), nlohmann::json(models::FormatCrvEmail(m, folder_, 100)));
    EXPECT_EQ(events[0]["data"]["can_reply_encrypted_email"], true);
    EXPECT_EQ(EventUsers(), std::vector<int64_t>{100});
}

}  // namespace
