/*
 * Finds a user's enabled accounts through ORM filters and passes each usable one, with its
 * settings, to a callback. The account list is read before the first callback runs, while settings
 * are read just before each account's turn.
 */
#include "models/engine/imap_accounts.hpp"

#include <string>

#include "framework/orm.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;

std::vector<EmailAccount> GetEnabledEmailAccounts(int64_t crvUserId, int64_t emailAccountId, int64_t limit) {
    orm::ListArgs args;
    args.query = {{"EmailAccountCrvUserId", std::to_string(crvUserId)}, {"EmailAccountEnabled", "1"}};
    // The user filter stays in place, so the id of another user's account gives an empty list.
    if (emailAccountId > 0) args.query["Id"] = std::to_string(emailAccountId);
    args.limit = limit;
    auto rows = orm::List<EmailAccount>(args);
    return rows ? std::move(*rows) : std::vector<EmailAccount>{};
}

framework::Result<EmailAccount> GetUsableEmailAccount(int64_t emailAccountId) {
    auto account = GetEmailAccountById(emailAccountId);
    // A failed read gets the same error as a disabled account, so callers cannot tell the two
    // apart.
    if (!account || account->EmailAccountEnabled == 0)
        return framework::Fail(kEmailAccountNotEnabled, framework::ErrorKind::NotFound);
    return account;
}

void ForEachAuthenticatedEmailAccount(websocket_service::Hub& hub, int64_t crvUserId, int64_t emailAccountId,
                                      const std::function<void(const EmailAccount&, const EmailSettings&)>& work) {
    for (const auto& account : GetEnabledEmailAccounts(crvUserId, emailAccountId)) {
        auto settings = GetEmailSettingsByEmailAccountId(account.Id);
        if (!settings) continue;
        if (settings->IsAuthenticated != 1) {
            websocket_service::BroadcastEmailAuthenticationFailedNotification(
                hub, account.EmailAccountCrvUserId, account.Id, account.EmailAccountEmail, false);
            continue;
        }
        work(account, *settings);
    }
}

}  // namespace models
