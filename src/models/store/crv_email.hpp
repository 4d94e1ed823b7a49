#pragma once
// Stored messages (table "email"): one row per message and folder, its body
// files and attachment folder under "crv_mail_dir" (see message_files.hpp),
// and the upkeep that keeps the rows level with the server.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/db.hpp"
#include "framework/error.hpp"
#include "framework/orm.hpp"
#include "websocket_service/hub.hpp"

namespace models {

struct CrvEmail {
    int64_t Id = 0;
    std::string Identifier;        // 20-character local id; stem of the message's files
    std::string UniqueIdentifier;  // server UID in its folder, decimal text
    std::string FromEmailAddress;
    std::string FromPersonalString;
    int64_t FolderId = 0;
    int64_t EmailAccountId = 0;
    int64_t FromUserId = 0;
    int64_t TimeSent = 0;  // Unix seconds
    std::string ContentType;
    int64_t IsRead = 0;
    int64_t IsFlagged = 0;
    int64_t IsDeleted = 0;
    int64_t IsDraft = 0;
    int64_t IsDownloaded = 0;
    int64_t HasAttachments = 0;
    std::string PlainTextMessageFileName;  // full paths, "" when there is no such file
    std::string HtmlMessageFileName;
    std::string EncryptedDataFileName;  // set exactly when the message is encrypted
    std::string ToEmailAddress;
    std::string Subject;
    std::string SignatureDataFileName;
    std::string DataToVerifyFileName;
    std::string VersionHeader;
    std::string CrvVerificationCode;
    int64_t IsVerified = 0;
    int64_t IsSigned = 0;
    int64_t CrvUserId = 0;  // owner's cloud user id
    std::string MessageId;

    static const framework::orm::Schema<CrvEmail>& Meta();
    static std::string TableName();
};

// The JSON form of the record: "id", then every other field under its field
// name ("Identifier", "UniqueIdentifier", ...). No field holds a secret.
//
// AddCrvEmail, GetCrvEmailById, GetAllCrvEmail (six arguments),
// GetAllCrvEmailTotal, UpdateCrvEmailById, DeleteCrvEmail. DeleteCrvEmail
// touches only the row; RemoveStoredCrvEmail and DeleteSingleCrvEmail remove a
// message with its files and dependent rows.
ORM_DATA_ACCESS(CrvEmail)

// Filters whose values may be numbers or texts; keys as in the generated list
// ("." read as "__", field name and lookup).
using CrvEmailQuery = std::map<std::string, framework::db::Value>;

// An extra condition group of the message list: a row matches when it matches
// every pair of at least one alternative (the text search: subject contains,
// or sender name or address starts with). No alternative: no constraint.
struct CrvEmailCondition {
    std::vector<framework::orm::QueryMap> AnyOf;
};

// The list with the extra condition joined to the filters by AND. Records in
// their JSON form, or with fields objects keyed by the field names.
framework::Result<std::vector<framework::orm::Json>> GetAllCrvEmail(const CrvEmailQuery& query,
                                                                    const std::vector<std::string>& fields,
                                                                    const std::vector<std::string>& sortby,
                                                                    const std::vector<std::string>& order,
                                                                    int64_t offset, int64_t limit,
                                                                    const std::optional<CrvEmailCondition>& condition);
// The same list as records.
framework::Result<std::vector<CrvEmail>> GetAllCrvEmailRecords(const CrvEmailQuery& query,
                                                               const std::vector<std::string>& sortby,
                                                               const std::vector<std::string>& order, int64_t offset,
                                                               int64_t limit,
                                                               const std::optional<CrvEmailCondition>& condition);

// The row with that Identifier.
framework::Result<CrvEmail> GetCrvEmailByIdentifier(const std::string& identifier);
// The row of one server message: that account, UID text and folder.
framework::Result<CrvEmail> GetCrvEmailByUquieuId(int64_t emailAccountId, const std::string& uid, int64_t folderId);

// ---- Upkeep for synchronisation ---------------------------------------------

// Every row of that folder and owner, in the database's order; empty on failure.
std::vector<CrvEmail> GetFolderEmails(int64_t crvUserId, int64_t folderId);

// Sets IsRead and IsFlagged of every row of that server message (account,
// folder, owner, UniqueIdentifier = uid in decimal) in one update; once the
// update is stored, pushes one "EMAIL_UPDATE" per row whose state changed.
// A failed update is logged and pushes nothing.
void UpdateCrvEmailFlags(websocket_service::Hub& hub, int64_t emailAccountId, int64_t folderId, int64_t crvUserId,
                         int64_t isRead, int64_t isFlagged, uint32_t uid);

// Removes one stored message without telling the browser: its body files and
// encrypted data, its attachment folder with everything in it, its recipient
// and attachment rows, and its row. File failures are ignored; returns the
// error of the row's deletion.
framework::Status RemoveStoredCrvEmail(const CrvEmail& email);

// RemoveStoredCrvEmail from the record as given (not read again), the warning
// "Deleted email" with id, UID and subject, then the push "EMAIL_REMOVE" with
// the identifier. Never fails.
void DeleteSingleCrvEmail(websocket_service::Hub& hub, const CrvEmail& email);
// DeleteSingleCrvEmail for each record, in order.
void DeleteCrvEmails(websocket_service::Hub& hub, const std::vector<CrvEmail>& emails);

}  // namespace models
