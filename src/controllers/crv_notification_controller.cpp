/*
 * Serves a user's notifications by passing the path or request id through one number parser and
 * handing it to the model functions together with the id of the signed-in user. The model's
 * result, or its error text, goes out as JSON. A row's Status drives the rest: 0 counts as unread,
 * 1 is set by marking as read, and -1 takes the row out of the list. Marking goes through a shared
 * routine that ends by counting the unread rows again, so its answer reflects the change just
 * made.
 */
#include "controllers/crv_notification_controller.hpp"

#include <charconv>
#include <limits>

#include "framework/orm.hpp"
#include "framework/text.hpp"
#include "models/store/crv_notification.hpp"

namespace controllers {

namespace orm = framework::orm;
using Json = orm::Json;

int64_t ParseNotificationId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The prefix picks the base: "0x1F" is 31, "017" is 15, and "0" alone stays decimal. "0x" with
    // nothing after it takes the octal branch, leaves "x" and ends as 0.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // The whole text must be consumed, so "12a" gives 0, as does a value too big for 64 bits. A
    // second sign as in "--5" fails too, because from_chars takes no minus for an unsigned type.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive. The magnitude
        // 9223372036854775808 has no positive int64_t, so the minimum is returned directly instead
        // of being negated.
        if (magnitude > max + 1) return 0;
        return magnitude == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > max) return 0;
    return static_cast<int64_t>(magnitude);
}

std::vector<framework::RouteRow<CrvNotificationController>> CrvNotificationController::Rows() {
    using C = CrvNotificationController;
    auto rows = framework::StandardRows<C>();
    rows.insert(rows.end(), {
                                {"put", "/:id/read", "MarkRead", &C::MarkRead},
                            });
    return rows;
}

namespace {

// Counts the user's rows with Status 0; a failed count is reported as 0.
int64_t UnreadTotal(int64_t user) {
    auto n = models::GetAllCrvNotificationTotal({{"Status", "0"}, {"CrvUserId", std::to_string(user)}});
    return n ? *n : 0;
}

}  // namespace

void CrvNotificationController::Post() { Res().Write(200, "", ""); }

void CrvNotificationController::GetOne() {
    auto row = models::GetUserCrvNotificationById(ParseNotificationId(Param(":id")), Ctx().User().CrvUserId);
    if (!row) {
        ServeJSON(Json(row.error().text));
        return;
    }
    Json answer = Json::object();
    answer["notification"] = orm::ToJson(*row);
    ServeJSON(answer);
}

void CrvNotificationController::GetAll() {
    auto args = orm::ParseListRequest([this](const std::string& key) { return GetString(key); });
    if (!args) {
        ServeJSON(Json(args.error().text));
        return;
    }
    const int64_t user = Ctx().User().CrvUserId;
    // Set after the request is parsed, so these values replace any the client sent under the same
    // keys. Rows with Status -1 drop out here.
    args->query["Status__gt"] = "-1";
    args->query["CrvUserId"] = std::to_string(user);
    auto list =
        models::GetAllCrvNotification(args->query, args->fields, args->sortby, args->order, args->offset, args->limit);
    if (!list) {
        ServeJSON(Json(list.error().text));
        return;
    }
    Json meta = Json::object();
    // Counts the rows in this answer, after offset and limit were applied.
    meta["total"] = list->size();
    meta["unread_count"] = list->empty() ? 0 : UnreadTotal(user);
    Json answer = Json::object();
    answer["meta"] = std::move(meta);
    answer["notifications"] = Json(*list);
    if (list->empty()) answer["notifications"] = Json::array();
    ServeJSON(answer);
}

void CrvNotificationController::Put() {
    models::CrvNotification record;
    record.Id = ParseNotificationId(Param(":id"));
    // Parsing with exceptions off turns malformed text into a discarded value, which is tested
    // before anything reads it.
    Json body = Json::parse(Req().body, nullptr, false);
    if (body.is_discarded()) {
        ServeJSON(Json("Error: the body is not valid JSON"));
        return;
    }
    if (auto read = orm::FromJson(body, record); !read) {
        ServeJSON(Json(read.error().text));
        return;
    }
    auto done = models::UpdateUserCrvNotificationById(record, Ctx().User().CrvUserId);
    ServeJSON(Json(done ? std::string("OK") : done.error().text));
}

void CrvNotificationController::Delete() {
    auto done = models::DeleteUserCrvNotification(ParseNotificationId(Param(":id")), Ctx().User().CrvUserId);
    ServeJSON(Json(done ? std::string("OK") : done.error().text));
}

// Handles a comma-separated list of ids, loading and saving each row for this user only. A piece
// that finds no row is skipped and the rest still go through: in "4,x,7" the "x" is read as id 0.
void CrvNotificationController::Mark(int status) {
    const int64_t user = Ctx().User().CrvUserId;
    const std::string ids = GetString("id");
    for (std::string_view piece : framework::Split(ids, ",")) {
        if (auto row = models::GetUserCrvNotificationById(ParseNotificationId(piece), user)) {
            row->Status = status;
            (void)models::UpdateUserCrvNotificationById(*row, user);
        }
    }
    Json answer = Json::object();
    answer["total"] = UnreadTotal(user);
    ServeJSON(answer);
}

// Status 1 leaves the unread count, but GetAll still lists the row.
void CrvNotificationController::MarkRead() { Mark(1); }
// Status -1 leaves both the unread count and GetAll's list.
void CrvNotificationController::MarkHide() { Mark(-1); }

}  // namespace controllers
