/*
 * Exercises the stored PGP key functions against a test database: insert, lookups, filtered
 * listing, update, delete, JSON form, bulk disabling and the check that a user holds a key. Each
 * test fills the table through Add, keeps the returned record for its new id, and finds or reads
 * rows back through the store rather than trusting the copy in memory. Rows of a second owner sit
 * beside the first owner's in most tests, so a query that forgets the owner shows up as a wrong
 * result.
 */
#include "models/store/pgp_key.hpp"

#include <gtest/gtest.h>

#include "framework/clock.hpp"
#include "models/store_fixture.hpp"

namespace {

using models::PgpKey;
using store_test::Keys;

class PgpKeyTest : public store_test::StoreTest {
protected:
    PgpKey Add(int64_t owner, const std::string& keyId, const std::string& type, int64_t active,
               const std::string& purpose = "email", int64_t serverId = 0, int64_t revokedAt = 0) {
        // AddPgpKey writes the new row's id into this record, which is why the returned copy can
        // be used for later reads, updates and deletes.
        PgpKey k;
        k.PgpKeyCrvUserId = owner;
        k.KeyId = keyId;
        // Derived from the key id, so "AB12" gives "FP-AB12", the value the JSON test expects; two
        // rows with one key id share a fingerprint.
        k.Fingerprint = "FP-" + keyId;
        k.Content = "-----BEGIN PGP " + type + "-----";
        k.KeyType = type;
        k.IsActive = active;
        k.Purpose = purpose;
        k.ServerKeyId = serverId;
        k.RevokedAt = revokedAt;
        auto id = models::AddPgpKey(k);
        EXPECT_TRUE(id) << id.error().text;
        return k;
    }
    PgpKey Read(int64_t id) {
        auto k = models::GetPgpKeyById(id);
        EXPECT_TRUE(k) << k.error().text;
        // A failed read is recorded above and yields an empty record, so the caller's comparisons
        // fail instead of dereferencing an error.
        return k ? *k : PgpKey{};
    }
};

TEST_F(PgpKeyTest, AddReadListUpdateDelete) {
    auto pub = Add(7, "AB12", "public", 1);
    // Shares owner and key id with the row before it, so the lookup by key id and type can tell
    // the two apart by type alone.
    auto priv = Add(7, "AB12", "private", 1, "email", 55);
    Add(7, "CD34", "public", 0, "password");
    Add(8, "AB12", "public", 1);

    // A never-uploaded row is found by cloud id 0; an uploaded one by its id.
    EXPECT_EQ(models::GetPgpKeyByServerId(0)->ServerKeyId, 0);
    EXPECT_EQ(models::GetPgpKeyByServerId(55)->Id, priv.Id);
    EXPECT_EQ(models::GetPgpKeyByServerId(99).error().text, "<QuerySeter> no row found");
    EXPECT_EQ(models::GetCrvUserPgpKeyByKeyIdAndType(7, "AB12", "private")->Id, priv.Id);
    EXPECT_EQ(models::GetCrvUserPgpKeyByKeyIdAndType(8, "AB12", "public")->PgpKeyCrvUserId, 8);
    EXPECT_FALSE(models::GetCrvUserPgpKeyByKeyId(9, "AB12"));
    EXPECT_EQ(models::GetCrvUserPgpKeyByKeyId(7, "CD34")->Purpose, "password");

    // The callers' filters: owner, type, purpose, active flag and key id as text.
    auto active =
        models::GetAllPgpKey({{"PgpKeyCrvUserId", "7"}, {"KeyType", "private"}, {"IsActive", "1"}}, {}, {}, {}, 0, 1);
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ((*active)[0]["id"], priv.Id);
    // The two AB12 rows of owner 7 match; CD34 has another purpose and the last row another owner.
    // The limit of -1 lets both through.
    auto owned = models::GetAllPgpKey({{"PgpKeyCrvUserId", "7"}, {"Purpose", "email"}}, {}, {}, {}, 0, -1);
    EXPECT_EQ(owned->size(), 2u);

    // A key of several kilobytes comes back whole.
    pub.Content = std::string(8 * 1024, 'k');
    pub.UploadedAt = 1700000000;
    ASSERT_TRUE(models::UpdatePgpKeyById(pub));
    EXPECT_EQ(Read(pub.Id).Content.size(), 8u * 1024);
    EXPECT_EQ(Read(pub.Id).UploadedAt, 1700000000);

    ASSERT_TRUE(models::DeletePgpKey(pub.Id));
    // Deleting a row that is already gone is an error, not a silent success.
    EXPECT_EQ(models::DeletePgpKey(pub.Id).error().text, "<QuerySeter> no row found");
    EXPECT_FALSE(models::GetPgpKeyById(pub.Id));
}

TEST_F(PgpKeyTest, JsonKeysIncludeTheFingerprintSpelling) {
    auto k = Add(7, "AB12", "public", 1);
    // The vectors are compared in order, so moving a field fails here just as changing a key's
    // spelling does.
    EXPECT_EQ(Keys(framework::orm::ToJson(Read(k.Id))),
              (std::vector<std::string>{"id", "pgp_key_crv_user_id", "server_key_id", "pgp_key_email", "fingerpritn",
                                        "content", "key_id", "algorithm", "key_type", "time_to_live", "uploaded_at",
                                        "exported_at", "pgp_key_expires_at", "revoked_at", "is_active", "is_synced",
                                        "purpose"}));
    EXPECT_EQ(framework::orm::ToJson(Read(k.Id))["fingerpritn"], "FP-AB12");
}

TEST_F(PgpKeyTest, DisableChangesOnlyActiveRowsOfTheOwnerAndType) {
    constexpr int64_t kNow = 1800000000;
    constexpr int64_t kEarlier = 1600000000;
    struct Case {
        const char* name;
        std::string keyType;
        // Whether the email public, email private and password rows are expected to be switched
        // off.
        bool publicChanged, privateChanged, passwordChanged;
    };
    const std::vector<Case> cases = {
        {"public only", "public", true, false, true},
        {"private only", "private", false, true, false},
        {"empty type: all of the owner's rows", "", true, true, true},
        {"other text: all of the owner's rows", "Public", true, true, true},
    };
    for (const auto& c : cases) {
        // The cases share one database, so rows left by the previous case must go before the same
        // keys are added again.
        ASSERT_TRUE(framework::db::Exec("DELETE FROM pgp_key"));
        auto pub = Add(7, "A", "public", 1);
        auto priv = Add(7, "A", "private", 1);
        // Stored as a public key, so the "public" case disables it too: the purpose does not
        // narrow the selection.
        auto password = Add(7, "P", "public", 1, "password");
        // Already inactive, with a revocation time of its own; a disable that ignored the active
        // flag would overwrite kEarlier with kNow.
        auto revoked = Add(7, "OLD", "public", 0, "email", 0, kEarlier);
        auto other = Add(8, "A", "public", 1);

        ASSERT_TRUE(models::DisableActivePgpKeysExcept(7, c.keyType, {}, kNow)) << c.name;

        for (auto [row, changed] : {std::pair{pub, c.publicChanged}, std::pair{priv, c.privateChanged},
                                    std::pair{password, c.passwordChanged}}) {
            auto now = Read(row.Id);
            EXPECT_EQ(now.IsActive, changed ? 0 : 1) << c.name << " " << row.KeyType << " " << row.Purpose;
            EXPECT_EQ(now.RevokedAt, changed ? kNow : 0) << c.name << " " << row.KeyType;
        }
        // A row revoked earlier keeps its revocation time.
        EXPECT_EQ(Read(revoked.Id).RevokedAt, kEarlier) << c.name;
        // Same key id and type as owner 7's public row, so only the owner protects it.
        EXPECT_EQ(Read(other.Id).IsActive, 1) << c.name;
    }
}

// ValidateUserHasKey also takes a record and reads the owner from its CrvId; each case runs both
// forms and expects the same answer.
struct User {
    int64_t CrvId;
};

TEST_F(PgpKeyTest, ValidateUserHasKeyIsAnExactMatchOnOwnerAndKeyId) {
    Add(7, "ABCDEF01", "private", 0, "password");
    Add(8, "12345678", "public", 1);
    struct Case {
        const char* name;
        int64_t owner;
        const char* keyId;
        bool has;
    };
    // Owner 7 holds ABCDEF01, so the lower-case form and the six-character prefix must both miss,
    // while 12345678 exists but belongs to owner 8.
    const std::vector<Case> cases = {
        {"inactive private password key counts", 7, "ABCDEF01", true},
        {"case differs", 7, "abcdef01", false},
        {"prefix only", 7, "ABCDEF", false},
        {"another owner's key", 7, "12345678", false},
        {"owner with no keys", 9, "ABCDEF01", false},
        {"empty key id", 7, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(models::ValidateUserHasKey(c.owner, c.keyId), c.has) << c.name;
        EXPECT_EQ(models::ValidateUserHasKey(User{c.owner}, c.keyId), c.has) << c.name;
    }
}

}  // namespace
