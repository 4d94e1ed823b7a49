#pragma once
// The two in-memory example resources served under "/v1": objects and users.
// Each store has its own lock, held for the whole of every store operation;
// reads hand out copies. Nothing is persisted: every start begins with the
// seeded rows.
//
// The routes need no sign-in, so what the stores hold is bounded in all: at
// most kSampleStoreRows rows in each, and at most kSampleStoreBytes of text
// (ids, names, passwords, profile fields) in each. An add or an update that
// would pass a bound changes nothing and fails with kObjectStoreFull or
// kUserStoreFull; another local user cannot grow the program's memory through
// them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"

namespace models {

// The developer handle: the first object's player, the demo user's name and
// the prefix of new object ids.
inline constexpr const char* kDeveloperHandle = "corvdev";

inline constexpr std::size_t kSampleStoreRows = 1000;
inline constexpr std::size_t kSampleStoreBytes = std::size_t{1} << 20;
inline constexpr const char* kObjectStoreFull = "Object store full";
inline constexpr const char* kUserStoreFull = "User store full";

struct Object {
    std::string ObjectId;
    int64_t Score = 0;
    std::string PlayerName;
};

struct Profile {
    std::string Gender;
    int64_t Age = 0;
    std::string Address;
    std::string Email;
};

struct User {
    std::string Id;
    std::string Username;
    std::string Password;
    models::Profile Profile;
};

// Seeds both stores afresh; the demo user's password is a deployment setting.
void SeedSampleStores(const std::string& demoUserPassword);

// The new object's id, or kObjectStoreFull.
framework::Result<std::string> AddOne(Object object);
std::optional<Object> GetOne(const std::string& id);
std::map<std::string, Object> GetAllObjects();
// Sets the stored object's Score; false when no object has that id.
bool UpdateScore(const std::string& id, int64_t score);
void DeleteObject(const std::string& id);

// The new user's id, or kUserStoreFull.
framework::Result<std::string> AddUser(User user);
std::optional<User> GetUser(const std::string& id);
std::map<std::string, User> GetAllUsers();
// Copies every non-empty field of update (Age: non-zero) into the stored
// user; the error "User Not Exist" when no user has that id, kUserStoreFull
// when the user would pass the store's bound.
framework::Result<User> UpdateUser(const std::string& id, const User& update);
void DeleteUser(const std::string& id);
// True when a stored user has exactly that name and that password; always
// false for an empty password, so a user stored without one (the demo user
// when no SampleApi.DemoUserPassword is set) never signs in.
bool Login(const std::string& username, const std::string& password);

// JSON forms. A user is written without its password.
nlohmann::ordered_json ToJson(const Object& object);
nlohmann::ordered_json ToJson(const User& user);
// Reads a request body: keys match field names without regard to case, a
// value of the wrong type leaves its field empty, a body that is empty or not
// JSON leaves every field empty.
Object ObjectFromJson(const std::string& body);
User UserFromJson(const std::string& body);

}  // namespace models
