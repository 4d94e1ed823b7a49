#pragma once
// The data-access layer: a model is a plain struct plus one schema, and every
// model gets the same six operations (add, read by id, list, count, update by
// id, delete) over the database alias "default".
//
// Declaring a model:
//
//   struct CrvNotification {
//       int64_t Id = 0;
//       std::string Title;
//       int Status = 0;
//       std::string CreatedAt;
//       static const framework::orm::Schema<CrvNotification>& Meta();
//   };
//   ORM_DATA_ACCESS(CrvNotification)   // AddCrvNotification, GetCrvNotificationById, ...
//
//   // in the .cpp
//   const orm::Schema<CrvNotification>& CrvNotification::Meta() {
//       static const orm::Schema<CrvNotification> schema{"notifications", {
//           ORM_FIELD(CrvNotification, Id, "id", "id", orm::Pk),
//           ORM_FIELD(CrvNotification, Title, "title", "title", orm::Size(128)),
//           ORM_FIELD(CrvNotification, Status, "status", "status", orm::Index),
//           ORM_FIELD(CrvNotification, CreatedAt, "created_at", "created_at", orm::AutoNowAdd),
//       }};
//       return schema;
//   }
//
// Names that arrive from a request (query keys and lookups, fields, sortby) are
// only ever looked up in the schema's field table; the SQL text is made from
// the schema alone and every value is bound with "?".
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/db.hpp"
#include "framework/error.hpp"

namespace framework::orm {

// Error of a read that finds no row.
inline constexpr std::string_view kNoRowFound = "<QuerySeter> no row found";
// Errors of the list ordering.
inline constexpr std::string_view kInvalidOrder = "Error: Invalid order. Must be either [asc|desc]";
inline constexpr std::string_view kOrderSizeMismatch =
    "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1";
inline constexpr std::string_view kUnusedOrder = "Error: unused 'order' fields";
// Error of the list endpoint's "query" value.
inline constexpr std::string_view kInvalidQueryPair = "Error: invalid query key/value pair";

using Json = nlohmann::ordered_json;
using QueryMap = std::map<std::string, std::string>;

// ---- Schema --------------------------------------------------------------

enum class Type { Int64, Int, Double, Bool, Text, DateTime };

// Per-field options, combined with "|": orm::Pk, orm::Size(128) | orm::Unique.
struct Options {
    unsigned flags = 0;
    int size = 0;
    constexpr Options operator|(Options o) const { return {flags | o.flags, size ? size : o.size}; }
};
namespace flag {
inline constexpr unsigned kPk = 1, kUnique = 2, kIndex = 4, kDateTime = 8, kAutoNowAdd = 16, kAutoNow = 32;
}
// Primary key assigned by the database (an int64_t field).
inline constexpr Options Pk{flag::kPk};
// A unique index / a plain index over this one column.
inline constexpr Options Unique{flag::kUnique};
inline constexpr Options Index{flag::kIndex};
// A std::string field holding a date and time as RFC 3339 UTC text.
inline constexpr Options DateTime{flag::kDateTime};
// Date and time set to the current time on insert / on insert and update.
inline constexpr Options AutoNowAdd{flag::kDateTime | flag::kAutoNowAdd};
inline constexpr Options AutoNow{flag::kDateTime | flag::kAutoNow};
// Declared size of a text column.
constexpr Options Size(int n) { return {0, n}; }

struct FieldInfo {
    std::string name;    // upper camel, exactly as the struct member
    std::string column;  // lower snake
    std::string json;    // key of the record's JSON form
    Type type = Type::Text;
    int size = 0;
    unsigned flags = 0;
    size_t index = 0;  // position in the schema
    bool Has(unsigned f) const { return (flags & f) != 0; }
};

// The type-independent part of a schema.
struct TableInfo {
    std::string table;
    std::vector<FieldInfo> fields;
    // Index and unique sets, by field name (single-column ones included).
    std::vector<std::vector<std::string>> indexes;
    std::vector<std::vector<std::string>> uniques;
    size_t pk = 0;

    // A field by its field name or its column name; null when none.
    const FieldInfo* Find(std::string_view name) const;
    // SQL made once from the schema.
    std::string selectAll;  // SELECT "c1", "c2", ... FROM "t"
    std::string insert;     // INSERT INTO "t" (all but pk) VALUES (?, ...)
    std::string update;     // UPDATE "t" SET all but pk = ? WHERE pk = ?
};

template <class T>
using Member = std::variant<int64_t T::*, int T::*, double T::*, bool T::*, std::string T::*>;

template <class T>
struct Field {
    FieldInfo info;
    Member<T> member;

    template <class M>
    Field(const char* name, M T::*ptr, const char* column, const char* json, Options o = {})
        // Built in the initialiser: assigning short names to the members
        // afterwards trips a false maybe-uninitialized warning of GCC 12.
        : info{name, column, json, Type::Text, o.size, o.flags, 0}, member(ptr) {
        if constexpr (std::is_same_v<M, int64_t>) info.type = Type::Int64;
        else if constexpr (std::is_same_v<M, int>) info.type = Type::Int;
        else if constexpr (std::is_same_v<M, double>) info.type = Type::Double;
        else if constexpr (std::is_same_v<M, bool>) info.type = Type::Bool;
        else info.type = (o.flags & flag::kDateTime) ? Type::DateTime : Type::Text;
    }
};

// One row of a schema; the field name is the member's own name.
#define ORM_FIELD(Model, Member, Column, JsonKey, ...) \
    ::framework::orm::Field<Model>(#Member, &Model::Member, Column, JsonKey __VA_OPT__(, ) __VA_ARGS__)

namespace detail {
// Fills the derived parts of a table and checks it; a broken declaration
// throws std::logic_error at start-up.
void Finish(TableInfo& info);
}  // namespace detail

template <class T>
class Schema {
public:
    Schema(std::string table, std::initializer_list<Field<T>> fields,
           std::vector<std::vector<std::string>> indexes = {}, std::vector<std::vector<std::string>> uniques = {}) {
        info_.table = std::move(table);
        for (const auto& f : fields) {
            info_.fields.push_back(f.info);
            members_.push_back(f.member);
        }
        info_.indexes = std::move(indexes);
        info_.uniques = std::move(uniques);
        detail::Finish(info_);
    }
    const TableInfo& Info() const { return info_; }
    const std::vector<Member<T>>& Members() const { return members_; }
    int64_t& Id(T& m) const { return m.*std::get<int64_t T::*>(members_[info_.pk]); }
    int64_t Id(const T& m) const { return m.*std::get<int64_t T::*>(members_[info_.pk]); }

private:
    TableInfo info_;
    std::vector<Member<T>> members_;
};

// ---- Registry and schema synchronisation --------------------------------

void RegisterTable(const TableInfo& info);
template <class T>
void RegisterModel() {
    RegisterTable(T::Meta().Info());
}
// Tables registered so far, in registration order.
std::vector<const TableInfo*> RegisteredTables();

// Brings the database in line with every registered model without dropping
// anything: a missing table is created with its indexes; an existing table
// gets its missing columns (NOT NULL with the type's zero as default) and
// missing indexes.
Status SyncSchema(std::string_view alias = db::kDefaultAlias);

// ---- List arguments and the list endpoint's parser ----------------------

struct ListArgs {
    QueryMap query{};
    std::vector<std::string> fields{};
    std::vector<std::string> sortby{};
    std::vector<std::string> order{};
    int64_t offset = 0;
    int64_t limit = 0;  // 0: 1000 rows; negative: no limit
};

// Reads "fields", "sortby", "order", "query", "limit" and "offset" of the
// generated list endpoint through value (the request value of a key, empty
// when absent). "limit" and "offset" are decimal (an unreadable one: 1000
// rows, offset 0); digits past the 64-bit range are held at its end. A query
// pair without ":" fails with kInvalidQueryPair.
Result<ListArgs> ParseListRequest(const std::function<std::string(const std::string&)>& value);

// ---- Query plans (SQL made from the schema only) ------------------------

namespace detail {
struct Plan {
    std::string sql;
    db::Params params;
    std::vector<const FieldInfo*> columns;  // selected fields, in result order
    std::vector<std::string> keys;          // projection keys as the caller wrote them
};
// SELECT for a list; with projection the columns named by args.fields.
Result<Plan> PlanList(const TableInfo& info, const ListArgs& args, bool projection);
Result<Plan> PlanCount(const TableInfo& info, const QueryMap& query);
// The conditions of a query map joined by " AND " (empty for an empty map),
// without the WHERE keyword; their values are appended to params. For models
// that add a condition group of their own to the generated filters.
Result<std::string> Conditions(const TableInfo& info, const QueryMap& query, db::Params& params);
// " ORDER BY ..." of the list rules (empty without sortby), or their errors.
Result<std::string> OrderClause(const TableInfo& info, const std::vector<std::string>& sortby,
                                const std::vector<std::string>& order);
Result<std::vector<Json>> RunProjection(const Plan& plan);
Result<int64_t> RunCount(const TableInfo& info, const QueryMap& query);
Status CheckExists(db::Handle& h, const TableInfo& info, int64_t id);
void PrintUpdated(int64_t n);
void PrintDeleted(int64_t n);
// The time of a stamped row: the database's clock, as RFC 3339 UTC text.
std::string NowText(const db::Handle& h);
}  // namespace detail

// ---- Record <-> row, record <-> JSON -------------------------------------

template <class T>
void BindField(db::Statement& st, int index, const T& m, const Member<T>& member) {
    std::visit(
        [&](auto ptr) {
            using M = std::remove_cvref_t<decltype(m.*ptr)>;
            if constexpr (std::is_same_v<M, std::string>) st.Bind(index, std::string_view(m.*ptr));
            else if constexpr (std::is_same_v<M, double>) st.Bind(index, m.*ptr);
            else st.Bind(index, static_cast<int64_t>(m.*ptr));
        },
        member);
}

template <class T>
void ReadField(const db::Statement& st, int col, T& m, const Member<T>& member) {
    std::visit(
        [&](auto ptr) {
            using M = std::remove_cvref_t<decltype(m.*ptr)>;
            if constexpr (std::is_same_v<M, std::string>) m.*ptr = st.Text(col);
            else if constexpr (std::is_same_v<M, double>) m.*ptr = st.Real(col);
            else if constexpr (std::is_same_v<M, bool>) m.*ptr = st.Int(col) != 0;
            else m.*ptr = static_cast<M>(st.Int(col));
        },
        member);
}

// The record's JSON form: every field in schema order under its JSON key.
template <class T>
Json ToJson(const T& m) {
    const auto& s = T::Meta();
    Json out = Json::object();
    const auto& fields = s.Info().fields;
    for (size_t i = 0; i < fields.size(); ++i)
        std::visit([&](auto ptr) { out[fields[i].json] = m.*ptr; }, s.Members()[i]);
    return out;
}

namespace detail {
// The JSON integer as M when M holds it exactly; nothing for a value outside
// M's range (2^64-1 is never read as -1).
template <class M, class J>
std::optional<M> IntegerIn(const J& value) {
    if (value.is_number_unsigned()) {
        auto v = value.template get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<M>::max())) return std::nullopt;
        return static_cast<M>(v);
    }
    auto v = value.template get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<M>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<M>::max()))
        return std::nullopt;
    return static_cast<M>(v);
}
}  // namespace detail

// Reads a record's JSON form into m: a key present replaces the field, absent
// keys and nulls leave it as it is; a value of the wrong kind fails, and so
// does an integer outside its field's range ("Error: value out of range for
// 'status'", kind Invalid). On failure m may hold the fields read before.
template <class T, class J>
Status FromJson(const J& j, T& m) {
    if (!j.is_object()) return Fail("Error: a JSON object is expected");
    const auto& s = T::Meta();
    const auto& fields = s.Info().fields;
    for (size_t i = 0; i < fields.size(); ++i) {
        auto it = j.find(fields[i].json);
        if (it == j.end() || it->is_null()) continue;
        bool inRange = true;
        bool ok = std::visit(
            [&](auto ptr) {
                using M = std::remove_cvref_t<decltype(m.*ptr)>;
                if constexpr (std::is_same_v<M, std::string>) {
                    if (!it->is_string()) return false;
                    m.*ptr = it->template get<std::string>();
                } else if constexpr (std::is_same_v<M, bool>) {
                    if (!it->is_boolean()) return false;
                    m.*ptr = it->template get<bool>();
                } else if constexpr (std::is_same_v<M, double>) {
                    if (!it->is_number()) return false;
                    m.*ptr = it->template get<double>();
                } else {
                    if (!it->is_number_integer()) return false;
                    auto v = detail::IntegerIn<M>(*it);
                    if (!v) {
                        inRange = false;
                        return false;
                    }
                    m.*ptr = *v;
                }
                return true;
            },
            s.Members()[i]);
        if (!inRange) return Fail("Error: value out of range for '" + fields[i].json + "'", ErrorKind::Invalid);
        if (!ok) return Fail("Error: invalid value for '" + fields[i].json + "'", ErrorKind::Invalid);
    }
    return {};
}

// ---- The six operations --------------------------------------------------

namespace detail {

// Runs the plan's statement and hands every row it yields to `read`, with
// the statement on that row.
template <class Read>
Status ForEachRow(const Plan& plan, Read&& read) {
    auto h = db::Open();
    if (!h) return Fail(h.error());
    auto st = h->Prepare(plan.sql);
    if (!st) return Fail(st.error());
    st->BindAll(plan.params);
    for (;;) {
        auto row = st->Step();
        if (!row) return Fail(row.error());
        if (!*row) return {};
        read(*st);
    }
}

}  // namespace detail

template <class T>
Result<std::vector<T>> RunRecords(const detail::Plan& plan) {
    const auto& members = T::Meta().Members();
    std::vector<T> out;
    auto ran = detail::ForEachRow(plan, [&](db::Statement& st) {
        T& m = out.emplace_back();
        for (size_t c = 0; c < plan.columns.size(); ++c)
            ReadField(st, static_cast<int>(c), m, members[plan.columns[c]->index]);
    });
    if (!ran) return Fail(ran.error());
    return out;
}

namespace detail {

// Stamps the row's automatic time fields (those of every write, and on an
// insert those of the first write too) with the time of the database's clock.
template <class T>
void StampTimes(T& row, const db::Handle& h, bool inserting) {
    const auto& s = T::Meta();
    for (const auto& f : s.Info().fields)
        if (f.Has(flag::kAutoNow) || (inserting && f.Has(flag::kAutoNowAdd)))
            row.*std::get<std::string T::*>(s.Members()[f.index]) = NowText(h);
}

// Binds every field of the row but its id, in field order from parameter 1
// on; returns the number of the next parameter.
template <class T>
int BindAllButId(db::Statement& st, const T& row) {
    const auto& s = T::Meta();
    int param = 1;
    for (const auto& f : s.Info().fields)
        if (f.index != s.Info().pk) BindField(st, param++, row, s.Members()[f.index]);
    return param;
}

// Runs `change` (a statement on the handle, answering the rows it changed)
// in one transaction, once the row with that id is known to exist; the
// number of rows changed.
template <class Change>
Result<int64_t> ChangeExistingRow(const TableInfo& info, int64_t id, Change&& change) {
    int64_t changed = 0;
    auto done = db::Transaction([&]() -> Status {
        auto h = db::Open();
        if (!h) return Fail(h.error());
        if (auto found = CheckExists(*h, info, id); !found) return found;
        Result<int64_t> ran = change(*h);
        if (!ran) return Fail(ran.error());
        changed = *ran;
        return {};
    });
    if (!done) return Fail(done.error());
    return changed;
}

}  // namespace detail

// Inserts m as a new row; stores the new id into m's primary key and returns it.
template <class T>
Result<int64_t> Insert(T& m) {
    const auto& s = T::Meta();
    auto h = db::Open();
    if (!h) return Fail(h.error());
    detail::StampTimes(m, *h, true);
    auto st = h->Prepare(s.Info().insert);
    if (!st) return Fail(st.error());
    detail::BindAllButId(*st, m);
    if (auto ran = st->Run(); !ran) return Fail(ran.error());
    int64_t id = h->LastInsertId();
    s.Id(m) = id;
    return id;
}

// Reads the row with that primary key.
template <class T>
Result<T> Read(int64_t id) {
    const auto& info = T::Meta().Info();
    detail::Plan plan;
    plan.sql = info.selectAll + " WHERE \"" + info.fields[info.pk].column + "\" = ?";
    plan.params.emplace_back(id);
    for (const auto& f : info.fields) plan.columns.push_back(&f);
    auto rows = RunRecords<T>(plan);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return FailNotFound(std::string(kNoRowFound));
    return std::move(rows->front());
}

// The list as records (args.fields must be empty).
template <class T>
Result<std::vector<T>> List(const ListArgs& args) {
    if (!args.fields.empty()) return Fail("Error: a record list takes no fields");
    auto plan = detail::PlanList(T::Meta().Info(), args, false);
    if (!plan) return Fail(plan.error());
    return RunRecords<T>(*plan);
}

// The first row matching every condition of the query (no order), or the
// not-found error kNoRowFound.
template <class T>
Result<T> First(QueryMap query) {
    ListArgs args;
    args.query = std::move(query);
    args.limit = 1;
    auto rows = List<T>(args);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return FailNotFound(std::string(kNoRowFound));
    return std::move(rows->front());
}

// The list as JSON values: whole records in their JSON form, or with fields
// objects keyed by the field names as the caller wrote them.
template <class T>
Result<std::vector<Json>> ListValues(const ListArgs& args) {
    if (!args.fields.empty()) {
        auto plan = detail::PlanList(T::Meta().Info(), args, true);
        if (!plan) return Fail(plan.error());
        return detail::RunProjection(*plan);
    }
    auto records = List<T>(args);
    if (!records) return Fail(records.error());
    std::vector<Json> out;
    out.reserve(records->size());
    for (const auto& r : *records) out.push_back(ToJson(r));
    return out;
}

// Number of rows matching the query; also writes "total <n>" to standard error.
template <class T>
Result<int64_t> Count(const QueryMap& query) {
    return detail::RunCount(T::Meta().Info(), query);
}

// Rewrites every column but the id of the row with m's id; the row is read
// first and a missing row changes nothing.
template <class T>
Status Update(const T& m) {
    const auto& s = T::Meta();
    T row = m;
    auto changed = detail::ChangeExistingRow(s.Info(), s.Id(row), [&](db::Handle& h) -> Result<int64_t> {
        detail::StampTimes(row, h, false);
        auto st = h.Prepare(s.Info().update);
        if (!st) return Fail(st.error());
        st->Bind(detail::BindAllButId(*st, row), s.Id(row));
        return st->Run();
    });
    if (!changed) return Fail(changed.error());
    detail::PrintUpdated(*changed);
    return {};
}

// Deletes the row with that id; the row is read first and a missing row is
// an error.
template <class T>
Status Delete(int64_t id) {
    const auto& info = T::Meta().Info();
    auto changed = detail::ChangeExistingRow(info, id, [&](db::Handle& h) {
        return h.Exec("DELETE FROM \"" + info.table + "\" WHERE \"" + info.fields[info.pk].column + "\" = ?", {id});
    });
    if (!changed) return Fail(changed.error());
    detail::PrintDeleted(*changed);
    return {};
}

// Rows of a plain SQL query read into records: result columns are matched to
// fields by column name; other columns are ignored.
template <class T>
Result<std::vector<T>> QueryRecords(std::string_view sql, const db::Params& params = {}) {
    const auto& s = T::Meta();
    auto h = db::Open();
    if (!h) return Fail(h.error());
    auto st = h->Prepare(sql);
    if (!st) return Fail(st.error());
    st->BindAll(params);
    std::vector<const Member<T>*> map;
    for (int c = 0; c < st->ColumnCount(); ++c) {
        const FieldInfo* f = s.Info().Find(st->ColumnName(c));
        map.push_back(f ? &s.Members()[f->index] : nullptr);
    }
    std::vector<T> out;
    for (;;) {
        auto row = st->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        T& m = out.emplace_back();
        for (size_t c = 0; c < map.size(); ++c)
            if (map[c]) ReadField(*st, static_cast<int>(c), m, *map[c]);
    }
    return out;
}

}  // namespace framework::orm

// The generated data-access set of model M, as thin inline functions:
// AddM, GetMById, GetAllM, GetAllMTotal, UpdateMById, DeleteM.
#define ORM_DATA_ACCESS(M)                                                                             \
    inline ::framework::Result<int64_t> Add##M(M& m) { return ::framework::orm::Insert(m); }           \
    inline ::framework::Result<M> Get##M##ById(int64_t id) { return ::framework::orm::Read<M>(id); }   \
    inline ::framework::Result<std::vector<::framework::orm::Json>> GetAll##M(                         \
        const ::framework::orm::QueryMap& query, const std::vector<std::string>& fields,               \
        const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, \
        int64_t limit) {                                                                               \
        return ::framework::orm::ListValues<M>({query, fields, sortby, order, offset, limit});         \
    }                                                                                                  \
    inline ::framework::Result<int64_t> GetAll##M##Total(const ::framework::orm::QueryMap& q) {        \
        return ::framework::orm::Count<M>(q);                                                          \
    }                                                                                                  \
    inline ::framework::Status Update##M##ById(const M& m) { return ::framework::orm::Update(m); }     \
    inline ::framework::Status Delete##M(int64_t id) { return ::framework::orm::Delete<M>(id); }
