/*
 * Forwards each call to the free function of the same name in models, passing the whole engine or
 * just the pools, folder runs and hub it takes.
 */
#include "models/mail/imap_mail_engine.hpp"

#include "models/engine/engine.hpp"
#include "models/engine/imap_folder.hpp"
#include "models/engine/imap_sync_emails.hpp"
#include "models/mail/imap_download.hpp"

namespace models {

// The models:: prefix is needed: unqualified, the name finds this member first, and the extra
// engine_ argument would not compile.
void ImapFolderMailEngine::FetchAllEmailFolders(int64_t userId, bool fetchMessages) {
    models::FetchAllEmailFolders(engine_, userId, fetchMessages);
}

// Blocks the caller's thread while the accounts download one after another; the status of each run
// is dropped, so a failed account is not reported here.
void ImapFolderMailEngine::FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) {
    models::FetchAllEmails(engine_, userId, emailAccountId, folderIdentifier);
}

void ImapFolderMailEngine::FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) {
    models::FetchAllEmailFoldersStatus(engine_.ImapPools(), engine_.Hub(), userId, folderIdentifier);
}

void ImapFolderMailEngine::SyncAllEmails(int64_t userId, int64_t emailAccountId,
                                         const std::vector<EmailFolder>& folders) {
    models::SyncAllEmails(engine_.ImapPools(), engine_.FolderRuns(), engine_.Hub(), userId, emailAccountId, folders);
}

}  // namespace models
