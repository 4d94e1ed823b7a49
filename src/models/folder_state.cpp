/*
 * Keeps a folder's stored messages in step with the server during downloads. A FolderRun admits
 * one thread at a time per account and folder, and others wait until it is destroyed.
 * CheckFolderUidValidity drops stored messages once the server's UIDVALIDITY changes, because
 * their UIDs no longer identify the same mail. DownloadFolder takes the run, then checks, then
 * looks up stored UIDs.
 */
#include "models/folder_state.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "framework/log.hpp"
#include "models/crv_email.hpp"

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

// True only when an already stored value differs: with 7 stored and 9 reported, 9 is saved and the
// folder's messages are deleted. A first value is just saved and gives false; 0 or a failed read
// changes nothing.
bool CheckFolderUidValidity(Engine& engine, const EmailFolder& folder, uint32_t uidValidity) {
    if (uidValidity == 0) return false;
    auto stored = framework::db::Scalar("SELECT uid_validity FROM folder_uid_validity WHERE folder_id = ?", {folder.Id});
    if (!stored) {
        logs::Error("uid validity not read", stored.error().text);
        return false;
    }
    const bool known = !stored->IsNull();
    if (known && stored->AsInt() == static_cast<int64_t>(uidValidity)) return false;
    // The conflict clause relies on folder_id being unique in the schema.
    auto saved = framework::db::Exec(
        "INSERT INTO folder_uid_validity (folder_id, uid_validity) VALUES (?, ?) "
        "ON CONFLICT(folder_id) DO UPDATE SET uid_validity = excluded.uid_validity",
        {folder.Id, static_cast<int64_t>(uidValidity)});
    if (!saved) logs::Error("uid validity not stored", saved.error().text);
    if (!known) return false;
    logs::Warning("UIDVALIDITY changed; the folder's messages are downloaded again", folder.FullName,
                  stored->AsInt(), uidValidity);
    // Every stored copy in the folder, whoever owns the row.
    auto rows = orm::QueryRecords<CrvEmail>("SELECT * FROM email WHERE folder_id = ?", {folder.Id});
    if (rows) DeleteCrvEmails(engine, *rows);
    return true;
}

namespace {
struct Runs {
    std::mutex mutex;
    std::condition_variable ended;
    std::set<std::pair<int64_t, int64_t>> running;
    size_t waiting = 0;
};
Runs& TheRuns() {
    // Never destroyed, so a run that ends during process exit still finds its mutex.
    static auto* runs = new Runs;
    return *runs;
}
}  // namespace

// Not reentrant: a thread already holding a run for the same pair would wait for itself forever.
FolderRun::FolderRun(int64_t emailAccountId, int64_t folderId) : account_(emailAccountId), folder_(folderId) {
    auto& runs = TheRuns();
    std::unique_lock lock(runs.mutex);
    const auto key = std::make_pair(account_, folder_);
    if (runs.running.count(key)) {
        ++runs.waiting;
        runs.ended.wait(lock, [&] { return runs.running.count(key) == 0; });
        --runs.waiting;
    }
    runs.running.insert(key);
}

FolderRun::~FolderRun() {
    auto& runs = TheRuns();
    {
        std::lock_guard lock(runs.mutex);
        runs.running.erase({account_, folder_});
    }
    // Waiters for all folders share this condition, so waking just one could pick a thread whose
    // folder is still busy.
    runs.ended.notify_all();
}

size_t FolderRunsWaiting() {
    auto& runs = TheRuns();
    std::lock_guard lock(runs.mutex);
    return runs.waiting;
}

}  // namespace models
