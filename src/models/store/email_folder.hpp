#pragma once
// One server folder (IMAP mailbox) of a mail account (table "folder"). The
// request queues carry these records; the folder synchronisation owns and
// stores them. The record's JSON form is what the browser receives in the
// folder events and answers.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

struct EmailFolder {
    int64_t Id = 0;
    std::string Name;        // display name
    std::string FullName;    // the server's mailbox name, blanks trimmed
    std::string Identifier;  // lower-case hex MD5 of FullName; not unique across accounts
    int64_t Visible = 0;
    int64_t Restricted = 0;
    int64_t FolderEmailAccountId = 0;  // local Id of the owning EmailAccount
    int64_t EmailAccountServerId = 0;  // the owning account's cloud id
    int64_t ParentId = 0;
    std::string ParentName;
    int64_t FolderLevel = 0;
    int64_t LastUid = 0;    // unsigned 32-bit range
    int64_t MailCount = 0;  // unsigned 32-bit range
    int64_t Unseen = 0;     // unsigned 32-bit range
    int64_t Type = 0;
    std::string Extra;      // the server's LIST attributes as a JSON array of strings
    int64_t CrvUserId = 0;  // owner's cloud user id

    static const framework::orm::Schema<EmailFolder>& Meta();
    static std::string TableName();
};

// The JSON form: every field under its snake-case key, zero values included.
void to_json(nlohmann::ordered_json& out, const EmailFolder& folder);
void to_json(nlohmann::json& out, const EmailFolder& folder);

// AddEmailFolder, GetEmailFolderById, GetAllEmailFolder, GetAllEmailFolderTotal,
// UpdateEmailFolderById, DeleteEmailFolder.
ORM_DATA_ACCESS(EmailFolder)

// The rows of that account and user, only those with that Identifier when it
// is not empty, in the table's order. Empty on failure.
std::vector<EmailFolder> GetAllEmailFolders(int64_t crvUserId, int64_t emailAccountId, const std::string& identifier);
// The account's folders whose full name is "inbox" in any letter case (any
// user). Empty on failure.
std::vector<EmailFolder> GetEmailInboxFolders(int64_t emailAccountId);
// The folders the IDLE watcher watches: the account's inbox folders.
std::vector<EmailFolder> GetImapIdleFolders(int64_t emailAccountId);

}  // namespace models
