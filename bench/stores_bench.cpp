// Latency of the message store's hot queries on a realistic table.
//
// Table: 100,000 messages over 5 mail accounts with 10 folders each (50
// folders); about a third unread, a few senders, times spread over a year.
// Queries, each measured as median and p99 over many calls:
//   - a folder's page: the 50 newest messages of one folder and owner, read
//     through the message list (the folder endpoint's query);
//   - the unread count of one account: the number of unread (sender, time
//     sent) groups addressed to the account (the counter query);
//   - one server message by (account, UID, folder), the download's lookup.
// Target: each under 5 ms p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "framework/db.hpp"
#include "framework/ids.hpp"
#include "framework/orm.hpp"
#include "models/runtime/registry.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_account.hpp"

namespace orm = framework::orm;
namespace db = framework::db;

namespace {

constexpr int kMessages = 100000;
constexpr int kAccounts = 5;
constexpr int kFoldersPerAccount = 10;
constexpr int kFolders = kAccounts * kFoldersPerAccount;
constexpr int64_t kOwner = 7;
constexpr int kWarmup = 100;
constexpr int kCalls = 2000;

using bench::Check;
using bench::Stats;

std::string Address(int account) { return "user" + std::to_string(account) + "@example.org"; }

// The unread count of one account: unread message groups (time sent, sender)
// addressed to the account's own address, in an enabled account of the owner.
const char* kUnreadCount =
    "SELECT email_account_id, COUNT(*) AS total FROM ("
    "SELECT email.email_account_id FROM email INNER JOIN email_account "
    "ON email_account.id = email.email_account_id AND email.to_email_address = email_account.email_account_email "
    "WHERE email_account.email_account_enabled = 1 AND email.is_read = 0 "
    "AND email_account.email_account_crv_user_id = ? AND email_account.id = ? "
    "GROUP BY email.email_account_id, email.time_sent, email.from_email_address) "
    "GROUP BY email_account_id";

}  // namespace

int main() {
    std::filesystem::path dir = bench::MakeTempDir("stores-bench");

    models::RegisterAllModels();
    Check(bool(db::RegisterDatabase("default", db::FileUri(dir / "crv_db.sqlite"))), "register");
    Check(bool(orm::SyncSchema()), "schema");

    std::vector<int64_t> accountIds;
    for (int a = 0; a < kAccounts; ++a) {
        models::EmailAccount account{0, 100 + a, Address(a), kOwner, "User", "", a == 0 ? 1 : 0, 1};
        Check(bool(models::AddEmailAccount(account)), "account");
        accountIds.push_back(account.Id);
    }
    // Folder f belongs to account f / 10; folder row ids are f + 1.
    Check(bool(db::Transaction([&] {
              for (int i = 0; i < kMessages; ++i) {
                  int folder = i % kFolders;
                  int account = folder / kFoldersPerAccount;
                  models::CrvEmail m;
                  m.Identifier = framework::NewUniqueId();
                  m.UniqueIdentifier = std::to_string(i / kFolders + 1);
                  m.FolderId = folder + 1;
                  m.EmailAccountId = accountIds[account];
                  m.CrvUserId = kOwner;
                  m.TimeSent = 1700000000 + static_cast<int64_t>(i) * 313 % 31536000;
                  m.FromEmailAddress = "sender" + std::to_string(i % 97) + "@example.net";
                  m.FromPersonalString = "Sender";
                  m.ToEmailAddress = i % 10 == 0 ? "someone-else@example.org" : Address(account);
                  m.Subject = "Subject of message " + std::to_string(i);
                  m.IsRead = i % 3 == 0 ? 0 : 1;
                  m.IsDownloaded = 1;
                  m.PlainTextMessageFileName = "/home/u/.crv/mail/" + m.Identifier + ".text.txt";
                  if (auto id = models::AddCrvEmail(m); !id) return framework::Status(framework::Fail(id.error()));
              }
              return framework::Status{};
          })),
          "fill");
    db::Exec("ANALYZE");

    size_t sink = 0;
    Stats page = bench::Measure(kWarmup, kCalls, [&](int i) {
        models::CrvEmailQuery query = {{"FolderId", int64_t{i % kFolders + 1}}, {"CrvUserId", kOwner}};
        auto rows = models::GetAllCrvEmail(query, {}, {"time_sent"}, {"desc"}, 0, 50, std::nullopt);
        Check(rows && rows->size() == 50, "page");
        sink += rows->size();
    });
    Stats unread = bench::Measure(kWarmup, kCalls, [&](int i) {
        auto rows = db::Query(kUnreadCount, {kOwner, accountIds[i % kAccounts]});
        Check(rows && rows->rows.size() == 1, "unread");
        sink += static_cast<size_t>(rows->rows[0][1].AsInt());
    });
    Stats lookup = bench::Measure(kWarmup, kCalls, [&](int i) {
        int folder = (i * 7) % kFolders;
        int64_t uid = (i * 131) % (kMessages / kFolders) + 1;
        auto m =
            models::GetCrvEmailByUquieuId(accountIds[folder / kFoldersPerAccount], std::to_string(uid), folder + 1);
        Check(bool(m), "lookup");
        sink += m->Identifier.size();
    });

    std::printf("message store: %d messages, %d accounts, %d folders, %d calls each\n", kMessages, kAccounts, kFolders,
                kCalls);
    const struct {
        const char* name;
        Stats s;
    } rows[] = {{"folder page, 50 newest", page},
                {"unread count of an account", unread},
                {"lookup (account, UID, folder)", lookup}};
    bool ok = true;
    for (const auto& r : rows) {
        std::printf("  %-32s median %8.1f us   p99 %8.1f us\n", r.name, r.s.median, r.s.p99);
        ok = ok && r.s.p99 < 5000;
    }
    std::printf("  target (each < 5 ms p99): %s  [sink %zu]\n", ok ? "met" : "MISSED", sink);

    db::UnregisterDatabase("default");
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
