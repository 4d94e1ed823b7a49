/*
 * Builds the program's route table by binding verbs and path patterns to controller methods. The
 * rows hang on three namespaces, the bare root, "/v1" and "/api"; calls are chained on each, and
 * its collected status is read once through Result. Authentication is not attached here:
 * rest_api_auth::InstallFilters sets its filters by path pattern, so a path chosen in this table
 * also decides which proof a request must show.
 */
#include "routers/router.hpp"

#include "controllers/account_controller.hpp"
#include "controllers/contacts_controller.hpp"
#include "controllers/crv_emails_controller.hpp"
#include "controllers/crv_notification_controller.hpp"
#include "controllers/email_addresses_controller.hpp"
#include "controllers/email_attachments_controller.hpp"
#include "controllers/email_folders_controller.hpp"
#include "controllers/email_servers_controller.hpp"
#include "controllers/google_controller.hpp"
#include "controllers/hotmail_controller.hpp"
#include "controllers/invitations_controller.hpp"
#include "controllers/main_controller.hpp"
#include "controllers/oauth2_controller.hpp"
#include "controllers/oauth_controller.hpp"
#include "controllers/object_controller.hpp"
#include "controllers/pgp_keys_controller.hpp"
#include "controllers/send_controller.hpp"
#include "controllers/shutdown_controller.hpp"
#include "controllers/sites_controller.hpp"
#include "controllers/user_controller.hpp"
#include "controllers/version_controller.hpp"
#include "controllers/websocket_controller.hpp"
#include "framework/app.hpp"
#include "framework/controller.hpp"

namespace routers {

using namespace controllers;

// Returns the first failure met, in the order main controller, "/v1", "/api", top-level rows;
// success means that all four were accepted.
framework::Status RegisterRoutes(framework::Router& router) {
    // Top-level routes.
    if (auto st = framework::AddAllVerbs<MainController>(router, "/"); !st) return st;
    framework::Namespace top(router, "");
    // InstallFilters passes these same three paths to AllowCrossSiteNavigation, because a mail
    // provider sends the browser back to them from another site. A path changed here must be
    // changed there too, or the return from the sign-in page is no longer admitted.
    top.Route<GoogleController>("get", "/google/request_token", "RequestToken", &GoogleController::RequestToken)
        .Route<GoogleController>("get", "/google/refresh_token", "RefreshToken", &GoogleController::RefreshToken)
        .Route<HotmailController>("get", "/outlook/request_token", "RequestToken", &HotmailController::RequestToken);
    // A websocket handshake is an HTTP GET, hence the verb. Browsers cannot set an Authorization
    // header on it, so CheckHeader also looks at the query value "access_token" or, without one,
    // at the session cookie.
    top.Route<WebSocketController>("get", "/websocket", "Connect", &WebSocketController::Connect)
        .Route<WebSocketController>("get", "/websocket_test", "ConnectTest", &WebSocketController::ConnectTest);
    // The path lies outside "/api", so the bearer filters do not apply to it; a plain browser
    // download link carries cookies but no Authorization header.
    top.Route<Email_attachmentsController>("get", "/attachment/download/:id", "GetOne",
                                           &Email_attachmentsController::Download);

    framework::Namespace v1(router, "/v1");
    v1.Sub("/object").Include<ObjectController>();
    v1.Sub("/user").Include<UserController>();
    v1.Sub("/shutdown").Include<ShutdownController>();
    // A failure under "/v1" ends the registration before any "/api" group is built, and it is
    // reported ahead of a failure in top, whose result is read last.
    if (auto st = v1.Result(); !st) return st;

    framework::Namespace api(router, "/api");
    // The groups of "/api", in the order of the route table: oauth2, oauth,
    // account, accounts, users, google, contacts, invitations, keys,
    // email_servers, email_addresses, sites, folders, emails,
    // email_attachment, notifications, version.
    api.Sub("/oauth2").Include<Oauth2Controller>().Route<Oauth2Controller>("get", "/urls", "GetUrls",
                                                                           &Oauth2Controller::GetUrls);
    api.Sub("/oauth").Route<OauthController>("post", "/token", "Token", &OauthController::Token);
    // The group's own routes come before the controller's rows here.
    api.Sub("/account")
        .Route<AccountController>("put", "/", "Put", &AccountController::Put)
        .Route<AccountController>("delete", "/", "Delete", &AccountController::Delete)
        .Route<AccountController>("put", "/password", "ChangePassword", &AccountController::ChangePassword)
        .Route<AccountController>("put", "/verify", "Verify", &AccountController::Verify)
        .Route<AccountController>("put", "/settings", "SaveSettings", &AccountController::SaveSettings)
        .Route<AccountController>("get", "/settings", "GetSettings", &AccountController::GetSettings)
        .Route<AccountController>("delete", "/logout", "Logout", &AccountController::Logout)
        .Include<AccountController>();
    // Shares the filter of "/account", but TakesAppIdOfItsGroup compares whole paths and accepts
    // only "/api/account" and "/api/account/verify", so requests here need the bearer proof.
    api.Sub("/accounts").Route<AccountController>("get", "/*", "GetAll", &AccountController::GetAll);
    api.Sub("/users").Route<UserController>("post", "/password", "ResetPassword", &UserController::ResetPassword);
    api.Sub("/google")
        .Include<GoogleController>()
        .Route<GoogleController>("get", "/oauth/contacts", "ContactList", &GoogleController::ContactList)
        .Route<GoogleController>("get", "/oauth/mailbox", "MailBoxes", &GoogleController::MailBoxes);
    api.Sub("/contacts").Include<ContactsController>();
    // Accept, Decline and Block are each bound twice, with and without ":id": PUT
    // "/api/invitations/7/accept" carries the id 7 in its path, PUT "/api/invitations/accept"
    // carries none. The handlers must therefore cope with a missing path id.
    api.Sub("/invitations")
        .Include<InvitationsController>()
        .Route<InvitationsController>("put", "/:id/accept", "Accept", &InvitationsController::Accept)
        .Route<InvitationsController>("put", "/:id/decline", "Decline", &InvitationsController::Decline)
        .Route<InvitationsController>("put", "/:id/block", "Block", &InvitationsController::Block)
        .Route<InvitationsController>("put", "/accept", "Accept", &InvitationsController::Accept)
        .Route<InvitationsController>("put", "/decline", "Decline", &InvitationsController::Decline)
        .Route<InvitationsController>("put", "/block", "Block", &InvitationsController::Block);
    api.Sub("/keys")
        .Include<Pgp_keysController>()
        .Route<Pgp_keysController>("get", "/sync", "Sync", &Pgp_keysController::Sync)
        .Route<Pgp_keysController>("get", "/change_passphrase", "ChangePassphrase",
                                   &Pgp_keysController::ChangePassphrase)
        .Route<Pgp_keysController>("get", "/sign_message", "SignMessage", &Pgp_keysController::SignMessage);
    api.Sub("/email_servers").Include<Email_serversController>();
    api.Sub("/email_addresses").Include<Email_addressesController>();
    api.Sub("/sites").Include<SitesController>();
    using Emails = Crv_emailsController;
    using Folders = Email_foldersController;
    api.Sub("/folders").Include<Folders>();
    // Move likewise serves two shapes: "/5/a/b" fills id, source and dest from the path, while
    // "/move" fills none of them. "/send" goes to a controller of its own, and DELETE on the bare
    // group path names no id.
    api.Sub("/emails")
        .Include<Emails>()
        .Route<Emails>("put", "/:id/:source/:dest", "Move", &Emails::Move)
        .Route<Crv_emailsSendController>("post", "/send", "Send", &Crv_emailsSendController::Send)
        .Route<Emails>("put", "/read", "MarkRead", &Emails::MarkRead)
        .Route<Emails>("put", "/unread", "MarkUnRead", &Emails::MarkUnRead)
        .Route<Emails>("put", "/flag", "MarkFlag", &Emails::MarkFlag)
        .Route<Emails>("put", "/unflag", "MarkUnFlagged", &Emails::MarkUnFlagged)
        .Route<Emails>("put", "/move", "Move", &Emails::Move)
        .Route<Emails>("get", "/search", "Search", &Emails::Search)
        .Route<Emails>("delete", "/", "Delete", &Emails::Delete);
    api.Sub("/email_attachment").Include<Email_attachmentsController>();
    api.Sub("/notifications")
        .Include<CrvNotificationController>()
        .Route<CrvNotificationController>("put", "/read", "MarkRead", &CrvNotificationController::MarkRead)
        .Route<CrvNotificationController>("put", "/hide", "MarkHide", &CrvNotificationController::MarkHide);
    // There is no Include here, so these two rows are the whole group.
    api.Sub("/version")
        .Route<VersionController>("get", "/", "GetAll", &VersionController::GetAll)
        .Route<VersionController>("post", "/recheck", "Recheck", &VersionController::Recheck);
    // The only place where the status of the "/api" groups is read; without it, a rejected row in
    // them would go unreported.
    if (auto st = api.Result(); !st) return st;
    return top.Result();
}

// Fills the router of the process-wide App; the overload above takes the router as an argument, so
// the same table can be built on another one.
framework::Status RegisterRoutes() { return RegisterRoutes(framework::TheApp().Routes()); }

}  // namespace routers
