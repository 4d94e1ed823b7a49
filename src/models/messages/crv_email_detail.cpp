#include "models/messages/crv_email_detail.hpp"

#include "conf/configuration.hpp"
#include "framework/files.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/html_sanitizer.hpp"
#include "models/contacts/user_contact.hpp"
#include "models/keys/mail_keys.hpp"
#include "models/messages/crv_email_list.hpp"
#include "models/messages/email_decryption.hpp"
#include "models/messages/html_email.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/pgp_key.hpp"
#include "models/store/recipient_email.hpp"

namespace models {

namespace orm = framework::orm;
using Json = orm::Json;

namespace {

constexpr const char* kCouldNotDecrypt = "Could not decrypt email";

std::string ReadText(const std::string& path) {
    if (path.empty()) return {};
    auto text = framework::ReadWholeFile(path);
    return text ? std::move(*text) : std::string();
}

// A passphrase that opened a message is kept as the owner's settings say.
void RememberPassphrase(PassphraseKeeper& passphrases, int64_t ownerCrvId, const std::string& passphrase) {
    if (passphrase.empty()) return;
    auto settings = GetAccountSettingsByCrvUserId(ownerCrvId);
    if (!settings) return;
    settings->SetPassphraseValue(passphrases, passphrase);
}

// The keys of the list item, for the signed-in user; a message whose folder
// row is gone shows "folder": null.
Json ListItemKeys(const CrvEmail& email, int64_t signedInCrvId) {
    auto folderRow = GetEmailFolderById(email.FolderId);
    Json detail = FormatCrvEmail(email, folderRow ? *folderRow : EmailFolder{}, signedInCrvId);
    if (!folderRow) detail["folder"] = nullptr;
    detail["error"] = false;
    detail["no_privateKey"] = false;
    return detail;
}

// The body the detail shows, as HTML.
struct ShownBody {
    std::string html;
    // A plain text shown as HTML holds no "cid:" references: no attachment
    // may change a word of it.
    bool fromPlainText = false;
};

// The stored HTML body, else the stored plain text shown as HTML.
ShownBody StoredBody(const CrvEmail& email) {
    ShownBody body;
    if (std::string html = ReadText(email.HtmlMessageFileName); !html.empty()) {
        body.html = std::move(html);
    } else if (std::string plain = ReadText(email.PlainTextMessageFileName); !plain.empty()) {
        body.html = GetHtmlEmailFromPlainText(plain);
        body.fromPlainText = true;
    }
    return body;
}

// An encrypted message opened with the user's mail key (the body is then
// its clear text), or the reason it cannot be in "error" and
// "no_privateKey".
void OpenEncryptedBody(netpgp::ToolRunner& tool, PassphraseKeeper& passphrases, CrvEmail& email,
                       const std::string& passphrase, int64_t signedInCrvId, Json& detail, ShownBody& body) {
    detail["is_locked"] = 0;
    detail["inline_content"] = "";
    // Only the user's mail key opens mail; the "password" pair never counts.
    if (!HasActiveMailPrivateKey(signedInCrvId)) {
        detail["error"] = kCouldNotDecrypt;
        detail["no_privateKey"] = true;
        return;
    }
    detail["is_locked"] = 1;
    detail["inline_content"] = conf::Configuration.EncryptedByCorvaneText;
    auto decrypted = DecryptEmailBody(tool, email, passphrase);
    if (!decrypted) {
        // The tool's words may quote the message: only their size is logged.
        logs::Info("message not decrypted", email.Id, "error length", decrypted.error().text.size());
        detail["error"] = kCouldNotDecrypt;
        return;
    }
    body.fromPlainText = !decrypted->IsHtml;
    body.html = decrypted->IsHtml ? std::move(decrypted->Text) : GetHtmlEmailFromPlainText(decrypted->Text);
    RememberPassphrase(passphrases, email.CrvUserId, passphrase);
    if (!passphrase.empty()) AddMissingMailKeyUserIds(tool, passphrases, signedInCrvId, passphrase);
}

// The body to show, opened first when the message is encrypted, and
// "is_signed" as the kind of message says.
ShownBody BodyToShow(netpgp::ToolRunner& tool, PassphraseKeeper& passphrases, CrvEmail& email,
                     const std::string& passphrase, int64_t signedInCrvId, Json& detail) {
    ShownBody body = StoredBody(email);
    if (!email.EncryptedDataFileName.empty()) {
        OpenEncryptedBody(tool, passphrases, email, passphrase, signedInCrvId, detail, body);
        // The row's own flag: a signature file beside an encrypted message
        // does not make it signed.
        detail["is_signed"] = email.IsSigned;
    } else if (!email.SignatureDataFileName.empty()) {
        // Clear-signed: the list item's preview stands.
        detail["is_signed"] = 1;
    }
    return body;
}

std::optional<CrvUser> SignedInUser(int64_t signedInCrvId) {
    if (signedInCrvId <= 0) return std::nullopt;
    if (auto found = GetCrvUserByCrvId(signedInCrvId)) return std::move(*found);
    return std::nullopt;
}

bool SentFromOwnAddress(const CrvUser& user, const CrvEmail& email) {
    for (const auto& summary : GetAllEmailAccountSummary(user.CrvId, ""))
        if (summary.EmailAccountEmail == email.FromEmailAddress) return true;
    return false;
}

struct ReplyParties {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    bool secured = false;
};

// A message sent from one of the user's own addresses is answered to its
// recipients, any other to its sender. A secured reply to all needs an
// encrypted reply and no party that the user knows as anything but a friend.
ReplyParties ReplyPartiesOf(const std::optional<CrvUser>& user, bool own, const CrvEmail& email,
                            const EmailAccount& account, const std::vector<EmailRecipient>& recipients,
                            bool canReplyEncrypted) {
    ReplyParties reply;
    reply.secured = canReplyEncrypted;
    auto check = [&](const std::string& address) {
        if (!user) return;
        if (auto contact = GetEmailSenderDetails(user->Id, address); contact && contact->CrvUserStatus != "friend")
            reply.secured = false;
    };
    if (own) {
        for (const auto& r : recipients) {
            if (r.RecipientType == "To") reply.to.push_back(r.EmailAddress);
            else if (r.RecipientType == "Cc") reply.cc.push_back(r.EmailAddress);
            else continue;
            check(r.EmailAddress);
        }
    } else {
        reply.to.push_back(email.FromEmailAddress);
        for (const auto& r : recipients) {
            if (r.EmailAddress == email.FromEmailAddress || r.EmailAddress == account.EmailAccountEmail) continue;
            reply.cc.push_back(r.EmailAddress);
            check(r.EmailAddress);
        }
    }
    if (!user) reply.secured = false;
    return reply;
}

// "recipients", "reply_to", "reply_cc" and "secured_reply_to_all".
void AddRecipientsAndReplies(Json& detail, const CrvEmail& email, const EmailAccount& account, int64_t signedInCrvId) {
    const std::optional<CrvUser> user = SignedInUser(signedInCrvId);
    const bool own = user && SentFromOwnAddress(*user, email);
    const bool canReplyEncrypted = detail.value("can_reply_encrypted_email", false);
    const auto recipients = GetEmailRecipients(email.Id);
    detail["recipients"] = recipients.empty() ? Json(nullptr) : Json(recipients);
    const ReplyParties reply = ReplyPartiesOf(user, own, email, account, recipients, canReplyEncrypted);
    detail["reply_to"] = framework::Join(reply.to, ",");
    detail["reply_cc"] = framework::Join(reply.cc, ",");
    detail["secured_reply_to_all"] = reply.secured;
}

// The attachments' names and ids. Inline images ("cid:") of an HTML body
// point at their attachment's download, before the body goes through the
// sanitiser.
Json AttachmentList(const CrvEmail& email, ShownBody& body) {
    Json attachments = Json::array();
    if (email.HasAttachments <= 0) return attachments;
    orm::ListArgs args;
    args.query = {{"EmailId", std::to_string(email.Id)}};
    args.limit = -1;
    auto rows = orm::List<EmailAttachment>(args);
    if (!rows) return attachments;
    for (const auto& row : *rows) {
        Json entry = Json::object();
        entry["filename"] = row.FileName;
        entry["id"] = row.Id;
        attachments.push_back(std::move(entry));
        if (!body.fromPlainText) body.html = PointCidAtDownload(std::move(body.html), row.XAttachmentId, row.Id);
    }
    return attachments;
}

// The messages before and after this one in the list the search gives.
void AddNeighbours(Json& detail, const CrvEmail& email, const std::string& search) {
    const auto neighbours = GetNextPreviousId(email, search);
    detail["previous_id"] = neighbours.Previous ? Json(*neighbours.Previous) : Json(false);
    detail["next_id"] = neighbours.Next ? Json(*neighbours.Next) : Json(false);
}

}  // namespace

std::string PointCidAtDownload(std::string text, const std::string& xAttachmentId, int64_t attachmentId) {
    if (xAttachmentId.empty() || text.empty()) return text;
    const std::string from = "cid:" + xAttachmentId;
    const std::string to = "/attachment/download/" + std::to_string(attachmentId);
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::optional<Json> FormatCrvEmailDetail(netpgp::ToolRunner& tool, PassphraseKeeper& passphrases, CrvEmail email,
                                         const std::string& passphrase, const std::string& search,
                                         int64_t signedInCrvId) {
    auto account = GetEmailAccountById(email.EmailAccountId);
    if (!account) {
        logs::Error("Email Account not found");
        return std::nullopt;
    }
    Json detail = ListItemKeys(email, signedInCrvId);
    const int64_t storedHasAttachments = email.HasAttachments;
    ShownBody body = BodyToShow(tool, passphrases, email, passphrase, signedInCrvId, detail);
    // The verdict as the decryption left it: it judges the signature anew.
    detail["is_verified"] = email.IsVerified;
    detail["has_attachment"] = storedHasAttachments;
    AddRecipientsAndReplies(detail, email, *account, signedInCrvId);
    detail["attachments"] = AttachmentList(email, body);
    detail["detailed_content"] = lib::SanitizeHtmlEmail(body.html);
    AddNeighbours(detail, email, search);
    return detail;
}

}  // namespace models
