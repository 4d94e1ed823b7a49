#include "models/crv_email_detail.hpp"

#include "conf/configuration.hpp"
#include "framework/files.hpp"
#include "framework/log.hpp"
#include "lib/html_sanitizer.hpp"
#include "models/account_settings.hpp"
#include "models/crv_email_list.hpp"
#include "models/crv_user.hpp"
#include "models/email_account.hpp"
#include "models/email_attachment.hpp"
#include "models/email_decryption.hpp"
#include "models/email_folder.hpp"
#include "models/html_email.hpp"
#include "models/mail_keys.hpp"
#include "models/pgp_key.hpp"
#include "models/recipient_email.hpp"
#include "models/user_contact.hpp"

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

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

}  // namespace

std::string PointCidAtDownload(std::string text, const std::string& xAttachmentId, int64_t attachmentId) {
    if (xAttachmentId.empty() || text.empty()) return text;
    const std::string from = "cid:" + xAttachmentId;
    const std::string to = "/attachment/download/" + std::to_string(attachmentId);
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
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
    // The keys of the list item, for the signed-in user; a message whose
    // folder row is gone shows "folder": null.
    auto folderRow = GetEmailFolderById(email.FolderId);
    Json detail = FormatCrvEmail(email, folderRow ? *folderRow : EmailFolder{}, signedInCrvId);
    if (!folderRow) detail["folder"] = nullptr;
    detail["error"] = false;
    detail["no_privateKey"] = false;
    const int64_t storedHasAttachments = email.HasAttachments;

    // The stored HTML body, else the stored plain text shown as HTML.
    std::string body;
    bool bodyIsHtml = true;
    // A plain text shown as HTML holds no "cid:" references: no attachment
    // may change a word of it.
    bool fromPlainText = false;
    if (std::string html = ReadText(email.HtmlMessageFileName); !html.empty()) {
        body = std::move(html);
    } else if (std::string plain = ReadText(email.PlainTextMessageFileName); !plain.empty()) {
        body = GetHtmlEmailFromPlainText(plain);
        fromPlainText = true;
    }

    if (!email.EncryptedDataFileName.empty()) {
        // Opened with the user's mail key, or the reason it cannot be.
        detail["is_locked"] = 0;
        detail["inline_content"] = "";
        // Only the user's mail key opens mail; the "password" pair never counts.
        if (!HasActiveMailPrivateKey(signedInCrvId)) {
            detail["error"] = kCouldNotDecrypt;
            detail["no_privateKey"] = true;
        } else {
            detail["is_locked"] = 1;
            detail["inline_content"] = conf::Configuration.EncryptedByCorvaneText;
            auto decrypted = DecryptEmailBody(tool, email, passphrase);
            if (!decrypted) {
                // The tool's words may quote the message: only their size is logged.
                logs::Info("message not decrypted", email.Id, "error length", decrypted.error().text.size());
                detail["error"] = kCouldNotDecrypt;
            } else {
                body = std::move(decrypted->Text);
                bodyIsHtml = decrypted->IsHtml;
                fromPlainText = !decrypted->IsHtml;
                RememberPassphrase(passphrases, email.CrvUserId, passphrase);
                if (!passphrase.empty()) AddMissingMailKeyUserIds(tool, passphrases, signedInCrvId, passphrase);
            }
        }
        // The row's own flag: a signature file beside an encrypted message
        // does not make it signed.
        detail["is_signed"] = email.IsSigned;
    } else if (!email.SignatureDataFileName.empty()) {
        // Clear-signed: the list item's preview stands.
        detail["is_signed"] = 1;
    }
    if (!bodyIsHtml) body = GetHtmlEmailFromPlainText(body);

    // The verdict as the decryption left it: it judges the signature anew.
    detail["is_verified"] = email.IsVerified;
    detail["has_attachment"] = storedHasAttachments;

    // A message sent from one of the user's own addresses is answered to its
    // recipients, any other to its sender.
    std::optional<CrvUser> user;
    if (signedInCrvId > 0)
        if (auto found = GetCrvUserByCrvId(signedInCrvId)) user = std::move(*found);
    bool own = false;
    if (user)
        for (const auto& summary : GetAllEmailAccountSummary(user->CrvId, ""))
            if (summary.EmailAccountEmail == email.FromEmailAddress) {
                own = true;
                break;
            }
    const bool canReplyEncrypted = detail.value("can_reply_encrypted_email", false);

    const auto recipients = GetEmailRecipients(email.Id);
    detail["recipients"] = recipients.empty() ? Json(nullptr) : Json(recipients);

    // A secured reply to all needs an encrypted reply and no party that the
    // user knows as anything but a friend.
    bool secured = canReplyEncrypted;
    auto check = [&](const std::string& address) {
        if (!user) return;
        if (auto contact = GetEmailSenderDetails(user->Id, address); contact && contact->CrvUserStatus != "friend")
            secured = false;
    };
    std::vector<std::string> replyTo, replyCc;
    if (own) {
        for (const auto& r : recipients) {
            if (r.RecipientType == "To") replyTo.push_back(r.EmailAddress);
            else if (r.RecipientType == "Cc") replyCc.push_back(r.EmailAddress);
            else continue;
            check(r.EmailAddress);
        }
    } else {
        replyTo.push_back(email.FromEmailAddress);
        for (const auto& r : recipients) {
            if (r.EmailAddress == email.FromEmailAddress || r.EmailAddress == account->EmailAccountEmail) continue;
            replyCc.push_back(r.EmailAddress);
            check(r.EmailAddress);
        }
    }
    if (!user) secured = false;
    detail["reply_to"] = Joined(replyTo);
    detail["reply_cc"] = Joined(replyCc);
    detail["secured_reply_to_all"] = secured;

    // Inline images ("cid:") point at their attachment's download before the
    // body goes through the sanitiser.
    Json attachments = Json::array();
    if (email.HasAttachments > 0) {
        orm::ListArgs args;
        args.query = {{"EmailId", std::to_string(email.Id)}};
        args.limit = -1;
        if (auto rows = orm::List<EmailAttachment>(args)) {
            for (const auto& row : *rows) {
                Json entry = Json::object();
                entry["filename"] = row.FileName;
                entry["id"] = row.Id;
                attachments.push_back(std::move(entry));
                if (!fromPlainText) body = PointCidAtDownload(std::move(body), row.XAttachmentId, row.Id);
            }
        }
    }
    detail["attachments"] = std::move(attachments);
    detail["detailed_content"] = lib::SanitizeHtmlEmail(body);

    // The messages before and after this one in the list the search gives.
    const auto neighbours = GetNextPreviousId(email, search);
    detail["previous_id"] = neighbours.Previous ? Json(*neighbours.Previous) : Json(false);
    detail["next_id"] = neighbours.Next ? Json(*neighbours.Next) : Json(false);
    return detail;
}

}  // namespace models
