/*
 * Carries out the mail key operations: importing, generating, publishing, syncing, exporting and
 * re-protecting a user's OpenPGP keys, each endpoint answering with an HTTP status and an optional
 * JSON body. Keys live in three places that must agree: the tool's key ring, the key table with
 * the user record's active ids, and the cloud. Imports, generation and the download share one
 * order: begin a key ring change, let the tool make or import the key, store rows under the key
 * state lock, end the change, then do the follow-up work. That follow-up adds missing mail
 * addresses to the key and remembers the passphrase on a background worker.
 */
#include "models/keys/mail_keys.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "crv_api_sdk/api/pgp_key.hpp"
#include "crv_api_sdk/api/result.hpp"
#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/log.hpp"
#include "framework/orm.hpp"
#include "lib/helpers.hpp"
#include "lib/netpgp/netpgp.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/key_ring_changes.hpp"
#include "models/store/oauth_access_token.hpp"

namespace models {

using Json = nlohmann::ordered_json;
namespace orm = framework::orm;

namespace {

// Serialises the changes of the key table, the key ring and the user record
// that the key operations make. Held for short steps only: never while a key
// is generated or the cloud is called.
std::mutex& KeyStateMutex() {
    // Created on first use, which the language makes thread-safe. The mutex is not recursive, so a
    // helper called with it held, such as StoreReplacingRows, must not lock it again.
    static std::mutex m;
    return m;
}

KeyReply Reply(int status, Json body) { return {status, std::move(body)}; }
// Sends no body at all, unlike Reply with nullptr, which carries a JSON null.
KeyReply Empty(int status) { return {status, std::nullopt}; }
KeyReply Refusal(int status, const std::string& code, const std::string& text) {
    return Reply(status, ValidationError{code, text}.ToJson());
}

// The one log record of a cloud call (a success never logs the answer, which
// may carry a key; an error logs the cloud's error record).
void LogCall(bool success, const char* method, const std::string& path, const Json& response, int status) {
    lib::LogApiResponse({success ? "success" : "error", method, path, response, status});
}

// The owner's rows matching the filters (field name and text value), at most
// limit, in no particular order; empty when the lookup fails.
std::vector<PgpKey> OwnerRows(int64_t owner, orm::QueryMap query, int64_t limit) {
    // Set last on the function's own copy of the query, so the owner replaces any owner filter a
    // caller passed and a lookup cannot reach another user's rows.
    query["PgpKeyCrvUserId"] = std::to_string(owner);
    orm::ListArgs args;
    args.query = std::move(query);
    args.limit = limit;
    // A failed lookup looks the same as no rows here. Callers therefore answer it as not found, or
    // as nothing to do.
    return orm::List<PgpKey>(args).value_or(std::vector<PgpKey>{});
}

// Builds an active mail key row in memory. Id and the cloud's id keep their defaults:
// StoreReplacingRows fills in the first, and UploadRow records the second in the table, not in
// this object.
PgpKey NewRow(int64_t owner, const netpgp::PgpKey& key, const std::string& content, const char* keyType) {
    PgpKey row;
    row.PgpKeyCrvUserId = owner;
    row.KeyId = key.KeyId;
    row.Fingerprint = key.Fingerprint;
    row.Content = content;
    row.KeyType = keyType;
    row.Purpose = kPurposeEmail;
    row.IsActive = 1;
    return row;
}

// Which of the user record's key ids a new set of rows replaces.
struct Pointing {
    // Each pointer must name a row of the same StoreReplacingRows call, because its Id is read
    // only after the insert. Null passes an empty id on, as when a public key is imported without
    // its private half.
    PgpKey* publicRow = nullptr;
    PgpKey* privateRow = nullptr;
};

// In one transaction: inserts the rows (their ids set), makes the owner's
// other active rows of disableType inactive ("" : of every type) and points
// the user record at the new rows. A user without a record keeps the rows.
// Called with the key state lock held.
framework::Status StoreReplacingRows(const framework::Clock& clock, int64_t owner, const std::vector<PgpKey*>& rows,
                                     const std::string& disableType, Pointing pointing) {
    return framework::db::Transaction([&]() -> framework::Status {
        std::vector<int64_t> ids;
        for (PgpKey* row : rows) {
            // The new id is written into the caller's row at once and stays there if a later step
            // fails, so it means something only when the whole call succeeds.
            auto id = AddPgpKey(*row);
            if (!id) return framework::Fail(id.error());
            row->Id = *id;
            ids.push_back(*id);
        }
        // Runs after the inserts because the new ids are needed as the exceptions; the new rows
        // are active themselves and would otherwise be switched off with the old ones.
        if (auto off = DisableActivePgpKeysExcept(owner, disableType, ids, clock.NowUnix()); !off) return off;
        std::optional<int64_t> pub, priv;
        if (pointing.publicRow) pub = pointing.publicRow->Id;
        if (pointing.privateRow) priv = pointing.privateRow->Id;
        // A missing user record is not a failure here, so the inserted rows are kept. Any other
        // error is returned to the transaction.
        if (auto set = SetActiveKeyIds(owner, pub, priv); !set && !set.error().Is(framework::ErrorKind::NotFound))
            return set;
        return {};
    });
}

// Publishes a stored row. On 201 the row records the cloud's copy; the call
// is logged either way. The cloud's status, and its key record or error record.
struct Upload {
    int status = 0;
    bool accepted = false;
    Json answer;
};
// The row must already be stored, since its Id is used to record the cloud's copy. Called without
// the key state lock, because it waits for the cloud.
Upload UploadRow(framework::HttpClient& http, const framework::Clock& clock, const std::string& token,
                 const PgpKey& row, int64_t timeToLive) {
    Upload up;
    auto answer = crv_api::UploadNewPgpKey(http, token, row.KeyType, row.KeyId, row.Content, row.Purpose, timeToLive);
    up.status = crv_api::StatusOf(answer);
    up.accepted = answer.has_value();
    if (up.accepted) {
        const auto& record = answer->Value;
        // A failure to record the upload is only logged: the cloud has accepted the key by then,
        // and the caller still sees an accepted upload.
        if (auto marked = MarkPgpKeyUploaded(row.Id, record.Id, clock.NowUnix()); !marked)
            logs::Error("key row upload not recorded", row.Id, marked.error());
    }
    up.answer = crv_api_sdk::ResultToJson(answer);
    LogCall(up.accepted, "POST", "/keys", up.answer, up.status);
    return up;
}

// The error answer of a failed key export or import.
KeyReply ToolRefusal(int status, const framework::Error& error) { return Refusal(status, "netpgp", error.text); }

// Imports into the key ring first, then exports both halves from it, so the rows hold the ring's
// text and not the uploaded file's. Both rows replace the owner's active keys together, and just
// the public one is uploaded.
KeyReply ImportPrivateKeyFile(const KeyPeers& peers, int64_t owner, const std::string& token, netpgp::MemoryFile file,
                              const std::string& passphrase, KeyRingChange& change) {
    if (auto invalid = IsValid(PgpKeyGenerateRequest{passphrase})) return Reply(401, invalid->ToJson());
    // The block after this call moves the file into a local that ends at its brace, so the file
    // object is gone before the result is looked at, whether the import worked or not.
    auto key = netpgp::ImportPrivateKey(peers.tool, passphrase, file.PathText(), change.AddedKeysTo());
    { netpgp::MemoryFile removed = std::move(file); }
    if (!key) {
        // A refused passphrase gets a body of its own with the bad_passphrase field, so it can be
        // told from other tool errors, which share the same status 400.
        if (key.error().Is(framework::ErrorKind::Unauthorized))
            return Reply(400, BadPassphraseError{"netpgp", key.error().text}.ToJson());
        return ToolRefusal(400, key.error());
    }
    const KeyReply held = Refusal(400, "netpgp", "Private key already exists in Keychain");
    // An early check that spares the two exports for a key already held. It decides nothing for
    // good, because no lock is held yet.
    if (GetCrvUserPgpKeyByKeyIdAndType(owner, key->KeyId, "private")) return held;
    auto privateText = netpgp::GetPrivateKeyContent(peers.tool, key->KeyId, passphrase);
    if (!privateText) return ToolRefusal(400, privateText.error());
    auto publicText = netpgp::GetPublicKeyContent(peers.tool, key->KeyId);
    if (!publicText) return ToolRefusal(400, publicText.error());

    PgpKey privateRow = NewRow(owner, *key, *privateText, "private");
    PgpKey publicRow = NewRow(owner, *key, *publicText, "public");
    {
        std::lock_guard lock(KeyStateMutex());
        // Checked again under the lock: another import of the same key may have stored its row
        // since the first check. It comes before Listing, so a duplicate is refused without being
        // announced as a listed key.
        if (GetCrvUserPgpKeyByKeyIdAndType(owner, key->KeyId, "private")) return held;
        change.Listing({key->KeyId, key->Fingerprint});
        // The empty type retires the owner's other active rows of every type, since both halves
        // are being replaced.
        auto stored = StoreReplacingRows(peers.clock, owner, {&privateRow, &publicRow}, "", {&publicRow, &privateRow});
        if (!stored) return Refusal(400, "sqlite", stored.error().text);
    }
    // The change ends before the cloud is called, so a refused upload does not undo the import:
    // the rows stay and the reply carries the cloud's status.
    change.End();
    Upload up = UploadRow(peers.http, peers.clock, token, publicRow, 0);
    AddMissingMailKeyUserIds(peers.tool, peers.passphrases, owner, passphrase);
    RememberPassphraseLater(peers.workers, peers.passphrases, owner, passphrase);
    if (!up.accepted) return Reply(up.status, std::move(up.answer));
    return Reply(201, Json{{"key", {{"key_id", key->KeyId}, {"fingerprint", key->Fingerprint}}}});
}

// Follows the same path as the private import but needs no passphrase, writes one row and leaves
// the user's private key in use.
KeyReply ImportPublicKeyFile(const KeyPeers& peers, int64_t owner, const std::string& token, netpgp::MemoryFile file,
                             KeyRingChange& change) {
    auto key = netpgp::ImportPublicKey(peers.tool, file.PathText(), change.AddedKeysTo());
    { netpgp::MemoryFile removed = std::move(file); }
    if (!key) return ToolRefusal(400, key.error());
    const KeyReply held = Refusal(400, "netpgp", "Public key already exists in Keychain");
    // Looks the key up without naming a type, so a key held as a private row is refused as well.
    if (GetCrvUserPgpKeyByKeyId(owner, key->KeyId)) return held;
    auto publicText = netpgp::GetPublicKeyContent(peers.tool, key->KeyId);
    if (!publicText) return ToolRefusal(400, publicText.error());

    PgpKey publicRow = NewRow(owner, *key, *publicText, "public");
    {
        std::lock_guard lock(KeyStateMutex());
        if (GetCrvUserPgpKeyByKeyId(owner, key->KeyId)) return held;
        change.Listing({key->KeyId, key->Fingerprint});
        // Only active public rows are retired and only the public id is passed on. After this the
        // user record's public and private ids may belong to different keys.
        auto stored = StoreReplacingRows(peers.clock, owner, {&publicRow}, "public", {&publicRow, nullptr});
        if (!stored) return Refusal(400, "sqlite", stored.error().text);
    }
    change.End();
    Upload up = UploadRow(peers.http, peers.clock, token, publicRow, 0);
    // A public key alone cannot sign a user id: the user's own mail key (the
    // private row, which this upload leaves as it was) takes them.
    AddMissingMailKeyUserIds(peers.tool, peers.passphrases, owner);
    if (!up.accepted) return Reply(up.status, std::move(up.answer));
    return Reply(201, Json{{"key", {{"key_id", key->KeyId}, {"fingerprint", key->Fingerprint}}}});
}

// The armour header words of an OpenPGP private and public key block.
constexpr std::string_view kPrivateBlock = "BEGIN PGP PRIVATE KEY BLOCK";
constexpr std::string_view kPublicBlock = "BEGIN PGP PUBLIC KEY BLOCK";

}  // namespace

Json BadPassphraseError::ToJson() const {
    return Json{{"error", Error}, {"error_description", ErrorDescription}, {"bad_passphrase", BadPassphrase}};
}

Json PrivateKeyMissingError::ToJson() const {
    return Json{{"error", Error}, {"error_description", ErrorDescription}, {"no_privateKey", NoPrivateKey}};
}

// ---- The passphrase task ------------------------------------------------------

void RememberPassphraseLater(framework::WorkerPool& workers, PassphraseKeeper& passphrases, int64_t crvUserId,
                             std::string passphrase) {
    // The keeper is captured by reference and must outlive the task. The passphrase is moved into
    // the task, so it does not depend on the caller's string.
    workers.Run([&passphrases, crvUserId, passphrase = std::move(passphrase)] {
        // Tested when the task runs, not when it is queued: the user may have signed out or
        // changed in between, and the passphrase must not be stored then.
        if (GetCurrentCrvUserId() != crvUserId) {
            logs::Info("passphrase not remembered: the user is no longer signed in", crvUserId);
            return;
        }
        auto settings = GetAccountSettingsByCrvUserId(crvUserId);
        if (!settings) return;
        settings->SetPassphraseValue(passphrases, passphrase);
    });
}

// ---- For the send and read paths ------------------------------------------------

std::optional<PgpKey> ActiveMailPrivateKey(int64_t crvUserId) {
    auto user = GetCrvUserByCrvId(crvUserId);
    // Ids below 1 mean that no key is set.
    if (!user || user->ActivePrivateKeyId < 1) return std::nullopt;
    auto row = GetPgpKeyById(user->ActivePrivateKeyId);
    // The id in the user record is not enough by itself: the row must belong to this user and
    // still be an active private mail key. A row from StoreSecretKey, stored with IsActive 0,
    // would not pass.
    if (!row || row->PgpKeyCrvUserId != crvUserId || row->KeyType != "private" || row->Purpose != kPurposeEmail ||
        row->IsActive != 1)
        return std::nullopt;
    return std::move(*row);
}

// Asks the key table and not the user record, so it can differ from ActiveMailPrivateKey. A user
// without a record whose pair was stored has an active private row: this gives true, the other
// gives nothing.
bool HasActiveMailPrivateKey(int64_t crvUserId) {
    return !OwnerRows(crvUserId, {{"KeyType", "private"}, {"IsActive", "1"}, {"Purpose", kPurposeEmail}}, 1).empty();
}

// Compares the addresses of the user's mail accounts with the user ids on the active key in the
// ring and adds those not covered. It reports no result, so the callers' replies do not depend on
// it. A caller that has just used a passphrase hands it in, because the remembered one is written
// later by a background task.
void AddMissingMailKeyUserIds(netpgp::ToolRunner& tool, PassphraseKeeper& passphrases, int64_t crvUserId,
                              const std::string& provenPassphrase) {
    auto user = GetCrvUserByCrvId(crvUserId);
    auto key = ActiveMailPrivateKey(crvUserId);
    if (!user || !key) return;
    auto held = netpgp::KeyUserIds(tool, key->KeyId);
    if (!held) {
        logs::Error("user ids of the mail key not read", key->Id);
        return;
    }
    // A key the ring does not hold takes nothing.
    if (held->empty()) return;
    std::vector<std::string> missing;
    for (const auto& account : GetAllEmailAccountSummary(crvUserId, "")) {
        const std::string& address = account.EmailAccountEmail;
        if (address.empty() || std::any_of(held->begin(), held->end(),
                                           [&](const std::string& id) { return UserIdCarriesAddress(id, address); }))
            continue;
        std::string userId = user->GetPGPUserIdString(address);
        // Two accounts with the same address give the same user id string, which must be added to
        // the key once.
        if (std::find(missing.begin(), missing.end(), userId) == missing.end()) missing.push_back(std::move(userId));
    }
    // Returns before the passphrase is looked up, so the stored passphrase is not read when there
    // is nothing to add.
    if (missing.empty()) return;
    std::string passphrase = provenPassphrase;
    if (passphrase.empty())
        if (auto settings = GetAccountSettingsByCrvUserId(crvUserId))
            passphrase = settings->GetPassphraseValue(passphrases);
    // Not an error: the missing ids are worked out afresh on every call, so a later call that has
    // a passphrase adds them.
    if (passphrase.empty()) {
        logs::Info("mail key user ids wait for the passphrase; key row", key->Id, "missing", missing.size());
        return;
    }
    for (const auto& userId : missing) netpgp::AddUserIdToKey(tool, key->KeyId, userId, passphrase);
}

// ---- The key endpoints ----------------------------------------------------------

KeyReply ImportKeyFile(const KeyPeers& peers, int64_t crvUserId, const std::string& token, const std::string& fileData,
                       const std::string& passphrase) {
    auto file = netpgp::MemoryFile::Create("uploaded_pgp_key.asc");
    if (!file) return Refusal(400, "upload", file.error().text);
    if (auto written = file->Write(fileData); !written) return Refusal(400, "upload", "Pgp key file upload failed.");
    // The type is judged from what the file really holds. A failed read gives an empty text, which
    // matches neither block and is refused below as not a PGP file.
    const std::string text = file->Read().value_or("");
    const bool secret = text.find(kPrivateBlock) != std::string::npos;
    if (!secret && text.find(kPublicBlock) == std::string::npos) return Refusal(400, "upload", "Not a valid PGP file.");
    // An import that does not list its key leaves none in the ring
    // (key_ring_changes.hpp): the record ends with the change, however it ends.
    auto change = KeyRingChange::Begin(peers.tool);
    if (!change) return ToolRefusal(400, change.error());
    // A file with both blocks is a private key.
    if (secret) return ImportPrivateKeyFile(peers, crvUserId, token, std::move(*file), passphrase, *change);
    return ImportPublicKeyFile(peers, crvUserId, token, std::move(*file), *change);
}

// Makes a pair, stores both halves as the active keys and uploads the public one. Progress is
// reported as generate, storing, uploading and completed, each after its step has run; a failure
// on the way returns without the remaining reports. A refused upload still reaches completed, and
// the reply then carries the cloud's status.
KeyReply GenerateMailKeyPair(const KeyPeers& peers, int64_t crvUserId, const std::string& token,
                             const std::string& passphrase, const GenerationProgress& progress) {
    auto user = GetCrvUserByCrvId(crvUserId);
    if (!user) return Refusal(404, "sqlite", "user not found in DB.");
    // Nothing is trimmed: an empty name keeps its blank.
    const std::string userId = user->FirstName + " " + user->LastName + " <" + user->PrimaryEmailAddress + ">";

    // A generation that does not list its key leaves none in the ring
    // (key_ring_changes.hpp): the record ends with the change, however it ends.
    auto change = KeyRingChange::Begin(peers.tool);
    if (!change) return ToolRefusal(401, change.error());
    // The tool holds no lock of ours, nor the key ring's, while it makes the key.
    auto keys = netpgp::GenerateKeysUpdated(peers.tool, passphrase, userId, change->AddedKeysTo());
    if (!keys) return ToolRefusal(401, keys.error());
    // Points into the keys result, which must stay alive while it is used. Subkeys are skipped,
    // and if several primary private keys were listed the last one would be taken.
    const netpgp::PgpKey* made = nullptr;
    for (const auto& k : *keys)
        if (!k.IsSubKey && k.KeyType == "private") made = &k;
    if (!made) return Refusal(401, "netpgp", "No valid key was found.");
    progress("generate");

    auto publicText = netpgp::GetPublicKeyContent(peers.tool, made->KeyId);
    if (!publicText) return ToolRefusal(401, publicText.error());
    auto privateText = netpgp::GetPrivateKeyContent(peers.tool, made->KeyId, passphrase);
    if (!privateText) return ToolRefusal(401, privateText.error());
    PgpKey publicRow = NewRow(crvUserId, *made, *publicText, "public");
    PgpKey privateRow = NewRow(crvUserId, *made, *privateText, "private");
    {
        std::lock_guard lock(KeyStateMutex());
        change->Listing({made->KeyId, made->Fingerprint});
        auto stored =
            StoreReplacingRows(peers.clock, crvUserId, {&publicRow, &privateRow}, "", {&publicRow, &privateRow});
        if (!stored) return Refusal(401, "sqlite", stored.error().text);
    }
    change->End();
    progress("storing");

    // Reads the public row back from the table, so the upload and the reply use what was stored.
    // The 404 below comes after the pair is already in place.
    auto found = OwnerRows(crvUserId, {{"KeyId", made->KeyId}, {"KeyType", "public"}}, 1);
    if (found.size() != 1) return Reply(404, nullptr);
    const PgpKey& row = found.front();
    Upload up = UploadRow(peers.http, peers.clock, token, row, 0);
    KeyReply reply =
        up.accepted
            ? Reply(201,
                    Json{{"key", {{"content", row.Content}, {"fingerprint", row.Fingerprint}, {"key_id", row.KeyId}}}})
            : Reply(up.status, std::move(up.answer));
    progress("uploading");
    // The user record was pointed at the pair when it was stored.
    AddMissingMailKeyUserIds(peers.tool, peers.passphrases, crvUserId, passphrase);
    progress("completed");
    RememberPassphraseLater(peers.workers, peers.passphrases, crvUserId, passphrase);
    return reply;
}

// Adds the private half of a key whose public mail row the user already has. The ring must export
// it with the given passphrase first; a failed export stores no row and remembers nothing.
KeyReply StoreSecretKey(const KeyPeers& peers, int64_t crvUserId, const std::string& keyId,
                        const std::string& passphrase) {
    auto found = OwnerRows(crvUserId, {{"KeyId", keyId}, {"KeyType", "public"}, {"Purpose", kPurposeEmail}}, 1);
    if (found.size() != 1) return Empty(404);
    auto privateText = netpgp::GetPrivateKeyContent(peers.tool, keyId, passphrase);
    if (!privateText) return ToolRefusal(401, privateText.error());
    PgpKey row;
    row.PgpKeyCrvUserId = crvUserId;
    row.Fingerprint = found.front().Fingerprint;
    row.KeyId = found.front().KeyId;
    row.Content = *privateText;
    row.KeyType = "private";
    row.Purpose = kPurposeEmail;
    // Stored inactive, so the key in use and the ids in the user record stay as they are. No other
    // row is replaced, which is why StoreReplacingRows is not used.
    row.IsActive = 0;
    if (auto added = AddPgpKey(row); !added) logs::Error("secret key row not stored", added.error());
    RememberPassphraseLater(peers.workers, peers.passphrases, crvUserId, passphrase);
    return Empty(204);
}

// Publishes a row that is already stored and returns the cloud's own key record, whereas the
// imports answer with the local key id and fingerprint.
KeyReply UploadPublicKey(framework::HttpClient& http, const framework::Clock& clock, int64_t crvUserId,
                         const std::string& token, const std::string& keyId) {
    auto found = OwnerRows(crvUserId, {{"KeyId", keyId}, {"KeyType", "public"}, {"Purpose", kPurposeEmail}}, 1);
    if (found.size() != 1) return Empty(404);
    Upload up = UploadRow(http, clock, token, found.front(), 0);
    if (!up.accepted) return Reply(up.status, std::move(up.answer));
    return Reply(201, Json{{"key", std::move(up.answer)}});
}

KeyReply UploadPrivateKeys(framework::HttpClient& http, const framework::Clock& clock, int64_t crvUserId,
                           const std::string& token, int64_t timeToLive) {
    // Only the mail keys: the "password" pair never leaves the machine.
    auto rows = OwnerRows(crvUserId, {{"KeyType", "private"}, {"Purpose", kPurposeEmail}}, 100);
    if (rows.empty()) return Empty(204);
    int64_t submitted = 0;
    // One refused key does not stop the rest. With three rows and one refusal the reply is 202
    // with submitted 2; the refusal itself is found in the log.
    for (const auto& row : rows)
        if (UploadRow(http, clock, token, row, timeToLive).accepted) ++submitted;
    return Reply(202, Json{{"submitted", submitted}});
}

KeyReply ActivePublicKey(int64_t crvUserId) {
    auto user = GetCrvUserByCrvId(crvUserId);
    if (!user || user->ActivePublicKeyId < 1) return Empty(404);
    auto row = GetPgpKeyById(user->ActivePublicKeyId);
    if (!row || row->PgpKeyCrvUserId != crvUserId) return Empty(404);
    return Reply(200,
                 Json{{"key", {{"key_id", row->KeyId}, {"fingerprint", row->Fingerprint}, {"content", row->Content}}}});
}

// Returns JSON null both for no rows and for a failed lookup. The listing asks for three fields
// and leaves out the key text.
Json InactivePrivateKeys(int64_t crvUserId) {
    auto rows =
        GetAllPgpKey({{"PgpKeyCrvUserId", std::to_string(crvUserId)}, {"KeyType", "private"}, {"IsActive", "0"}},
                     {"Fingerprint", "KeyId", "RevokedAt"}, {}, {}, 0, 100);
    if (!rows || rows->empty()) return nullptr;
    return Json(*rows);
}

// The cloud is asked before the lock is taken, so a slow answer holds up no other key operation. A
// failed call returns the cloud's error with no local change.
KeyReply SyncKeys(const KeyPeers& peers, int64_t crvUserId, const std::string& token, const std::string& purpose) {
    auto answer = crv_api::GetPGPKeys(peers.http, token, purpose);
    if (!answer) {
        Json error = crv_api_sdk::ErrorToJson(answer.error());
        LogCall(false, "GET", "/keys", error, answer.error().status);
        return Reply(answer.error().status, std::move(error));
    }
    {
        std::lock_guard lock(KeyStateMutex());
        if (auto user = GetCrvUserByCrvId(crvUserId)) {
            user->SyncPGPKeys(peers.tool, answer->Value);
        }
    }
    AddMissingMailKeyUserIds(peers.tool, peers.passphrases, crvUserId);
    // Asked after the sync, so that it sees the local keys as the sync left them, and outside the
    // lock because it goes to the cloud.
    const bool waiting = CrvUser::CheckPrivateKeySync(peers.http, token).missingLocally;
    // The answer is logged as null because it may carry key text.
    LogCall(true, "GET", "/keys", nullptr, answer->Status);
    return Reply(200, Json{{"success", true}, {"new_private_key", waiting}});
}

KeyReply ChangeMailKeyPassphrase(const KeyPeers& peers, int64_t crvUserId, const std::string& oldPassphrase,
                                 const std::string& newPassphrase) {
    {
        // Held across the ring change and the new export, so that two passphrase changes cannot
        // interleave and leave the row with the text of the earlier one.
        std::lock_guard lock(KeyStateMutex());
        auto row = ActiveMailPrivateKey(crvUserId);
        if (!row) return Reply(403, PrivateKeyMissingError{"netpgp", "No active private key exist"}.ToJson());
        if (!netpgp::ChangePassphrase(peers.tool, row->KeyId, oldPassphrase, newPassphrase)) return Reply(401, false);
        // The stored copy follows the key ring, so that a later upload or
        // export carries the new protection.
        auto text = netpgp::GetPrivateKeyContent(peers.tool, row->KeyId, newPassphrase);
        // From here the ring already uses the new passphrase, so a failed export or update is
        // logged and the change still counts as done.
        if (!text) logs::Error("private key not exported again after the passphrase change", row->Id);
        else if (auto updated = UpdatePgpKeyContent(row->Id, *text); !updated)
            logs::Error("private key row not updated after the passphrase change", row->Id, updated.error());
    }
    // Written directly and not through RememberPassphraseLater, so the new passphrase has been
    // handed over before the reply is sent.
    if (auto settings = GetAccountSettingsByCrvUserId(crvUserId))
        settings->SetPassphraseValue(peers.passphrases, newPassphrase);
    AddMissingMailKeyUserIds(peers.tool, peers.passphrases, crvUserId, newPassphrase);
    return Reply(200, true);
}

// Fetches a private key that the cloud has and this machine lacks, and makes it the active one.
// Status 406 means there is nothing to fetch.
KeyReply DownloadPrivateKey(const KeyPeers& peers, int64_t crvUserId, const std::string& token,
                            const std::string& passphrase) {
    auto cloud = CrvUser::CheckPrivateKeySync(peers.http, token);
    if (!cloud.missingLocally || !cloud.key) return Empty(406);
    // A name of our own, never one made from what the cloud sent.
    auto file = netpgp::MemoryFile::Create("crv.private.key.asc");
    if (!file) return Refusal(401, "upload", file.error().text);
    if (auto written = file->Write(cloud.key->Content); !written) {
        logs::Error("private key file not written", written.error());
        return Empty(500);
    }
    // An import that does not list its key leaves none in the ring
    // (key_ring_changes.hpp): the record ends with the change, however it ends.
    auto change = KeyRingChange::Begin(peers.tool);
    if (!change) return ToolRefusal(401, change.error());
    auto key = netpgp::ImportPrivateKey(peers.tool, passphrase, file->PathText(), change->AddedKeysTo());
    { netpgp::MemoryFile removed = std::move(*file); }
    if (!key) return ToolRefusal(401, key.error());

    PgpKey row;
    row.PgpKeyCrvUserId = crvUserId;
    row.Fingerprint = key->Fingerprint;
    row.KeyId = key->KeyId;
    row.ServerKeyId = cloud.key->Id;
    // The row keeps the cloud's text and id and is marked as synced, so unlike the file import it
    // needs no export from the ring and no upload.
    row.Content = cloud.key->Content;
    row.KeyType = "private";
    row.Purpose = kPurposeEmail;
    row.IsActive = 1;
    row.IsSynced = 1;
    {
        std::lock_guard lock(KeyStateMutex());
        // Duplicates are recognised by the cloud's id, under the lock, so two downloads at once
        // cannot both store the key.
        if (GetPgpKeyByServerId(cloud.key->Id)) return Refusal(401, "netpgp", "Private key already exists in Keychain");
        change->Listing({row.KeyId, row.Fingerprint});
        // Only active private rows are retired and the null public pointer passes no public id, so
        // the public key in use is left alone.
        auto stored = StoreReplacingRows(peers.clock, crvUserId, {&row}, "private", {nullptr, &row});
        if (!stored) return Refusal(500, "sqlite", stored.error().text);
    }
    change->End();
    AddMissingMailKeyUserIds(peers.tool, peers.passphrases, crvUserId, passphrase);
    RememberPassphraseLater(peers.workers, peers.passphrases, crvUserId, passphrase);
    return Reply(200, Json{{"success", true}});
}

framework::Result<std::string> ExportMailPrivateKey(const KeyPeers& peers, int64_t crvUserId,
                                                    const std::string& passphrase) {
    auto row = ActiveMailPrivateKey(crvUserId);
    if (!row) return framework::FailNotFound("No active private key exist");
    // From the key ring: the key as it is protected now.
    auto text = netpgp::GetPrivateKeyContent(peers.tool, row->KeyId, passphrase);
    if (!text) return text;
    // Reached only after a successful export, so a passphrase the tool refused is not remembered.
    RememberPassphraseLater(peers.workers, peers.passphrases, crvUserId, passphrase);
    return text;
}

}  // namespace models
