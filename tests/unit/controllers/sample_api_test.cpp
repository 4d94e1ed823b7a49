/*
 * Sends requests to the /v1 object, user and shutdown routes inside the test process and checks
 * what the sample stores make of them. The stores are seeded through a free function and do not
 * belong to the App, so SetUp seeds them anew before each test and some tests seed again midway.
 * Refusals are answered with status 200 as well; tests tell them from success by the JSON value,
 * which is then a plain message string. Where the exact text or the order of an answer matters, a
 * test skips the parsing helper and reads the raw body.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/app_call.hpp"
#include "models/runtime/sample_store.hpp"
#include "routers/router.hpp"

namespace {

using nlohmann::json;

class SampleApi : public ::testing::Test {
protected:
    void SetUp() override {
        app_.SetPort(testing_support::kTestPort);
        // A failed assertion in SetUp keeps the test body from running, so no test goes on without
        // its routes.
        ASSERT_TRUE(routers::RegisterRoutes(app_.Routes()).has_value());
        // The argument becomes the seeded user's password, which the login checks below rely on.
        models::SeedSampleStores("12345");
    }
    // Expects 200 even for refusals, so it suits only requests that are answered that way. A body
    // that is not JSON makes the parse throw, which fails the test.
    json Send(const std::string& verb, const std::string& target, const std::string& body = "") {
        auto res = testing_support::Call(app_, verb, target, body);
        EXPECT_EQ(res.status, 200) << verb << " " << target;
        return json::parse(res.body);
    }
    framework::App app_;
};

TEST_F(SampleApi, Objects) {
    auto first = Send("GET", "/v1/object/hjkhsbnmn123");
    EXPECT_EQ(first, (json{{"ObjectId", "hjkhsbnmn123"}, {"Score", 100}, {"PlayerName", models::kDeveloperHandle}}));
    EXPECT_EQ(Send("GET", "/v1/object/nothing"), "ObjectId Not Exist");

    // The posted ObjectId is ignored: the store makes its own, the handle followed by more than 15
    // characters, and "x" stays unknown. The lower-case "score" still fills Score, so keys are
    // matched without regard to case.
    auto made = Send("POST", "/v1/object", R"({"ObjectId":"x","score":5,"PlayerName":"p"})");
    std::string id = made["ObjectId"];
    EXPECT_TRUE(id.starts_with(models::kDeveloperHandle));
    EXPECT_GT(id.size(), std::string(models::kDeveloperHandle).size() + 15);
    EXPECT_EQ(Send("GET", "/v1/object/" + id)["Score"], 5);
    EXPECT_EQ(Send("GET", "/v1/object/x"), "ObjectId Not Exist");

    EXPECT_EQ(Send("PUT", "/v1/object/mjjkxsxsaa23", R"({"Score":7,"PlayerName":"q"})"), "update success!");
    auto updated = Send("GET", "/v1/object/mjjkxsxsaa23");
    EXPECT_EQ(updated["Score"], 7);
    // An update takes over the score alone; the posted PlayerName "q" is dropped.
    EXPECT_EQ(updated["PlayerName"], "someone");
    // An empty body counts as an update with score 0, so the 7 set above is lost.
    EXPECT_EQ(Send("PUT", "/v1/object/mjjkxsxsaa23", ""), "update success!");
    EXPECT_EQ(Send("GET", "/v1/object/mjjkxsxsaa23")["Score"], 0);
    // A value of the wrong type leaves its field empty.
    EXPECT_EQ(Send("PUT", "/v1/object/hjkhsbnmn123", R"({"Score":"9"})"), "update success!");
    EXPECT_EQ(Send("GET", "/v1/object/hjkhsbnmn123")["Score"], 0);
    EXPECT_EQ(Send("PUT", "/v1/object/nothing", R"({"Score":1})"), "ObjectId Not Exist");

    // Deleting an unknown id is reported as success too, so the answer does not tell whether a row
    // existed.
    EXPECT_EQ(Send("DELETE", "/v1/object/nothing"), "delete success!");
    EXPECT_EQ(Send("DELETE", "/v1/object/" + id), "delete success!");
    // The order is checked in the raw text, because parsing into json sorts an object's keys and
    // would hide the order that was sent.
    auto all = testing_support::Call(app_, "GET", "/v1/object").body;
    EXPECT_LT(all.find("hjkhsbnmn123"), all.find("mjjkxsxsaa23"));
    EXPECT_EQ(json::parse(all).size(), 2u);
}

TEST_F(SampleApi, Users) {
    EXPECT_EQ(Send("GET", "/v1/user/login?username=corvdev&password=12345"), "login success");
    // User names are compared with case, unlike the keys of a posted body.
    EXPECT_EQ(Send("GET", "/v1/user/login?username=CORVDEV&password=12345"), "user not exist");
    EXPECT_EQ(Send("GET", "/v1/user/logout"), "logout success");

    auto demo = Send("GET", "/v1/user/user_10001");
    EXPECT_EQ(demo["Username"], models::kDeveloperHandle);
    EXPECT_EQ(demo["Profile"]["Age"], 20);
    // Age 0 and an empty Address change nothing.
    auto same = Send("PUT", "/v1/user/user_10001", R"({"Profile":{"Age":0,"Address":""}})");
    EXPECT_EQ(same, demo);
    auto changed = Send("PUT", "/v1/user/user_10001", R"({"profile":{"address":"Oslo"},"Password":"new"})");
    EXPECT_EQ(changed["Profile"]["Address"], "Oslo");
    EXPECT_EQ(Send("GET", "/v1/user/login?username=corvdev&password=new"), "login success");

    EXPECT_EQ(Send("PUT", "/v1/user/nobody", R"({"Username":"x"})"), "User Not Exist");
    EXPECT_EQ(Send("GET", "/v1/user/nobody"), "User not exists");

    // As with objects, the posted Id is ignored and the store makes one that begins with user_.
    auto made = Send("POST", "/v1/user", R"({"Id":"mine","Username":"u2","Password":"p"})");
    std::string uid = made["uid"];
    EXPECT_TRUE(uid.starts_with("user_"));
    EXPECT_NE(uid, "mine");
    // Searching the raw text finds the key at any depth, in the list as well as in a single user.
    for (const auto& target : {"/v1/user", "/v1/user/user_10001"})
        EXPECT_EQ(testing_support::Call(app_, "GET", target).body.find("Password"), std::string::npos) << target;
    EXPECT_EQ(Send("DELETE", "/v1/user/" + uid), "delete success!");
    EXPECT_EQ(Send("DELETE", "/v1/user/" + uid), "delete success!");
    EXPECT_EQ(Send("GET", "/v1/user").size(), 1u);
}

TEST_F(SampleApi, WithoutAConfiguredPasswordNoLoginSucceeds) {
    // Replaces the stores that SetUp seeded. The demo user still exists, but now has an empty
    // password, which must not match an empty or absent one in a login.
    models::SeedSampleStores("");
    Send("POST", "/v1/user", R"({"Username":"nopass"})");
    struct Case {
        const char* name;
        const char* query;
    } cases[] = {
        {"demo user, empty password", "username=corvdev&password="},
        {"demo user, no password value", "username=corvdev"},
        {"posted user without a password", "username=nopass&password="},
        {"no values at all", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Send("GET", std::string("/v1/user/login?") + c.query), "user not exist") << c.name;
}

// The routes need no sign-in: what they keep is bounded in rows and in text,
// and a change past a bound keeps nothing of it.
TEST_F(SampleApi, StoresAreBoundedInRowsAndText) {
    const std::string half(models::kSampleStoreBytes / 2, 'x');
    // As long as the whole text bound, so it cannot fit beside the text of the seeded rows.
    const std::string whole(models::kSampleStoreBytes, 'x');
    struct Case {
        const char* name;
        const char* target;
        std::string body;
        const char* full;
    } cases[] = {
        {"one object of more text than the store holds", "/v1/object", R"({"PlayerName":")" + whole + R"("})",
         models::kObjectStoreFull},
        {"one user of more text than the store holds", "/v1/user", R"({"Password":")" + whole + R"("})",
         models::kUserStoreFull},
    };
    for (const auto& c : cases) {
        // The raw list is taken before and after, so a partly kept row would show up as a
        // difference.
        const auto before = testing_support::Call(app_, "GET", c.target).body;
        EXPECT_EQ(Send("POST", c.target, c.body), c.full) << c.name;
        EXPECT_EQ(testing_support::Call(app_, "GET", c.target).body, before) << c.name;
    }

    // Two halves of the text bound do not fit beside the seeded rows.
    EXPECT_TRUE(Send("POST", "/v1/object", R"({"PlayerName":")" + half + R"("})").contains("ObjectId"));
    EXPECT_EQ(Send("POST", "/v1/object", R"({"PlayerName":")" + half + R"("})"), models::kObjectStoreFull);
    // An update that would pass the bound leaves the user as it was.
    EXPECT_EQ(Send("PUT", "/v1/user/user_10001", R"({"Profile":{"Address":")" + whole + R"("}})"),
              models::kUserStoreFull);
    EXPECT_EQ(Send("GET", "/v1/user/user_10001")["Profile"]["Address"], "Singapore");

    // Rows: the store takes new ones up to its bound, then none.
    models::SeedSampleStores("12345");
    // Counting starts at 1 because the seeded user already takes a row. If the bound were 10, nine
    // posts would fill the store and the next one would be refused.
    for (size_t made = 1; made < models::kSampleStoreRows; ++made)
        ASSERT_TRUE(Send("POST", "/v1/user", R"({"Username":"u"})").contains("uid")) << made;
    EXPECT_EQ(Send("POST", "/v1/user", R"({"Username":"u"})"), models::kUserStoreFull);
    EXPECT_EQ(Send("GET", "/v1/user").size(), models::kSampleStoreRows);
}

TEST_F(SampleApi, ShutdownAnswersAndStopsNothing) {
    // The handler runs inside the test process, so one that really stopped the program would end
    // the test run here.
    auto res = testing_support::Call(app_, "GET", "/v1/shutdown");
    EXPECT_EQ(res.status, 200);
}

}  // namespace
