/*
 * Covers the mail server settings in two parts: storing, reading, updating and deleting a row, and
 * the validation rules for a record entered by hand. Both start from the record built by Valid.
 * The rules run without the store fixture, since they work on the record alone.
 */
#include "models/store/email_settings.hpp"

#include <gtest/gtest.h>

#include "models/store_fixture.hpp"

namespace {

using models::EmailSettings;

class EmailSettingsTest : public store_test::StoreTest {};

// IncomingSecurityType is left unset, which the rules allow. The other fields that the rules check
// are filled, so a case that changes one field sees only the errors of that field.
EmailSettings Valid() {
    EmailSettings s;
    s.EmailAccountId = 3;
    s.EmailAddress = "me@example.org";
    s.IncomingUsername = "me@example.org";
    s.IncomingServerType = "imap";
    s.IncomingServerHost = "imap.example.org";
    s.IncomingServerPort = 993;
    s.OutgoingUsername = "me@example.org";
    s.OutgoingServerType = "smtp";
    s.OutgoingServerHost = "smtp.example.org";
    s.OutgoingServerPort = 587;
    s.OutgoingSecurityType = "starttls";
    return s;
}

TEST_F(EmailSettingsTest, AddReadByAccountUpdateDelete) {
    auto s = Valid();
    ASSERT_TRUE(models::AddEmailSettings(s));
    EXPECT_EQ(models::GetEmailSettingsByEmailAccountId(3)->Id, s.Id);
    // The lookup goes by EmailAccountId, which is 3 here, and not by the row's own Id.
    EXPECT_EQ(models::GetEmailSettingsByEmailAccountId(4).error().text, "<QuerySeter> no row found");

    s.FailedLoginAttempt = 3;
    s.IncomingPassword = std::string(3000, 'p');  // an armoured secret is longer than its declared size
    ASSERT_TRUE(models::UpdateEmailSettingsById(s));
    auto read = models::GetEmailSettingsById(s.Id);
    EXPECT_EQ(read->FailedLoginAttempt, 3);
    EXPECT_EQ(read->IncomingPassword.size(), 3000u);

    // Deleting the same row twice is an error the second time, not a silent success.
    ASSERT_TRUE(models::DeleteEmailSettings(s.Id));
    EXPECT_EQ(models::DeleteEmailSettings(s.Id).error().text, "<QuerySeter> no row found");
}

TEST(EmailSettingsRules, ManualRecordValidation) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(EmailSettings&);
        const char* description;  // empty: valid
    };
    // A value made only of blanks counts as empty, and so does a zero port. An empty address
    // breaks two rules, and the messages are joined with a comma and a space.
    const std::vector<Case> cases = {
        {"complete", [](EmailSettings&) {}, ""},
        {"incoming security type may be empty", [](EmailSettings& s) { s.IncomingSecurityType = ""; }, ""},
        {"outgoing security type is required", [](EmailSettings& s) { s.OutgoingSecurityType = std::string(2, ' '); },
         "OutgoingSecurityType Can not be empty"},
        {"bad address", [](EmailSettings& s) { s.EmailAddress = "nope"; },
         "EmailAddress Must be a valid email address"},
        {"empty address fails both rules", [](EmailSettings& s) { s.EmailAddress = ""; },
         "EmailAddress Must be a valid email address, EmailAddress Can not be empty"},
        {"zero port", [](EmailSettings& s) { s.IncomingServerPort = 0; }, "IncomingServerPort Can not be empty"},
        {"two fields in field order",
         [](EmailSettings& s) {
             // The outgoing field is cleared first, yet its message comes second: the order comes
             // from the rules, not from the changes.
             s.OutgoingServerHost = "";
             s.IncomingUsername = "";
         },
         "IncomingUsername Can not be empty, OutgoingServerHost Can not be empty"},
    };
    for (const auto& c : cases) {
        auto s = Valid();
        c.change(s);
        // The result is set when the record is invalid, so the valid case expects false.
        auto invalid = models::IsValid(s);
        if (std::string(c.description).empty()) {
            EXPECT_FALSE(invalid) << c.name;
        } else {
            // Stops here when there is no result, because the lines below dereference it.
            ASSERT_TRUE(invalid) << c.name;
            EXPECT_EQ(invalid->Error, "validation_error") << c.name;
            EXPECT_EQ(invalid->ErrorDescription, c.description) << c.name;
        }
    }
}

}  // namespace
