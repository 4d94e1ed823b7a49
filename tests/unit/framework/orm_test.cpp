/*
 * Runs the ORM layer against a SQLite file through one model, Item. The fixture registers the
 * model, opens a fresh database and creates the table before each test; tests then insert rows
 * with Add and compare ids, JSON text or error texts. Since the table starts empty, ids count up
 * from 1, and the expected lists rely on that insertion order. Two tests work without the fixture,
 * because they check JSON reading and list parameters alone. Some tests capture stdout or stderr,
 * where the data functions write their counts.
 */
#include "framework/orm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "test_support.hpp"

namespace orm = framework::orm;
namespace db = framework::db;

namespace {

// Add and several tests fill this aggregate by position, so reordering the members changes what
// those initialisers mean.
struct Item {
    int64_t Id = 0;
    std::string Title;
    int Status = 0;
    int64_t CrvUserId = 0;
    double Score = 0;
    bool Flag = false;
    std::string CreatedAt;
    static const orm::Schema<Item>& Meta();
};

// The function-local static builds the schema once, on the first call, and its initialisation is
// thread-safe, which matters when eight threads use the model together. The last list declares one
// index across two fields, named by member and not by column; the schema sync test counts it.
const orm::Schema<Item>& Item::Meta() {
    static const orm::Schema<Item> schema{
        "items",
        {
            ORM_FIELD(Item, Id, "id", "id", orm::Pk),
            ORM_FIELD(Item, Title, "title", "title", orm::Size(128)),
            ORM_FIELD(Item, Status, "status", "status"),
            ORM_FIELD(Item, CrvUserId, "crv_user_id", "crv_user_id"),
            ORM_FIELD(Item, Score, "score", "score"),
            ORM_FIELD(Item, Flag, "flag", "flag"),
            ORM_FIELD(Item, CreatedAt, "created_at", "created_at", orm::AutoNowAdd),
        },
        {{"CrvUserId", "Status"}},
    };
    return schema;
}

// Supplies the functions for Item that the tests call unqualified, such as AddItem, GetItemById
// and GetAllItemTotal.
ORM_DATA_ACCESS(Item)

// A fresh database file registered as "default" with the test model's table.
class OrmTest : public ::testing::Test {
protected:
    // The model has to be registered before SyncSchema, which creates the tables of registered
    // models in the database just opened. The characters ?, # and % have a meaning of their own in
    // a URI, so the odd file name makes each test depend on FileUri treating them as part of the
    // path.
    void SetUp() override {
        orm::RegisterModel<Item>();
        ASSERT_TRUE(db::RegisterDatabase("default", db::FileUri(dir_.path() / "t?#%.sqlite")));
        ASSERT_TRUE(orm::SyncSchema());
    }
    // Runs before dir_ is destroyed, so the database is unregistered while its directory object
    // still exists.
    void TearDown() override { db::UnregisterDatabase("default"); }

    // Inserts one row and returns its id, or 0 after recording a failure. It uses EXPECT because
    // the ASSERT macros return from the function without a value and so can't be used in one that
    // returns an id.
    int64_t Add(std::string title, int status, int64_t user = 1, double score = 0, bool flag = false) {
        Item item{0, std::move(title), status, user, score, flag, ""};
        auto id = AddItem(item);
        EXPECT_TRUE(id) << id.error().text;
        return id.value_or(0);
    }

    // Gives the ids in the order the query returned them. A failed query is recorded as a test
    // failure and gives an empty list, so cases that expect an error have to call orm::ListValues
    // directly.
    static std::vector<int64_t> Ids(const orm::ListArgs& args) {
        auto rows = orm::List<Item>(args);
        // The streamed message is evaluated only when the check fails, so error() isn't touched on
        // a successful result.
        EXPECT_TRUE(rows) << rows.error().text;
        std::vector<int64_t> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r.Id);
        return out;
    }

    testing_support::TempDir dir_;
};

TEST_F(OrmTest, AddReadUpdateDeleteWithTheirTexts) {
    // The stamps come from the clock the database is registered with.
    ASSERT_TRUE(db::RegisterDatabase("default", db::FileUri(dir_.path() / "t?#%.sqlite"),
                                     std::make_shared<framework::FakeClock>(1700000000)));
    Item item{0, "hello", 2, 7, 1.5, true, ""};
    auto id = AddItem(item);
    ASSERT_TRUE(id);
    // AddItem writes the new id and the AutoNowAdd stamp back into the caller's record; 1700000000
    // seconds after the epoch is 2023-11-14T22:13:20Z.
    EXPECT_EQ(item.Id, *id);
    EXPECT_EQ(item.CreatedAt, "2023-11-14T22:13:20Z");

    auto read = GetItemById(*id);
    ASSERT_TRUE(read);
    // Comparing the dumped text pins the key order and the form of the numbers as well as the
    // values. The order is that of the fields in Meta.
    EXPECT_EQ(orm::ToJson(*read).dump(),
              R"({"id":1,"title":"hello","status":2,"crv_user_id":7,"score":1.5,"flag":true,)"
              R"("created_at":"2023-11-14T22:13:20Z"})");

    // A record that carries only the id and one field empties every other column.
    Item partial;
    partial.Id = *id;
    partial.Status = 5;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(UpdateItemById(partial));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Number of records updated in database: 1\n");
    read = GetItemById(*id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Status, 5);
    EXPECT_EQ(read->Title, "");
    EXPECT_EQ(read->CrvUserId, 0);
    EXPECT_EQ(read->Flag, false);
    // AutoNowAdd acts on insert and not on update, so the empty stamp of the partial record
    // replaces the stored one.
    EXPECT_EQ(read->CreatedAt, "");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(DeleteItem(*id));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Number of records deleted in database: 1\n");

    // Missing rows: read, update and delete answer the same text and print nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetItemById(*id).error().text, "<QuerySeter> no row found");
    EXPECT_EQ(UpdateItemById(partial).error().text, "<QuerySeter> no row found");
    EXPECT_EQ(DeleteItem(*id).error().text, "<QuerySeter> no row found");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(*GetAllItemTotal({}), 0);
}

TEST_F(OrmTest, EveryLookupKind) {
    // A table from an older database may allow NULL, which isnull looks for.
    ASSERT_TRUE(db::Exec("DROP TABLE items"));
    ASSERT_TRUE(
        db::Exec("CREATE TABLE items (id integer PRIMARY KEY AUTOINCREMENT, title text, "
                 "status integer, crv_user_id integer, score real, flag integer, created_at datetime)"));
    Add("Alpha", 0, 1, 1.0, true);     // 1
    Add("beta", 1, 1, 2.5, false);     // 2
    Add("ALPHABET", 2, 2, 3.0, true);  // 3
    Add("gamma", -1, 2, 4.0, false);   // 4
    // Item::Title is a std::string and can't stand for NULL, so the row is added with a text first
    // and changed with plain SQL.
    ASSERT_TRUE(db::Exec("UPDATE items SET title = NULL WHERE id = 4"));

    struct Case {
        const char* name;
        orm::QueryMap query;
        std::vector<int64_t> ids;
    };
    // The rows differ in letter case, sign and flag so that neighbouring lookups give different
    // ids. For example, icontains "LPH" finds Alpha and ALPHABET, while contains "lph" finds Alpha
    // alone. Status between 0 and 1 includes both ends, the 9 in the id list matches no row and is
    // ignored, and the last case intersects user 1 (rows 1, 2) with flag 1 (rows 1, 3), leaving
    // row 1.
    const std::vector<Case> cases = {
        {"plain key is exact", {{"Status", "1"}}, {2}},
        {"column name works too", {{"crv_user_id", "2"}}, {3, 4}},
        {"exact is case-sensitive", {{"Title__exact", "alpha"}}, {}},
        {"iexact", {{"Title__iexact", "alpha"}}, {1}},
        {"contains is case-sensitive", {{"Title__contains", "lph"}}, {1}},
        {"icontains", {{"Title__icontains", "LPH"}}, {1, 3}},
        {"gt", {{"Status__gt", "0"}}, {2, 3}},
        {"gte", {{"Status__gte", "0"}}, {1, 2, 3}},
        {"lt", {{"Score__lt", "2.5"}}, {1}},
        {"lte", {{"Score__lte", "2.5"}}, {1, 2}},
        {"eq", {{"Flag__eq", "true"}}, {1, 3}},
        {"ne", {{"Status__ne", "0"}}, {2, 3, 4}},
        {"nq", {{"Status__nq", "0"}}, {2, 3, 4}},
        {"startswith", {{"Title__startswith", "AL"}}, {3}},
        {"istartswith", {{"Title__istartswith", "al"}}, {1, 3}},
        {"endswith", {{"Title__endswith", "ta"}}, {2}},
        {"iendswith", {{"Title__iendswith", "BET"}}, {3}},
        {"in", {{"Id__in", "1,3,9"}}, {1, 3}},
        {"between", {{"Status__between", "0,1"}}, {1, 2}},
        {"isnull true", {{"Title__isnull", "true"}}, {4}},
        {"isnull false", {{"Title__isnull", "false"}}, {1, 2, 3}},
        {"dot becomes double underscore", {{"Status.gt", "1"}}, {3}},
        {"conditions hold together", {{"CrvUserId", "1"}, {"Flag", "1"}}, {1}},
    };
    for (const auto& c : cases) {
        orm::ListArgs args;
        args.query = c.query;
        // The expected lists are in ascending id order, which SQL doesn't promise without a sort.
        args.sortby = {"Id"};
        args.order = {"asc"};
        EXPECT_EQ(Ids(args), c.ids) << c.name;
        // The count has to apply the same conditions as the list, so both are checked from one
        // query map.
        EXPECT_EQ(*GetAllItemTotal(c.query), static_cast<int64_t>(c.ids.size())) << c.name;
    }
}

// The rows come in pairs that a live wildcard would confuse. With % active, "0%" would find "1000
// sure" as well as "100% sure"; with _ active, "A_B" would find "axb" as well as "a_b". Row 5
// holds the GLOB characters *, ? and [, which the case-sensitive lookups must also take literally:
// read as a character class, "[x]" would ask for a title ending in x and miss row 5, which ends in
// a bracket.
TEST_F(OrmTest, LikeWildcardsInValuesMatchLiterally) {
    Add("100% sure", 0);  // 1
    Add("1000 sure", 0);  // 2
    Add("a_b", 0);        // 3
    Add("axb", 0);        // 4
    Add("star*?[x]", 0);  // 5
    Add("starzzzz", 0);   // 6
    struct Case {
        const char* key;
        const char* value;
        std::vector<int64_t> ids;
    };
    for (const auto& c : std::vector<Case>{{"Title__contains", "0%", {1}},
                                           {"Title__icontains", "0%", {1}},
                                           {"Title__contains", "_", {3}},
                                           {"Title__icontains", "A_", {3}},
                                           {"Title__iexact", "A_B", {3}},
                                           {"Title__startswith", "star*?[", {5}},
                                           {"Title__istartswith", "100%", {1}},
                                           {"Title__endswith", "[x]", {5}},
                                           {"Title__iendswith", "_B", {3}}}) {
        orm::ListArgs args;
        // No sort is given, which is fine because each case expects a single id.
        args.query = {{c.key, c.value}};
        EXPECT_EQ(Ids(args), c.ids) << c.key << " " << c.value;
    }
}

// Statuses alternate 1, 2, 1, 2, so each status has two rows and the second sort field decides
// their order.
TEST_F(OrmTest, OrderingRulesAndTheirErrors) {
    Add("a", 1);  // 1
    Add("b", 2);  // 2
    Add("c", 1);  // 3
    Add("d", 2);  // 4
    struct Case {
        const char* name;
        std::vector<std::string> sortby, order;
        // Holds the expected ids for a case that succeeds, or the expected error text for one that
        // is refused.
        std::variant<std::vector<int64_t>, std::string_view> want;
    };
    // A single order applies to all sort fields: Status and Id both descending give 4, 2, 3, 1.
    // With one order per field, Status ascending and Id descending give 3, 1 for status 1, then 4,
    // 2 for status 2. An empty order list isn't the single-order form and counts as a size
    // mismatch.
    const std::vector<Case> cases = {
        {"one order for every field", {"Status", "Id"}, {"desc"}, std::vector<int64_t>{4, 2, 3, 1}},
        {"order per field", {"Status", "Id"}, {"asc", "desc"}, std::vector<int64_t>{3, 1, 4, 2}},
        {"column name sorts too", {"title"}, {"desc"}, std::vector<int64_t>{4, 3, 2, 1}},
        {"sortby without order", {"CreatedAt"}, {}, orm::kOrderSizeMismatch},
        {"sizes mismatch", {"Status", "Id", "Title"}, {"asc", "desc"}, orm::kOrderSizeMismatch},
        {"invalid single order", {"Status", "Id"}, {"up"}, orm::kInvalidOrder},
        {"invalid order among several", {"Status", "Id"}, {"desc", "up"}, orm::kInvalidOrder},
        {"order is case-sensitive", {"Status"}, {"ASC"}, orm::kInvalidOrder},
        {"order without sortby", {}, {"asc"}, orm::kUnusedOrder},
        {"unknown sort field", {"Nope"}, {"asc"}, "Error: unknown field 'Nope'"},
    };
    for (const auto& c : cases) {
        orm::ListArgs args;
        args.sortby = c.sortby;
        args.order = c.order;
        auto rows = orm::ListValues<Item>(args);
        // The alternative held by want decides whether the query must succeed or fail. ASSERT
        // stops the test before a missing value or error would be read.
        if (auto* ids = std::get_if<std::vector<int64_t>>(&c.want)) {
            ASSERT_TRUE(rows) << c.name << ": " << rows.error().text;
            std::vector<int64_t> got;
            for (const auto& r : *rows) got.push_back(r["id"].get<int64_t>());
            EXPECT_EQ(got, *ids) << c.name;
        } else {
            ASSERT_FALSE(rows) << c.name;
            EXPECT_EQ(rows.error().text, std::get<std::string_view>(c.want)) << c.name;
        }
    }
}

// The 1005 rows exceed the default limit of 1000 by five, so the two can be told apart.
TEST_F(OrmTest, LimitAndOffset) {
    // One transaction commits all the inserts together instead of one commit for each row.
    ASSERT_TRUE(db::Transaction([&]() -> framework::Status {
        for (int i = 0; i < 1005; ++i) Add("t", i % 3);
        return {};
    }));
    struct Case {
        int64_t limit, offset;
        size_t rows;
        int64_t firstId;
    };
    // Limit 0 means the default of 1000 rows and -1 means no limit. Limit 10 at offset 1000 gives
    // the five rows that remain, 1001 to 1005.
    for (const auto& c :
         std::vector<Case>{{0, 0, 1000, 1}, {-1, 0, 1005, 1}, {-1, 1000, 5, 1001}, {10, 1000, 5, 1001}, {3, 2, 3, 3}}) {
        // GetAllItem takes the offset before the limit, the reverse of the order in Case. Both are
        // int64_t, so the compiler wouldn't notice a swap.
        auto rows = GetAllItem({}, {}, {"Id"}, {"asc"}, c.offset, c.limit);
        ASSERT_TRUE(rows);
        // Must be an ASSERT, since the next check reads the first row.
        ASSERT_EQ(rows->size(), c.rows) << c.limit << "/" << c.offset;
        EXPECT_EQ((*rows)[0]["id"], c.firstId);
    }
}

TEST_F(OrmTest, FieldsProjectionKeepsTheNamesAsWritten) {
    Add("first", 3, 9, 0.5, true);
    // The two zeros are offset and limit; a zero limit asks for the default number of rows, not
    // for none.
    auto rows = GetAllItem({}, {"Id", "Title", "flag", "Score"}, {}, {}, 0, 0);
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 1u);
    // The keys follow the requested order and spelling: the member name Id stays "Id", while the
    // column name flag stays "flag".
    EXPECT_EQ((*rows)[0].dump(), R"({"Id":1,"Title":"first","flag":true,"Score":0.5})");

    // Without fields every element is the record's JSON form.
    rows = GetAllItem({}, {}, {}, {}, 0, 0);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], orm::ToJson(*GetItemById(1)));
}

TEST_F(OrmTest, UnknownNamesAreRefusedBeforeAnySql) {
    Add("keep", 0);
    // With no database registered, every refusal below can only come from the
    // field table: no statement was made or run.
    db::UnregisterDatabase("default");
    struct Case {
        const char* name;
        orm::ListArgs args;
        std::string error;
    };
    // The double underscore parts the field from the lookup, and each part is checked against
    // known names. A key without it is looked up whole as a field name, so the error quotes the
    // full text. Values are checked against the field's type, so "1 OR 1=1" fails for the integer
    // Status.
    const std::vector<Case> cases = {
        {"unknown query field", {.query = {{"Nope", "1"}}}, "Error: unknown field 'Nope'"},
        {"injected query key", {.query = {{"id = 1 OR 1 = 1 --", "x"}}}, "Error: unknown field 'id = 1 OR 1 = 1 --'"},
        {"unknown lookup", {.query = {{"Status__like", "1"}}}, "Error: unknown lookup 'like'"},
        {"injected lookup",
         {.query = {{"Status__gt\"; DROP TABLE items; --", "1"}}},
         "Error: unknown lookup 'gt\"; DROP TABLE items; --'"},
        {"value not of the field's type",
         {.query = {{"Status__gt", "1 OR 1=1"}}},
         "Error: invalid value '1 OR 1=1' for field 'Status'"},
        {"between needs two values",
         {.query = {{"Status__between", "1"}}},
         "Error: 'between' needs two values separated by ','"},
        {"unknown projection field",
         {.fields = {"Id", "title) FROM sqlite_master --"}},
         "Error: unknown field 'title) FROM sqlite_master --'"},
        {"unknown sort field", {.sortby = {"Id DESC; --"}, .order = {"asc"}}, "Error: unknown field 'Id DESC; --'"},
    };
    for (const auto& c : cases) {
        auto rows = orm::ListValues<Item>(c.args);
        ASSERT_FALSE(rows) << c.name;
        EXPECT_EQ(rows.error().text, c.error) << c.name;
    }
    // Counting takes the same conditions, so it has to refuse unknown names in the same way.
    EXPECT_EQ(GetAllItemTotal({{"Nope", "1"}}).error().text, "Error: unknown field 'Nope'");

    // Registering the same file again reaches the row added at the start; a count of 1 shows that
    // the table and its row are still there.
    ASSERT_TRUE(db::RegisterDatabase("default", db::FileUri(dir_.path() / "t?#%.sqlite")));
    EXPECT_EQ(*GetAllItemTotal({}), 1);
}

// Each thread adds 50 rows and raises the status of each by 100 inside a transaction, while the
// other threads write to the same table. The starting statuses are 0 to 7, so a row at 100 or more
// proves that its update was stored.
TEST_F(OrmTest, EightThreadsWriteAtOnce) {
    constexpr int kThreads = 8, kEach = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Updates print to stdout, and the capture redirects it for the whole process, so it's started
    // once before the threads and ended after they're joined.
    testing::internal::CaptureStdout();
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is copied because it changes while the threads run. The other
        // captures are references to locals that outlive the threads, thanks to the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Item item{0, "w", t, t, 0, false, ""};
                if (!AddItem(item)) ++failures;
                // Read then write in one transaction.
                auto txn = db::Transaction([&]() -> framework::Status {
                    auto row = GetItemById(item.Id);
                    if (!row) return framework::Fail(row.error());
                    row->Status += 100;
                    return UpdateItemById(*row);
                });
                if (!txn) ++failures;
                if (!GetAllItem({{"CrvUserId", std::to_string(t)}}, {}, {}, {}, 0, 1)) ++failures;
            }
        });
    }
    // Joining first makes the failure count and the row totals final before they're checked.
    for (auto& th : threads) th.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(*GetAllItemTotal({}), kThreads * kEach);
    // A count below 400 would mean that some update was lost, even if no call had reported a
    // failure.
    EXPECT_EQ(*GetAllItemTotal({{"Status__gte", "100"}}), kThreads * kEach);
}

TEST_F(OrmTest, SchemaSyncAddsColumnsAndIndexesAndKeepsRows) {
    // An older shape of the table: two columns missing, no index.
    ASSERT_TRUE(db::Exec("DROP TABLE items"));
    ASSERT_TRUE(
        db::Exec("CREATE TABLE items (id integer PRIMARY KEY AUTOINCREMENT, title varchar(128), "
                 "status integer, crv_user_id integer, created_at datetime)"));
    // The row is written before the score and flag columns exist, so it shows what existing rows
    // get when columns are added.
    ASSERT_TRUE(db::Exec("INSERT INTO items (title, status, crv_user_id, created_at) VALUES ('old', 4, 2, '')"));

    ASSERT_TRUE(orm::SyncSchema());
    ASSERT_TRUE(orm::SyncSchema());  // a second run finds nothing to do

    auto old = GetItemById(1);
    ASSERT_TRUE(old) << old.error().text;
    EXPECT_EQ(old->Title, "old");
    EXPECT_EQ(old->Status, 4);
    // The added column reads as 0 for the old row, so the record can be loaded without a value of
    // its own there.
    EXPECT_EQ(old->Score, 0);
    Item fresh{0, "new", 1, 1, 2.0, true, ""};
    ASSERT_TRUE(AddItem(fresh));
    EXPECT_EQ(*GetAllItemTotal({}), 2);
    // An integer primary key is the table's rowid in SQLite and has no entry of type index in
    // sqlite_master. The one entry is therefore the index declared in Meta, and two sync runs
    // haven't made it twice.
    auto index = db::Scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'items'");
    EXPECT_EQ(index->AsInt(), 1);
}

TEST_F(OrmTest, JsonFormReadsBack) {
    Item item{3, "x", 1, 2, 0.25, true, "2024-01-01T00:00:00Z"};
    auto json = orm::ToJson(item);
    Item back;
    ASSERT_TRUE(orm::FromJson(json, back));
    // Item has no equality operator, so the records are compared through their JSON forms.
    EXPECT_EQ(orm::ToJson(back), json);

    // Present keys replace, absent keys leave the field alone.
    Item partial;
    partial.Title = "kept";
    ASSERT_TRUE(orm::FromJson(nlohmann::json::parse(R"({"status": 1, "id": 7})"), partial));
    EXPECT_EQ(partial.Status, 1);
    EXPECT_EQ(partial.Id, 7);
    EXPECT_EQ(partial.Title, "kept");
    // A number inside a string isn't converted: "1" is refused for an integer field.
    EXPECT_EQ(orm::FromJson(nlohmann::json::parse(R"({"status": "1"})"), partial).error().text,
              "Error: invalid value for 'status'");
}

// The two errors follow from how the JSON parser stores numbers. 9223372036854775808 still fits an
// unsigned 64-bit integer, so it's an integer out of range. -9223372036854775809 fits no integer
// type and becomes a double, so it's an invalid value. 2^64-1 would turn into -1 if it were simply
// cast to int.
TEST(OrmJson, IntegersOutsideTheirFieldAreRefusedNeverWrapped) {
    struct Case {
        const char* name;
        const char* body;
        const char* error;  // null: read
        int status;
        int64_t user;
    } cases[] = {
        {"int at its top", R"({"status": 2147483647})", nullptr, 2147483647, 0},
        {"int at its bottom", R"({"status": -2147483648})", nullptr, -2147483647 - 1, 0},
        {"int one past its top", R"({"status": 2147483648})", "Error: value out of range for 'status'", 0, 0},
        {"int one below its bottom", R"({"status": -2147483649})", "Error: value out of range for 'status'", 0, 0},
        {"2^64-1 is not -1", R"({"status": 18446744073709551615})", "Error: value out of range for 'status'", 0, 0},
        {"int64 at its top", R"({"crv_user_id": 9223372036854775807})", nullptr, 0, INT64_MAX},
        {"int64 one past its top", R"({"crv_user_id": 9223372036854775808})",
         "Error: value out of range for 'crv_user_id'", 0, 0},
        {"past every integer (a float)", R"({"crv_user_id": -9223372036854775809})",
         "Error: invalid value for 'crv_user_id'", 0, 0},
    };
    for (const auto& c : cases) {
        Item item;
        auto read = orm::FromJson(nlohmann::json::parse(c.body), item);
        if (!c.error) {
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(item.Status, c.status) << c.name;
            EXPECT_EQ(item.CrvUserId, c.user) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().text, c.error) << c.name;
        EXPECT_TRUE(read.error().Is(framework::ErrorKind::Invalid)) << c.name;
        // A refused value must leave the field at its default, not store a truncated number.
        EXPECT_EQ(item.Status, 0) << c.name;
    }
}

// An absent or unreadable limit becomes 1000 and an unreadable offset becomes 0, while a readable
// value is kept even when it's 0 or negative. Digits beyond 64 bits count as readable and are
// clamped.
TEST(OrmListRequest, ParsesTheEndpointValues) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        orm::ListArgs want;
        bool ok = true;
    };
    // Designated initialisers have to follow the declaration order of ListArgs, which is why
    // offset stands before limit.
    const std::vector<Case> cases = {
        {"nothing given", {}, {.limit = 1000}},
        {"lists split at commas",
         {{"fields", "Id,Title"}, {"sortby", "Status,Id"}, {"order", "desc"}},
         {.fields = {"Id", "Title"}, .sortby = {"Status", "Id"}, .order = {"desc"}, .limit = 1000}},
        {"query pairs split at the first colon, later pair wins",
         {{"query", "Status:0,Title:a:b,Status:1"}},
         {.query = {{"Status", "1"}, {"Title", "a:b"}}, .limit = 1000}},
        {"numbers", {{"limit", "5"}, {"offset", "10"}}, {.offset = 10, .limit = 5}},
        {"limit zero stays zero", {{"limit", "0"}}, {.limit = 0}},
        {"not a number", {{"limit", "5x"}, {"offset", "abc"}}, {.limit = 1000}},
        {"digits past the 64-bit range: held at its ends",
         {{"limit", "-99999999999999999999"}, {"offset", "99999999999999999999"}},
         {.offset = std::numeric_limits<int64_t>::max(), .limit = std::numeric_limits<int64_t>::min()}},
        {"pair without colon", {{"query", "Status"}}, {}, false},
        {"one bad pair among good ones", {{"query", "Status:1,CrvUserId"}}, {}, false},
    };
    for (const auto& c : cases) {
        auto got = orm::ParseListRequest([&](const std::string& key) {
            auto it = c.values.find(key);
            // The parser gets its values through this callback, and a missing key is reported as
            // an empty string.
            return it == c.values.end() ? std::string() : it->second;
        });
        if (!c.ok) {
            ASSERT_FALSE(got) << c.name;
            // One malformed pair fails the whole request, even when the pairs before it are well
            // formed.
            EXPECT_EQ(got.error().text, "Error: invalid query key/value pair") << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->query, c.want.query) << c.name;
        EXPECT_EQ(got->fields, c.want.fields) << c.name;
        EXPECT_EQ(got->sortby, c.want.sortby) << c.name;
        EXPECT_EQ(got->order, c.want.order) << c.name;
        EXPECT_EQ(got->limit, c.want.limit) << c.name;
        EXPECT_EQ(got->offset, c.want.offset) << c.name;
    }
}

TEST_F(OrmTest, CountWritesTotalToStandardError) {
    Add("a", 0);
    Add("b", 0);
    // The capture begins after the inserts, so the text checked below comes from the count alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(*GetAllItemTotal({{"Status", "0"}}), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "total 2\n");
}

}  // namespace
