#pragma once
// The account summary the browser application loads for the signed-in user:
// the cloud's user record with the local mail accounts, their server-settings
// state, the unread counts, the notification count and the contact totals;
// and the settings view of GET /api/account/settings.
#include <cstdint>
#include <optional>
#include <string>

#include "crv_api_sdk/api/models/models.hpp"
#include "framework/orm.hpp"
#include "models/store/account_settings.hpp"

namespace models {

// Which of the two summaries: they differ in a few keys.
enum class SummaryFor {
    // The sign-in reply: "email_settings_ok" is true when any mail account has
    // server settings; "total_notification" counts the notifications above
    // status 0; the contact totals are not narrowed.
    SignIn,
    // GET /api/account(s): "email_settings_ok" is true when the account of the
    // primary address has server settings; "total_notification" counts the
    // unread ones (status 0); a non-blank search text narrows the contact
    // totals to the contacts that match it.
    AccountEndpoint,
};

// The cloud's "crv_user" flag as the program takes it: also true when the
// record's status is exactly "verified".
void MarkVerified(crv_api_model::CrvUser& record);

// The summary of the user of the cloud record (its "id" is the user's cloud
// id), from the local tables as they are now: call it after SyncCrvUser.
// Keys in order: "id", "crv_user", "service_id", "avatar_urls", "first_name",
// "last_name", "company_name", "status", "primary_email_address",
// "primary_email" (the local account of that address exactly, the last one
// when several match; null when none), "email_settings_ok",
// "email_settings_statuses" ({"email_account_id", "status"} per account),
// "email_accounts" (primary first), "unread_emails" (null without accounts),
// then "fully_trusted" and "mostly_trusted" (only when the user has a local
// row) and "total_notification" (the sign-in puts it before the totals, the
// account endpoint after them).
framework::orm::Json AccountSummary(const crv_api_model::CrvUser& record, SummaryFor kind,
                                    const std::string& search = "");

// The settings view of the user (a cloud id): {"account_settings": {the seven
// settings, "email_settings_ok" (the account of the primary address has
// server settings), "fully_trusted", "mostly_trusted"}}. Never the
// passphrase, its file or its expiry. None when the user has no settings row
// or no local user row.
std::optional<framework::orm::Json> AccountSettingsView(int64_t crvUserId);

// The setting names PUT /api/account/settings takes.
bool IsAccountSettingName(const std::string& name);

// Applies one named setting to the row (see IsAccountSettingName; the
// integers read as decimal, digits past the 64-bit range as its end, 0 when
// they are not decimal); "remember_passphrase" sets
// the mode and then stores the passphrase, when one is given, in that mode.
// True when "check_for_new_email_interval" changed the stored number.
bool ApplyAccountSetting(PassphraseKeeper& passphrases, AccountSettings& settings, const std::string& name,
                         const std::string& value, const std::string& passphrase);

}  // namespace models
