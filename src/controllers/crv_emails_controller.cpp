/*
 * Shows, deletes, moves, marks and searches mail messages for the signed-in user. Apart from
 * showing a message, the working handlers first settle the mail account through RequestAccount,
 * then run one mailbox operation on it. Deleting, moving and marking pass the outcome to
 * ServerStepFailed and write their own answer only when it returns false. RequestAccount and
 * ServerStepFailed have already answered the request when they report a failure, so the caller
 * must return at once.
 */
#include "controllers/crv_emails_controller.hpp"

#include <optional>

#include "controllers/engine_of.hpp"
#include "framework/log.hpp"
#include "framework/orm.hpp"
#include "framework/text.hpp"
#include "models/mail/mailbox_ops.hpp"
#include "models/messages/crv_email_detail.hpp"
#include "models/messages/crv_email_list.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/validation.hpp"

namespace controllers {

using Json = nlohmann::ordered_json;
namespace orm = framework::orm;

std::vector<framework::RouteRow<Crv_emailsController>> Crv_emailsController::Rows() {
    using C = Crv_emailsController;
    return framework::StandardRows<C>();
}

std::vector<std::string> SplitIdentifiers(const std::string& text) {
    // The pieces are copied into strings, so the list outlives the text it was cut from.
    // Identifiers stay text here, unlike the numeric ids of IdList.
    const auto pieces = framework::Split(text, ",");
    return std::vector<std::string>(pieces.begin(), pieces.end());
}

namespace {

void Refuse(framework::Controller& c, int status) { c.Res().Write(status, "", ""); }

// The mail account a request names ("email_account_id"): without a value the
// user's primary account as it is; otherwise, or without a primary account,
// only an enabled account of the user with that id. None: answered 403.
std::optional<models::EmailAccount> RequestAccount(framework::Controller& c) {
    const int64_t owner = c.Ctx().User().CrvUserId;
    std::string value = c.GetString("email_account_id");
    if (value.empty()) {
        if (auto primary = models::GetPrimaryEmailAccount(owner)) return std::move(*primary);
    }
    orm::ListArgs args;
    // The owner is part of the query, so the id of another user's account finds no row and ends in
    // the same 403 as an unknown or disabled one.
    args.query = {{"EmailAccountCrvUserId", std::to_string(owner)}, {"EmailAccountEnabled", "1"}, {"Id", value}};
    args.limit = 1;
    auto rows = orm::List<models::EmailAccount>(args);
    // A failed query is treated like no match.
    if (!rows || rows->size() != 1) {
        Refuse(c, 403);
        return std::nullopt;
    }
    return std::move(rows->front());
}

// The folder of the account with that identifier.
std::optional<models::EmailFolder> AccountFolder(const std::string& identifier, int64_t accountId) {
    orm::ListArgs args;
    // Tied to the account as well, so an identifier from another account finds nothing and a move
    // stays within one account.
    args.query = {{"Identifier", identifier}, {"FolderEmailAccountId", std::to_string(accountId)}};
    args.limit = 1;
    auto rows = orm::List<models::EmailFolder>(args);
    if (!rows || rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// A failed server step (or settings that are missing or not authenticated)
// is answered as an error, 401 with {"error": "mail", "error_description":
// the error's text}, as the send path answers its mail stage: messages from
// the failing one on stay as they were.
bool ServerStepFailed(framework::Controller& c, const framework::Status& done, const char* what) {
    // A status that tests true means success. Returning true means that the 401 is already
    // written.
    if (done) return false;
    logs::Error(what, done.error().text);
    c.ServeJSON(Json(models::ValidationError{"mail", done.error().text}), 401);
    return true;
}

}  // namespace

void Crv_emailsController::Post() { Res().Write(200, "", ""); }
void Crv_emailsController::GetAll() { Res().Write(200, "", ""); }
void Crv_emailsController::Put() { Res().Write(200, "", ""); }

void Crv_emailsController::GetOne() {
    const int64_t owner = Ctx().User().CrvUserId;
    auto rows = models::GetAllCrvEmailRecords({{"Identifier", Param(":id")}}, {}, {}, 0, 1, std::nullopt);
    if (!rows || rows->size() != 1) {
        Refuse(*this, 404);
        return;
    }
    const models::CrvEmail& email = rows->front();
    // The row was looked up by identifier alone, so the owner is compared here, before a
    // passphrase is read or the message opened: an unknown identifier gives 404, another user's
    // message 403.
    if (email.CrvUserId != owner) {
        Refuse(*this, 403);
        return;
    }
    // The passphrase sent, else the remembered one. It is remembered again
    // only once it has opened the message (the detail does that).
    std::string passphrase = GetString("passphrase");
    if (passphrase.empty())
        if (auto settings = models::GetAccountSettingsByCrvUserId(owner))
            passphrase = settings->GetPassphraseValue(EngineOf(Ctx()).Passphrases());
    auto detail = models::FormatCrvEmailDetail(EngineOf(Ctx()).Tool(), EngineOf(Ctx()).Passphrases(), email, passphrase,
                                               GetString("search"), owner);
    Json answer = Json::object();
    // When no detail could be made, the answer keeps its shape with "email" set to null.
    answer["email"] = detail ? std::move(*detail) : Json(nullptr);
    ServeJSON(answer);
    // The policy limits what a browser may load or run from this answer, and "nosniff" keeps it
    // from treating the JSON as another content type.
    Res().headers.Set("Content-Security-Policy", kMessageContentSecurityPolicy);
    Res().headers.Set("X-Content-Type-Options", "nosniff");
}

void Crv_emailsController::Delete() {
    auto account = RequestAccount(*this);
    if (!account) return;
    const auto ids = SplitIdentifiers(Param(":id"));
    if (ServerStepFailed(*this, models::RemoveEmails(EngineOf(Ctx()), *account, ids), "remove emails error")) return;
    // Echoes the identifiers as the request named them: "a,b" is answered as ["a","b"].
    ServeJSON(Json(ids));
}

void Crv_emailsController::Move() {
    auto account = RequestAccount(*this);
    if (!account) return;
    auto source = AccountFolder(GetString("source"), account->Id);
    // The destination is looked up only when the source was found; either one missing gives 404
    // before the mail server is asked.
    auto dest = source ? AccountFolder(GetString("dest"), account->Id) : std::nullopt;
    if (!source || !dest) {
        Refuse(*this, 404);
        return;
    }
    const auto ids = SplitIdentifiers(GetString("id"));
    if (ServerStepFailed(
            *this, models::MoveEmails(EngineOf(Ctx()).ImapPools(), *account, ids, source->FullName, dest->FullName),
            "move emails error"))
        return;
    ServeJSON(Json(ids));
}

namespace {

// ReadUnreadEmails and FlagUnflagEmails take the same arguments, so one template serves the four
// handlers. The mode belongs to its operation: "read" or "unread" for the first, "add" or "remove"
// for the second.
template <class Op>
void Mark(Crv_emailsController& c, Op op, const char* mode) {
    auto account = RequestAccount(c);
    if (!account) return;
    auto& engine = EngineOf(c.Ctx());
    if (ServerStepFailed(
            c, op(engine.ImapPools(), engine.FolderRuns(), *account, SplitIdentifiers(c.GetString("id")), mode),
            "mark emails error"))
        return;
    // Counted after the server step, so the answer reflects the change. The count is for the user,
    // not just for the account named.
    c.ServeJSON(models::EmailCountsJson(models::GetUnreadEmailCount(c.Ctx().User().CrvUserId)));
}

}  // namespace

void Crv_emailsController::MarkRead() { Mark(*this, models::ReadUnreadEmails, "read"); }
void Crv_emailsController::MarkUnRead() { Mark(*this, models::ReadUnreadEmails, "unread"); }
void Crv_emailsController::MarkFlag() { Mark(*this, models::FlagUnflagEmails, "add"); }
void Crv_emailsController::MarkUnFlagged() { Mark(*this, models::FlagUnflagEmails, "remove"); }

void Crv_emailsController::Search() {
    auto account = RequestAccount(*this);
    if (!account) return;
    // A failure is only logged here: the answer is the fixed text "search" either way, so a client
    // cannot read the outcome from it.
    if (auto done = models::Search(EngineOf(Ctx()).ImapSessions(), *account); !done)
        logs::Error("imap search error", done.error().text);
    ServeJSON(Json("search"));
}

}  // namespace controllers
