// Latency of a formatted message list page, as the folder endpoint serves it.
//
// Store: 100,000 messages of one user in 50 folders of 5 mail accounts, each
// with its own plain-text body file (about 1 KB; every 10th message has only
// an HTML body, every 7th is encrypted, every 9th has two attachments), and
// 2,000 contacts with their relations (trust levels and statuses mixed) and
// addresses. Senders: the contacts, unknown addresses and the user's own.
// Measured, each as median and p99 over many calls:
//   - a page of 50 formatted items of one folder, newest first, at pages
//     spread over the folder (GetAllFormattedCrvEmail: the query, the
//     previews, the sender lookups and the attachment lists);
//   - one item as the "EMAIL" push formats it;
//   - the unread counts of the user's accounts.
// Target: the page under 10 ms p99.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "framework/app_settings.hpp"
#include "framework/db.hpp"
#include "framework/ids.hpp"
#include "framework/orm.hpp"
#include "models/contacts/friendship.hpp"
#include "models/messages/crv_email_list.hpp"
#include "models/runtime/registry.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_attachment.hpp"
#include "models/store/email_folder.hpp"

namespace db = framework::db;
namespace orm = framework::orm;
namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 100000;
constexpr int kContacts = 2000;
constexpr int kAccounts = 5;
constexpr int kFoldersPerAccount = 10;
constexpr int kFolders = kAccounts * kFoldersPerAccount;
constexpr int kPageSize = 50;
// 100000 / 50 folders / 50 items = 40 full pages in each folder. The divisions must come out even,
// or the page check in the timed loop could meet a short last page.
constexpr int kPagesPerFolder = kMessages / kFolders / kPageSize;
// This is the owner's CrvId, which accounts, folders and messages carry as their user. It is not
// the row Id of the owner, which the friendships use.
constexpr int64_t kOwner = 7;
constexpr int kWarmup = 50;
constexpr int kCalls = 1000;

using bench::Check;
using bench::Stats;

std::string OwnAddress(int account) { return "user" + std::to_string(account) + "@example.org"; }
std::string ContactAddress(int c) { return "contact" + std::to_string(c) + "@example.net"; }

// Appends a 54-character sentence until 1000 characters are reached, so bodies are 1000 to 1053
// characters long. The message number keeps them all different.
std::string Body(int i) {
    std::string text = "Hello,\r\n\r\nmessage " + std::to_string(i) + " of the benchmark. ";
    while (text.size() < 1000) text += "Some words of an ordinary mail body, line after line. ";
    return text;
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    Check(bool(out), "body file");
}

}  // namespace

int main() {
    const fs::path dir = bench::MakeTempDir("message-list-bench");
    const fs::path mail = dir / "mail";
    fs::create_directories(mail);
    framework::AppSettings::Set("crv_mail_dir", mail.string());

    // The models are registered before SyncSchema, so that it knows them when it sets up the
    // tables.
    models::RegisterAllModels();
    Check(bool(db::RegisterDatabase("default", db::FileUri(dir / "crv_db.sqlite"))), "register");
    Check(bool(orm::SyncSchema()), "schema");

    models::CrvUser owner;
    owner.CrvId = kOwner;
    owner.FirstName = "Owner";
    owner.AvatarUrl = "https://cloud.test/avatars/7/original/me.png";
    owner.MediumAvatarUrl = "https://cloud.test/avatars/7/medium/me.png";
    Check(bool(models::AddCrvUser(owner)), "owner");

    // Both lists are filled account by account, so folder index f belongs to account f / 10. The
    // message loop below relies on that order.
    std::vector<int64_t> accountIds;
    std::vector<models::EmailFolder> folders;
    // One transaction covers the whole fill, since a commit for every row would make the set-up
    // very slow. An error returned from the lambda makes the surrounding Check end the program.
    Check(bool(db::Transaction([&] {
              for (int a = 0; a < kAccounts; ++a) {
                  models::EmailAccount account{0, 100 + a, OwnAddress(a), kOwner, "User", "", a == 0 ? 1 : 0, 1};
                  if (auto id = models::AddEmailAccount(account); !id)
                      return framework::Status(framework::Fail(id.error()));
                  accountIds.push_back(account.Id);
                  for (int f = 0; f < kFoldersPerAccount; ++f) {
                      models::EmailFolder folder;
                      folder.Name = "Folder " + std::to_string(f);
                      folder.FullName = folder.Name;
                      folder.FolderEmailAccountId = account.Id;
                      folder.CrvUserId = kOwner;
                      if (auto id = models::AddEmailFolder(folder); !id)
                          return framework::Status(framework::Fail(id.error()));
                      folders.push_back(folder);
                  }
              }
              // Contacts: every third trusted fully, every third partially;
              // most are friends.
              static const char* statuses[] = {"friend", "friend", "friend", "invited", "requested", "blocked"};
              // Status goes by c % 6 and trust by c % 3, so the two are tied together: friends
              // occur with full, partial and no trust, invited contacts are always full, requested
              // ones partial, and blocked ones have none.
              static const char* trust[] = {"full", "partial", ""};
              for (int c = 0; c < kContacts; ++c) {
                  models::CrvUser contact;
                  // Contacts take 1000 to 2999, clear of the owner's 7.
                  contact.CrvId = 1000 + c;
                  contact.FirstName = "Contact";
                  contact.LastName = std::to_string(c);
                  contact.PrimaryEmailAddress = ContactAddress(c);
                  contact.CrvUserStatus = statuses[c % 6];
                  contact.AvatarUrl = "https://cloud.test/avatars/" + std::to_string(c) + "/original/a.png";
                  contact.MediumAvatarUrl = "https://cloud.test/avatars/" + std::to_string(c) + "/medium/a.png";
                  if (auto id = models::AddCrvUser(contact); !id) return framework::Status(framework::Fail(id.error()));
                  // The contact's address is stored as an account too, but under the contact's own
                  // CrvId. It therefore stays out of the owner's accounts, whose number is checked
                  // in the unread measurement.
                  models::EmailAccount address{0, 0, ContactAddress(c), contact.CrvId, "", "", 1, 1};
                  if (auto id = models::AddEmailAccount(address); !id)
                      return framework::Status(framework::Fail(id.error()));
                  models::Friendship f;
                  // The friendship links the row Ids of the two users, which exist only once both
                  // rows are added; the server-side field takes the CrvId instead.
                  f.UserId = owner.Id;
                  f.FriendUserId = contact.Id;
                  f.ServerFriendUserId = contact.CrvId;
                  f.FriendshipStatus = statuses[c % 6];
                  f.TrustLevel = trust[c % 3];
                  if (auto id = models::AddFriendship(f); !id) return framework::Status(framework::Fail(id.error()));
              }
              for (int i = 0; i < kMessages; ++i) {
                  // Message 137 goes to folder 37, account 3, with number 137 / 50 + 1 = 3 there.
                  // Since 10 divides 50, i % 10 is the same throughout a folder, so the sender
                  // kind goes by folder: folder 3 holds only strangers, folder 7 only the user's
                  // own mail. The timed page calls walk through all folders and so mix the kinds.
                  const int folder = i % kFolders;
                  const int account = folder / kFoldersPerAccount;
                  models::CrvEmail m;
                  m.Identifier = framework::NewUniqueId();
                  m.UniqueIdentifier = std::to_string(i / kFolders + 1);
                  m.FolderId = folders[folder].Id;
                  m.EmailAccountId = accountIds[account];
                  m.CrvUserId = kOwner;
                  // The product is taken before the modulo. Its largest value, 99999 * 313 =
                  // 31299687, stays below 31536000, so times never wrap or repeat and the sort by
                  // time has no ties. Neighbours within a folder are 50 * 313 = 15650 s apart.
                  m.TimeSent = 1700000000 + static_cast<int64_t>(i) * 313 % 31536000;
                  // Mostly contacts, some strangers, some of the user's own.
                  if (i % 10 == 3) m.FromEmailAddress = "stranger" + std::to_string(i % 500) + "@example.com";
                  else if (i % 10 == 7) m.FromEmailAddress = OwnAddress(account);
                  else m.FromEmailAddress = ContactAddress(i % kContacts);
                  m.FromPersonalString = "Sender";
                  m.ToEmailAddress = OwnAddress(account);
                  m.Subject = "Subject of message " + std::to_string(i);
                  m.IsRead = i % 3 == 0 ? 0 : 1;
                  m.IsDownloaded = 1;
                  const fs::path stem = mail / m.Identifier;
                  // Encryption is tested first, so message 35, which would also qualify for HTML,
                  // is encrypted. For these messages only the file name is stored; no body file is
                  // written.
                  if (i % 7 == 0) {
                      m.EncryptedDataFileName = stem.string() + ".asc";
                      m.IsSigned = 1;
                  } else if (i % 10 == 5) {
                      m.HtmlMessageFileName = stem.string() + ".html.txt";
                      WriteFile(m.HtmlMessageFileName, "<html><head><style>p{margin:0}</style></head><body><p>" +
                                                           Body(i) + " &amp; more</p></body></html>");
                  } else {
                      m.PlainTextMessageFileName = stem.string() + ".text.txt";
                      WriteFile(m.PlainTextMessageFileName, Body(i));
                  }
                  m.HasAttachments = i % 9 == 0 ? 1 : 0;
                  if (auto id = models::AddCrvEmail(m); !id) return framework::Status(framework::Fail(id.error()));
                  // The loop condition includes the flag, so messages without attachments skip it.
                  // The message is added beforehand because the attachments need its Id.
                  for (int a = 0; m.HasAttachments && a < 2; ++a) {
                      models::EmailAttachment att;
                      att.EmailId = m.Id;
                      att.FileName = "file" + std::to_string(a) + ".pdf";
                      att.CrvUserId = kOwner;
                      if (auto id = models::AddEmailAttachment(att); !id)
                          return framework::Status(framework::Fail(id.error()));
                  }
              }
              return framework::Status{};
          })),
          "fill");
    // Gives SQLite's query planner statistics about the filled tables, which it uses to choose
    // indexes. It has to run after the fill and before the timing.
    db::Exec("ANALYZE");

    // Each measured call adds something from its result here and the sum is printed at the end, so
    // the results count as used and the work cannot be optimised away.
    size_t sink = 0;
    Stats page = bench::Measure(kWarmup, kCalls, [&](int i) {
        const auto& folder = folders[static_cast<size_t>(i % kFolders)];
        // Call 9 reads page 63 % 40 = 23, offset 1150. The largest offset is 39 * 50 = 1950, so a
        // full page is always left. Folder and page together repeat every 200 calls, which makes
        // the 1000 timed calls visit 200 different pages five times each.
        const int64_t offset = static_cast<int64_t>((i * 7) % kPagesPerFolder) * kPageSize;
        auto items = models::GetAllFormattedCrvEmail({{"FolderId", folder.Id}, {"CrvUserId", kOwner}}, {"time_sent"},
                                                     {"desc"}, offset, kPageSize, folder, std::nullopt, kOwner);
        Check(items.size() == kPageSize, "page");
        sink += items.back()["inline_content"].get_ref<const std::string&>().size();
    });
    Stats single = bench::Measure(kWarmup, kCalls, [&](int i) {
        // Relies on the new table numbering its rows from 1 without gaps. Call 20 gives 158380 %
        // 100000 + 1 = 58381; as 7919 and 100000 share no factor, no message comes up twice in the
        // timed calls.
        auto m = models::GetCrvEmailById(1 + (i * 7919) % kMessages);
        Check(bool(m), "message");
        auto item = models::FormatCrvEmail(*m, folders[0], kOwner);
        sink += item.size();
    });
    Stats unread = bench::Measure(kWarmup, kCalls, [&](int) {
        auto counts = models::GetUnreadEmailCount(kOwner);
        // Besides verifying the answer, this guarantees that counts[0] exists on the next line.
        Check(counts.size() == kAccounts, "unread");
        sink += static_cast<size_t>(counts[0].Total);
    });

    std::printf("message list: %d messages, %d contacts, %d folders, %d calls each\n", kMessages, kContacts, kFolders,
                kCalls);
    std::printf("  %-40s median %8.1f us   p99 %8.1f us\n", "formatted page, 50 items", page.median, page.p99);
    std::printf("  %-40s median %8.1f us   p99 %8.1f us\n", "one item (the EMAIL push)", single.median, single.p99);
    std::printf("  %-40s median %8.1f us   p99 %8.1f us\n", "unread counts of 5 accounts", unread.median, unread.p99);
    // Times are in microseconds, so 10000 is 10 ms. Only the page figure decides the result, and a
    // miss also becomes exit status 1, which a calling script can test.
    const bool ok = page.p99 < 10000;
    std::printf("  target (page < 10 ms p99): %s  [sink %zu]\n", ok ? "met" : "MISSED", sink);

    db::UnregisterDatabase("default");
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
