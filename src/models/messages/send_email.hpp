#pragma once
// The send operation: one compose request of the browser turned into a
// delivered message, or into a draft on the IMAP server (drafts.hpp).
//
// In order: the account's server settings and outgoing login (checked on the
// server; an OAuth account whose check fails gets one token refresh), the
// recipients, the OpenPGP keys of the sender and of every recipient, the
// message with its text part and the uploaded files, signing and/or
// encryption through the OpenPGP tool, then SMTP delivery or the draft store.
// The first failing step ends the operation; nothing after it happens.
//
// What a user may rely on:
//  - From and MAIL FROM carry the account's own address (the server login
//    name may differ from it);
//  - a blind-copy recipient is never disclosed: no Bcc header, and when the
//    message is encrypted the copy for To and Cc is encrypted to no Bcc key,
//    while each Bcc recipient gets a copy of its own, encrypted to the keys
//    of the main copy and its own key, in a delivery of its own;
//  - an attachment id that names no attachment row of the user fails the
//    send; the uploads are removed only once the message was delivered or
//    the draft stored, so a failed send can be tried again with the same ids,
//    and an attachment of a stored message (a forward) is sent and kept;
//  - the draft a message replaces is removed only after delivery, and only
//    when it is a stored message of the same account.
//
// No log record carries the passphrase, a password, a token or message text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/error.hpp"
#include "framework/worker_pool.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_account.hpp"
#include "models/store/secret_keepers.hpp"
#include "models/store/validation.hpp"

namespace models {

class RequestQueues;
class Engine;

// The validated input of the operation.
struct SendEmailRequest {
    std::string To;  // addresses separated by ","
    std::string Cc;
    std::string Bcc;
    std::string Subject;
    std::string Content;      // the body as HTML
    int64_t IsEncrypted = 0;  // 1 = encrypt; any other value = do not
    int64_t IsSigned = 0;     // 1 = sign; any other value = do not
    std::string Passphrase;   // of the sender's private key; empty unless signing
    std::string Attachments;  // ids of the user's attachment rows (uploads) separated by ","
    bool IsDraft = false;
    std::string DraftEmailIdentifier;  // Identifier of the draft this message replaces, or empty

    // To is required.
    static Rules<SendEmailRequest> ValidationRules();
};

// One recipient address as the operation checks it: required, an address.
struct SingleEmail {
    std::string Email;
    static Rules<SingleEmail> ValidationRules();
};

// The stage names the send endpoint answers in "error".
inline constexpr const char* kSendStageNetpgp = "netpgp";
inline constexpr const char* kSendStageSmtp = "smtp";
inline constexpr const char* kSendStageMail = "mail";

// How a send ended. On failure Error is set and Stage names the failing step
// ("netpgp", "smtp", "mail", or empty for the signature file and the draft
// store). Refusal marks the two failures the browser answers in a form of
// their own.
struct SendOutcome {
    enum class Refusal { None, BadPassphrase, NoPrivateKey };
    std::string Stage;
    std::optional<framework::Error> Error;
    Refusal Refused = Refusal::None;
    // The request's passphrase unlocked the signing key (what makes it worth
    // remembering), whatever happened after.
    bool PassphraseProven = false;

    bool Ok() const { return !Error.has_value(); }
};

// Runs the operation for the account of the user (a cloud id, the one the
// request proved; the account is that user's).
SendOutcome SendEmail(Engine& engine, const EmailAccount& account, const SendEmailRequest& request, int64_t crvUserId);

// The delay after which a delivery re-reads the "Sent" folder and a draft the
// "Drafts" folder, on the engine's clock.
inline constexpr int kMailboxReloadDelaySeconds = 5;

// Starts the background task that waits kMailboxReloadDelaySeconds, then
// re-reads the account's folder of that display name (the ReloadMailbox
// operation; nothing when it is not bound).
void ReloadMailboxLater(Engine& engine, int64_t emailAccountId, const std::string& folderName);
// Removes the stored message with that identifier when it is one of the
// account's (the RemoveEmail operation); failures are only logged, and an
// identifier that names no message of the account removes nothing.
void RemoveReplacedEmail(Engine& engine, const EmailAccount& account, const std::string& identifier);

// ---- What the send endpoint asks before and after the operation ----------

// The account a send of the user (a cloud id) goes out from: with an empty id
// text the user's primary account, enabled or not; otherwise, or when the
// user has no primary account, the user's enabled account with that id.
// None when there is no such account.
std::optional<EmailAccount> ChooseSendingAccount(int64_t crvUserId, const std::string& idText);
// Whether the user has an active private key row of purpose "email" (the
// "password" pair cannot sign mail).
bool HasActivePrivateKey(int64_t crvUserId);
// The passphrase the user's settings remember; empty when none.
std::string RememberedPassphrase(PassphraseKeeper& passphrases, int64_t crvUserId);
// Starts the background task that stores the passphrase in the user's
// settings as their remember mode says.
void RememberPassphraseLater(framework::WorkerPool& workers, PassphraseKeeper& passphrases, int64_t crvUserId,
                             const std::string& passphrase);
// The delay after a successful send or draft before a mail fetch is queued.
inline constexpr int kMailFetchAfterSendSeconds = 15;
// Starts the background task that waits kMailFetchAfterSendSeconds on the
// engine's clock, then queues a fetch of every folder of the user signed in
// at that moment.
void QueueMailFetchLater(framework::WorkerPool& workers, RequestQueues& queues);

}  // namespace models
