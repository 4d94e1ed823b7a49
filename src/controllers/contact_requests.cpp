/*
 * Turns contact and invitation requests into cloud calls and local lookups. A people list goes
 * from the form values through BindContactList into SendPeople, which hands it to the caller's
 * sender. An id list goes from IdList through OwnersContact, one contact at a time, to the
 * caller's action in ActOnContacts. SendPeople and ActOnContacts write the answer and queue the
 * re-import themselves, so a handler has nothing to answer after them. No state is kept here
 * between requests.
 */
#include "controllers/contact_requests.hpp"

#include <limits>
#include <map>

#include "controllers/cloud_answer.hpp"
#include "controllers/engine_of.hpp"
#include "framework/text.hpp"
#include "models/contacts/friendship.hpp"
#include "tasks/contact_reimport.hpp"

namespace controllers {

namespace {

using Entry = std::map<std::string, std::string>;

// The index and key of a value named name[<index>][<key>]; the index is none
// for empty brackets. False for any other name.
bool SplitListName(const std::string& valueName, const std::string& name, std::optional<uint64_t>& index,
                   std::string& key) {
    // Both ends are tested before anything is cut, so the two removals stay within the text. With
    // name "contacts", "contacts[3][email]" is cut to "3][email" and parted into index 3 and key
    // "email"; "contacts[][email]" leaves no digits.
    if (!valueName.starts_with(name + "[") || !valueName.ends_with("]")) return false;
    std::string_view rest(valueName);
    rest.remove_prefix(name.size() + 1);
    rest.remove_suffix(1);
    auto close = rest.find("][");
    if (close == std::string_view::npos) return false;
    std::string_view digits = rest.substr(0, close);
    key = std::string(rest.substr(close + 2));
    if (digits.empty()) {
        index.reset();
        return true;
    }
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        // The bound is 1844674407370955160: ten times that plus the digit 9 still fits in 64 bits,
        // so the next line cannot wrap round to a small index and fill another entry.
        if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;  // beyond any list
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    index = value;
    return true;
}

}  // namespace

ContactList BindContactList(const framework::Request& request, const std::string& name, const std::string& noneText) {
    // Kept sparse: an index far beyond the values sent must not make the
    // program build that many entries. The walk below stops at the first
    // entry that fails, and an entry without values always fails.
    std::map<uint64_t, Entry> indexed;
    size_t unindexed = 0;
    // The form is walked before the query string, and emplace keeps what is already there, so the
    // form's value wins for the same index and key.
    for (const framework::Values* values : {&request.form, &request.query}) {
        for (const auto& [valueName, value] : values->Items()) {
            std::optional<uint64_t> index;
            std::string key;
            if (!SplitListName(valueName, name, index, key)) continue;
            if (!index) {
                ++unindexed;
                continue;
            }
            indexed[*index].emplace(key, value);  // the first value of a key counts
        }
    }
    if (indexed.empty() && unindexed == 0) return models::ValidationError{"validation_error", noneText};

    std::vector<crv_api_request::Contact> contacts;
    const Entry none;
    auto take = [&](const Entry& entry) -> std::optional<models::ValidationError> {
        auto get = [&](const char* key) {
            auto it = entry.find(key);
            return it == entry.end() ? std::string() : it->second;
        };
        ContactSubmitRequest check{get("email"), "", "", ""};
        if (auto invalid = models::IsValid(check)) return invalid;
        contacts.push_back({get("email"), get("first_name"), get("last_name"), ""});
        return std::nullopt;
    };
    if (!indexed.empty()) {
        const uint64_t last = indexed.rbegin()->first;
        // With a valid entry 0 and otherwise only index 5 sent, the walk fails at the empty entry
        // 1 and never reaches 5. The steps are thus bounded by the entries sent, not by the
        // highest index.
        for (uint64_t i = 0;; ++i) {
            auto it = indexed.find(i);
            if (auto invalid = take(it == indexed.end() ? none : it->second)) return *invalid;
            if (i == last) break;
        }
    }
    // These come after the indexed entries, so an error among those is reported first. One name
    // with empty brackets is enough to turn the whole list down.
    for (size_t i = 0; i < unindexed; ++i)
        if (auto invalid = take(none)) return *invalid;
    return contacts;
}

void SendPeople(framework::Controller& controller, const std::string& name, const std::string& noneText,
                const PeopleSender& send, const std::string& logPath, std::chrono::seconds delay) {
    auto bound = BindContactList(controller.Req(), name, noneText);
    if (auto* invalid = std::get_if<models::ValidationError>(&bound))
        return controller.ServeJSON(invalid->ToJson(), 401);
    auto sent = send(EngineOf(controller.Ctx()).Http(), controller.Ctx().User().ServerToken,
                     std::get<std::vector<crv_api_request::Contact>>(bound));
    const int status = crv_api::StatusOf(sent);
    framework::orm::Json result = crv_api_sdk::ResultToJson(sent);
    LogCloudCall(sent.has_value(), "POST", logPath, result, status);
    PassThrough(controller, status, result);
    auto& engine = EngineOf(controller.Ctx());
    tasks::QueueContactReimportAfter(engine.Workers(), engine.Queues(), delay);
}

std::vector<int64_t> IdList(const std::string& text) {
    std::vector<int64_t> ids;
    // "7,x,9" gives 7, 0, 9: a bad piece keeps its place, so ActOnContacts stops there instead of
    // passing on to 9.
    for (std::string_view piece : framework::Split(text, ",")) ids.push_back(framework::DecimalOrZero(piece));
    return ids;
}

models::ContactParams ContactListParams(const framework::Request& request, int64_t ownerId) {
    models::ContactParams params;
    for (const char* key : {"order_by", "order_dir", "limitstart", "limit", "q"}) params[key] = request.Value(key);
    params["user_id"] = std::to_string(ownerId);
    return params;
}

framework::orm::Json ContactCounts(int64_t ownerId, models::ContactParams& params) {
    framework::orm::Json meta = models::GetContactCounters(ownerId, params);
    meta["total"] = models::GetTotalUserContactsByType(ownerId, "", params);
    return meta;
}

std::optional<models::CrvUser> OwnersContact(const std::optional<models::CrvUser>& owner, int64_t localId) {
    if (!owner || localId == owner->Id) return std::nullopt;
    auto contact = models::GetCrvUserById(localId);
    if (!contact) return std::nullopt;
    if (!models::GetFriendship(owner->Id, contact->Id)) return std::nullopt;
    return std::move(*contact);
}

std::optional<models::CrvUser> OwnRow(int64_t crvUserId) {
    if (crvUserId == 0) return std::nullopt;
    auto row = models::GetCrvUserByCrvId(crvUserId);
    if (!row) return std::nullopt;
    return std::move(*row);
}

void ActOnContacts(framework::Controller& controller, const std::vector<int64_t>& ids,
                   const std::optional<models::CrvUser>& owner, std::chrono::seconds delay, const ContactAction& act) {
    bool cloudChanged = false;
    bool stopped = false;
    for (int64_t id : ids) {
        auto contact = OwnersContact(owner, id);
        // OwnersContact gives a contact only when there is an owner, so the owner may be read once
        // the first test has passed; act must stay second.
        if (!contact || !act(*owner, *contact)) {
            stopped = true;
            break;
        }
        cloudChanged = true;
    }
    // With ids 5, 6, 7 and a refusal at 6, contact 5 has changed in the cloud and 7 is not tried:
    // the re-import is queued and the answer is 404. A refusal at 5 queues nothing. The 404 return
    // must stay below this block.
    if (cloudChanged || !stopped) {
        auto& engine = EngineOf(controller.Ctx());
        tasks::QueueContactReimportAfter(engine.Workers(), engine.Queues(), delay);
    }
    if (stopped) return controller.Res().Write(404, "", "");
    const int64_t ownerId = owner ? owner->Id : 0;
    auto params = ContactListParams(controller.Req(), ownerId);
    controller.ServeJSON(framework::orm::Json{{"meta", ContactCounts(ownerId, params)}}, 201);
}

}  // namespace controllers
