// Local user records: lookups, the removal of a user's rows, the address,
// settings and key syncs (the key ring through a scripted tool), the key
// helpers, and the private-key check against the cloud stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "crv_api_sdk/cloud_standin.hpp"
#include "crv_api_sdk/crv_api.hpp"
#include "framework/db.hpp"
#include "framework/files.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/social_media.hpp"
#include "models/users_fixture.hpp"

namespace {

namespace db = framework::db;
using testing_support::FakeToolRunner;
using users_test::UsersTest;
using Servers = std::vector<crv_api_response::EmailServer>;

int64_t Scalar(const std::string& sql, const db::Params& params = {}) {
    auto v = db::Scalar(sql, params);
    EXPECT_TRUE(v) << sql;
    return v ? v->AsInt() : -1;
}

crv_api_response::EmailAccount Address(int64_t id, const std::string& address, bool primary = false,
                                       Servers servers = {}) {
    crv_api_response::EmailAccount a;
    a.Id = id;
    a.Address = address;
    a.Primary = primary;
    a.Personal = "P " + address;
    a.Email_servers = std::move(servers);
    return a;
}

crv_api_response::EmailServer Server(int64_t id, const std::string& type, const std::string& host,
                                     const std::string& sslLevel = "SSL") {
    return {id, "", type, host, sslLevel, id * 10, "user" + std::to_string(id)};
}

crv_api_model::PgpKey CloudKey(int64_t id, const std::string& keyId, bool active,
                               const std::string& uploaded = "2026-01-02T03:04:05Z") {
    crv_api_model::PgpKey k;
    k.Id = id;
    k.KeyId = keyId;
    k.Active = active;
    k.KeyType = "public";
    k.Purpose = "email";
    k.Content = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n" + keyId + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
    k.UploadedAt = uploaded;
    return k;
}

TEST(CrvUserIdString, OneNameAndTheAddress) {
    struct Row {
        const char* name;
        const char* first;
        const char* last;
        const char* primary;
        const char* address;
        const char* expected;
    };
    const Row rows[] = {
        {"both names: the last only", "Ann", "Example", "ann@x.org", "", "Example <ann@x.org>"},
        {"first name only", "Ann", "", "ann@x.org", "", "Ann <ann@x.org>"},
        {"an address given", "Ann", "Example", "ann@x.org", "work@x.org", "Example <work@x.org>"},
        {"no names: the address bare", "", "", "ann@x.org", "", "ann@x.org"},
        {"no address: the name alone", "Ann", "Example", "", "", "Example"},
        {"nothing", "", "", "", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        models::CrvUser u;
        u.FirstName = row.first;
        u.LastName = row.last;
        u.PrimaryEmailAddress = row.primary;
        EXPECT_EQ(u.GetPGPUserIdString(row.address), row.expected);
    }
}

TEST_F(UsersTest, LookupsByCloudIdAndByAddress) {
    auto ann = AddUser(100, "Ann", "Example", "ann@x.org");
    auto bob = AddUser(200, "Bob", "Contact", "bob@x.org");
    models::EmailAccount a;
    a.EmailAccountEmail = "Bob.Work@x.org";
    a.EmailAccountCrvUserId = 200;
    ASSERT_TRUE(models::AddEmailAccount(a));

    EXPECT_EQ(models::GetCrvUserByCrvId(100).value_or(models::CrvUser{}).Id, ann.Id);
    auto none = models::GetCrvUserByCrvId(300);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(framework::ErrorKind::NotFound));
    EXPECT_EQ(none.error().text, "<QuerySeter> no row found");

    // ASCII case aside, as OpenPGP programs match user ids; nothing else is folded.
    for (const char* spelling : {"Bob.Work@x.org", "bob.work@x.org", "BOB.WORK@X.ORG"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(models::GetCrvUserByEmail(spelling).value_or(models::CrvUser{}).Id, bob.Id);
    }
    EXPECT_FALSE(models::GetCrvUserByEmail(" bob.work@x.org"));
    EXPECT_FALSE(models::GetCrvUserByEmail("bob@x.org"));  // a primary address alone has no account row
    // A second spelling of Bob's own is still Bob.
    a.Id = 0;
    a.EmailAccountEmail = "bob.work@X.ORG";
    ASSERT_TRUE(models::AddEmailAccount(a));
    EXPECT_EQ(models::GetCrvUserByEmail("bob.work@x.org").value_or(models::CrvUser{}).Id, bob.Id);
    // A spelling held by another user: neither is taken for the other.
    a.Id = 0;
    a.EmailAccountEmail = "BOB.work@x.org";
    a.EmailAccountCrvUserId = 100;
    ASSERT_TRUE(models::AddEmailAccount(a));
    EXPECT_FALSE(models::GetCrvUserByEmail("Bob.Work@x.org"));
    EXPECT_FALSE(models::GetCrvUserByEmail("BOB.work@x.org"));
}

TEST_F(UsersTest, AfterDeleteRemovesEveryRowOfTheUserAndNothingOfAnother) {
    auto ann = AddUser(100, "Ann", "A", "ann@x.org");
    auto bob = AddUser(200, "Bob", "B", "bob@x.org");
    auto passphraseFile = tmp_.path() / "passphrase.txt123456";
    std::ofstream(passphraseFile) << "enciphered";
    {
        auto h = db::Open();  // one connection: last_insert_rowid() names the row just made
        ASSERT_TRUE(h);
        for (const auto& u : {ann, bob}) {
            const int64_t c = u.CrvId;
            ASSERT_TRUE(h->Exec("INSERT INTO account_settings (crv_account_id, passphrase_file_name) VALUES (?, ?)",
                                {c, c == 100 ? passphraseFile.string() : std::string()}));
            ASSERT_TRUE(h->Exec("INSERT INTO social_media (crv_user_id) VALUES (?)", {c}));
            ASSERT_TRUE(h->Exec("INSERT INTO pgp_key (pgp_key_crv_user_id) VALUES (?)", {c}));
            ASSERT_TRUE(h->Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (?, 999)", {u.Id}));
            ASSERT_TRUE(h->Exec("INSERT INTO email_account (email_account_crv_user_id) VALUES (?)", {c}));
            ASSERT_TRUE(h->Exec("INSERT INTO email_settings (email_account_id) VALUES (last_insert_rowid())"));
            ASSERT_TRUE(h->Exec("INSERT INTO email_attachment (crv_user_id) VALUES (?)", {c}));
            ASSERT_TRUE(h->Exec("INSERT INTO email (crv_user_id) VALUES (?)", {c}));
            ASSERT_TRUE(h->Exec("INSERT INTO recipient_email (email_id) VALUES (last_insert_rowid())"));
            ASSERT_TRUE(h->Exec("INSERT INTO folder (crv_user_id) VALUES (?)", {c}));
            ASSERT_TRUE(
                h->Exec("INSERT INTO notifications (resource_type, resource_id, crv_user_id) "
                        "VALUES ('CrvUser', ?, 100)",
                        {c}));
        }
    }
    // A friendship naming Ann as the friend, and a notification about someone
    // else that merely has Ann's number in another column.
    ASSERT_TRUE(db::Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (?, ?)", {bob.Id, ann.Id}));
    ASSERT_TRUE(db::Exec("INSERT INTO notifications (resource_type, resource_id) VALUES ('Version', 100)"));

    ASSERT_TRUE(models::DeleteCrvUser(ann.Id));
    models::AfterDeleteCrvUser(ann.Id, ann.CrvId);

    const std::pair<const char*, const char*> tables[] = {
        {"account_settings", "crv_account_id = 200"},
        {"social_media", "crv_user_id = 200"},
        {"pgp_key", "pgp_key_crv_user_id = 200"},
        {"friendship", "user_id = (SELECT id FROM crv_user WHERE crv_id = 200) AND friend_user_id = 999"},
        {"email_account", "email_account_crv_user_id = 200"},
        {"email_settings", "email_account_id IN (SELECT id FROM email_account)"},
        {"email_attachment", "crv_user_id = 200"},
        {"email", "crv_user_id = 200"},
        {"recipient_email", "email_id IN (SELECT id FROM email)"},
        {"folder", "crv_user_id = 200"},
        {"notifications", "resource_type = 'Version' OR resource_id = 200"},
    };
    for (const auto& [table, bobs] : tables) {
        SCOPED_TRACE(table);
        EXPECT_EQ(Count(table), Scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + bobs));
        EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + bobs),
                  std::string(table) == "notifications" ? 2 : 1);
    }
    EXPECT_FALSE(std::filesystem::exists(passphraseFile));
    EXPECT_EQ(Count("crv_user"), 1);

    // A statement that fails (here: no friendship table) is logged and the
    // ones after it still run.
    ASSERT_TRUE(db::Exec("DROP TABLE friendship"));
    testing_support::LogCapture log;
    models::AfterDeleteCrvUser(bob.Id, bob.CrvId);
    EXPECT_EQ(Count("email_account") + Count("email") + Count("recipient_email") + Count("notifications"), 1);
    bool logged = false;
    for (const auto& line : log.Lines()) logged |= line.find("DELETE FROM friendship") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(UsersTest, SyncEmailsMirrorsTheCloudAddresses) {
    // Ann (100) is the signed-in user; 300 owns a contact's row.
    auto ann = AddUser(100, "Ann", "A", "ann@x.org");
    auto addAccount = [](int64_t cloudId, const std::string& address, int64_t owner) {
        models::EmailAccount a;
        a.EmailAccountCrvEmailAccountId = cloudId;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = owner;
        a.EmailAccountEmailSignature = "kept signature";
        a.EmailAccountEnabled = 0;
        EXPECT_TRUE(models::AddEmailAccount(a));
        models::EmailSettings s;
        s.EmailAccountId = a.Id;
        s.IncomingServerHost = "kept.example";
        EXPECT_TRUE(models::AddEmailSettings(s));
        return a;
    };
    auto kept = addAccount(1, "ann@x.org", 100);
    auto stale = addAccount(2, "old@x.org", 100);
    ASSERT_TRUE(db::Exec("DELETE FROM email_settings WHERE email_account_id = ?", {kept.Id}));

    ann.SyncEmails(
        {
            Address(1, "ann@x.org", true, {Server(3, "imap", "in3"), Server(4, "smtp", "out4")}),
            Address(
                5, "work@x.org", false,
                {Server(6, "IMAP", "in6"), Server(9, "Imap", "in9", "plain"), Server(7, "smtp", "out7", "starttls")}),
            Address(
                8, "odd@x.org", false,
                {Server(0, "imap", "in0"), Server(-2, "imap", "in-2"), Server(11, "smtp", "out11", "ssl_accept_all")}),
            Address(12, "bare@x.org"),
        },
        100);

    auto account = [](const std::string& address) {
        framework::orm::ListArgs args;
        args.query = {{"EmailAccountEmail", address}};
        auto rows = framework::orm::List<models::EmailAccount>(args).value_or(std::vector<models::EmailAccount>{});
        EXPECT_EQ(rows.size(), 1u) << address;
        return rows.empty() ? models::EmailAccount{} : rows.front();
    };
    EXPECT_FALSE(models::GetEmailAccountById(stale.Id));
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(stale.Id));
    EXPECT_EQ(Count("email_account"), 4);

    auto annRow = account("ann@x.org");
    EXPECT_EQ(annRow.Id, kept.Id);
    EXPECT_EQ(annRow.EmailAccountIsPrimary, 1);
    EXPECT_EQ(annRow.EmailAccountPersonalString, "P ann@x.org");
    EXPECT_EQ(annRow.EmailAccountEmailSignature, "kept signature");
    EXPECT_EQ(annRow.EmailAccountEnabled, 0);

    struct Expect {
        const char* address;
        int64_t incomingId;
        const char* incomingType;
        const char* incomingHost;
        const char* incomingSecurity;
        int64_t outgoingId;
        const char* outgoingHost;
        const char* outgoingSecurity;
    };
    // The cloud's levels never switch TLS off or accept any certificate.
    const Expect expected[] = {
        // an existing account without settings gets them
        {"ann@x.org", 3, "imap", "in3", "SSL", 4, "out4", "SSL"},
        // any case; the highest id; "plain" is TLS, "starttls" STARTTLS
        {"work@x.org", 9, "Imap", "in9", "SSL", 7, "out7", "STARTTLS"},
        // ids of 0 and below are never taken; accept-all is TLS
        {"odd@x.org", 0, "", "", "", 11, "out11", "SSL"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.address);
        auto row = account(e.address);
        EXPECT_EQ(row.EmailAccountCrvUserId, 100);
        auto s = models::GetEmailSettingsByEmailAccountId(row.Id);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->EmailAddress, e.address);
        EXPECT_EQ(s->CrvIncomingId, e.incomingId);
        EXPECT_EQ(s->IncomingServerType, e.incomingType);
        EXPECT_EQ(s->IncomingServerHost, e.incomingHost);
        EXPECT_EQ(s->IncomingServerPort, e.incomingId * 10);
        EXPECT_EQ(s->CrvOutgoingId, e.outgoingId);
        EXPECT_EQ(s->OutgoingServerHost, e.outgoingHost);
        EXPECT_EQ(s->IncomingSecurityType, e.incomingSecurity);
        EXPECT_EQ(s->OutgoingSecurityType, e.outgoingSecurity);
        EXPECT_EQ(s->IncomingPassword + s->OutgoingPassword, "");
        EXPECT_EQ(s->IsAuthenticated, 0);
    }
    auto bare = account("bare@x.org");
    EXPECT_EQ(bare.EmailAccountEnabled, 1);
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(bare.Id));

    // A contact's addresses never get server settings, and a known cloud id
    // under a new address is a new row.
    models::CrvUser bob = AddUser(300, "Bob", "B", "bob@x.org");
    bob.SyncEmails({Address(20, "bob@x.org", true, {Server(21, "imap", "in21")})}, 100);
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(account("bob@x.org").Id));
    bob.SyncEmails({Address(20, "bob@new.org", true)}, 100);
    EXPECT_EQ(account("bob@new.org").EmailAccountCrvEmailAccountId, 20);
    EXPECT_EQ(account("bob@x.org").EmailAccountCrvEmailAccountId, 20);
}

TEST_F(UsersTest, SignedInSyncAndContactUpsertDifferAsDescribed) {
    crv_api_model::CrvUser record;
    record.Id = 100;
    record.CrvUser = false;
    record.Status = "verified";
    record.FirstName = "Ann";
    record.LastName = "Example";
    record.PrimaryEmailAddress = "ann@x.org";
    record.Avatar.Original = "https://cloud/a/original.png";
    record.Avatar.Medium = "https://cloud/a/medium.png";
    record.Trusted = {1, 2, 3};
    record.Emails = {Address(1, "ann@x.org", true, {Server(2, "imap", "in")})};
    record.VerificationLinks = {{7, "twitter", "https://twitter.example/ann"}};

    const int64_t id = models::SyncCrvUser(TheEngine().Tool(), record);
    ASSERT_GT(id, 0);
    auto row = models::GetCrvUserById(id).value_or(models::CrvUser{});
    EXPECT_EQ(row.CrvId, 100);
    EXPECT_EQ(row.LastName, "Example");
    EXPECT_EQ(row.AvatarUrl, "https://cloud/a/original.png");
    EXPECT_EQ(row.MediumAvatarUrl, "https://cloud/a/medium.png");
    EXPECT_EQ(row.FullyTrustedBy * 100 + row.PartiallyTrusts * 10 + row.FullyTrusts, 123);
    EXPECT_EQ(row.CrvUserStatus, "verified");
    EXPECT_EQ(row.IsCrvUser, 0);
    EXPECT_EQ(Count("email_settings"), 1);

    auto settings = models::GetAccountSettingsByCrvUserId(100);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->CheckForNewEmailInterval, 15);
    EXPECT_EQ(settings->EncryptEmail + settings->VerifyEmail + settings->InviteAcceptNotification +
                  settings->InviteRequestNotification,
              4);
    EXPECT_EQ(settings->RememberPassphraseDuration, "reboot");
    EXPECT_EQ(settings->Signature, "Sent by Corvane - Powered by Halvorn");
    EXPECT_EQ(settings->EncryptedPassphrase + settings->PassphraseFileName, "");
    EXPECT_EQ(settings->PassphraseExpiresIn, 0);
    EXPECT_EQ(Count("social_media"), 0);  // the signed-in sync leaves the sites alone

    // A second sync adds no row; an empty primary address clears the stored one.
    record.PrimaryEmailAddress = "";
    record.CrvUser = true;
    EXPECT_EQ(models::SyncCrvUser(TheEngine().Tool(), record), id);
    EXPECT_EQ(Count("crv_user"), 1);
    EXPECT_EQ(Count("account_settings"), 1);
    row = models::GetCrvUserById(id).value_or(models::CrvUser{});
    EXPECT_EQ(row.PrimaryEmailAddress, "");
    EXPECT_EQ(row.IsCrvUser, 1);

    // The contact upsert keeps a stored primary address, makes no settings
    // row, and syncs the sites.
    record.Id = 200;
    record.PrimaryEmailAddress = "bob@x.org";
    record.Emails = {Address(3, "bob@x.org", true, {Server(4, "imap", "in")})};
    auto contact = models::InsertOrUpdateCrvUser(TheEngine().Tool(), record, 100);
    ASSERT_TRUE(contact) << contact.error().text;
    record.PrimaryEmailAddress = "";
    contact = models::InsertOrUpdateCrvUser(TheEngine().Tool(), record, 100);
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->PrimaryEmailAddress, "bob@x.org");
    EXPECT_EQ(models::GetCrvUserByCrvId(200).value_or(models::CrvUser{}).PrimaryEmailAddress, "bob@x.org");
    EXPECT_FALSE(models::GetAccountSettingsByCrvUserId(200));
    EXPECT_EQ(Count("email_settings"), 1);
    EXPECT_EQ(Count("crv_user"), 2);
    ASSERT_EQ(models::GetAllSocialMediaByCrvId(200).size(), 1u);
    EXPECT_EQ(models::GetAllSocialMediaByCrvId(200)[0].ProfileUrl, "https://twitter.example/ann");

    // A contact that cannot be stored answers the insert's error.
    ASSERT_TRUE(db::Exec("CREATE TRIGGER refuse_user BEFORE INSERT ON crv_user BEGIN SELECT RAISE(ABORT, 'no'); END"));
    record.Id = 300;
    EXPECT_FALSE(models::InsertOrUpdateCrvUser(TheEngine().Tool(), record, 100));
    EXPECT_EQ(models::SyncCrvUser(TheEngine().Tool(), record), 0);
}

// The scripted key ring: an import reports the key its file names on its
// second line (whatever the cloud's record says), refuses E000000000000055 and
// reports no key at all for F0000000000000FF; a listing shows the user ids
// set with SetUserIds.
class ScriptedRing {
public:
    explicit ScriptedRing(testing_support::ToolRoute& route)
        : runner_(
              std::make_shared<FakeToolRunner>([this](const std::vector<std::string>& args) { return Answer(args); })),
          routed_(route, runner_) {}
    std::vector<std::string> ImportFiles() {
        std::lock_guard lock(mutex_);
        return files_;
    }
    std::vector<std::string> ImportedKeyIds() {
        std::lock_guard lock(mutex_);
        return imported_;
    }
    void SetUserIds(const std::string& keyId, std::vector<std::string> ids) {
        std::lock_guard lock(mutex_);
        listedKey_ = keyId;
        listedIds_ = std::move(ids);
    }
    std::vector<FakeToolRunner::Call> Calls() { return runner_->Calls(); }

private:
    netpgp::RunOutcome Answer(const std::vector<std::string>& args) {
        std::lock_guard lock(mutex_);
        if (args.front() == "--list-keys") {
            std::string text =
                "pub   2048/RSA (Encrypt or Sign) 1111222233334444 2026-01-01\n"
                "Key fingerprint: FP1111\nuid   Someone <someone@x.org>\n\n";
            if (!listedKey_.empty()) {
                text += "pub   4096/RSA (Encrypt or Sign) " + listedKey_ + " 2026-01-01\nKey fingerprint: FP\n";
                for (const auto& id : listedIds_) text += "uid   " + id + "\n";
                text += "sub   4096/RSA (Encrypt or Sign) 5555666677778888 2026-01-01\nKey fingerprint: FPS\n\n";
            }
            return FakeToolRunner::Exited(0, text);
        }
        if (args.front() != "--import-key") return FakeToolRunner::Exited(0);
        const std::string content = framework::ReadWholeFile(args[1]).value_or("");
        files_.push_back(args[1]);
        const std::string keyId = content.substr(content.find('\n') + 1, 16);
        if (keyId == "E000000000000055")
            return FakeToolRunner::Exited(1, "", "parse_pubkey: parse_pubkey_data failed\nbad packet\n");
        if (keyId == "F0000000000000FF") return FakeToolRunner::Exited(0);
        imported_.push_back(keyId);
        return FakeToolRunner::Exited(
            0, "pub   3072/RSA (Encrypt or Sign) " + keyId + " 2026-01-01\nKey fingerprint: FP" + keyId + "\n");
    }
    std::mutex mutex_;
    std::vector<std::string> files_, imported_;
    std::string listedKey_;
    std::vector<std::string> listedIds_;
    std::shared_ptr<FakeToolRunner> runner_;
    testing_support::RoutedTool routed_;
};

// A cloud key record whose armoured text names `material` as its key.
crv_api_model::PgpKey CloudKeyOf(int64_t id, const std::string& keyId, const std::string& material, bool active) {
    crv_api_model::PgpKey k = CloudKey(id, keyId, active);
    k.Content = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n" + material + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
    return k;
}

TEST_F(UsersTest, SyncPGPKeysStoresEachKeyOnceUnderItsOwnKeyIdAndTheLastActiveWins) {
    ScriptedRing ring(Tools());
    auto ann = AddUser(100, "Ann", "A", "ann@x.org");
    auto stored = [](int64_t owner, int64_t serverId, const std::string& keyId, const std::string& content) {
        models::PgpKey row;
        row.PgpKeyCrvUserId = owner;
        row.ServerKeyId = serverId;
        row.KeyId = keyId;
        row.KeyType = "public";
        row.Content = content;
        EXPECT_TRUE(models::AddPgpKey(row));
        return row;
    };
    // Already stored: by cloud id (another owner's row), by content, by cloud
    // id with older text (a new subkey since), and by content without a key
    // id (what an earlier refused import left behind).
    stored(999, 50, "A000000000000050", "another owner's text");
    stored(100, 0, "A000000000000051", CloudKey(51, "A000000000000051", false).Content);
    auto older = stored(100, 58, "B000000000000058", "the text before the new subkey");
    auto blank = stored(100, 0, "", CloudKey(59, "B000000000000059", false).Content);

    ann.SyncPGPKeys(TheEngine().Tool(),
                    {
                        CloudKey(50, "A000000000000050", true),   // known by cloud id: active moves
                        CloudKey(51, "A000000000000051", false),  // known by content: nothing imported
                        CloudKey(52, "B0B0B0B0B0B0B052", false),  // new: imported, stored
                        CloudKey(53, "C000000000000053", true),   // new, active
                        CloudKeyOf(54, "D000000000000054", "D0000000000000AA", false),  // the row names the key itself
                        CloudKey(55, "E000000000000055", true),                         // refused by the tool: skipped
                        CloudKey(56, "../../etc/passwd", true),               // not a key id: skipped before any use
                        CloudKey(57, "F000000000000057", true, "yesterday"),  // upload time does not parse: skipped
                        CloudKey(58, "B000000000000058", false),              // new text under a stored cloud id
                        CloudKey(59, "B000000000000059", false),              // the blank row gets its key id
                        CloudKey(60, "F0000000000000FF", true),               // the ring names no key: never stored
                    });

    auto row = [](int64_t serverId) { return models::GetPgpKeyByServerId(serverId).value_or(models::PgpKey{}); };
    EXPECT_EQ(Count("pgp_key"), 7);
    EXPECT_EQ(row(52).KeyId, "B0B0B0B0B0B0B052");
    EXPECT_EQ(row(52).Fingerprint, "FPB0B0B0B0B0B0B052");
    EXPECT_EQ(row(53).KeyId, "C000000000000053");
    EXPECT_EQ(row(53).IsActive, 1);
    EXPECT_EQ(row(53).PgpKeyCrvUserId, 100);
    EXPECT_EQ(row(53).Purpose, "email");
    EXPECT_EQ(row(54).KeyId, "D0000000000000AA");
    EXPECT_EQ(row(54).Fingerprint, "FPD0000000000000AA");
    for (int64_t skipped : {55, 56, 57, 60}) EXPECT_FALSE(models::GetPgpKeyByServerId(skipped)) << skipped;
    auto followed = models::GetPgpKeyById(older.Id).value_or(models::PgpKey{});
    EXPECT_EQ(followed.Content, CloudKey(58, "B000000000000058", false).Content);
    EXPECT_EQ(followed.Fingerprint, "FPB000000000000058");
    auto repaired = models::GetPgpKeyById(blank.Id).value_or(models::PgpKey{});
    EXPECT_EQ(repaired.KeyId, "B000000000000059");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pgp_key WHERE key_id = ''"), 0);

    // 53 is the last active key that was taken: 60 names no key.
    EXPECT_EQ(ann.ActivePublicKeyId, row(53).Id);
    EXPECT_EQ(models::GetCrvUserByCrvId(100).value_or(models::CrvUser{}).ActivePublicKeyId, row(53).Id);
    const std::vector<std::string> imported{"B0B0B0B0B0B0B052", "C000000000000053", "D0000000000000AA",
                                            "B000000000000058", "B000000000000059"};
    EXPECT_EQ(ring.ImportedKeyIds(), imported);

    // Import files: a fixed prefix and a unique number (never the cloud's key
    // id), removed afterwards.
    for (const auto& f : ring.ImportFiles()) {
        std::string name = std::filesystem::path(f).filename().string();
        EXPECT_TRUE(name.starts_with("crv.pub.key.asc")) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789", 15), std::string::npos) << name;
    }
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});

    // A second run imports nothing and stores nothing new.
    const auto files = ring.ImportFiles().size();
    ann.SyncPGPKeys(TheEngine().Tool(), {CloudKey(53, "C000000000000053", true), CloudKey(52, "B0B0B0B0B0B0B052", true),
                                         CloudKey(58, "B000000000000058", false)});
    EXPECT_EQ(Count("pgp_key"), 7);
    EXPECT_EQ(ann.ActivePublicKeyId, row(52).Id);
    EXPECT_EQ(ring.ImportFiles().size(), files);

    // An empty list does not even run the tool.
    auto before = ring.Calls().size();
    ann.SyncPGPKeys(TheEngine().Tool(), {});
    EXPECT_EQ(ring.Calls().size(), before);
}

TEST_F(UsersTest, RemovingAnAddressRemovesItsUserIdsButNeverTheKeysLast) {
    ScriptedRing ring(Tools());
    auto ann = AddUser(100, "Ann", "Example", "ann@x.org");
    ann.DeleteUserIdFromKey(TheEngine().Tool(), "work@x.org");  // no active public key: nothing
    EXPECT_TRUE(ring.Calls().empty());

    models::PgpKey active;
    active.PgpKeyCrvUserId = 100;
    active.KeyId = "CCCC0000DDDD2222";
    ASSERT_TRUE(models::AddPgpKey(active));
    ann.ActivePublicKeyId = active.Id;
    ring.SetUserIds("CCCC0000DDDD2222",
                    {"Ann Example <ann@x.org>", "Example <Work@X.org>", "work@x.org", "Example <otherwork@x.org>"});
    ann.DeleteUserIdFromKey(TheEngine().Tool(), "work@x.org");
    ring.SetUserIds("CCCC0000DDDD2222", {"Example <solo@x.org>"});
    ann.DeleteUserIdFromKey(TheEngine().Tool(), "solo@x.org");

    std::vector<std::vector<std::string>> deletes;
    for (const auto& call : ring.Calls())
        if (call.args.front() == "--delete-userid") deletes.push_back(call.args);
    const std::vector<std::vector<std::string>> expected{
        {"--delete-userid", "Example <Work@X.org>", "--keyid", "CCCC0000DDDD2222"},
        {"--delete-userid", "work@x.org", "--keyid", "CCCC0000DDDD2222"},
    };
    EXPECT_EQ(deletes, expected);
}

TEST_F(UsersTest, PrivateKeyCheckAgainstTheCloud) {
    CORVANE_REQUIRE_PEER(testing_support::CloudStandin::Available(), "the cloud stand-in");
    testing_support::CloudStandin cloud;
    ASSERT_TRUE(cloud.Ready());
    const std::string secretContent = "-----BEGIN PGP PRIVATE KEY BLOCK-----\nsecret material\n";
    auto seed = [&](const std::string& email, const nlohmann::json& keys) {
        auto out = cloud.Seed({{"accounts", nlohmann::json::array({{{"email", email}, {"keys", keys}}})}});
        return out["accounts"][0]["access_token"].get<std::string>();
    };
    const std::string none = seed("none@x.org", nlohmann::json::array());
    auto privateKey = [&](const std::string& keyId) {
        return nlohmann::json::array({{{"key_type", "private"}, {"key_id", keyId}, {"content", secretContent}}});
    };
    const std::string good = seed("good@x.org", privateKey("ABCDEF0123456789"));
    const std::string odd = seed("odd@x.org", privateKey("-k ; rm"));
    testing_support::LogCapture log;

    auto missing = models::CrvUser::CheckPrivateKeySync(TheEngine().Http(), none);
    EXPECT_FALSE(missing.key);
    EXPECT_FALSE(missing.missingLocally);

    auto fresh = models::CrvUser::CheckPrivateKeySync(TheEngine().Http(), good);
    ASSERT_TRUE(fresh.key);
    EXPECT_EQ(fresh.key->KeyId, "ABCDEF0123456789");
    EXPECT_TRUE(fresh.missingLocally);
    models::PgpKey stored;
    stored.ServerKeyId = fresh.key->Id;
    stored.PgpKeyCrvUserId = 12345;  // whoever holds it
    ASSERT_TRUE(models::AddPgpKey(stored));
    auto known = models::CrvUser::CheckPrivateKeySync(TheEngine().Http(), good);
    ASSERT_TRUE(known.key);
    EXPECT_FALSE(known.missingLocally);

    auto refused = models::CrvUser::CheckPrivateKeySync(TheEngine().Http(), odd);
    EXPECT_FALSE(refused.key);
    EXPECT_FALSE(refused.missingLocally);

    std::vector<std::string> apiLines;
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("secret material"), std::string::npos) << line;
        if (line.find("keys/private_key") != std::string::npos) apiLines.push_back(line);
    }
    ASSERT_EQ(apiLines.size(), 4u);
    EXPECT_NE(apiLines[0].find("[E] api error GET keys/private_key 404"), std::string::npos) << apiLines[0];
    EXPECT_NE(apiLines[1].find("[I] api success GET keys/private_key 200"), std::string::npos) << apiLines[1];
    EXPECT_NE(apiLines[3].find("[E] api error GET keys/private_key 200"), std::string::npos) << apiLines[3];
}

}  // namespace
