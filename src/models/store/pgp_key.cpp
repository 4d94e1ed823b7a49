/*
 * Maps PgpKey to its table and adds the lookups and updates its callers need. The lookups use
 * orm::First with conditions named after the struct's members, while the updates and the owner
 * check are SQL texts with column names, so a renamed column must change in the schema and in
 * those texts. Values are bound as parameters, not written into the SQL. The two single-row
 * updates share ChangedOneRow, which turns an update that reports no row into NotFound.
 */
#include "models/store/pgp_key.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "framework/db.hpp"

namespace models {

namespace orm = framework::orm;
namespace db = framework::db;

const orm::Schema<PgpKey>& PgpKey::Meta() {
    using T = PgpKey;
    // Built once, on the first call, and safe against two threads arriving together, as
    // function-local statics are. Each field gives its member, its column and its JSON name; the
    // last two differ only for Fingerprint.
    static const orm::Schema<T> schema{
        "pgp_key",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, PgpKeyCrvUserId, "pgp_key_crv_user_id", "pgp_key_crv_user_id"),
            ORM_FIELD(T, ServerKeyId, "server_key_id", "server_key_id", orm::Index),
            ORM_FIELD(T, PgpKeyEmail, "pgp_key_email", "pgp_key_email", orm::Size(128)),
            ORM_FIELD(T, Fingerprint, "fingerprint", "fingerpritn", orm::Size(128)),
            ORM_FIELD(T, Content, "content", "content", orm::Size(128)),
            ORM_FIELD(T, KeyId, "key_id", "key_id", orm::Size(128)),
            ORM_FIELD(T, Algorithm, "algorithm", "algorithm", orm::Size(128)),
            ORM_FIELD(T, KeyType, "key_type", "key_type", orm::Size(128)),
            ORM_FIELD(T, TimeToLive, "time_to_live", "time_to_live"),
            ORM_FIELD(T, UploadedAt, "uploaded_at", "uploaded_at"),
            ORM_FIELD(T, ExportedAt, "exported_at", "exported_at"),
            ORM_FIELD(T, PgpKeyExpiresAt, "pgp_key_expires_at", "pgp_key_expires_at"),
            ORM_FIELD(T, RevokedAt, "revoked_at", "revoked_at"),
            ORM_FIELD(T, IsActive, "is_active", "is_active"),
            ORM_FIELD(T, IsSynced, "is_synced", "is_synced"),
            ORM_FIELD(T, Purpose, "purpose", "purpose", orm::Size(128)),
        },
        // Owner lookups (by key id, type, purpose, state) start with the owner.
        {{"PgpKeyCrvUserId", "KeyId"}},
    };
    return schema;
}

std::string PgpKey::TableName() { return Meta().Info().table; }

// Needs a real cloud id: rows without a cloud copy all carry 0, so 0 would match one of them.
framework::Result<PgpKey> GetPgpKeyByServerId(int64_t serverKeyId) {
    return orm::First<PgpKey>({{"ServerKeyId", std::to_string(serverKeyId)}});
}

framework::Result<PgpKey> GetCrvUserPgpKeyByKeyId(int64_t crvUserId, const std::string& keyId) {
    return orm::First<PgpKey>({{"PgpKeyCrvUserId", std::to_string(crvUserId)}, {"KeyId", keyId}});
}

framework::Result<PgpKey> GetCrvUserPgpKeyByKeyIdAndType(int64_t crvUserId, const std::string& keyId,
                                                         const std::string& keyType) {
    return orm::First<PgpKey>({{"PgpKeyCrvUserId", std::to_string(crvUserId)}, {"KeyId", keyId}, {"KeyType", keyType}});
}

framework::Status DisableActivePgpKeysExcept(int64_t crvUserId, const std::string& keyType,
                                             const std::vector<int64_t>& keep, int64_t revokedAt) {
    // Only rows that are still active: a row made inactive earlier keeps the
    // time at which that happened.
    std::string sql =
        "UPDATE pgp_key SET is_active = 0, revoked_at = ? "
        "WHERE pgp_key_crv_user_id = ? AND is_active != 0";
    // Parameters are bound by position, so each condition added below must append its value in the
    // same step. With keyType "public" and keep {7, 9} the text gains "AND key_type = ? AND id !=
    // ? AND id != ?" and the parameters are revokedAt, the owner, "public", 7, 9.
    db::Params params{revokedAt, crvUserId};
    if (keyType == "public" || keyType == "private") {
        sql += " AND key_type = ?";
        params.emplace_back(keyType);
    }
    // An empty keep adds no condition, so every active row selected so far is made inactive.
    for (int64_t id : keep) {
        sql += " AND id != ?";
        params.emplace_back(id);
    }
    auto changed = db::Exec(sql, params);
    if (!changed) return framework::Fail(changed.error());
    // The number of changed rows goes to standard output as a line of its own, flushed at once.
    // Zero is a success here, unlike in ChangedOneRow.
    std::printf("%lld\n", static_cast<long long>(*changed));
    std::fflush(stdout);
    return {};
}

namespace {

// An UPDATE that matches no row is no error to the database, so a row deleted meanwhile shows only
// as a count of 0; callers get it as NotFound.
framework::Status ChangedOneRow(framework::Result<int64_t> changed) {
    if (!changed) return framework::Fail(changed.error());
    if (*changed == 0) return framework::FailNotFound(std::string(orm::kNoRowFound));
    return {};
}

}  // namespace

framework::Status MarkPgpKeyUploaded(int64_t id, int64_t serverKeyId, int64_t uploadedAt) {
    return ChangedOneRow(
        db::Exec("UPDATE pgp_key SET server_key_id = ?, uploaded_at = ? WHERE id = ?", {serverKeyId, uploadedAt, id}));
}

framework::Status UpdatePgpKeyContent(int64_t id, const std::string& content) {
    return ChangedOneRow(db::Exec("UPDATE pgp_key SET content = ? WHERE id = ?", {content, id}));
}

bool IsValidKeyId(std::string_view keyId) {
    // The length is tested first, so an empty id fails although all_of is true for an empty range.
    // "0x3AA5C3" has 8 characters but fails on the "x". The cast is needed because isxdigit is
    // undefined for negative char values.
    return keyId.size() >= 8 && keyId.size() <= 40 &&
           std::all_of(keyId.begin(), keyId.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool ValidateUserHasKey(int64_t crvUserId, const std::string& keyId) {
    auto n =
        db::Scalar("SELECT COUNT(*) FROM pgp_key WHERE pgp_key_crv_user_id = ? AND key_id = ?", {crvUserId, keyId});
    // No match is a count of 0, not a missing value; a failed query leaves n without a value, and
    // both give false.
    return n && n->AsInt() > 0;
}

}  // namespace models
