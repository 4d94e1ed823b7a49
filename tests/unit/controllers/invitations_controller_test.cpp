// The invitation endpoints against the cloud stand-in, signed in: sending
// invitations, and accepting, declining and blocking contact requests by id
// lists, with the rule that only the user's own contacts can be answered.
#include <gtest/gtest.h>

#include "controllers/contact_api_fixture.hpp"

namespace {

using contact_api_test::ContactApiTest;
using contact_api_test::Delays;
using nlohmann::json;
using namespace std::chrono_literals;

std::string Status(const json& state, int64_t owner, int64_t contact) {
    for (const auto& r : state["relations"])
        if (r["owner"] == owner && r["contact"] == contact) return r["status"];
    return "";
}

TEST_F(ContactApiTest, SendingInvitations) {
    SignedIn();
    auto none = As("POST", "/api/invitations");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.Json(), account_api_test::ErrorBody("validation_error", "No invitation found"));
    auto gap = As("POST", "/api/invitations?invites[0][email]=a%40b.test&invites[2][email]=c%40d.test");
    EXPECT_EQ(gap.Json(), account_api_test::ErrorBody("validation_error",
                                                      "Email Must be a valid email address, Email Can not be empty"))
        << "the missing entry 1 has no address";
    auto empty = As("POST", "/api/invitations?invites[][email]=");
    EXPECT_EQ(empty.status, 401);
    EXPECT_TRUE(cloud_->Requests().empty());
    EXPECT_EQ(TakeReimports(), Delays{});

    auto sent = As("POST", "/api/invitations",
                   "invites[0][email]=dave%40example.com&invites[0][first_name]=Dave&invites[0][last_name]=D");
    EXPECT_EQ(sent.status, 202);
    EXPECT_EQ(sent.Json(), (json{{"submitted", 1}}));
    EXPECT_EQ(json::parse(cloud_->LastRequest()["body"].get<std::string>()),
              json::parse(R"({"invites":[{"email":"dave@example.com","first_name":"Dave","last_name":"D",
                              "company_name":""}]})"));
    EXPECT_EQ(TakeReimports(), Delays{20s});

    cloud_->Force({{"path", "/invites"}, {"status", 400}, {"body", R"({"error":"bad","error_description":"x"})"}});
    auto refused = As("POST", "/api/invitations?invites[0][email]=erin%40example.com");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.Json(), account_api_test::ErrorBody("bad", "x"));
    EXPECT_EQ(TakeReimports(), Delays{20s});
}

TEST_F(ContactApiTest, AcceptDeclineAndBlockByIdLists) {
    SignedIn();
    SeedAndImport(json::array({{{"email", "erin@example.com"}, {"status", "requested"}, {"reverse", "invited"}},
                               {{"email", "fay@example.com"}, {"status", "requested"}, {"reverse", "invited"}},
                               {{"email", "gus@example.com"}, {"status", "requested"}, {"reverse", "invited"}}}));
    const int64_t erin = LocalId("erin@example.com"), fay = LocalId("fay@example.com");
    const int64_t gus = LocalId("gus@example.com");
    ASSERT_TRUE(erin && fay && gus);
    const int64_t erinCloud = models::GetCrvUserById(erin)->CrvId;

    // The path segment is never read.
    auto noId = As("PUT", "/api/invitations/" + std::to_string(erin) + "/accept");
    EXPECT_EQ(noId.status, 404);
    EXPECT_TRUE(cloud_->Requests().empty());

    // Accepted at the cloud and read again, then a piece with a blank: 404.
    auto partly = As("PUT", "/api/invitations/accept", "id=" + std::to_string(erin) + ",%20" + std::to_string(fay));
    EXPECT_EQ(partly.status, 404);
    EXPECT_EQ(partly.body, "");
    EXPECT_EQ(Status(cloud_->State(), crvId_, erinCloud), "friend");
    EXPECT_EQ(Relation(erin)->FriendshipStatus, "friend") << "refetched from the cloud";
    EXPECT_EQ(Relation(fay)->FriendshipStatus, "requested");
    EXPECT_EQ(TakeReimports(), Delays{5s}) << "the cloud changed: the mirror must follow";

    cloud_->Reset();
    auto declined = As("PUT", "/api/invitations/decline?id=" + std::to_string(fay));
    EXPECT_EQ(declined.status, 201);
    EXPECT_EQ(declined.Ordered().dump(), R"({"meta":{"fully_trusted":0,"mostly_trusted":0,"requested":1,"total":1}})");
    EXPECT_FALSE(models::GetCrvUserById(fay)) << "gone before the answer";
    EXPECT_FALSE(Relation(fay));
    EXPECT_EQ(TakeReimports(), Delays{5s});

    auto blocked = As("PUT", "/api/invitations/" + std::to_string(gus) + "/block", "id=" + std::to_string(gus));
    EXPECT_EQ(blocked.status, 201);
    EXPECT_EQ(Relation(gus)->FriendshipStatus, "blocked");
    EXPECT_EQ(blocked.Json()["meta"]["requested"], 0);
    EXPECT_EQ(TakeReimports(), Delays{5s});

    // A refused piece first: nothing changed, no re-import.
    cloud_->Reset();
    cloud_->Force({{"path", "/invites/" + std::to_string(erinCloud) + "/block"}, {"status", 422}});
    EXPECT_EQ(As("PUT", "/api/invitations/block?id=" + std::to_string(erin)).status, 404);
    EXPECT_EQ(Relation(erin)->FriendshipStatus, "friend");
    EXPECT_EQ(TakeReimports(), Delays{});
}

TEST_F(ContactApiTest, TheOwnIdAndStrangersAreAnsweredLikeMissingContacts) {
    SignedIn();
    models::CrvUser stranger;
    stranger.CrvId = 901;
    ASSERT_TRUE(models::AddCrvUser(stranger));
    for (const char* action : {"accept", "decline", "block"}) {
        for (int64_t id : {OwnerId(), stranger.Id}) {
            SCOPED_TRACE(std::string(action) + " " + std::to_string(id));
            auto answer = As("PUT", std::string("/api/invitations/") + action + "?id=" + std::to_string(id));
            EXPECT_EQ(answer.status, 404);
        }
    }
    EXPECT_TRUE(cloud_->Requests().empty());
    EXPECT_TRUE(models::GetCrvUserById(stranger.Id));
    EXPECT_TRUE(models::GetCrvUserByCrvId(crvId_));
    EXPECT_EQ(TakeReimports(), Delays{});
    for (const char* verb : {"GET", "PUT", "DELETE"}) {
        auto answer = As(verb, "/api/invitations/3");
        EXPECT_EQ(answer.status, 200) << verb;
        EXPECT_EQ(answer.body, "");
    }
}

}  // namespace
