/*
 * Checks the stored mail folders: lookups by user, account and identifier, the inbox search, and a
 * full round of add, update, read, list, JSON conversion and delete. Each test fills the table
 * through the fixture's Add helper and compares results by full name, using Names, or by Id.
 */
#include "models/store/email_folder.hpp"

#include <gtest/gtest.h>

#include "models/store_fixture.hpp"

namespace {

using models::EmailFolder;

class EmailFolderTest : public store_test::StoreTest {
protected:
    // Name starts out equal to FullName, and the insert fills in f.Id, which the returned copy
    // carries to later updates and deletes.
    EmailFolder Add(int64_t owner, int64_t account, const std::string& fullName, const std::string& identifier) {
        EmailFolder f;
        f.Name = fullName;
        f.FullName = fullName;
        f.Identifier = identifier;
        f.FolderEmailAccountId = account;
        f.CrvUserId = owner;
        f.Visible = 1;
        // In this raw string the two backslashes are a JSON escape, so the stored array holds one
        // flag with a single backslash.
        f.Extra = R"(["\\HasNoChildren"])";
        auto id = models::AddEmailFolder(f);
        EXPECT_TRUE(id) << id.error().text;
        return f;
    }
    static std::vector<std::string> Names(const std::vector<EmailFolder>& folders) {
        std::vector<std::string> out;
        for (const auto& f : folders) out.push_back(f.FullName);
        return out;
    }
};

TEST_F(EmailFolderTest, LookupsByAccountUserIdentifierAndInbox) {
    // The rows are near misses for each other: the same identifier in accounts 1 and 2, INBOX in
    // several cases, and INBOX as parent or last part of a path.
    Add(7, 1, "INBOX", "inbox-md5");
    Add(7, 1, "Inbox", "inbox2-md5");
    Add(7, 1, "INBOX/Sub", "sub-md5");
    Add(7, 1, "Archive/INBOX", "arch-md5");
    Add(7, 1, "Sent", "sent-md5");
    Add(7, 2, "inbox", "inbox-md5");
    Add(8, 1, "Other", "other-md5");

    // Both the user and the account must match, and the result follows insertion order. An empty
    // identifier means no identifier filter.
    EXPECT_EQ(Names(models::GetAllEmailFolders(7, 1, "")),
              (std::vector<std::string>{"INBOX", "Inbox", "INBOX/Sub", "Archive/INBOX", "Sent"}));
    EXPECT_EQ(Names(models::GetAllEmailFolders(7, 1, "sent-md5")), std::vector<std::string>{"Sent"});
    EXPECT_TRUE(models::GetAllEmailFolders(7, 1, "unknown").empty());
    EXPECT_TRUE(models::GetAllEmailFolders(9, 1, "").empty());  // another user's id

    // The inbox in any case; not a sub-folder of it nor a folder named INBOX elsewhere.
    EXPECT_EQ(Names(models::GetEmailInboxFolders(1)), (std::vector<std::string>{"INBOX", "Inbox"}));
    EXPECT_EQ(Names(models::GetImapIdleFolders(2)), std::vector<std::string>{"inbox"});
    EXPECT_TRUE(models::GetEmailInboxFolders(3).empty());
}

TEST_F(EmailFolderTest, GeneratedSetAndJsonForm) {
    auto f = Add(7, 1, "Work", "work-md5");
    // Such a count needs the 64-bit field; squeezed into a signed 32-bit integer it would read
    // back as -1.
    f.MailCount = 4294967295;  // the largest unsigned 32-bit count
    f.Unseen = 12;
    // Name changes while FullName stays "Work", so the two are stored separately.
    f.Name = "Job";
    ASSERT_TRUE(models::UpdateEmailFolderById(f));
    auto read = models::GetEmailFolderById(f.Id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->MailCount, 4294967295);
    auto listed =
        models::GetAllEmailFolder({{"FolderEmailAccountId", "1"}, {"Identifier", "work-md5"}}, {}, {}, {}, 0, -1);
    ASSERT_EQ(listed->size(), 1u);

    nlohmann::ordered_json json = *read;
    EXPECT_EQ(
        store_test::Keys(json),
        (std::vector<std::string>{"id", "name", "full_name", "identifier", "visible", "restricted",
                                  "folder_email_account_id", "email_account_server_id", "parent_id", "parent_name",
                                  "folder_level", "last_uid", "mail_count", "unseen", "type", "extra", "crv_user_id"}));
    EXPECT_EQ(json["parent_id"], 0);  // zero values are serialised
    EXPECT_EQ(json["name"], "Job");
    // A listing without a field list must give the same keys and values as the model's own JSON
    // form; the conversion brings both sides to one type.
    EXPECT_EQ((*listed)[0], framework::orm::Json(json));

    ASSERT_TRUE(models::DeleteEmailFolder(f.Id));
    EXPECT_EQ(models::GetEmailFolderById(f.Id).error().text, "<QuerySeter> no row found");
}

}  // namespace
