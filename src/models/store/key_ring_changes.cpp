/*
 * Keeps one small text file per open change and decides from it, when the change ends or at the
 * next start, which ring keys to delete. Begin creates the file and enters its path in the shared
 * set behind Open(), Listing appends marks to the files in that set, and End takes its path out
 * and hands it to Settle. Settle parses the file, compares it with the ring and the key table and
 * deletes through the tool; SettleKeyRingChanges feeds leftover files to the same function. One
 * mutex orders the work of Begin, Listing and End. The parsing and matching rules at the end work
 * on plain values, with ids brought to one form by Normal.
 */
#include "models/store/key_ring_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "framework/app_settings.hpp"
#include "framework/db.hpp"
#include "framework/files.hpp"
#include "framework/log.hpp"
#include "framework/owned_fd.hpp"
#include "framework/text.hpp"
#include "lib/netpgp/temp_file.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "key_ring_changes";
constexpr const char* kPrefix = "change";
// The trailing blank belongs to the prefix: "added ab12" yields the id "AB12", while "added" alone
// is an unknown line.
constexpr std::string_view kAdded = "added ";
constexpr std::string_view kListed = "listed ";
// A key id: the last 8 or more hex digits of a fingerprint.
constexpr size_t kShortestKeyId = 8;

// Upper case, blanks and line ends removed.
std::string Normal(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The casts to unsigned char are required: isspace and toupper are undefined for a
        // negative char.
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// The records' folder, or an empty path without a data folder.
fs::path Folder() {
    // The empty path is the signal on which Begin and SettleKeyRingChanges do without records.
    const std::string home = framework::AppSettings::Get("user_home_dir");
    if (home.empty()) return {};
    return fs::path(home) / ".crv" / kFolder;
}

// The open records of this program, and the lock that orders their
// beginnings, marks and ends with one another.
struct OpenRecords {
    // End holds this through the whole of Settle, tool runs included, so a Begin or Listing in
    // another thread waits until the removal is over.
    std::mutex mutex;
    // Holds only paths that Begin made in this process; files left by an earlier run are not in
    // it.
    std::set<fs::path> paths;
};
OpenRecords& Open() {
    static OpenRecords open;
    return open;
}

// Appends the text to the record and flushes it to the disk.
framework::Status Append(const fs::path& path, const std::string& text) {
    // O_APPEND puts the marks after the lines already there. Without O_CREAT a record that has
    // vanished is an error and is not made anew, and O_NOFOLLOW refuses a symbolic link in its
    // place.
    framework::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return framework::Fail("open " + path.string() + ": " + std::strerror(errno));
    std::string_view left = text;
    // write may take fewer bytes than offered, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated.
    while (!left.empty()) {
        ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return framework::Fail("write " + path.string() + ": " + std::strerror(errno));
        left.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return framework::Fail("write " + path.string() + ": " + std::strerror(errno));
    return {};
}

// Flushing a file does not by itself flush its entry in the folder, so a new record could be
// missing after a power failure without this. A failure here is ignored.
void SyncFolder(const fs::path& folder) {
    framework::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Key ids and fingerprints that rows of the key table name.
framework::Result<std::set<std::string>> ListedByTable() {
    auto rows = framework::db::Query("SELECT key_id, fingerprint FROM pgp_key");
    if (!rows) return framework::Fail(rows.error());
    std::set<std::string> named;
    for (const auto& row : rows->rows) {
        for (const auto& value : row) {
            std::string text = Normal(value.AsText());
            if (!text.empty()) named.insert(std::move(text));
        }
    }
    return named;
}

// A set lookup would not do: a key id matches the end of a fingerprint, so each id has to be
// tried.
bool AnyNames(const std::set<std::string>& ids, std::string_view fingerprint) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return NamesKey(id, fingerprint); });
}

// How settling a record ended.
enum class Settled {
    kDone,      // the record's work is done, or cannot be done: it goes
    kNextStart  // the tool refused to run as the program stops: it stays
};

// Removes the keys the record at `path` lets go. `why` says in the log which
// change's keys they are. With `keep` set (another change is open) nothing is
// removed.
Settled Settle(netpgp::ToolRunner& tool, const fs::path& path, bool keep, std::string_view why) {
    const std::string name = path.filename().string();
    auto text = framework::ReadWholeFile(path);
    if (!text) {
        logs::Error("key ring change record dropped: it cannot be read:", name, text.error().text);
        return Settled::kDone;
    }
    const KeyRingRecord record = ParseKeyRingRecord(*text);
    if (record.unknownLines > 0)
        logs::Info("key ring change record dropped: it names no key that its change added:", name);
    // The record alone is consulted first. When its own marks cover each added key, the tool and
    // the table are not needed at all.
    std::vector<std::string> open;
    for (const auto& added : record.added)
        if (!AnyNames(record.listed, added)) open.push_back(added);
    if (open.empty()) return Settled::kDone;
    if (keep) {
        logs::Info("keys of a key ring change kept in the ring, another change is under way:", name, open.size());
        return Settled::kDone;
    }
    auto ring = netpgp::RingKeys(tool);
    if (!ring) {
        // The callers delete the file only on kDone, so this return is what keeps it for the next
        // start.
        if (ring.error().Is(framework::ErrorKind::Unavailable)) return Settled::kNextStart;
        logs::Error("key ring change record dropped: the ring cannot be listed:", name, ring.error().text.size());
        return Settled::kDone;
    }
    // A failed read must end the work here: taken as an empty table, it would make listed keys
    // look unlisted and have them deleted.
    auto table = ListedByTable();
    if (!table) {
        logs::Error("key ring change record dropped: the key table cannot be read:", name, table.error().text);
        return Settled::kDone;
    }
    for (const auto& fingerprint : KeysToRemove(record, *ring, *table)) {
        if (auto gone = netpgp::DeleteKey(tool, fingerprint); !gone) {
            // Stopping halfway is harmless to the next attempt, because KeysToRemove passes over
            // keys the ring no longer holds. Any other failure skips just this key and goes on
            // with the rest.
            if (gone.error().Is(framework::ErrorKind::Unavailable)) return Settled::kNextStart;
            logs::Error("key not removed from the ring; its change record is dropped:", fingerprint,
                        gone.error().text.size());
            continue;
        }
        logs::Info("key removed from the ring:", why, fingerprint);
    }
    return Settled::kDone;
}

void Remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) logs::Error("key ring change record not removed:", path.filename().string(), ec.message());
}

}  // namespace

framework::Result<KeyRingChange> KeyRingChange::Begin(netpgp::ToolRunner& tool) {
    const fs::path folder = Folder();
    // With an empty record path, Listing and End return at once.
    if (folder.empty()) return KeyRingChange(tool, fs::path());
    std::error_code ec;
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    // The file is created and entered in the set under one lock, so an End in another thread
    // counts this change as open as soon as its record exists.
    std::lock_guard lock(Open().mutex);
    auto record = netpgp::TempFile::CreateIn(folder, kPrefix);
    if (!record) return framework::Fail(record.error());
    SyncFolder(folder);
    fs::path path = record->Release();
    Open().paths.insert(path);
    return KeyRingChange(tool, std::move(path));
}

// A moved-from path has no specified value, so exchange empties it explicitly; otherwise the
// destructor of the moved-from object could settle the record a second time.
KeyRingChange::KeyRingChange(KeyRingChange&& other) noexcept
    : tool_(other.tool_), record_(std::exchange(other.record_, {})) {}

// An exception leaving a destructor would terminate the program, hence the catch.
KeyRingChange::~KeyRingChange() {
    try {
        End();
    } catch (const std::exception& e) {
        logs::Error("key ring change not ended:", e.what());
    }
}

void KeyRingChange::Listing(const std::vector<std::string>& keys) {
    if (record_.empty()) return;
    std::string lines;
    for (const auto& key : keys)
        if (!Normal(key).empty()) lines += ListedLine(key);
    if (lines.empty()) return;
    std::lock_guard lock(Open().mutex);
    // A failure on one record does not keep the others from being marked.
    for (const auto& path : Open().paths)
        if (auto marked = Append(path, lines); !marked)
            logs::Error("key ring change record not marked:", path.filename().string(), marked.error().text);
}

void KeyRingChange::End() {
    if (record_.empty()) return;
    // Emptying the member first makes a later call, such as the destructor's, return at the check
    // above.
    const fs::path path = std::exchange(record_, {});
    std::lock_guard lock(Open().mutex);
    // The own path must go before the set is tested, or the change would count itself as another
    // one. With records A and B open, A ends first and its keys are kept; B ends last and may
    // remove its own.
    Open().paths.erase(path);
    const bool othersOpen = !Open().paths.empty();
    if (Settle(*tool_, path, othersOpen, "added by a change that did not list it") == Settled::kDone) Remove(path);
}

// Takes no lock and does not consult Open(), so it must run before the first Begin: it would
// settle the record of a change still under way.
void SettleKeyRingChanges(netpgp::ToolRunner& tool) {
    const fs::path folder = Folder();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return;
    // The paths are collected first because settling deletes files from the folder being iterated.
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file(ec) && entry.path().filename().string().starts_with(kPrefix))
            records.push_back(entry.path());
    }
    std::sort(records.begin(), records.end());
    for (const fs::path& path : records) {
        if (Settle(tool, path, false, "added by a change cut short, listed by no row:") == Settled::kDone) Remove(path);
    }
}

// ---- The record's rules ---------------------------------------------------

KeyRingRecord ParseKeyRingRecord(std::string_view text) {
    KeyRingRecord record;
    for (std::string_view line : framework::Split(text, "\n")) {
        // Blank lines, such as the piece after the last line end, do not count as unknown.
        if (Normal(line).empty()) continue;
        if (line.starts_with(kAdded) && !Normal(line.substr(kAdded.size())).empty()) {
            std::string fingerprint = Normal(line.substr(kAdded.size()));
            if (std::find(record.added.begin(), record.added.end(), fingerprint) == record.added.end())
                record.added.push_back(std::move(fingerprint));
        } else if (line.starts_with(kListed) && !Normal(line.substr(kListed.size())).empty()) {
            record.listed.insert(Normal(line.substr(kListed.size())));
        } else {
            ++record.unknownLines;
        }
    }
    return record;
}

// Normal strips line ends too, so one key gives exactly one line: "ab cd" becomes "listed ABCD".
std::string ListedLine(std::string_view key) { return std::string(kListed) + Normal(key) + "\n"; }

// Not symmetric: "89abcdef" names a fingerprint ending in 89ABCDEF, but "abcdef", with six digits,
// names nothing unless it is the whole fingerprint.
bool NamesKey(std::string_view id, std::string_view fingerprint) {
    const std::string wanted = Normal(id);
    const std::string full = Normal(fingerprint);
    if (wanted.empty() || full.empty()) return false;
    return wanted == full || (wanted.size() >= kShortestKeyId && full.ends_with(wanted));
}

std::vector<std::string> KeysToRemove(const KeyRingRecord& record, const std::vector<netpgp::RingKey>& ring,
                                      const std::set<std::string>& table) {
    std::vector<std::string> remove;
    for (const auto& key : ring) {
        const std::string fingerprint = Normal(key.Primary.Fingerprint);
        // Added lines are compared whole, so a shortened id in one selects no key for removal.
        if (std::find(record.added.begin(), record.added.end(), fingerprint) == record.added.end()) continue;
        // The subkeys are checked as well because deleting the primary key takes them along; a row
        // naming just a subkey therefore protects the whole key.
        std::vector<std::string> parts{fingerprint};
        for (const auto& sub : key.Subkeys) parts.push_back(Normal(sub.Fingerprint));
        const bool listed = std::any_of(parts.begin(), parts.end(), [&](const std::string& part) {
            return AnyNames(record.listed, part) || AnyNames(table, part);
        });
        if (!listed) remove.push_back(fingerprint);
    }
    return remove;
}

}  // namespace models
