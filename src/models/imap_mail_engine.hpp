#pragma once
// The mail engine that the request workers (request_queues.hpp) hand their
// work to, bound at start-up with BindMailEngine: folder synchronisation and
// folder counts (imap_folder.hpp), the message download (imap_download.hpp)
// and the flag and deletion reconciliation (imap_sync_emails.hpp).
#include <cstdint>
#include <string>
#include <vector>

#include "models/request_queues.hpp"

namespace models {

class ImapFolderMailEngine final : public MailEngine {
public:
    void FetchAllEmailFolders(int64_t userId, bool fetchMessages) override;
    void FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) override;
    void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) override;
    void SyncAllEmails(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders) override;
};

}  // namespace models
