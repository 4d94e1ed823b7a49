#include "models/models.hpp"

#include <mutex>

#include "framework/orm.hpp"
#include "models/oauth_access_token.hpp"
#include "models/request_queues.hpp"

namespace models {

void InitModels() {
    static std::once_flag once;
    std::call_once(once, [] {
        // 1. The fixed request queues and the empty registry of on-demand queues.
        PublishEmailRequest();
        PublishContactRequest();
        PublishEmailSyncRequest();
        ClickEmailRequestChannel(0);
        // 2. Registration with the data layer, in this order: AccountSettings,
        // EmailAccount, EmailAttachment, EmailFolder, EmailSettings, EmailUser,
        // Friendship, OauthAccessToken, PgpKey, RecipientEmail, CrvEmail,
        // CrvNotification, CrvUser, SocialMedia, Version. Each model joins the
        // list at its place when it is built.
        framework::orm::RegisterModel<OauthAccessToken>();
    });
}

}  // namespace models
