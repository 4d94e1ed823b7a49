/*
 * Turns table descriptions and list requests into SQLite statements and runs some of them. Finish
 * checks a TableInfo and prepares its fixed statements; RegisterTable records it, and SyncSchema
 * then creates missing tables, columns and indexes. For reading, ParseListRequest turns request
 * values into ListArgs, and PlanList or PlanCount turns the filters into a Plan of SQL text plus
 * bound parameters. Field names are resolved through TableInfo::Find and values are bound as
 * parameters, so request text doesn't become part of the SQL. The placeholders in the text and the
 * entries in params must stay in the same order.
 */
#include "framework/orm.hpp"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "framework/clock.hpp"
#include "framework/numbers.hpp"
#include "framework/text.hpp"

namespace framework::orm {

namespace {

// A double quote inside the name isn't doubled, so the names passed in must come from the model
// (table, column and index names) and not from a request.
std::string Quote(std::string_view name) {
    std::string out = "\"";
    out += name;
    out += '"';
    return out;
}

// Decimal 64-bit integer, the whole text (an optional sign included).
bool ParseInt64(std::string_view text, int64_t& out) {
    // std::from_chars accepts "-" but not "+", so one plus is taken off by hand: "+42" gives 42,
    // while "++42" is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // Both checks are needed: from_chars stops at the first foreign character and still reports
    // success, so "12x" is caught only by the end pointer. A number beyond 64 bits fails here,
    // where SaturatedDecimal would hold it at the end of the range.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Accepts exactly the spellings listed; for other text, such as "yes" or an empty string, it
// returns false and leaves out unchanged.
bool ParseBool(std::string_view text, bool& out) {
    static const std::set<std::string_view> yes{"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string_view> no{"0", "f", "F", "FALSE", "false", "False"};
    if (yes.contains(text)) return out = true, true;
    if (no.contains(text)) return out = false, true;
    return false;
}

}  // namespace

// ---- Schema --------------------------------------------------------------

const FieldInfo* TableInfo::Find(std::string_view name) const {
    // Matches either the field's name or its column; the first field in declaration order wins.
    // The pointer refers into fields, so it is valid only while that vector is left as it is.
    for (const auto& f : fields)
        if (f.name == name || f.column == name) return &f;
    return nullptr;
}

// Must run before a TableInfo is synchronised or queried: it numbers the fields, finds the primary
// key and builds the statements that the other functions rely on. A wrong model is a programming
// error and throws std::logic_error instead of returning a Status.
void detail::Finish(TableInfo& info) {
    auto broken = [&](const std::string& why) {
        throw std::logic_error("model of table '" + info.table + "': " + why);
    };
    int pks = 0;
    for (size_t i = 0; i < info.fields.size(); ++i) {
        auto& f = info.fields[i];
        f.index = i;
        if (f.Has(flag::kPk)) {
            if (f.type != Type::Int64) broken("the primary key must be an int64_t field");
            info.pk = i;
            ++pks;
        }
        if (f.Has(flag::kDateTime) && f.type != Type::DateTime)
            broken("date and time field '" + f.name + "' must be a std::string");
        // A flag on one field becomes a set of one name, so that SyncTable and the check below
        // treat it like an index over several fields.
        if (f.Has(flag::kUnique)) info.uniques.push_back({f.name});
        if (f.Has(flag::kIndex)) info.indexes.push_back({f.name});
    }
    // Other code takes fields[info.pk] without a check, which is right only when exactly one key
    // has been found.
    if (pks != 1) broken("exactly one primary key is required");
    for (const auto* sets : {&info.indexes, &info.uniques})
        for (const auto& set : *sets)
            for (const auto& name : set)
                if (!info.Find(name)) broken("index names unknown field '" + name + "'");

    // For the fields id, name and age with id as the key, this gives an INSERT of (name, age) with
    // two placeholders and an UPDATE that sets name and age and ends in WHERE "id" = ?. Parameters
    // are therefore bound in field order without the key, and for the update the key comes last.
    std::string columns, placeholders, assignments;
    for (const auto& f : info.fields) {
        if (!columns.empty()) columns += ", ";
        columns += Quote(f.column);
        // The key is selected but neither inserted nor updated; SQLite assigns it to a new row.
        if (f.index == info.pk) continue;
        if (!placeholders.empty()) {
            placeholders += ", ";
            assignments += ", ";
        }
        placeholders += '?';
        assignments += Quote(f.column) + " = ?";
    }
    std::string names;
    for (const auto& f : info.fields)
        if (f.index != info.pk) names += (names.empty() ? "" : ", ") + Quote(f.column);
    info.selectAll = "SELECT " + columns + " FROM " + Quote(info.table);
    info.insert = "INSERT INTO " + Quote(info.table) + " (" + names + ") VALUES (" + placeholders + ")";
    info.update =
        "UPDATE " + Quote(info.table) + " SET " + assignments + " WHERE " + Quote(info.fields[info.pk].column) + " = ?";
}

// ---- Registry and schema synchronisation --------------------------------

namespace {
std::mutex registryMutex;
std::vector<const TableInfo*>& Tables() {
    // Built at the first call, so a registration made while other static objects are still being
    // initialised finds a working list.
    static std::vector<const TableInfo*> tables;
    return tables;
}

// Non-key columns get NOT NULL together with a default because SyncTable also uses this text in
// ALTER TABLE ADD COLUMN: SQLite refuses a NOT NULL column without a non-null default there, and
// existing rows take that default.
std::string ColumnDefinition(const FieldInfo& f) {
    std::string def = Quote(f.column) + " ";
    // SQLite allows AUTOINCREMENT only on an integer primary key; with it, the id of a deleted row
    // isn't given out again.
    if (f.Has(flag::kPk)) return def + "integer NOT NULL PRIMARY KEY AUTOINCREMENT";
    switch (f.type) {
    case Type::Int64:
    case Type::Int:
    case Type::Bool: return def + "integer NOT NULL DEFAULT 0";
    case Type::Double: return def + "real NOT NULL DEFAULT 0";
    case Type::DateTime: return def + "datetime NOT NULL DEFAULT ''";
    case Type::Text:
        if (f.size > 0) return def + "varchar(" + std::to_string(f.size) + ") NOT NULL DEFAULT ''";
        return def + "text NOT NULL DEFAULT ''";
    }
    return def;
}

std::string IndexStatement(const TableInfo& info, const std::vector<std::string>& set, bool unique) {
    // The name is derived from the table and columns: a unique index on name and age of table user
    // becomes uniq_user_name_age. IF NOT EXISTS compares only this name, so a changed set of
    // columns creates a new index and leaves the old one in place.
    std::string name = (unique ? "uniq_" : "idx_") + info.table;
    std::string columns;
    for (const auto& field : set) {
        // Not null for a model that has passed Finish, which has looked up each name in the index
        // sets.
        const FieldInfo* f = info.Find(field);
        name += "_" + f->column;
        columns += (columns.empty() ? "" : ", ") + Quote(f->column);
    }
    return std::string(unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " + Quote(name) + " ON " +
           Quote(info.table) + " (" + columns + ")";
}

// Only adds what is missing. Columns that the model no longer has, or whose type or default has
// changed, stay as they are in the database.
Status SyncTable(const TableInfo& info, std::string_view alias) {
    auto h = db::Open(alias);
    if (!h) return Fail(h.error());
    auto exists = h->Scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {info.table});
    if (!exists) return Fail(exists.error());
    if (exists->AsInt() == 0) {
        std::string sql = "CREATE TABLE " + Quote(info.table) + " (";
        for (const auto& f : info.fields) sql += (f.index ? ", " : "") + ColumnDefinition(f);
        sql += ")";
        if (auto made = h->Exec(sql); !made) return Fail(made.error());
    } else {
        auto present = h->Query("SELECT name FROM pragma_table_info(?)", {info.table});
        if (!present) return Fail(present.error());
        std::set<std::string> names;
        for (const auto& row : present->rows) names.insert(row[0].AsText());
        for (const auto& f : info.fields) {
            if (names.contains(f.column)) continue;
            // SQLite can't add a primary key column to an existing table, so this case is reported
            // instead of tried.
            if (f.Has(flag::kPk)) return Fail("table " + info.table + " has no primary key column " + f.column);
            auto added = h->Exec("ALTER TABLE " + Quote(info.table) + " ADD COLUMN " + ColumnDefinition(f));
            if (!added) return Fail(added.error());
        }
    }
    // Indexes come after the columns, since an index may cover a column that was added just above.
    for (const auto& set : info.indexes)
        if (auto made = h->Exec(IndexStatement(info, set, false)); !made) return Fail(made.error());
    for (const auto& set : info.uniques)
        if (auto made = h->Exec(IndexStatement(info, set, true)); !made) return Fail(made.error());
    return {};
}
}  // namespace

void RegisterTable(const TableInfo& info) {
    std::lock_guard lock(registryMutex);
    // The same object or a second model with the same table name is ignored, so the first
    // registration wins. Only the pointer is kept: info must outlive its use through the registry.
    for (const auto* t : Tables())
        if (t == &info || t->table == info.table) return;
    Tables().push_back(&info);
}

std::vector<const TableInfo*> RegisteredTables() {
    std::lock_guard lock(registryMutex);
    // Returns a copy, so SyncSchema can go through the tables without holding the lock while it
    // runs SQL.
    return Tables();
}

Status SyncSchema(std::string_view alias) {
    Status first;
    for (const auto* info : RegisteredTables()) {
        // Each table has a transaction of its own. A failing table doesn't stop the ones after it,
        // and the first error is the one returned.
        auto synced = db::Transaction([&] { return SyncTable(*info, alias); }, alias);
        if (!synced && first) first = synced;
    }
    return first;
}

// ---- The list endpoint's parser -------------------------------------------

Result<ListArgs> ParseListRequest(const std::function<std::string(const std::string&)>& value) {
    ListArgs args;
    const auto list = [](std::string_view text) {
        const auto pieces = Split(text, ",");
        return std::vector<std::string>(pieces.begin(), pieces.end());
    };
    // An empty value leaves the member as ListArgs initialises it, so value can return an empty
    // string for an absent parameter.
    if (auto v = value("fields"); !v.empty()) args.fields = list(v);
    if (auto v = value("sortby"); !v.empty()) args.sortby = list(v);
    if (auto v = value("order"); !v.empty()) args.order = list(v);
    if (auto v = value("query"); !v.empty()) {
        for (std::string_view pair : Split(v, ",")) {
            // Only the first colon separates key and value, so the pair "start__gte:10:30" keeps
            // "10:30" as its value. A key given twice keeps the last value.
            size_t colon = pair.find(':');
            if (colon == std::string_view::npos) return Fail(std::string(kInvalidQueryPair));
            args.query[std::string(pair.substr(0, colon))] = pair.substr(colon + 1);
        }
    }
    // Digits past the 64-bit range are held at its end: an offset far past
    // any list still lies past it (an empty list), never at its start.
    args.limit = SaturatedDecimal(value("limit")).value_or(1000);
    // Text that is not a number counts as absent. Negative numbers pass through here and get their
    // meaning in PlanList.
    args.offset = SaturatedDecimal(value("offset")).value_or(0);
    return args;
}

// ---- Query plans -----------------------------------------------------------

namespace {

// Converts by the field's type, so that a number is bound as a number and compared as one: as
// text, "9" would sort after "10". Text that doesn't fit the type is an error naming the field,
// not a condition that silently matches nothing.
Result<db::Value> Convert(const FieldInfo& f, const std::string& text) {
    auto bad = [&] { return Fail("Error: invalid value '" + text + "' for field '" + f.name + "'"); };
    switch (f.type) {
    case Type::Int64:
    case Type::Int: {
        int64_t n = 0;
        if (!ParseInt64(text, n)) return bad();
        return db::Value(n);
    }
    case Type::Bool: {
        bool b = false;
        if (!ParseBool(text, b)) return bad();
        // Booleans are stored in integer columns as 0 or 1, so "true" and "T" must both be bound
        // as 1.
        return db::Value(b ? 1 : 0);
    }
    case Type::Double: {
        double d = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return bad();
        return db::Value(d);
    }
    case Type::Text:
    case Type::DateTime: return db::Value(text);
    }
    return bad();
}

// LIKE pattern text matching value literally (with ESCAPE '\').
std::string LikeLiteral(std::string_view value) {
    std::string out;
    for (char c : value) {
        // The backslash has to be escaped along with the wildcards, or one in the value would act
        // as the escape character: 50%_a becomes 50\%\_a.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// GLOB pattern text matching value literally (GLOB is case-sensitive).
std::string GlobLiteral(std::string_view value) {
    std::string out;
    for (char c : value) {
        // GLOB has no escape character, so a special character is put in a set of its own: a*b
        // becomes a[*]b.
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// Adds the condition of one query entry to where/params.
Status AddCondition(const TableInfo& info, std::string key, const std::string& value, std::string& where,
                    db::Params& params) {
    // Dots are another way to write the separator: "age.gte" becomes "age__gte". The replacement
    // contains no dot, so the loop ends.
    for (size_t at; (at = key.find('.')) != std::string::npos;) key.replace(at, 1, "__");
    std::string name = key, lookup = "exact";
    // Cuts at the first "__": "age__gte" gives the field "age" and the lookup "gte", and a key
    // without a separator means "exact".
    if (size_t at = key.find("__"); at != std::string::npos) {
        name = key.substr(0, at);
        lookup = key.substr(at + 2);
    }
    const FieldInfo* f = info.Find(name);
    if (!f) return Fail("Error: unknown field '" + name + "'");
    const std::string col = Quote(f->column);
    std::string cond;

    auto compare = [&](const char* op) -> Status {
        auto v = Convert(*f, value);
        if (!v) return Fail(v.error());
        cond = col + op + "?";
        params.push_back(std::move(*v));
        return {};
    };
    auto like = [&](const std::string& pattern) {
        // SQLite's LIKE ignores the case of ASCII letters, which is why the lookups starting with
        // "i" use it, while contains, startswith and endswith use the case-sensitive GLOB.
        cond = col + " LIKE ? ESCAPE '\\'";
        params.emplace_back(pattern);
    };
    auto glob = [&](const std::string& pattern) {
        cond = col + " GLOB ?";
        params.emplace_back(pattern);
    };

    Status ok;
    if (lookup == "exact" || lookup == "eq") ok = compare(" = ");
    else if (lookup == "ne" || lookup == "nq") ok = compare(" != ");
    else if (lookup == "gt") ok = compare(" > ");
    else if (lookup == "gte") ok = compare(" >= ");
    else if (lookup == "lt") ok = compare(" < ");
    else if (lookup == "lte") ok = compare(" <= ");
    else if (lookup == "iexact") like(LikeLiteral(value));
    else if (lookup == "contains") glob("*" + GlobLiteral(value) + "*");
    else if (lookup == "icontains") like("%" + LikeLiteral(value) + "%");
    else if (lookup == "startswith") glob(GlobLiteral(value) + "*");
    else if (lookup == "istartswith") like(LikeLiteral(value) + "%");
    else if (lookup == "endswith") glob("*" + GlobLiteral(value));
    else if (lookup == "iendswith") like("%" + LikeLiteral(value));
    else if (lookup == "in") {
        // The value lists the candidates separated by ",".
        cond = col + " IN (";
        bool firstItem = true;
        for (std::string_view item : Split(value, ",")) {
            auto v = Convert(*f, std::string(item));
            if (!v) return Fail(v.error());
            cond += firstItem ? "?" : ", ?";
            firstItem = false;
            params.push_back(std::move(*v));
        }
        cond += ")";
    } else if (lookup == "between") {
        // The value holds the two bounds separated by ",".
        auto bounds = Split(value, ",");
        if (bounds.size() != 2) return Fail("Error: 'between' needs two values separated by ','");
        // BETWEEN includes both ends, and the bounds are bound in the order given: "18,30" matches
        // 18 to 30, while "30,18" matches nothing.
        for (std::string_view b : bounds) {
            auto v = Convert(*f, std::string(b));
            if (!v) return Fail(v.error());
            params.push_back(std::move(*v));
        }
        cond = col + " BETWEEN ? AND ?";
    } else if (lookup == "isnull") {
        bool isNull = false;
        if (!ParseBool(value, isNull)) return Fail("Error: invalid value '" + value + "' for 'isnull'");
        cond = col + (isNull ? " IS NULL" : " IS NOT NULL");
    } else {
        return Fail("Error: unknown lookup '" + lookup + "'");
    }
    // Covers the comparison lookups, whose conversion error is held in ok; where is left unchanged
    // in that case.
    if (!ok) return ok;
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
    return {};
}

Result<std::string> Where(const TableInfo& info, const QueryMap& query, db::Params& params) {
    // Joins the entries with AND and appends their parameters in the same order as the text. The
    // result is empty without entries and otherwise starts with " WHERE ". After an error params
    // may already hold values, so it shouldn't be reused for another statement.
    std::string where;
    for (const auto& [key, value] : query)
        if (auto added = AddCondition(info, key, value, where, params); !added) return Fail(added.error());
    return where;
}

// Takes one direction per field or one for all of them: sorting by name and age with the single
// order "desc" makes both descending. Without sort fields the result is empty, and an order given
// alone is an error.
Result<std::string> OrderBy(const TableInfo& info, const ListArgs& args) {
    const auto& sortby = args.sortby;
    const auto& order = args.order;
    if (sortby.empty()) {
        if (!order.empty()) return Fail(std::string(kUnusedOrder));
        return std::string();
    }
    // Also refuses an empty order when there are sort fields, so order[0] exists in the loop
    // below.
    if (sortby.size() != order.size() && order.size() != 1) return Fail(std::string(kOrderSizeMismatch));
    for (const auto& o : order)
        if (o != "asc" && o != "desc") return Fail(std::string(kInvalidOrder));
    std::string out = " ORDER BY ";
    for (size_t i = 0; i < sortby.size(); ++i) {
        const FieldInfo* f = info.Find(sortby[i]);
        if (!f) return Fail("Error: unknown field '" + sortby[i] + "'");
        const std::string& dir = order.size() == sortby.size() ? order[i] : order[0];
        if (i) out += ", ";
        out += Quote(f->column) + (dir == "asc" ? " ASC" : " DESC");
    }
    return out;
}

}  // namespace

// Puts the statement together in the order of its parameters: first the filter values, then limit
// and offset. The plan points into info.fields, so info must outlive it.
Result<detail::Plan> detail::PlanList(const TableInfo& info, const ListArgs& args, bool projection) {
    Plan plan;
    auto where = Where(info, args.query, plan.params);
    if (!where) return Fail(where.error());
    auto order = OrderBy(info, args);
    if (!order) return Fail(order.error());
    if (projection) {
        std::string columns;
        for (const auto& name : args.fields) {
            const FieldInfo* f = info.Find(name);
            if (!f) return Fail("Error: unknown field '" + name + "'");
            columns += (columns.empty() ? "" : ", ") + Quote(f->column);
            // The columns and keys follow the order of the SELECT list, since RunProjection reads
            // the results by position. The key keeps the spelling of the request, which may be the
            // field's name or its column.
            plan.columns.push_back(f);
            plan.keys.push_back(name);
        }
        plan.sql = "SELECT " + columns + " FROM " + Quote(info.table);
    } else {
        plan.sql = info.selectAll;
        for (const auto& f : info.fields) plan.columns.push_back(&f);
    }
    plan.sql += *where;
    plan.sql += *order;
    plan.sql += " LIMIT ? OFFSET ?";
    // A limit of 0 means the default of 1000, a negative one becomes -1, which SQLite reads as no
    // limit, and 25 stays 25.
    int64_t limit = args.limit == 0 ? 1000 : (args.limit < 0 ? -1 : args.limit);
    plan.params.emplace_back(limit);
    plan.params.emplace_back(args.offset < 0 ? 0 : args.offset);
    return plan;
}

// Gives the filter without the leading keyword, for use inside a larger condition: WHERE "age" > ?
// becomes "age" > ?, and an empty query gives an empty string.
Result<std::string> detail::Conditions(const TableInfo& info, const QueryMap& query, db::Params& params) {
    auto where = Where(info, query, params);
    if (!where) return Fail(where.error());
    // Where() starts its text with " WHERE " when there is any condition.
    constexpr std::string_view kWhere = " WHERE ";
    if (where->starts_with(kWhere)) return where->substr(kWhere.size());
    return std::string();
}

// Wraps the two lists in a ListArgs so that the checks of OrderBy apply here too; the result keeps
// its leading " ORDER BY ".
Result<std::string> detail::OrderClause(const TableInfo& info, const std::vector<std::string>& sortby,
                                        const std::vector<std::string>& order) {
    ListArgs args;
    args.sortby = sortby;
    args.order = order;
    return OrderBy(info, args);
}

// Builds its filter with the same Where as PlanList but has no limit or offset, so it counts all
// the matching rows and not just one page.
Result<detail::Plan> detail::PlanCount(const TableInfo& info, const QueryMap& query) {
    Plan plan;
    auto where = Where(info, query, plan.params);
    if (!where) return Fail(where.error());
    plan.sql = "SELECT COUNT(*) FROM " + Quote(info.table) + *where;
    return plan;
}

// Needs a plan made with projection set: otherwise keys is empty while columns isn't, and the
// lookup by position would run past its end.
Result<std::vector<Json>> detail::RunProjection(const Plan& plan) {
    std::vector<Json> out;
    auto ran = ForEachRow(plan, [&](db::Statement& st) {
        Json obj = Json::object();
        for (size_t c = 0; c < plan.columns.size(); ++c) {
            int col = static_cast<int>(c);
            Json& slot = obj[plan.keys[c]];
            switch (plan.columns[c]->type) {
            case Type::Int64:
            case Type::Int: slot = st.Int(col); break;
            // Stored as 0 or 1; the comparison makes it a JSON boolean instead of a number.
            case Type::Bool: slot = st.Int(col) != 0; break;
            case Type::Double: slot = st.Real(col); break;
            case Type::Text:
            case Type::DateTime: slot = st.Text(col); break;
            }
        }
        out.push_back(std::move(obj));
    });
    if (!ran) return Fail(ran.error());
    return out;
}

Result<int64_t> detail::RunCount(const TableInfo& info, const QueryMap& query) {
    auto plan = PlanCount(info, query);
    if (!plan) return Fail(plan.error());
    auto n = db::Scalar(plan->sql, plan->params);
    if (!n) return Fail(n.error());
    std::fprintf(stderr, "total %lld\n", static_cast<long long>(n->AsInt()));
    return n->AsInt();
}

// Runs on the caller's handle, so it also sees changes that this connection hasn't committed yet.
// A failed query and a missing row give different errors.
Status detail::CheckExists(db::Handle& h, const TableInfo& info, int64_t id) {
    auto found = h.Scalar(
        "SELECT COUNT(*) FROM " + Quote(info.table) + " WHERE " + Quote(info.fields[info.pk].column) + " = ?", {id});
    if (!found) return Fail(found.error());
    if (found->AsInt() == 0) return FailNotFound(std::string(kNoRowFound));
    return {};
}

void detail::PrintUpdated(int64_t n) {
    std::printf("Number of records updated in database: %lld\n", static_cast<long long>(n));
    // Output to a pipe or file is held in a buffer, so the flush makes the line appear at once.
    std::fflush(stdout);
}

void detail::PrintDeleted(int64_t n) {
    std::printf("Number of records deleted in database: %lld\n", static_cast<long long>(n));
    std::fflush(stdout);
}

// Takes the time from the handle's clock instead of the system's, so the text follows whatever
// clock that handle carries.
std::string detail::NowText(const db::Handle& h) { return FormatRfc3339Utc(h.Clock().Now()); }

}  // namespace framework::orm
