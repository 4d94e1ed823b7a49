#pragma once
// Stored OpenPGP keys (table "pgp_key"): the user's mail key pairs, the
// per-user "password" pair that protects stored secrets, and contacts' public
// keys mirrored from the cloud key directory. The keys themselves live in the
// OpenPGP tool's key ring; a row records one of them for the program.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

struct PgpKey {
    int64_t Id = 0;
    int64_t PgpKeyCrvUserId = 0;  // owner's cloud user id (not the local crv_user row id)
    int64_t ServerKeyId = 0;      // id of the cloud directory's copy; 0 when none
    std::string PgpKeyEmail;
    std::string Fingerprint;  // JSON "fingerpritn", kept as the browser application reads it
    std::string Content;      // whole armoured key; several kilobytes
    std::string KeyId;
    std::string Algorithm;
    std::string KeyType;  // "public" or "private"
    int64_t TimeToLive = 0;
    int64_t UploadedAt = 0;  // Unix seconds of the upload, 0 before
    int64_t ExportedAt = 0;
    int64_t PgpKeyExpiresAt = 0;
    int64_t RevokedAt = 0;  // Unix seconds at which the row was made inactive
    int64_t IsActive = 0;
    int64_t IsSynced = 0;  // 1 for a private key downloaded from the cloud
    std::string Purpose;   // "email" or "password"

    static const framework::orm::Schema<PgpKey>& Meta();
    static std::string TableName();
};

// AddPgpKey, GetPgpKeyById, GetAllPgpKey, GetAllPgpKeyTotal, UpdatePgpKeyById,
// DeletePgpKey.
ORM_DATA_ACCESS(PgpKey)

// The first row whose ServerKeyId equals the id, whoever owns it.
framework::Result<PgpKey> GetPgpKeyByServerId(int64_t serverKeyId);
// The first row of that owner with that KeyId.
framework::Result<PgpKey> GetCrvUserPgpKeyByKeyId(int64_t crvUserId, const std::string& keyId);
// The first row of that owner with that KeyId and KeyType.
framework::Result<PgpKey> GetCrvUserPgpKeyByKeyIdAndType(int64_t crvUserId, const std::string& keyId,
                                                         const std::string& keyType);

// Makes the owner's active rows inactive with RevokedAt = revokedAt (Unix
// seconds), in one update,
// leaving the rows named in keep as they are (a new key pair that replaces
// the older ones): only rows of that key type when it is exactly "public" or
// "private", all of the owner's rows otherwise. Rows already inactive keep
// their revocation time. The update's error.
framework::Status DisableActivePgpKeysExcept(int64_t crvUserId, const std::string& keyType,
                                             const std::vector<int64_t>& keep, int64_t revokedAt);

// Records the cloud directory's copy of a row (ServerKeyId, UploadedAt) with
// one update of those two columns, so that a change of the row made meanwhile
// (another key made active) stays.
framework::Status MarkPgpKeyUploaded(int64_t id, int64_t serverKeyId, int64_t uploadedAt);
// Replaces the armoured text of a row (a key protected anew).
framework::Status UpdatePgpKeyContent(int64_t id, const std::string& content);

// Whether a key id that came from outside (the cloud) may be used: 8 to 40
// hexadecimal digits, either case. Anything else is refused before use.
bool IsValidKeyId(std::string_view keyId);

// True when any row of the owner (any type, purpose or state) has exactly that
// key id; false otherwise and when the query fails.
bool ValidateUserHasKey(int64_t crvUserId, const std::string& keyId);
// The same for a user record: its owner id is the record's cloud id (CrvId).
template <class User>
requires requires(const User& u) {
    { u.CrvId } -> std::convertible_to<int64_t>;
}
bool ValidateUserHasKey(const User& user, const std::string& keyId) {
    return ValidateUserHasKey(static_cast<int64_t>(user.CrvId), keyId);
}

}  // namespace models
