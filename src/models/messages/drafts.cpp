/*
 * Turns a composed message into a server-side draft in one pass: connect, log in, append, remove
 * the replaced draft, schedule the re-read. Each step runs only if the one before it succeeded,
 * and a failure returns its error at once. The old draft is touched only after the new one is
 * stored, so a failed save cannot lose it.
 */
#include "models/messages/drafts.hpp"

#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "imap/client.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/secret_keepers.hpp"

namespace models {

namespace {

// Logs the connection out on every way out; the outcome is not looked at.
struct LogoutOnExit {
    // Held by reference, so the client must outlive this guard.
    imap::Client& client;
    ~LogoutOnExit() { (void)client.Logout(); }
};

framework::Status LogIn(MailPasswordKeeper& passwords, imap::Client& client, const EmailAccount& account,
                        const EmailSettings& settings) {
    if (settings.UseOauth == 1) {
        auto done = client.AuthenticateXOAuth2(settings.IncomingUsername, settings.AccessToken);
        if (!done) {
            logs::Error("Oauth failed:", done.error());
            return done;
        }
        logs::Info("NewXoauth2Client Authenticated");
        return {};
    }
    // Deciphering uses the id of the account's owner, and a failure here ends the attempt before
    // any LOGIN is sent.
    auto password = passwords.Decipher(account.EmailAccountCrvUserId, settings.IncomingPassword);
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
    // APPEND does not create a missing mailbox, so the name must be one the server already has.
    return OauthProviderForImapHost(incomingServerHost) == "google" ? "[Gmail]/Drafts" : "Drafts";
}

std::pair<std::string, framework::Status> SendDraft(Engine& engine, const EmailAccount& account,
                                                    const EmailSettings& settings, const smtp::Message& message,
                                                    const SendEmailRequest& request) {
    logs::Debug("SendDraft.exec");
    const std::string address = settings.IncomingServerHost + ":" + std::to_string(settings.IncomingServerPort);
    auto client = imap::Client::Dial(imap::EngineConnectOptions(
        settings.IncomingServerHost, settings.IncomingServerPort, engine.ImapDialer(), engine.SharedClock()));
    if (!client) {
        logs::Debug("DialTLS error at:", address, client.error());
        return {"", framework::Fail(client.error())};
    }
    logs::Debug("Connected");
    // Declared after the client, so it is destroyed first, while the connection still exists.
    // Standing before the login, it also covers a refused one.
    LogoutOnExit logout{**client};
    if (auto in = LogIn(engine.MailPasswords(), **client, account, settings); !in) return {"", in};

    const std::string bytes =
        message.IsEncrypted ? message.EncryptedBytes(engine.Clock()) : message.Bytes(engine.Clock());
    // The clock's current time is passed along with the flag and the message bytes.
    auto appended =
        (*client)->Append(DraftsFolderName(settings.IncomingServerHost), {"\\Draft"}, engine.Clock().NowUnix(), bytes);
    if (!appended) {
        logs::Error("Draft email error", appended.error());
        return {"", framework::Fail(appended.error())};
    }
    logs::Info("Draft email success ", request.DraftEmailIdentifier);
    // Must stay below the append check: reached earlier, a refused append would leave the user
    // with neither draft.
    RemoveReplacedEmail(engine, account, request.DraftEmailIdentifier);
    ReloadMailboxLater(engine, account.Id, "Drafts");
    return {"", {}};
}

}  // namespace models
