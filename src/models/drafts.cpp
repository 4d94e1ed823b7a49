/*
 * Saves a draft to the account's IMAP drafts folder and takes a replaced draft off the server and
 * out of the local store. Saving dials a connection of its own, logs in, appends the message and
 * only then removes the predecessor; removal borrows a connection instead. Both take the folder's
 * server path from DraftsFolderName, so the place appended to and the place deletions are allowed
 * in stay the same.
 */
#include "models/drafts.hpp"

#include <charconv>

#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "imap/client.hpp"
#include "models/email_folder.hpp"
#include "models/imap_connection.hpp"
#include "models/password_key.hpp"

namespace models {

namespace {

using framework::ErrorKind;

// Logs the connection out on every way out; the outcome is not looked at.
struct LogoutOnExit {
    imap::Client& client;
    ~LogoutOnExit() { (void)client.Logout(); }
};

// Only a UseOauth of exactly 1 takes the token path; any other value decrypts the stored password
// with the account owner's key and logs in with that. A failed decryption returns before the
// server is asked.
framework::Status LogIn(imap::Client& client, const EmailAccount& account, const EmailSettings& settings) {
    if (settings.UseOauth == 1) {
        auto done = client.AuthenticateXOAuth2(settings.IncomingUsername, settings.AccessToken);
        if (!done) {
            logs::Error("Oauth failed:", done.error());
            return done;
        }
        logs::Info("NewXoauth2Client Authenticated");
        return {};
    }
    auto password = DecryptEmailPassword(account.EmailAccountCrvUserId, settings.IncomingPassword);
    if (!password) {
        logs::Error("Netpgp decrypt email failed:", password.error());
        return framework::Fail(password.error());
    }
    auto done = client.Login(settings.IncomingUsername, *password);
    if (!done) logs::Error("Imap login err by username,password", done.error());
    return done;
}

}  // namespace

std::string DraftsFolderName(const std::string& incomingServerHost) {
    return OauthProviderForImapHost(incomingServerHost) == "google" ? "[Gmail]/Drafts" : "Drafts";
}

std::pair<std::string, framework::Status> SendDraft(const EmailAccount& account, const EmailSettings& settings,
                                                    const smtp::Message& message, const SendEmailRequest& request) {
    logs::Debug("SendDraft.exec");
    const std::string address = settings.IncomingServerHost + ":" + std::to_string(settings.IncomingServerPort);
    auto client = imap::Client::Dial(imap::EngineConnectOptions(settings.IncomingServerHost, settings.IncomingServerPort));
    if (!client) {
        logs::Debug("DialTLS error at:", address, client.error());
        return {"", framework::Fail(client.error())};
    }
    logs::Debug("Connected");
    // Declared after the client, so it is destroyed first and the logout still has a live
    // connection. Standing before LogIn, it also covers a refused login.
    LogoutOnExit logout{**client};
    if (auto in = LogIn(**client, account, settings); !in) return {"", in};

    const std::string bytes = message.IsEncrypted ? message.EncryptedBytes() : message.Bytes();
    auto appended = (*client)->Append(DraftsFolderName(settings.IncomingServerHost), {"\\Draft"},
                                      framework::NowUnix(), bytes);
    if (!appended) {
        logs::Error("Draft email error", appended.error());
        return {"", framework::Fail(appended.error())};
    }
    logs::Info("Draft email success ", request.DraftEmailIdentifier);
    // The old draft goes only after the append has succeeded, so a failed save leaves it in place.
    // Neither this step nor the reload changes the success returned below.
    RemoveReplacedEmail(account, request.DraftEmailIdentifier);
    ReloadMailboxLater(account.Id, "Drafts");
    return {"", {}};
}

framework::Status RemoveReplacedDraft(const EmailAccount& account, const CrvEmail& email) {
    auto settings = GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) return framework::Fail(settings.error());
    auto folder = GetEmailFolderById(email.FolderId);
    if (!folder) return framework::Fail(folder.error());
    // Guards against deleting ordinary mail: the stored folder path must match exactly, so on a
    // Google host "[Gmail]/Drafts" passes and "Drafts" is refused.
    if (folder->FullName != DraftsFolderName(settings->IncomingServerHost))
        return framework::Fail("not a draft", ErrorKind::Invalid);
    uint32_t uid = 0;
    const auto& text = email.UniqueIdentifier;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // The whole text must be a non-zero 32-bit number: "42" passes, while "", "42a", "0" and
    // "4294967296" are refused, all before a connection is borrowed.
    if (ec != std::errc() || end != text.data() + text.size() || uid == 0)
        return framework::Fail("no server UID", ErrorKind::Invalid);

    auto conn = BorrowImapConnection(account.Id);
    if (!conn) return framework::Fail(conn.error());
    auto& client = *conn->C;
    if (auto selected = client.Select(folder->FullName); !selected) return framework::Fail(selected.error());
    const auto uids = imap::SeqSet::Single(uid);
    if (auto marked = client.UidStore(uids, imap::StoreAction::Add, {"\\Deleted"}); !marked) return marked;
    // Only this one message leaves the folder; without UIDPLUS it stays
    // marked deleted until the server's next expunge.
    if (client.HasCapability("UIDPLUS")) (void)client.UidExpunge(uids);
    // Reached only once the server has accepted the deleted mark; a failed select or store returns
    // earlier and keeps the local record.
    DeleteSingleCrvEmail(email);
    return {};
}

}  // namespace models
