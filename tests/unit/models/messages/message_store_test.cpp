// Storing fetched messages: the corpus of real message shapes becomes rows,
// files and recipients; attachment names stay inside their folder and never
// overwrite each other; one server message gets one row, also across a
// crash; signed mail verifies only for the sender's stored key, also when
// it is signed the way this program signs (over the trimmed text).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crv_api_sdk/cloud_standin.hpp"
#include "framework/db.hpp"
#include "lib/html_sanitizer.hpp"
#include "lib/netpgp/keys.hpp"
#include "mime/message_parser.hpp"
#include "models/messages/message_store.hpp"
#include "models/messages/signature_check.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/pgp_key.hpp"
#include "models/users_fixture.hpp"
#include "smtp/inner_message.hpp"
#include "smtp/message.hpp"
#include "smtp/quoted_printable.hpp"

namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the CRLF line ends of a message reach the parser unchanged. A file that
// can't be opened gives an empty string rather than an error; the store answers an empty body with
// 0, so a misspelt corpus name shows up as a failed id check.
std::string Corpus(const std::string& name) {
    std::ifstream in(fs::path(CORVANE_SOURCE_DIR) / "tests" / "corpus" / "mail" / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives "" for a missing file, an empty path and an empty file alike. A comparison with non-empty
// text therefore also proves that the file exists, while a comparison with "" would prove nothing
// about it.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives each test one mailbox: user 41 with one account and its INBOX. Tests feed raw message
// bytes in through Store and then judge the result from outside, by the database rows and by the
// files under mailDir_.
class MessageStoreTest : public users_test::UsersTest {
protected:
    // The order matters: the folder row refers to account_.Id, which is read only after the
    // account has been added. The fatal checks stop a test here, before it could store mail
    // against a half-built mailbox.
    void SetUp() override {
        UsersTest::SetUp();
        AddUser(41, "Bob", "Reader", "bob@example.org");
        account_.EmailAccountEmail = "bob@example.org";
        account_.EmailAccountCrvUserId = 41;
        account_.EmailAccountEnabled = 1;
        ASSERT_TRUE(models::AddEmailAccount(account_));
        folder_.Name = folder_.FullName = "INBOX";
        folder_.FolderEmailAccountId = account_.Id;
        folder_.CrvUserId = 41;
        ASSERT_TRUE(models::AddEmailFolder(folder_));
    }

    // Returns the new row's id, or 0 when no row was stored. The uid stands for the server's
    // message number and is what makes a message a duplicate within the folder, so a test that
    // stores several messages must give each its own uid; with the default "1" the second would
    // come back as 0.
    int64_t Store(const std::string& bytes, const std::string& uid = "1", bool notify = false) {
        models::FetchedEmail email;
        email.Uid = uid;
        email.Body = bytes;
        return models::StoreFetchedEmail(TheEngine(), account_, folder_, email, notify);
    }
    // A missing row is recorded as a failure but still gives a default record, so the caller's
    // field checks run without dereferencing an empty result. This also catches Row(Store(...))
    // when the store refused the message, since no row has id 0.
    models::CrvEmail Row(int64_t id) {
        auto row = models::GetCrvEmailById(id);
        EXPECT_TRUE(row);
        return row ? *row : models::CrvEmail{};
    }
    // "To:address" and "Cc:address" of the message's recipient rows, in order.
    std::vector<std::string> Recipients(int64_t id) {
        // Ordering by the recipient row's id gives the order of insertion, which lets tests
        // compare whole lists. The inner join drops a recipient row whose user row is missing, so
        // such a broken link shows up as a shorter list.
        std::vector<std::string> out;
        auto rows = framework::db::Query(
            "SELECT r.recipient_type, u.email_user_email_address FROM recipient_email r "
            "JOIN email_user u ON u.id = r.email_user_id WHERE r.email_id = ? ORDER BY r.id",
            {id});
        EXPECT_TRUE(rows);
        if (rows)
            for (auto& r : rows->rows) out.push_back(r[0].AsText() + ":" + r[1].AsText());
        return out;
    }
    // Sorted by id, the rows come in the order in which the parts were stored, and tests rely on
    // this when they index the result. Each call queries again, so the result is a snapshot.
    std::vector<models::EmailAttachment> Attachments(int64_t id) {
        auto rows = framework::orm::QueryRecords<models::EmailAttachment>(
            "SELECT * FROM email_attachment WHERE email_id = ? ORDER BY id", {id});
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<models::EmailAttachment>{};
    }
    // Uses the error code forms throughout, so a folder that doesn't exist gives an empty list
    // instead of an exception. Only regular files are listed: a marker left in ".incoming" would
    // be seen, an empty folder would not. The names are relative to dir and sorted, because
    // directory iteration has no fixed order and tests compare two listings directly.
    std::vector<std::string> FilesUnder(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // SetUp stores both records; every call of Store passes them on as the place the message was
    // fetched from.
    models::EmailAccount account_;
    models::EmailFolder folder_;
};

TEST_F(MessageStoreTest, CorpusMessagesBecomeRowsFilesAndRecipients) {
    // One expected row per corpus file. The text and html flags say whether the row should name a
    // file for that body, not what the file holds.
    struct Case {
        const char* file;
        const char* subject;
        const char* fromName;
        const char* to;
        // Seconds since the Unix epoch, in UTC. The message without a date expects -62135596800,
        // the first second of year 1, so a missing date stays distinct from 0, which is a real
        // moment in 1970.
        int64_t timeSent;
        bool text, html;
        int64_t isDraft, hasAttachments;
        // In message order, To before Cc. The case with quoted names shows why this is checked
        // apart from the single address column: the list holds john and then jane, while the
        // column holds jane, the last To address.
        std::vector<std::string> recipients;
    };
    const Case cases[] = {
        {"plain.eml",
         "Plain text",
         "Ann Sender",
         "bob@example.org",
         1704103200,
         true,
         false,
         0,
         0,
         {"To:bob@example.org"}},
        {"html.eml",
         "HTML only",
         "Ann Sender",
         "bob@example.org",
         1704103200,
         false,
         true,
         0,
         0,
         {"To:bob@example.org"}},
        {"rfc2047-subject.eml",
         "Grüße aus Köln and € symbol",
         "Jürgen Müller",
         "bob@example.org",
         1704191400,
         true,
         false,
         0,
         0,
         {"To:bob@example.org"}},
        {"quoted-names.eml",
         "Names with commas",
         "Sender, Ann",
         "jane@example.org",
         1704273300,
         true,
         false,
         0,
         0,
         {"To:john@example.org", "To:jane@example.org", "Cc:a.smith@example.org", "Cc:plain@example.org"}},
        // No Content-Type: the body is one attachment "noname", not text.
        {"no-date-draft.eml",
         "No date",
         "Ann Sender",
         "bob@example.org",
         -62135596800,
         false,
         false,
         1,
         1,
         {"To:bob@example.org"}},
    };
    // Raised before each store, so the cases get uids "1" to "5" and none is taken for a duplicate
    // of another.
    int uid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const int64_t id = Store(Corpus(c.file), std::to_string(++uid));
        ASSERT_GT(id, 0);
        auto row = Row(id);
        EXPECT_EQ(row.Subject, c.subject);
        EXPECT_EQ(row.FromPersonalString, c.fromName);
        EXPECT_EQ(row.ToEmailAddress, c.to);
        EXPECT_EQ(row.TimeSent, c.timeSent);
        EXPECT_EQ(row.IsDraft, c.isDraft);
        // A body that the message lacks is told by an empty file name in the row, so the presence
        // of a name is compared with the flag.
        EXPECT_EQ(!row.PlainTextMessageFileName.empty(), c.text);
        EXPECT_EQ(!row.HtmlMessageFileName.empty(), c.html);
        EXPECT_EQ(row.HasAttachments, c.hasAttachments);
        EXPECT_EQ(row.IsDownloaded, 1);
        EXPECT_EQ(row.IsSigned, 0);
        EXPECT_EQ(row.UniqueIdentifier, std::to_string(uid));
        EXPECT_EQ(row.FolderId, folder_.Id);
        EXPECT_EQ(row.CrvUserId, 41);
        EXPECT_EQ(Recipients(id), c.recipients);
        if (c.text) {
            // Body files lie directly in the mail folder and are named by the row's identifier,
            // not by anything the sender wrote. Recovery after a crash depends on finding them by
            // that identifier.
            EXPECT_EQ(row.PlainTextMessageFileName, (mailDir_ / (row.Identifier + ".text.txt")).string());
        }
    }
    // The argument is a row id, not a uid: in the fresh database the five cases got ids 1 to 5, so
    // this is the last one, the draft without a date. A case added or moved in the table changes
    // which message is read here.
    EXPECT_EQ(Row(5).CrvVerificationCode, "123456");

    // Quoted-printable Latin-1 arrives as UTF-8 text with soft breaks joined.
    auto latin = Row(Store(Corpus("latin1-qp.eml"), "20"));
    // Searches for the sentence instead of comparing the whole file, so the test pins the decoding
    // and the joined line but not the text around it.
    EXPECT_NE(ReadAll(latin.PlainTextMessageFileName)
                  .find("Grüße aus Köln, mit einer sehr langen Zeile, die weich umbrochen wird."),
              std::string::npos);
}

TEST_F(MessageStoreTest, AttachmentsStayInTheirFolderAndNeverOverwriteEachOther) {
    const int64_t id = Store(Corpus("multipart-attachments.eml"));
    ASSERT_GT(id, 0);
    auto row = Row(id);
    EXPECT_EQ(row.HasAttachments, 1);
    // The line break before a boundary belongs to the boundary, so neither body ends in one.
    EXPECT_EQ(ReadAll(row.PlainTextMessageFileName), "The report is attached.");
    EXPECT_EQ(ReadAll(row.HtmlMessageFileName), "<p>The report is attached.</p>");
    std::vector<std::pair<std::string, std::string>> got;  // file name, path's last element
    for (const auto& a : Attachments(id)) {
        // The two names are kept side by side because they may differ: the row keeps the name as
        // the sender wrote it, while the path uses only what is left after reduction to a plain
        // file name.
        got.emplace_back(a.FileName, fs::path(a.AttachmentPath).filename().string());
        // The parent must be exactly the message's own folder. Had "../notes.txt" been joined as
        // it stands, the parent path would end in ".." and this comparison would fail.
        EXPECT_EQ(fs::path(a.AttachmentPath).parent_path(), mailDir_ / "attachment" / row.Identifier);
        EXPECT_EQ(a.CrvUserId, 41);
    }
    // Fatal, because the lines below index the first three entries.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(std::string("übersicht.pdf"), std::string("übersicht.pdf")));
    EXPECT_EQ(got[1], std::make_pair(std::string("logo.png"), std::string("logo.png")));
    EXPECT_EQ(Attachments(id)[1].XAttachmentId, "logo@example.org");
    // The sender's name survives for display with its "../", and only the name on disk below is
    // reduced to "notes.txt".
    EXPECT_EQ(got[2].first, "../notes.txt");
    EXPECT_EQ(got[2].second, "notes.txt");
    // Compares the decoded bytes, including those above 127, so a conversion of the attachment's
    // character set or line ends would be noticed.
    EXPECT_EQ(ReadAll(Attachments(id)[0].AttachmentPath), "%PDF-1.4\n%\xc3\xa4\xc3\xbc\xc3\xb6\xc3\x9f\n");

    // Two parts reducing to one name get two files.
    const std::string twice =
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: twice\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsee files\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"a/x.txt\"\r\n\r\none\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"b\\\\x.txt\"\r\n\r\ntwo\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"..\"\r\n\r\nthree\r\n"
        "--b--\r\n";
    // The first message took uid "1"; with the same uid this one would be refused as already
    // stored.
    const int64_t second = Store(twice, "2");
    ASSERT_GT(second, 0);
    auto files = Attachments(second);
    ASSERT_EQ(files.size(), 3u);
    // The contents are compared as well as the names: if the second "x.txt" had overwritten the
    // first, both paths could still look right while one text was lost.
    EXPECT_EQ(ReadAll(files[0].AttachmentPath), "one");
    EXPECT_EQ(ReadAll(files[1].AttachmentPath), "two");
    EXPECT_EQ(ReadAll(files[2].AttachmentPath), "three");
    EXPECT_EQ(fs::path(files[0].AttachmentPath).filename(), "x.txt");
    // Both "a/x.txt" and "b\x.txt" reduce to "x.txt", since slash and backslash both count as
    // separators. The first part keeps the name, and the second gets its number before the
    // extension.
    EXPECT_EQ(fs::path(files[1].AttachmentPath).filename(), "x (2).txt");
    // Nothing usable remains of "..", so the part falls back to the same name as a part without
    // any.
    EXPECT_EQ(fs::path(files[2].AttachmentPath).filename(), "noname");
}

// A message of more parts than the parser hands on: the row is stored with
// the parts within the bound, each a file and a row, numbered by name.
TEST_F(MessageStoreTest, AMessageOfManyPartsOfOneNameKeepsThePartsWithinTheBound) {
    std::string many =
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee files\r\n";
    // Each part's content is its own index, from 0 to 4999, so the test can tell which parts were
    // kept although they all carry one name.
    for (int i = 0; i < 5000; ++i)
        many +=
            "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
            "filename=\"a.bin\"\r\n\r\n" +
            std::to_string(i) + "\r\n";
    many += "--b--\r\n";
    const int64_t id = Store(many);
    ASSERT_GT(id, 0);
    auto row = Row(id);
    EXPECT_EQ(ReadAll(row.PlainTextMessageFileName), "see files");
    auto files = Attachments(id);
    ASSERT_EQ(files.size(), mime::kMaxLeaves - 1);  // the text is one of the leaves
    EXPECT_EQ(fs::path(files[0].AttachmentPath).filename(), "a.bin");
    EXPECT_EQ(fs::path(files[1].AttachmentPath).filename(), "a (2).bin");
    // The first file has no number and the second has 2, so the last of N files has N. Its content
    // is N - 1 because the contents count from 0; with five files kept, the last would be "a
    // (5).bin" holding "4". Together the two checks show that the earliest parts are kept, in
    // order and without gaps.
    EXPECT_EQ(fs::path(files.back().AttachmentPath).filename(), "a (" + std::to_string(files.size()) + ").bin");
    EXPECT_EQ(ReadAll(files.back().AttachmentPath), std::to_string(files.size() - 1));
    // As many files as rows means that no name was used twice and that the parts past the bound
    // left nothing on disk.
    EXPECT_EQ(FilesUnder(mailDir_ / "attachment" / row.Identifier).size(), files.size());
}

TEST_F(MessageStoreTest, EncryptedMessageWaitsForDecryption) {
    auto row = Row(Store(Corpus("pgp-mime-encrypted.eml")));
    EXPECT_EQ(row.EncryptedDataFileName, (mailDir_ / "attachment" / row.Identifier / "encrypted.asc").string());
    EXPECT_NE(ReadAll(row.EncryptedDataFileName).find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
    // Stays 0 because the readable body isn't there yet; a successful DecryptEmailBody sets it to
    // 1.
    EXPECT_EQ(row.IsDownloaded, 0);
    // An encrypted message is marked as signed on arrival, before anyone can look inside. The mark
    // claims nothing about the signer; that is left to IsVerified, which is still 0.
    EXPECT_EQ(row.IsSigned, 1);
    EXPECT_EQ(row.IsVerified, 0);
    // The version part, without a name, is the one attachment entry.
    ASSERT_EQ(Attachments(row.Id).size(), 1u);
    EXPECT_EQ(Attachments(row.Id)[0].FileName, "noname");
    EXPECT_EQ(row.HasAttachments, 1);
}

// Only the message's own encrypted body makes it encrypted: a top-level
// multipart/encrypted (as this program sends it, or from other clients,
// named or not), the same as the signed part of a top-level multipart/signed.
// A ciphertext nested inside other content (someone replaying a captured
// one) stays an ordinary attachment.
TEST_F(MessageStoreTest, OnlyTheMessagesOwnEncryptedBodyMakesItEncrypted) {
    // Ends after the last header line without a blank line, so whatever a case appends continues
    // the message's headers. That is how each case chooses its own top-level Content-Type.
    const std::string head =
        "From: Carol <carol@example.org>\r\nTo: bob@example.org\r\nSubject: Shapes\r\n"
        "Date: Fri, 05 Jan 2024 12:00:00 +0000\r\nMIME-Version: 1.0\r\n";
    const std::string armour = "-----BEGIN PGP MESSAGE-----\r\n\r\nhQIMA8zLQBPWoprr\r\n-----END PGP MESSAGE-----\r\n";
    const std::string version = "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n";
    // Builds a multipart/encrypted entity starting at its Content-Type line, so the same text
    // serves as a whole message after head and as a nested part after a boundary line.
    // cipherHeaders must end with CRLF: the one added after it forms the blank line that separates
    // the headers from the armour.
    auto encrypted = [&](const std::string& boundary, const std::string& cipherHeaders) {
        return "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" + boundary +
               "\"\r\n\r\n--" + boundary + "\r\n" + version + "\r\n--" + boundary + "\r\n" + cipherHeaders + "\r\n" +
               armour + "\r\n--" + boundary + "--\r\n";
    };
    const std::string named =
        "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
        "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        // Two cases expect "noname (2)": the version part comes first and takes "noname" in the
        // message's folder, so the unnamed ciphertext gets the next free name. Having no
        // extension, it carries the number at its end.
        std::string encryptedFile;  // the stored encrypted file's name; "" when the message is not encrypted
        std::vector<std::string> attachments;
    };
    // The first four have the encrypted entity as the message's own body, directly or as the
    // signed part. The last three place ciphertext below a multipart/mixed, with the same file
    // name or type as a real encrypted body, so neither of those can be what decides.
    const Case cases[] = {
        {"this program's own form", head + encrypted("e1", named), "encrypted.asc", {"noname"}},
        {"ciphertext without a file name",
         head + encrypted("e1", "Content-Type: application/octet-stream\r\n"),
         "noname (2)",
         {"noname"}},
        {"ciphertext typed application/pgp-encrypted without a name",
         head + encrypted("e1", "Content-Type: application/pgp-encrypted\r\n"),
         "noname (2)",
         {"noname"}},
        {"inside a top-level multipart/signed",
         head +
             "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
             "boundary=\"s1\"\r\n\r\n--s1\r\n" +
             encrypted("e1", named) +
             "\r\n--s1\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n"
             "-----BEGIN PGP SIGNATURE-----\r\n\r\niQIz\r\n-----END PGP SIGNATURE-----\r\n\r\n--s1--\r\n",
         "encrypted.asc",
         {"noname"}},
        {"replayed inside a stranger's multipart/mixed",
         head +
             "Content-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n--m1\r\nContent-Type: text/plain\r\n\r\n"
             "Look at this.\r\n--m1\r\n" +
             encrypted("e1", named) + "\r\n--m1--\r\n",
         "",
         {"noname", "encrypted.asc"}},
        {"a lone encrypted.asc attachment",
         head +
             "Content-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n--m1\r\nContent-Type: text/plain\r\n\r\n"
             "Hi.\r\n--m1\r\n" +
             named + "\r\n" + armour + "\r\n--m1--\r\n",
         "",
         {"encrypted.asc"}},
        {"encrypted part as the second part of multipart/mixed",
         head +
             "Content-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n--m1\r\nContent-Type: text/plain\r\n\r\n"
             "Hi.\r\n--m1\r\nContent-Type: application/pgp-encrypted\r\n\r\n" +
             armour + "\r\n--m1--\r\n",
         "",
         {"noname"}},
    };
    int uid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = Store(c.bytes, std::to_string(++uid));
        ASSERT_GT(id, 0);
        auto row = Row(id);
        // An unencrypted row has an empty path, whose file name is "" too, so one comparison
        // serves both kinds of case.
        EXPECT_EQ(fs::path(row.EncryptedDataFileName).filename().string(), c.encryptedFile);
        if (!c.encryptedFile.empty()) {
            EXPECT_NE(ReadAll(row.EncryptedDataFileName).find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
        }
        EXPECT_EQ(row.IsDownloaded, c.encryptedFile.empty() ? 1 : 0);
        std::vector<std::string> names;
        // Takes the names on disk rather than the senders' names, so that numbering would show.
        // The ciphertext must be missing from this list when it is the body and present when it is
        // ordinary content.
        for (const auto& a : Attachments(id)) names.push_back(fs::path(a.AttachmentPath).filename().string());
        EXPECT_EQ(names, c.attachments);
    }
}

TEST_F(MessageStoreTest, OneServerMessageOneRowAlsoAfterACrash) {
    const int64_t first = Store(Corpus("multipart-attachments.eml"), "7", true);
    ASSERT_GT(first, 0);
    // Taken once the first store is complete. It is the reference for both later steps: the
    // refused duplicate and the recovery must each bring the folder back to exactly this listing.
    const auto filesAfterFirst = FilesUnder(mailDir_);
    EXPECT_EQ(Store(Corpus("multipart-attachments.eml"), "7", true), 0);  // a second run got there late
    EXPECT_EQ(Count("email"), 1);
    EXPECT_EQ(FilesUnder(mailDir_), filesAfterFirst);
    // The pushes run as tasks of their own, so they must finish before the events are read;
    // otherwise the count could miss one.
    DrainPushTasks();
    size_t pushed = 0;
    for (auto& e : Events())
        if (e["type"] == "EMAIL") {
            ++pushed;
            EXPECT_EQ(e["data"]["identifier"], Row(first).Identifier);
        }
    // Both stores asked for a notification, but only the one that made a row may send it.
    EXPECT_EQ(pushed, 1u);

    // Downloads cut off before their rows leave files and markers, no rows;
    // others cut off after their commits leave markers and rows. Markers of
    // one message (as older builds wrote them) are named by the identifier;
    // a batch's marker lists its identifiers. Recovery removes exactly the
    // files without a row, and every marker.
    auto orphanFiles = [&](const std::string& orphan) {
        // Imitates a download cut off midway: a body file and an attachment under an identifier
        // that no row has.
        fs::create_directories(mailDir_ / "attachment" / orphan);
        std::ofstream(mailDir_ / (orphan + ".text.txt")) << "x";
        std::ofstream(mailDir_ / "attachment" / orphan / "a.bin") << "x";
    };
    const std::string orphan = "00000000000000000001", inBatch = "00000000000000000002";
    orphanFiles(orphan);
    orphanFiles(inBatch);
    // A marker file needs no content when its name is the identifier. The ".incoming" folder must
    // exist already: an ofstream makes no folders, and its failure would pass unnoticed here.
    std::ofstream(mailDir_ / ".incoming" / orphan) << "";
    // This marker belongs to a message whose row was committed, so recovery may remove only the
    // marker and must leave the files.
    std::ofstream(mailDir_ / ".incoming" / Row(first).Identifier) << "";
    // The batch marker mixes an identifier without a row, one with a row, and a last line with
    // "../" before a real identifier. That last line matches no row, yet it must not cost the
    // stored message its files, which the listing below checks.
    std::ofstream(mailDir_ / ".incoming" / "00000000000000000009.batch")
        << inBatch << "\n"
        << Row(first).Identifier << "\n../" << Row(first).Identifier << "\n";
    models::RecoverInterruptedDownloads();
    EXPECT_EQ(FilesUnder(mailDir_), filesAfterFirst);
    EXPECT_TRUE(fs::is_empty(mailDir_ / ".incoming"));
}

TEST_F(MessageStoreTest, ABatchCommitsOnceAndPushesOnlyWhatItStored) {
    // Puts uid "3" into the folder beforehand, so the batch below meets a message that is already
    // stored. It is sent without a notification and must not appear among the pushes at the end.
    const int64_t earlier = Store(Corpus("multipart-attachments.eml"), "3");
    ASSERT_GT(earlier, 0);
    const auto filesBefore = FilesUnder(mailDir_);
    // One message whose insert the database refuses: the batch goes on without it.
    ASSERT_TRUE(
        framework::db::Exec("CREATE TRIGGER refuse BEFORE INSERT ON email WHEN NEW.unique_identifier = '2' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // Five messages cover the outcomes: 1 and 5 are good, 2 is refused by the trigger, 3 is a
    // duplicate and 4 has no body. The last one being good shows that the batch carries on after
    // each kind of failure.
    std::vector<models::FetchedEmail> batch(5);
    const std::vector<std::string> uids = {"1", "2", "3", "4", "5"};
    for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].Uid = uids[i];
        if (uids[i] != "4") batch[i].Body = Corpus("multipart-attachments.eml");  // 4 came without a body
    }
    // Read after the set-up statements, so the difference counts only what the batch itself
    // commits. One commit for the whole batch also means that the refused insert must not roll
    // back its neighbours.
    const uint64_t commits = framework::db::CommittedTransactions();
    const auto ids = models::StoreFetchedEmails(TheEngine(), account_, folder_, batch, true);
    EXPECT_EQ(framework::db::CommittedTransactions() - commits, 1u);
    // The result has one entry per message, in the order of the batch, with 0 where nothing was
    // stored. The caller can match ids to messages by position only because of this.
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_GT(ids[0], 0);
    EXPECT_EQ(ids[1], 0);  // refused
    EXPECT_EQ(ids[2], 0);  // stored before
    EXPECT_EQ(ids[3], 0);  // no body
    EXPECT_GT(ids[4], 0);
    // The row stored beforehand and the two good ones of the batch.
    EXPECT_EQ(Count("email"), 3);

    // Files only for the rows; every row has all of them; no marker left.
    std::vector<std::string> expected = filesBefore;
    // Adds each file whose path contains the row's identifier, which covers both the body files
    // and the attachment folder. A file left by the refused message has another identifier, so it
    // would be in the real listing but not in the expected one.
    for (int64_t id : {ids[0], ids[4]}) {
        const auto row = Row(id);
        EXPECT_TRUE(fs::exists(row.PlainTextMessageFileName));
        for (const auto& a : Attachments(id)) EXPECT_TRUE(fs::exists(a.AttachmentPath));
        for (const auto& f : FilesUnder(mailDir_))
            if (f.find(row.Identifier) != std::string::npos) expected.push_back(f);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesUnder(mailDir_), expected);
    EXPECT_TRUE(fs::is_empty(mailDir_ / ".incoming"));

    DrainPushTasks();
    std::vector<std::string> pushed;
    for (auto& e : Events())
        if (e["type"] == "EMAIL") pushed.push_back(e["data"]["identifier"]);
    // Both lists are sorted because the test fixes which messages are pushed, not in which order.
    std::sort(pushed.begin(), pushed.end());
    std::vector<std::string> stored = {Row(ids[0]).Identifier, Row(ids[4]).Identifier};
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(pushed, stored);
}

TEST_F(MessageStoreTest, VerificationCodeCountsOnlyToThePrimaryAddressAndOncePerCode) {
    CORVANE_REQUIRE_PEER(testing_support::CloudStandin::Available(), "the cloud stand-in");
    testing_support::CloudStandin cloud;
    ASSERT_TRUE(cloud.Ready());
    auto seeded = cloud.Seed(
        {{"accounts", nlohmann::json::array(
                          {{{"email", "bob@example.org"}, {"verified", false}, {"verification_code", "654321"}}})}});
    models::OauthAccessToken session;
    // The session must carry the token of the seeded account, and it belongs to user 41, the owner
    // of the mailbox. It is set before the first store because the code is handled while a message
    // is being stored.
    session.ServerToken = seeded["accounts"][0]["access_token"].get<std::string>();
    session.ResourceOwnerId = 41;
    models::CurrentAccessToken::Set(session);
    cloud.Reset();
    auto mail = [](const std::string& to, const std::string& code) {
        return "From: Service <noreply@example.com>\r\nTo: " + to + "\r\nSubject: verify\r\nX-CRV-Verify: " + code +
               "\r\nContent-Type: text/plain\r\n\r\nYour code.\r\n";
    };
    // Counts the requests on each call, so the numbers expected below are running totals: 0, 1, 1,
    // 2, 2. A step that must not call the service is one that leaves the total as it was.
    auto verifyCalls = [&] {
        size_t n = 0;
        for (const auto& r : cloud.Requests()) n += r["path"] == "/account/verify";
        return n;
    };
    auto isCrvUser = [] { return models::GetCrvUserByCrvId(41)->IsCrvUser; };

    // The message itself is stored like any other; only its code is ignored, as it was sent to
    // another address than the user's own.
    EXPECT_GT(Store(mail("someone@example.net", "999999"), "1"), 0);  // any sender, any recipient
    EXPECT_EQ(verifyCalls(), 0u);
    // The address matches although it stands beside a display name and in capitals. The service is
    // asked and refuses, so the user stays unverified.
    EXPECT_GT(Store(mail("Bob <BOB@example.org>", "111111"), "2"), 0);  // a wrong code: refused
    EXPECT_EQ(verifyCalls(), 1u);
    EXPECT_EQ(isCrvUser(), 0);
    // A code that was tried once isn't sent again, even from a new message, so repeated mail can't
    // cause repeated calls.
    EXPECT_GT(Store(mail("bob@example.org", "111111"), "3"), 0);  // the same code again: no call
    EXPECT_EQ(verifyCalls(), 1u);
    // A different code is still tried after the earlier refusal, and this one matches the seeded
    // account.
    EXPECT_GT(Store(mail("bob@example.org", "654321"), "4"), 0);
    EXPECT_EQ(verifyCalls(), 2u);
    EXPECT_EQ(isCrvUser(), 1);
    EXPECT_GT(Store(mail("bob@example.org", "777777"), "5"), 0);  // verified already: no call
    EXPECT_EQ(verifyCalls(), 2u);
    // The session outlives this test unless it is cleared. The steps since it was set use only
    // non-fatal checks, so a failed one still gets here; an ASSERT among them would return early
    // and leave the session set.
    models::CurrentAccessToken::Clear();
}

// Signed mail made by GnuPG with Alice's key, checked by the real tool.
class SignedMessageTest : public MessageStoreTest {
protected:
    // UseRealTool must come before the import, so that the key goes into the ring the later checks
    // use. Alice and Mallory each get an account because a sender is known only by address, and
    // the account row ties that address to a user.
    void SetUp() override {
        MessageStoreTest::SetUp();
        CORVANE_REQUIRE_PEER(fs::exists(users_test::ToolPath()), "the OpenPGP tool (CORVANE_BIN_DIR)");
        UseRealTool();
        auto imported = netpgp::ImportPrivateKey(
            TheEngine().Tool(), "fixture-passphrase",
            (fs::path(CORVANE_SOURCE_DIR) / "tests/support/keys/alice-4096-secret.asc").string());
        ASSERT_TRUE(imported) << imported.error().text;
        AddUser(77, "Alice", "Fixture", "alice@example.org");
        AddUser(78, "Mallory", "Other", "mallory@example.org");
        for (auto [crvId, address] :
             {std::pair<int64_t, const char*>{77, "alice@example.org"}, {78, "mallory@example.org"}}) {
            models::EmailAccount a;
            a.EmailAccountEmail = address;
            a.EmailAccountCrvUserId = crvId;
            ASSERT_TRUE(models::AddEmailAccount(a));
        }
        // The imported key's id goes first because the signing test takes it with front(). The ids
        // from the public key list follow, and GiveKeysTo stores them all for the chosen user.
        keyIds_ = {imported->KeyId};
        for (const auto& key : netpgp::PublicKeysList(TheEngine().Tool()).Items) keyIds_.push_back(key.SecretKey);
    }
    // Only adds rows: giving the keys to a second user leaves the first one's rows in place. After
    // a call for 78 and then 77, both users hold the same key ids.
    void GiveKeysTo(int64_t crvId) {
        for (const auto& keyId : keyIds_) {
            models::PgpKey k;
            k.PgpKeyCrvUserId = crvId;
            k.KeyId = keyId;
            k.KeyType = "public";
            k.Purpose = "email";
            ASSERT_TRUE(models::AddPgpKey(k));
        }
    }
    std::vector<std::string> keyIds_;
};

TEST_F(SignedMessageTest, VerifiedOverTheSignedPartOnlyForTheSendersKey) {
    // With this the signature itself can be checked, and the mail from Alice must still stay
    // unverified because the key belongs to another user.
    GiveKeysTo(78);  // the key is known, but as Mallory's
    int uid = 0;
    for (const char* file : {"signed-qp.eml", "signed-attachment.eml"}) {
        SCOPED_TRACE(file);
        auto row = Row(Store(Corpus(file), std::to_string(++uid)));
        EXPECT_EQ(row.IsSigned, 1);
        EXPECT_EQ(row.IsVerified, 0);
        EXPECT_NE(ReadAll(row.SignatureDataFileName).find("-----BEGIN PGP SIGNATURE-----"), std::string::npos);
    }
    GiveKeysTo(77);
    // The same files are stored again under new uids, since the old ones would be refused as
    // duplicates. Nothing but the owner of the key has changed, so the new verdict can only come
    // from that.
    for (const char* file : {"signed-qp.eml", "signed-attachment.eml"}) {
        SCOPED_TRACE(file);
        auto row = Row(Store(Corpus(file), std::to_string(++uid)));
        EXPECT_EQ(row.IsSigned, 1);
        EXPECT_EQ(row.IsVerified, 1);
    }
    // Uses the uid as a row id, which holds because every store so far made a row in a fresh
    // database: the fourth message, "signed-attachment.eml", has uid "4" and id 4.
    auto withAttachment = Row(uid);
    // The detached signature is kept in its own column and doesn't count as an attachment, so only
    // the data file is listed.
    ASSERT_EQ(Attachments(withAttachment.Id).size(), 1u);
    EXPECT_EQ(Attachments(withAttachment.Id)[0].FileName, "data.bin");
}

// This program signs the plain text of the mail it sends, not the MIME bytes
// of a part. Such a signature verifies over the trimmed text in the form this
// program sends, which then keeps only that text as its content: the HTML
// alternative beside it is not signed. With an attachment the form shows
// more than its signature covers: signed, never verified, all parts kept.
// A multipart/signed is checked over its first part's exact bytes only, so a
// signature over its text does not count.
TEST_F(SignedMessageTest, SignedAsThisProgramSignsVerifiedOverTheTextOnlyForTheSendersKeyAndShownAsThatText) {
    const std::string html = "<p>Hello Bob,</p><p>the figures are attached.</p>";
    // Derived by the program's own conversion, so the text that is signed and the text that is
    // sent are the same string.
    const std::string text = lib::HtmlToText(html);
    auto signature = smtp::SignMessage(TheEngine().Tool(), text, keyIds_.front(), "fixture-passphrase");
    ASSERT_TRUE(signature) << signature.error().text;
    const fs::path signatureFile = home_.path() / "signature.asc";
    std::ofstream(signatureFile, std::ios::binary) << *signature;

    smtp::Message sent;
    sent.From = {"Alice", "alice@example.org"};
    sent.To = {"bob@example.org"};
    sent.Subject = "Figures";
    sent.Body = html;
    // Encoded only for transport. The receiver has to decode it first, because the signature was
    // made over the plain text and not over these bytes.
    sent.TextBody = smtp::QuotedPrintableEncode(text);
    sent.BodyContentType = "text/html";
    ASSERT_TRUE(sent.Attach(signatureFile.string(), "signature.asc"));

    // Turns each bare LF into CRLF, the line end used in mail. The step of 2 passes the inserted
    // CR and its LF; a smaller one would find the same LF again and never end. For "a\nb" the LF
    // is found at 1, the string becomes "a\r\nb" and the search goes on at 3.
    std::string crlfText = text;
    for (size_t at = 0; (at = crlfText.find('\n', at)) != std::string::npos; at += 2) crlfText.insert(at, "\r");
    // Kept as a separate string because it is used twice: inside the message below, and alone as
    // the exact bytes for the direct signature check.
    const std::string signedPart = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + crlfText + "\r\n";
    const std::string multipartSigned =
        "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Figures\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
        "boundary=\"s1\"\r\n\r\n--s1\r\n" +
        signedPart + "--s1\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" + *signature +
        "\r\n--s1--\r\n";

    // The signature covers the text alone: an attachment beside it is content
    // that no signature covers.
    smtp::Message withAttachment = sent;
    // A copy of the finished message, so the text and signature are identical and the added part
    // alone must account for the different verdict.
    withAttachment.AttachBuffer("invoice.html", "<form action=\"https://elsewhere.example/\"></form>", false);
    smtp::Message inCapitals = sent;
    inCapitals.From.Address = "ALICE@Example.ORG";

    struct Case {
        const char* name;
        std::string bytes;
        // Applies to the second round only. In the first round, where the key is Mallory's, every
        // case must come out unverified.
        int64_t verified;  // with the sender's key stored
        std::vector<std::string> attachments = {};
    };
    // The messages are turned into bytes once, here, so both rounds store exactly the same input
    // and differ only in who owns the key.
    const Case cases[] = {
        {"the form this program sends", sent.Bytes(framework::SystemClock()), 1},
        {"multipart/signed over the text, not the part's bytes", multipartSigned, 0},
        {"the form this program sends, with an attachment",
         withAttachment.Bytes(framework::SystemClock()),
         0,
         {"invoice.html"}},
        {"the form this program sends, the sender's address in capitals", inCapitals.Bytes(framework::SystemClock()),
         1},
    };
    GiveKeysTo(78);  // the key is known, but as Mallory's
    int uid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = Row(Store(c.bytes, std::to_string(++uid)));
        EXPECT_EQ(row.IsSigned, 1);
        EXPECT_EQ(row.IsVerified, 0);
        // Of the cases that will verify later, this proves that the HTML was there to begin with,
        // so its absence in the second round is an effect of the verdict.
        if (c.verified) {
            EXPECT_FALSE(row.HtmlMessageFileName.empty());  // unverified, this form keeps its HTML
        }
    }
    // Adds Alice's rows to Mallory's. The direct check that follows needs them: without her key it
    // would fail for the wrong reason and say nothing about the bytes.
    GiveKeysTo(77);
    // The exact bytes of the signed part are not what was signed.
    EXPECT_FALSE(models::VerifySignedBytes(TheEngine().Tool(), signedPart, *signature, "alice@example.org"));
    // The uid counter runs on from the first round, so these become rows 5 to 8 and not duplicates
    // of 1 to 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = Row(Store(c.bytes, std::to_string(++uid)));
        EXPECT_EQ(row.IsSigned, 1);
        EXPECT_EQ(row.IsVerified, c.verified);
        // The signature is kept byte for byte whatever the verdict, including for the message that
        // doesn't verify.
        EXPECT_EQ(ReadAll(row.SignatureDataFileName), *signature);
        std::vector<std::string> listed;
        for (const auto& a : Attachments(row.Id)) listed.push_back(a.FileName);
        // The signature file was attached like any other part, yet it must not be listed; only
        // "invoice.html" counts.
        EXPECT_EQ(listed, c.attachments);
        EXPECT_EQ(row.HasAttachments, c.attachments.empty() ? 0 : 1);
        // Unverified, the form keeps its HTML beside the attachment.
        if (!c.attachments.empty()) {
            EXPECT_FALSE(row.HtmlMessageFileName.empty());
        }
        if (c.verified) {
            // Only the signed text, exactly as it was checked, is the content.
            EXPECT_EQ(row.HtmlMessageFileName, "");
            // Removes the line ends at the end only and keeps those inside: "a\r\nb\r\n" has its
            // last other character at 3, so four characters remain, "a\r\nb".
            EXPECT_EQ(ReadAll(row.PlainTextMessageFileName), crlfText.substr(0, crlfText.find_last_not_of("\r\n") + 1));
        }
    }
}

}  // namespace
