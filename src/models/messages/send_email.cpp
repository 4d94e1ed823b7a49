#include "models/messages/send_email.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/html_sanitizer.hpp"
#include "lib/netpgp/crypto.hpp"
#include "lib/netpgp/temp_file.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/request_queues.hpp"
#include "models/keys/mail_keys.hpp"
#include "models/messages/drafts.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/pgp_key.hpp"
#include "models/store/secret_keepers.hpp"
#include "models/store/smtp_utils.hpp"
#include "smtp/client.hpp"
#include "smtp/inner_message.hpp"
#include "smtp/quoted_printable.hpp"
#include "smtp/sasl.hpp"
#include "websocket_service/events.hpp"

namespace models {

Rules<SendEmailRequest> SendEmailRequest::ValidationRules() {
    return {{"To", &SendEmailRequest::To, {rule::Required}}};
}

Rules<SingleEmail> SingleEmail::ValidationRules() {
    return {{"Email", &SingleEmail::Email, {rule::Required, rule::Email}}};
}

namespace {

using framework::Error;
using framework::ErrorKind;

SendOutcome Failed(std::string stage, Error error) {
    SendOutcome out;
    out.Stage = std::move(stage);
    out.Error = std::move(error);
    return out;
}
SendOutcome Failed(std::string stage, std::string text, ErrorKind kind = ErrorKind::Other) {
    return Failed(std::move(stage), Error(std::move(text), kind));
}

// Pieces of a list cut at every ",", nothing trimmed; none for the empty text.
std::vector<std::string> Pieces(const std::string& list) {
    if (list.empty()) return {};
    const auto pieces = framework::Split(list, ",");
    return std::vector<std::string>(pieces.begin(), pieces.end());
}

// The OpenPGP tool reports a wrong passphrase with a text that begins with
// "bad passphrase" in some letter case; that text is the tool's contract, so
// it is read here, once, and the outcome carries the refusal from then on.
SendOutcome ToolFailed(const Error& error) {
    SendOutcome out = Failed(kSendStageNetpgp, error);
    if (framework::AsciiLower(error.text).starts_with("bad passphrase"))
        out.Refused = SendOutcome::Refusal::BadPassphrase;
    return out;
}

struct Login {
    std::string Address;  // "host:port"
    std::unique_ptr<smtp::SaslClient> Sasl;
    smtp::SendOptions Options;  // from the outgoing security type
};

// The outgoing login and its check on the server; when the server refuses an
// OAuth login, the delivery goes on with a refreshed token.
std::optional<SendOutcome> PrepareLogin(Engine& engine, const EmailAccount& account, EmailSettings& settings,
                                        Login& login) {
    login.Address = settings.OutgoingServerHost + ":" + std::to_string(settings.OutgoingServerPort);
    login.Options = SmtpSendOptions(settings.OutgoingSecurityType);
    login.Options.ConnectWith = engine.SmtpDialer();
    login.Options.Clock = engine.SharedClock();
    if (settings.UseOauth == 1) {
        login.Sasl = smtp::NewXoauth2Client(settings.OutgoingUsername, settings.AccessToken);
    } else {
        auto password = engine.MailPasswords().Decipher(account.EmailAccountCrvUserId, settings.OutgoingPassword);
        if (!password) {
            logs::Error("Netpgp decrypt password failed:", password.error());
            return Failed(kSendStageNetpgp, password.error());
        }
        login.Sasl = smtp::NewPlainClient("", settings.OutgoingUsername, *password);
    }
    auto checked = smtp::ValidateSMTPConnection(login.Address, login.Sasl.get(), login.Options);
    if (checked) return std::nullopt;
    if (settings.UseOauth != 1) {
        logs::Error("outgoing server authentication failed:", checked.error());
        return Failed(kSendStageSmtp, checked.error());
    }
    logs::Error("Oauth failed: for ", settings.OutgoingUsername, checked.error());
    const std::string provider = OauthProviderForImapHost(settings.IncomingServerHost);
    auto token =
        RefreshOauthToken(engine.OauthRefresher(), engine.Http(), engine.Clock(), provider, settings.RefreshToken);
    if (!token) {
        logs::Error("errRefreshToken", token.error());
        websocket_service::BroadcastEmailAuthenticationFailedNotification(engine.Hub(), account.EmailAccountCrvUserId,
                                                                          account.Id, account.EmailAccountEmail, true);
        return Failed(kSendStageSmtp, token.error());
    }
    StoreRefreshedOauthToken(engine.OauthStore(), engine.Http(), provider, *token, settings.OutgoingUsername, account);
    settings.AccessToken = token->AccessToken;
    if (!token->RefreshToken.empty()) settings.RefreshToken = token->RefreshToken;
    settings.TokenExpiresAt = token->ExpiresAt;
    login.Sasl = smtp::NewXoauth2Client(settings.OutgoingUsername, settings.AccessToken);
    return std::nullopt;
}

// The key ids the operation encrypts to: the main copy's (the sender's public
// key first, then each distinct To and Cc user's) and, per Bcc address in
// order, that copy's (the main list plus the Bcc user's key when it is not
// in it yet).
struct KeyPlan {
    std::string Signer;
    std::vector<std::string> Main;
    std::vector<std::vector<std::string>> PerBcc;
};

// The sender's own pair: its public key among the main copy's keys, its
// private key the signer.
std::optional<SendOutcome> OwnKeys(int64_t crvUserId, KeyPlan& plan) {
    auto user = GetCrvUserByCrvId(crvUserId);
    if (!user) return Failed(kSendStageNetpgp, "No user record for the signed-in user", ErrorKind::NotFound);
    auto publicKey = GetPgpKeyById(user->ActivePublicKeyId);
    if (!publicKey) return Failed(kSendStageNetpgp, "No active public key exist", ErrorKind::NotFound);
    auto privateKey = GetPgpKeyById(user->ActivePrivateKeyId);
    if (!privateKey) {
        SendOutcome out = Failed(kSendStageNetpgp, "No active private key exist", ErrorKind::NotFound);
        out.Refused = SendOutcome::Refusal::NoPrivateKey;
        return out;
    }
    plan.Main.push_back(publicKey->KeyId);
    plan.Signer = privateKey->KeyId;
    return std::nullopt;
}

// The active public key id of the user who owns the address.
framework::Result<std::pair<int64_t, std::string>> RecipientKey(const std::string& address) {
    auto user = GetCrvUserByEmail(address);
    if (!user) {
        logs::Error("No User exist for email ", address);
        return framework::Fail("No User found for this email " + address, ErrorKind::NotFound);
    }
    auto key = GetPgpKeyById(user->ActivePublicKeyId);
    if (!key) {
        logs::Error("No active public key exist loop ", user->CrvId);
        return framework::Fail("No active public key exist", ErrorKind::NotFound);
    }
    return std::pair<int64_t, std::string>(user->CrvId, key->KeyId);
}

// Every recipient's key: To and Cc into the main copy's list once per user,
// each Bcc into the list of a copy of its own, which no other recipient sees.
std::optional<SendOutcome> RecipientKeys(const std::vector<std::string>& mainRecipients,
                                         const std::vector<std::string>& bcc, KeyPlan& plan) {
    std::set<int64_t> seen;
    for (const auto& address : mainRecipients) {
        auto key = RecipientKey(address);
        if (!key) return Failed(kSendStageNetpgp, key.error());
        if (seen.insert(key->first).second) plan.Main.push_back(key->second);
    }
    for (const auto& address : bcc) {
        auto key = RecipientKey(address);
        if (!key) return Failed(kSendStageNetpgp, key.error());
        auto ids = plan.Main;
        if (!seen.contains(key->first)) ids.push_back(key->second);
        plan.PerBcc.push_back(std::move(ids));
    }
    return std::nullopt;
}

// The files named by the request, attached. Every piece must name an
// attachment row of the user whose file can be read; empty pieces name
// nothing and are passed over. Uploads (rows without a message) are collected
// for removal once the message is out; a stored message's attachment (a
// forward) is attached and left as it is.
std::optional<SendOutcome> AttachUploads(const std::string& list, int64_t crvUserId, smtp::Message& message,
                                         std::vector<EmailAttachment>& uploads) {
    for (const auto& piece : Pieces(list)) {
        if (piece.empty()) continue;
        int64_t id = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        std::optional<EmailAttachment> row;
        if (ec == std::errc() && end == piece.data() + piece.size()) {
            auto found = GetEmailAttachmentById(id);
            if (found && found->CrvUserId == crvUserId) row = *found;
        }
        if (!row) {
            logs::Error("Sendmail attachment error", "no upload", piece);
            return Failed(kSendStageMail, "Attachment " + piece + " not found!. Please try again.",
                          ErrorKind::NotFound);
        }
        if (auto attached = message.Attach(row->AttachmentPath, row->FileName); !attached) {
            logs::Error("Sendmail attachment error", attached.error());
            return Failed(kSendStageMail, "Attachment " + row->FileName + " not found!. Please try again.",
                          ErrorKind::NotFound);
        }
        if (row->EmailId == 0) uploads.push_back(*row);
    }
    return std::nullopt;
}

// Once the message went out or the draft was stored: the uploads' files and
// rows go; failures are ignored.
void RemoveUploads(const std::vector<EmailAttachment>& uploads) {
    for (const auto& upload : uploads) {
        std::error_code ignored;
        std::filesystem::remove(upload.AttachmentPath, ignored);
        (void)DeleteEmailAttachment(upload.Id);
    }
}

struct Protected {
    std::string MainParts;                 // EncryptedParts of the main copy
    std::vector<std::string> PerBccParts;  // EncryptedParts of each Bcc copy
};

// An encrypted message: the inner text encrypted (and signed) once per copy.
std::optional<SendOutcome> Encrypt(Engine& engine, const SendEmailRequest& request, const KeyPlan& plan,
                                   const smtp::Message& message, Protected& out, bool& passphraseProven) {
    const std::string inner = smtp::EncryptMessage(message);
    const bool sign = request.IsSigned == 1;
    auto run = [&](const std::vector<std::string>& ids) {
        return sign ? netpgp::SignAndEncryptString(engine.Tool(), plan.Signer, framework::Join(ids, ","),
                                                   request.Passphrase, inner)
                    : netpgp::EncryptString(engine.Tool(), framework::Join(ids, ","), inner);
    };
    auto main = run(plan.Main);
    if (!main) {
        logs::Error(sign ? "SignEncryption error" : "Encryption error", main.error().text.size());
        return ToolFailed(main.error());
    }
    passphraseProven = sign;
    out.MainParts = std::move(*main);
    for (const auto& ids : plan.PerBcc) {
        auto copy = run(ids);
        if (!copy) {
            logs::Error(sign ? "SignEncryption error" : "Encryption error", copy.error().text.size());
            return ToolFailed(copy.error());
        }
        out.PerBccParts.push_back(std::move(*copy));
    }
    return std::nullopt;
}

// A message that is only signed: the detached signature of the
// plain text, attached as "signature.asc" through a temporary file that goes
// when this returns.
std::optional<SendOutcome> SignOnly(Engine& engine, const SendEmailRequest& request, const KeyPlan& plan,
                                    const std::string& text, smtp::Message& message, bool& passphraseProven) {
    auto signature = smtp::SignMessage(engine.Tool(), text, plan.Signer, request.Passphrase);
    if (!signature) {
        logs::Error("SignWithoutEncryption error", signature.error().text.size());
        return ToolFailed(signature.error());
    }
    passphraseProven = true;
    auto file = netpgp::TempFile::Create("signature.asc");
    if (!file) return Failed("", file.error());
    if (auto written = file->Write(*signature); !written) {
        logs::Warning("tm input file write error", written.error());
        return Failed("", written.error());
    }
    (void)message.Attach(file->PathText(), "signature.asc");
    return std::nullopt;
}

}  // namespace

void ReloadMailboxLater(Engine& engine, int64_t emailAccountId, const std::string& folderName) {
    engine.Workers().RunAfter(std::chrono::seconds(kMailboxReloadDelaySeconds), [&engine, emailAccountId, folderName] {
        auto ops = engine.Ops();
        if (ops->ReloadMailbox) ops->ReloadMailbox(emailAccountId, folderName);
        else logs::Debug("no mailbox reload bound", emailAccountId);
    });
}

void RemoveReplacedEmail(Engine& engine, const EmailAccount& account, const std::string& identifier) {
    if (identifier.empty()) return;
    auto email = GetCrvEmailByIdentifier(identifier);
    // Only a message of this very account: the identifier comes from the
    // browser and must not reach another account's or user's mail.
    if (!email || email->EmailAccountId != account.Id || email->CrvUserId != account.EmailAccountCrvUserId) return;
    auto ops = engine.Ops();
    if (!ops->RemoveEmail) {
        logs::Debug("no message removal bound", email->Id);
        return;
    }
    auto removed = ops->RemoveEmail(account, *email);
    if (!removed) logs::Warning("replaced draft not removed", email->Id, removed.error());
}

std::optional<EmailAccount> ChooseSendingAccount(int64_t crvUserId, const std::string& idText) {
    if (idText.empty()) {
        if (auto primary = GetPrimaryEmailAccount(crvUserId)) return *primary;
    }
    framework::orm::ListArgs args;
    args.query = {{"EmailAccountCrvUserId", std::to_string(crvUserId)}, {"EmailAccountEnabled", "1"}, {"Id", idText}};
    args.limit = 1;
    auto rows = framework::orm::List<EmailAccount>(args);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
}

bool HasActivePrivateKey(int64_t crvUserId) { return HasActiveMailPrivateKey(crvUserId); }

std::string RememberedPassphrase(PassphraseKeeper& passphrases, int64_t crvUserId) {
    auto settings = GetAccountSettingsByCrvUserId(crvUserId);
    return settings ? settings->GetPassphraseValue(passphrases) : std::string();
}

void RememberPassphraseLater(framework::WorkerPool& workers, PassphraseKeeper& passphrases, int64_t crvUserId,
                             const std::string& passphrase) {
    workers.Run([&passphrases, crvUserId, passphrase] {
        if (auto settings = GetAccountSettingsByCrvUserId(crvUserId))
            settings->SetPassphraseValue(passphrases, passphrase);
    });
}

void QueueMailFetchLater(framework::WorkerPool& workers, RequestQueues& queues) {
    workers.RunAfter(std::chrono::seconds(kMailFetchAfterSendSeconds), [&queues] {
        EmailRequestEvent request;
        request.UserId = GetCurrentCrvUserId();
        PublishEmailRequest(queues).Put(std::move(request));
    });
}

SendOutcome SendEmail(Engine& engine, const EmailAccount& account, const SendEmailRequest& request, int64_t crvUserId) {
    logs::Info("SendEmail.Execute");
    auto settings = GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings || settings->IsAuthenticated != 1)
        return Failed(kSendStageNetpgp, "Invalid Email Settings", ErrorKind::NotFound);
    Login login;
    if (auto failed = PrepareLogin(engine, account, *settings, login)) return std::move(*failed);

    // Every address of To, Cc and Bcc must be valid as it stands.
    const auto to = Pieces(request.To), cc = Pieces(request.Cc), bcc = Pieces(request.Bcc);
    std::vector<std::string> mainRecipients = to;
    mainRecipients.insert(mainRecipients.end(), cc.begin(), cc.end());
    std::vector<std::string> all = mainRecipients;
    all.insert(all.end(), bcc.begin(), bcc.end());
    for (const auto& address : all) {
        if (IsValid(SingleEmail{address}))
            return Failed(kSendStageNetpgp, "Invalid Recipient Address", ErrorKind::Invalid);
    }

    const bool encrypt = request.IsEncrypted == 1, sign = request.IsSigned == 1;
    KeyPlan plan;
    if (encrypt || sign) {
        if (auto failed = OwnKeys(crvUserId, plan)) return std::move(*failed);
    }
    if (encrypt) {
        if (auto failed = RecipientKeys(mainRecipients, bcc, plan)) return std::move(*failed);
    }

    // The plain-text alternative is made from the HTML content.
    const std::string text = lib::HtmlToText(request.Content);
    smtp::Message message;
    message.Subject = request.Subject;
    message.Body = request.Content;
    message.TextBody = smtp::QuotedPrintableEncode(text);
    message.BodyContentType = "text/html";
    message.IsMixed = true;
    const std::string& address = account.EmailAccountEmail;
    message.From.Address = address;
    message.From.Name = !account.EmailAccountPersonalString.empty() ? account.EmailAccountPersonalString
                                                                    : address.substr(0, address.find('@'));
    message.To = to;
    message.Cc = cc;
    message.Bcc = bcc;

    std::vector<EmailAttachment> uploads;
    if (auto failed = AttachUploads(request.Attachments, crvUserId, message, uploads)) return std::move(*failed);

    bool passphraseProven = false;
    auto fail = [&](SendOutcome out) {
        out.PassphraseProven = passphraseProven;
        return out;
    };
    Protected parts;
    if (encrypt) {
        if (auto failed = Encrypt(engine, request, plan, message, parts, passphraseProven))
            return fail(std::move(*failed));
        message.IsEncrypted = true;
        message.EncryptedParts = parts.MainParts;
    } else if (sign) {
        if (auto failed = SignOnly(engine, request, plan, text, message, passphraseProven))
            return fail(std::move(*failed));
    }
    // The passphrase opened the user's key: the user ids of addresses added
    // since the key was made can be signed now.
    if (passphraseProven)
        engine.Workers().Run([&engine, crvUserId, passphrase = request.Passphrase] {
            AddMissingMailKeyUserIds(engine.Tool(), engine.Passphrases(), crvUserId, passphrase);
        });

    if (request.IsDraft) {
        auto [stage, stored] = SendDraft(engine, account, *settings, message, request);
        if (!stored) return fail(Failed(stage, stored.error()));
        RemoveUploads(uploads);
        return fail(SendOutcome{});
    }

    // An encrypted message with blind copies goes out as one copy to To and
    // Cc and one copy of its own to each Bcc address; any other as one
    // message to every address.
    const bool separateBcc = encrypt && !bcc.empty();
    auto delivered = smtp::SendMail(login.Address, login.Sasl.get(), address, separateBcc ? mainRecipients : all,
                                    message, login.Options);
    for (size_t i = 0; delivered && separateBcc && i < bcc.size(); ++i) {
        smtp::Message copy = message;
        copy.EncryptedParts = parts.PerBccParts[i];
        delivered = smtp::SendMail(login.Address, login.Sasl.get(), address, {bcc[i]}, copy, login.Options);
    }
    if (!delivered) {
        logs::Error("Sendmail error", delivered.error());
        return fail(Failed(kSendStageMail, delivered.error()));
    }
    logs::Info("Sendmail success");
    RemoveUploads(uploads);
    ReloadMailboxLater(engine, account.Id, "Sent");
    RemoveReplacedEmail(engine, account, request.DraftEmailIdentifier);
    return fail(SendOutcome{});
}

}  // namespace models
