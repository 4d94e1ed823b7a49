#include "models/store/oauth_access_token.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>

#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "models/engine/engine.hpp"
#include "test_support.hpp"
#include "websocket_service/recording_hub.hpp"

namespace db = framework::db;
using models::CurrentAccessToken;
using models::OauthAccessToken;

namespace {

constexpr int64_t kCreated = 1700000000;
constexpr int64_t kLifetime = 3600;

class OauthAccessTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        CurrentAccessToken::Clear();
        framework::orm::RegisterModel<OauthAccessToken>();
        ASSERT_TRUE(testing_support::OpenTempDatabase(dir_.path()));
    }
    void TearDown() override {
        CurrentAccessToken::Clear();
        db::UnregisterDatabase("default");
    }

    static OauthAccessToken Stored(const std::string& client, int64_t owner = 42) {
        OauthAccessToken t;
        t.ResourceOwnerId = owner;
        t.ServerToken = std::string("server-").append(client);
        t.ClientToken = client;
        t.ClientRefreshToken = std::string("refresh-").append(client);
        t.ServerRefreshToken = std::string("server-refresh-").append(client);
        t.ExpiresIn = kLifetime;
        t.CreatedAt = kCreated;
        EXPECT_TRUE(models::AddOauthAccessToken(t));
        return t;
    }

    testing_support::TempDir dir_;
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(kCreated);
    models::Engine engine_{{.clock = clock_}};
};

TEST_F(OauthAccessTokenTest, CheckFollowsTheHeaderRules) {
    Stored("tok");
    struct Case {
        const char* name;
        const char* header;
        int64_t now;
        bool valid;
    };
    const int64_t expiry = kCreated + kLifetime;
    const std::vector<Case> cases = {
        {"capitalised scheme", "Bearer tok", kCreated, true},
        {"lower-case scheme", "bearer tok", kCreated, true},
        {"mixed-case scheme", "bEaReR tok", kCreated, true},
        {"one second before expiry", "Bearer tok", expiry - 1, true},
        {"exactly at expiry", "Bearer tok", expiry, false},
        {"two blanks", "Bearer  tok", kCreated, false},
        {"leading blank", " Bearer tok", kCreated, false},
        {"trailing blank", "Bearer tok ", kCreated, false},
        {"third piece", "Bearer tok extra", kCreated, false},
        {"other scheme", "Basic tok", kCreated, false},
        {"token alone", "tok", kCreated, false},
        {"scheme alone", "Bearer", kCreated, false},
        {"empty token", "Bearer ", kCreated, false},
        {"token compared exactly", "Bearer TOK", kCreated, false},
        {"unknown token", "Bearer other", kCreated, false},
    };
    for (const auto& c : cases) {
        CurrentAccessToken::Clear();
        clock_->SetUnix(c.now);
        auto row = models::CheckOauthAccessToken(engine_.Clock(), c.header);
        EXPECT_EQ(row.has_value(), c.valid) << c.name;
        auto current = CurrentAccessToken::Get();
        EXPECT_EQ(current != nullptr, c.valid) << c.name;
        if (current) {
            EXPECT_EQ(current->ClientToken, "tok") << c.name;
            EXPECT_EQ(row->ClientToken, "tok") << c.name;
        }
    }
}

TEST_F(OauthAccessTokenTest, ExpiredOrUnknownTokenLeavesTheSessionAndLogsNoSecret) {
    Stored("good", 7);
    Stored("old", 8);
    ASSERT_TRUE(models::CheckOauthAccessToken(engine_.Clock(), "Bearer good"));
    auto installed = CurrentAccessToken::Get();
    ASSERT_TRUE(installed);
    EXPECT_EQ(models::GetCurrentCrvUserId(), 7);
    EXPECT_EQ(models::GetCurrentServerToken(), "server-good");

    testing_support::LogCapture log;
    clock_->SetUnix(kCreated + kLifetime);
    EXPECT_FALSE(models::CheckOauthAccessToken(engine_.Clock(), "Bearer old"));
    EXPECT_FALSE(models::CheckOauthAccessToken(engine_.Clock(), "Bearer secret-value"));
    EXPECT_EQ(CurrentAccessToken::Get(), installed);
    EXPECT_EQ(installed->ResourceOwnerId, 7);

    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);  // only the failed read is logged
    EXPECT_NE(lines[0].find("[E] db error <QuerySeter> no row found "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("secret-value"), std::string::npos);
}

TEST_F(OauthAccessTokenTest, NoSessionReadsZeroAndEmpty) {
    EXPECT_EQ(CurrentAccessToken::Get(), nullptr);
    EXPECT_EQ(models::GetCurrentCrvUserId(), 0);
    EXPECT_EQ(models::GetCurrentServerToken(), "");
}

TEST_F(OauthAccessTokenTest, LookupsAndUniqueIndexes) {
    auto stored = Stored("abc");
    auto found = models::GetOauthAccessTokenByRefreshToken("refresh-abc");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Id, stored.Id);
    EXPECT_EQ(models::GetOauthAccessTokenByRefreshToken("refresh-ABC").error().text, "<QuerySeter> no row found");

    // server_token is unique by itself.
    OauthAccessToken dup = stored;
    dup.ClientToken = "other";
    EXPECT_FALSE(models::AddOauthAccessToken(dup));
    EXPECT_EQ(OauthAccessToken::TableName(), "oauth_access_tokens");
}

// The end of every deleted sign-in reaches the push hub (which closes its
// websockets) under a key that is not the token; a kept one's does not.
TEST_F(OauthAccessTokenTest, DeletesEndTheSignInsTheyRemoveAndOnlyThem) {
    testing_support::RecordingHub hub;
    auto endedNow = [&] {
        auto out = hub.Record().EndedSignIns();
        hub.Record().Clear();
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string key = models::SignInKey("first");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(key, models::SignInKey("second"));

    Stored("first");
    Stored("second");
    const auto kept = models::GetOauthAccessTokenByRefreshToken("refresh-second");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(models::DeleteOauthAccessTokensExcept(hub, kept->Id));
    EXPECT_EQ(endedNow(), std::vector<std::string>{key}) << "a new sign-in ends the ones before";
    ASSERT_TRUE(models::DeleteOauthAccessTokensExcept(hub, 0));
    EXPECT_EQ(endedNow(), std::vector<std::string>{models::SignInKey("second")}) << "sign-out ends every one";
    ASSERT_TRUE(models::DeleteOauthAccessTokensExcept(hub, 0));
    EXPECT_TRUE(endedNow().empty()) << "nothing stored, nothing ended";
}

TEST_F(OauthAccessTokenTest, FindSignInTakesOnlyAStoredUnexpiredTokenAndLeavesTheSessionAlone) {
    Stored("tok", 7);
    struct Case {
        const char* name;
        std::string token;
        int64_t now;
        int64_t user;  // 0: none found
    };
    const Case cases[] = {
        {"stored and unexpired", "tok", kCreated, 7},
        {"last second", "tok", kCreated + kLifetime - 1, 7},
        {"expiring this second", "tok", kCreated + kLifetime, 0},
        {"unknown", "other", kCreated, 0},
        {"other case", "TOK", kCreated, 0},
        {"empty", "", kCreated, 0},
    };
    for (const auto& c : cases) {
        clock_->SetUnix(c.now);
        auto found = models::FindSignIn(engine_.Clock(), c.token);
        EXPECT_EQ(found ? found->ResourceOwnerId : 0, c.user) << c.name;
    }
    EXPECT_EQ(CurrentAccessToken::Get(), nullptr);
}

}  // namespace
