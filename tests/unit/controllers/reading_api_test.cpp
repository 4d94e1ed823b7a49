// The message, folder and attachment endpoints for a signed-in browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "controllers/account_api_fixture.hpp"
#include "controllers/crv_emails_controller.hpp"
#include "controllers/email_attachments_controller.hpp"
#include "controllers/email_folders_controller.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/pgp_key.hpp"
#include "test_support.hpp"

namespace {

using account_api_test::AccountApiTest;
using account_api_test::Browser;

// Each test starts signed in, with one enabled account and one INBOX row in the store. Rows and
// files are written straight through the models, so a test knows exactly what an endpoint can find
// before it sends the first request.
class ReadingApiTest : public AccountApiTest {
protected:
    void SetUp() override {
        AccountApiTest::SetUp();
        browser_ = SignIn();
        // Whatever work the sign-in started is finished before the rows below go in, so the two do
        // not overlap.
        FinishJobs();
        // This account comes in addition to the one the sign-in stored. Requests about its folder
        // or messages therefore name it with email_account_id where the endpoint looks an account
        // up.
        models::EmailAccount a;
        a.EmailAccountEmail = "alice@ex.com";
        a.EmailAccountCrvUserId = crvId_;
        a.EmailAccountIsPrimary = 1;
        a.EmailAccountEnabled = 1;
        ASSERT_TRUE(models::AddEmailAccount(a));
        // The insert fills in the row's key, so the id can be read only after it. The same holds
        // for folder_.Id, which StoreMessage uses.
        account_ = a.Id;
        folder_.Name = folder_.FullName = "INBOX";
        // Addresses in requests carry this identifier, while message rows refer to the folder by
        // its numeric Id.
        folder_.Identifier = "inboxid";
        folder_.FolderEmailAccountId = account_;
        folder_.CrvUserId = crvId_;
        // A stored count with no 25 messages behind it. The paging test reckons with this number,
        // not with the rows it adds.
        folder_.MailCount = 25;
        ASSERT_TRUE(models::AddEmailFolder(folder_));
    }
    void TearDown() override {
        // The engine's IMAP pools go before this test's store.
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
        AccountApiTest::TearDown();
    }
    // Returns the id of a new row. With empty content no file is written, so the row points at a
    // path that does not exist; the tests use this for a lost file. The path comes from a counter
    // (a1, a2 and so on) and not from the name, so names with quotes, or two equal ones, cause no
    // trouble on disk.
    int64_t Attachment(int64_t owner, const std::string& name, const std::string& content) {
        models::EmailAttachment row;
        row.FileName = name;
        row.AttachmentPath = (mailDir_ / ("a" + std::to_string(++files_))).string();
        row.CrvUserId = owner;
        // The unnamed stream is closed at the end of this statement, so the bytes are on disk
        // before a request can read them.
        if (!content.empty()) std::ofstream(row.AttachmentPath, std::ios::binary) << content;
        EXPECT_TRUE(models::AddEmailAttachment(row));
        return row.Id;
    }
    // Stores a message whose row holds only the path of its HTML; the text itself goes to a file
    // named after the identifier. Two messages with the same identifier in one test would
    // therefore share a body file. The edit callback runs after the defaults and before the
    // insert, so it can override a default and its changes reach the store.
    models::CrvEmail StoreMessage(int64_t owner, const std::string& identifier, const std::string& html,
                                  const std::function<void(models::CrvEmail&)>& edit = nullptr) {
        models::CrvEmail m;
        m.Identifier = identifier;
        m.FolderId = folder_.Id;
        m.EmailAccountId = account_;
        m.CrvUserId = owner;
        m.FromEmailAddress = "bob@ex.com";
        m.HtmlMessageFileName = (mailDir_ / (identifier + ".html.txt")).string();
        std::ofstream(m.HtmlMessageFileName) << html;
        if (edit) edit(m);
        EXPECT_TRUE(models::AddCrvEmail(m));
        return m;
    }

    Browser browser_;
    int64_t account_ = 0;
    models::EmailFolder folder_;
    // Counts the attachment paths handed out, so that no two rows of a test share a file.
    int files_ = 0;
};

TEST_F(ReadingApiTest, DownloadNeedsTheSessionAndServesOnlyTheUsersFiles) {
    const int64_t mine = Attachment(crvId_, "report \"q\".pdf", "%PDF-1.4\n");
    // The owner is just another number; the test adds no such user, because the check compares the
    // id in the row with that of the session.
    const int64_t theirs = Attachment(crvId_ + 1, "x.txt", "x");
    const int64_t gone = Attachment(crvId_, "gone.txt", "");
    const std::string path = "/attachment/download/";

    // Carries the cookie but leaves the second sign-in value empty. A browser that follows a
    // download link sends its cookies and no extra headers, so the cookie has to be enough here.
    Browser cookieOnly{browser_.cookie, ""};
    auto ok = Send("GET", path + std::to_string(mine), "", &cookieOnly);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, "%PDF-1.4\n");
    EXPECT_EQ(ok.headers.Get("Content-Type"), "application/pdf");
    // The quotes inside the name are dropped, since a quote would end the quoted filename value
    // early: report "q".pdf becomes report q.pdf.
    EXPECT_EQ(ok.headers.Get("Content-Disposition"), "attachment; filename=\"report q.pdf\"");
    EXPECT_EQ(ok.headers.Get("Content-Security-Policy"), controllers::kAttachmentContentSecurityPolicy);
    EXPECT_EQ(ok.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Send("GET", path + std::to_string(mine), "", &browser_).status, 200);

    Browser stranger;
    EXPECT_EQ(Send("GET", path + std::to_string(mine), "", &stranger).status, 403);
    EXPECT_EQ(Send("GET", path + std::to_string(theirs), "", &cookieOnly).status, 403);
    // The row exists and belongs to the user, so the owner check passes and the failure comes from
    // opening the file. That is why the answer is 404 with the step "open" and not 403.
    auto missing = Send("GET", path + std::to_string(gone), "", &cookieOnly);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Json().value("Op", ""), "open");
    // An id that is not a number is answered like an unknown one.
    EXPECT_EQ(Send("GET", "/api/email_attachment/abc", "", &browser_).status, 404);

    EXPECT_EQ(Send("DELETE", "/api/email_attachment/" + std::to_string(theirs), "", &browser_).status, 403);
    // A lost file does not block the delete: the row goes and the answer is still 204. This has to
    // come after the 404 check above, which needs the row.
    EXPECT_EQ(Send("DELETE", "/api/email_attachment/" + std::to_string(gone), "", &browser_).status, 204);
    EXPECT_FALSE(models::GetEmailAttachmentById(gone));
}

TEST_F(ReadingApiTest, UploadKeepsTheLastNameElementInThePrivateFolder) {
    // The literal's four backslashes are two in the request, and inside a quoted value two stand
    // for one, so the name sent is C:\docs\report.pdf. The part after the last backslash is what
    // must remain.
    const std::string body =
        "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\docs\\\\report.pdf\"\r\n"
        "Content-Type: application/pdf\r\n\r\n%PDF-1.4\r\n--XX--\r\n";
    auto answer = Send("POST", "/api/email_attachment", body, &browser_, "multipart/form-data; boundary=XX");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.Json()["attachment"]["file_name"], "report.pdf");
    auto row = models::GetEmailAttachmentById(answer.Json()["attachment"]["id"].get<int64_t>());
    ASSERT_TRUE(row);
    // An upload belongs to no message yet, so its EmailId is 0, while the owner is already set.
    EXPECT_EQ(row->EmailId, 0);
    EXPECT_EQ(row->CrvUserId, crvId_);
    // Only the start of the path is compared, which leaves room for more text after the name in
    // the stored file.
    EXPECT_TRUE(row->AttachmentPath.starts_with((mailDir_ / "tmp" / "report.pdf").string())) << row->AttachmentPath;

    // A name too long for a file (94 Japanese characters): kept whole in the
    // row and the answer, shortened for the file.
    std::string longName;
    // The character takes three bytes in UTF-8, so the name is 94 * 3 + 4 = 286 bytes long, above
    // the 255 bytes that common file systems allow for one name.
    for (int i = 0; i < 94; ++i) longName += "\xe3\x81\x82";
    longName += ".pdf";
    auto upload = Send("POST", "/api/email_attachment",
                       "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + longName +
                           "\"\r\nContent-Type: application/pdf\r\n\r\n%PDF-1.4\r\n--XX--\r\n",
                       &browser_, "multipart/form-data; boundary=XX");
    ASSERT_EQ(upload.status, 200) << upload.body;
    EXPECT_EQ(upload.Json()["attachment"]["file_name"], longName);
    auto longRow = models::GetEmailAttachmentById(upload.Json()["attachment"]["id"].get<int64_t>());
    ASSERT_TRUE(longRow);
    EXPECT_EQ(longRow->FileName, longName);
    EXPECT_TRUE(std::filesystem::exists(longRow->AttachmentPath)) << longRow->AttachmentPath;
    // size() counts bytes and not characters, which is also how the file system's limit is
    // reckoned.
    EXPECT_LE(std::filesystem::path(longRow->AttachmentPath).filename().string().size(), 255u);

    auto none = Send("POST", "/api/email_attachment", "a=b", &browser_);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.Json(), account_api_test::ErrorBody("upload", "File is missing."));
}

TEST_F(ReadingApiTest, OpeningAMessage) {
    StoreMessage(crvId_, "MINE0000000000000001", "<p onclick=\"x()\">Hi<script>alert(1)</script></p>");
    // Same folder and same account as the first message. Only the owner differs, so the 403 below
    // can come from nothing but the row's CrvUserId.
    StoreMessage(crvId_ + 1, "THEIRS00000000000001", "x");
    EXPECT_EQ(Send("GET", "/api/emails/NOPE", "", &browser_).status, 404);
    EXPECT_EQ(Send("GET", "/api/emails/THEIRS00000000000001", "", &browser_).status, 403);
    auto open = Send("GET", "/api/emails/MINE0000000000000001", "", &browser_);
    ASSERT_EQ(open.status, 200) << open.body;
    auto email = open.Json()["email"];
    // Cleaning removes the onclick attribute and the script element together with its text, keeps
    // the paragraph, and wraps the result in a scrolling div.
    EXPECT_EQ(email["detailed_content"], "<div style=\"overflow: auto\"><p>Hi</p></div>");
    EXPECT_EQ(open.headers.Get("Content-Security-Policy"), controllers::kMessageContentSecurityPolicy);
    EXPECT_EQ(open.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(email["error"], false);
    // StoreMessage sets no reply address, so the sender's is given instead.
    EXPECT_EQ(email["reply_to"], "bob@ex.com");
    // With no message to name, the field is a JSON false and not null or an empty string.
    // Comparing with false checks the type as well.
    EXPECT_EQ(email["previous_id"], false);
    EXPECT_EQ(email["folder"]["identifier"], "inboxid");
}

// On a machine that holds only the user's "password" pair (which protects
// stored secrets and never opens mail), an encrypted message answers that
// there is no private key; its "is_signed" is the row's own flag, while a
// message that is not encrypted counts a signature file as signed.
TEST_F(ReadingApiTest, AnEncryptedMessageNeedsTheMailKeyAndKeepsItsRowsSignedFlag) {
    // Both halves of the pair share one KeyId and differ in KeyType. Their Purpose is what must
    // keep them from counting as mail keys, although they are active and belong to the user.
    for (const char* type : {"public", "private"}) {
        models::PgpKey k;
        k.PgpKeyCrvUserId = crvId_;
        k.KeyId = "PASSWORD0000PAIR";
        k.KeyType = type;
        k.Purpose = "password";
        k.IsActive = 1;
        ASSERT_TRUE(models::AddPgpKey(k));
    }
    struct Row {
        const char* name;
        bool encrypted;
        int64_t isSigned;
        bool signatureFile;
        int64_t expectedSigned;
    };
    // The first and third rows differ only in encrypted and yet expect 0 and 1: the signature file
    // counts for a plain message and is ignored for an encrypted one. The second row shows that
    // the flag of an encrypted message is passed on when it is set.
    const Row rows[] = {
        {"encrypted, a signature file beside it, the row not signed", true, 0, true, 0},
        {"encrypted, the row signed", true, 1, false, 1},
        {"not encrypted, a signature file", false, 0, true, 1},
        {"not encrypted, nothing signed", false, 0, false, 0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter is raised before use, so the identifiers end in 101 to 104 and have equal
        // length.
        const std::string id = "SIGNED00000000000" + std::to_string(100 + ++n);
        StoreMessage(crvId_, id, "<p>stored</p>", [&](models::CrvEmail& m) {
            // Only paths are stored below and neither file is written. A plain message thus counts
            // as signed because the field is filled, whatever a signature might contain.
            m.IsSigned = row.isSigned;
            if (row.encrypted) m.EncryptedDataFileName = (mailDir_ / (id + ".asc")).string();
            if (row.signatureFile) m.SignatureDataFileName = (mailDir_ / (id + ".sig")).string();
        });
        // A passphrase is sent in all four cases; it does not make up for the missing key.
        auto open = Send("GET", "/api/emails/" + id + "?passphrase=x", "", &browser_);
        ASSERT_EQ(open.status, 200) << open.body;
        auto email = open.Json()["email"];
        EXPECT_EQ(email["is_signed"], row.expectedSigned);
        EXPECT_EQ(email["no_privateKey"], row.encrypted);
        // The field holds either a text or false. Both sides are wrapped in json because the two
        // branches of a conditional need a common type.
        EXPECT_EQ(email["error"], row.encrypted ? nlohmann::json("Could not decrypt email") : nlohmann::json(false));
    }
}

// A message carrying a code that would complete the owner's cloud
// verification (the owner is not verified, the message is addressed to the
// primary address, the cloud holds that code): opening it asks the cloud
// nothing and leaves the owner, the row and its code as they were.
TEST_F(ReadingApiTest, OpeningAMessageNeverActsOnItsVerificationCode) {
    cloud_->Seed({{"accounts", nlohmann::json::array({{{"email", account_api_test::kEmail},
                                                       {"verified", false},
                                                       {"verification_code", "654321"}}})}});
    auto owner = models::GetCrvUserByCrvId(crvId_);
    ASSERT_TRUE(owner);
    // The owner is set back to unverified, since otherwise there would be nothing left for the
    // code to complete.
    owner->IsCrvUser = 0;
    ASSERT_TRUE(models::UpdateCrvUserById(*owner));
    // A precondition: if the owner's address differed from the seeded account's, the code could
    // not match and the test would pass without proving anything.
    ASSERT_EQ(owner->PrimaryEmailAddress, account_api_test::kEmail);
    const auto stored = StoreMessage(crvId_, "CODE0000000000000001", "<p>Your code</p>", [&](models::CrvEmail& m) {
        m.ToEmailAddress = owner->PrimaryEmailAddress;
        m.CrvVerificationCode = "654321";
    });
    // Calls made up to here, during sign-in for example, must not be mixed with those that opening
    // the message causes.
    cloud_->Reset();

    auto open = Send("GET", "/api/emails/CODE0000000000000001", "", &browser_);
    ASSERT_EQ(open.status, 200) << open.body;
    EXPECT_EQ(open.Json()["email"]["detailed_content"], "<div style=\"overflow: auto\"><p>Your code</p></div>");
    EXPECT_EQ(open.Json()["email"]["is_verified"], 0);
    for (const auto& call : CloudCalls()) EXPECT_NE(call, "PUT /account/verify");
    // The owner and the row are read again from the store, because the copies held above would not
    // show a change made by the request.
    EXPECT_EQ(models::GetCrvUserByCrvId(crvId_)->IsCrvUser, 0);
    auto row = models::GetCrvEmailByIdentifier(stored.Identifier);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->CrvVerificationCode, "654321");
    EXPECT_EQ(row->IsVerified, 0);
}

// A failed server step is answered 401 {"error": "mail", ...} with the
// step's own words, never as success, and the stored message stays as it
// was: first with settings that are not authenticated (no server is
// tried), then with settings whose server does not answer (nothing listens
// on its port).
TEST_F(ReadingApiTest, AFailedServerStepIsAnErrorForEveryMessageChange) {
    // The move needs a real destination, so that it gets as far as the server step and does not
    // end at an unknown folder.
    models::EmailFolder archive;
    archive.Name = archive.FullName = "Archive";
    archive.Identifier = "archiveid";
    archive.FolderEmailAccountId = account_;
    archive.CrvUserId = crvId_;
    ASSERT_TRUE(models::AddEmailFolder(archive));
    // UID 7: a message the server step would act on. (Built, not a literal:
    // GCC 12 warns wrongly, -Wrestrict, on the literal's assignment here.)
    const auto stored = StoreMessage(crvId_, "MINE0000000000000001", "x",
                                     [](models::CrvEmail& m) { m.UniqueIdentifier = std::to_string(7); });
    const std::string id = stored.Identifier, account = "email_account_id=" + std::to_string(account_);
    struct Row {
        const char* name;
        const char* method;
        std::string target;
    };
    const std::vector<Row> rows = {
        {"delete", "DELETE", "/api/emails/" + id + "?" + account},
        {"move", "PUT", "/api/emails/move?id=" + id + "&source=inboxid&dest=archiveid&" + account},
        {"read", "PUT", "/api/emails/read?id=" + id + "&" + account},
        {"unread", "PUT", "/api/emails/unread?id=" + id + "&" + account},
        {"flag", "PUT", "/api/emails/flag?id=" + id + "&" + account},
        {"unflag", "PUT", "/api/emails/unflag?id=" + id + "&" + account},
    };

    models::EmailSettings settings;
    settings.EmailAccountId = account_;
    settings.EmailAddress = settings.IncomingUsername = "alice@ex.com";
    settings.IncomingServerType = "imap";
    settings.IncomingServerHost = "127.0.0.1";
    // Connecting to a closed local port is refused at once, so the second round fails quickly and
    // does not wait for a timeout.
    settings.IncomingServerPort = testing_support::ClosedPort();
    settings.IncomingSecurityType = "ssl";
    settings.UseOauth = 1;
    settings.AccessToken = "token";
    // First state: host, user and token are all there, and only this flag stops the step before a
    // connection is tried.
    settings.IsAuthenticated = 0;
    ASSERT_TRUE(models::AddEmailSettings(settings));
    // The expected text names the port chosen at run time, so it is built from the same settings
    // row.
    const std::string refused =
        "dial tcp 127.0.0.1:" + std::to_string(settings.IncomingServerPort) + ": connect: Connection refused";
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"not authenticated", "Invalid Email Settings"},
        {"nothing listens", refused},
    };
    // The order of the failures matters: the settings begin unauthenticated and are switched over
    // once, when the second round starts. With six changes in each round this makes twelve
    // requests on the same message.
    for (const auto& [failure, text] : failures) {
        if (failure == "nothing listens") {
            settings.IsAuthenticated = 1;
            ASSERT_TRUE(models::UpdateEmailSettingsById(settings));
        }
        for (const auto& row : rows) {
            SCOPED_TRACE(failure + ", " + row.name);
            auto answer = Send(row.method, row.target, "", &browser_);
            EXPECT_EQ(answer.status, 401);
            // The body is compared as text, so the order of the keys counts too; ordered_json
            // keeps them as listed.
            EXPECT_EQ(answer.body, nlohmann::ordered_json({{"error", "mail"}, {"error_description", text}}).dump())
                << answer.body;
        }
    }
    // Checked once, after all twelve requests. A row that is still there speaks for the deletes,
    // its FolderId for the moves, and the two flags for the read and flag changes.
    auto row = models::GetCrvEmailByIdentifier(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->FolderId, folder_.Id);
    EXPECT_EQ(row->IsRead, 0);
    EXPECT_EQ(row->IsFlagged, 0);
}

TEST_F(ReadingApiTest, FolderPagesAndTheirMeta) {
    // Three messages fit on the first page, so page 4 has none to show, while the total still
    // comes from the folder's count.
    for (int i = 0; i < 3; ++i) StoreMessage(crvId_, "M" + std::to_string(i) + "0000000000000000000", "x");
    // The sign-in stored the cloud's address as the primary account: this
    // folder's account is named.
    // MailCount 25, page 4 of 10: past the stored ones, but no download
    // without authenticated settings.
    auto page =
        Send("GET", "/api/folders/inboxid?page=4&limit=10&email_account_id=" + std::to_string(account_), "", &browser_);
    ASSERT_EQ(page.status, 200) << page.body;
    auto meta = page.Json()["meta"];
    EXPECT_EQ(meta["total"], 25);
    // The first position is (4 - 1) * 10 + 1 = 31. The last would be 40 but is cut to the total of
    // 25, so on a page past the end the start is larger than the end.
    EXPECT_EQ(meta["limit_start"], 31);
    EXPECT_EQ(meta["limit_end"], 25);
    EXPECT_EQ(meta["next_page"], false);
    EXPECT_EQ(meta["previous_page"], true);
    EXPECT_TRUE(meta.contains("unread_email_count"));
    EXPECT_TRUE(page.Json()["emails"].empty());

    // An unknown folder still gets a meta block, with a total of 0, so a caller can read it
    // without a special case.
    auto unknown = Send("GET", "/api/folders/nothing", "", &browser_);
    EXPECT_EQ(unknown.Json()["meta"]["total"], 0);
    EXPECT_FALSE(unknown.Json()["meta"].contains("unseen"));

    // Naming the account limits the list to its own folder, whatever the primary account holds.
    auto folders = Send("GET", "/api/folders?email_account_id=" + std::to_string(account_), "", &browser_);
    ASSERT_EQ(folders.Json()["folders"].size(), 1u);
    EXPECT_EQ(folders.Json()["folders"][0]["identifier"], "inboxid");
}

}  // namespace
