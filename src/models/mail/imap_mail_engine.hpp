#pragma once
// The mail engine that the request workers (request_queues.hpp) hand their
// work to, bound at start-up as the engine's Mail operation: folder synchronisation and
// folder counts (imap_folder.hpp), the message download (imap_download.hpp)
// and the flag and deletion reconciliation (imap_sync_emails.hpp).
#include <cstdint>
#include <string>
#include <vector>

#include "models/engine/request_queues.hpp"

namespace models {

class Engine;

class ImapFolderMailEngine final : public MailEngine {
public:
    explicit ImapFolderMailEngine(Engine& engine) : engine_(engine) {}
    void FetchAllEmailFolders(int64_t userId, bool fetchMessages) override;
    void FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) override;
    void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) override;
    void SyncAllEmails(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders) override;

private:
    Engine& engine_;
};

}  // namespace models
