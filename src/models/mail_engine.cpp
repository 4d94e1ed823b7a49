/*
 * Hands a download request to the free function FetchAllEmails, while the other three requests
 * only log the user id at debug level and change nothing.
 */
#include "models/mail_engine.hpp"

#include "framework/log.hpp"
#include "models/imap_download.hpp"

namespace models {

void ImapMailEngine::FetchAllEmailFolders(int64_t userId, bool) {
    logs::Debug("folder synchronisation is not built yet; request passed over", userId);
}

void ImapMailEngine::FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) {
    // The namespace has to be named: unqualified, the call would find this method first and
    // recurse without end.
    models::FetchAllEmails(userId, emailAccountId, folderIdentifier);
}

void ImapMailEngine::FetchAllEmailFoldersStatus(int64_t userId, const std::string&) {
    logs::Debug("folder counters are not built yet; request passed over", userId);
}

void ImapMailEngine::SyncAllEmails(int64_t userId, int64_t, const std::vector<EmailFolder>&) {
    logs::Debug("flag and deletion reconciliation is not built yet; request passed over", userId);
}

}  // namespace models
