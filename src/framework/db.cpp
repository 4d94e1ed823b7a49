/*
 * Keeps a registry of named SQLite databases and lends out their connections. Open finds a
 * database by alias and wraps a connection in a Handle, whose Lease puts the connection back among
 * the idle ones when the handle ends. Statements come from a cache inside the connection and go
 * back to it when they are destroyed, so a Statement must end before the Handle it came from.
 * Transaction notes its connection in a thread-local list, and every Open of that database on the
 * same thread then joins it. Close refuses new leases first, then waits for those still out and
 * checkpoints the log.
 */
#include "framework/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace framework::db {

// ---- Value ---------------------------------------------------------------

int64_t Value::AsInt() const {
    // A real number is cut toward zero (-2.7 gives -2). Text counts by its leading digits, so
    // "12abc" gives 12, while text that starts with no number or overflows gives 0, as null does.
    if (auto* i = std::get_if<int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
    if (auto* s = std::get_if<std::string>(&v)) {
        int64_t out = 0;
        std::from_chars(s->data(), s->data() + s->size(), out);
        return out;
    }
    return 0;
}

std::string Value::AsText() const {
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) {
        char buf[32];
        // Writes the shortest form that reads back as the same double, so 0.1 gives "0.1" and 1.0
        // gives "1"; 32 bytes hold any double in this form.
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        return std::string(buf, r.ptr);
    }
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return {};
}

// Names are compared exactly, case included; the first of two equal names wins, and -1 means there
// is none.
int Rows::Column(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return static_cast<int>(i);
    return -1;
}

// ---- Connection ----------------------------------------------------------

namespace {
// Statements kept per connection; beyond this the idle ones are dropped.
constexpr size_t kMaxCachedStatements = 256;
// Idle connections kept per database: enough for every request thread of a
// busy browser session, so that requests do not open connections anew.
constexpr size_t kMaxIdleConnections = 128;
}  // namespace

// One SQLite connection with its cache of prepared statements. It has no lock of its own: a lease
// gives it to one holder at a time, and a transaction shares it only within its own thread.
class Connection {
public:
    static Result<std::unique_ptr<Connection>> Open(const std::string& source) {
        sqlite3* raw = nullptr;
        // URI lets the source be a "file:" name such as FileUri builds. NOMUTEX turns off SQLite's
        // own locking of the connection, so two threads must not use it at the same time.
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(source.c_str(), &raw, flags, nullptr);
        if (rc != SQLITE_OK) {
            // A failed open usually still yields a handle, which carries the message and has to be
            // closed; it is null only when SQLite could not allocate it, and closing null does
            // nothing.
            std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
            sqlite3_close_v2(raw);
            return Fail(text);
        }
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_busy_timeout(raw, kBusyTimeoutMs);
        return std::unique_ptr<Connection>(new Connection(raw));
    }

    ~Connection() {
        // The cached statements belong to the connection and are finalized before it; SQLite would
        // otherwise keep the connection half open until the last one was gone.
        for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
        sqlite3_close_v2(db_);
    }

    sqlite3* Raw() const { return db_; }
    std::string ErrorText() const { return sqlite3_errmsg(db_); }

    // The cache key is the exact SQL text, so two spellings of one query take two entries. An idle
    // entry is marked busy and lent out, a busy one leads to a private statement, and an unknown
    // text is compiled and cached.
    Result<Statement> Prepare(std::string_view sql) {
        std::string key(sql);
        if (auto it = cache_.find(key); it != cache_.end()) {
            if (!it->second.busy) {
                it->second.busy = true;
                return Statement(this, it->second.stmt, &it->second.busy);
            }
            // A prepared statement has a single cursor. Sharing it with a nested use of the same
            // text would reset the outer loop, so the inner use gets an uncached one.
            return PrepareFresh(sql, false);  // the same text is still running
        }
        // Busy entries survive this, so the cache can grow past the limit. With 256 entries of
        // which 3 are busy, 3 remain and the new one makes 4.
        if (cache_.size() >= kMaxCachedStatements) DropIdleStatements();
        auto stmt = PrepareRaw(sql, true);
        if (!stmt) return Fail(stmt.error());
        // Map nodes keep their address, so the busy flag can be handed out.
        auto& entry = cache_.emplace(std::move(key), Entry{*stmt, true}).first->second;
        return Statement(this, *stmt, &entry.busy);
    }

    // A statement handed back by its Statement; busy is its cache flag, or
    // null for a statement that is not cached.
    static void Return(sqlite3_stmt* stmt, bool* busy) {
        // The reset ends the statement's hold on the database, and clearing the bindings keeps one
        // user's parameters from reaching the next. Its result is ignored because it only repeats
        // the error of the last step, which Step has already reported.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (busy) *busy = false;
        else sqlite3_finalize(stmt);
    }

private:
    struct Entry {
        sqlite3_stmt* stmt;
        bool busy;
    };

    explicit Connection(sqlite3* db) : db_(db) {}

    Result<sqlite3_stmt*> PrepareRaw(std::string_view sql, bool persistent) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return Fail(ErrorText());
        }
        // Text that is empty or holds only a comment compiles without an error but gives no
        // statement.
        if (!stmt) return Fail("empty statement");
        return stmt;
    }

    Result<Statement> PrepareFresh(std::string_view sql, bool persistent) {
        auto stmt = PrepareRaw(sql, persistent);
        if (!stmt) return Fail(stmt.error());
        return Statement(this, *stmt, nullptr);
    }

    void DropIdleStatements() {
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (it->second.busy) {
                ++it;
                continue;
            }
            sqlite3_finalize(it->second.stmt);
            it = cache_.erase(it);
        }
    }

    sqlite3* db_;
    std::unordered_map<std::string, Entry> cache_;
};

// ---- Statement -----------------------------------------------------------

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, bool* busy) : conn_(conn), stmt_(stmt), busy_(busy) {}

// The source is left with null pointers, so its destructor gives nothing back and the statement is
// returned once.
Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far goes back to its connection before the new one is taken over.
        Release();
        conn_ = std::exchange(other.conn_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        busy_ = std::exchange(other.busy_, nullptr);
    }
    return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() {
    if (stmt_) Connection::Return(stmt_, busy_);
    stmt_ = nullptr;
    conn_ = nullptr;
    busy_ = nullptr;
}

void Statement::Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Statement::Bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
void Statement::Bind(int index, std::string_view value) {
    // TRANSIENT makes SQLite copy the bytes, so the text may be gone before the statement is
    // stepped.
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}
void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

void Statement::Bind(int index, const Value& value) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::nullptr_t>) BindNull(index);
            else if constexpr (std::is_same_v<X, std::string>) Bind(index, std::string_view(x));
            else Bind(index, x);
        },
        value.v);
}

void Statement::BindAll(const Params& params) {
    // SQLite numbers parameters from 1, so params[0] goes to parameter 1.
    for (size_t i = 0; i < params.size(); ++i) Bind(static_cast<int>(i + 1), params[i]);
}

Result<bool> Statement::Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message belongs to the connection's latest call, so it is copied before the reset makes
    // another one.
    std::string text = conn_->ErrorText();
    sqlite3_reset(stmt_);
    return Fail(text);
}

// Steps to the end even when rows come back, as with a RETURNING clause, so that the statement
// completes. The count is that of the latest INSERT, UPDATE or DELETE on the connection; after a
// BEGIN or CREATE it still shows an earlier statement's number.
Result<int64_t> Statement::Run() {
    for (;;) {
        auto row = Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
    }
    return static_cast<int64_t>(sqlite3_changes64(conn_->Raw()));
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string Statement::ColumnName(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return name ? name : "";
}
bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::Real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::Text(int col) const {
    // The text is fetched before its length, because fetching may convert the value and change its
    // size. Taking the length from SQLite also keeps zero bytes inside the text.
    const auto* text = sqlite3_column_text(stmt_, col);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Value Statement::Get(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return Value(Int(col));
    case SQLITE_FLOAT: return Value(Real(col));
    case SQLITE_NULL: return Value();
    // Covers blobs as well as text; a blob's bytes arrive unchanged in a string.
    default: return Value(Text(col));
    }
}

// ---- Databases and handles -----------------------------------------------

namespace {

// Held by the registry and by each lease, so it outlives its registration while a handle is still
// open. The source and clock are set before it is registered and are read without the lock.
struct Database {
    std::string source;
    std::shared_ptr<const framework::Clock> clock;
    std::mutex mutex;  // guards idle, leased and closed
    std::condition_variable returned;
    std::vector<std::unique_ptr<Connection>> idle;
    size_t leased = 0;  // connections handed out by Open and not back yet
    bool closed = false;
};

// Guards the registry map only. No path holds it together with a database's own mutex, so the two
// cannot deadlock.
std::mutex registryMutex;
std::unordered_map<std::string, std::shared_ptr<Database>>& Registry() {
    static std::unordered_map<std::string, std::shared_ptr<Database>> registry;
    return registry;
}

std::string Closed(std::string_view alias) { return "database '" + std::string(alias) + "' is closed"; }

std::shared_ptr<Database> Find(std::string_view alias) {
    std::lock_guard lock(registryMutex);
    auto it = Registry().find(std::string(alias));
    return it == Registry().end() ? nullptr : it->second;
}

// Transactions open on this thread: database and the connection they run on.
thread_local std::vector<std::pair<const Database*, Connection*>> activeTransactions;

// Matches the database object and not its alias, so a database registered anew under the same
// alias does not join a transaction on the old one.
Connection* ActiveConnection(const Database* db) {
    for (auto& [d, c] : activeTransactions)
        if (d == db) return c;
    return nullptr;
}

}  // namespace

// What a Handle holds, in one of two forms: a counted lease that owns its connection, or one that
// borrows a transaction's connection and gives nothing back at its end.
struct Handle::Lease {
    std::shared_ptr<Database> db;
    std::unique_ptr<Connection> owned;  // null when borrowed from a transaction
    Connection* conn = nullptr;
    bool counted = false;  // one of the database's leased connections

    ~Lease() {
        if (!counted) return;
        std::unique_ptr<Connection> gone;
        {
            std::lock_guard lock(db->mutex);
            --db->leased;
            // The connection is kept for reuse unless the database was closed or the idle list is
            // full. When opening it failed, owned is null and only the count goes down.
            if (owned && !db->closed && db->idle.size() < kMaxIdleConnections) db->idle.push_back(std::move(owned));
            else gone = std::move(owned);
        }
        db->returned.notify_all();
        // A closed database's connection closes here, outside the lock.
        gone.reset();
    }
};

Handle::Handle(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

Result<Statement> Handle::Prepare(std::string_view sql) { return lease_->conn->Prepare(sql); }

Result<int64_t> Handle::Exec(std::string_view sql, const Params& params) {
    auto stmt = Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(params);
    return stmt->Run();
}

Result<Rows> Handle::Query(std::string_view sql, const Params& params) {
    auto stmt = Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(params);
    Rows out;
    int n = stmt->ColumnCount();
    // Names are read before the first step, so a result without rows still has its columns.
    for (int c = 0; c < n; ++c) out.columns.push_back(stmt->ColumnName(c));
    for (;;) {
        auto row = stmt->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        auto& values = out.rows.emplace_back();
        values.reserve(static_cast<size_t>(n));
        for (int c = 0; c < n; ++c) values.push_back(stmt->Get(c));
    }
    return out;
}

Result<Value> Handle::Scalar(std::string_view sql, const Params& params) {
    auto stmt = Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(params);
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    // No row and a row holding NULL both give a null Value. Further rows are not read; the
    // statement's destructor resets it.
    if (!*row || stmt->ColumnCount() == 0) return Value();
    return stmt->Get(0);
}

// SQLite keeps this per connection, so ask the handle that did the insert; another handle may be
// on a different connection.
int64_t Handle::LastInsertId() const { return sqlite3_last_insert_rowid(lease_->conn->Raw()); }
Connection* Handle::Conn() const { return lease_->conn; }
const framework::Clock& Handle::Clock() const { return *lease_->db->clock; }

std::string FileUri(const std::filesystem::path& path) {
    std::string out = "file:";
    for (char c : path.string()) {
        // In a URI these characters would start a query, a fragment or an escape, so "a?b.db"
        // becomes "file:a%3Fb.db".
        if (c == '?' || c == '#' || c == '%') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Opens a connection at once, so a bad source fails here and not at first use; that connection
// becomes the first idle one. Registering a known alias replaces its entry, while handles already
// open stay with the old database.
Status RegisterDatabase(std::string_view alias, const std::string& dataSource,
                        std::shared_ptr<const framework::Clock> clock) {
    auto conn = Connection::Open(dataSource);
    if (!conn) return Fail(conn.error());
    sqlite3_stmt* stmt = nullptr;
    // WAL mode is stored in the database file, so connections opened later need not set it.
    if (sqlite3_prepare_v2((*conn)->Raw(), "PRAGMA journal_mode=WAL;", -1, &stmt, nullptr) != SQLITE_OK) {
        std::string text = (*conn)->ErrorText();
        sqlite3_finalize(stmt);
        return Fail(text);
    }
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail((*conn)->ErrorText());

    auto db = std::make_shared<Database>();
    db->source = dataSource;
    db->clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
    db->idle.push_back(std::move(*conn));
    std::lock_guard lock(registryMutex);
    Registry()[std::string(alias)] = std::move(db);
    return {};
}

void UnregisterDatabase(std::string_view alias) {
    std::shared_ptr<Database> gone;
    {
        std::lock_guard lock(registryMutex);
        auto it = Registry().find(std::string(alias));
        if (it == Registry().end()) return;
        gone = std::move(it->second);
        Registry().erase(it);
    }
    // Declared after gone, so the mutex is unlocked before the last reference can destroy it.
    std::lock_guard lock(gone->mutex);
    gone->idle.clear();
}

Status Close(std::string_view alias, std::chrono::milliseconds bound) {
    auto db = Find(alias);
    if (!db) return {};
    std::vector<std::unique_ptr<Connection>> idle;
    bool allBack = false;
    {
        std::unique_lock lock(db->mutex);
        if (db->closed) return {};
        // Set before the wait, so that Open refuses new leases and returning connections close
        // instead of becoming idle. The alias stays registered; a second Close finds the flag and
        // succeeds at once.
        db->closed = true;
        allBack = db->returned.wait_for(lock, bound, [&] { return db->leased == 0; });
        idle.swap(db->idle);
    }
    Status outcome;
    if (!allBack)
        outcome = Fail(std::string(alias) + ": a connection was still in use at the close", ErrorKind::Unavailable);
    // With no other connection open the checkpoint moves the whole log into
    // the main file and empties the log. One still in use may hold a read
    // that keeps part of the log: the checkpoint then reports busy.
    if (!idle.empty()) {
        int logFrames = 0, moved = 0;
        int rc =
            sqlite3_wal_checkpoint_v2(idle.front()->Raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &moved);
        if (rc != SQLITE_OK && outcome)
            outcome = Fail(std::string(alias) + ": checkpoint: " + idle.front()->ErrorText(), ErrorKind::Unavailable);
    }
    idle.clear();
    return outcome;
}

Status CloseAll(std::chrono::milliseconds bound) {
    // The aliases are copied because Close locks the registry again through Find, which would
    // deadlock under this lock.
    std::vector<std::string> aliases;
    {
        std::lock_guard lock(registryMutex);
        for (const auto& [alias, db] : Registry()) aliases.push_back(alias);
    }
    // All databases share one deadline. With a bound of 5000 ms, if the first takes 3000, the
    // second has 2000; after the deadline the rest are still closed, without waiting.
    const auto end = std::chrono::steady_clock::now() + bound;
    Status first;
    for (const auto& alias : aliases) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto closed = Close(alias, std::max(left, std::chrono::milliseconds(0)));
        if (!closed && first) first = closed;
    }
    return first;
}

Result<Handle> Open(std::string_view alias) {
    auto db = Find(alias);
    if (!db) return Fail("database alias '" + std::string(alias) + "' is not registered");
    auto lease = std::make_unique<Handle::Lease>();
    // This comes before the check for a closed database, so a transaction under way can finish
    // while Close waits for it.
    if (Connection* active = ActiveConnection(db.get())) {
        lease->conn = active;
        lease->db = std::move(db);
        return Handle(std::move(lease));
    }
    {
        std::lock_guard lock(db->mutex);
        if (db->closed) return Fail(Closed(alias), ErrorKind::Unavailable);
        if (!db->idle.empty()) {
            lease->owned = std::move(db->idle.back());
            db->idle.pop_back();
        }
        // Counted under the same lock as the closed check, so Close cannot see zero leases while
        // this one is being set up.
        ++db->leased;
        lease->counted = true;
    }
    // From here on the lease counts, and hands its connection back (or
    // just its count, when opening one fails) when it ends.
    lease->db = std::move(db);
    // Opening happens outside the lock, so a slow open does not hold up other threads. Nothing
    // limits how many connections are out at once, only how many stay idle.
    if (!lease->owned) {
        auto conn = Connection::Open(lease->db->source);
        if (!conn) return Fail(conn.error());
        lease->owned = std::move(*conn);
    }
    lease->conn = lease->owned.get();
    return Handle(std::move(lease));
}

// Each call takes its own lease, so outside a Transaction two calls may run on different
// connections; statements that depend on each other need one Handle or a Transaction.
Result<int64_t> Exec(std::string_view sql, const Params& params, std::string_view alias) {
    auto h = Open(alias);
    if (!h) return Fail(h.error());
    return h->Exec(sql, params);
}

Result<Rows> Query(std::string_view sql, const Params& params, std::string_view alias) {
    auto h = Open(alias);
    if (!h) return Fail(h.error());
    return h->Query(sql, params);
}

Result<Value> Scalar(std::string_view sql, const Params& params, std::string_view alias) {
    auto h = Open(alias);
    if (!h) return Fail(h.error());
    return h->Scalar(sql, params);
}

namespace {
std::atomic<uint64_t> committedTransactions{0};
}  // namespace

uint64_t CommittedTransactions() { return committedTransactions.load(); }

Status Transaction(const std::function<Status()>& body, std::string_view alias) {
    auto db = Find(alias);
    if (!db) return Fail("database alias '" + std::string(alias) + "' is not registered");
    // A nested call joins the outer transaction without a savepoint. Its failure rolls nothing
    // back by itself; the outer body must return the error for that to happen.
    if (ActiveConnection(db.get())) return body();

    auto h = Open(alias);
    if (!h) return Fail(h.error());
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the body.
    if (auto begun = h->Exec("BEGIN IMMEDIATE"); !begun) return Fail(begun.error());

    activeTransactions.emplace_back(db.get(), h->Conn());
    struct Pop {
        ~Pop() { activeTransactions.pop_back(); }
    };
    Status outcome;
    try {
        // Removes the entry before the commit or rollback, also when the body throws. Transactions
        // on several databases nest, so the last entry is the one added here.
        Pop pop;
        outcome = body();
    } catch (...) {
        (void)h->Exec("ROLLBACK");
        throw;
    }
    if (!outcome) {
        (void)h->Exec("ROLLBACK");
        return outcome;
    }
    // A failed COMMIT can leave the transaction open; the rollback keeps the connection from going
    // back to the idle list with it.
    if (auto committed = h->Exec("COMMIT"); !committed) {
        (void)h->Exec("ROLLBACK");
        return Fail(committed.error());
    }
    committedTransactions.fetch_add(1);
    return {};
}

// Pads the list with nulls to 4, 8, 16 and so on, so lists of many lengths share a few SQL texts
// in the statement cache. Five values become eight with "?, ?, ?, ?, ?, ?, ?, ?"; an empty list
// becomes four nulls and matches nothing. It suits IN only: a null inside NOT IN keeps the
// condition from ever being true.
std::string InPlaceholders(Params& values) {
    size_t size = 4;
    while (size < values.size()) size *= 2;
    values.resize(size);
    std::string out;
    for (size_t i = 0; i < size; ++i) out += i ? ", ?" : "?";
    return out;
}

}  // namespace framework::db
