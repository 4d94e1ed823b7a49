/*
 * Checks what the program registers and how the framework matches a request to a route. The
 * reference is route_list.txt, parsed afresh on each use into RouteInfo values. Two tests compare
 * the table built by RegisterRoutes with that list, one for order and one for presence. The
 * matching test instead fills an App's router from the list with handlers that echo their own name
 * and parameters, so the response body shows which route was chosen. The last test uses a small
 * router of its own for duplicate patterns and refused input.
 */
#include "routers/router.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "framework/app.hpp"
#include "framework/app_call.hpp"
#include "framework/controller.hpp"

namespace {

using framework::RouteInfo;

// Reads one route per line as verb, path and handler, split at whitespace; further words are
// ignored. File order is kept because the order test depends on it. An unreadable file gives an
// empty list and no error here: the size check in the first test catches it, and the second test
// then reports its required routes as not listed.
std::vector<RouteInfo> FullRouteList() {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/unit/routers/route_list.txt");
    std::vector<RouteInfo> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        RouteInfo r;
        std::string handler;
        words >> r.verb >> r.path >> handler;
        // Splits at the first dot: "UserController.Login" gives controller "UserController" and
        // method "Login". Without a dot, find returns npos, and since npos + 1 wraps to 0 both
        // fields hold the whole word.
        auto dot = handler.find('.');
        r.controller = handler.substr(0, dot);
        r.method = handler.substr(dot + 1);
        out.push_back(r);
    }
    return out;
}

// Spells a route as the required strings in BuiltRoutesAreRegistered do, such as "GET
// /v1/user/login UserController.Login". Those strings are compared with this text, so a change of
// format here has to be made there too.
std::string Show(const RouteInfo& r) { return r.verb + " " + r.path + " " + r.controller + "." + r.method; }

// Passes while the registered table is the full list with some routes not yet
// built; the order of what is registered must be the list's order.
TEST(RouteTable, RegisteredRoutesFollowTheFullList) {
    auto list = FullRouteList();
    // Keeps an unreadable or shortened list from serving as the reference. The number counts
    // parsed routes, not file lines, and has to change whenever a route is added to or removed
    // from route_list.txt.
    ASSERT_EQ(list.size(), 146u);
    framework::Router router;
    ASSERT_TRUE(routers::RegisterRoutes(router).has_value());
    const auto& registered = router.Routes();
    // Index of the next unused list entry; it only moves forward. With list A B C D and registered
    // A C, A matches at 0, B goes to missing, C matches at 2, and D is added after the loop.
    // Registered as C A, the search for A starts at 3, passes D, reaches 4, and the assertion
    // fails.
    size_t at = 0;
    std::vector<std::string> missing;
    for (const auto& route : registered) {
        while (at < list.size() && !(list[at] == route)) missing.push_back(Show(list[at++]));
        // Reaching the end means that no equal route was left in the list: this one is unknown,
        // out of order, or registered more often than it is listed. The test stops here because at
        // can't go back, so every later route would be blamed as well.
        ASSERT_LT(at, list.size()) << "registered but not in the list at this place: " << Show(route);
        ++at;
    }
    while (at < list.size()) missing.push_back(Show(list[at++]));
    // Absent routes are only printed and don't fail this test; the ones that must exist are
    // enforced by BuiltRoutesAreRegistered.
    if (!missing.empty()) {
        std::string text;
        for (const auto& m : missing) text += "  " + m + "\n";
        std::cout << missing.size() << " routes not registered yet:\n" << text;
    }
}

// Routes that are built: each must be registered (in the list's order, which
// the test above checks). A group joins this list when its controller lands.
TEST(RouteTable, BuiltRoutesAreRegistered) {
    // Each string must equal Show's output exactly, with single spaces. Order has no effect here,
    // because the strings are looked up in sets. One handler can appear under several verbs or
    // paths: Pgp_keysController.Sync is required for both PUT and GET, so losing either one is
    // reported.
    const char* const required[] = {
        "* / MainController.(verb)",
        "GET /google/request_token GoogleController.RequestToken",
        "GET /google/refresh_token GoogleController.RefreshToken",
        "GET /outlook/request_token HotmailController.RequestToken",
        "GET /websocket WebSocketController.Connect",
        "GET /websocket_test WebSocketController.ConnectTest",
        "GET /attachment/download/:id Email_attachmentsController.GetOne",
        "POST /v1/object ObjectController.Post",
        "GET /v1/object/:objectId ObjectController.Get",
        "GET /v1/object ObjectController.GetAll",
        "PUT /v1/object/:objectId ObjectController.Put",
        "DELETE /v1/object/:objectId ObjectController.Delete",
        "POST /v1/user UserController.Post",
        "GET /v1/user UserController.GetAll",
        "GET /v1/user/:uid UserController.Get",
        "PUT /v1/user/:uid UserController.Put",
        "DELETE /v1/user/:uid UserController.Delete",
        "GET /v1/user/login UserController.Login",
        "GET /v1/user/logout UserController.Logout",
        "GET /v1/shutdown ShutdownController.Shutdown",
        "GET /api/oauth2 Oauth2Controller.GetUrls",
        "GET /api/oauth2/urls Oauth2Controller.GetUrls",
        "POST /api/oauth/token OauthController.Token",
        "PUT /api/account AccountController.Put",
        "DELETE /api/account AccountController.Delete",
        "PUT /api/account/password AccountController.ChangePassword",
        "PUT /api/account/verify AccountController.Verify",
        "PUT /api/account/settings AccountController.SaveSettings",
        "GET /api/account/settings AccountController.GetSettings",
        "DELETE /api/account/logout AccountController.Logout",
        "POST /api/account AccountController.Post",
        "GET /api/account/:id AccountController.GetOne",
        "GET /api/account AccountController.GetAll",
        "PUT /api/account/:id AccountController.Put",
        "DELETE /api/account/:id AccountController.Delete",
        "GET /api/accounts/* AccountController.GetAll",
        "POST /api/users/password UserController.ResetPassword",
        "GET /api/google/AuthorizeUrl GoogleController.AuthorizeUrl",
        "GET /api/google/RequestToken GoogleController.RequestToken",
        "GET /api/google/ContactList GoogleController.ContactList",
        "GET /api/google/MailBoxes GoogleController.MailBoxes",
        "GET /api/google/MailRead GoogleController.MailRead",
        "GET /api/google/oauth/contacts GoogleController.ContactList",
        "GET /api/google/oauth/mailbox GoogleController.MailBoxes",
        "POST /api/contacts ContactsController.Post",
        "GET /api/contacts/:id ContactsController.GetOne",
        "GET /api/contacts ContactsController.GetAll",
        "GET /api/contacts/friends ContactsController.GetFriends",
        "GET /api/contacts/invited ContactsController.GetInvited",
        "GET /api/contacts/not_invited ContactsController.GetNotInvited",
        "GET /api/contacts/requested ContactsController.GetRequested",
        "GET /api/contacts/blocked ContactsController.GetBlocked",
        "PUT /api/contacts/:id ContactsController.Put",
        "DELETE /api/contacts/:id ContactsController.Delete",
        "PUT /api/contacts/:id/trust_partial ContactsController.TrustPartial",
        "PUT /api/contacts/:id/trust_full ContactsController.TrustFull",
        "GET /api/contacts/:id/mutual_contacts ContactsController.MutualContacts",
        "GET /api/contacts/sync ContactsController.Sync",
        "POST /api/invitations InvitationsController.Post",
        "GET /api/invitations/:id InvitationsController.GetOne",
        "GET /api/invitations InvitationsController.GetAll",
        "PUT /api/invitations/:id InvitationsController.Put",
        "DELETE /api/invitations/:id InvitationsController.Delete",
        "PUT /api/invitations/:id/accept InvitationsController.Accept",
        "PUT /api/invitations/:id/decline InvitationsController.Decline",
        "PUT /api/invitations/:id/block InvitationsController.Block",
        "PUT /api/invitations/accept InvitationsController.Accept",
        "PUT /api/invitations/decline InvitationsController.Decline",
        "PUT /api/invitations/block InvitationsController.Block",
        "POST /api/sites SitesController.Post",
        "POST /api/sites/linkedin SitesController.Linkedin",
        "POST /api/sites/twitter SitesController.Twitter",
        "GET /api/sites/:id SitesController.GetOne",
        "GET /api/sites SitesController.GetAll",
        "PUT /api/sites/:id SitesController.Put",
        "DELETE /api/sites/:id SitesController.Delete",
        "GET /api/sites/twitter_auth_url SitesController.GetTwitterOauthLink",
        "POST /api/keys Pgp_keysController.Post",
        "GET /api/keys/:id Pgp_keysController.GetOne",
        "GET /api/keys Pgp_keysController.GetAll",
        "PUT /api/keys/:id Pgp_keysController.Put",
        "DELETE /api/keys/:id Pgp_keysController.Delete",
        "GET /api/keys/private_key Pgp_keysController.PrivateKey",
        "GET /api/keys/private_key/exists Pgp_keysController.PrivateKeyExists",
        "DELETE /api/keys/private_key Pgp_keysController.RemovePrivateKey",
        "POST /api/keys/generate Pgp_keysController.Generate",
        "PUT /api/keys/store_secret_key Pgp_keysController.StoreSecretKey",
        "POST /api/keys/upload_public_key Pgp_keysController.UploadPublicKey",
        "POST /api/keys/upload_private_key Pgp_keysController.UploadPrivateKey",
        "GET /api/keys/public_key Pgp_keysController.GetPublicKey",
        "GET /api/keys/inactive_keys Pgp_keysController.GetInactiveKeys",
        "PUT /api/keys/sync Pgp_keysController.Sync",
        "PUT /api/keys/change_passphrase Pgp_keysController.ChangePassphrase",
        "POST /api/keys/download_private_key Pgp_keysController.DownloadPrivateKey",
        "POST /api/keys/export_private_key Pgp_keysController.ExportPrivateKey",
        "GET /api/keys/sync Pgp_keysController.Sync",
        "GET /api/keys/change_passphrase Pgp_keysController.ChangePassphrase",
        "GET /api/keys/sign_message Pgp_keysController.SignMessage",
        "POST /api/email_servers Email_serversController.Post",
        "GET /api/email_servers/:id Email_serversController.GetOne",
        "GET /api/email_servers Email_serversController.GetAll",
        "PUT /api/email_servers/:id Email_serversController.Put",
        "DELETE /api/email_servers/:id Email_serversController.Delete",
        "POST /api/email_addresses Email_addressesController.Post",
        "GET /api/email_addresses/:id Email_addressesController.GetOne",
        "GET /api/email_addresses Email_addressesController.GetAll",
        "PUT /api/email_addresses/:id Email_addressesController.Put",
        "DELETE /api/email_addresses/:id Email_addressesController.Delete",
        "PUT /api/email_addresses/:id/enable Email_addressesController.Enable",
        "POST /api/email_addresses/:id/make_primary Email_addressesController.MakePrimary",
        "GET /api/email_addresses/check_mail Email_addressesController.CheckMail",
        "PUT /api/email_addresses/:id/make_primary Email_addressesController.MakePrimary",
        "POST /api/folders Email_foldersController.Post",
        "GET /api/folders/:id Email_foldersController.GetOne",
        "GET /api/folders Email_foldersController.GetAll",
        "PUT /api/folders/:id Email_foldersController.Put",
        "DELETE /api/folders/:id Email_foldersController.Delete",
        "POST /api/emails Crv_emailsController.Post",
        "GET /api/emails/:id Crv_emailsController.GetOne",
        "GET /api/emails Crv_emailsController.GetAll",
        "PUT /api/emails/:id Crv_emailsController.Put",
        "DELETE /api/emails/:id Crv_emailsController.Delete",
        "PUT /api/emails/:id/:source/:dest Crv_emailsController.Move",
        "POST /api/emails/send Crv_emailsController.Send",
        "PUT /api/emails/read Crv_emailsController.MarkRead",
        "PUT /api/emails/unread Crv_emailsController.MarkUnRead",
        "PUT /api/emails/flag Crv_emailsController.MarkFlag",
        "PUT /api/emails/unflag Crv_emailsController.MarkUnFlagged",
        "PUT /api/emails/move Crv_emailsController.Move",
        "GET /api/emails/search Crv_emailsController.Search",
        "DELETE /api/emails Crv_emailsController.Delete",
        "POST /api/email_attachment Email_attachmentsController.Post",
        "GET /api/email_attachment/:id Email_attachmentsController.GetOne",
        "GET /api/email_attachment Email_attachmentsController.GetAll",
        "PUT /api/email_attachment/:id Email_attachmentsController.Put",
        "DELETE /api/email_attachment/:id Email_attachmentsController.Delete",
        "POST /api/notifications CrvNotificationController.Post",
        "GET /api/notifications/:id CrvNotificationController.GetOne",
        "GET /api/notifications CrvNotificationController.GetAll",
        "PUT /api/notifications/:id CrvNotificationController.Put",
        "DELETE /api/notifications/:id CrvNotificationController.Delete",
        "PUT /api/notifications/:id/read CrvNotificationController.MarkRead",
        "PUT /api/notifications/read CrvNotificationController.MarkRead",
        "PUT /api/notifications/hide CrvNotificationController.MarkHide",
        "GET /api/version VersionController.GetAll",
        "POST /api/version/recheck VersionController.Recheck",
    };
    framework::Router router;
    ASSERT_TRUE(routers::RegisterRoutes(router).has_value());
    std::set<std::string> registered;
    for (const auto& route : router.Routes()) registered.insert(Show(route));
    std::set<std::string> listed;
    for (const auto& route : FullRouteList()) listed.insert(Show(route));
    for (const char* route : required) {
        // Catches a misspelt or outdated string in the array above, which the next check alone
        // would blame on the router. Both checks are EXPECT, so one run reports all failing
        // routes.
        EXPECT_TRUE(listed.count(route)) << "not in the full list: " << route;
        EXPECT_TRUE(registered.count(route)) << "not registered: " << route;
    }
}

// A router filled from the full list whose handlers answer
// "Controller.Method" and the path parameters.
void FillFromList(framework::Router& router) {
    // List order matters for patterns of the same shape, since the router answers with the one
    // added first.
    for (const auto& r : FullRouteList()) {
        std::string name = r.controller + "." + r.method;
        if (r.verb == "*") {
            ASSERT_TRUE(router
                            .AddAllVerbs(r.path, r.controller,
                                         [&](const std::string& verb) {
                                             // MethodNotAllowed is the default and is replaced
                                             // only for GET. That is why "GET /" expects 200 while
                                             // POST, OPTIONS and MKCOL on "/" expect 405, not the
                                             // 404 that a known API path gives for a verb it
                                             // lacks.
                                             framework::HandlerFunc h = framework::MethodNotAllowed;
                                             if (verb == "GET")
                                                 h = [](framework::Context& c) {
                                                     c.response.Text(200, "MainController.Get");
                                                 };
                                             return std::pair<std::string, framework::HandlerFunc>("", h);
                                         })
                            .has_value());
            continue;
        }
        // The handler keeps its own copy of name, since it runs when a request arrives, after this
        // turn of the loop has ended. ASSERT_TRUE returns without a value, so FillFromList has to
        // be void and take the router by reference.
        ASSERT_TRUE(router
                        .Add(r.verb, r.path, r.controller, r.method,
                             [name](framework::Context& c) {
                                 std::string out = name;
                                 // Appends the parameters in the container's order. The case
                                 // "/api/emails/42/INBOX/Archive" expects ":dest=Archive :id=42
                                 // :source=INBOX", which is name order, not path order. Keys keep
                                 // their mark: ":id" for a parameter, "*" for a star.
                                 for (const auto& [k, v] : c.request.params) out += " " + k + "=" + v;
                                 c.response.Text(200, out);
                             })
                        .has_value());
    }
}

struct MatchCase {
    const char* name;
    const char* verb;
    const char* path;
    int status;
    // Compared exactly when set, which includes the 405 rows with their plain text. The 404 rows
    // hold nullptr and have their page checked separately.
    const char* body;  // for 200: handler and parameters
};

// Sends requests through a whole App instead of asking Router::Find, so status codes and the 404
// page are covered along with the choice of route. The patterns come from the list, so these cases
// don't depend on what RegisterRoutes has built.
TEST(RouteTable, MatchingRules) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    FillFromList(app.Routes());
    // A literal segment is preferred to a parameter, but the choice can be undone:
    // "/api/notifications/read/read" finds nothing below the literal "read", so "read" is taken as
    // :id instead. For GET, only "exists" may follow "/api/keys/private_key", and :id covers one
    // segment, so "/api/keys/private_key/other" gives 404. A star also matches nothing at all,
    // leaving its value empty. A known path under the wrong verb is 404, while a verb the
    // framework doesn't know, such as "BREW" or lower-case "get", is 405 even on a known path.
    const MatchCase cases[] = {
        {"delete account", "DELETE", "/api/account", 200, "AccountController.Delete"},
        {"logout", "DELETE", "/api/account/logout", 200, "AccountController.Logout"},
        {"literal before parameter", "GET", "/api/account/settings", 200, "AccountController.GetSettings"},
        {"parameter", "GET", "/api/account/other", 200, "AccountController.GetOne :id=other"},
        {"star takes nothing", "GET", "/api/accounts", 200, "AccountController.GetAll *="},
        {"star with trailing slash", "GET", "/api/accounts/", 200, "AccountController.GetAll *="},
        {"star takes the rest", "GET", "/api/accounts/a/b/c", 200, "AccountController.GetAll *=a/b/c"},
        {"read beside :id", "PUT", "/api/notifications/read", 200, "CrvNotificationController.MarkRead"},
        {":id/read", "PUT", "/api/notifications/7/read", 200, "CrvNotificationController.MarkRead :id=7"},
        {"hide", "PUT", "/api/notifications/hide", 200, "CrvNotificationController.MarkHide"},
        {"put by id", "PUT", "/api/notifications/7", 200, "CrvNotificationController.Put :id=7"},
        {"backtrack from literal to parameter", "PUT", "/api/notifications/read/read", 200,
         "CrvNotificationController.MarkRead :id=read"},
        {"keys root", "GET", "/api/keys", 200, "Pgp_keysController.GetAll"},
        {"empty segments dropped", "GET", "//api//keys", 200, "Pgp_keysController.GetAll"},
        {"trailing slash", "GET", "/api/keys/", 200, "Pgp_keysController.GetAll"},
        {"private key", "GET", "/api/keys/private_key", 200, "Pgp_keysController.PrivateKey"},
        {"private key exists", "GET", "/api/keys/private_key/exists", 200, "Pgp_keysController.PrivateKeyExists"},
        {"parameter takes one segment", "GET", "/api/keys/private_key/other", 404, nullptr},
        {"emails read", "PUT", "/api/emails/read", 200, "Crv_emailsController.MarkRead"},
        {"emails put", "PUT", "/api/emails/42", 200, "Crv_emailsController.Put :id=42"},
        {"emails move with parameters", "PUT", "/api/emails/42/INBOX/Archive", 200,
         "Crv_emailsController.Move :dest=Archive :id=42 :source=INBOX"},
        {"emails move", "PUT", "/api/emails/move", 200, "Crv_emailsController.Move"},
        {"sync by GET", "GET", "/api/keys/sync", 200, "Pgp_keysController.Sync"},
        {"sync by PUT", "PUT", "/api/keys/sync", 200, "Pgp_keysController.Sync"},
        {"change passphrase by GET", "GET", "/api/keys/change_passphrase", 200, "Pgp_keysController.ChangePassphrase"},
        {"make primary by POST", "POST", "/api/email_addresses/5/make_primary", 200,
         "Email_addressesController.MakePrimary :id=5"},
        {"make primary by PUT", "PUT", "/api/email_addresses/5/make_primary", 200,
         "Email_addressesController.MakePrimary :id=5"},
        {"oauth2 root", "GET", "/api/oauth2", 200, "Oauth2Controller.GetUrls"},
        {"oauth2 urls", "GET", "/api/oauth2/urls", 200, "Oauth2Controller.GetUrls"},
        {"case matters", "GET", "/API/keys", 404, nullptr},
        {"login is not a user id", "GET", "/v1/user/login", 200, "UserController.Login"},
        {"known path under another verb", "POST", "/api/keys/public_key", 404, nullptr},
        {"HEAD on an API route", "HEAD", "/api/keys", 404, nullptr},
        {"lower-case verb", "get", "/api/keys", 405, "Method Not Allowed"},
        {"verb outside the sixteen", "BREW", "/", 405, "Method Not Allowed"},
        {"index", "GET", "/", 200, "MainController.Get"},
        {"index with empty segments", "GET", "//", 200, "MainController.Get"},
        {"POST on root", "POST", "/", 405, "Method Not Allowed"},
        {"OPTIONS on root", "OPTIONS", "/", 405, "Method Not Allowed"},
        {"MKCOL on root", "MKCOL", "/", 405, "Method Not Allowed"},
        {"no index.html", "GET", "/index.html", 404, nullptr},
        {"attachment download", "GET", "/attachment/download/9", 200, "Email_attachmentsController.GetOne :id=9"},
    };
    for (const auto& c : cases) {
        auto res = testing_support::Call(app, c.verb, c.path);
        EXPECT_EQ(res.status, c.status) << c.name;
        // Comparing a std::string with a null const char* is undefined, so rows without a body
        // must not reach the comparison.
        if (c.body) {
            EXPECT_EQ(res.body, c.body) << c.name;
        }
        // Requires only that a miss is answered with an HTML page, so the page's wording can
        // change without touching this test.
        if (c.status == 404) {
            EXPECT_NE(res.body.find("<html>"), std::string::npos) << c.name;
        }
    }
}

// "/a/:id" and "/a/:other" match the same paths. The second is accepted and stays in Routes(), yet
// "/a/1" resolves to "First". Registration order therefore decides which handler runs, which is
// why the order test above matters.
TEST(RouteTable, FirstRegistrationWinsAndChecksVerbs) {
    framework::Router router;
    // The inner lambda copies text, because the outer one's parameter is gone once the handler has
    // been returned.
    auto answer = [](std::string text) { return [text](framework::Context& c) { c.response.Text(200, text); }; };
    ASSERT_TRUE(router.Add("GET", "/a/:id", "C", "First", answer("first")).has_value());
    ASSERT_TRUE(router.Add("GET", "/a/:other", "C", "Second", answer("second")).has_value());
    EXPECT_EQ(router.Find("GET", "/a/1")->route->method, "First");
    // A duplicate adds an entry and doesn't replace the first. The count is taken before the
    // refused calls below.
    EXPECT_EQ(router.Routes().size(), 2u);
    // Verbs must be given in upper case; Add reports the refusal through its result. On the
    // request side the same spelling gets a 405 in MatchingRules.
    EXPECT_FALSE(router.Add("get", "/b", "C", "X", answer("x")).has_value());
    EXPECT_FALSE(router.Add("GET", "/c/*/d", "C", "X", answer("x")).has_value());
}

}  // namespace
