/*
 * Stores which addresses a message went to and reads them back. Rows are written through the ORM
 * one at a time; reading uses a join instead, because the address and the personal text stand in
 * email_user, and each result can then be turned into JSON.
 */
#include "models/store/recipient_email.hpp"

namespace models {

namespace orm = framework::orm;

const orm::Schema<RecipientEmail>& RecipientEmail::Meta() {
    using T = RecipientEmail;
    static const orm::Schema<T> schema{
        "recipient_email",
        {
            ORM_FIELD(T, Id, "id", "Id", orm::Pk),
            ORM_FIELD(T, EmailUserId, "email_user_id", "EmailUserId"),
            ORM_FIELD(T, EmailId, "email_id", "EmailId", orm::Index),
            ORM_FIELD(T, RecipientType, "recipient_type", "RecipientType", orm::Size(255)),
        },
    };
    return schema;
}

std::string RecipientEmail::TableName() { return Meta().Info().table; }

framework::Result<int64_t> AddRecipientEmail(RecipientEmail& recipient) { return orm::Insert(recipient); }

namespace {
// A template because the two nlohmann JSON types are distinct. ordered_json keeps the order of
// insertion and json sorts by key; these three keys are inserted in alphabetical order, so both
// types list them alike.
template <class J>
void Fill(J& out, const EmailRecipient& r) {
    out = J::object();
    out["email_address"] = r.EmailAddress;
    out["email_user_personal_string"] = r.EmailUserPersonalString;
    out["recipient_type"] = r.RecipientType;
}
}  // namespace

void to_json(nlohmann::ordered_json& out, const EmailRecipient& recipient) { Fill(out, recipient); }
void to_json(nlohmann::json& out, const EmailRecipient& recipient) { Fill(out, recipient); }

std::vector<EmailRecipient> GetEmailRecipients(int64_t emailId) {
    // The inner join leaves out a recipient row whose email_user row does not exist.
    auto rows = framework::db::Query(
        "SELECT \"email_user\".\"email_user_email_address\" AS email_address, "
        "\"email_user\".\"email_user_personal_string\", \"recipient_email\".\"recipient_type\" "
        "FROM \"recipient_email\" INNER JOIN \"email_user\" "
        "ON \"recipient_email\".email_user_id = \"email_user\".id "
        "WHERE \"recipient_email\".email_id = ?",
        {emailId});
    std::vector<EmailRecipient> out;
    if (!rows) return out;
    // The indexes follow the SELECT list, which has the order of EmailRecipient's members; a
    // change of one must be made in the other.
    for (const auto& row : rows->rows) out.push_back({row[0].AsText(), row[1].AsText(), row[2].AsText()});
    return out;
}

}  // namespace models
