#pragma once
// Flag and deletion reconciliation: what changes on the server for messages
// stored already (read or flagged elsewhere, deleted, expunged or moved away)
// reaches the local store. A pass over a folder holds the folder's FolderRun
// (folder_state.hpp), so that no download of it runs meanwhile, and EXAMINEs
// it; a changed UIDVALIDITY drops the folder's stored messages (for the next
// download to bring anew) and ends the pass. Otherwise it FETCHes the UID
// and flags of every message (1:n by sequence number, in slices), writes the
// read and flagged state into the stored copies ("EMAIL_UPDATE" for each
// change) and then deletes every stored message whose UID the server no
// longer lists, with its files ("EMAIL_REMOVE" each). A fetch that fails or
// breaks off deletes nothing: its UID set may be incomplete.
#include <cstdint>
#include <vector>

#include "framework/error.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "websocket_service/hub.hpp"

namespace models {

class FolderRuns;
class ImapConnectionPools;

// Reconciles the given folders of the account, one after another, on one
// connection of the account's pool. Errors only when the account cannot be
// used ("Email account is not enabled.", the pool's error); a failing folder
// is logged and the next one follows. Restricted folders keep their messages.
framework::Status SyncDeletedEmails(ImapConnectionPools& pools, FolderRuns& runs, websocket_service::Hub& hub,
                                    const EmailAccount& account, const EmailSettings& settings,
                                    const std::vector<EmailFolder>& folders);

// SyncDeletedEmails for every enabled, authenticated account of the user (a
// cloud id), only the one with that row id when it is above 0, over the given
// folders or, for an empty list, every folder of each account.
void SyncAllEmails(ImapConnectionPools& pools, FolderRuns& runs, websocket_service::Hub& hub, int64_t crvUserId,
                   int64_t emailAccountId, const std::vector<EmailFolder>& folders);

}  // namespace models
