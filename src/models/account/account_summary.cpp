/*
 * Builds the JSON views of a user's account and applies single changes to the account settings.
 * AccountSummary joins a service record with locally stored mail accounts, notification totals and
 * contact totals, while AccountSettingsView does the like for the stored settings. Both treat an
 * account as configured when a settings row exists for it. For a changed setting,
 * IsAccountSettingName tells whether a name is known and ApplyAccountSetting puts the value into
 * the settings object it is given.
 */
#include "models/account/account_summary.hpp"

#include <array>
#include <string_view>

#include "crv_api_sdk/api/json_fields.hpp"
#include "framework/numbers.hpp"
#include "models/contacts/user_contact.hpp"
#include "models/messages/crv_email_list.hpp"
#include "models/store/crv_notification.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"

namespace models {

using framework::orm::Json;

namespace {

// Tests only that a settings row exists; its contents are not looked at.
bool HasServerSettings(int64_t emailAccountId) { return GetEmailSettingsByEmailAccountId(emailAccountId).has_value(); }

// The two kinds count different notifications: sign-in filters on "Status__gt" 0, anything else on
// "Status" 0, so one user can get two different totals. When the query yields no total, the result
// is 0.
int64_t NotificationTotal(int64_t crvUserId, SummaryFor kind) {
    const std::string owner = std::to_string(crvUserId);
    auto total = kind == SummaryFor::SignIn ? GetAllCrvNotificationTotal({{"Status__gt", "0"}, {"CrvUserId", owner}})
                                            : GetAllCrvNotificationTotal({{"Status", "0"}, {"CrvUserId", owner}});
    return total.value_or(0);
}

// "fully_trusted" and "mostly_trusted": the contacts of the user with that
// local row whose trust level is "full" and "partial", narrowed to those that
// match the search text when it is not blank.
void AddContactTotals(Json& out, const CrvUser& user, const std::string& search) {
    ContactParams filter{{"user_id", std::to_string(user.Id)}, {"q", search}};
    out["fully_trusted"] = GetTrustedContactsTotal(filter, "full");
    out["mostly_trusted"] = GetTrustedContactsTotal(filter, "partial");
}

// The unread counts of the user's mail accounts; null without an account.
Json UnreadCounts(int64_t crvUserId) { return EmailCountsJson(GetUnreadEmailCount(crvUserId)); }

}  // namespace

// Only ever sets the flag: a record with another status keeps the value it came with.
// AccountSummary copies CrvUser as it finds it, so this must run first for the summary to show the
// change.
void MarkVerified(crv_api_model::CrvUser& record) {
    if (record.Status == "verified") record.CrvUser = true;
}

// The kind decides three things: which notifications are counted, whether the search text narrows
// the contact totals, and which accounts can make "email_settings_ok" true.
Json AccountSummary(const crv_api_model::CrvUser& record, SummaryFor kind, const std::string& search) {
    Json out = Json::object();
    out["id"] = record.Id;
    out["crv_user"] = record.CrvUser;
    out["service_id"] = record.ServiceId;
    out["avatar_urls"] = crv_api_sdk::ToJson(record.Avatar);
    out["first_name"] = record.FirstName;
    out["last_name"] = record.LastName;
    out["company_name"] = record.CompanyName;
    out["status"] = record.Status;
    out["primary_email_address"] = record.PrimaryEmailAddress;

    const auto accounts = GetAllEmailAccountSummary(record.Id, "");
    // Stays null when no account has the record's primary address, so "primary_email" is present
    // in the output either way.
    Json primary = nullptr;
    bool settingsOk = false;
    Json statuses = Json::array();
    Json list = Json::array();
    for (const auto& account : accounts) {
        const bool hasSettings = HasServerSettings(account.Id);
        statuses.push_back({{"email_account_id", account.Id}, {"status", hasSettings}});
        list.push_back(account.ToJson());
        // The addresses are compared exactly as stored, without folding case.
        const bool isPrimary = account.EmailAccountEmail == record.PrimaryEmailAddress;
        if (isPrimary) primary = account.ToJson();
        // At sign-in any configured account is enough; otherwise it must be the primary one. With
        // a primary account lacking settings and a second account having them, sign-in gives true
        // and the other kind false.
        if (hasSettings && (kind == SummaryFor::SignIn || isPrimary)) settingsOk = true;
    }
    out["primary_email"] = std::move(primary);
    out["email_settings_ok"] = settingsOk;
    out["email_settings_statuses"] = std::move(statuses);
    out["email_accounts"] = std::move(list);
    out["unread_emails"] = UnreadCounts(record.Id);

    // Mail accounts and notifications are looked up by the service's id, but contacts by the local
    // row's own id. Without a local row the two trust totals are left out of the summary, not set
    // to 0.
    auto user = GetCrvUserByCrvId(record.Id);
    if (kind == SummaryFor::SignIn) {
        if (user) AddContactTotals(out, *user, "");
        out["total_notification"] = NotificationTotal(record.Id, kind);
    } else {
        out["total_notification"] = NotificationTotal(record.Id, kind);
        if (user) AddContactTotals(out, *user, search);
    }
    return out;
}

// None when either the settings row or the local user row is missing, so a caller gets a whole
// view or nothing.
std::optional<Json> AccountSettingsView(int64_t crvUserId) {
    auto settings = GetAccountSettingsByCrvUserId(crvUserId);
    if (!settings) return std::nullopt;
    auto user = GetCrvUserByCrvId(crvUserId);
    if (!user) return std::nullopt;
    Json view = Json::object();
    view["invite_accept_notification"] = settings->InviteAcceptNotification;
    view["invite_request_notification"] = settings->InviteRequestNotification;
    view["encrypt_email"] = settings->EncryptEmail;
    view["verify_email"] = settings->VerifyEmail;
    view["check_for_new_email_interval"] = settings->CheckForNewEmailInterval;
    view["remember_passphrase_duration"] = settings->RememberPassphraseDuration;
    view["signature"] = settings->Signature;
    bool settingsOk = false;
    // Only the account with the primary address counts here, the same rule AccountSummary uses
    // outside sign-in.
    for (const auto& account : GetAllEmailAccountSummary(crvUserId, ""))
        if (account.EmailAccountEmail == user->PrimaryEmailAddress && HasServerSettings(account.Id)) settingsOk = true;
    view["email_settings_ok"] = settingsOk;
    AddContactTotals(view, *user, "");
    return Json{{"account_settings", std::move(view)}};
}

namespace {
// These names must stay in step with the branches of ApplyAccountSetting, which ignores a name it
// does not know. They are not all keys of AccountSettingsView: "remember_passphrase" is shown
// there as "remember_passphrase_duration".
constexpr std::array<std::string_view, 7> kSettingNames{"encrypt_email",
                                                        "verify_email",
                                                        "remember_passphrase",
                                                        "check_for_new_email_interval",
                                                        "signature",
                                                        "invite_accept_notification",
                                                        "invite_request_notification"};
}  // namespace

bool IsAccountSettingName(const std::string& name) {
    for (auto known : kSettingNames)
        if (name == known) return true;
    return false;
}

// Returns true only when the mail check interval took a new value. False does not mean failure:
// the other settings are stored and still give false, as does an unknown name, which changes
// nothing.
bool ApplyAccountSetting(PassphraseKeeper& passphrases, AccountSettings& settings, const std::string& name,
                         const std::string& value, const std::string& passphrase) {
    // Digits past the 64-bit range are held at its end: an interval of
    // 99999999999999999999 minutes is a long one (hourly checks), not 0 (none).
    const int64_t number = framework::SaturatedDecimalOrZero(value);
    if (name == "signature") {
        settings.Signature = value;
    } else if (name == "encrypt_email") {
        settings.EncryptEmail = number;
    } else if (name == "verify_email") {
        settings.VerifyEmail = number;
    } else if (name == "invite_accept_notification") {
        settings.InviteAcceptNotification = number;
    } else if (name == "invite_request_notification") {
        settings.InviteRequestNotification = number;
    } else if (name == "remember_passphrase") {
        // The duration is kept as the text given, not as the parsed number. This is the only
        // branch that reads the passphrase argument, and it hands it on even when empty.
        settings.RememberPassphraseDuration = value;
        settings.SetPassphraseValue(passphrases, passphrase);
    } else if (name == "check_for_new_email_interval") {
        // The comparison has to come before the assignment, or it would always find the values
        // equal. With 5 stored, "5" returns false and "10" returns true.
        const bool changed = settings.CheckForNewEmailInterval != number;
        settings.CheckForNewEmailInterval = number;
        return changed;
    }
    return false;
}

}  // namespace models
