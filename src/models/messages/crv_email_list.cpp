#include "models/messages/crv_email_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "lib/helpers.hpp"
#include "lib/html_sanitizer.hpp"
#include "models/contacts/user_contact.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "websocket_service/events.hpp"

namespace models {

namespace orm = framework::orm;
namespace db = framework::db;
using Json = orm::Json;

namespace {

// At most `limit` bytes from the start of the file (all of it without a
// limit); none when it cannot be opened or read.
std::optional<std::string> ReadFileStart(const std::string& path, size_t limit = std::numeric_limits<size_t>::max()) {
    if (path.empty()) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text(std::min(static_cast<size_t>(st.st_size), limit), '\0');
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        out = std::move(text);
    }
    ::close(fd);
    return out;
}

// The text cut to its first `limit` characters when it is longer than
// `limit` bytes.
std::string Cut(std::string text, int64_t limit) {
    if (static_cast<int64_t>(text.size()) > limit) return lib::MultibyteSubstr(text, 0, limit);
    return text;
}

}  // namespace

// Only the start of a plain-text file is read: a character is at most 4
// bytes, so 4 * limit bytes hold the first `limit` characters.
std::string Preview(const CrvEmail& m) {
    const int64_t limit = std::max<int64_t>(conf::Configuration.EmailListTextLimit, 0);
    std::string preview;
    const size_t window = static_cast<size_t>(limit) * 4;
    if (auto text = ReadFileStart(m.PlainTextMessageFileName, window + 1)) preview = Cut(std::move(*text), limit);
    if (!preview.empty()) return preview;
    if (auto html = ReadFileStart(m.HtmlMessageFileName))
        preview = Cut(lib::SanitizeHtmlStrict(*html, static_cast<size_t>(limit) + 1), limit);
    return preview;
}

namespace {

// Who a page of list items is formatted for: the signed-in user's row and
// own addresses, and the contacts found so far by sender address.
class SenderView {
public:
    explicit SenderView(int64_t signedInCrvId) {
        if (signedInCrvId <= 0) return;
        auto user = GetCrvUserByCrvId(signedInCrvId);
        if (!user) return;
        user_ = std::move(*user);
        for (const auto& account : GetAllEmailAccountSummary(user_->CrvId, ""))
            ownAddresses_.push_back(account.EmailAccountEmail);
    }

    // Looks the senders of a page up at once.
    void Prefetch(const std::vector<CrvEmail>& page) {
        if (!user_) return;
        std::vector<std::string> wanted;
        for (const auto& m : page)
            if (!contacts_.contains(m.FromEmailAddress)) {
                contacts_.emplace(m.FromEmailAddress, std::nullopt);
                wanted.push_back(m.FromEmailAddress);
            }
        for (auto& [address, contact] : GetEmailSendersDetails(user_->Id, wanted))
            contacts_[address] = std::move(contact);
    }

    // Sets the three picture keys and "can_reply_encrypted_email".
    void Fill(const std::string& from, Json& item) {
        if (!user_) return;
        for (const auto& own : ownAddresses_) {
            if (own != from) continue;
            Pictures(item, user_->MediumAvatarUrl, user_->AvatarUrl, user_->AvatarFileName);
            item["can_reply_encrypted_email"] = true;
            return;
        }
        auto found = contacts_.find(from);
        if (found == contacts_.end()) found = contacts_.emplace(from, GetEmailSenderDetails(user_->Id, from)).first;
        const auto& contact = found->second;
        if (!contact || (contact->TrustLevel != "full" && contact->TrustLevel != "partial")) return;
        Pictures(item, contact->MediumAvatarUrl, contact->AvatarUrl, contact->AvatarFileName);
        if (contact->CrvUserStatus == "friend") item["can_reply_encrypted_email"] = true;
    }

private:
    static void Pictures(Json& item, const std::string& medium, const std::string& url, const std::string& file) {
        item["sender_avatar_file_name"] = file;
        item["sender_avatar_url"] = url;
        item["sender_medium_avatar_url"] = medium;
    }

    std::optional<CrvUser> user_;
    std::vector<std::string> ownAddresses_;
    std::map<std::string, std::optional<UserContact>> contacts_;
};

// The "attachments" lists of the messages that have attachments, by message
// id: each message's rows in the store's order.
std::map<int64_t, Json> Attachments(const std::vector<const CrvEmail*>& page) {
    std::map<int64_t, Json> lists;
    db::Params ids;
    for (const auto* m : page) {
        if (m->HasAttachments <= 0) continue;
        lists[m->Id] = Json::array();
        ids.emplace_back(m->Id);
    }
    if (ids.empty()) return lists;
    const std::string marks = db::InPlaceholders(ids);
    auto rows = orm::QueryRecords<EmailAttachment>(
        "SELECT * FROM email_attachment WHERE email_id IN (" + marks + ") ORDER BY email_id, id", ids);
    if (!rows) return lists;
    for (const auto& a : *rows) {
        Json entry = Json::object();
        entry["filename"] = a.FileName;
        entry["id"] = a.Id;
        lists[a.EmailId].push_back(std::move(entry));
    }
    return lists;
}

Json Format(const CrvEmail& m, const Json& folder, SenderView& sender, std::map<int64_t, Json>& attachments) {
    const bool encrypted = !m.EncryptedDataFileName.empty();
    Json item = Json::object();
    auto list = attachments.find(m.Id);
    item["attachments"] = list == attachments.end() ? Json::array() : std::move(list->second);
    item["can_reply_encrypted_email"] = false;
    item["detailed_content"] = "";
    item["folder"] = folder;
    item["from_email"] = m.FromEmailAddress;
    item["from_name"] = m.FromPersonalString;
    item["has_attachment"] = m.HasAttachments;
    item["id"] = m.Id;
    item["identifier"] = m.Identifier;
    item["inline_content"] = encrypted ? conf::Configuration.EncryptedByCorvaneText : Preview(m);
    item["is_draft"] = m.IsDraft;
    item["is_flagged"] = m.IsFlagged;
    item["is_locked"] = encrypted ? 1 : 0;
    item["is_read"] = m.IsRead;
    item["is_signed"] = m.SignatureDataFileName.empty() ? m.IsSigned : 1;
    item["is_verified"] = m.IsVerified;
    item["recipient_email"] = m.ToEmailAddress;
    item["sender_avatar_file_name"] = "";
    item["sender_avatar_url"] = "";
    item["sender_medium_avatar_url"] = "";
    item["subject"] = m.Subject;
    item["time_sent"] = m.TimeSent;
    sender.Fill(m.FromEmailAddress, item);
    return item;
}

}  // namespace

Json FormatCrvEmail(const CrvEmail& message, const EmailFolder& folder, int64_t signedInCrvId) {
    SenderView sender(signedInCrvId);
    auto attachments = Attachments({&message});
    return Format(message, Json(folder), sender, attachments);
}

std::vector<Json> GetAllFormattedCrvEmail(const CrvEmailQuery& query, const std::vector<std::string>& sortby,
                                          const std::vector<std::string>& order, int64_t offset, int64_t limit,
                                          const EmailFolder& folder, const std::optional<CrvEmailCondition>& condition,
                                          int64_t signedInCrvId) {
    auto rows = GetAllCrvEmailRecords(query, sortby, order, offset, limit, condition);
    if (!rows) return {};
    // The page's senders and attachment lists are read with one query each.
    SenderView sender(signedInCrvId);
    sender.Prefetch(*rows);
    std::vector<const CrvEmail*> page;
    for (const auto& m : *rows) page.push_back(&m);
    auto attachments = Attachments(page);
    const Json folderJson(folder);
    std::vector<Json> items;
    items.reserve(rows->size());
    for (const auto& m : *rows) items.push_back(Format(m, folderJson, sender, attachments));
    return items;
}

void to_json(nlohmann::ordered_json& out, const EmailCount& count) {
    out = nlohmann::ordered_json::object();
    out["email_account_id"] = count.EmailAccountId;
    out["total"] = count.Total;
}

std::vector<EmailCount> GetUnreadEmailCount(int64_t signedInCrvId) {
    // Unread groups (time sent, sender) of one enabled account among the
    // messages whose To address is exactly the account's own. The groups come
    // in the order of the account's unread index, so counting them needs no
    // sorting.
    static const std::string sql =
        "SELECT COUNT(*) AS total FROM ("
        "SELECT 1 FROM email INNER JOIN email_account "
        "ON email_account.id = email.email_account_id "
        "AND email.to_email_address = email_account.email_account_email "
        "WHERE email_account.email_account_enabled = 1 AND email.is_read = 0 "
        "AND email_account.email_account_crv_user_id = ? AND email_account.id = ? "
        "GROUP BY email.time_sent, email.from_email_address)";
    std::vector<EmailCount> counts;
    if (signedInCrvId <= 0) return counts;
    for (const auto& account : GetAllEmailAccountSummary(signedInCrvId, "")) {
        auto total = db::Scalar(sql, {signedInCrvId, account.Id});
        counts.push_back({account.Id, total ? total->AsInt() : 0});
    }
    return counts;
}

Json EmailCountsJson(const std::vector<EmailCount>& counts) {
    if (counts.empty()) return nullptr;
    Json list = Json::array();
    for (const auto& c : counts) list.push_back(Json(c));
    return list;
}

namespace {

void MarkGroup(const char* column, int64_t value, const CrvEmail& m) {
    const std::string sql = std::string("UPDATE email SET ") + column +
                            " = ? WHERE email_account_id = ? AND time_sent = ? AND from_email_address = ? "
                            "AND crv_user_id = ?";
    if (auto done = db::Exec(sql, {value, m.EmailAccountId, m.TimeSent, m.FromEmailAddress, m.CrvUserId}); !done)
        logs::Error(done.error().text);
}

std::optional<std::string> Neighbour(const CrvEmail& m, const std::string& search, bool newer) {
    std::string sql = std::string("SELECT id, identifier, subject FROM email WHERE time_sent ") +
                      (newer ? ">=" : "<=") + " ? AND id != ? AND folder_id = ? AND crv_user_id = ?";
    db::Params params{m.TimeSent, m.Id, m.FolderId, m.CrvUserId};
    if (!search.empty()) {
        sql += " AND subject LIKE ?";
        params.emplace_back("%" + search + "%");
    }
    sql += newer ? " ORDER BY time_sent ASC LIMIT 1" : " ORDER BY time_sent DESC LIMIT 1";
    auto rows = db::Query(sql, params);
    if (!rows || rows->rows.empty()) return std::nullopt;
    return rows->rows[0][1].AsText();
}

}  // namespace

void MarkEmailGroupReadUnread(const CrvEmail& message) { MarkGroup("is_read", message.IsRead, message); }

void MarkEmailGroupFlaggedUnflagged(const CrvEmail& message) { MarkGroup("is_flagged", message.IsFlagged, message); }

NeighbourIds GetNextPreviousId(const CrvEmail& message, const std::string& search) {
    return {Neighbour(message, search, true), Neighbour(message, search, false)};
}

void BroadcastSingleEmail(websocket_service::Hub& hub, int64_t emailId, int64_t signedInCrvId) {
    logs::Info("broadcasting single emailid ", emailId);
    auto message = GetCrvEmailById(emailId);
    if (!message) return;
    logs::Info("broadcasting emailid crvEmail.FolderId ", message->FolderId);
    auto folder = GetEmailFolderById(message->FolderId);
    if (!folder) return;
    websocket_service::BroadcastSingleEmail(hub, message->CrvUserId, FormatCrvEmail(*message, *folder, signedInCrvId));
}

}  // namespace models
