// Latency of one list call of the data-access layer against the same query as
// a hand-written prepared statement on the raw SQLite C API.
//
// Table: 100,000 rows, an index over (crv_user_id, status). Call: two equality
// filters (about 100 matching rows), one order, limit 50. Target: median under
// 2 ms and within 1.5x of the raw statement.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "framework/db.hpp"
#include "framework/orm.hpp"

namespace orm = framework::orm;
namespace db = framework::db;

namespace {

// Fills a temporary SQLite table through the layer, then times one query three ways: as typed
// records, as JSON values, and as a raw prepared statement reading into this same struct. The fill
// has to come first, since all three read the same file, and the median of the raw run is the
// divisor for both printed ratios. The fill sets members by position, so their order here must
// match the braces in main.
struct BenchRow {
    int64_t Id = 0;
    int64_t CrvUserId = 0;
    int Status = 0;
    std::string Title;
    std::string Content;
    int64_t CreatedAt = 0;
    double Score = 0;
    bool Flag = false;
    static const orm::Schema<BenchRow>& Meta();
};

const orm::Schema<BenchRow>& BenchRow::Meta() {
    using T = BenchRow;
    // Built on the first call and shared afterwards. The index names members, not columns, as the
    // filters in main do.
    static const orm::Schema<T> schema{
        "bench_rows",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, CrvUserId, "crv_user_id", "crv_user_id"),
            ORM_FIELD(T, Status, "status", "status"),
            ORM_FIELD(T, Title, "title", "title", orm::Size(128)),
            ORM_FIELD(T, Content, "content", "content"),
            ORM_FIELD(T, CreatedAt, "created_at", "created_at"),
            ORM_FIELD(T, Score, "score", "score"),
            ORM_FIELD(T, Flag, "flag", "flag"),
        },
        {{"CrvUserId", "Status"}},
    };
    return schema;
}

// The three counts give 100 * 10 = 1,000 pairs of user and status, hence 100 rows a pair, twice
// the limit of 50.
constexpr int kRows = 100000;
constexpr int kUsers = 100;
constexpr int kStatuses = 10;
constexpr int kWarmup = 200;
constexpr int kCalls = 3000;

using bench::Check;
using bench::Stats;

}  // namespace

int main() {
    std::filesystem::path dir = bench::MakeTempDir("orm-bench");
    std::filesystem::path file = dir / "bench.sqlite";

    orm::RegisterModel<BenchRow>();
    Check(bool(db::RegisterDatabase("default", db::FileUri(file))), "register");
    Check(bool(orm::SyncSchema()), "schema");
    // One transaction for the whole fill, which spares a commit per row.
    Check(bool(db::Transaction([] {
              for (int i = 0; i < kRows; ++i) {
                  // Row 1234 gets user 34 and status (1234 / 100) % 10 = 2. Dividing first
                  // matters: with i % 10 user 34 would only have status 4, and 900 of the 1,000
                  // pairs would be empty.
                  BenchRow r{0,
                             i % kUsers,
                             (i / kUsers) % kStatuses,
                             "title " + std::to_string(i),
                             "some content of a row",
                             1700000000 + i,
                             i * 0.5,
                             i % 2 == 0};
                  // The explicit Status gives both returns of the lambda one type. The first
                  // failed insert ends the fill and reaches Check.
                  if (auto id = orm::Insert(r); !id) return framework::Status(framework::Fail(id.error()));
              }
              return framework::Status{};
          })),
          "fill");
    // Runs after the fill because it gathers the planner's statistics from the rows present.
    db::Exec("ANALYZE");

    // Sums the rows of all three runs. A failed list adds 0 and the run goes on, so only a low
    // total in the last line shows it.
    size_t sink = 0;

    // The layer: typed list.
    Stats layer = bench::Measure(kWarmup, kCalls, [&](int i) {
        orm::ListArgs args;
        // For i = 1234 this asks for user 34, status 4. As 10 divides 100, the calls cycle through
        // 100 pairs, each with 100 rows.
        args.query = {{"CrvUserId", std::to_string(i % kUsers)}, {"Status", std::to_string(i % kStatuses)}};
        // The index does not hold this column, so the matches must be sorted before the limit
        // applies. Its values are unique, which leaves no ties.
        args.sortby = {"CreatedAt"};
        args.order = {"desc"};
        args.limit = 50;
        auto rows = orm::List<BenchRow>(args);
        sink += rows ? rows->size() : 0;
    });

    // The layer: JSON values, as the generated list endpoint answers.
    Stats layerJson = bench::Measure(kWarmup, kCalls, [&](int i) {
        orm::ListArgs args;
        args.query = {{"CrvUserId", std::to_string(i % kUsers)}, {"Status", std::to_string(i % kStatuses)}};
        args.sortby = {"CreatedAt"};
        args.order = {"desc"};
        args.limit = 50;
        auto rows = orm::ListValues<BenchRow>(args);
        sink += rows ? rows->size() : 0;
    });

    // Raw SQLite: one connection, one prepared statement, rows read into the same struct.
    sqlite3* raw = nullptr;
    Check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "raw open");
    sqlite3_stmt* stmt = nullptr;
    Check(sqlite3_prepare_v2(raw,
                             "SELECT id, crv_user_id, status, title, content, created_at, score, flag "
                             "FROM bench_rows WHERE crv_user_id = ? AND status = ? "
                             "ORDER BY created_at DESC LIMIT 50",
                             -1, &stmt, nullptr) == SQLITE_OK,
          "raw prepare");
    // The same i picks the same pair as in the layer's runs, so the medians compare equal work.
    Stats rawStats = bench::Measure(kWarmup, kCalls, [&](int i) {
        sqlite3_bind_int64(stmt, 1, i % kUsers);
        sqlite3_bind_int64(stmt, 2, i % kStatuses);
        std::vector<BenchRow> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            BenchRow& r = rows.emplace_back();
            // Column numbers follow the SELECT list, so a change there must be made here too.
            r.Id = sqlite3_column_int64(stmt, 0);
            r.CrvUserId = sqlite3_column_int64(stmt, 1);
            r.Status = static_cast<int>(sqlite3_column_int64(stmt, 2));
            // SQLite's text pointer lasts only until the next step, hence the copy.
            r.Title.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)),
                           static_cast<size_t>(sqlite3_column_bytes(stmt, 3)));
            r.Content.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, 4)));
            r.CreatedAt = sqlite3_column_int64(stmt, 5);
            r.Score = sqlite3_column_double(stmt, 6);
            r.Flag = sqlite3_column_int64(stmt, 7) != 0;
        }
        // Without the reset, the next call's binds would be refused as misuse.
        sqlite3_reset(stmt);
        sink += rows.size();
    });
    sqlite3_finalize(stmt);
    sqlite3_close_v2(raw);

    std::printf("list call: 2 equality filters, order by one field, limit 50, %d rows, %d calls\n", kRows, kCalls);
    std::printf("  %-28s median %8.1f us   p99 %8.1f us\n", "raw SQLite prepared", rawStats.median, rawStats.p99);
    std::printf("  %-28s median %8.1f us   p99 %8.1f us   (%.2fx raw)\n", "layer, records", layer.median, layer.p99,
                layer.median / rawStats.median);
    std::printf("  %-28s median %8.1f us   p99 %8.1f us   (%.2fx raw)\n", "layer, JSON values", layerJson.median,
                layerJson.p99, layerJson.median / rawStats.median);
    // Times are in microseconds, and both limits must hold: with a raw median of 100 the layer may
    // take 150. The JSON run is not judged.
    bool ok = layer.median < 2000 && layer.median <= 1.5 * rawStats.median;
    std::printf("  target (records: < 2 ms median, <= 1.5x raw): %s  [rows read %zu]\n", ok ? "met" : "MISSED", sink);

    db::UnregisterDatabase("default");
    std::filesystem::remove_all(dir);
    // A missed target is only printed; the exit code stays 0.
    return 0;
}
