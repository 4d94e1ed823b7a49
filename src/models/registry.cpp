#include "models/registry.hpp"

#include "framework/orm.hpp"
#include "models/crv_email.hpp"
#include "models/crv_notification.hpp"
#include "models/email_account.hpp"
#include "models/email_attachment.hpp"
#include "models/email_folder.hpp"
#include "models/email_settings.hpp"
#include "models/email_user.hpp"
#include "models/oauth_access_token.hpp"
#include "models/pgp_key.hpp"
#include "models/recipient_email.hpp"
#include "models/social_media.hpp"
#include "models/version.hpp"

namespace models {

void RegisterAllModels() {
    namespace orm = framework::orm;
    // AccountSettings ("account_settings") is registered here, first.
    orm::RegisterModel<EmailAccount>();
    orm::RegisterModel<EmailAttachment>();
    orm::RegisterModel<EmailFolder>();
    orm::RegisterModel<EmailSettings>();
    orm::RegisterModel<EmailUser>();
    // Friendship ("friendship") is registered here.
    orm::RegisterModel<OauthAccessToken>();
    orm::RegisterModel<PgpKey>();
    orm::RegisterModel<RecipientEmail>();
    orm::RegisterModel<CrvEmail>();
    orm::RegisterModel<CrvNotification>();
    // CrvUser ("crv_user") is registered here.
    orm::RegisterModel<SocialMedia>();
    orm::RegisterModel<Version>();
    // The task queue's model is registered by start-up itself, after the
    // database is opened.
}

}  // namespace models
