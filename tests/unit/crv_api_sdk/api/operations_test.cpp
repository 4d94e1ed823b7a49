// The cloud operations against the stand-in cloud service over real HTTPS:
// every request as the service received it, byte for byte, and how each
// answer becomes a status and a result value.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <type_traits>

#include "crv_api_sdk/cloud_standin.hpp"
#include "crv_api_sdk/crv_api.hpp"
#include "crv_api_sdk/printers.hpp"

namespace {

using crv_api_error::CommonError;
using crv_api_sdk::PasswordDigest;
using nlohmann::json;

// How a request carries its data. Form and Json rows send no bearer token, the three Bearer kinds
// do, and Form is the one kind expected without a content type. The loop treats the Bearer kinds
// alike; their bodies differ through expected_body, which is empty for BearerNone.
enum class Body { Form, Json, BearerJson, BearerRecord, BearerNone };
// A success without a value is "true": the true-or-error and the flag
// operations answer alike on their success status.
enum class Got { Record, List, True, Error };

const char* Name(Got g) {
    switch (g) {
    case Got::Record: return "record";
    case Got::List: return "list";
    case Got::True: return "true";
    case Got::Error: return "error";
    }
    // Reached just for a value outside the enumeration; it gives the function a result on that
    // path too.
    return "?";
}

template <class T>
struct IsList : std::false_type {};
// Matches a vector of any element type, which is how KindOf tells list results from single
// records.
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// Sorts a result by its static type once it is known to have succeeded. An empty list is therefore
// still List, and a record filled with defaults is still Record.
template <class T>
Got KindOf(const crv_api::Result<T>& r) {
    if (!r) return Got::Error;
    // Resolved at compile time.
    if constexpr (std::is_void_v<T>) {
        return Got::True;
    } else if constexpr (IsList<T>::value) {
        return Got::List;
    } else {
        return Got::Record;
    }
}

// Joins both error texts for the failure message, and gives an empty string for a success.
template <class T>
std::string ErrorText(const crv_api::Result<T>& r) {
    if (!r) return r.error().text + " / " + r.error().description;
    return "";
}

// Header names are compared without regard to case by lowering the received name, so the caller
// must pass its name in lower case. A missing header gives "<absent>", which keeps it apart from a
// header that is present but empty.
std::string HeaderOf(const json& request, const std::string& name) {
    for (const auto& [k, v] : request["headers"].items()) {
        std::string lower = k;
        // The cast to unsigned char matters because tolower is undefined for negative values,
        // which a plain char can hold.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) return v.get<std::string>();
    }
    return "<absent>";
}

// Holds real line breaks and is what the key operations are given.
const std::string kArmor = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxsBNBGV=\n-----END PGP PUBLIC KEY BLOCK-----\n";
// The same text as it stands inside a JSON string: in a raw literal each \n is a backslash and a
// letter, just as the encoder writes a line break. The two constants must be changed together.
const std::string kArmorJson =
    R"(-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxsBNBGV=\n-----END PGP PUBLIC KEY BLOCK-----\n)";

// What the rows share: the current bearer token and the ids made on the way.
struct Ctx {
    // The sign-in row sets both. The refresh row replaces the access token alone, and the bearer
    // rows after it use the new one.
    std::string token, refresh;
    // Each id is zero until the row that creates the object stores it. The rows that read, change
    // or delete that object come later and build their paths from it.
    int64_t email_id = 0, server_id = 0, site_id = 0, key_id = 0;
    // Filled from the answer to the seeding. Lookups use at(), so an address that was not seeded
    // throws instead of giving id 0.
    std::map<std::string, int64_t> users;  // cloud ids by address
};

// What remains of a result once its value type is gone, so that operations with different results
// fit one table.
struct Observed {
    int status = -1;
    Got kind = Got::Error;
    std::string error;
};

// Reduces a result to its status, its kind and its error text. The text is empty unless the call
// failed.
template <class T>
Observed Observe(const crv_api::Result<T>& result) {
    return {crv_api::StatusOf(result), KindOf(result), ErrorText(result)};
}

// One operation with the request expected from it and the outcome it must have. The path, the body
// and the call are functions because they depend on ids and tokens that exist only after earlier
// rows have run.
struct OperationRow {
    const char* name;
    const char* method;
    std::function<std::string(const Ctx&)> path;  // as received, after the host
    Body body;
    std::function<std::string(const Ctx&)> expected_body;
    int success;
    Got kind;
    // Takes the context as mutable, unlike the other two functions, since a call may store a token
    // or an id for later rows.
    std::function<Observed(Ctx&)> call;
};

std::string Id(int64_t id) { return std::to_string(id); }

class CloudOperations : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_PEER(testing_support::CloudStandin::Available(), "the cloud stand-in");
        cloud = std::make_unique<testing_support::CloudStandin>();
        ASSERT_TRUE(cloud->Ready());
    }
    // Puts the client credentials in front of the row's own fields. Nothing is escaped here: the
    // rest must arrive already percent-encoded, as in "alice%40example.com", and the credentials
    // must consist of characters that form encoding leaves alone.
    std::string Form(const std::string& rest) {
        return "client_id=" + cloud->options().client_id + "&client_secret=" + cloud->options().client_secret + "&" +
               rest;
    }
    std::unique_ptr<testing_support::CloudStandin> cloud;
};

// Runs the table from top to bottom as one story about alice's account: sign in, refresh, create
// objects, read and change them, delete them, and finally delete the account. Rows depend on those
// before them, so they cannot be reordered or run singly without care.
TEST_F(CloudOperations, EveryOperationSendsItsRequestAndReadsItsAnswer) {
    // The seed gives each later row something to act on. Alice has an inactive verification and
    // one private key, erin is already a friend, and frank, grace and heidi each have one open
    // request, to be accepted, declined and blocked in turn. Carol is not seeded, because the
    // sign-up row creates her.
    json seeded = cloud->Seed({
        {"accounts", json::array({
                         {{"email", "alice@example.com"},
                          {"password", "alice-pass"},
                          {"first_name", "Alice"},
                          {"verified", false},
                          {"verification_code", "123456"},
                          {"keys", json::array({{{"key_type", "private"},
                                                 {"key_id", "P1"},
                                                 {"content", "PRIVATE"},
                                                 {"purpose", "email"},
                                                 {"active", true}}})}},
                         {{"email", "bob@example.com"}, {"password", "bob-pass"}},
                         {{"email", "erin@example.com"}, {"password", "erin-pass"}},
                         {{"email", "frank@example.com"}, {"password", "frank-pass"}},
                         {{"email", "grace@example.com"}, {"password", "grace-pass"}},
                         {{"email", "heidi@example.com"}, {"password", "heidi-pass"}},
                     })},
        {"contacts", json::array({
                         {{"owner", "alice@example.com"},
                          {"email", "erin@example.com"},
                          {"status", "friend"},
                          {"reverse", "friend"}},
                         {{"owner", "alice@example.com"},
                          {"email", "frank@example.com"},
                          {"status", "requested"},
                          {"reverse", "invited"}},
                         {{"owner", "alice@example.com"},
                          {"email", "grace@example.com"},
                          {"status", "requested"},
                          {"reverse", "invited"}},
                         {{"owner", "alice@example.com"},
                          {"email", "heidi@example.com"},
                          {"status", "requested"},
                          {"reverse", "invited"}},
                     })},
    });
    ASSERT_TRUE(seeded.is_object()) << seeded.dump();
    Ctx ctx;
    for (const auto& a : seeded["accounts"]) ctx.users[a["email"]] = a["id"].get<int64_t>();

    // The seed holds plain passwords, while the operations are given digests and send them as they
    // are. The same strings appear in the expected bodies and in the list of secrets.
    const std::string alice = PasswordDigest("alice-pass");
    const std::string alice_new = PasswordDigest("alice-new");
    const std::string carol = PasswordDigest("carol-pass");
    // Wraps a constant text in the function type the table wants. The string is captured by value,
    // because the argument is gone by the time the row runs.
    auto fixed = [](std::string s) { return [s](const Ctx&) { return s; }; };
    // Looks the id up when the row runs. It captures just the pointer, so it must be given a
    // string literal or other text that outlives the table.
    auto user = [](const char* address) { return [address](const Ctx& c) { return Id(c.users.at(address)); }; };
    const std::vector<crv_api_request::Contact> dave{{"dave@example.com", "Dave", "Doe", "Acme"}};
    const std::vector<crv_api_request::Contact> bob{{"bob@example.com", "Bob", "", ""}};
    const std::vector<OperationRow> rows = {
        {"CreateNewUser", "POST", fixed("/account"), Body::Json,
         fixed(R"({"email":"carol@example.com","first_name":"Carol","last_name":"Cole","password":")" + carol +
               R"("})"),
         201, Got::Record,
         [&](Ctx&) {
             // Needs no token, so it can stand before the sign-in row.
             return Observe(crv_api::CreateNewUser(cloud->Http(), "carol@example.com", "Carol", "Cole", carol));
         }},
        {"NewAccessToken", "POST", fixed("/oauth/token"), Body::Form,
         fixed(Form("grant_type=password&password=" + alice + "&username=alice%40example.com")), 200, Got::Record,
         [&](Ctx& c) {
             auto r = crv_api::NewAccessToken(cloud->Http(), "password", "alice@example.com", alice);
             // The tokens are stored just on success. If sign-in fails, the token stays empty and
             // the bearer rows after it fail as well.
             if (r) {
                 const auto* t = &r->Value;
                 c.token = t->AccessToken;
                 c.refresh = t->RefreshToken;
                 EXPECT_FALSE(c.token.empty());
                 EXPECT_GT(t->ExpiresIn, 0);
                 EXPECT_GT(t->CreatedAt, 0);
             }
             return Observe(r);
         }},
        {"RefreshToken", "POST", fixed("/oauth/token"), Body::Form,
         [&](const Ctx& c) { return Form("grant_type=refresh_token&refresh_token=" + c.refresh); }, 200, Got::Record,
         [&](Ctx& c) {
             auto r = crv_api::RefreshToken(cloud->Http(), "refresh_token", c.refresh);
             // The refresh token from this answer is not stored. The expected body was worked out
             // before the call from the same c.refresh that is sent here.
             if (r) c.token = r->Value.AccessToken;
             return Observe(r);
         }},
        {"VerifyAccount", "PUT", fixed("/account/verify"), Body::BearerJson, fixed(R"({"code":"123456"})"), 204,
         Got::True, [&](Ctx& c) { return Observe(crv_api::VerifyAccount(cloud->Http(), "123456", c.token)); }},
        {"GetAccountInfo", "GET", fixed("/account"), Body::BearerJson, fixed("{}"), 200, Got::Record,
         [&](Ctx& c) {
             auto r = crv_api::GetAccountInfo(cloud->Http(), c.token);
             if (r) {
                 const auto* u = &r->Value;
                 EXPECT_EQ(u->PrimaryEmailAddress, "alice@example.com");
                 EXPECT_EQ(u->Emails.size(), 1u);
             }
             return Observe(r);
         }},
        {"ChangePassword", "PUT", fixed("/account/password"), Body::BearerJson,
         fixed(R"({"new":")" + alice_new + R"(","old":")" + alice + R"("})"), 204, Got::True,
         [&](Ctx& c) { return Observe(crv_api::ChangePassword(cloud->Http(), c.token, alice, alice_new)); }},
        {"GetEmailAccounts", "GET", fixed("/emails"), Body::BearerJson, fixed("{}"), 200, Got::List,
         [&](Ctx& c) { return Observe(crv_api::GetEmailAccounts(cloud->Http(), c.token)); }},
        {"AddEmailUser", "POST", fixed("/emails"), Body::BearerJson,
         fixed(R"({"address":"alice.work@example.com","personal":"Alice Work"})"), 201, Got::Record,
         [&](Ctx& c) {
             auto r = crv_api::AddEmailUser(cloud->Http(), c.token, "alice.work@example.com", "Alice Work");
             // Kept for the row that deletes this address. The mail server rows in between name
             // the same address, so the deletion comes after them.
             if (r) c.email_id = r->Value.Id;
             return Observe(r);
         }},
        {"GetEmailServers", "GET", fixed("//email_servers"), Body::BearerJson, fixed("{}"), 200, Got::List,
         [&](Ctx& c) { return Observe(crv_api::GetEmailServers(cloud->Http(), c.token)); }},
        {"AddEmailServer", "POST", fixed("//email_servers"), Body::BearerRecord,
         fixed(R"({"email":"alice.work@example.com","server_type":"imap","hostname":"imap.example.com",)"
               R"("ssl_level":"SSL/TLS","port":993,"username":"alice.work"})"),
         201, Got::Record,
         [&](Ctx& c) {
             auto r = crv_api::AddEmailServer(cloud->Http(), c.token, "alice.work@example.com", "imap",
                                              "imap.example.com", "SSL/TLS", 993, "alice.work");
             // The next three rows read, change and delete this server by its id.
             if (r) c.server_id = r->Value.Id;
             return Observe(r);
         }},
        {"GetEmailServer", "GET", [](const Ctx& c) { return "//email_servers/" + Id(c.server_id); }, Body::BearerJson,
         fixed("{}"), 200, Got::Record,
         [&](Ctx& c) { return Observe(crv_api::GetEmailServer(cloud->Http(), c.token, c.server_id)); }},
        {"UpdateEmailServer", "PUT", [](const Ctx& c) { return "//email_servers/" + Id(c.server_id); },
         Body::BearerRecord,
         fixed(R"({"email":"alice.work@example.com","server_type":"imap","hostname":"mail.example.com",)"
               R"("ssl_level":"STARTTLS","port":143,"username":"alice.work"})"),
         204, Got::True,
         [&](Ctx& c) {
             // Changes the host, the security level and the port from the values it was created
             // with, so the expected body cannot be met by sending the old record again.
             return Observe(crv_api::UpdateEmailServer(cloud->Http(), c.token, c.server_id, "alice.work@example.com",
                                                       "imap", "mail.example.com", "STARTTLS", 143, "alice.work"));
         }},
        {"DeleteEmailServer", "DELETE", [](const Ctx& c) { return "//email_servers/" + Id(c.server_id); },
         Body::BearerNone, fixed(""), 204, Got::True,
         [&](Ctx& c) { return Observe(crv_api::DeleteEmailServer(cloud->Http(), c.token, c.server_id)); }},
        {"DeleteEmailAccount", "DELETE", [](const Ctx& c) { return "//emails/" + Id(c.email_id); }, Body::BearerNone,
         fixed(""), 204, Got::True,
         [&](Ctx& c) { return Observe(crv_api::DeleteEmailAccount(cloud->Http(), c.token, c.email_id)); }},
        {"GetSocialMediaSites", "GET", fixed("//sites"), Body::BearerJson, fixed("{}"), 200, Got::List,
         [&](Ctx& c) { return Observe(crv_api::GetSocialMediaSites(cloud->Http(), c.token)); }},
        {"SubmitSocialMediaSite", "POST", fixed("//sites"), Body::BearerRecord,
         fixed(R"({"site_type":"twitter","profile_url":"https://twitter.com/alice"})"), 201, Got::Record,
         [&](Ctx& c) {
             auto r = crv_api::SubmitSocialMediaSite(cloud->Http(), c.token, "twitter", "https://twitter.com/alice");
             // The id is used by the read, update and delete rows that follow.
             if (r) c.site_id = r->Value.Id;
             return Observe(r);
         }},
        {"GetSocialMediaSite", "GET", [](const Ctx& c) { return "//sites/" + Id(c.site_id); }, Body::BearerJson,
         fixed("{}"), 200, Got::Record,
         [&](Ctx& c) { return Observe(crv_api::GetSocialMediaSite(cloud->Http(), c.token, c.site_id)); }},
        {"UpdateSocialMediaSite", "PUT", [](const Ctx& c) { return "//sites/" + Id(c.site_id); }, Body::BearerRecord,
         fixed(R"({"site_type":"linkedin","profile_url":"https://linkedin.com/in/alice"})"), 204, Got::True,
         [&](Ctx& c) {
             return Observe(crv_api::UpdateSocialMediaSite(cloud->Http(), c.token, c.site_id, "linkedin",
                                                           "https://linkedin.com/in/alice"));
         }},
        {"DeleteSocialMediaSite", "DELETE", [](const Ctx& c) { return "//sites/" + Id(c.site_id); }, Body::BearerNone,
         fixed(""), 204, Got::True,
         [&](Ctx& c) { return Observe(crv_api::DeleteSocialMediaSite(cloud->Http(), c.token, c.site_id)); }},
        {"UploadNewPgpKey", "POST", fixed("//keys"), Body::BearerRecord,
         fixed(R"({"key_type":"public","key_id":"0123456789ABCDEF","content":")" + kArmorJson +
               R"(","purpose":"email","time_to_live":0})"),
         201, Got::Record,
         [&](Ctx& c) {
             auto r =
                 crv_api::UploadNewPgpKey(cloud->Http(), c.token, "public", "0123456789ABCDEF", kArmor, "email", 0);
             // This is the number the cloud gave the record, and the later paths use it. It is not
             // the key_id text "0123456789ABCDEF" sent in the body.
             if (r) c.key_id = r->Value.Id;
             return Observe(r);
         }},
        {"GetPGPKeys", "GET", fixed("/keys"), Body::BearerJson, fixed(R"({"purpose":"email"})"), 200, Got::List,
         [&](Ctx& c) { return Observe(crv_api::GetPGPKeys(cloud->Http(), c.token, "email")); }},
        {"GetPrivatePGPKeys", "GET", fixed("/keys/private_key"), Body::BearerJson, fixed("{}"), 200, Got::Record,
         [&](Ctx& c) { return Observe(crv_api::GetPrivatePGPKeys(cloud->Http(), c.token)); }},
        {"PrivateKeyExists", "GET", fixed("/keys/private_key/exists"), Body::BearerJson, fixed("{}"), 200, Got::Record,
         [&](Ctx& c) {
             auto r = crv_api::PrivateKeyExists(cloud->Http(), c.token);
             if (r) {
                 // True because alice was seeded with a private key; the key uploaded above is a
                 // public one.
                 EXPECT_TRUE(r->Value.Exists);
             }
             return Observe(r);
         }},
        {"GetPgpKey", "GET", [](const Ctx& c) { return "/keys/" + Id(c.key_id); }, Body::BearerJson, fixed("{}"), 200,
         Got::Record, [&](Ctx& c) { return Observe(crv_api::GetPgpKey(cloud->Http(), c.token, c.key_id)); }},
        {"UpdatePgpKey", "PUT", [](const Ctx& c) { return "//keys/" + Id(c.key_id); }, Body::BearerRecord,
         fixed(R"({"content":")" + kArmorJson + R"(","time_to_live":3600})"), 204, Got::True,
         [&](Ctx& c) { return Observe(crv_api::UpdatePgpKey(cloud->Http(), c.token, c.key_id, kArmor, 3600)); }},
        {"DeletePgpKey", "DELETE", [](const Ctx& c) { return "//keys/" + Id(c.key_id); }, Body::BearerNone, fixed(""),
         204, Got::True, [&](Ctx& c) { return Observe(crv_api::DeletePgpKey(cloud->Http(), c.token, c.key_id)); }},
        {"SubmitContacts", "POST", fixed("//contacts"), Body::BearerRecord,
         fixed(R"({"contacts":[{"email":"dave@example.com","first_name":"Dave","last_name":"Doe",)"
               R"("company_name":"Acme"}]})"),
         202, Got::Record,
         [&](Ctx& c) {
             auto r = crv_api::SubmitContacts(cloud->Http(), c.token, dave);
             if (r) {
                 // One contact was sent, so the count must be 1. Dave has no seeded account.
                 EXPECT_EQ(r->Value.Submitted, 1);
             }
             return Observe(r);
         }},
        {"SendInvites", "POST", fixed("//invites"), Body::BearerRecord,
         fixed(R"({"invites":[{"email":"bob@example.com","first_name":"Bob","last_name":"","company_name":""}]})"), 202,
         Got::Record, [&](Ctx& c) { return Observe(crv_api::SendInvites(cloud->Http(), c.token, bob)); }},
        {"GetContacts", "GET", fixed("//contacts/friends?page=2&per_page=50"), Body::BearerJson, fixed("{}"), 200,
         Got::List, [&](Ctx& c) { return Observe(crv_api::GetContacts(cloud->Http(), c.token, "friends", 2, 50)); }},
        {"GetFriends", "GET", fixed("//contacts/friends?page=1&per_page=50"), Body::BearerJson, fixed("{}"), 200,
         Got::List,
         [&](Ctx& c) {
             auto r = crv_api::GetFriends(cloud->Http(), c.token, 1, 50);
             if (r) {
                 // The other three seeded contacts are open requests, not friends, so they must
                 // not be counted.
                 EXPECT_EQ(r->Value.size(), 1u);  // erin
             }
             return Observe(r);
         }},
        {"GetInvitedContacts", "GET", fixed("//contacts/invited?page=1&per_page=25"), Body::BearerJson, fixed("{}"),
         200, Got::List, [&](Ctx& c) { return Observe(crv_api::GetInvitedContacts(cloud->Http(), c.token, 1, 25)); }},
        {"GetNotInvitedContacts", "GET", fixed("//contacts/not_invited?page=1&per_page=25"), Body::BearerJson,
         fixed("{}"), 200, Got::List,
         [&](Ctx& c) { return Observe(crv_api::GetNotInvitedContacts(cloud->Http(), c.token, 1, 25)); }},
        {"GetContactRequests", "GET", fixed("//contacts/requested?page=3&per_page=10"), Body::BearerJson, fixed("{}"),
         200, Got::List, [&](Ctx& c) { return Observe(crv_api::GetContactRequests(cloud->Http(), c.token, 3, 10)); }},
        {"GetBlockedContacts", "GET", fixed("//contacts/blocked?page=1&per_page=25"), Body::BearerJson, fixed("{}"),
         200, Got::List, [&](Ctx& c) { return Observe(crv_api::GetBlockedContacts(cloud->Http(), c.token, 1, 25)); }},
        {"GetContact", "GET", [&](const Ctx& c) { return "//contacts/" + user("erin@example.com")(c); },
         Body::BearerJson, fixed("{}"), 200, Got::Record,
         [&](Ctx& c) { return Observe(crv_api::GetContact(cloud->Http(), c.token, c.users.at("erin@example.com"))); }},
        {"SetPartialTrustOnContact", "PUT",
         [&](const Ctx& c) { return "/contacts/" + user("erin@example.com")(c) + "/trust_partial"; }, Body::BearerJson,
         fixed("{}"), 204, Got::True,
         [&](Ctx& c) {
             // The two trust rows expect a single slash before "contacts", whereas reading or
             // deleting the same contact expects two. Paths are compared as received, so this
             // difference is part of the test.
             return Observe(crv_api::SetPartialTrustOnContact(cloud->Http(), c.token, c.users.at("erin@example.com")));
         }},
        {"SetFullTrustOnContact", "PUT",
         [&](const Ctx& c) { return "/contacts/" + user("erin@example.com")(c) + "/trust_full"; }, Body::BearerJson,
         fixed("{}"), 204, Got::True,
         [&](Ctx& c) {
             return Observe(crv_api::SetFullTrustOnContact(cloud->Http(), c.token, c.users.at("erin@example.com")));
         }},
        {"AcceptInvite", "PUT", [&](const Ctx& c) { return "//invites/" + user("frank@example.com")(c) + "/accept"; },
         Body::BearerJson, fixed("{}"), 204, Got::True,
         [&](Ctx& c) {
             // Each of the three invite rows uses up a request of its own, so that no row meets
             // one that has already been answered.
             return Observe(crv_api::AcceptInvite(cloud->Http(), c.token, c.users.at("frank@example.com")));
         }},
        {"DeclineInvite", "PUT", [&](const Ctx& c) { return "//invites/" + user("grace@example.com")(c) + "/decline"; },
         Body::BearerJson, fixed("{}"), 204, Got::True,
         [&](Ctx& c) {
             return Observe(crv_api::DeclineInvite(cloud->Http(), c.token, c.users.at("grace@example.com")));
         }},
        {"BlockInvite", "PUT", [&](const Ctx& c) { return "//invites/" + user("heidi@example.com")(c) + "/block"; },
         Body::BearerJson, fixed("{}"), 204, Got::True,
         [&](Ctx& c) {
             return Observe(crv_api::BlockInvite(cloud->Http(), c.token, c.users.at("heidi@example.com")));
         }},
        {"DeleteContact", "DELETE", [&](const Ctx& c) { return "//contacts/" + user("erin@example.com")(c); },
         Body::BearerJson, fixed("{}"), 204, Got::True,
         [&](Ctx& c) {
             // Comes after the rows that read erin's contact and set its trust, since they need it
             // to exist.
             return Observe(crv_api::DeleteContact(cloud->Http(), c.token, c.users.at("erin@example.com")));
         }},
        {"UpdateUser", "PUT", fixed("//account"), Body::BearerRecord,
         fixed(R"({"first_name":"Alicia","last_name":"Liddell"})"), 200, Got::Record,
         [&](Ctx& c) {
             // The fields are given with last_name first, but the expected body starts with
             // first_name: the body is in key order, not in the order of the argument.
             auto r = crv_api::UpdateUser(cloud->Http(), c.token, {{"last_name", "Liddell"}, {"first_name", "Alicia"}});
             if (r) {
                 EXPECT_EQ(r->Value.FirstName, "Alicia");
             }
             return Observe(r);
         }},
        {"ForgotPassword", "POST", fixed("/users/password"), Body::Form,
         fixed(Form("user%5Bemail%5D=alice%40example.com")), 200, Got::True,
         [&](Ctx&) { return Observe(crv_api::ForgotPassword(cloud->Http(), "alice@example.com")); }},
        {"DeleteCrvAccount", "DELETE", fixed("/account"), Body::BearerJson, fixed("{}"), 204, Got::True,
         [&](Ctx& c) { return Observe(crv_api::DeleteCrvAccount(cloud->Http(), c.token)); }},
    };
    // Makes an added or dropped row a deliberate change of this number. The account deletion is
    // last because the bearer rows act as alice.
    ASSERT_EQ(rows.size(), 44u);

    // Nothing secret may reach the diagnostic lines of any operation.
    std::vector<std::string> secrets{cloud->options().client_secret, alice, alice_new, carol};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The expectations are worked out before the call, because the call may change the
        // context: the sign-in and refresh rows replace the token, and the creating rows store new
        // ids.
        const std::string expected_path = row.path(ctx);
        const std::string expected_body = row.expected_body(ctx);
        const std::string token = ctx.token;
        // Drops the recorded requests, so that the count below concerns this row alone. The
        // accounts, tokens and created objects stay, and later rows rely on that.
        cloud->Reset();
        Observed got = row.call(ctx);
        EXPECT_EQ(got.status, row.success);
        EXPECT_EQ(got.kind, row.kind) << Name(got.kind) << " " << got.error;

        json requests = cloud->Requests();
        // Exactly one request means no retry and no additional call. It is an assertion because
        // the next line reads the first element.
        ASSERT_EQ(requests.size(), 1u) << requests.dump();
        const json& r = requests[0];
        EXPECT_EQ(r["method"], row.method);
        EXPECT_EQ(r["path"], expected_path);
        EXPECT_EQ(r["body"], expected_body);
        // The three Bearer kinds share this rule. For the others the header must be missing
        // altogether, not merely empty.
        bool bearer = row.body == Body::BearerJson || row.body == Body::BearerRecord || row.body == Body::BearerNone;
        EXPECT_EQ(HeaderOf(r, "authorization"), bearer ? "Bearer " + token : "<absent>");
        // Rows without a body still expect the JSON content type, and so do the GET and DELETE
        // rows. Form rows expect none.
        EXPECT_EQ(HeaderOf(r, "content-type"), row.body == Body::Form ? "<absent>" : "application/json");
        // Gathered after each row, so that both the first access token and the refreshed one end
        // up in the list. Empty strings are kept out because they would be found in any text.
        if (!ctx.token.empty()) secrets.push_back(ctx.token);
        if (!ctx.refresh.empty()) secrets.push_back(ctx.refresh);
    }
    const std::string lines = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    // Shows that the diagnostic lines were really captured; without this an empty text would
    // satisfy the search for secrets.
    EXPECT_NE(lines.find("Calling: " + cloud->BaseUrl() + "/invites"), std::string::npos);
    for (const auto& secret : secrets) EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
}

// How failures come back: named and bare error forms, decoded error bodies,
// the profile-update rule, flags that are only true for their own status.
TEST_F(CloudOperations, ErrorForms) {
    // Holds the status of the latest call made through the helper below. It starts at a value that
    // no expectation here uses.
    int s = -1;
    // Each call's received status, read from its result.
    auto seen = [&s](auto result) {
        // Notes the status and passes the result on unchanged, so a call can be wrapped in place
        // and its status compared on the next line.
        s = crv_api::StatusOf(result);
        return result;
    };
    auto force = [&](const char* path, int status, const std::string& body = "") {
        cloud->Reset();
        cloud->Force({{"path", path}, {"status", status}, {"body", body}});
    };
    // A success becomes a record with a text no expectation contains, so a call that succeeds by
    // mistake fails the comparison instead of reading an error that is not there.
    auto common = [](const auto& result) {
        return result ? CommonError{"<no error record>", ""} : crv_api::ErrorRecord(result.error());
    };

    // The named form: Error holds the fixed name "Api Error", and the text for the status goes
    // into the description.
    force("/account", 404);
    EXPECT_EQ(common(seen(crv_api::GetAccountInfo(cloud->Http(), "t"))),
              (CommonError{"Api Error", "404 page not found"}));
    EXPECT_EQ(s, 404);
    // The bare form for the same status: the text itself is in Error and the description is empty.
    // Which form comes back depends on the operation, so callers cannot look at one field alone.
    force("/contacts/7", 404);
    EXPECT_EQ(common(seen(crv_api::GetContact(cloud->Http(), "t", 7))), (CommonError{"404 page not found", ""}));
    // For 500 the fixed text wins, and "boom" from the body must not appear.
    force("/email_servers", 500, R"({"error":"boom"})");
    EXPECT_EQ(common(seen(crv_api::GetEmailServers(cloud->Http(), "t"))),
              (CommonError{"500 Internal server error", ""}));
    EXPECT_EQ(s, 500);
    // The bearer executors give no fixed text for 400: the cloud's body is read.
    force("/contacts/7", 400, R"({"error":"bad_request","error_description":"id"})");
    EXPECT_EQ(common(seen(crv_api::GetContact(cloud->Http(), "t", 7))), (CommonError{"bad_request", "id"}));
    // Without a valid bearer token the stand-in answers 401 with its error body.
    cloud->Reset();
    auto unauthorised = common(seen(crv_api::GetPGPKeys(cloud->Http(), "not-a-token", "email")));
    EXPECT_EQ(s, 401);
    EXPECT_EQ(unauthorised.Error, "invalid_token");
    // An error body that is not JSON gives empty texts.
    force("/sites", 502, "<html>Bad Gateway</html>");
    EXPECT_EQ(common(seen(crv_api::GetSocialMediaSites(cloud->Http(), "t"))), (CommonError{"", ""}));

    // Token calls: a 400 is a fixed text in the named form, as the error AccessToken.
    force("/oauth/token", 400, R"({"error":"invalid_request"})");
    auto token = seen(crv_api::NewAccessToken(cloud->Http(), "password", "a@x.org", PasswordDigest("x")));
    ASSERT_FALSE(token);
    EXPECT_EQ(common(token), (CommonError{"Api Error", "400 Bad Request"}));
    cloud->Reset();
    auto refused = seen(crv_api::RefreshToken(cloud->Http(), "refresh_token", "unknown"));
    EXPECT_EQ(s, 401);
    ASSERT_FALSE(refused);
    // Unlike the 400 above, a 401 on a token call takes its text from the body of the answer.
    EXPECT_EQ(refused.error().text, "invalid_grant");

    // Only the success status counts.
    force("/sites/3", 200, R"({"error":"moved","error_description":"elsewhere"})");
    EXPECT_EQ(common(seen(crv_api::UpdateSocialMediaSite(cloud->Http(), "t", 3, "twitter", "u"))),
              (CommonError{"moved", "elsewhere"}));
    // Submitting contacts expects 202, so a 201 fails even though its body would decode as a valid
    // answer.
    force("/contacts", 201, R"({"submitted":1})");
    EXPECT_FALSE(seen(crv_api::SubmitContacts(cloud->Http(), "t", {})));
    // Here the expected status is 200, and the neighbouring 201 must not count. The received
    // status is still reported as it came.
    force("/users/password", 201);
    EXPECT_FALSE(seen(crv_api::ForgotPassword(cloud->Http(), "a@x.org")));
    EXPECT_EQ(s, 201);
    // The named form again: for 404 the fixed text is used, and "not_found" from the body is
    // ignored.
    force("/keys/4", 404, R"({"error":"not_found"})");
    EXPECT_EQ(common(seen(crv_api::DeletePgpKey(cloud->Http(), "t", 4))),
              (CommonError{"Api Error", "404 page not found"}));
    // A success status whose body does not decode is still a success.
    force("/keys/private_key", 200, "not json");
    auto key = seen(crv_api::GetPrivatePGPKeys(cloud->Http(), "t"));
    ASSERT_TRUE(key);
    // The record keeps its default values, so the caller sees id 0 and not an error.
    EXPECT_EQ(key->Value.Id, 0);

    // The profile update reads "error" first, then "errors".
    force("/account", 422, R"({"errors":["Email is invalid","Last name can't be blank"]})");
    EXPECT_EQ(common(seen(crv_api::UpdateUser(cloud->Http(), "t", {{"email", "x"}}))),
              (CommonError{"Update Error", "Email is invalid, Last name can't be blank"}));
    // The single "error" wins although it stands after "errors" in the body, so the order within
    // the answer has no influence.
    force("/account", 422, R"({"errors":["ignored"],"error":"taken"})");
    EXPECT_EQ(common(seen(crv_api::UpdateUser(cloud->Http(), "t", {{"email", "x"}}))),
              (CommonError{"Update Error", "taken"}));
    // With no body at all the named error remains, with an empty description.
    force("/account", 422);
    EXPECT_EQ(common(seen(crv_api::UpdateUser(cloud->Http(), "t", {{"email", "x"}}))),
              (CommonError{"Update Error", ""}));
    // An "errors" value of the wrong type is treated like a missing one and does not raise an
    // exception.
    force("/account", 422, R"({"errors":"not a list"})");
    EXPECT_EQ(common(seen(crv_api::UpdateUser(cloud->Http(), "t", {{"email", "x"}}))),
              (CommonError{"Update Error", ""}));
    // The update rule does not cover 500, which gets the same fixed text as in other operations
    // that use the named form.
    force("/account", 500);
    EXPECT_EQ(common(seen(crv_api::UpdateUser(cloud->Http(), "t", {{"email", "x"}}))),
              (CommonError{"Api Error", "500 Internal server error"}));
    // The stand-in's own refusal of an unknown profile field.
    json seeded = cloud->Seed({{"accounts", json::array({{{"email", "zoe@example.com"}}})}});
    // Removes the forced 500 for /account. The account just seeded and its token remain valid.
    cloud->Reset();
    auto update = seen(crv_api::UpdateUser(cloud->Http(), seeded["accounts"][0]["access_token"], {{"shoe_size", "9"}}));
    EXPECT_EQ(s, 422);
    EXPECT_EQ(common(update), (CommonError{"Update Error", "Unknown attribute shoe_size"}));
}

// A request that cannot be turned into JSON must fail before anything is sent, with an error
// record and the status 0.
TEST_F(CloudOperations, BodyThatCannotBeEncodedMakesNoCall) {
    cloud->Reset();
    // The byte C3 opens a two-byte UTF-8 sequence whose second byte must lie between 80 and BF. 28
    // does not, so the text is not valid UTF-8 and cannot be encoded as JSON.
    auto r = crv_api::SubmitSocialMediaSite(cloud->Http(), "t", "twitter", std::string("\xc3\x28", 2));
    EXPECT_EQ(crv_api::StatusOf(r), 0);  // no call, so no status
    ASSERT_FALSE(r);
    EXPECT_EQ(crv_api::ErrorRecord(r.error()), (CommonError{"JSON encoding Error", "JSON encoding Error"}));
    r = crv_api::SubmitSocialMediaSite(cloud->Http(), "t", "twitter", "fine");  // the stand-in is there
    // Two calls were made but one request arrived, so the first sent nothing. The second call
    // shows that the count would have noticed it; its own result does not matter.
    EXPECT_EQ(cloud->Requests().size(), 1u);
}

}  // namespace
