#pragma once
// Attachment files (table "email_attachment"): the stored attachment parts of
// messages, and files uploaded for a message not yet sent (EmailId 0).
#include <cstdint>
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

struct EmailAttachment {
    int64_t Id = 0;              // the id of "/attachment/download/:id"
    int64_t EmailId = 0;         // Id of the message; 0 for an upload waiting to be sent
    std::string FileName;        // the name shown to the user, as the message gives it
    std::string AttachmentPath;  // full path of the file
    int64_t CrvUserId = 0;       // owner's cloud user id
    std::string XAttachmentId;   // Content-Id without "<" and ">"

    static const framework::orm::Schema<EmailAttachment>& Meta();
    static std::string TableName();
};

// The data-access set without an update. The record's JSON form uses the
// field names ("Id", "EmailId", "FileName", ...).
framework::Result<int64_t> AddEmailAttachment(EmailAttachment& attachment);
framework::Result<EmailAttachment> GetEmailAttachmentById(int64_t id);
// The generated list with text filter values; a limit of -1 applies neither
// a limit nor the offset.
framework::Result<std::vector<framework::orm::Json>> GetAllEmailAttachment(const framework::orm::QueryMap& query,
                                                                           const std::vector<std::string>& fields,
                                                                           const std::vector<std::string>& sortby,
                                                                           const std::vector<std::string>& order,
                                                                           int64_t offset, int64_t limit);
// Reads the row first; the file is not touched.
framework::Status DeleteEmailAttachment(int64_t id);

}  // namespace models
