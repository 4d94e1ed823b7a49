#include "models/store/key_ring_changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "framework/app_settings.hpp"
#include "framework/db.hpp"
#include "framework/files.hpp"
#include "framework/log.hpp"
#include "lib/netpgp/keys.hpp"
#include "lib/netpgp/temp_file.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "key_ring_changes";
constexpr const char* kPrefix = "change";

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The records' folder, or an empty path without a data folder.
fs::path Folder() {
    const std::string home = framework::AppSettings::Get("user_home_dir");
    if (home.empty()) return {};
    return fs::path(home) / ".crv" / kFolder;
}

// Key ids and fingerprints (upper case) that rows of the key table name.
framework::Result<std::set<std::string>> ListedByTable() {
    auto rows = framework::db::Query("SELECT key_id, fingerprint FROM pgp_key");
    if (!rows) return framework::Fail(rows.error());
    std::set<std::string> named;
    for (const auto& row : rows->rows) {
        for (const auto& value : row) {
            std::string text = Upper(value.AsText());
            if (!text.empty()) named.insert(std::move(text));
        }
    }
    return named;
}

}  // namespace

framework::Result<KeyRingChange> KeyRingChange::Begin(netpgp::ToolRunner& tool) {
    const fs::path folder = Folder();
    if (folder.empty()) return KeyRingChange(fs::path());
    auto keys = netpgp::RingPrimaryKeys(tool);
    if (!keys) return framework::Fail(keys.error());
    std::string text;
    for (const auto& key : *keys) text += Upper(key.KeyId) + "\n";
    std::error_code ec;
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    auto record = netpgp::TempFile::CreateIn(folder, kPrefix);
    if (!record) return framework::Fail(record.error());
    if (auto written = record->Write(text); !written) return framework::Fail(written.error());
    return KeyRingChange(record->Release());
}

void KeyRingChange::Done() {
    if (record_.empty()) return;
    std::error_code ec;
    fs::remove(record_, ec);
    record_.clear();
}

void RemoveUnlistedKeys(netpgp::ToolRunner& tool) {
    const fs::path folder = Folder();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return;
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file(ec) && entry.path().filename().string().starts_with(kPrefix))
            records.push_back(entry.path());
    }
    if (records.empty()) return;
    auto ring = netpgp::RingPrimaryKeys(tool);
    if (!ring) {
        logs::Error("key ring changes left open: the ring cannot be listed:", ring.error().text);
        return;
    }
    auto listed = ListedByTable();
    if (!listed) {
        logs::Error("key ring changes left open: the key table cannot be read:", listed.error().text);
        return;
    }
    std::set<std::string> removed;
    for (const fs::path& path : records) {
        auto content = framework::ReadWholeFile(path);
        if (!content) continue;
        std::set<std::string> before;
        std::istringstream lines(*content);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) before.insert(Upper(line));
        }
        bool complete = true;
        for (const auto& key : *ring) {
            const std::string id = Upper(key.KeyId);
            if (before.contains(id) || removed.contains(id) || listed->contains(id) ||
                listed->contains(Upper(key.Fingerprint)))
                continue;
            if (auto gone = netpgp::DeleteKey(tool, id); !gone) {
                logs::Error("key not removed from the ring:", id, gone.error().text.size());
                complete = false;
                continue;
            }
            logs::Info("key removed from the ring: added by a change cut short, listed by no row:", id);
            removed.insert(id);
        }
        if (complete) fs::remove(path, ec);
    }
}

}  // namespace models
