/*
 * Lists the sixteen stored types of the data layer in one function, which InitModels runs behind a
 * once-flag at start-up. The types come from the store, contacts, engine and runtime headers, but
 * registration follows the order of the calls, not that of the includes.
 */
#include "models/runtime/registry.hpp"

#include "framework/orm.hpp"
#include "models/contacts/friendship.hpp"
#include "models/engine/folder_state.hpp"
#include "models/runtime/version.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/crv_notification.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/email_user.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/pgp_key.hpp"
#include "models/store/recipient_email.hpp"
#include "models/store/social_media.hpp"

namespace models {

// Only registers types and opens no database itself. A new stored model needs both its header and
// a line here.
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
    // The Crv types come after RecipientEmail and before SocialMedia, so the sequence is not
    // alphabetical; sorting the lines would change the registration order.
    orm::RegisterModel<CrvEmail>();
    orm::RegisterModel<CrvNotification>();
    orm::RegisterModel<CrvUser>();
    orm::RegisterModel<SocialMedia>();
    orm::RegisterModel<Version>();
    // The task queue's model is registered by start-up itself, after the
    // database is opened.
}

}  // namespace models
