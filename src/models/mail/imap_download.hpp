#pragma once
// Message download: the newest messages of a mail account's folders come
// into the local store (message_store.hpp), and the read state of messages
// stored already follows the server's.
//
// One run (SyncEmails) borrows one connection of the account's pool for its
// whole length and, folder by folder, holding the folder's FolderRun
// (folder_state.hpp): EXAMINE (read-only); a changed UIDVALIDITY drops the
// folder's stored messages first; a first pass FETCHes the window (the last
// 25 messages by sequence number, or the caller's range) without bodies and
// brings the read state of stored messages up to date; messages that carry
// \Deleted are passed over in both passes (a delete on a server without
// UIDPLUS leaves the message in its folder with that flag only), and so are
// messages larger than MessageSizeLimit of the configuration (by their
// RFC822.SIZE; logged, left on the server); a second pass UID FETCHes the
// bodies of the messages not stored yet, in batches on a thread of its own
// that hands each message through a queue of 25 to the storing loop, so that
// storing overlaps the network. When every folder is done, a background task
// of the engine's queues a mail-sync request for the account and the folders
// and then starts IDLE for the signed-in user (the StartIdle operation).
//
// Which messages are not stored yet is always decided by UID against the
// stored rows, never by counts: a run that stopped part-way (a crash, a
// dropped connection) leaves gaps anywhere, and SyncMissingEmails finds them.
// An answer the IMAP client refuses (a structure nested too deep or of too
// many parts, an envelope of too many addresses, a body over the bounds)
// drops its connection; the run borrows another and goes on
// without that message, which stays on the server.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"

namespace models {

class Engine;

// The window of a run without a range.
inline constexpr uint32_t kDownloadWindow = 25;
// Messages between the second pass's fetch and the storing loop.
inline constexpr size_t kDownloadQueue = 25;
// UIDs per UID FETCH of the second pass, and their announced bytes (a single
// larger message is fetched alone).
inline constexpr size_t kDownloadBatch = 100;
inline constexpr uint64_t kDownloadBatchBytes = uint64_t{32} << 20;

// Downloads the folders of the account (Id, EmailAccountCrvUserId), in list
// order; folders with Restricted 1 are passed over. seqFrom and seqTo give a
// range of sequence numbers; both 0 mean the window, and only then is each
// new message pushed ("EMAIL"). Errors: "Email account is not enabled." when
// the account row is missing or disabled, and the pool's error when no
// connection can be had; then nothing is queued and IDLE is not started.
// Failures of single folders and messages are logged and passed over.
framework::Status SyncEmails(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                             const std::vector<EmailFolder>& folders, uint32_t seqFrom = 0, uint32_t seqTo = 0);

// The download a page of the message list asks for: the newest `wanted`
// messages of the folder that the server lists (UID SEARCH UNDELETED) and
// the store does not hold, wherever they lie, without pushes. Errors and the
// end of the run as SyncEmails.
framework::Status SyncMissingEmails(Engine& engine, const EmailAccount& account, const EmailSettings& settings,
                                    const EmailFolder& folder, uint32_t wanted);

// The download for a user (a cloud id): every enabled account of the user,
// or the one with that row id when it is above 0; every folder of each, or
// the one with that Identifier when it is not empty. An account without
// settings is passed over; one whose settings are not authenticated gets the
// "EMAIL_AUTHENTICATION_FAILED" push instead. Runs the accounts one after
// another on the caller's thread.
void FetchAllEmails(Engine& engine, int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier);

// The download of one folder, found by its display name ("Sent", "Drafts",
// ...), of one account of the signed-in user; nothing when there is no such
// account, folder or settings row, or nobody is signed in.
void ReloadEmailbox(Engine& engine, int64_t emailAccountId, const std::string& folderName);

}  // namespace models
