// The contact endpoints against the cloud stand-in, signed in: submitting
// people, the lists by status with their page edges, trust, deletion, mutual
// contacts, and the rule that only the user's own contacts can be changed.
#include <gtest/gtest.h>

#include "controllers/contact_api_fixture.hpp"
#include "models/contacts/user_contact.hpp"
#include "models/engine/request_queues.hpp"

namespace {

using contact_api_test::ContactApiTest;
using contact_api_test::Delays;
using nlohmann::json;
using namespace std::chrono_literals;

const json kNoBody = nullptr;

TEST_F(ContactApiTest, SubmittingPeopleReachesTheCloudAndQueuesAReimport) {
    SignedIn();
    auto none = As("POST", "/api/contacts", "other=1");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.Json(), account_api_test::ErrorBody("validation_error", "No contact found"));
    auto second =
        As("POST", "/api/contacts", "contacts%5B0%5D%5Bemail%5D=bob%40example.com&contacts%5B1%5D%5Bfirst_name%5D=X");
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(second.Json(), account_api_test::ErrorBody(
                                 "validation_error", "Email Must be a valid email address, Email Can not be empty"));
    // The values sit in the query string here instead of the form body. The address is present but
    // malformed, so only one of the two messages appears.
    auto malformed = As("POST", "/api/contacts?contacts[0][email]=bob");
    EXPECT_EQ(malformed.Json(), account_api_test::ErrorBody("validation_error", "Email Must be a valid email address"));
    // An index far past the values is an entry gap, not a list to build.
    auto gap = As("POST", "/api/contacts?contacts[0][email]=a%40b.test&contacts[99999999999][email]=c%40d.test");
    EXPECT_EQ(gap.status, 401);
    // Covers all four refusals above, including the two that also held a well-formed address.
    EXPECT_TRUE(cloud_->Requests().empty());
    EXPECT_EQ(TakeReimports(), Delays{});

    // Index 1 is sent ahead of index 0, yet the expected cloud body lists bob first: entries
    // follow their index, not their arrival. Fields carol lacks go out as empty strings, and
    // company_name is expected empty even for bob.
    auto sent = As("POST", "/api/contacts",
                   "contacts[1][email]=carol%40example.com&contacts[0][email]=bob%40example.com&"
                   "contacts[0][first_name]=Bob&contacts[0][last_name]=Builder&contacts[0][company_name]=Acme");
    EXPECT_EQ(sent.status, 202);
    EXPECT_EQ(sent.Json(), (json{{"submitted", 2}}));
    auto call = cloud_->LastRequest();
    EXPECT_EQ(call["method"], "POST");
    EXPECT_EQ(call["path"], "//contacts") << "the cloud path as the client builds it";
    EXPECT_EQ(json::parse(call["body"].get<std::string>()),
              json::parse(R"({"contacts":[{"email":"bob@example.com","first_name":"Bob","last_name":"Builder",
                              "company_name":""},{"email":"carol@example.com","first_name":"","last_name":"",
                              "company_name":""}]})"));
    EXPECT_EQ(TakeReimports(), Delays{10s});

    cloud_->Force({{"path", "/contacts"}, {"status", 400}, {"body", R"({"error":"bad","error_description":"no"})"}});
    auto refused = As("POST", "/api/contacts?contacts[0][email]=dan%40example.com");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.Json(), account_api_test::ErrorBody("bad", "no"));
    EXPECT_EQ(TakeReimports(), Delays{10s}) << "queued whatever the cloud answered";
}

TEST_F(ContactApiTest, TheReimportJobQueuesTheSignedInUserAfterItsWait) {
    SignedIn();
    // Fetched after SignedIn, which replaces the engine; a reference taken earlier would belong to
    // the old engine's queues.
    auto& queue = models::PublishContactRequest(TheEngine().Queues());
    As("GET", "/api/contacts/sync");
    // The sync request is queued at once, with no clock step. The assert also keeps the result of
    // Take from being dereferenced on an empty queue.
    ASSERT_EQ(queue.Size(), 1u);
    EXPECT_EQ(queue.Take()->UserId, crvId_);

    tasks::QueueContactReimportAfter(TheEngine().Workers(), TheEngine().Queues(), 5s);
    // Stops one second short of the five, then the last second makes the task due. WaitIdle
    // follows each step so that a due task has finished before the size is read; without it the
    // zero could just mean that the worker had not run yet.
    clock_->Advance(4s);
    TheEngine().Workers().WaitIdle();
    EXPECT_EQ(queue.Size(), 0u) << "nothing before the wait is over";
    clock_->Advance(1s);
    TheEngine().Workers().WaitIdle();
    ASSERT_EQ(queue.Size(), 1u);
    EXPECT_EQ(queue.Take()->UserId, crvId_);
}

// Alice's local contacts: n friends named c00..c<n-1>.
void LocalFriends(int64_t ownerId, int n) {
    for (int i = 0; i < n; ++i) {
        models::CrvUser user;
        user.CrvId = 500 + i;
        // Two digits keep text order equal to number order for the 15 friends, since c2 would sort
        // after c10. They also make a search for c1 match c10 to c14 only, not c01.
        user.FirstName = "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        user.PrimaryEmailAddress = user.FirstName + "@example.com";
        // AddCrvUser has to fill in user.Id, which the friendship below refers to. A failed assert
        // leaves only this helper, not the calling test.
        ASSERT_TRUE(models::AddCrvUser(user));
        models::Friendship f;
        f.UserId = ownerId;
        f.FriendUserId = user.Id;
        f.ServerFriendUserId = user.CrvId;
        f.FriendshipStatus = "friend";
        // c00, c01 and c02 are fully trusted, which is where the expected count of 3 in the list
        // test comes from.
        f.TrustLevel = i < 3 ? "full" : "";
        ASSERT_TRUE(models::AddFriendship(f));
    }
}

TEST_F(ContactApiTest, ListPagesAndTheirEdges) {
    SignedIn();
    // Comparing the ordered dump pins the key order as well as the values. With no contacts both
    // limits are 0, not 1.
    auto empty = As("GET", "/api/contacts/friends");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.Ordered().dump(),
              R"({"contacts":[],"meta":{"fully_trusted":0,"mostly_trusted":0,"requested":0,"total":0,)"
              R"("limit_start":0,"limit_end":0,"previous_page":false,"next_page":false}})");

    LocalFriends(OwnerId(), 15);
    struct Row {
        const char* name;
        std::string query;
        int count;
        // At ten to a page, page 2 starts at 1 * 10 + 1 = 11 and ends at the total, 15. Page 5
        // would start at 41 while its end stays capped at 15. A start of 0 marks the huge pages,
        // whose limit_start is not compared.
        int start, end;
        bool previous, next;
        std::string first;
    } rows[] = {
        {"no page", "", 10, 1, 10, false, true, "c00"},
        {"page 0", "page=0", 10, 1, 10, false, true, "c00"},
        {"page 1", "page=1", 10, 1, 10, false, true, "c00"},
        {"page 2 ends the list", "page=2", 5, 11, 15, true, false, "c10"},
        {"past the end", "page=5", 0, 41, 15, true, false, ""},
        {"a limit does not change the page size", "page=1&limit=50", 10, 1, 10, false, true, "c00"},
        {"search", "q=c1", 5, 1, 5, false, false, "c10"},
        {"huge page", "page=9223372036854775807", 0, 0, 15, true, false, ""},
        {"a page past the 64-bit range is past the end too", "page=99999999999999999999", 0, 0, 15, true, false, ""},
        {"a negative page is the first", "page=-2", 10, 1, 10, false, true, "c00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = As("GET", "/api/contacts?order_by=first_name&" + row.query);
        ASSERT_EQ(answer.status, 200);
        auto got = answer.Json();
        ASSERT_EQ(got["contacts"].size(), static_cast<size_t>(row.count));
        if (row.count) {
            EXPECT_EQ(got["contacts"][0]["first_name"], row.first);
        }
        const auto& meta = got["meta"];
        EXPECT_EQ(meta["total"], std::string(row.name) == "search" ? 5 : 15);
        if (row.start) {
            EXPECT_EQ(meta["limit_start"], row.start);
        }
        EXPECT_EQ(meta["limit_end"], row.end);
        EXPECT_EQ(meta["previous_page"], row.previous);
        EXPECT_EQ(meta["next_page"], row.next);
        // Counted over the whole filtered list, not the page: page 2 holds none of c00 to c02 and
        // still reports 3, while the search leaves all three out.
        EXPECT_EQ(meta["fully_trusted"], std::string(row.name) == "search" ? 0 : 3);
    }
    EXPECT_EQ(As("GET", "/api/contacts/requested").Json()["meta"]["total"], 0);
    EXPECT_EQ(As("GET", "/api/contacts/friends").Json()["meta"]["total"], 15);
}

TEST_F(ContactApiTest, ListsByStateFollowTheImportedMirror) {
    SignedIn();
    // One person per state, so a list that ignored its status filter would show more than one
    // entry. The plain path is expected to show just the friend.
    SeedAndImport(json::array({{{"email", "bob@example.com"}, {"status", "friend"}},
                               {{"email", "erin@example.com"}, {"status", "requested"}},
                               {{"email", "dave@example.com"}, {"status", "invited"}},
                               {{"email", "fay@example.com"}, {"status", "blocked"}}}));
    struct Row {
        const char* path;
        const char* address;
    } rows[] = {{"/api/contacts", "bob@example.com"},
                {"/api/contacts/friends", "bob@example.com"},
                {"/api/contacts/requested", "erin@example.com"},
                {"/api/contacts/invited", "dave@example.com"},
                {"/api/contacts/blocked", "fay@example.com"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto got = As("GET", row.path).Json();
        ASSERT_EQ(got["contacts"].size(), 1u) << got.dump();
        EXPECT_EQ(got["contacts"][0]["primary_email_address"], row.address);
        // This count does not depend on the list being shown: erin is counted even under friends
        // or blocked.
        EXPECT_EQ(got["meta"]["requested"], 1);
    }
    EXPECT_TRUE(cloud_->Requests().empty()) << "the lists are local";
}

TEST_F(ContactApiTest, TrustReachesTheCloudAndTheLocalRelation) {
    SignedIn();
    SeedAndImport(json::array({{{"email", "bob@example.com"}, {"status", "friend"}}}));
    // The routes take the local id while the cloud path needs the CrvId, so the test keeps both
    // and checks the translation.
    const int64_t bob = LocalId("bob@example.com");
    const int64_t bobCloud = models::GetCrvUserById(bob)->CrvId;

    auto full = As("PUT", "/api/contacts/" + std::to_string(bob) + "/trust_full");
    EXPECT_EQ(full.status, 204);
    EXPECT_EQ(full.body, "");
    EXPECT_EQ(cloud_->LastRequest()["path"], "/contacts/" + std::to_string(bobCloud) + "/trust_full");
    EXPECT_EQ(Relation(bob)->TrustLevel, "full");
    EXPECT_EQ(TakeReimports(), Delays{5s});

    cloud_->Force({{"path", "/contacts/" + std::to_string(bobCloud) + "/trust_partial"}, {"status", 404}});
    auto refused = As("PUT", "/api/contacts/" + std::to_string(bob) + "/trust_partial");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(Relation(bob)->TrustLevel, "full") << "unchanged";
    EXPECT_EQ(TakeReimports(), Delays{5s}) << "queued whatever the cloud answered";
}

TEST_F(ContactApiTest, OnlyTheUsersOwnContactsCanBeChanged) {
    SignedIn();
    SeedAndImport(json::array({{{"email", "bob@example.com"}, {"status", "friend"}}}));
    // Someone known locally who is not Alice's contact (say a mutual contact
    // of another user), and Alice herself.
    models::CrvUser stranger;
    stranger.CrvId = 900;
    stranger.PrimaryEmailAddress = "stranger@example.com";
    ASSERT_TRUE(models::AddCrvUser(stranger));
    // A known non-contact, the user herself, zero and an id with no row must all look the same
    // from outside: a 404 with an empty body.
    for (int64_t id : {stranger.Id, OwnerId(), int64_t{0}, int64_t{4242}}) {
        SCOPED_TRACE(id);
        for (const char* target : {"", "/trust_full", "/trust_partial"}) {
            // The empty suffix selects DELETE on the contact itself, the two trust suffixes a PUT,
            // which makes twelve refused requests in all.
            auto answer = As(target[0] ? "PUT" : "DELETE", "/api/contacts/" + std::to_string(id) + target);
            EXPECT_EQ(answer.status, 404) << target;
            EXPECT_EQ(answer.body, "");
        }
    }
    EXPECT_TRUE(cloud_->Requests().empty());
    EXPECT_TRUE(models::GetCrvUserById(stranger.Id));
    EXPECT_TRUE(models::GetCrvUserByCrvId(crvId_));
    EXPECT_EQ(TakeReimports(), Delays{});
}

TEST_F(ContactApiTest, DeletingContactsStopsAtTheFirstFailingPiece) {
    SignedIn();
    SeedAndImport(json::array({{{"email", "bob@example.com"}, {"status", "friend"}, {"trust_level", "full"}},
                               {{"email", "carol@example.com"}, {"status", "friend"}},
                               {{"email", "erin@example.com"}, {"status", "friend"}}}));
    const int64_t bob = LocalId("bob@example.com"), carol = LocalId("carol@example.com");
    const int64_t erin = LocalId("erin@example.com");

    // The ids are handled from left to right: bob is deleted in the cloud and locally, then 9999
    // matches no contact and ends the request with 404. Only bob's deletion reached the cloud,
    // hence one request.
    auto partly = As("DELETE", "/api/contacts/" + std::to_string(bob) + ",9999");
    EXPECT_EQ(partly.status, 404);
    EXPECT_EQ(partly.body, "");
    EXPECT_FALSE(models::GetCrvUserById(bob)) << "the first piece stays deleted";
    EXPECT_FALSE(Relation(bob));
    EXPECT_EQ(cloud_->Requests().size(), 1u);
    EXPECT_EQ(TakeReimports(), Delays{10s}) << "the cloud changed: the mirror must follow";

    cloud_->Reset();
    const std::string carolCloud = std::to_string(models::GetCrvUserById(carol)->CrvId);
    // Only carol's deletion is made to fail. The browser gets 404, not the cloud's 500, and erin
    // is left alone because she comes second.
    cloud_->Force({{"path", "/contacts/" + carolCloud}, {"method", "DELETE"}, {"status", 500}});
    auto refused = As("DELETE", "/api/contacts/" + std::to_string(carol) + "," + std::to_string(erin));
    EXPECT_EQ(refused.status, 404);
    EXPECT_TRUE(models::GetCrvUserById(carol));
    EXPECT_TRUE(models::GetCrvUserById(erin)) << "nothing after the failing piece";
    EXPECT_EQ(TakeReimports(), Delays{}) << "nothing changed: no re-import";

    cloud_->Reset();
    auto done = As("DELETE", "/api/contacts/" + std::to_string(carol) + "," + std::to_string(erin));
    EXPECT_EQ(done.status, 201);
    EXPECT_EQ(done.Ordered().dump(), R"({"meta":{"fully_trusted":0,"mostly_trusted":0,"requested":0,"total":0}})");
    EXPECT_FALSE(models::GetCrvUserById(carol));
    EXPECT_FALSE(models::GetCrvUserById(erin));
    // Two deletions in one request queue a single re-import.
    EXPECT_EQ(TakeReimports(), Delays{10s});
    auto state = cloud_->State();
    for (const auto& r : state["relations"]) EXPECT_NE(r["owner"], crvId_) << r.dump();
}

TEST_F(ContactApiTest, OneCloudContactMutualContactsAndTheOwnId) {
    SignedIn();
    SeedAndImport(json::array({{{"email", "bob@example.com"}, {"status", "friend"}}}));
    auto support = As("GET", "/api/contacts/2");
    EXPECT_EQ(support.status, 200);
    EXPECT_EQ(support.Json()["id"], 2);
    EXPECT_TRUE(support.Json().contains("verification_links"));
    auto unknown = As("GET", "/api/contacts/77777");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.Json()["error"], "404 page not found");

    // Three ids, three outcomes: a contact gives 200 with an empty list, the user's own id 401 and
    // an unknown id 404.
    const int64_t bob = LocalId("bob@example.com");
    auto mutual = As("GET", "/api/contacts/" + std::to_string(bob) + "/mutual_contacts");
    EXPECT_EQ(mutual.status, 200);
    EXPECT_EQ(mutual.Ordered().dump(), R"({"mutual_contacts":[],"fingerprint":""})");
    EXPECT_EQ(As("GET", "/api/contacts/" + std::to_string(OwnerId()) + "/mutual_contacts").status, 401);
    EXPECT_EQ(As("GET", "/api/contacts/4242/mutual_contacts").status, 404);
    EXPECT_EQ(As("PUT", "/api/contacts/" + std::to_string(bob)).status, 200);
}

}  // namespace
