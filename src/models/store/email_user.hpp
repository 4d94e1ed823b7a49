#pragma once
// Distinct To and Cc addresses of downloaded mail (table "email_user"); the
// recipient rows of messages point at these rows.
#include <cstdint>
#include <string>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

struct EmailUser {
    int64_t Id = 0;
    std::string EmailUserEmailAddress;    // as the header wrote it; compared exactly
    std::string EmailUserPersonalString;  // the first display name met for the address

    static const framework::orm::Schema<EmailUser>& Meta();
    static std::string TableName();
};

// AddEmailUser, GetEmailUserById, GetAllEmailUser, GetAllEmailUserTotal,
// UpdateEmailUserById, DeleteEmailUser.
ORM_DATA_ACCESS(EmailUser)

// The first row whose address equals the text exactly (case included).
framework::Result<EmailUser> GetEmailUserByEmail(const std::string& address);

// The row of the record's address: the existing one unchanged (a different
// display name is not stored), or the record inserted with its new Id.
framework::Result<EmailUser> FirstOrCreateEmailUser(EmailUser user);

}  // namespace models
