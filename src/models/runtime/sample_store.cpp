/*
 * Keeps two in-memory tables, sample objects and sample users, each a map behind its own mutex,
 * and converts their rows to and from JSON. Reads hand out copies, so callers never hold a
 * reference into a map. Adding a row or updating a user first passes a size check on row count and
 * text bytes, made under the same lock as the write. Contents last only as long as the process,
 * and seeding replaces them.
 */
#include "models/runtime/sample_store.hpp"

#include <chrono>
#include <mutex>

#include "framework/text.hpp"

namespace models {
namespace {

// Functions that touch `objects` take `mutex` for their whole body or block; the mutex is not
// recursive, so one of them must not call another while holding it.
struct ObjectStore {
    std::mutex mutex;
    std::map<std::string, Object> objects;
};
struct UserStore {
    std::mutex mutex;
    std::map<std::string, User> users;
};

ObjectStore& Objects() {
    static ObjectStore s;
    return s;
}
UserStore& Users() {
    static UserStore s;
    return s;
}

// Counts string contents only. Score, Age and the map's own overhead are left out, so the byte
// limit bounds text, not total memory. A new text field must be added here to count.
std::size_t TextBytes(const Object& o) { return o.ObjectId.size() + o.PlayerName.size(); }
std::size_t TextBytes(const User& u) {
    return u.Id.size() + u.Username.size() + u.Password.size() + u.Profile.Gender.size() + u.Profile.Address.size() +
           u.Profile.Email.size();
}

const std::string& IdOf(const Object& o) { return o.ObjectId; }
const std::string& IdOf(const User& u) { return u.Id; }

// The text bytes of every row but the one under `except`.
template <typename Row>
std::size_t StoreBytes(const std::map<std::string, Row>& rows, const std::string& except = {}) {
    std::size_t total = 0;
    for (const auto& [id, row] : rows)
        if (id != except) total += TextBytes(row);
    return total;
}

// Whether `row` fits beside the other rows of the store.
template <typename Row>
bool Fits(const std::map<std::string, Row>& rows, const Row& row, bool added) {
    // Only an added row can raise the row count, so an update is still possible when the table is
    // full.
    if (added && rows.size() >= kSampleStoreRows) return false;
    const std::size_t bytes = TextBytes(row);
    // The first test keeps the subtraction from wrapping below zero in unsigned arithmetic. If the
    // limit were 1000 and the row 300 bytes, the others could hold up to 700. For an update the
    // stored version is left out of the sum, as the new one replaces it.
    return bytes <= kSampleStoreBytes &&
           StoreBytes(rows, added ? std::string() : IdOf(row)) <= kSampleStoreBytes - bytes;
}

std::string NowNanos() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A value of another type, null included, leaves the target as it was.
void ReadText(const nlohmann::ordered_json& v, std::string& into) {
    if (v.is_string()) into = v.get<std::string>();
}

// The parser stores non-negative integers as unsigned, so a value above the signed range must be
// caught before conversion: 9223372036854775808 is ignored instead of turning negative. Fractions
// such as 2.5 are ignored too.
void ReadInt(const nlohmann::ordered_json& v, int64_t& into) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
        into = v.get<int64_t>();
    }
}

// Parsing runs with exceptions off. Malformed text, or valid JSON that is an array or a number,
// becomes an empty object, so the readers return a row with default fields and report no error.
nlohmann::ordered_json ParseObject(const std::string& body) {
    auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return nlohmann::ordered_json::object();
    return doc;
}

// Keys match without regard to case, and the document's order is kept, so with both "age": 20 and
// "AGE": 30 the later one wins and Age is 30.
Profile ProfileFromJson(const nlohmann::ordered_json& doc) {
    Profile p;
    if (!doc.is_object()) return p;
    for (const auto& [key, value] : doc.items()) {
        if (framework::EqualsNoCase(key, "Gender")) ReadText(value, p.Gender);
        else if (framework::EqualsNoCase(key, "Age")) ReadInt(value, p.Age);
        else if (framework::EqualsNoCase(key, "Address")) ReadText(value, p.Address);
        else if (framework::EqualsNoCase(key, "Email")) ReadText(value, p.Email);
    }
    return p;
}

}  // namespace

// Assigns whole maps, so rows added earlier are lost. The object lock is released before the user
// lock is taken, so the two are not held together.
void SeedSampleStores(const std::string& demoUserPassword) {
    {
        std::lock_guard lock(Objects().mutex);
        Objects().objects = {
            {"hjkhsbnmn123", Object{"hjkhsbnmn123", 100, kDeveloperHandle}},
            {"mjjkxsxsaa23", Object{"mjjkxsxsaa23", 101, "someone"}},
        };
    }
    std::lock_guard lock(Users().mutex);
    User demo{"user_10001", kDeveloperHandle, demoUserPassword,
              Profile{"male", 20, "Singapore", "corvdev@example.com"}};
    Users().users = {{demo.Id, demo}};
}

// Any ObjectId sent by the caller is overwritten. The id is made before the size check because its
// length counts towards the byte limit.
framework::Result<std::string> AddOne(Object object) {
    std::lock_guard lock(Objects().mutex);
    object.ObjectId = kDeveloperHandle + NowNanos();
    if (!Fits(Objects().objects, object, true)) return framework::Fail(kObjectStoreFull);
    Objects().objects[object.ObjectId] = object;
    return object.ObjectId;
}

std::optional<Object> GetOne(const std::string& id) {
    std::lock_guard lock(Objects().mutex);
    auto it = Objects().objects.find(id);
    if (it == Objects().objects.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, Object> GetAllObjects() {
    std::lock_guard lock(Objects().mutex);
    return Objects().objects;
}

// Needs no size check, since a score adds no text bytes.
bool UpdateScore(const std::string& id, int64_t score) {
    std::lock_guard lock(Objects().mutex);
    auto it = Objects().objects.find(id);
    if (it == Objects().objects.end()) return false;
    it->second.Score = score;
    return true;
}

// An unknown id is ignored, and the caller is not told.
void DeleteObject(const std::string& id) {
    std::lock_guard lock(Objects().mutex);
    Objects().objects.erase(id);
}

// Works like AddOne: the caller's Id is replaced first, then the row is measured with its new id
// and stored, or refused with nothing changed.
framework::Result<std::string> AddUser(User user) {
    std::lock_guard lock(Users().mutex);
    user.Id = "user_" + NowNanos();
    if (!Fits(Users().users, user, true)) return framework::Fail(kUserStoreFull);
    Users().users[user.Id] = user;
    return user.Id;
}

std::optional<User> GetUser(const std::string& id) {
    std::lock_guard lock(Users().mutex);
    auto it = Users().users.find(id);
    if (it == Users().users.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, User> GetAllUsers() {
    std::lock_guard lock(Users().mutex);
    return Users().users;
}

// An empty string or an Age of 0 in `update` means keep the stored value, so this call cannot
// clear a field. With a stored Age of 20, an update carrying only Address leaves 20 in place. The
// Id in `update` is ignored.
framework::Result<User> UpdateUser(const std::string& id, const User& update) {
    std::lock_guard lock(Users().mutex);
    auto it = Users().users.find(id);
    if (it == Users().users.end()) return framework::Fail("User Not Exist");
    // Changes go into a copy, so an update refused for size leaves the stored user whole and not
    // half changed.
    User u = it->second;
    if (!update.Username.empty()) u.Username = update.Username;
    if (!update.Password.empty()) u.Password = update.Password;
    if (update.Profile.Age != 0) u.Profile.Age = update.Profile.Age;
    if (!update.Profile.Address.empty()) u.Profile.Address = update.Profile.Address;
    if (!update.Profile.Gender.empty()) u.Profile.Gender = update.Profile.Gender;
    if (!update.Profile.Email.empty()) u.Profile.Email = update.Profile.Email;
    if (!Fits(Users().users, u, false)) return framework::Fail(kUserStoreFull);
    it->second = u;
    return u;
}

void DeleteUser(const std::string& id) {
    std::lock_guard lock(Users().mutex);
    Users().users.erase(id);
}

// Rows are keyed by id, so the name is found by scanning. Usernames are not kept unique; any one
// row matching both name and password is enough.
bool Login(const std::string& username, const std::string& password) {
    // A user without a password (the demo user when the deployment sets
    // none) can never sign in: an empty password proves nothing.
    if (password.empty()) return false;
    std::lock_guard lock(Users().mutex);
    for (const auto& [id, u] : Users().users)
        if (!u.Password.empty() && u.Username == username && u.Password == password) return true;
    return false;
}

nlohmann::ordered_json ToJson(const Object& o) {
    return {{"ObjectId", o.ObjectId}, {"Score", o.Score}, {"PlayerName", o.PlayerName}};
}

// Password is left out on purpose of the output shape: the result holds Id, Username and Profile
// only, so a user written out and read back has an empty password.
nlohmann::ordered_json ToJson(const User& u) {
    nlohmann::ordered_json profile = {{"Gender", u.Profile.Gender},
                                      {"Age", u.Profile.Age},
                                      {"Address", u.Profile.Address},
                                      {"Email", u.Profile.Email}};
    return {{"Id", u.Id}, {"Username", u.Username}, {"Profile", profile}};
}

// Unknown keys are skipped and absent ones keep their defaults, so the result alone does not show
// whether a field was sent.
Object ObjectFromJson(const std::string& body) {
    Object o;
    const auto doc = ParseObject(body);
    for (const auto& [key, value] : doc.items()) {
        if (framework::EqualsNoCase(key, "ObjectId")) ReadText(value, o.ObjectId);
        else if (framework::EqualsNoCase(key, "Score")) ReadInt(value, o.Score);
        else if (framework::EqualsNoCase(key, "PlayerName")) ReadText(value, o.PlayerName);
    }
    return o;
}

// Password is read here although ToJson does not write it. A Profile that is not an object is
// skipped; one that is replaces the whole profile, with its absent fields at their defaults.
User UserFromJson(const std::string& body) {
    User u;
    const auto doc = ParseObject(body);
    for (const auto& [key, value] : doc.items()) {
        if (framework::EqualsNoCase(key, "Id")) ReadText(value, u.Id);
        else if (framework::EqualsNoCase(key, "Username")) ReadText(value, u.Username);
        else if (framework::EqualsNoCase(key, "Password")) ReadText(value, u.Password);
        else if (framework::EqualsNoCase(key, "Profile") && value.is_object()) u.Profile = ProfileFromJson(value);
    }
    return u;
}

}  // namespace models
