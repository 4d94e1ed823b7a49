/*
 * Lists, creates, renames and deletes mail folders, and pages through the messages of one folder.
 * Reading works from the local store and turns to the mail server only when a page comes back
 * short while the folder's row counts more messages than are stored. Changes run in the opposite
 * order: the account is checked, the server is changed, and the local rows follow only if that
 * succeeded. The checking helpers write the refusal themselves, so a handler that gets nothing
 * back from them must simply return.
 */
#include "controllers/email_folders_controller.hpp"

#include <algorithm>
#include <cstdint>

#include "controllers/engine_of.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "models/engine/imap_folder.hpp"
#include "models/mail/imap_download.hpp"
#include "models/messages/crv_email_list.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/validation.hpp"

namespace controllers {

namespace orm = framework::orm;
using Json = orm::Json;

std::vector<framework::RouteRow<Email_foldersController>> Email_foldersController::Rows() {
    return framework::StandardRows<Email_foldersController>();
}

// Turns a total and the requested page into the counters a client pages by. The caller chooses the
// total: the plain listing passes the folder's own mail count, the search a count of stored rows.
Json PageMeta(int64_t total, const framework::ListPage& page) {
    const auto counters = framework::CountPage(page, total);
    Json meta = Json::object();
    meta["total"] = total;
    meta["limit_start"] = counters.LimitStart;
    meta["limit_end"] = counters.LimitEnd;
    meta["previous_page"] = counters.PreviousPage;
    meta["next_page"] = counters.NextPage;
    return meta;
}

namespace {

// "email_account_id", else the owner's primary account's id ("" when none).
std::string AccountValue(framework::Controller& c, int64_t owner) {
    // A value sent by the client is returned unchecked. Callers must pair it with the owner in
    // their next query, as the folder queries and CheckedAccount do.
    std::string value = c.GetString("email_account_id");
    if (value.empty())
        if (auto primary = models::GetPrimaryEmailAccount(owner)) value = std::to_string(primary->Id);
    return value;
}

// The first row matching the pairs; none (or a failed query): nothing. With
// a refusal status, that status answers with an empty body when none matched.
template <class T>
std::optional<T> FirstRow(orm::QueryMap query, framework::Controller* refuse = nullptr, int status = 0) {
    auto rows = orm::List<T>(orm::ListArgs{.query = std::move(query), .limit = 1});
    // A failed query counts as no match, so a store error is answered with the same refusal
    // status. The response is already written at that point and the caller must not write another.
    if (!rows || rows->empty()) {
        if (refuse) refuse->Res().Write(status, "", "");
        return std::nullopt;
    }
    return std::move(rows->front());
}

std::optional<models::EmailFolder> OwnersFolder(const std::string& identifier, const std::string& account,
                                                int64_t owner) {
    // The owner is part of the match, and a miss writes no response. That lets GetOne answer with
    // an empty page, and keep its old row when the later re-read finds nothing.
    return FirstRow<models::EmailFolder>(
        {{"Identifier", identifier}, {"FolderEmailAccountId", account}, {"CrvUserId", std::to_string(owner)}});
}

// The enabled account of the owner with that id; none answers 403.
std::optional<models::EmailAccount> CheckedAccount(framework::Controller& c, const std::string& account,
                                                   int64_t owner) {
    // A disabled account is refused exactly like one that belongs to somebody else or does not
    // exist.
    return FirstRow<models::EmailAccount>(
        {{"EmailAccountCrvUserId", std::to_string(owner)}, {"EmailAccountEnabled", "1"}, {"Id", account}}, &c, 403);
}

// The account's folder with that identifier; none answers 404.
std::optional<models::EmailFolder> CheckedFolder(framework::Controller& c, const std::string& identifier,
                                                 const std::string& account) {
    // Matches by account without looking at the owner, so it may only be called once
    // CheckedAccount has shown that the account is the caller's.
    return FirstRow<models::EmailFolder>({{"Identifier", identifier}, {"FolderEmailAccountId", account}}, &c, 404);
}

// Serves both for missing input and for the error text of a failed server operation; the client
// sees the same shape and status 401 in either case.
void Invalid(framework::Controller& c, const std::string& text) {
    c.ServeJSON(models::ValidationError{"Validation", text}.ToJson(), 401);
}

framework::ListPage ReadPage(framework::Controller& c) {
    return framework::ReadListPage(c.GetString("page"), c.GetString("limit"), kFolderPageLimit);
}

}  // namespace

void Email_foldersController::GetOne() {
    const int64_t owner = Ctx().User().CrvUserId;
    const std::string account = AccountValue(*this, owner);
    const std::string search = GetString("search");
    logs::Info("Fetching email for ", account);
    auto folder = OwnersFolder(Param(":id"), account, owner);
    if (!folder) {
        // An unknown folder yields an empty page with zero counters instead of a refusal.
        ServeJSON(Json{
            {"emails", Json::array()},
            {"meta",
             {{"total", 0}, {"limit_start", 0}, {"limit_end", 0}, {"previous_page", false}, {"next_page", false}}}});
        return;
    }
    const framework::ListPage page = ReadPage(*this);
    // The same two conditions are held twice, as typed values for the listing and as text for the
    // counts. A condition changed in one must be changed in the other, or the page and its totals
    // drift apart.
    const models::CrvEmailQuery filters{{"FolderId", folder->Id}, {"CrvUserId", owner}};
    const orm::QueryMap counted{{"FolderId", std::to_string(folder->Id)}, {"CrvUserId", std::to_string(owner)}};
    // Reads the current page from the store each time it is called, newest first. The plain
    // listing can therefore call it once before and once after a download and get the new rows the
    // second time.
    auto items = [&](const std::optional<models::CrvEmailCondition>& condition) {
        Json list = Json::array();
        for (auto& item : models::GetAllFormattedCrvEmail(filters, {"time_sent"}, {"desc"}, page.Offset(), page.Limit,
                                                          *folder, condition, owner))
            list.push_back(std::move(item));
        return list;
    };

    if (!search.empty()) {
        // Subject contains the text, or the sender's name or address starts
        // with it (SQLite's LIKE: the text matches only itself, ASCII letters
        // in any case); only messages of this folder and owner.
        models::CrvEmailCondition condition;
        condition.AnyOf = {{{"Subject__icontains", search}},
                           {{"FromPersonalString__istartswith", search}},
                           {{"FromEmailAddress__istartswith", search}}};
        Json emails = items(condition);
        // Counts the folder's stored messages for this owner; the search condition is not part of
        // it.
        auto total = models::GetAllCrvEmailTotal(counted);
        // A copy, so that adding the unread condition leaves the total's own query as it was.
        auto countedUnread = counted;
        countedUnread["IsRead"] = "0";
        auto unseen = models::GetAllCrvEmailTotal(countedUnread);
        Json meta = PageMeta(total ? *total : 0, page);
        meta["unseen"] = unseen ? *unseen : 0;
        // When the unread count fails, the found messages are still served, with unseen at 0 and
        // the reason in "err".
        if (!unseen) meta["err"] = unseen.error().text;
        logs::Info("mailbox Total", total ? *total : 0, "foundTotal", emails.size());
        ServeJSON(Json{{"emails", std::move(emails)}, {"meta", std::move(meta)}});
        return;
    }

    Json emails = items(std::nullopt);
    auto stored = models::GetAllCrvEmailTotal(counted);
    // Built from the folder row's count, not the stored one, so a client can page on to messages
    // that have not been downloaded yet.
    Json meta = PageMeta(folder->MailCount, page);
    meta["unseen"] = folder->Unseen;
    logs::Info("mailbox Total", folder->MailCount, "dbTotal", stored ? *stored : 0, "foundTotal", emails.size());
    // Without a stored count there is nothing to compare, so no download is tried. Otherwise both
    // tests must hold: with limit 50, 120 mails in the folder and 30 stored, the first page brings
    // 30 and a download follows. A full page of 50 never starts one.
    if (!stored) {
        meta["err"] = stored.error().text;
    } else if (static_cast<int64_t>(folder->MailCount) > *stored && static_cast<int64_t>(emails.size()) < page.Limit) {
        // The page came back short while the server holds more: download
        // the newest limit + 1 messages the server lists and the store lacks
        // (by UID: a download that stopped part-way leaves gaps anywhere,
        // not just below what is stored), then read the page again.
        const auto wanted = static_cast<uint32_t>(std::min<int64_t>(page.Limit, UINT32_MAX - 1) + 1);
        // The cap applied before the + 1 keeps the sum within 32 bits: limit 50 gives 51, and a
        // limit of UINT32_MAX or more still gives UINT32_MAX.
        logs::Debug("advanced search", "wanted", wanted);
        // The folder was found under this account id together with the owner, so the account needs
        // no second owner check.
        auto accountRow = models::GetEmailAccountById(framework::DecimalOrZero(account));
        // Without an account row this becomes a failed result, so the settings are never looked up
        // through a missing row.
        auto settings = accountRow ? models::GetEmailSettingsByEmailAccountId(accountRow->Id)
                                   : framework::Result<models::EmailSettings>(framework::Fail("no account"));
        // Settings that are not marked as authenticated lead to no download; the page already read
        // from the store is served as it is.
        if (accountRow && settings && settings->IsAuthenticated == 1) {
            if (auto synced = models::SyncMissingEmails(EngineOf(Ctx()), *accountRow, *settings, *folder, wanted);
                !synced)
                logs::Info("on-demand download failed", synced.error().text);
            // Read again even when the download failed, since it may have stored some messages
            // before it stopped.
            emails = items(std::nullopt);
            // The folder's counters may have changed with the download, so its row is loaded
            // again. If that finds nothing, the earlier row stays in use for the counters below.
            if (auto again = OwnersFolder(Param(":id"), account, owner)) folder = std::move(again);
            meta = PageMeta(folder->MailCount, page);
            meta["unseen"] = folder->Unseen;
        }
    }
    // Added last because the download branch replaces meta as a whole, and a value set earlier
    // would be lost.
    meta["unread_email_count"] = models::EmailCountsJson(models::GetUnreadEmailCount(owner));
    ServeJSON(Json{{"emails", std::move(emails)}, {"meta", std::move(meta)}});
}

void Email_foldersController::GetAll() {
    const int64_t owner = Ctx().User().CrvUserId;
    const std::string account = AccountValue(*this, owner);
    logs::Info("Fetching folders for ", account);
    // Folders marked as restricted are left out.
    auto rows = models::GetAllEmailFolder(
        {{"Restricted", "0"}, {"FolderEmailAccountId", account}, {"CrvUserId", std::to_string(owner)}}, {},
        {"id", "visible"}, {"asc", "asc"}, 0, -1);
    // A failed query leaves this array empty, so the client gets the same answer as for an account
    // without folders.
    Json folders = Json::array();
    if (rows)
        for (auto& row : *rows) folders.push_back(std::move(row));
    ServeJSON(Json{{"folders", std::move(folders)}});
}

void Email_foldersController::Post() {
    const std::string name = GetString("name");
    logs::Debug("Create folder...");
    // Checked before the account is looked up, so an empty name reaches neither the store nor the
    // server.
    if (name.empty()) return Invalid(*this, "Folder name is required");
    const int64_t owner = Ctx().User().CrvUserId;
    const std::string accountValue = AccountValue(*this, owner);
    auto account = CheckedAccount(*this, accountValue, owner);
    // CheckedAccount has already answered 403.
    if (!account) return;
    if (auto created = models::CreateFolder(EngineOf(Ctx()).ImapSessions(), *account, name); !created)
        return Invalid(*this, created.error().text);
    // The re-read of the owner's folder lists gives the new folder its row.
    models::FetchAllEmailFolders(EngineOf(Ctx()), owner, false);
    // The new row is looked up by the name exactly as sent. If the re-read brought no row of that
    // name, the answer is 404.
    auto rows = orm::List<models::EmailFolder>(
        orm::ListArgs{.query = {{"FullName", name}, {"FolderEmailAccountId", accountValue}}, .limit = -1});
    if (!rows || rows->empty()) return Res().Write(404, "", "");
    ServeJSON(Json{{"folder", rows->front()}}, 201);
}

void Email_foldersController::Put() {
    const std::string newName = GetString("new_name");
    logs::Debug("Rename folder...");
    if (newName.empty()) return Invalid(*this, "New name is required");
    // There is no fallback to the primary account here: without an id no account matches and the
    // request ends with 403. Delete does the same.
    const std::string accountValue = GetString("email_account_id");
    auto account = CheckedAccount(*this, accountValue, Ctx().User().CrvUserId);
    if (!account) return;
    auto folder = CheckedFolder(*this, Param(":id"), accountValue);
    if (!folder) return;
    // An unchanged name is refused before a session to the mail server is needed.
    if (newName == folder->FullName) return Invalid(*this, "New name should not be same as the old name.");
    if (auto renamed = models::RenameFolder(EngineOf(Ctx()).ImapSessions(), *account, folder->FullName, newName);
        !renamed)
        return Invalid(*this, renamed.error().text);
    // The row keeps its id (and so its stored messages) under the new name.
    folder->Name = folder->FullName = newName;
    // The identifier is derived from the name, so it changes as well. After this update the folder
    // is found under the new identifier and no longer under the old one.
    folder->Identifier = models::FolderIdentifier(newName);
    // The server has already renamed the folder by now, so a failed local update is logged and the
    // request still answers 204.
    if (auto updated = models::UpdateEmailFolderById(*folder); !updated)
        logs::Error("folder not renamed locally", folder->Id, updated.error());
    Res().Write(204, "", "");
}

// The server's folder is removed first. If that fails, the error is answered and the local row
// with its messages stays untouched.
void Email_foldersController::Delete() {
    logs::Warning("Delete folder...", Param(":id"));
    const std::string accountValue = GetString("email_account_id");
    auto account = CheckedAccount(*this, accountValue, Ctx().User().CrvUserId);
    if (!account) return;
    // The local row is needed because the request names the folder by its identifier, while the
    // server is addressed by the full name.
    auto folder = CheckedFolder(*this, Param(":id"), accountValue);
    if (!folder) return;
    if (auto removed = models::RemoveFolder(EngineOf(Ctx()).ImapSessions(), *account, folder->FullName); !removed)
        return Invalid(*this, removed.error().text);
    // Its stored messages and their files go with it: no folder would ever
    // show or remove them again.
    models::DeleteFolderWithEmails(EngineOf(Ctx()).Hub(), *folder);
    Res().Write(204, "", "");
}

}  // namespace controllers
