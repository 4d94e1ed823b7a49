#pragma once
// Drafts live on the mail account's IMAP server, not in the local store: a
// saved draft is appended to the server's drafts folder with the one flag
// "\Draft", the draft it replaces is removed after that, and the drafts folder
// is re-read a few seconds later so that the new draft reaches the store.
//
// Each save is one IMAP connection of its own (never one of the account's
// pool): TLS from the first byte with the certificate verified, whatever the
// account's incoming security type says; XOAUTH2 with the stored access token
// (not refreshed here) or LOGIN with the deciphered password; APPEND; LOGOUT
// on every way out.
#include <string>
#include <utility>

#include "framework/error.hpp"
#include "models/messages/send_email.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "smtp/message.hpp"

namespace models {

class Engine;

// "[Gmail]/Drafts" when the incoming host is the Google IMAP host (exact,
// case-sensitive), "Drafts" for every other host.
std::string DraftsFolderName(const std::string& incomingServerHost);

// Stores the message (EncryptedBytes when IsEncrypted, else Bytes) as a draft
// of the account, removes the draft named by the request's
// DraftEmailIdentifier (RemoveReplacedEmail) and starts the re-read of
// "Drafts". The stage text is always empty; the error is that of the
// connection, login, password or APPEND, and then nothing changed.
std::pair<std::string, framework::Status> SendDraft(Engine& engine, const EmailAccount& account,
                                                    const EmailSettings& settings, const smtp::Message& message,
                                                    const SendEmailRequest& request);

}  // namespace models
