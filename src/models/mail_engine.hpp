#pragma once
// The mail engine of the request workers (request_queues.hpp), bound at
// start-up with BindMailEngine. Each request kind goes to the operation that
// does its work:
//   FetchAllEmails      the message download (imap_download.hpp)
// It is the download engine inside ImapFolderMailEngine (imap_mail_engine.hpp),
// which does the folder synchronisation, the folder counters and the flag and
// deletion reconciliation itself.
#include <cstdint>
#include <string>
#include <vector>

#include "models/email_folder.hpp"
#include "models/request_queues.hpp"

namespace models {

class ImapMailEngine : public MailEngine {
public:
    void FetchAllEmailFolders(int64_t userId, bool fetchMessages) override;
    void FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) override;
    void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) override;
    void SyncAllEmails(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders) override;
};

}  // namespace models
