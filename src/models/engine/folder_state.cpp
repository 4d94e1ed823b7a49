/*
 * Keeps the UID validity value stored for each folder in step with the server, clearing the
 * folder's local messages when it moves, and makes runs on the same account and folder take turns.
 * The turn-taking rests on a set of held pairs behind one mutex: the FolderRun constructor inserts
 * its pair, waiting if it is already there, and the destructor removes it and wakes the waiters.
 */
#include "models/engine/folder_state.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "framework/log.hpp"
#include "models/store/crv_email.hpp"

namespace models {

namespace orm = framework::orm;

const orm::Schema<FolderUidValidity>& FolderUidValidity::Meta() {
    using T = FolderUidValidity;
    static const orm::Schema<T> schema{
        "folder_uid_validity",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, FolderId, "folder_id", "folder_id", orm::Unique),
            ORM_FIELD(T, UidValidity, "uid_validity", "uid_validity"),
        },
    };
    return schema;
}

std::string FolderUidValidity::TableName() { return Meta().Info().table; }

bool CheckFolderUidValidity(websocket_service::Hub& hub, const EmailFolder& folder, uint32_t uidValidity) {
    if (uidValidity == 0) return false;
    auto stored =
        framework::db::Scalar("SELECT uid_validity FROM folder_uid_validity WHERE folder_id = ?", {folder.Id});
    if (!stored) {
        logs::Error("uid validity not read", stored.error().text);
        return false;
    }
    const bool known = !stored->IsNull();
    // Compared as 64-bit values, since a uint32_t such as 4294967295 does not fit a signed 32-bit
    // integer.
    if (known && stored->AsInt() == static_cast<int64_t>(uidValidity)) return false;
    auto saved = framework::db::Exec(
        "INSERT INTO folder_uid_validity (folder_id, uid_validity) VALUES (?, ?) "
        "ON CONFLICT(folder_id) DO UPDATE SET uid_validity = excluded.uid_validity",
        {folder.Id, static_cast<int64_t>(uidValidity)});
    if (!saved) logs::Error("uid validity not stored", saved.error().text);
    // The value is already written by now, so a first sighting ends here with no messages deleted.
    if (!known) return false;
    logs::Warning("UIDVALIDITY changed; the folder's messages are downloaded again", folder.FullName, stored->AsInt(),
                  uidValidity);
    // Every stored copy in the folder, whoever owns the row.
    auto rows = orm::QueryRecords<CrvEmail>("SELECT * FROM email WHERE folder_id = ?", {folder.Id});
    if (rows) DeleteCrvEmails(hub, *rows);
    return true;
}

FolderRun::FolderRun(FolderRuns& runs, int64_t emailAccountId, int64_t folderId)
    : runs_(runs), account_(emailAccountId), folder_(folderId) {
    std::unique_lock lock(runs_.mutex_);
    const auto key = std::make_pair(account_, folder_);
    if (runs_.running_.count(key)) {
        ++runs_.waiting_;
        // The predicate is checked again under the mutex after each wake-up: of two runs waiting
        // for one folder, the first to get the lock inserts the key and the other goes back to
        // sleep.
        runs_.ended_.wait(lock, [&] { return runs_.running_.count(key) == 0; });
        --runs_.waiting_;
    }
    runs_.running_.insert(key);
}

FolderRun::~FolderRun() {
    {
        std::lock_guard lock(runs_.mutex_);
        runs_.running_.erase({account_, folder_});
    }
    // One condition variable serves all folders, so notify_one could wake only a run that waits
    // for a different folder.
    runs_.ended_.notify_all();
}

size_t FolderRuns::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace models
