/*
 * Tests the update check from the feed to the stored version row, the notification and the push to
 * the user's clients, and then the notification helpers it relies on. Each test gets a fresh
 * database, a fake clock, a scripted HTTP client and a recording hub, which the engine hands to
 * CheckForUpdate. Tests steer a check through the feed body, the clock and the global
 * configuration, then compare the returned record with the stored rows and the recorded events.
 * The global configuration and the current access token outlive a test, so the fixture puts them
 * back.
 */
#include "models/runtime/version.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "conf/configuration.hpp"
#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/fake_http_client.hpp"
#include "models/engine/engine.hpp"
#include "models/runtime/update_feed.hpp"
#include "models/store/crv_notification.hpp"
#include "models/store/oauth_access_token.hpp"
#include "test_support.hpp"
#include "websocket_service/recording_hub.hpp"

namespace db = framework::db;
using models::Version;
using Json = nlohmann::ordered_json;

namespace {

// As UTC this is 2023-11-14T22:13:20Z, the CreatedAt expected of a notification below.
constexpr int64_t kToday = 1700000000;

// Builds a feed with one update for each version, so "1.2.0" gets type "t1.2.0" and a first path
// ending in 1.2.0.exe. The second path is the same for all of them and shows whether the check
// takes the first one. Versions are pasted in unescaped, so they must not contain XML special
// characters.
std::string Feed(const std::vector<std::string>& versions) {
    std::string xml = "<?xml version=\"1.0\"?><updates>";
    for (const auto& v : versions)
        xml += "<update type=\"t" + v + "\" version=\"" + v +
               "\" detailsURL=\"d\" isOSUpdate=\"false\">"
               "<path type=\"exe\" URL=\"https://e/" +
               v + ".exe\"/><path URL=\"https://e/second\"/></update>";
    return xml + "</updates>";
}

// The feed as the update check fetches it through the HTTP client: a
// scripted answer, or a failure when `failure` is set.
class FakeFetcher {
public:
    // The handler reads the public fields at call time, so a test can change the answer between
    // two checks. It captures this, so the object must stay where it was built; the fixture keeps
    // it behind a shared_ptr.
    FakeFetcher() {
        http_.Handle([this](const framework::HttpRequest& request) -> framework::Result<framework::HttpResponse> {
            // Counted before the failure branch, so failed requests count too.
            ++calls;
            lastUrl = request.Url;
            if (!failure.empty()) return framework::Fail(failure);
            framework::HttpResponse response;
            response.Status = answer.Status;
            response.Body = answer.Body;
            return response;
        });
    }
    struct Answer {
        int Status = 200;
        std::string Body;
    };
    Answer answer{200, "<updates/>"};
    std::string failure;
    int calls = 0;
    std::string lastUrl;
    // The client to hand to the engine.
    std::shared_ptr<framework::HttpClient> Client() const { return http_.Shared(); }

private:
    testing_support::FakeHttpClient http_;
};

class VersionTest : public ::testing::Test {
protected:
    // The engine is a fixture member and thus already built when this runs; the version and URL
    // set here still take effect because the check reads them from the configuration when it is
    // called. The models are registered before the database is opened, as no test creates the
    // tables itself.
    void SetUp() override {
        saved_ = conf::Configuration;
        conf::Configuration = conf::FirstSet();
        conf::Configuration.Version = "1.0.1";
        conf::Configuration.CheckForUpdateUrl = "https://feed.test/updates.xml";
        framework::orm::RegisterModel<models::CrvNotification>();
        framework::orm::RegisterModel<Version>();
        ASSERT_TRUE(testing_support::OpenTempDatabase(dir_.path(), clock_));
    }
    // One test fills the process-wide token slot, which would otherwise carry over into later
    // tests.
    void TearDown() override {
        models::CurrentAccessToken::Clear();
        db::UnregisterDatabase("default");
        conf::Configuration = saved_;
    }
    static std::vector<models::CrvNotification> Notifications() {
        return framework::orm::List<models::CrvNotification>({}).value();
    }
    // The "NOTIFICATIONS" payloads handed to the push hub so far.
    std::vector<Json> Pushed() {
        // Filters by event type, so other events sent to the hub do not disturb the counts.
        std::vector<Json> out;
        for (const auto& e : hub_->Record().Events())
            if (e.Content["type"] == "NOTIFICATIONS") out.push_back(e.Content["data"]);
        return out;
    }
    // The user (cloud id) of each of them.
    std::vector<int64_t> PushedUsers() {
        std::vector<int64_t> out;
        for (const auto& e : hub_->Record().Events())
            if (e.Content["type"] == "NOTIFICATIONS") out.push_back(e.CrvUserId);
        return out;
    }

    conf::ConfigurationRecord saved_;
    testing_support::TempDir dir_;
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(kToday);
    std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
    std::shared_ptr<testing_support::RecordingHub> hub_ = std::make_shared<testing_support::RecordingHub>();
    // Must stay below clock_, fetcher_ and hub_: members are initialised in declaration order, and
    // this initialiser uses all three.
    models::Engine engine_{{.clock = clock_, .http = fetcher_->Client(), .hub = hub_}};
};

TEST_F(VersionTest, EmptyTableAndEmptyFeedStoreTheRunningVersion) {
    auto v = models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), false, 0);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_GT(v->Id, 0);
    EXPECT_EQ(v->AppVersion, "1.0.1");
    EXPECT_EQ(v->LatestVersion, "1.0.1");
    // Stays 0 although the check succeeded: the time is stored when a newer version is found, as
    // the next test shows with kToday.
    EXPECT_EQ(v->LastChecked, 0);
    EXPECT_EQ(fetcher_->lastUrl, "https://feed.test/updates.xml");
    auto stored = models::FirstVersion();
    ASSERT_TRUE(stored);
    // The returned record and the stored row must agree in every field, including the new id.
    EXPECT_EQ(framework::orm::ToJson(*stored), framework::orm::ToJson(*v));
}

TEST_F(VersionTest, NewestFeedVersionIsStoredAndNotifiedToTheGivenUserOnce) {
    // The current session belongs to someone else: the check notifies the
    // user it was given, never the one a process-wide slot holds.
    models::OauthAccessToken other;
    other.ResourceOwnerId = 99;
    models::CurrentAccessToken::Set(other);
    // The newest version is neither first nor last, so picking by position would fail: 1.1.5 must
    // not replace 1.2.0, and "bogus" must be passed over without failing the check.
    fetcher_->answer.Body = Feed({"1.0.0", "1.2.0", "1.1.5", "bogus"});
    auto v = models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), false, 77);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(v->LatestVersion, "1.2.0");
    EXPECT_EQ(v->LatestVersionType, "t1.2.0");
    EXPECT_EQ(v->LatestVersionPath, "https://e/1.2.0.exe");
    EXPECT_EQ(v->LastChecked, kToday);
    auto stored = models::FirstVersion().value();
    EXPECT_EQ(stored.LatestVersion, "1.2.0");
    // The row is marked as notified by the same check; the sign-in path further down depends on
    // this mark.
    EXPECT_EQ(stored.Notified, 1);
    EXPECT_EQ(stored.Id, v->Id);

    auto list = Notifications();
    ASSERT_EQ(list.size(), 1u);
    const auto& n = list[0];
    EXPECT_EQ(n.Title, "New Version Available");
    EXPECT_EQ(n.Content, "You are currently using - 1.0.1 <br> Please download the latest version 1.2.0");
    EXPECT_EQ(n.NotificationType, "version_check");
    EXPECT_EQ(n.ResourceType, "Version");
    EXPECT_EQ(n.ResourceId, v->Id);
    EXPECT_EQ(n.CrvUserId, 77);
    EXPECT_EQ(n.Status, 0);
    EXPECT_EQ(n.Icon, "/static/assets/icon_notify.png");
    EXPECT_EQ(n.Action, "/settings/about");
    EXPECT_EQ(n.CreatedAt, "2023-11-14T22:13:20Z");
    // The event holds the version record as it was before being marked: notified is 0 here while
    // the stored row already says 1. The text is compared as a whole, so the key order counts as
    // well.
    EXPECT_EQ(n.Params,
              "{\"crvUserId\":77,\"event\":{\"id\":" + std::to_string(v->Id) +
                  ",\"app_version\":\"1.0.1\",\"latest_version\":\"1.2.0\",\"latest_version_type\":\"t1.2.0\","
                  "\"latest_version_path\":\"https://e/1.2.0.exe\",\"last_checked\":1700000000,\"notified\":0}}");

    auto pushed = Pushed();
    ASSERT_EQ(pushed.size(), 1u);
    // Keys are added in the order the payload has them, because ordered_json keeps insertion order
    // and compares objects with it.
    auto expected = Json::object();
    expected["meta"]["total"] = 1;
    expected["meta"]["unread_count"] = 1;
    expected["notification"] = Json::array({framework::orm::ToJson(n)});
    EXPECT_EQ(pushed[0], expected);
    EXPECT_EQ(PushedUsers(), std::vector<int64_t>{77}) << "only the notified user's clients hear of it";

    // The notification after a sign-in finds it already made.
    testing_support::LogCapture logs;
    models::InsertVersionUpdateNotification(engine_.Hub(), 77);
    EXPECT_EQ(Notifications().size(), 1u);
    bool already = false;
    for (const auto& line : logs.Lines())
        if (line.find("[D] Already Notified " + std::to_string(v->Id) + " ") != std::string::npos) already = true;
    EXPECT_TRUE(already);
}

// A hit at kToday starts the guard. The clock then moves to both sides of the limit of 86400
// seconds, and the request count tells whether the feed was really asked.
TEST_F(VersionTest, TheDayGuardSkipsUnforcedChecksAfterAHit) {
    fetcher_->answer.Body = Feed({"1.2.0"});
    ASSERT_TRUE(models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), false, 0));
    EXPECT_EQ(fetcher_->calls, 1);

    // Exactly 86400 seconds after the hit still counts as already checked, so the limit is
    // inclusive.
    clock_->SetUnix(kToday + 86400);
    auto skipped = models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), false, 0);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().text, "Already Checked.");
    EXPECT_TRUE(skipped.error().Is(framework::ErrorKind::Conflict));
    EXPECT_EQ(fetcher_->calls, 1);

    auto forced = models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), true, 0);
    ASSERT_TRUE(forced);
    EXPECT_EQ(fetcher_->calls, 2);
    // The forced check found the newer version again and so moved the stored time, from which the
    // next wait is measured.
    EXPECT_EQ(forced->LastChecked, kToday + 86400);

    // This is 86401 seconds after the forced check, the first second at which an unforced one goes
    // through.
    clock_->SetUnix(kToday + 2 * 86400 + 1);
    EXPECT_TRUE(models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), false, 0));
    EXPECT_EQ(fetcher_->calls, 3);
    // User id 0 stands for nobody, so even three hits leave no notification and no push.
    EXPECT_TRUE(Notifications().empty());  // nobody signed in
    EXPECT_TRUE(Pushed().empty());
}

// An empty URL has to win over the forced flag. A real user id is passed, so a missing
// notification is due to the switch and not to the lack of a user.
TEST_F(VersionTest, AnEmptyUrlTurnsTheCheckOffForcedOrNot) {
    conf::Configuration.CheckForUpdateUrl.clear();
    ASSERT_TRUE(models::UpdateCheckOff());
    for (bool forced : {false, true}) {
        // Standard output is captured around the call alone, to show that a check that is turned
        // off prints nothing.
        testing::internal::CaptureStdout();
        auto v = models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), forced, 5);
        const std::string console = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(v) << "forced " << forced;
        EXPECT_TRUE(v.error().Is(framework::ErrorKind::Conflict)) << v.error().text;
        EXPECT_EQ(console, "") << "forced " << forced;
    }
    EXPECT_EQ(fetcher_->calls, 0) << "no request, not even one that fails at once";
    // Not even the row for the running version is made, unlike a check that finds an empty feed.
    EXPECT_FALSE(models::FirstVersion()) << "nothing written";
    EXPECT_TRUE(Notifications().empty());
}

TEST_F(VersionTest, FailuresReturnNoRecordAndKeepTheRow) {
    struct Case {
        const char* name;
        std::string failure;
        int status;
        std::string body;
        std::string error;
    };
    // The status and root cases both carry a version 9.0.0, far above the running 1.0.1, so
    // reading the body in spite of the error would show up in the stored row.
    const std::vector<Case> cases = {
        {"transport", "Failed to connect to feed.test port 443", 200, "", "Failed to connect to feed.test port 443"},
        {"status", "", 404, Feed({"9.0.0"}), "Could not found the info"},
        {"root", "", 200, "<feed><update version=\"9.0.0\"/></feed>",
         "expected element type <updates> but have <feed>"},
    };
    for (const auto& c : cases) {
        fetcher_->failure = c.failure;
        fetcher_->answer = {c.status, c.body};
        // Forced, so the day guard cannot be the reason for a failure.
        auto v = models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), true, 0);
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().text, c.error) << c.name;
        // The table was empty before the first case, so the row for the running version is written
        // even when the fetch fails. The cases share one database, and later failures must leave
        // that row as it is.
        auto row = models::FirstVersion().value();
        EXPECT_EQ(row.LatestVersion, "1.0.1") << c.name;
        EXPECT_EQ(row.LastChecked, 0) << c.name;
    }
}

TEST_F(VersionTest, OlderOrEqualFeedChangesNothingAndAnUpgradeRewritesTheAppVersion) {
    // The short form "1.2" is stored as "1.2.0", so versions are brought to three parts before
    // they are saved.
    fetcher_->answer.Body = Feed({"1.2"});
    auto hit = models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), false, 5);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->LatestVersion, "1.2.0");
    EXPECT_EQ(Notifications().size(), 1u);

    // A forced recheck that finds the same newer version notifies again.
    ASSERT_TRUE(models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), true, 5));
    EXPECT_EQ(Notifications().size(), 2u);

    // The program was upgraded: the row takes the new running version, the
    // feed offers nothing newer, nothing is notified.
    conf::Configuration.Version = "1.2.0";
    // 1.2.0 equals the running version and the beta must not rank above it, so the feed holds
    // nothing newer.
    fetcher_->answer.Body = Feed({"1.0.0", "1.2.0", "v1.2.0-beta"});
    // 100000 seconds is past the one-day guard, so this unforced check does reach the feed.
    clock_->SetUnix(kToday + 100000);
    auto none = models::CheckForUpdate(engine_.Clock(), engine_.Http(), engine_.Hub(), false, 5);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->AppVersion, "1.2.0");
    EXPECT_EQ(none->LatestVersion, "1.2.0");
    // Still the time of the last hit: a check without a newer version does not move it.
    EXPECT_EQ(none->LastChecked, kToday);
    auto row = models::FirstVersion().value();
    EXPECT_EQ(row.AppVersion, "1.2.0");
    // The latest version now equals the running one, so the sign-in path has nothing to announce
    // and the count stays at 2.
    models::InsertVersionUpdateNotification(engine_.Hub(), 5);
    EXPECT_EQ(Notifications().size(), 2u);
}

// User 9 has rows with status 1, -1 and 0. Hidden means -1, so the total is 2, and status 0 alone
// is unread, which gives 1. The row of user 10 must not be counted.
TEST_F(VersionTest, VersionNotificationCountsLeaveOutHiddenOnes) {
    for (int status : {1, -1, 0}) {
        models::CrvNotification n;
        n.CrvUserId = 9;
        n.Status = status;
        ASSERT_TRUE(models::AddCrvNotification(n));
    }
    models::CrvNotification other;
    other.CrvUserId = 10;
    ASSERT_TRUE(models::AddCrvNotification(other));
    // Built by hand and not read back: the counts in the pushed meta come from the stored rows of
    // its CrvUserId.
    models::CrvNotification n;
    n.Id = 3;
    n.CrvUserId = 9;
    models::BroadcastVersionUpdateNotification(engine_.Hub(), n);
    auto pushed = Pushed();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["meta"], Json::parse(R"({"total":2,"unread_count":1})"));
}

// The helpers take the id of the acting user along with the row. For another user's row they give
// the same "no row found" error as for a missing one, so the answer does not reveal that the id
// exists.
TEST_F(VersionTest, OwnerHelpersAnswerAnotherUsersRowAsMissingAndLeaveItAlone) {
    models::CrvNotification mine, theirs;
    mine.CrvUserId = 1;
    mine.Title = "mine";
    theirs.CrvUserId = 2;
    theirs.Title = "theirs";
    // Adding a row writes its new id into the argument; the calls below use mine.Id and theirs.Id.
    ASSERT_TRUE(models::AddCrvNotification(mine));
    ASSERT_TRUE(models::AddCrvNotification(theirs));

    EXPECT_TRUE(models::GetUserCrvNotificationById(mine.Id, 1));
    auto read = models::GetUserCrvNotificationById(theirs.Id, 1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "<QuerySeter> no row found");

    // The copy keeps owner 2 while the call acts as user 1, so the refusal depends on the second
    // argument and the stored owner.
    models::CrvNotification change = theirs;
    change.Title = "changed";
    EXPECT_EQ(models::UpdateUserCrvNotificationById(change, 1).error().text, "<QuerySeter> no row found");
    EXPECT_EQ(models::DeleteUserCrvNotification(theirs.Id, 1).error().text, "<QuerySeter> no row found");
    // Read without the owner check, to prove that the row survived both the refused update and the
    // refused delete.
    EXPECT_EQ(models::GetCrvNotificationById(theirs.Id)->Title, "theirs");

    // An update of one's own row cannot hand it to someone else.
    change = mine;
    change.CrvUserId = 2;
    change.Title = "renamed";
    ASSERT_TRUE(models::UpdateUserCrvNotificationById(change, 1));
    auto after = models::GetCrvNotificationById(mine.Id).value();
    // The title is saved while the changed owner is dropped, so the update succeeds without moving
    // the row to user 2.
    EXPECT_EQ(after.CrvUserId, 1);
    EXPECT_EQ(after.Title, "renamed");
    EXPECT_TRUE(models::DeleteUserCrvNotification(mine.Id, 1));
}

}  // namespace
