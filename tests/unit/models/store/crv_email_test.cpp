/*
 * Runs the mail rows of the store, with their recipients, attachments, files and browser events,
 * through the calls that add, find, list, flag and delete them. A test puts rows in, calls one
 * operation and then compares what is left in the tables and under the mail folder, and which
 * events were pushed. The events of a test pile up from call to call, so a later count includes
 * the earlier pushes. Row counts are exact and rely on a store that holds no such rows when the
 * test begins. Unless a test says otherwise, rows belong to account 1 and user 7.
 */
#include "models/store/crv_email.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "models/store/email_attachment.hpp"
#include "models/store/email_user.hpp"
#include "models/store/message_files.hpp"
#include "models/store/recipient_email.hpp"
#include "models/store_fixture.hpp"

namespace {

using models::CrvEmail;
using store_test::Keys;
namespace fs = std::filesystem;

// The two helpers rest on the base fixture, which supplies the store, the mail folder, the row
// counts and the record of pushed events.
class CrvEmailTest : public store_test::StoreTest {
protected:
    // The returned copy carries the Id under which the row was stored, because AddCrvEmail fills
    // it into the record it is given. Later updates and deletions find the row by that Id. Fields
    // not set here keep their defaults, and the flag tests count on read and flagged starting at
    // 0. A failed insert marks the test as failed but does not stop it.
    CrvEmail Add(const std::string& identifier, const std::string& uid, int64_t folder, int64_t timeSent,
                 const std::string& subject = "Hello", int64_t account = 1, int64_t owner = 7) {
        CrvEmail m;
        m.Identifier = identifier;
        m.UniqueIdentifier = uid;
        m.FolderId = folder;
        m.EmailAccountId = account;
        m.CrvUserId = owner;
        m.TimeSent = timeSent;
        m.Subject = subject;
        m.FromEmailAddress = "ann@example.org";
        m.FromPersonalString = "Ann";
        auto id = models::AddCrvEmail(m);
        EXPECT_TRUE(id) << id.error().text;
        return m;
    }
    // Keeps the order of the rows, so that one comparison checks both filtering and sorting. The
    // rows must carry a Subject, which is why its callers ask for no particular fields and get
    // them all.
    static std::vector<std::string> Subjects(const std::vector<framework::orm::Json>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["Subject"].get<std::string>());
        return out;
    }
};

TEST_F(CrvEmailTest, AddReadLookupsUpdateDelete) {
    auto inbox = Add("id-1", "42", 10, 100);
    auto allMail = Add("id-2", "42", 11, 100);  // the same server message in a second folder
    // Shares UID 42 and folder 10 with the first row and differs in the account, so a lookup that
    // left out the account could pick the wrong message.
    Add("id-3", "42", 10, 100, "other account", 2);

    EXPECT_EQ(models::GetCrvEmailByUquieuId(1, "42", 10)->Id, inbox.Id);
    EXPECT_EQ(models::GetCrvEmailByUquieuId(1, "42", 11)->Id, allMail.Id);
    // A UID without a row is an error with this exact text, not an empty record.
    EXPECT_EQ(models::GetCrvEmailByUquieuId(1, "43", 10).error().text, "<QuerySeter> no row found");
    EXPECT_EQ(models::GetCrvEmailByIdentifier("id-2")->Id, allMail.Id);
    EXPECT_FALSE(models::GetCrvEmailByIdentifier("id-9"));

    // The change is made on the copy in memory and reaches the row through its Id.
    inbox.IsRead = 1;
    inbox.Subject = std::string(300, 's');  // longer than the declared size, kept whole
    ASSERT_TRUE(models::UpdateCrvEmailById(inbox));
    EXPECT_EQ(models::GetCrvEmailById(inbox.Id)->Subject.size(), 300u);
    // Filters are joined by "and": two rows lie in folder 10, but just the first has been marked
    // read, which gives 1.
    EXPECT_EQ(models::GetAllCrvEmailTotal({{"FolderId", "10"}, {"IsRead", "1"}}).value(), 1);

    // The plain row deletion leaves dependent rows in place.
    models::RecipientEmail r{0, 1, inbox.Id, "To"};
    ASSERT_TRUE(models::AddRecipientEmail(r));
    ASSERT_TRUE(models::DeleteCrvEmail(inbox.Id));
    // Deleting the same Id twice tells the caller that nothing was there the second time.
    EXPECT_EQ(models::DeleteCrvEmail(inbox.Id).error().text, "<QuerySeter> no row found");
    EXPECT_EQ(Count("recipient_email"), 1);
}

// Rows a, b and c match the folder filter used below. Row d falls out by its folder and row e by
// its owner, although both have "Invoice" in the subject and later times, so a lost filter shows
// at once.
TEST_F(CrvEmailTest, ListFiltersConditionSortingAndPaging) {
    Add("a", "1", 10, 300, "Invoice March");
    Add("b", "2", 10, 200, "lunch");
    Add("c", "3", 10, 100, "Report");
    Add("d", "4", 11, 400, "Invoice elsewhere");
    Add("e", "5", 10, 500, "Invoice of another user", 1, 8);

    using Query = models::CrvEmailQuery;
    const Query folder = {{"FolderId", int64_t{10}}, {"CrvUserId", int64_t{7}}};
    // The arguments after the filters are the wanted fields, the sort fields, their directions,
    // the offset and the limit. The sort field may be given as the column name, as here, or as the
    // field name, as in the next call. Times 300 and 200 fill the first page of two.
    auto newest = models::GetAllCrvEmail(folder, {}, {"time_sent"}, {"desc"}, 0, 2, std::nullopt);
    ASSERT_TRUE(newest) << newest.error().text;
    EXPECT_EQ(Subjects(*newest), (std::vector<std::string>{"Invoice March", "lunch"}));
    // The offset counts rows, not pages: skipping 2 of the 3 matches leaves the one with time 100.
    auto page2 = models::GetAllCrvEmail(folder, {}, {"TimeSent"}, {"desc"}, 2, 2, std::nullopt);
    EXPECT_EQ(Subjects(*page2), std::vector<std::string>{"Report"});

    // The text search: subject contains, or sender name or address starts with.
    auto search = [&](const std::string& text) {
        // The three groups are alternatives to one another, while the folder filter still applies
        // to the whole. "Invoice" therefore finds row a but not d or e.
        models::CrvEmailCondition c{{{{"Subject__contains", text}},
                                     {{"FromPersonalString__istartswith", text}},
                                     {{"FromEmailAddress__istartswith", text}}}};
        auto rows = models::GetAllCrvEmail(folder, {}, {"time_sent"}, {"asc"}, 0, 50, c);
        EXPECT_TRUE(rows) << rows.error().text;
        return rows ? Subjects(*rows) : std::vector<std::string>{};
    };
    EXPECT_EQ(search("Invoice"), std::vector<std::string>{"Invoice March"});
    // No subject contains this text, so the three hits come from the sender, compared without
    // regard to case.
    EXPECT_EQ(search("ANN").size(), 3u);  // every sender is ann@example.org
    EXPECT_TRUE(search("nothing").empty());

    // "." stands for "__"; values may be texts or numbers.
    auto dotted = models::GetAllCrvEmail({{"Subject.startswith", "Inv"}, {"CrvUserId", "7"}}, {"Identifier"},
                                         {"Identifier"}, {"asc"}, 0, -1, std::nullopt);
    ASSERT_TRUE(dotted);
    // Without a folder filter row d of folder 11 comes back too, while row e belongs to user 8. A
    // limit of -1 sets no limit, and each row holds just the one field asked for.
    EXPECT_EQ(*dotted, (std::vector<framework::orm::Json>{{{"Identifier", "a"}}, {{"Identifier", "d"}}}));

    struct Bad {
        std::vector<std::string> sortby, order;
        const char* error;
    };
    // There must be as many directions as sort fields, or a single one for all of them. The first
    // case has three for two fields, the second has one with nothing to sort, and the third uses
    // an unknown word.
    for (const auto& b : std::vector<Bad>{
             {{"TimeSent", "Subject"},
              {"desc", "asc", "asc"},
              "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1"},
             {{}, {"desc"}, "Error: unused 'order' fields"},
             {{"TimeSent"}, {"up"}, "Error: Invalid order. Must be either [asc|desc]"},
         })
        EXPECT_EQ(models::GetAllCrvEmail(folder, {}, b.sortby, b.order, 0, 10, std::nullopt).error().text, b.error);

    // This form returns typed records and so takes no list of fields. One "desc" serves both sort
    // fields, and time 300 puts row a first.
    auto records = models::GetAllCrvEmailRecords(folder, {"TimeSent", "Subject"}, {"desc"}, 0, 10, std::nullopt);
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[0].Identifier, "a");
}

// Pins the names, their letter case and their order, since a renamed or moved field would
// otherwise still compile.
TEST_F(CrvEmailTest, JsonFormsOfTheRecords) {
    auto m = Add("id-1", "1", 10, 100);
    auto json = framework::orm::ToJson(*models::GetCrvEmailById(m.Id));
    // The key of a mail row is "id" in lower case, unlike the "Id" of attachments and recipients.
    EXPECT_EQ(Keys(json), (std::vector<std::string>{"id",
                                                    "Identifier",
                                                    "UniqueIdentifier",
                                                    "FromEmailAddress",
                                                    "FromPersonalString",
                                                    "FolderId",
                                                    "EmailAccountId",
                                                    "FromUserId",
                                                    "TimeSent",
                                                    "ContentType",
                                                    "IsRead",
                                                    "IsFlagged",
                                                    "IsDeleted",
                                                    "IsDraft",
                                                    "IsDownloaded",
                                                    "HasAttachments",
                                                    "PlainTextMessageFileName",
                                                    "HtmlMessageFileName",
                                                    "EncryptedDataFileName",
                                                    "ToEmailAddress",
                                                    "Subject",
                                                    "SignatureDataFileName",
                                                    "DataToVerifyFileName",
                                                    "VersionHeader",
                                                    "CrvVerificationCode",
                                                    "IsVerified",
                                                    "IsSigned",
                                                    "CrvUserId",
                                                    "MessageId"}));

    models::EmailAttachment a{0, m.Id, "a.pdf", "/x/a.pdf", 7, "cid1"};
    ASSERT_TRUE(models::AddEmailAttachment(a));
    auto attachments = models::GetAllEmailAttachment({{"EmailId", std::to_string(m.Id)}}, {}, {}, {}, 0, -1);
    ASSERT_EQ(attachments->size(), 1u);
    EXPECT_EQ(Keys((*attachments)[0]),
              (std::vector<std::string>{"Id", "EmailId", "FileName", "AttachmentPath", "CrvUserId", "XAttachmentId"}));
    models::RecipientEmail r{0, 1, m.Id, "To"};
    ASSERT_TRUE(models::AddRecipientEmail(r));
    EXPECT_EQ(Keys(framework::orm::ToJson(r)),
              (std::vector<std::string>{"Id", "EmailUserId", "EmailId", "RecipientType"}));
    // The assignment converts through the JSON library's hook for the type, which gives these
    // names in lower case with underscores.
    nlohmann::ordered_json recipient = models::EmailRecipient{"b@example.org", "Bob", "Cc"};
    EXPECT_EQ(Keys(recipient),
              (std::vector<std::string>{"email_address", "email_user_personal_string", "recipient_type"}));
}

TEST_F(CrvEmailTest, RecipientsAndAttachments) {
    auto m = Add("id-1", "1", 10, 100);
    auto bare = Add("id-2", "2", 10, 100);
    auto bob = models::FirstOrCreateEmailUser({0, "bob@example.org", "Bob"});
    auto cat = models::FirstOrCreateEmailUser({0, "cat@example.org", "cat@example.org"});
    for (auto [user, type] : {std::pair{bob->Id, "To"}, std::pair{cat->Id, "Cc"}}) {
        models::RecipientEmail r{0, user, m.Id, type};
        ASSERT_TRUE(models::AddRecipientEmail(r));
    }
    // Each entry joins the recipient row with the address and name of its user, in the order in
    // which the rows were added.
    auto recipients = models::GetEmailRecipients(m.Id);
    ASSERT_EQ(recipients.size(), 2u);
    EXPECT_EQ(recipients[0].EmailAddress, "bob@example.org");
    EXPECT_EQ(recipients[0].EmailUserPersonalString, "Bob");
    EXPECT_EQ(recipients[1].RecipientType, "Cc");
    // A message without recipients gives an empty list.
    EXPECT_TRUE(models::GetEmailRecipients(bare.Id).empty());

    for (int i = 0; i < 4; ++i) {
        models::EmailAttachment a{0, m.Id, "f" + std::to_string(i), "/p", 7, ""};
        ASSERT_TRUE(models::AddEmailAttachment(a));
    }
    // An EmailId of 0 stands for a file that belongs to no message yet. It must stay out of the
    // message's own list, which remains at 4.
    models::EmailAttachment upload{0, 0, "upload.txt", "/tmp/upload", 7, ""};
    ASSERT_TRUE(models::AddEmailAttachment(upload));

    const std::string id = std::to_string(m.Id);
    EXPECT_EQ(models::GetAllEmailAttachment({{"EmailId", id}}, {}, {}, {}, 0, -1)->size(), 4u);
    EXPECT_EQ(models::GetAllEmailAttachment({{"EmailId", id}}, {}, {}, {}, 3, -1)->size(), 4u);  // -1: no offset
    // With a limit of 2 the offset does count: of f0 to f3 it skips f0 and returns the next two.
    auto page = models::GetAllEmailAttachment({{"EmailId", id}}, {"FileName"}, {}, {}, 1, 2);
    EXPECT_EQ(*page, (std::vector<framework::orm::Json>{{{"FileName", "f1"}}, {{"FileName", "f2"}}}));
    auto uploads = models::GetAllEmailAttachment({{"EmailId", "0"}}, {}, {}, {}, 0, -1);
    ASSERT_EQ(uploads->size(), 1u);
    EXPECT_EQ((*uploads)[0]["FileName"], "upload.txt");

    EXPECT_EQ(models::GetEmailAttachmentById(upload.Id)->AttachmentPath, "/tmp/upload");
    ASSERT_TRUE(models::DeleteEmailAttachment(upload.Id));
    EXPECT_EQ(models::DeleteEmailAttachment(upload.Id).error().text, "<QuerySeter> no row found");
}

// ---- Upkeep for synchronisation ----------------------------------------------

TEST_F(CrvEmailTest, FolderEmailsOfOneFolderAndOwner) {
    Add("a", "1", 10, 1);
    Add("b", "2", 10, 2);
    Add("c", "3", 11, 3);
    Add("d", "4", 10, 4, "other owner", 1, 8);
    // The owner comes before the folder here, the reverse of their order in Add. Row c drops out
    // by folder and row d by owner.
    auto rows = models::GetFolderEmails(7, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Identifier, "a");
    EXPECT_EQ(rows[1].Identifier, "b");
    EXPECT_TRUE(models::GetFolderEmails(7, 99).empty());
}

TEST_F(CrvEmailTest, UpdateFlagsPushesOnePerChangedRowAfterStoring) {
    auto first = Add("a", "42", 10, 1);
    auto twin = Add("b", "42", 10, 1);  // should the store hold two rows of one message
    auto otherFolder = Add("c", "42", 11, 1);
    // Gives the twin the state that the next call asks for, so that one of the two matching rows
    // has nothing to change.
    twin.IsRead = 1;
    ASSERT_TRUE(models::UpdateCrvEmailById(twin));

    // The numbers are account, folder, owner, read, flagged and UID. The UID is a number here,
    // though the rows hold it as text.
    models::UpdateCrvEmailFlags(TheEngine().Hub(), 1, 10, 7, 1, 0, 42);
    EXPECT_EQ(models::GetCrvEmailById(first.Id)->IsRead, 1);
    EXPECT_EQ(models::GetCrvEmailById(otherFolder.Id)->IsRead, 0);
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);  // the twin already had this state
    EXPECT_EQ(events[0], (nlohmann::json{{"type", "EMAIL_UPDATE"},
                                         {"data", {{"identifier", "a"}, {"is_read", 1}, {"is_flagged", 0}}}}));

    // The same state again, and a UID without a row: nothing.
    models::UpdateCrvEmailFlags(TheEngine().Hub(), 1, 10, 7, 1, 0, 42);
    // The flags differ from the stored ones, so it is the unknown UID 43 alone that keeps this
    // call silent.
    models::UpdateCrvEmailFlags(TheEngine().Hub(), 1, 10, 7, 1, 1, 43);
    EXPECT_EQ(Events().size(), 1u);

    // Both rows change: two pushes.
    models::UpdateCrvEmailFlags(TheEngine().Hub(), 1, 10, 7, 0, 1, 42);
    // One event from before and one for each of the two rows, which both go from read and
    // unflagged to unread and flagged.
    ASSERT_EQ(Events().size(), 3u);
    EXPECT_EQ(Events()[1]["data"]["identifier"], "a");
    EXPECT_EQ(Events()[2]["data"]["identifier"], "b");
    EXPECT_EQ(EventUsers(), (std::vector<int64_t>{7, 7, 7})) << "only the owner's browsers hear of it";
    EXPECT_EQ(models::GetCrvEmailById(twin.Id)->IsFlagged, 1);

    // A failed update shows the browser nothing.
    ASSERT_TRUE(
        framework::db::Exec("CREATE TRIGGER refuse BEFORE UPDATE ON email BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    testing_support::LogCapture log;
    // Read 1 differs from the stored 0, so an update is really tried and the trigger refuses it.
    // With unchanged flags no update would run and the test would prove nothing.
    models::UpdateCrvEmailFlags(TheEngine().Hub(), 1, 10, 7, 1, 1, 42);
    EXPECT_EQ(Events().size(), 3u);
    EXPECT_EQ(models::GetCrvEmailById(first.Id)->IsRead, 0);
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("[E] "), std::string::npos) << lines.back();
}

TEST_F(CrvEmailTest, DeleteSingleRemovesFilesFolderAndRowsAndPushesTheIdentifier) {
    // The identifier names the two text files and the attachment folder alike, which is how the
    // deletion finds what belongs to the message.
    const std::string x = "cbnh0a3k1d9g0000001a";
    auto write = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    const fs::path text = mailDir_ / (x + ".text.txt");
    const fs::path html = mailDir_ / (x + ".html.txt");
    const fs::path folder = mailDir_ / "attachment" / x;
    // The mail row names neither the signature nor the photo, so they can go just by removal of
    // the whole folder. The neighbour's file shows that the removal stops at that folder.
    for (const auto& p : {text, html, folder / "encrypted.asc", folder / "signature.asc", folder / "photo.jpg",
                          mailDir_ / "attachment" / "neighbour" / "keep.txt"})
        write(p);

    auto m = Add(x, "42", 10, 1, "Bye");
    m.PlainTextMessageFileName = text.string();
    m.HtmlMessageFileName = html.string();
    m.EncryptedDataFileName = (folder / "encrypted.asc").string();
    ASSERT_TRUE(models::UpdateCrvEmailById(m));
    auto other = Add("other", "43", 10, 1);
    for (int64_t emailId : {m.Id, other.Id}) {
        models::RecipientEmail r{0, 1, emailId, "To"};
        ASSERT_TRUE(models::AddRecipientEmail(r));
        // Both messages point to the same photo path, so the rows to delete must be chosen by
        // message and not by path.
        models::EmailAttachment a{0, emailId, "photo.jpg", (folder / "photo.jpg").string(), 7, ""};
        ASSERT_TRUE(models::AddEmailAttachment(a));
    }
    models::EmailAttachment upload{0, 0, "upload.txt", "/tmp/u", 7, ""};
    ASSERT_TRUE(models::AddEmailAttachment(upload));

    testing_support::LogCapture log;
    models::DeleteSingleCrvEmail(TheEngine().Hub(), m);

    EXPECT_FALSE(fs::exists(text));
    EXPECT_FALSE(fs::exists(html));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(mailDir_ / "attachment" / "neighbour" / "keep.txt"));
    EXPECT_FALSE(models::GetCrvEmailById(m.Id));
    EXPECT_EQ(Count("recipient_email"), 1);   // the other message's
    EXPECT_EQ(Count("email_attachment"), 2);  // the other message's and the upload
    EXPECT_TRUE(models::GetCrvEmailById(other.Id));
    ASSERT_EQ(Events().size(), 1u);
    // The data is the bare identifier, not an object as in EMAIL_UPDATE. The comparison is on the
    // text as sent, with the keys in alphabetical order.
    EXPECT_EQ(Events()[0].dump(), R"({"data":")" + x + R"(","type":"EMAIL_REMOVE"})");
    EXPECT_EQ(EventUsers(), std::vector<int64_t>{7});
    bool warned = false;
    for (const auto& line : log.Lines())
        warned |= line.find("[W] Deleted email " + std::to_string(m.Id) + " 42 Bye ") != std::string::npos;
    EXPECT_TRUE(warned);

    // Again: files and row are gone already; the removal is pushed again.
    models::DeleteSingleCrvEmail(TheEngine().Hub(), m);
    // The push does not depend on a row having been found: one event from the first call and one
    // from this.
    EXPECT_EQ(Events().size(), 2u);
}

TEST_F(CrvEmailTest, DeleteManyAndIdentifiersThatNameNoFolder) {
    const fs::path root = mailDir_ / "attachment";
    fs::create_directories(root / "keep");
    std::ofstream(root / "keep" / "f") << "x";
    // Joined to the attachment root, the empty text and "keep/.." lead back to the root itself and
    // ".." to the mail folder above it. Removing such a path as a folder would take the
    // attachments of other messages along.
    auto a = Add("", "1", 10, 1);
    auto b = Add("..", "2", 10, 1);
    auto c = Add("keep/..", "3", 10, 1);

    models::DeleteCrvEmails(TheEngine().Hub(), {});
    EXPECT_TRUE(Events().empty());
    models::DeleteCrvEmails(TheEngine().Hub(), {a, b, c});

    // No identifier reaches above its own folder: the attachment root stays.
    EXPECT_TRUE(fs::exists(root / "keep" / "f"));
    // The rows go all the same; an identifier that names no folder holds back just the removal on
    // disk.
    EXPECT_EQ(Count("email"), 0);
    // One push per message in the order given, so the second carries "..", and the empty list
    // before added none.
    ASSERT_EQ(Events().size(), 3u);
    EXPECT_EQ(Events()[1]["data"], "..");
}

}  // namespace
