/*
 * Checks how registering the models and syncing the schema together build a fresh database and
 * bring an older one up to date. The fixture registers the models and then opens a new SQLite file
 * as the "default" database; the tests call SyncSchema themselves, so one of them can first plant
 * an outdated table. Results are read back from SQLite's own catalogue and compared with the
 * registered field lists.
 */
#include "models/runtime/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "framework/db.hpp"
#include "framework/orm.hpp"
#include "models/store/social_media.hpp"
#include "test_support.hpp"

namespace {

namespace db = framework::db;
namespace orm = framework::orm;

std::set<std::string> Columns(const std::string& table) {
    std::set<std::string> out;
    auto rows = db::Query("SELECT name FROM pragma_table_info(?)", {table});
    EXPECT_TRUE(rows) << rows.error().text;
    if (rows)
        for (const auto& r : rows->rows) out.insert(r[0].AsText());
    return out;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        models::RegisterAllModels();
        ASSERT_TRUE(db::RegisterDatabase("default", db::FileUri(dir_.path() / "crv_db.sqlite")));
    }
    // Frees the name "default" for the next test, and does so before dir_, which holds the file,
    // is destroyed.
    void TearDown() override { db::UnregisterDatabase("default"); }
    testing_support::TempDir dir_;
};

TEST_F(RegistryTest, RegistersInStartUpOrderAndAFreshDatabaseGetsEveryTable) {
    const std::vector<std::string> order = {
        "email_account",       "email_attachment", "folder",          "email_settings", "email_user",  "friendship",
        "oauth_access_tokens", "pgp_key",          "recipient_email", "email",          "social_media"};
    // Other tests of this binary may have registered tables of their own.
    auto ours = [&] {
        // Walks the registry, not the expected list, so the result keeps registration order, and a
        // table registered twice would show up twice and break the comparison.
        std::vector<std::string> out;
        for (const auto* t : orm::RegisteredTables())
            if (std::find(order.begin(), order.end(), t->table) != order.end()) out.push_back(t->table);
        return out;
    };
    EXPECT_EQ(ours(), order);

    ASSERT_TRUE(orm::SyncSchema());
    for (const auto* t : orm::RegisteredTables()) {
        auto columns = Columns(t->table);
        for (const auto& f : t->fields) EXPECT_TRUE(columns.contains(f.column)) << t->table << "." << f.column;
    }
    // The indexes the message queries need.
    auto indexes = db::Query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'email'");
    ASSERT_TRUE(indexes);
    // A lower bound, so a further index on the table does not fail the test.
    EXPECT_GE(indexes->rows.size(), 4u);

    models::RegisterAllModels();  // a second call changes nothing
    EXPECT_EQ(ours(), order);
}

TEST_F(RegistryTest, AnOlderTableGainsTheNewColumnsAndKeepsItsRows) {
    // The table exists before the sync with three columns, so the sync has to extend it instead of
    // creating it.
    ASSERT_TRUE(
        db::Exec("CREATE TABLE social_media (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                 "server_id integer NOT NULL DEFAULT 0, crv_user_id integer NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(db::Exec("INSERT INTO social_media (server_id, crv_user_id) VALUES (5, 7)"));

    ASSERT_TRUE(orm::SyncSchema());
    EXPECT_TRUE(Columns("social_media").contains("profile_url"));
    EXPECT_TRUE(Columns("social_media").contains("site_type"));
    auto rows = models::GetAllSocialMediaByCrvId(7);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ServerId, 5);
    // The row was inserted before site_type existed; the added column reads back as an empty
    // string.
    EXPECT_EQ(rows[0].SiteType, "");

    // A second start with the full schema changes nothing.
    ASSERT_TRUE(orm::SyncSchema());
    EXPECT_EQ(models::GetAllSocialMediaByCrvId(7).size(), 1u);
}

}  // namespace
