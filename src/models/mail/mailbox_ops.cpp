/*
 * Carries a user's delete, move, flag or read change to the IMAP server and, where the store
 * changes too, only after the server has accepted it. A message operation checks the settings,
 * borrows one connection, and turns each stored message into a Target: its row, its folder and a
 * numeric UID. UIDs mean something only inside the mailbox selected last, so a SELECT comes before
 * the UID commands of a folder. Errors travel up as a Status and end the work. The search probe
 * stands apart, with a connection that it dials, logs in and logs out itself.
 */
#include "models/mail/mailbox_ops.hpp"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/log.hpp"
#include "framework/orm.hpp"
#include "framework/text.hpp"
#include "imap/client.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/folder_state.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/messages/crv_email_list.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/imap_utils.hpp"
#include "models/store/secret_keepers.hpp"

namespace models {

namespace {

using framework::ErrorKind;
using framework::Fail;

constexpr const char* kInvalidSettings = "Invalid Email Settings";
constexpr const char* kSeqError = "Imap seq error ";
constexpr const char* kCopyError = "Imap copy error ";
constexpr const char* kStoreError = "Imap mark as read error ";
constexpr const char* kExpungeError = "Imap expunge error ";

// The account's settings, when they may be used for a server change.
framework::Result<EmailSettings> UsableSettings(const EmailAccount& account) {
    auto settings = GetEmailSettingsByEmailAccountId(account.Id);
    // A missing row and an unauthenticated one give the same error, so callers cannot tell them
    // apart.
    if (!settings || settings->IsAuthenticated != 1) return Fail(kInvalidSettings, ErrorKind::NotFound);
    return std::move(*settings);
}

// The stored UID as a number; nothing for a text that is no UID (0 would
// stand for "*", the last message, in a UID set).
std::optional<uint32_t> ParseUid(const std::string& text) {
    uint32_t uid = 0;
    // The number must fill the whole text: "12a" stops before the "a", an empty text or a leading
    // sign or space matches nothing, and "4294967296" is out of range for 32 bits. Each of these
    // gives no UID.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || end != text.data() + text.size() || uid == 0) return std::nullopt;
    return uid;
}

// A stored message the operations may act on, with its folder.
struct Target {
    CrvEmail Email;
    EmailFolder Folder;
    // Resolve fills this with 1 or more; 0 is only the value before that.
    uint32_t Uid = 0;
};

// The message and folder of `email` when it belongs to the account, has a
// folder row and a UID; nothing (passed over) otherwise.
std::optional<Target> Resolve(const EmailAccount& account, CrvEmail email) {
    // Checked first, so that a message of another account costs no folder lookup and leaves no
    // warning.
    if (email.EmailAccountId != account.Id) return std::nullopt;
    auto folder = GetEmailFolderById(email.FolderId);
    if (!folder) return std::nullopt;
    auto uid = ParseUid(email.UniqueIdentifier);
    if (!uid) {
        logs::Warning("message without a server UID passed over", email.Id);
        return std::nullopt;
    }
    return Target{std::move(email), std::move(*folder), *uid};
}

// The row is read when the loop reaches its identifier, not up front, so the lookup sees the store
// as the earlier messages of the list left it.
std::optional<Target> ResolveIdentifier(const EmailAccount& account, const std::string& identifier) {
    auto email = GetCrvEmailByIdentifier(identifier);
    if (!email) return std::nullopt;
    return Resolve(account, std::move(*email));
}

// The selection stays on the connection until the next SELECT. By the IMAP standard a failed
// SELECT leaves no mailbox selected, so a caller must send no UID command after an error from
// here.
framework::Status SelectFolder(imap::Client& client, const std::string& fullName) {
    auto selected = client.Select(fullName);
    if (!selected) {
        logs::Error(kSeqError, selected.error());
        return Fail(selected.error());
    }
    return {};
}

// Adds or removes just this flag instead of replacing the message's flag set, so flags set by
// other clients stay.
framework::Status StoreFlag(imap::Client& client, uint32_t uid, bool add, const char* flag) {
    auto stored =
        client.UidStore(imap::SeqSet::Single(uid), add ? imap::StoreAction::Add : imap::StoreAction::Remove, {flag});
    if (!stored) {
        logs::Error(kStoreError, stored.error());
        return Fail(stored.error());
    }
    return {};
}

// Takes one message out of the selected mailbox: into `destination` when it
// is given, else in place. See the header for the three roads.
framework::Status TakeOut(imap::Client& client, uint32_t uid, const std::optional<std::string>& destination) {
    const auto set = imap::SeqSet::Single(uid);
    // MOVE copies and removes in one command, so this road returns without the flagging and
    // expunging below. Without a destination it is not taken, whatever the server offers.
    if (destination && client.HasCapability("MOVE")) {
        auto moved = client.UidMove(set, *destination);
        if (!moved) {
            logs::Error(kCopyError, moved.error());
            return Fail(moved.error());
        }
        return {};
    }
    if (destination) {
        // The copy has to succeed before the source is touched: a failure here returns while the
        // message still lies unflagged in its folder.
        auto copied = client.UidCopy(set, *destination);
        if (!copied) {
            logs::Error(kCopyError, copied.error());
            return Fail(copied.error());
        }
    }
    logs::Info("Trash to direct delete");
    // Must come before the expunge, because UID EXPUNGE removes a message only when it is in the
    // given set and carries \Deleted.
    if (auto flagged = StoreFlag(client, uid, true, "\\Deleted"); !flagged) return flagged;
    if (!client.HasCapability("UIDPLUS")) return {};
    auto expunged = client.UidExpunge(set);
    if (!expunged) {
        logs::Error(kExpungeError, expunged.error());
        return Fail(expunged.error());
    }
    return {};
}

// The delete of one resolved message on a borrowed connection. `intoTrash`
// is set when the message was copied or moved into Trash.
framework::Status DeleteOne(FolderRuns& runs, imap::Client& client, const Target& target, const TrashFolder& trash,
                            bool& intoTrash) {
    // Held until the function returns, so it covers the SELECT, the server commands and the
    // removal of the local row.
    FolderRun run(runs, target.Email.EmailAccountId, target.Folder.Id);
    if (auto selected = SelectFolder(client, target.Folder.FullName); !selected) return selected;
    const bool inPlace = DeletesInPlace(target.Folder.FullName, trash);
    // No destination means delete in place. With a Trash of "[Gmail]/Trash", a message stored in
    // that same folder gets none; one in a folder that is not directly deletable gets
    // "[Gmail]/Trash".
    auto out = TakeOut(client, target.Uid, inPlace ? std::nullopt : std::optional<std::string>(trash.FullName));
    if (!out) return out;
    // Set only after the server step succeeded and never set back, so in a list of three messages
    // one that went into Trash is enough to keep it true.
    if (!inPlace) intoTrash = true;
    // The server copy is gone: the local row and files follow. A failed
    // removal of a file is of no consequence; a failed row deletion is logged
    // (reconciliation removes the row once the UID is gone from the folder).
    if (auto removed = RemoveStoredCrvEmail(target.Email); !removed)
        logs::Error("deleted message not removed from the store", target.Email.Id, removed.error());
    return {};
}

// Runs `each` on every resolvable message of `identifiers`, in order, on one
// borrowed connection; stops at the first failure.
template <class Each>
framework::Status ForEachMessage(PooledImapConnection& conn, const EmailAccount& account,
                                 const std::vector<std::string>& identifiers, Each&& each) {
    for (const auto& identifier : identifiers) {
        auto target = ResolveIdentifier(account, identifier);
        if (!target) continue;
        // The callback selects the folder itself, since two neighbouring messages of the list may
        // lie in different folders.
        if (auto done = each(*conn.C, *target); !done) return done;
    }
    return {};
}

// The common start: usable settings and one borrowed connection.
struct Borrowed {
    // Kept beside the connection because the delete operations need the incoming host to find the
    // Trash folder.
    EmailSettings Settings;
    // A client reference taken from this is good only while the Borrowed lives, so callers keep it
    // in a local variable for the whole call.
    PooledImapConnection Conn;
};
framework::Result<Borrowed> Borrow(ImapConnectionPools& pools, const EmailAccount& account) {
    // Settings come first, so an account that cannot be used takes no connection from its pool.
    auto settings = UsableSettings(account);
    if (!settings) return Fail(settings.error());
    auto conn = BorrowImapConnection(pools, account.Id);
    if (!conn) return Fail(conn.error());
    return Borrowed{std::move(*settings), std::move(*conn)};
}

// Sets or clears one flag of each message on the server, then the stored
// state `field` of every stored copy of the message (`markGroup`).
framework::Status ChangeFlag(ImapConnectionPools& pools, FolderRuns& runs, const EmailAccount& account,
                             const std::vector<std::string>& identifiers, const char* flag, bool set,
                             int64_t CrvEmail::*field, void (*markGroup)(const CrvEmail&)) {
    auto borrowed = Borrow(pools, account);
    if (!borrowed) return Fail(borrowed.error());
    return ForEachMessage(borrowed->Conn, account, identifiers, [&](imap::Client& client, const Target& target) {
        // Declared inside the callback, so one message's folder is given up before the next
        // message's folder is taken.
        FolderRun run(runs, account.Id, target.Folder.Id);
        if (auto selected = SelectFolder(client, target.Folder.FullName); !selected) return selected;
        if (auto stored = StoreFlag(client, target.Uid, set, flag); !stored) return stored;
        // The target is const, so the new state goes into a copy, which must hold it before
        // markGroup gets it. For "read", field is &CrvEmail::IsRead and set is true, which makes
        // email.IsRead 1.
        CrvEmail email = target.Email;
        email.*field = set ? 1 : 0;
        markGroup(email);
        // The type is written out because the lambda's return type is deduced, and a bare {} would
        // give nothing to deduce it from.
        return framework::Status{};
    });
}

void StartTrashReload(Engine& engine, int64_t accountId, std::string name) {
    // The task owns its copy of the name, as the caller's text is gone when it runs. The engine is
    // held by reference and must outlive the wait.
    engine.Workers().RunAfter(kTrashReloadDelay, [&engine, accountId, name = std::move(name)] {
        // The operations are fetched when the task runs, not when it is scheduled, and an unbound
        // ReloadMailbox is passed over.
        if (auto ops = engine.Ops(); ops->ReloadMailbox) ops->ReloadMailbox(accountId, name);
    });
}

// Whether one server attribute of a stored folder row (its Extra, a JSON
// array of texts) is \Trash.
bool HasTrashAttribute(const EmailFolder& folder) {
    // Parsing without exceptions turns an empty or broken text into a discarded value, which is no
    // array and so counts as having no attribute.
    auto attributes = nlohmann::json::parse(folder.Extra, nullptr, false);
    if (!attributes.is_array()) return false;
    for (const auto& a : attributes)
        if (a.is_string() && framework::EqualsNoCase(a.get<std::string>(), "\\Trash")) return true;
    return false;
}

}  // namespace

TrashFolder TrashFolderFor(const EmailAccount& account, const EmailSettings& settings) {
    const std::string provider = OauthProviderForImapHost(settings.IncomingServerHost);
    if (provider == "google") return {"[Gmail]/Trash", "Trash"};
    if (provider == "microsoft") return {"Deleted", "Deleted"};
    // Reached only for other hosts, so the two known providers cost no query. When several folders
    // carry the attribute, the first one returned wins.
    for (const auto& folder : GetAllEmailFolders(account.EmailAccountCrvUserId, account.Id, ""))
        if (HasTrashAttribute(folder)) return {folder.FullName, folder.Name};
    return {"Trash", "Trash"};
}

bool DeletesInPlace(const std::string& folderFullName, const TrashFolder& trash) {
    // Names are compared exactly, letter case included. Without the second test, a delete inside
    // Trash would copy the message into the folder it is leaving.
    return IsDirectDeletable(folderFullName) || folderFullName == trash.FullName;
}

framework::Status RemoveEmails(Engine& engine, const EmailAccount& account,
                               const std::vector<std::string>& identifiers) {
    auto borrowed = Borrow(engine.ImapPools(), account);
    if (!borrowed) return Fail(borrowed.error());
    // Worked out once, since every message handled belongs to this one account.
    const TrashFolder trash = TrashFolderFor(account, borrowed->Settings);
    bool intoTrash = false;
    auto done = ForEachMessage(borrowed->Conn, account, identifiers, [&](imap::Client& client, const Target& target) {
        return DeleteOne(engine.FolderRuns(), client, target, trash, intoTrash);
    });
    if (!done) return done;
    // A list that is empty, or whose messages were all passed over, gets here too and schedules
    // the re-read with an empty name.
    StartTrashReload(engine, account.Id, intoTrash ? trash.Name : std::string());
    return {};
}

framework::Status RemoveEmail(ImapConnectionPools& pools, FolderRuns& runs, const EmailAccount& account,
                              const std::optional<CrvEmail>& email) {
    // Tested before Borrow, so a call without a message succeeds even when the account's settings
    // are unusable.
    if (!email) return {};
    auto borrowed = Borrow(pools, account);
    if (!borrowed) return Fail(borrowed.error());
    auto target = Resolve(account, *email);
    if (!target) return {};
    // DeleteOne needs a place to report to; the answer is dropped because no re-read follows.
    bool intoTrash = false;
    return DeleteOne(runs, *borrowed->Conn.C, *target, TrashFolderFor(account, borrowed->Settings), intoTrash);
}

framework::Status MoveEmails(ImapConnectionPools& pools, const EmailAccount& account,
                             const std::vector<std::string>& identifiers, const std::string& source,
                             const std::string& destination) {
    auto borrowed = Borrow(pools, account);
    if (!borrowed) return Fail(borrowed.error());
    auto& client = *borrowed->Conn.C;
    // Comes before the loop, so a source that cannot be selected fails the call even for an empty
    // list.
    if (auto selected = SelectFolder(client, source); !selected) return selected;
    for (const auto& identifier : identifiers) {
        auto target = ResolveIdentifier(account, identifier);
        // This test protects other mail: UID 7 of a message stored elsewhere would name whatever
        // message has UID 7 in the source.
        if (!target || target->Folder.FullName != source) continue;
        if (auto out = TakeOut(client, target->Uid, destination); !out) return out;
    }
    return {};
}

framework::Status FlagUnflagEmails(ImapConnectionPools& pools, FolderRuns& runs, const EmailAccount& account,
                                   const std::vector<std::string>& identifiers, const std::string& action) {
    // Flag, field and group function have to describe the same state, or server and store would
    // drift apart.
    return ChangeFlag(pools, runs, account, identifiers, "\\Flagged", action == "add", &CrvEmail::IsFlagged,
                      MarkEmailGroupFlaggedUnflagged);
}

framework::Status ReadUnreadEmails(ImapConnectionPools& pools, FolderRuns& runs, const EmailAccount& account,
                                   const std::vector<std::string>& identifiers, const std::string& action) {
    return ChangeFlag(pools, runs, account, identifiers, "\\Seen", action == "read", &CrvEmail::IsRead,
                      MarkEmailGroupReadUnread);
}

framework::Status Search(const ImapSessionPeers& peers, const EmailAccount& account) {
    auto settings = UsableSettings(account);
    if (!settings) return Fail(settings.error());
    // Used for the log line only; the dial takes host and port separately.
    const std::string address = settings->IncomingServerHost + ":" + std::to_string(settings->IncomingServerPort);
    auto client = imap::Client::Dial(imap::EngineConnectOptions(
        settings->IncomingServerHost, settings->IncomingServerPort, peers.dialer, peers.clock));
    if (!client) {
        logs::Error("DialTLS error at:", address, client.error());
        return Fail(client.error());
    }
    auto& c = **client;
    // Logs out on every return from here on, a failed login included. Being declared after the
    // client, it is destroyed before it, so its reference is still good.
    struct LogoutAtEnd {
        imap::Client& c;
        ~LogoutAtEnd() { c.Logout(); }
    } logoutAtEnd{c};

    if (settings->UseOauth == 1) {
        if (auto auth = c.AuthenticateXOAuth2(settings->IncomingUsername, settings->AccessToken); !auth) {
            logs::Error("Oauth failed:", auth.error());
            return Fail(auth.error());
        }
    } else {
        auto password = peers.passwords.Decipher(account.EmailAccountCrvUserId, settings->IncomingPassword);
        if (!password) {
            logs::Error("Netpgp decrypt email failed:", password.error());
            return Fail(password.error());
        }
        if (auto login = c.Login(settings->IncomingUsername, *password); !login) {
            logs::Error("Imap login err by username,password", login.error());
            return Fail(login.error());
        }
    }
    // EXAMINE opens the folder read-only, so the probe cannot change message flags, and it gives
    // the search the selected mailbox it needs.
    if (auto examined = c.Examine("quenzal"); !examined) {
        logs::Error(kSeqError, examined.error());
        return Fail(examined.error());
    }
    auto uids = c.UidSearch({imap::SearchKey::SinceDate(2016, 7, 17)});
    if (!uids) {
        logs::Error("search error", uids.error());
        return {};
    }
    logs::Info("total mails", uids->size());
    std::string list;
    for (auto uid : *uids) {
        // The separator goes before every UID but the first: 4 and 9 give "4 9".
        if (!list.empty()) list += ' ';
        list += std::to_string(uid);
    }
    logs::Info("seqNumbers", list);
    return {};
}

}  // namespace models
