/*
 * Describes the table "folder" and finds its rows by user, account, identifier or inbox name. The
 * lookups are written as SQL and their rows become EmailFolder records, so the column names in the
 * SQL must agree with those in Meta(). A failed lookup gives an empty list, which a caller cannot
 * tell from an account without folders.
 */
#include "models/store/email_folder.hpp"

namespace models {

namespace orm = framework::orm;

const orm::Schema<EmailFolder>& EmailFolder::Meta() {
    using T = EmailFolder;
    // The JSON keys (second text of each field) also shape the output of to_json, so renaming one
    // changes what the browser receives.
    static const orm::Schema<T> schema{
        "folder",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, Name, "name", "name", orm::Size(128)),
            ORM_FIELD(T, FullName, "full_name", "full_name", orm::Size(128)),
            ORM_FIELD(T, Identifier, "identifier", "identifier", orm::Size(128)),
            ORM_FIELD(T, Visible, "visible", "visible"),
            ORM_FIELD(T, Restricted, "restricted", "restricted"),
            ORM_FIELD(T, FolderEmailAccountId, "folder_email_account_id", "folder_email_account_id", orm::Index),
            ORM_FIELD(T, EmailAccountServerId, "email_account_server_id", "email_account_server_id"),
            ORM_FIELD(T, ParentId, "parent_id", "parent_id"),
            ORM_FIELD(T, ParentName, "parent_name", "parent_name", orm::Size(128)),
            ORM_FIELD(T, FolderLevel, "folder_level", "folder_level"),
            ORM_FIELD(T, LastUid, "last_uid", "last_uid"),
            ORM_FIELD(T, MailCount, "mail_count", "mail_count"),
            ORM_FIELD(T, Unseen, "unseen", "unseen"),
            ORM_FIELD(T, Type, "type", "type"),
            ORM_FIELD(T, Extra, "extra", "extra", orm::Size(128)),
            ORM_FIELD(T, CrvUserId, "crv_user_id", "crv_user_id", orm::Index),
        },
    };
    return schema;
}

std::string EmailFolder::TableName() { return Meta().Info().table; }

void to_json(nlohmann::ordered_json& out, const EmailFolder& folder) { out = orm::ToJson(folder); }
void to_json(nlohmann::json& out, const EmailFolder& folder) { out = orm::ToJson(folder); }

std::vector<EmailFolder> GetAllEmailFolders(int64_t crvUserId, int64_t emailAccountId, const std::string& identifier) {
    std::string sql = "SELECT * FROM folder WHERE crv_user_id = ? AND folder_email_account_id = ?";
    // Values are bound by position, user id first and account id second. Both are int64_t, so a
    // swap would compile and select the wrong rows.
    framework::db::Params params{crvUserId, emailAccountId};
    if (!identifier.empty()) {
        // Condition and value are added together to keep placeholders and parameters equal in
        // number: two of each without an identifier, three with one.
        sql += " AND identifier = ?";
        params.emplace_back(identifier);
    }
    auto rows = orm::QueryRecords<EmailFolder>(sql, params);
    return rows ? std::move(*rows) : std::vector<EmailFolder>{};
}

std::vector<EmailFolder> GetEmailInboxFolders(int64_t emailAccountId) {
    // The whole name is compared after lowering, so "INBOX" and "Inbox" match but "INBOX.Sent"
    // does not.
    auto rows = orm::QueryRecords<EmailFolder>(
        "SELECT * FROM folder WHERE folder_email_account_id = ? AND LOWER(full_name) = ?", {emailAccountId, "inbox"});
    return rows ? std::move(*rows) : std::vector<EmailFolder>{};
}

std::vector<EmailFolder> GetImapIdleFolders(int64_t emailAccountId) { return GetEmailInboxFolders(emailAccountId); }

}  // namespace models
