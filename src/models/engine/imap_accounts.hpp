#pragma once
// How the IMAP engine picks the mail accounts it works on: the enabled
// accounts of one user, each with its server settings, where an account whose
// settings are not authenticated is not worked on but reported to the
// browser ("EMAIL_AUTHENTICATION_FAILED").
#include <cstdint>
#include <functional>
#include <vector>

#include "framework/error.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "websocket_service/hub.hpp"

namespace models {

// The error of an operation on an account that is missing or disabled.
inline constexpr const char* kEmailAccountNotEnabled = "Email account is not enabled.";

// The user's (a cloud id) accounts with EmailAccountEnabled 1, only the one
// with that row id when it is above 0, in the table's order, at most `limit`
// (-1: no limit). Empty on failure.
std::vector<EmailAccount> GetEnabledEmailAccounts(int64_t crvUserId, int64_t emailAccountId = 0, int64_t limit = -1);

// The account as stored now, or kEmailAccountNotEnabled (kind NotFound) when
// it is missing or disabled.
framework::Result<EmailAccount> GetUsableEmailAccount(int64_t emailAccountId);

// For each enabled account of the user (only `emailAccountId` when above 0),
// in order: an account without settings is passed over; one whose settings
// are not authenticated gets the "EMAIL_AUTHENTICATION_FAILED" push (use_oauth
// false); `work` runs for the others.
void ForEachAuthenticatedEmailAccount(websocket_service::Hub& hub, int64_t crvUserId, int64_t emailAccountId,
                                      const std::function<void(const EmailAccount&, const EmailSettings&)>& work);

}  // namespace models
