/*
 * Maps the email table to records, builds the message list queries and handles flag changes and
 * deletions. List calls share one planner, which turns filters, alternatives, sort keys and paging
 * into SQL with bound values; its plan then runs as full records or as a projection of chosen
 * columns. Single lookups share a helper that asks for one row. Flag changes and deletions work on
 * the store first and push to the browser through the hub afterwards.
 */
#include "models/store/crv_email.hpp"

#include <filesystem>

#include "framework/log.hpp"
#include "models/store/message_files.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;
namespace db = framework::db;
namespace fs = std::filesystem;

const orm::Schema<CrvEmail>& CrvEmail::Meta() {
    using T = CrvEmail;
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid. An entry gives the member, its column, its JSON name and its options; a changed
    // column string no longer matches databases that already hold the table.
    static const orm::Schema<T> schema{
        "email",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, Identifier, "identifier", "Identifier", orm::Size(128) | orm::Index),
            ORM_FIELD(T, UniqueIdentifier, "unique_identifier", "UniqueIdentifier", orm::Size(128)),
            ORM_FIELD(T, FromEmailAddress, "from_email_address", "FromEmailAddress", orm::Size(128)),
            ORM_FIELD(T, FromPersonalString, "from_personal_string", "FromPersonalString", orm::Size(128)),
            ORM_FIELD(T, FolderId, "folder_id", "FolderId"),
            ORM_FIELD(T, EmailAccountId, "email_account_id", "EmailAccountId"),
            ORM_FIELD(T, FromUserId, "from_user_id", "FromUserId"),
            ORM_FIELD(T, TimeSent, "time_sent", "TimeSent"),
            ORM_FIELD(T, ContentType, "content_type", "ContentType", orm::Size(128)),
            ORM_FIELD(T, IsRead, "is_read", "IsRead"),
            ORM_FIELD(T, IsFlagged, "is_flagged", "IsFlagged"),
            ORM_FIELD(T, IsDeleted, "is_deleted", "IsDeleted"),
            ORM_FIELD(T, IsDraft, "is_draft", "IsDraft"),
            ORM_FIELD(T, IsDownloaded, "is_downloaded", "IsDownloaded"),
            ORM_FIELD(T, HasAttachments, "has_attachments", "HasAttachments"),
            ORM_FIELD(T, PlainTextMessageFileName, "plain_text_message_file_name", "PlainTextMessageFileName",
                      orm::Size(128)),
            ORM_FIELD(T, HtmlMessageFileName, "html_message_file_name", "HtmlMessageFileName", orm::Size(128)),
            ORM_FIELD(T, EncryptedDataFileName, "encrypted_data_file_name", "EncryptedDataFileName", orm::Size(128)),
            ORM_FIELD(T, ToEmailAddress, "to_email_address", "ToEmailAddress", orm::Size(128)),
            ORM_FIELD(T, Subject, "subject", "Subject", orm::Size(128)),
            ORM_FIELD(T, SignatureDataFileName, "signature_data_file_name", "SignatureDataFileName", orm::Size(128)),
            ORM_FIELD(T, DataToVerifyFileName, "data_to_verify_file_name", "DataToVerifyFileName", orm::Size(128)),
            ORM_FIELD(T, VersionHeader, "version_header", "VersionHeader", orm::Size(128)),
            ORM_FIELD(T, CrvVerificationCode, "crv_verification_code", "CrvVerificationCode", orm::Size(128)),
            ORM_FIELD(T, IsVerified, "is_verified", "IsVerified"),
            ORM_FIELD(T, IsSigned, "is_signed", "IsSigned"),
            ORM_FIELD(T, CrvUserId, "crv_user_id", "CrvUserId"),
            ORM_FIELD(T, MessageId, "message_id", "MessageId", orm::Size(128)),
        },
        {
            // A folder's page, newest first; the folder's rows of one owner.
            {"FolderId", "CrvUserId", "TimeSent"},
            // One server message: (account, UID, folder).
            {"EmailAccountId", "UniqueIdentifier", "FolderId"},
            // Unread groups of an account: (time sent, sender) among its unread
            // rows addressed to it, read from the index alone.
            {"EmailAccountId", "IsRead", "ToEmailAddress", "TimeSent", "FromEmailAddress"},
        },
    };
    return schema;
}

std::string CrvEmail::TableName() { return Meta().Info().table; }

// ---- List with an extra condition -------------------------------------------

namespace {

// Values are bound in the order their placeholders appear in the text: filters, alternatives,
// limit, offset. A new clause with a placeholder has to add its value at the matching point. An
// unknown field or a refused filter or sort key ends the planning with an error before a query
// runs.
framework::Result<orm::detail::Plan> PlanCrvEmailList(const CrvEmailQuery& query,
                                                      const std::vector<std::string>& fields,
                                                      const std::vector<std::string>& sortby,
                                                      const std::vector<std::string>& order, int64_t offset,
                                                      int64_t limit,
                                                      const std::optional<CrvEmailCondition>& condition) {
    const auto& info = CrvEmail::Meta().Info();
    orm::detail::Plan plan;
    if (fields.empty()) {
        plan.sql = info.selectAll;
        for (const auto& f : info.fields) plan.columns.push_back(&f);
    } else {
        std::string columns;
        for (const auto& name : fields) {
            const orm::FieldInfo* f = info.Find(name);
            if (!f) return framework::Fail("Error: unknown field '" + name + "'");
            // The name written here is the schema's column, not the caller's text. Asking for
            // Subject and TimeSent builds "subject", "time_sent", and plan.columns and plan.keys
            // grow in the same order, so a result column can be matched to its key by position.
            columns += (columns.empty() ? "\"" : ", \"") + f->column + "\"";
            plan.columns.push_back(f);
            plan.keys.push_back(name);
        }
        plan.sql = "SELECT " + columns + " FROM \"" + info.table + "\"";
    }

    orm::QueryMap texts;
    for (const auto& [key, value] : query) texts[key] = value.AsText();
    auto filters = orm::detail::Conditions(info, texts, plan.params);
    if (!filters) return framework::Fail(filters.error());
    std::vector<std::string> parts;
    if (!filters->empty()) parts.push_back(*filters);
    if (condition) {
        std::string group;
        for (const auto& alternative : condition->AnyOf) {
            auto c = orm::detail::Conditions(info, alternative, plan.params);
            if (!c) return framework::Fail(c.error());
            // Alternatives are joined by OR: two of them give (c1) OR (c2). An alternative with no
            // pairs becomes 1, which is true for every row, so the group then filters nothing out.
            group += (group.empty() ? "(" : " OR (") + (c->empty() ? std::string("1") : *c) + ")";
        }
        // A condition without alternatives adds nothing.
        if (!group.empty()) parts.push_back("(" + group + ")");
    }
    // The first part follows WHERE, later ones AND. The outer parentheses around the group matter
    // here, because AND binds tighter than OR: f AND a OR b would let rows matching b past the
    // filters.
    for (size_t i = 0; i < parts.size(); ++i) plan.sql += (i ? " AND " : " WHERE ") + parts[i];

    auto orderBy = orm::detail::OrderClause(info, sortby, order);
    if (!orderBy) return framework::Fail(orderBy.error());
    plan.sql += *orderBy;
    plan.sql += " LIMIT ? OFFSET ?";
    // A limit of 0 means a default page of 1000 rows, a negative one becomes -1, which SQLite
    // reads as no limit, and 25 stays 25.
    plan.params.emplace_back(limit == 0 ? 1000 : (limit < 0 ? -1 : limit));
    plan.params.emplace_back(offset < 0 ? 0 : offset);
    return plan;
}

// Turns an empty result into a not-found error, while a failed query passes on its own error. No
// sort key is given: when several rows match, this code does not settle which one is returned.
framework::Result<CrvEmail> FirstCrvEmail(orm::QueryMap query) {
    orm::ListArgs args;
    args.query = std::move(query);
    args.limit = 1;
    auto rows = orm::List<CrvEmail>(args);
    if (!rows) return framework::Fail(rows.error());
    if (rows->empty()) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return std::move(rows->front());
}

}  // namespace

framework::Result<std::vector<orm::Json>> GetAllCrvEmail(const CrvEmailQuery& query,
                                                         const std::vector<std::string>& fields,
                                                         const std::vector<std::string>& sortby,
                                                         const std::vector<std::string>& order, int64_t offset,
                                                         int64_t limit,
                                                         const std::optional<CrvEmailCondition>& condition) {
    auto plan = PlanCrvEmailList(query, fields, sortby, order, offset, limit, condition);
    if (!plan) return framework::Fail(plan.error());
    if (!fields.empty()) return orm::detail::RunProjection(*plan);
    auto rows = orm::RunRecords<CrvEmail>(*plan);
    if (!rows) return framework::Fail(rows.error());
    std::vector<orm::Json> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(orm::ToJson(r));
    return out;
}

framework::Result<std::vector<CrvEmail>> GetAllCrvEmailRecords(const CrvEmailQuery& query,
                                                               const std::vector<std::string>& sortby,
                                                               const std::vector<std::string>& order, int64_t offset,
                                                               int64_t limit,
                                                               const std::optional<CrvEmailCondition>& condition) {
    // The empty field list selects every column, which a full record needs.
    auto plan = PlanCrvEmailList(query, {}, sortby, order, offset, limit, condition);
    if (!plan) return framework::Fail(plan.error());
    return orm::RunRecords<CrvEmail>(*plan);
}

framework::Result<CrvEmail> GetCrvEmailByIdentifier(const std::string& identifier) {
    return FirstCrvEmail({{"Identifier", identifier}});
}

// An IMAP UID is unique only inside its folder, so account and folder have to narrow the search
// too. The three keys are also the columns of the schema's second index.
framework::Result<CrvEmail> GetCrvEmailByUquieuId(int64_t emailAccountId, const std::string& uid, int64_t folderId) {
    return FirstCrvEmail({{"EmailAccountId", std::to_string(emailAccountId)},
                          {"UniqueIdentifier", uid},
                          {"FolderId", std::to_string(folderId)}});
}

// ---- Upkeep -------------------------------------------------------------------

namespace {

// An empty path means there is no file. The error_code overload reports file system failures
// without throwing, and the code is dropped, so a file that is already gone does not stop a
// deletion.
void RemoveFile(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::vector<CrvEmail> GetFolderEmails(int64_t crvUserId, int64_t folderId) {
    // The folder is bound first, the reverse of the function's argument order.
    auto rows = orm::QueryRecords<CrvEmail>("SELECT * FROM email WHERE folder_id = ? AND crv_user_id = ?",
                                            {folderId, crvUserId});
    return rows ? std::move(*rows) : std::vector<CrvEmail>{};
}

void UpdateCrvEmailFlags(websocket_service::Hub& hub, int64_t emailAccountId, int64_t folderId, int64_t crvUserId,
                         int64_t isRead, int64_t isFlagged, uint32_t uid) {
    const std::string uidText = std::to_string(uid);
    // Both statements below share these four values, so they address the same rows; the order here
    // has to follow the placeholders in both WHERE clauses.
    const db::Params where{emailAccountId, uidText, folderId, crvUserId};
    // The rows are read before the update because the old flags are needed afterwards to tell
    // which rows changed.
    auto before = orm::QueryRecords<CrvEmail>(
        "SELECT * FROM email WHERE email_account_id = ? AND unique_identifier = ? AND folder_id = ? "
        "AND crv_user_id = ?",
        where);
    if (!before || before->empty()) return;

    db::Params params{isRead, isFlagged};
    params.insert(params.end(), where.begin(), where.end());
    auto stored = db::Exec(
        "UPDATE email SET is_read = ?, is_flagged = ? WHERE email_account_id = ? AND unique_identifier = ? "
        "AND folder_id = ? AND crv_user_id = ?",
        params);
    if (!stored) {
        // The browser is only shown what the store holds.
        logs::Error(stored.error().text);
        return;
    }
    for (auto& row : *before) {
        // With a call for read 1, flagged 0, a row that held 0, 0 is pushed and one that already
        // held 1, 0 is skipped.
        if (row.IsRead == isRead && row.IsFlagged == isFlagged) continue;
        row.IsRead = isRead;
        row.IsFlagged = isFlagged;
        websocket_service::BroadcastEmailStatusNotification(
            hub, row.CrvUserId, row.Identifier, static_cast<int>(row.IsRead), static_cast<int>(row.IsFlagged));
    }
}

// The files go first, using the paths in the record passed in, and their failures do not keep the
// rows from being deleted. The returned status therefore speaks for the database part alone.
framework::Status RemoveStoredCrvEmail(const CrvEmail& email) {
    RemoveFile(email.EncryptedDataFileName);
    RemoveFile(email.PlainTextMessageFileName);
    RemoveFile(email.HtmlMessageFileName);
    // The attachment folder goes with every file in it (the signature and
    // the attachment parts included). An identifier that is no plain path
    // element names no folder of this message and removes nothing.
    if (auto dir = MessageAttachmentDir(email.Identifier)) {
        std::error_code ec;
        fs::remove_all(*dir, ec);
    }
    // One transaction covers the recipient, attachment and message rows, so that a failure halfway
    // does not leave a message stripped of its dependents.
    return db::Transaction([&]() -> framework::Status {
        // Uploads waiting to be sent carry EmailId 0; a real message never does.
        if (email.Id > 0) {
            if (auto r = db::Exec("DELETE FROM recipient_email WHERE email_id = ?", {email.Id}); !r)
                return framework::Fail(r.error());
            if (auto a = db::Exec("DELETE FROM email_attachment WHERE email_id = ?", {email.Id}); !a)
                return framework::Fail(a.error());
        }
        return DeleteCrvEmail(email.Id);
    });
}

void DeleteSingleCrvEmail(websocket_service::Hub& hub, const CrvEmail& email) {
    (void)RemoveStoredCrvEmail(email);
    logs::Warning("Deleted email", email.Id, email.UniqueIdentifier, email.Subject);
    // Owner and identifier come from the record in memory, as the row may be gone by now; callers
    // must pass one with both filled in.
    websocket_service::BroadcastDeletedEmailNotification(hub, email.CrvUserId, email.Identifier);
}

// Each message gets its own transaction and its own push, so a failure on one does not hold up
// those after it.
void DeleteCrvEmails(websocket_service::Hub& hub, const std::vector<CrvEmail>& emails) {
    for (const auto& email : emails) DeleteSingleCrvEmail(hub, email);
}

}  // namespace models
