#pragma once
// SQLite connections by alias, with plain SQL helpers.
//
// A registered database keeps a small pool of connections; every call leases
// one (a Handle) for its duration, so any number of threads can work at once,
// each on its own connection. Every connection has a busy timeout and keeps
// its prepared statements, so a statement text that was run before is not
// compiled again. Transactions that write begin with BEGIN IMMEDIATE (see
// Transaction): deferred transactions fail with SQLITE_BUSY under concurrent
// writers even with a busy timeout.
//
// Values are always bound with "?" placeholders; never build SQL from outside
// text.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/clock.hpp"
#include "framework/error.hpp"

struct sqlite3_stmt;

namespace framework::db {

inline constexpr std::string_view kDefaultAlias = "default";
// Busy timeout set on every connection, in milliseconds.
inline constexpr int kBusyTimeoutMs = 5000;

// One SQL value: NULL, integer, real or text.
struct Value {
    std::variant<std::nullptr_t, int64_t, double, std::string> v;

    Value() : v(nullptr) {}
    Value(std::nullptr_t) : v(nullptr) {}
    template <std::integral I>
    Value(I i) : v(static_cast<int64_t>(i)) {}
    Value(double d) : v(d) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(const char* s) : v(std::string(s)) {}

    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
    // Integer value (reals truncated, text parsed, NULL 0).
    int64_t AsInt() const;
    // Text form (integers and reals in decimal, NULL empty).
    std::string AsText() const;
    bool operator==(const Value&) const = default;
};

using Params = std::vector<Value>;

// The result of a query: column names and the rows in order.
struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    // Index of a column by name, or -1.
    int Column(std::string_view name) const;
};

class Connection;

// A prepared statement leased from a connection's cache; reset (bindings
// cleared) and handed back when destroyed. Must not outlive its Handle.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding; indexes start at 1 as in SQLite.
    void Bind(int index, int64_t value);
    void Bind(int index, double value);
    void Bind(int index, std::string_view value);
    void BindNull(int index);
    void Bind(int index, const Value& value);
    void BindAll(const Params& params);

    // Next row: true when a row is ready, false when done.
    Result<bool> Step();
    // Runs to completion; the number of rows changed.
    Result<int64_t> Run();

    int ColumnCount() const;
    std::string ColumnName(int col) const;
    bool IsNull(int col) const;
    int64_t Int(int col) const;
    double Real(int col) const;
    std::string Text(int col) const;
    Value Get(int col) const;

private:
    friend class Connection;
    Statement(Connection* conn, sqlite3_stmt* stmt, bool* busy);
    void Release();

    Connection* conn_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* busy_ = nullptr;  // cache flag of a cached statement
};

// A connection leased from a database's pool for the lifetime of the Handle.
// On a thread that is inside Transaction() for the same database, the handle
// uses the transaction's connection instead.
class Handle {
public:
    Handle(Handle&&) noexcept;
    Handle& operator=(Handle&&) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    Result<Statement> Prepare(std::string_view sql);
    // Runs one statement; returns the number of rows it changed.
    Result<int64_t> Exec(std::string_view sql, const Params& params = {});
    Result<Rows> Query(std::string_view sql, const Params& params = {});
    // First column of the first row; NULL when there is no row.
    Result<Value> Scalar(std::string_view sql, const Params& params = {});
    int64_t LastInsertId() const;
    // The clock the database was registered with: the time of the rows the
    // data layer stamps.
    const framework::Clock& Clock() const;

    struct Lease;

private:
    friend Result<Handle> Open(std::string_view alias);
    friend Status Transaction(const std::function<Status()>& body, std::string_view alias);
    explicit Handle(std::unique_ptr<Lease> lease);
    Connection* Conn() const;
    std::unique_ptr<Lease> lease_;
};

// The data source for a database file: "file:" and the path, with the
// characters that a URI file name gives a meaning to ("?", "#", "%")
// percent-encoded so that any path opens the file it names.
std::string FileUri(const std::filesystem::path& path);

// The placeholders of "IN (...)" for the values, which are padded with NULLs
// (never equal to anything) to the next power of two (at least 4): lists of
// similar length share one statement text, so the connections' statement
// caches hold a few texts instead of one per length.
std::string InPlaceholders(Params& values);

// Registers (or replaces) an alias. Opens a first connection to check the data
// source (a "file:" URI or a plain path), switches the file to WAL journaling
// and keeps the connection in the pool. `clock` is the time of the rows that
// the data layer stamps (null: the system clock).
Status RegisterDatabase(std::string_view alias, const std::string& dataSource,
                        std::shared_ptr<const framework::Clock> clock = nullptr);
// Forgets an alias; connections still leased close when handed back.
void UnregisterDatabase(std::string_view alias);

// Closes a database for the end of the process. From the call on no handle
// is leased any more (Open and Transaction fail with kind Unavailable), but
// a transaction under way goes on to its end: handles opened inside it use
// its connection, so a close never cuts one. Waits up to `bound` until
// every leased connection came back, then moves the write-ahead log into
// the main file (wal_checkpoint TRUNCATE) and closes every connection, so
// the main file alone holds the whole database. An error when a connection
// was still leased at the bound (it is closed when it comes back, and
// SQLite moves the log over as its last connection closes) or the
// checkpoint failed. A second call, or one for an unknown alias, does
// nothing. Must not be called by a thread that holds a handle of the alias.
Status Close(std::string_view alias, std::chrono::milliseconds bound);
// Close for every registered alias; the first error, after all were tried.
Status CloseAll(std::chrono::milliseconds bound);

// Leases a connection of a registered alias.
Result<Handle> Open(std::string_view alias = kDefaultAlias);

// One-call helpers on a fresh handle of the alias.
Result<int64_t> Exec(std::string_view sql, const Params& params = {}, std::string_view alias = kDefaultAlias);
Result<Rows> Query(std::string_view sql, const Params& params = {}, std::string_view alias = kDefaultAlias);
Result<Value> Scalar(std::string_view sql, const Params& params = {}, std::string_view alias = kDefaultAlias);

// Runs body inside "BEGIN IMMEDIATE" ... "COMMIT" on one connection; rolls
// back when body fails or throws. Every handle opened for the same alias on
// this thread while body runs (including those of the ORM) uses the
// transaction's connection. A nested call just runs body.
Status Transaction(const std::function<Status()>& body, std::string_view alias = kDefaultAlias);

// Transactions that Transaction() committed in this process, over every
// alias (tests and diagnostics).
uint64_t CommittedTransactions();

}  // namespace framework::db
