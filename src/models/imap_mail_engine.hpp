#pragma once
// The mail engine that the request workers (request_queues.hpp) hand their
// work to: folder synchronisation, folder counts and the flag and deletion
// reconciliation are done here; the download of one account's folders goes
// to the download engine given at construction (none: logged and passed
// over).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/request_queues.hpp"

namespace models {

class ImapFolderMailEngine final : public MailEngine {
public:
    explicit ImapFolderMailEngine(std::shared_ptr<MailEngine> downloads = nullptr) : downloads_(std::move(downloads)) {}
    void FetchAllEmailFolders(int64_t userId, bool fetchMessages) override;
    void FetchAllEmails(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) override;
    void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folderIdentifier) override;
    void SyncAllEmails(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders) override;

private:
    std::shared_ptr<MailEngine> downloads_;
};

}  // namespace models
