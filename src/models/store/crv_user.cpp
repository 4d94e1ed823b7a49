#include "models/store/crv_user.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "conf/configuration.hpp"
#include "crv_api_sdk/api/pgp_key.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/helpers.hpp"
#include "lib/netpgp/netpgp.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/key_ring_changes.hpp"
#include "models/store/social_media.hpp"

namespace models {

namespace orm = framework::orm;
namespace db = framework::db;

const orm::Schema<CrvUser>& CrvUser::Meta() {
    using T = CrvUser;
    static const orm::Schema<T> schema{
        "crv_user",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, CrvId, "crv_id", "crv_id", orm::Index),
            ORM_FIELD(T, FirstName, "first_name", "first_name", orm::Size(128)),
            ORM_FIELD(T, LastName, "last_name", "last_name", orm::Size(128)),
            ORM_FIELD(T, PrimaryEmailAddress, "primary_email_address", "primary_email_address", orm::Size(128)),
            ORM_FIELD(T, AvatarFileName, "avatar_file_name", "avatar_file_name", orm::Size(128)),
            ORM_FIELD(T, AvatarUrl, "avatar_url", "avatar_url", orm::Size(128)),
            ORM_FIELD(T, MediumAvatarUrl, "medium_avatar_url", "medium_avatar_url", orm::Size(128)),
            ORM_FIELD(T, IsCrvUser, "is_crv_user", "is_crv_user"),
            ORM_FIELD(T, PrimaryEmailId, "primary_email_id", "primary_email_id"),
            ORM_FIELD(T, ActivePublicKeyId, "active_public_key_id", "active_public_key_id"),
            ORM_FIELD(T, ActivePrivateKeyId, "active_private_key_id", "active_private_key_id"),
            ORM_FIELD(T, FullyTrustedBy, "fully_trusted_by", "fully_trusted_by"),
            ORM_FIELD(T, PartiallyTrusts, "partially_trusts", "partially_trusts"),
            ORM_FIELD(T, FullyTrusts, "fully_trusts", "fully_trusts"),
            ORM_FIELD(T, CrvUserStatus, "crv_user_status", "crv_user_status", orm::Size(128)),
        },
    };
    return schema;
}

std::string CrvUser::TableName() { return Meta().Info().table; }

// ---- Lookups ----------------------------------------------------------------

framework::Result<CrvUser> GetCrvUserByCrvId(int64_t crvId) {
    return orm::First<CrvUser>({{"CrvId", std::to_string(crvId)}});
}

framework::Status SetActiveKeyIds(int64_t crvId, std::optional<int64_t> publicKeyId,
                                  std::optional<int64_t> privateKeyId) {
    std::string sets;
    db::Params params;
    if (publicKeyId) {
        sets = "active_public_key_id = ?";
        params.emplace_back(*publicKeyId);
    }
    if (privateKeyId) {
        sets += std::string(sets.empty() ? "" : ", ") + "active_private_key_id = ?";
        params.emplace_back(*privateKeyId);
    }
    if (sets.empty()) return {};
    params.emplace_back(crvId);
    auto changed = db::Exec("UPDATE crv_user SET " + sets + " WHERE crv_id = ?", params);
    if (!changed) return framework::Fail(changed.error());
    if (*changed == 0) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return {};
}

std::optional<CrvUser> GetCrvUserByEmail(const std::string& address) {
    // SQLite's NOCASE folds ASCII letters only, as the contract asks. One row
    // per user: a user may hold the address in more than one spelling.
    static const std::string sql =
        "SELECT crv_user.* FROM crv_user crv_user INNER JOIN email_account email_account "
        "ON crv_user.crv_id = email_account.email_account_crv_user_id "
        "WHERE email_account.email_account_email = ? COLLATE NOCASE GROUP BY crv_user.crv_id LIMIT 2";
    logs::Info(sql);
    auto rows = orm::QueryRecords<CrvUser>(sql, {address});
    if (!rows || rows->empty() || rows->front().Id < 1) return std::nullopt;
    if (rows->size() > 1) {
        logs::Warning("an address held by more than one user names none of them");
        return std::nullopt;
    }
    return std::move(rows->front());
}

// ---- Removal ----------------------------------------------------------------

void AfterDeleteCrvUser(int64_t localId, int64_t crvId) {
    logs::Info("AfterDeleteCrvUser.Exec", localId, crvId);
    // The passphrase files named by the user's settings rows go with the rows.
    if (auto files = db::Query("SELECT passphrase_file_name FROM account_settings WHERE crv_account_id = ?", {crvId}))
        for (const auto& row : files->rows)
            if (auto name = row[0].AsText(); !name.empty()) ::unlink(name.c_str());
    // Recipients and server settings select through messages and mail accounts,
    // so they go before those.
    const std::pair<const char*, db::Params> statements[] = {
        {"DELETE FROM account_settings WHERE crv_account_id = ?", {crvId}},
        {"DELETE FROM social_media WHERE crv_user_id = ?", {crvId}},
        {"DELETE FROM pgp_key WHERE pgp_key_crv_user_id = ?", {crvId}},
        {"DELETE FROM friendship WHERE user_id = ? OR friend_user_id = ?", {localId, localId}},
        {"DELETE FROM email_settings WHERE email_account_id IN "
         "(SELECT id FROM email_account WHERE email_account_crv_user_id = ?)",
         {crvId}},
        {"DELETE FROM email_attachment WHERE crv_user_id = ?", {crvId}},
        {"DELETE FROM recipient_email WHERE email_id IN (SELECT id FROM email WHERE crv_user_id = ?)", {crvId}},
        {"DELETE FROM email WHERE crv_user_id = ?", {crvId}},
        {"DELETE FROM folder WHERE crv_user_id = ?", {crvId}},
        {"DELETE FROM email_account WHERE email_account_crv_user_id = ?", {crvId}},
        {"DELETE FROM notifications WHERE resource_type = ? AND resource_id = ?", {"CrvUser", crvId}},
    };
    for (const auto& [sql, params] : statements)
        if (auto ran = db::Exec(sql, params); !ran) logs::Error("AfterDeleteCrvUser", sql, ran.error());
}

// ---- Sync -------------------------------------------------------------------

namespace {

// The cloud record's fields into a row; keepPrimary keeps the stored primary
// address when the cloud's is empty.
void CopyFromCloud(CrvUser& user, const crv_api_model::CrvUser& record, bool keepPrimary) {
    user.FirstName = record.FirstName;
    user.LastName = record.LastName;
    if (!keepPrimary || !record.PrimaryEmailAddress.empty()) user.PrimaryEmailAddress = record.PrimaryEmailAddress;
    user.AvatarUrl = record.Avatar.Original;
    user.MediumAvatarUrl = record.Avatar.Medium;
    user.FullyTrustedBy = record.Trusted.FullyTrustedBy;
    user.PartiallyTrusts = record.Trusted.PartiallyTrusts;
    user.FullyTrusts = record.Trusted.FullyTrusts;
    user.CrvUserStatus = record.Status;
    user.IsCrvUser = record.CrvUser ? 1 : 0;
}

// Updates the row of the record's cloud id (its update error ignored) or adds
// one; the row, or the insert's error.
framework::Result<CrvUser> Upsert(const crv_api_model::CrvUser& record, bool keepPrimary) {
    auto found = GetCrvUserByCrvId(record.Id);
    if (found) {
        CopyFromCloud(*found, record, keepPrimary);
        (void)UpdateCrvUserById(*found);
        return found;
    }
    CrvUser user;
    user.CrvId = record.Id;
    CopyFromCloud(user, record, false);
    if (auto added = AddCrvUser(user); !added) return framework::Fail(added.error());
    return user;
}

// Among the address's server records of that type (any case), the one with
// the highest id above 0.
const crv_api_response::EmailServer* PickServer(const std::vector<crv_api_response::EmailServer>& servers,
                                                std::string_view type) {
    const crv_api_response::EmailServer* best = nullptr;
    for (const auto& s : servers)
        if (s.Id > 0 && framework::EqualsNoCase(s.ServerType, type) && (!best || s.Id > best->Id)) best = &s;
    return best;
}

void AddServerSettings(const EmailAccount& account, const std::vector<crv_api_response::EmailServer>& servers) {
    EmailSettings settings;
    settings.EmailAccountId = account.Id;
    settings.EmailAddress = account.EmailAccountEmail;
    if (const auto* in = PickServer(servers, "imap")) {
        settings.IncomingServerType = in->ServerType;
        settings.IncomingUsername = in->Username;
        settings.IncomingServerHost = in->Hostname;
        settings.IncomingServerPort = in->Port;
        // The cloud's level is not the user's choice here: it may ask for
        // STARTTLS, never for no TLS or any certificate.
        settings.IncomingSecurityType = SecurityTypeFromRemote(in->SslLevel);
        settings.CrvIncomingId = in->Id;
    }
    if (const auto* out = PickServer(servers, "smtp")) {
        settings.OutgoingServerType = out->ServerType;
        settings.OutgoingUsername = out->Username;
        settings.OutgoingServerHost = out->Hostname;
        settings.OutgoingServerPort = out->Port;
        settings.OutgoingSecurityType = SecurityTypeFromRemote(out->SslLevel);
        settings.CrvOutgoingId = out->Id;
    }
    if (auto added = AddEmailSettings(settings); !added) logs::Debug("settings insert failed");
    else logs::Debug("New settings", *added);
}

// The first mail account row with exactly that address, whoever owns it.
std::optional<EmailAccount> AccountByAddress(const std::string& address) {
    auto row = orm::First<EmailAccount>({{"EmailAccountEmail", address}});
    if (!row) return std::nullopt;
    return std::move(*row);
}

}  // namespace

void CrvUser::SyncEmails(const std::vector<crv_api_response::EmailAccount>& emails, int64_t signedInCrvId) const {
    std::set<int64_t> listed;
    for (const auto& e : emails) listed.insert(e.Id);
    for (const auto& local : GetAllEmailAccountSummary(CrvId, "")) {
        if (listed.contains(local.EmailAccountCrvEmailAccountId)) continue;
        if (auto gone = DeleteEmailAccount(local.Id); !gone)
            logs::Error("email account delete failed", local.Id, gone.error());
    }

    for (const auto& e : emails) {
        auto found = AccountByAddress(e.Address);
        EmailAccount account = found.value_or(EmailAccount{});
        account.EmailAccountCrvEmailAccountId = e.Id;
        account.EmailAccountEmail = e.Address;
        account.EmailAccountCrvUserId = CrvId;
        account.EmailAccountPersonalString = e.Personal;
        account.EmailAccountIsPrimary = e.Primary ? 1 : 0;
        bool hasSettings = false;
        if (found) {
            if (auto updated = UpdateEmailAccountById(account); !updated)
                logs::Error("email account update failed", account.Id, updated.error());
            hasSettings = GetEmailSettingsByEmailAccountId(account.Id).has_value();
        } else {
            account.EmailAccountEnabled = 1;
            if (auto added = AddEmailAccount(account); !added)
                logs::Error("email account insert failed", added.error());
        }
        if (signedInCrvId == CrvId && account.Id > 0 && !hasSettings && !e.Email_servers.empty())
            AddServerSettings(account, e.Email_servers);
    }
}

void CrvUser::CheckAccountSettings() const {
    auto existing = GetAccountSettingsByCrvUserId(CrvId);
    if (existing) return;
    // Only a user known to have no row gets one: a failed read must not add a
    // second row.
    if (!existing.error().Is(framework::ErrorKind::NotFound)) {
        logs::Error("account settings read failed", existing.error());
        return;
    }
    AccountSettings settings = DefaultAccountSettings(CrvId);
    if (auto added = AddAccountSettings(settings); !added) logs::Error("account settings insert failed", added.error());
}

namespace {

// The armoured key put into the tool's key ring: added, or merged into the
// key held under the same fingerprint (new subkeys, user ids and its owner's
// signatures). The key id and fingerprint the ring reports for it, which are
// the key's own whatever its cloud record says; never an empty key id.
framework::Result<netpgp::PgpKey> ImportKeyText(netpgp::ToolRunner& tool, const std::string& content,
                                                const KeyRingChange& change) {
    auto file = netpgp::TempFile::Create("crv.pub.key.asc");
    if (!file) return framework::Fail(file.error());
    if (auto written = file->Write(content); !written) return framework::Fail(written.error());
    auto imported = netpgp::ImportPublicKey(tool, file->PathText(), change.AddedKeysTo());
    if (imported && imported->KeyId.empty()) return framework::Fail("the key ring reported no key id");
    return imported;
}

}  // namespace

void CrvUser::SyncPGPKeys(netpgp::ToolRunner& tool, const std::vector<crv_api_model::PgpKey>& keys) {
    if (keys.empty()) return;
    // Imports that no row comes to list leave no key in the ring
    // (key_ring_changes.hpp): the record ends with the mirror, however it ends.
    auto change = KeyRingChange::Begin(tool);
    if (!change) {
        logs::Error("cloud keys not taken: the key ring change cannot be recorded", change.error().text.size());
        return;
    }
    // Only a row that names its key can be the one mail is encrypted to.
    auto activate = [this](const PgpKey& row) {
        if (row.KeyId.empty()) return;
        ActivePublicKeyId = row.Id;
        (void)UpdateCrvUserById(*this);
    };
    // A stored public row of this user brought in line with the cloud's text:
    // the ring takes the text and the row its key id, fingerprint and text.
    // A refused text leaves the row as it was.
    auto follow = [this, &tool, &change](PgpKey& row, const crv_api_model::PgpKey& key) {
        if (row.PgpKeyCrvUserId != CrvId || row.KeyType != "public") return;
        if (row.Content == key.Content && !row.KeyId.empty()) return;
        auto imported = ImportKeyText(tool, key.Content, *change);
        if (!imported) {
            logs::Error("key update failed; cloud key", key.Id, imported.error());
            return;
        }
        change->Listing({imported->KeyId, imported->Fingerprint});
        row.KeyId = imported->KeyId;
        row.Fingerprint = imported->Fingerprint;
        row.Content = key.Content;
        if (auto updated = UpdatePgpKeyById(row); !updated)
            logs::Error("key row update failed", row.Id, updated.error());
    };
    for (const auto& key : keys) {
        // A key id is used in the key ring, in file names and in logs: only a
        // plain hexadecimal one is accepted.
        if (!IsValidKeyId(key.KeyId)) {
            logs::Error("cloud key skipped, its key id is not hexadecimal; cloud key", key.Id);
            continue;
        }
        // Cloud ids start at 1; a row that was never uploaded has 0.
        if (key.Id > 0) {
            if (auto stored = GetPgpKeyByServerId(key.Id)) {
                logs::Info("Server key already in db");
                // The cloud's record may carry new material under the same id.
                follow(*stored, key);
                if (key.Active) activate(*stored);
                continue;
            }
        }
        if (auto uploaded = lib::ParseTime(key.UploadedAt, conf::Configuration.CrvTimeFormat); !uploaded) {
            logs::Warning("cloud key skipped:", uploaded.error());
            continue;
        }
        if (auto same = orm::First<PgpKey>(
                {{"PgpKeyCrvUserId", std::to_string(CrvId)}, {"Content", key.Content}, {"KeyType", "public"}})) {
            logs::Debug("key", key.KeyId, "already exists in DB");
            follow(*same, key);
            if (key.Active) activate(*same);
            continue;
        }

        // A key the ring holds already (the same key id with new material:
        // a new subkey) is updated there; either way the row names the key
        // the ring reports.
        auto imported = ImportKeyText(tool, key.Content, *change);
        if (!imported) {
            logs::Error("key import failed; cloud key", key.Id, imported.error());
            continue;
        }
        PgpKey row;
        row.PgpKeyCrvUserId = CrvId;
        row.Fingerprint = imported->Fingerprint;
        row.KeyId = imported->KeyId;
        row.ServerKeyId = key.Id;
        row.Content = key.Content;
        row.KeyType = key.KeyType;
        row.Purpose = key.Purpose;
        row.IsActive = key.Active ? 1 : 0;
        change->Listing({row.KeyId, row.Fingerprint});
        auto added = AddPgpKey(row);
        if (!added) {
            logs::Error("key insert failed", added.error());
            continue;
        }
        row.Id = *added;
        if (key.Active) {
            logs::Info("m.ActivePublicKeyId", *added);
            activate(row);
        }
    }
}

bool DeleteCrvUserAndData(int64_t crvId) {
    auto user = GetCrvUserByCrvId(crvId);
    if (!user) return false;
    if (auto deleted = DeleteCrvUser(user->Id); !deleted) logs::Error("DeleteCrvUser", deleted.error());
    AfterDeleteCrvUser(user->Id, crvId);
    return true;
}

int64_t SyncCrvUser(netpgp::ToolRunner& tool, const crv_api_model::CrvUser& record) {
    CrvUser user = Upsert(record, false).value_or(CrvUser{});
    if (user.Id == 0) user.CrvId = record.Id;
    user.SyncEmails(record.Emails, record.Id);
    user.CheckAccountSettings();
    user.SyncPGPKeys(tool, record.PgpKeys);
    return user.Id;
}

framework::Result<CrvUser> InsertOrUpdateCrvUser(netpgp::ToolRunner& tool, const crv_api_model::CrvUser& record,
                                                 int64_t signedInCrvId) {
    logs::Info("serverUser.Id", record.Id);
    auto user = Upsert(record, true);
    if (!user) return user;
    user->SyncEmails(record.Emails, signedInCrvId);
    user->SyncPGPKeys(tool, record.PgpKeys);
    SyncSocialMedias(user->CrvId, record.VerificationLinks);
    return user;
}

// ---- Key helpers ------------------------------------------------------------

std::optional<PgpKey> CrvUser::GetActivePublicKey() const {
    auto key = GetPgpKeyById(ActivePublicKeyId);
    if (!key) return std::nullopt;
    return std::move(*key);
}

std::string CrvUser::GetPGPUserIdString(const std::string& address) const {
    const std::string& name = LastName.empty() ? FirstName : LastName;
    const std::string& mail = address.empty() ? PrimaryEmailAddress : address;
    if (!name.empty() && !mail.empty()) return name + " <" + mail + ">";
    return name.empty() ? mail : name;
}

bool UserIdCarriesAddress(const std::string& userId, const std::string& address) {
    if (address.empty()) return false;
    const std::string id = framework::AsciiLower(userId), bare = framework::AsciiLower(address);
    return id == bare || id.find("<" + bare + ">") != std::string::npos;
}

void CrvUser::DeleteUserIdFromKey(netpgp::ToolRunner& tool, const std::string& address) const {
    auto key = GetActivePublicKey();
    if (!key || key->KeyId.empty()) return;
    auto held = netpgp::KeyUserIds(tool, key->KeyId);
    if (!held) {
        logs::Error("user ids of the key not read", key->Id);
        return;
    }
    std::vector<std::string> gone;
    for (const auto& userId : *held)
        if (UserIdCarriesAddress(userId, address)) gone.push_back(userId);
    // A key without any user id is refused by OpenPGP programs.
    if (gone.size() >= held->size()) return;
    for (const auto& userId : gone) netpgp::DeleteUserIdFromKey(tool, key->KeyId, userId);
}

CrvUser::PrivateKeySync CrvUser::CheckPrivateKeySync(framework::HttpClient& http, const std::string& token) {
    auto answer = crv_api::GetPrivatePGPKeys(http, token);
    lib::ApiResponseLog entry{"error", "GET", "keys/private_key", nullptr, crv_api::StatusOf(answer)};
    if (answer) {
        const auto& key = answer->Value;
        if (key.Id > 0 && IsValidKeyId(key.KeyId)) {
            entry.Status = "success";
            lib::LogApiResponse(entry);
            return {key, !GetPgpKeyByServerId(key.Id)};
        }
        // The record itself holds a private key: never logged.
        entry.Response = {{"error", "invalid key record"}};
    } else {
        entry.Response = crv_api_sdk::ErrorToJson(answer.error());
    }
    lib::LogApiResponse(entry);
    return {};
}

}  // namespace models
