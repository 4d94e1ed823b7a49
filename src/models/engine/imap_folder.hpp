#pragma once
// Folder synchronisation and server folder management of the IMAP engine.
//
// Synchronisation keeps the folder table (email_folder.hpp) of each mail
// account equal to the server's folder list (LIST "" "*"): new names become
// rows, listed rows get the server's attributes, rows the server no longer
// lists go together with their stored messages and files, parents and levels
// follow the hierarchy delimiter, and the message and unseen counts follow
// the server (EXAMINE and SEARCH UNSEEN). New folders reach the browser as one
// "FOLDER" push, changed counts as "FOLDER_UPDATE" pushes. Every sync starts
// a download of the inbox and of each folder that holds stored messages as a
// background task of the engine's. Runs for one account are serialised.
//
// Folder management (CreateFolder, RenameFolder, RemoveFolder) works on a
// connection of its own, logged in for the one command and logged out after
// it, never on the account's pool; the folder table is the caller's to bring
// up to date.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "imap/client.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "websocket_service/hub.hpp"

namespace models {

class ImapConnectionPools;

// The Identifier of a folder: the lower-case hexadecimal MD5 of its full name.
std::string FolderIdentifier(const std::string& fullName);

class Engine;

// The message download of some folders of one account through the engine's
// DownloadFolders operation (nothing when it is not bound).
framework::Status DownloadFolders(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                                  const std::vector<EmailFolder>& folders);

// ---- Synchronisation --------------------------------------------------------

// Deletes the folder row together with its stored messages and their files
// (each removal pushed to the browser); a row the server no longer lists, or
// one whose server folder was just deleted.
void DeleteFolderWithEmails(websocket_service::Hub& hub, const EmailFolder& folder);

// SyncFolders of every enabled, authenticated account of the user (a cloud
// id), one after another on the caller's thread; errors are logged only.
void FetchAllEmailFolders(Engine& engine, int64_t crvUserId, bool fetchEmails);
// SyncFoldersStatus of every enabled, authenticated account of the user; with
// an identifier only the folders with that Identifier.
void FetchAllEmailFoldersStatus(ImapConnectionPools& pools, websocket_service::Hub& hub, int64_t crvUserId,
                                const std::string& identifier);

// Mirrors the server's folder list into the account's rows (see above).
// `fetchEmails` says whether a newly found inbox is downloaded at once; a
// stored inbox and every stored folder with messages always are. Errors:
// "Email account is not enabled.", the pool's error, or the LIST command's
// error (then no row is deleted).
framework::Status SyncFolders(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                              bool fetchEmails);

// Gives each of the account's rows the parent row named by its full name up
// to the last delimiter when that row is selectable and equally visible
// (ParentId, FolderLevel = parent's stored level + 1), and copies the values
// into the matching entries of `added`. Levels come from the rows as stored
// before the pass, so a chain of new folders settles over two passes.
void AdjustFolderParents(const EmailAccount& account, const std::string& delimiter, std::vector<EmailFolder>& added);

// Refreshes MailCount and Unseen of the account's selectable folders (only
// those with that Identifier when it is not empty); a changed row is stored
// and pushed ("FOLDER_UPDATE"). SyncFoldersStatus always succeeds; the
// search variant fails only for a missing or disabled account.
framework::Status SyncFoldersStatus(ImapConnectionPools& pools, websocket_service::Hub& hub,
                                    const EmailAccount& account, const EmailSettings& settings,
                                    const std::string& identifier);
framework::Status SyncFoldersStatusByImapSearch(ImapConnectionPools& pools, websocket_service::Hub& hub,
                                                const EmailAccount& account, const EmailSettings& settings,
                                                const std::string& identifier);

// Downloads one folder when the account is enabled and the settings and the
// folder exist: the inbox always, another folder only when it holds stored
// messages of the signed-in user. Run as a background task of the engine's.
void FetchFolderInBackground(Engine& engine, int64_t emailAccountId, int64_t settingsId, int64_t folderId);

// The message count (EXISTS) and the unseen count (SEARCH UNSEEN) of one
// folder, on a connection borrowed from the account's pool. `settings` and
// `keys` are accepted for the callers' sake; the search is always UNSEEN.
struct FolderCounts {
    uint32_t MailCount = 0;
    uint32_t Unseen = 0;
};
framework::Result<FolderCounts> GrabFolderStatus(ImapConnectionPools& pools, const EmailAccount& account,
                                                 const EmailSettings& settings, const std::string& fullName,
                                                 const std::vector<std::string>& keys);
// The same on a connection the caller holds.
framework::Result<FolderCounts> GrabFolderStatusOn(imap::Client& client, const std::string& fullName);

// ---- Server folder management -----------------------------------------------

// A connection of its own to the account's incoming server (TLS from the
// first byte, certificate verified), logged in with the stored OAuth token
// (not refreshed) or the stored password (its clear text from the engine's
// MailPasswordKeeper). Errors:
// "Invalid Email Settings" when the settings are missing or not
// authenticated, else the dial's, decipher's or login's own. The caller logs
// it out.
framework::Result<std::unique_ptr<imap::Client>> DialImapSession(const ImapSessionPeers& peers,
                                                                 const EmailAccount& account);

// CREATE, RENAME and DELETE on the server; the server's or the library's
// error text comes back unchanged.
framework::Status CreateFolder(const ImapSessionPeers& peers, const EmailAccount& account, const std::string& name);
framework::Status RenameFolder(const ImapSessionPeers& peers, const EmailAccount& account, const std::string& fullName,
                               const std::string& newName);
framework::Status RemoveFolder(const ImapSessionPeers& peers, const EmailAccount& account, const std::string& fullName);

}  // namespace models
