// Contact lists and counts over one fixture of contacts: statuses, trust
// levels, names, primary and other addresses, order and window.
#include "models/contacts/user_contact.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "models/contacts/friendship.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/social_media.hpp"
#include "models/users_fixture.hpp"

namespace {

using models::ContactParams;

// One contact of the fixture with its relation to Ann. An empty primary means that the person has
// no primary address, and an empty trust that no level was given.
struct Person {
    int64_t crvId;
    const char* first;
    const char* last;
    const char* primary;
    const char* status;
    const char* trust;
};

// Ann's contacts (cloud ids 1xx); Zed's one contact is Alice too.
constexpr Person kPeople[] = {
    {101, "Alice", "Zephyr", "alice@ex.com", "friend", "full"},
    {102, "Bob", "Yellow", "bob@ex.com", "friend", "partial"},
    {103, "Carol", "Xavier", "carol@ex.com", "not_invited", ""},  // any other text
    {104, "Dave", "Walker", "dave@ex.com", "invited", "full"},
    {105, "Eve", "Vance", "eve@ex.com", "requested", ""},
    {106, "Frank", "Ulm", "frank@ex.com", "requested", "partial"},
    {107, "Grace", "Tate", "", "blocked", ""},
};

// Ann's relations cover the statuses and trust levels, and Zed shares one contact with her, so a
// query that ignored the owner would show up in the results. First and last names run in opposite
// alphabetical directions, which tells the two orders apart.
class UserContactTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        ann_ = AddUser(1, "Ann", "Owner", "ann@ex.com");
        zed_ = AddUser(2, "Zed", "Other", "zed@ex.com");
        // The local ids are kept by cloud id, because the tables below expect cloud ids while
        // lookups such as GetMutualContacts take local ones.
        for (const auto& p : kPeople)
            local_[p.crvId] = Relate(ann_, AddUser(p.crvId, p.first, p.last, p.primary), p.status, p.trust);
        // The existing user row is read back and related again, so Alice is one user with two
        // owners.
        Relate(zed_, *models::GetCrvUserById(local_[101]), "friend", "full");
        // Alice's second address, and a site.
        AddAccount(101, "alice@ex.com");
        // Only Alice gets mail account rows. The others have at most the primary address in their
        // user row, a difference the sender lookup depends on.
        AddAccount(101, "az@work.org");
        models::SocialMedia site{0, 55, 101, "https://social.test/alice", "twitter"};
        EXPECT_TRUE(models::AddSocialMedia(site));
        // 26 contacts not invited yet, N00 to N25, for the window.
        for (int i = 0; i < 26; ++i) {
            // Three characters and the terminator fit exactly, from "N00" to "N25". The two digits
            // keep text order equal to number order.
            char name[4];
            std::snprintf(name, sizeof name, "N%02d", i);
            local_[300 + i] = Relate(ann_, AddUser(300 + i, name, "Pending", ""), "not-invited", "");
        }
    }

    // Stores a relation in one direction, from owner to contact, without going through the upsert.
    // It returns the contact's local id so that the caller can file it in local_.
    int64_t Relate(const models::CrvUser& owner, const models::CrvUser& contact, const std::string& status,
                   const std::string& trust) {
        models::Friendship f;
        f.UserId = owner.Id;
        f.FriendUserId = contact.Id;
        f.ServerFriendUserId = contact.CrvId;
        f.FriendshipStatus = status;
        f.TrustLevel = trust;
        EXPECT_TRUE(models::AddFriendship(f));
        return contact.Id;
    }
    void AddAccount(int64_t crvId, const std::string& address) {
        models::EmailAccount a;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = crvId;
        EXPECT_TRUE(models::AddEmailAccount(a));
    }
    // List order is kept, so comparing the result also checks the sorting.
    std::vector<int64_t> CrvIds(const std::vector<models::UserContact>& list) {
        std::vector<int64_t> out;
        for (const auto& c : list) out.push_back(c.CrvId);
        return out;
    }

    models::CrvUser ann_, zed_;
    std::map<int64_t, int64_t> local_;  // cloud id -> local id
};

// Each row runs the same parameters through the list and the total. The list obeys limitstart and
// limit, while the total counts the matches regardless of them.
TEST_F(UserContactTest, ListsByStatusWithSearchFiltersOrderAndWindow) {
    struct Row {
        const char* name;
        const char* status;
        ContactParams params;
        std::vector<int64_t> expected;  // cloud ids in list order
        int64_t total;                  // the list's total without the window
    };
    const std::string bobId = std::to_string(102);
    // Ann has 33 contacts: the seven named people and 26 pending ones. Leaving out one invited,
    // two requested and one blocked gives the 29 of the default list, which also holds Carol with
    // her unlisted status. " ice z " is trimmed and found inside "Alice Zephyr". With limitstart
    // 10 and limit 10, N00 to N09 are skipped and N10 to N19, cloud ids 310 to 319, are returned.
    const Row rows[] = {
        {"default: every status but invited, requested, blocked",
         "",
         {{"order_by", "first_name"}, {"limit", "3"}},
         {101, 102, 103},
         29},
        {"friends by last name", "friend", {{"order_by", "last_name"}}, {102, 101}, 2},
        {"friends by address, descending", "friend", {{"order_by", "email"}, {"order_dir", "desc"}}, {102, 101}, 2},
        {"only the exact desc is descending", "friend", {{"order_by", "email"}, {"order_dir", "DESC"}}, {101, 102}, 2},
        {"requests", "requested", {{"order_by", "first_name"}}, {105, 106}, 2},
        {"invited", "invited", {}, {104}, 1},
        {"blocked", "blocked", {}, {107}, 1},
        {"q of blanks adds nothing", "friend", {{"q", "   "}, {"order_by", "first_name"}}, {101, 102}, 2},
        {"q in the name, any ASCII case", "friend", {{"q", "zEP"}}, {101}, 1},
        {"q across first and last name", "friend", {{"q", " ice z "}}, {101}, 1},
        {"q in the primary address", "friend", {{"q", "OB@"}}, {102}, 1},
        {"q only in a second address", "friend", {{"q", "WORK"}}, {101}, 1},
        {"q matching nobody", "", {{"q", "nobody"}}, {}, 0},
        {"crv_id", "friend", {{"crv_id", bobId}}, {102}, 1},
        {"email, exact", "friend", {{"email", "az@work.org"}}, {101}, 1},
        {"email, another case", "friend", {{"email", "AZ@work.org"}}, {}, 0},
        {"rows 11 to 20",
         "not-invited",
         {{"order_by", "first_name"}, {"limitstart", "10"}, {"limit", "10"}},
         {310, 311, 312, 313, 314, 315, 316, 317, 318, 319},
         26},
        {"the default window is 25 rows",
         "not-invited",
         {{"order_by", "first_name"}},
         {300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312,
          313, 314, 315, 316, 317, 318, 319, 320, 321, 322, 323, 324},
         26},
        {"a limit that is no number takes nothing", "not-invited", {{"limit", "x"}}, {}, 26},
        {"an unknown order changes nothing", "friend", {{"order_by", "crv_id"}, {"q", "Alice"}}, {101}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CrvIds(models::GetUserContactsByType(ann_.Id, row.status, row.params)), row.expected);
        // An unusable limit shows the difference best: the list is empty and the total is still
        // 26.
        EXPECT_EQ(models::GetTotalUserContactsByType(ann_.Id, row.status, row.params), row.total);
    }
    // Zed sees only his own relation to Alice.
    EXPECT_EQ(CrvIds(models::GetUserContactsByType(zed_.Id, "", {})), std::vector<int64_t>{101});
}

// Three counts are taken through one parameter set that the function rewrites as it goes, so each
// case checks both the numbers and the state in which the set is left.
TEST_F(UserContactTest, CountsByTrustAndRequestedHonourTheSearchAndChangeTheCallersSet) {
    struct Row {
        const char* name;
        ContactParams params;
        int64_t full, partial, requested;
    };
    // For Ann, Alice and Dave are "full", Bob and Frank "partial", Eve and Frank "requested".
    // Frank is counted twice, so the trust counts ignore the status and the requested count
    // ignores the trust level. Without an owner, Alice counts once for Ann and once for Zed,
    // giving 3.
    const Row rows[] = {
        {"Ann", {{"user_id", std::to_string(ann_.Id)}}, 2, 2, 2},  // "full" also in status "invited"
        {"Ann, searching", {{"user_id", std::to_string(ann_.Id)}, {"q", "zephyr"}}, 1, 0, 0},
        {"Ann, searching a request", {{"user_id", std::to_string(ann_.Id)}, {"q", "frank@"}}, 0, 1, 1},
        {"Zed", {{"user_id", std::to_string(zed_.Id)}}, 1, 0, 0},
        {"an empty owner counts every owner", {{"user_id", ""}}, 3, 2, 2},
        {"an empty status and trust level filter nothing",
         {{"user_id", std::to_string(ann_.Id)}, {"friendship_status", ""}},
         2,
         2,
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy is handed over because the call writes into the set, and the rows are const.
        ContactParams set = row.params;
        // Ann's id is passed in each case, yet Zed's row expects Zed's counts: the owner that
        // filters is user_id in the set.
        auto meta = models::GetContactCounters(ann_.Id, set);
        EXPECT_EQ(meta,
                  (framework::orm::Json{
                      {"fully_trusted", row.full}, {"mostly_trusted", row.partial}, {"requested", row.requested}}));
        EXPECT_EQ(set["trust_level"], "");
        // The set keeps the filter of the requested count, with the trust level emptied so that it
        // no longer restricts. A caller that reuses the set afterwards starts from these values.
        EXPECT_EQ(set["friendship_status"], "requested");
    }
    ContactParams set{{"user_id", std::to_string(ann_.Id)}};
    EXPECT_EQ(models::GetTrustedContactsTotal(set, "partial"), 2);
    // The level asked for stays in the set here too.
    EXPECT_EQ(set["trust_level"], "partial");

    auto where = models::getContactsWhere({{"user_id", "7"}, {"trust_level", "full"}, {"q", "x"}});
    EXPECT_EQ(where.Conditions.size(), 3u);
    // Three keys give three conditions but five arguments, so a condition can bind more than one
    // value. The arguments must stay in step with the placeholders.
    EXPECT_EQ(where.Args.size(), 5u);
}

TEST_F(UserContactTest, EntriesCarryTheirAddressesAndSitesInTheirJsonForm) {
    auto alice = models::GetUserContactsByType(ann_.Id, "friend", {{"crv_id", "101"}});
    ASSERT_EQ(alice.size(), 1u);
    // An ordered_json keeps the order in which keys were added, so the comparison with keys below
    // also fixes their order.
    nlohmann::ordered_json j = alice[0];
    const std::vector<std::string> keys = {"id",
                                           "crv_id",
                                           "first_name",
                                           "last_name",
                                           "primary_email_address",
                                           "avatar_file_name",
                                           "avatar_url",
                                           "medium_avatar_url",
                                           "is_crv_user",
                                           "primary_email_id",
                                           "crv_user_status",
                                           "fully_trusted_by",
                                           "partially_trusts",
                                           "fully_trusts",
                                           "user_id",
                                           "friend_user_id",
                                           "server_friend_id",
                                           "invited_at",
                                           "friendship_expires_at",
                                           "accepted_at",
                                           "ended_at",
                                           "trust_level",
                                           "blocked_at",
                                           "requested_at",
                                           "friendship_status",
                                           "num_mutual_contacts",
                                           "emails",
                                           "social_medias"};
    EXPECT_EQ(store_test::Keys(j), keys);
    // The id is the local one; the cloud id appears separately as crv_id and again as
    // server_friend_id.
    EXPECT_EQ(j["id"], local_[101]);
    EXPECT_EQ(j["user_id"], ann_.Id);
    EXPECT_EQ(j["server_friend_id"], 101);
    EXPECT_EQ(
        j["emails"].dump(),
        R"([{"domain":"other","email_address":"alice@ex.com"},{"domain":"other","email_address":"az@work.org"}])");
    // Site entries keep capitalised keys, unlike the rest of the contact. Id is 1 because this is
    // the first site stored, although the fixture passed 0.
    EXPECT_EQ(
        j["social_medias"].dump(),
        R"([{"Id":1,"ServerId":55,"CrvUserId":101,"ProfileUrl":"https://social.test/alice","SiteType":"twitter"}])");

    // Grace has neither accounts nor sites. Her entry must still carry both keys as empty arrays,
    // not null or absent.
    auto grace = models::GetUserContactsByType(ann_.Id, "blocked", {});
    ASSERT_EQ(grace.size(), 1u);
    nlohmann::ordered_json g = grace[0];
    EXPECT_EQ(g["emails"].dump(), "[]");
    EXPECT_EQ(g["social_medias"].dump(), "[]");
}

// A mutual contact needs a "friend" relation from both sides: Ann to Bob and Alice to Bob both
// exist, so Bob counts.
TEST_F(UserContactTest, MutualContactsAreTheCommonFriends) {
    Relate(*models::GetCrvUserById(local_[101]), *models::GetCrvUserById(local_[102]), "friend", "");
    Relate(*models::GetCrvUserById(local_[101]), *models::GetCrvUserById(local_[105]), "friend", "");
    auto mutual = models::GetMutualContacts(ann_.Id, local_[101]);
    ASSERT_EQ(mutual.size(), 1u);  // Eve is only "requested" for Ann
    // Mutual contacts have a short form with just these five keys, without the relation or address
    // lists.
    EXPECT_EQ(nlohmann::ordered_json(mutual[0]).dump(),
              R"({"id":)" + std::to_string(local_[102]) +
                  R"(,"crv_id":102,"first_name":"Bob","last_name":"Yellow","primary_email_address":"bob@ex.com"})");
    // Carol has no relations of her own, so nothing can be common with Ann's.
    EXPECT_TRUE(models::GetMutualContacts(ann_.Id, local_[103]).empty());
}

TEST_F(UserContactTest, TheSenderLookupFindsAContactByAnyOfItsAddresses) {
    // The address is Alice's second one, so a match on her primary address would not find her.
    auto found = models::GetEmailSenderDetails(ann_.Id, "az@work.org");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->CrvId, 101);
    EXPECT_EQ(found->TrustLevel, "full");
    // This is the status in the user row, not the relation's: Alice is a "friend" of Ann and the
    // field is still empty.
    EXPECT_EQ(found->CrvUserStatus, "");
    // The address is compared with its exact case, as with the email parameter of the lists.
    EXPECT_FALSE(models::GetEmailSenderDetails(ann_.Id, "AZ@work.org"));
    // Bob has no mail account row: his primary address alone finds nothing.
    EXPECT_FALSE(models::GetEmailSenderDetails(ann_.Id, "bob@ex.com"));
    // Alice is Zed's contact too, but the lookup is per owner.
    EXPECT_EQ(models::GetEmailSenderDetails(zed_.Id, "alice@ex.com")->UserId, zed_.Id);
}

}  // namespace
