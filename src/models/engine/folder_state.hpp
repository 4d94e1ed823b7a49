#pragma once
// What the engine keeps per server folder beyond the folder row, and the rule
// that keeps runs on one folder apart.
//
// UIDVALIDITY (table "folder_uid_validity"): the value the server last
// reported for the folder. Stored messages are matched to server messages by
// UID, which only holds while UIDVALIDITY stays the same (RFC 3501 2.3.1.1):
// when it changes, the folder's stored messages no longer name the server's
// and are dropped, to be downloaded again.
//
// FolderRun: downloads and reconciliations of one account's folder never run
// side by side. A run holds its folder's FolderRun from before it opens the
// folder until it is done with it; a second run of the same folder waits for
// the first to end. Runs take one folder at a time, never two.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "framework/error.hpp"
#include "framework/orm.hpp"
#include "models/store/email_folder.hpp"
#include "websocket_service/hub.hpp"

namespace models {

struct FolderUidValidity {
    int64_t Id = 0;
    int64_t FolderId = 0;  // Id of the folder row; one row per folder
    int64_t UidValidity = 0;

    static const framework::orm::Schema<FolderUidValidity>& Meta();
    static std::string TableName();
};

// Compares the server's UIDVALIDITY with the one stored for the folder and
// stores the server's. When a different value was stored, every stored
// message of the folder is deleted with its files (one "EMAIL_REMOVE" each)
// and true is returned. A first sighting stores the value and keeps the
// messages. A server that reports no UIDVALIDITY (0) changes nothing.
bool CheckFolderUidValidity(websocket_service::Hub& hub, const EmailFolder& folder, uint32_t uidValidity);

// The folders that runs hold now, of every account; the engine keeps one
// (Engine::FolderRuns).
class FolderRuns {
public:
    // How many runs wait now for a folder another run holds.
    size_t Waiting() const;

private:
    friend class FolderRun;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::set<std::pair<int64_t, int64_t>> running_;  // (account, folder)
    size_t waiting_ = 0;
};

// Holds the right to run on one folder of one account for its lifetime.
class FolderRun {
public:
    FolderRun(FolderRuns& runs, int64_t emailAccountId, int64_t folderId);
    ~FolderRun();
    FolderRun(const FolderRun&) = delete;
    FolderRun& operator=(const FolderRun&) = delete;

private:
    FolderRuns& runs_;
    int64_t account_, folder_;
};

}  // namespace models
