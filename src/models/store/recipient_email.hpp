#pragma once
// Recipients of stored messages (table "recipient_email"): one row per To or
// Cc address of a message, pointing at the address's EmailUser row.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

struct RecipientEmail {
    int64_t Id = 0;
    int64_t EmailUserId = 0;    // Id of the address's EmailUser row
    int64_t EmailId = 0;        // Id of the message (CrvEmail)
    std::string RecipientType;  // "To" or "Cc"

    static const framework::orm::Schema<RecipientEmail>& Meta();
    static std::string TableName();
};

// The record has no JSON names of its own: its JSON form uses the field
// names ("Id", "EmailUserId", "EmailId", "RecipientType").
framework::Result<int64_t> AddRecipientEmail(RecipientEmail& recipient);

// One recipient of a message as GetEmailRecipients reads it (no table).
struct EmailRecipient {
    std::string EmailAddress;
    std::string EmailUserPersonalString;
    std::string RecipientType;
};
// {"email_address", "email_user_personal_string", "recipient_type"}.
void to_json(nlohmann::ordered_json& out, const EmailRecipient& recipient);
void to_json(nlohmann::json& out, const EmailRecipient& recipient);

// The message's recipients (recipient rows joined with their addresses), in
// the database's order; empty when there is none or the query fails.
std::vector<EmailRecipient> GetEmailRecipients(int64_t emailId);

}  // namespace models
