/*
 * Stores one row per mail address and looks rows up by that address. FirstOrCreateEmailUser first
 * asks GetEmailUserByEmail and inserts only when that returns no row. The lookup and the insert
 * are separate steps, which is why the lookup has a fixed order.
 */
#include "models/store/email_user.hpp"

namespace models {

namespace orm = framework::orm;

const orm::Schema<EmailUser>& EmailUser::Meta() {
    using T = EmailUser;
    static const orm::Schema<T> schema{
        "email_user",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, EmailUserEmailAddress, "email_user_email_address", "email_user_email_address",
                      orm::Size(128) | orm::Index),
            ORM_FIELD(T, EmailUserPersonalString, "email_user_personal_string", "email_user_personal_string",
                      orm::Size(128)),
        },
    };
    return schema;
}

std::string EmailUser::TableName() { return Meta().Info().table; }

framework::Result<EmailUser> GetEmailUserByEmail(const std::string& address) {
    // Ordered by id so that, should two first sightings have raced, every
    // lookup returns the same (first) row.
    orm::ListArgs args;
    // Filter and sort use field names, not column names; the ascending id with limit 1 picks the
    // oldest row.
    args.query["EmailUserEmailAddress"] = address;
    args.sortby = {"Id"};
    args.order = {"asc"};
    args.limit = 1;
    auto rows = orm::List<EmailUser>(args);
    if (!rows) return framework::Fail(rows.error());
    if (rows->empty()) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return std::move(rows->front());
}

framework::Result<EmailUser> FirstOrCreateEmailUser(EmailUser user) {
    if (auto found = GetEmailUserByEmail(user.EmailUserEmailAddress)) return found;
    // Drops any id the caller left in the record. The parameter is a copy, so the caller's own
    // record keeps its id and the new one is found only in the result.
    user.Id = 0;
    if (auto added = AddEmailUser(user); !added) return framework::Fail(added.error());
    return user;
}

}  // namespace models
