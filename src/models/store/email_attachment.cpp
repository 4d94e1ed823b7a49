/*
 * Maps attachment records to the table "email_attachment" and hands the data-access calls to the
 * generic ORM templates. Meta() holds the column layout, from which TableName() takes its text.
 * The functions add no checks of their own, so results and errors come back as the ORM gives them.
 */
#include "models/store/email_attachment.hpp"

namespace models {

namespace orm = framework::orm;

const orm::Schema<EmailAttachment>& EmailAttachment::Meta() {
    using T = EmailAttachment;
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. The second text of a field is its JSON key, here "EmailId" rather than the
    // column name "email_id".
    static const orm::Schema<T> schema{
        "email_attachment",
        {
            ORM_FIELD(T, Id, "id", "Id", orm::Pk),
            ORM_FIELD(T, EmailId, "email_id", "EmailId", orm::Index),
            ORM_FIELD(T, FileName, "file_name", "FileName", orm::Size(128)),
            ORM_FIELD(T, AttachmentPath, "attachment_path", "AttachmentPath", orm::Size(128)),
            ORM_FIELD(T, CrvUserId, "crv_user_id", "CrvUserId"),
            ORM_FIELD(T, XAttachmentId, "x_attachment_id", "XAttachmentId", orm::Size(128)),
        },
    };
    return schema;
}

std::string EmailAttachment::TableName() { return Meta().Info().table; }

framework::Result<int64_t> AddEmailAttachment(EmailAttachment& attachment) { return orm::Insert(attachment); }

framework::Result<EmailAttachment> GetEmailAttachmentById(int64_t id) { return orm::Read<EmailAttachment>(id); }

framework::Result<std::vector<orm::Json>> GetAllEmailAttachment(const orm::QueryMap& query,
                                                                const std::vector<std::string>& fields,
                                                                const std::vector<std::string>& sortby,
                                                                const std::vector<std::string>& order, int64_t offset,
                                                                int64_t limit) {
    // -1: every row, the offset included.
    if (limit == -1) offset = 0;
    // The braces fill the argument record by position, so this order must be kept.
    return orm::ListValues<EmailAttachment>({query, fields, sortby, order, offset, limit});
}

framework::Status DeleteEmailAttachment(int64_t id) { return orm::Delete<EmailAttachment>(id); }

}  // namespace models
