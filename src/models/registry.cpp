/*
 * Passes sixteen stored model types, one call each, to the ORM's RegisterModel template from a
 * single function. The function takes no input, returns nothing and keeps no state of its own, so
 * its whole effect lies in the data layer.
 */
#include "models/registry.hpp"

#include "framework/orm.hpp"
#include "models/account_settings.hpp"
#include "models/crv_email.hpp"
#include "models/crv_notification.hpp"
#include "models/crv_user.hpp"
#include "models/email_account.hpp"
#include "models/email_attachment.hpp"
#include "models/email_folder.hpp"
#include "models/email_settings.hpp"
#include "models/email_user.hpp"
#include "models/folder_state.hpp"
#include "models/friendship.hpp"
#include "models/oauth_access_token.hpp"
#include "models/pgp_key.hpp"
#include "models/recipient_email.hpp"
#include "models/social_media.hpp"
#include "models/version.hpp"

namespace models {

// The calls run strictly top to bottom, so the position of a line is the model's place in the
// registration order. A type left out here is not registered by this function, even when its
// header is included above.
void RegisterAllModels() {
    namespace orm = framework::orm;
    orm::RegisterModel<AccountSettings>();
    orm::RegisterModel<EmailAccount>();
    orm::RegisterModel<EmailAttachment>();
    orm::RegisterModel<EmailFolder>();
    orm::RegisterModel<EmailSettings>();
    orm::RegisterModel<EmailUser>();
    orm::RegisterModel<FolderUidValidity>();
    orm::RegisterModel<Friendship>();
    orm::RegisterModel<OauthAccessToken>();
    orm::RegisterModel<PgpKey>();
    orm::RegisterModel<RecipientEmail>();
    orm::RegisterModel<CrvEmail>();
    orm::RegisterModel<CrvNotification>();
    orm::RegisterModel<CrvUser>();
    orm::RegisterModel<SocialMedia>();
    orm::RegisterModel<Version>();
    // The task queue's model is registered by start-up itself, after the
    // database is opened.
}

}  // namespace models
