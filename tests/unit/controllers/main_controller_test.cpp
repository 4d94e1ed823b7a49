#include "controllers/main_controller.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "conf/configuration.hpp"
#include "framework/app_call.hpp"
#include "routers/router.hpp"
#include "test_support.hpp"

namespace {

class IndexPage : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = conf::Configuration;
        conf::Configuration = conf::FirstSet();
        auto& o = conf::Configuration.Oauth;
        o.Google.ClientId = "g-id";
        o.Microsoft.ClientId = "m-id";
        o.Twitter.ConsumerKey = "t-key";
        o.Twitter.ConsumerSecret = "TWITTER-SECRET";
        o.Linkedin.ClientId = "l-id";
        o.Linkedin.ClientSecret = "LINKEDIN-SECRET";
        o.Facebook.AppId = "f-id";
    }
    void TearDown() override { conf::Configuration = saved_; }
    conf::ConfigurationRecord saved_;
};

TEST_F(IndexPage, PlaceholdersAreFilledAndEscaped) {
    std::string ember =
        R"({"a":"{{api_endpoint}}","b":"{{api_endpoint_host}}","cb":"my_oauth_callback_url_x","g":"{{google_client_id}}",)"
        R"("m":"{{microsoft_client_id}}","t":"{{twitter_client_id}}","ts":"{{twitter_client_secret}}",)"
        R"("l":"{{linkedin_client_id}}","ls":"{{linkedin_client_secret}}","f":"{{facebook_app_id}}"})";
    std::string out = controllers::EmberConfiguration(ember, "127.0.0.1:59269");
    std::string expected = framework::QueryEscape(
        R"({"a":"http://127.0.0.1:59269","b":"127.0.0.1:59269","cb":"my_http://127.0.0.1:59269_x","g":"g-id",)"
        R"("m":"m-id","t":"t-key","ts":"","l":"l-id","ls":"","f":"f-id"})");
    EXPECT_EQ(out, expected);
}

TEST_F(IndexPage, EmptyScopeGetsGoogleScopesAndOtherScopesStay) {
    EXPECT_EQ(controllers::EmberConfiguration(R"({"scope":""})", "h"),
              "%7B%22scope%22%3A%22https%3A%2F%2Fmail.google.com%2F%20https%3A%2F%2Fwww.google.com%2Fm8%2Ffeeds"
              "%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fplus.login"
              "%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fplus.profile.emails.read%22%7D");
    EXPECT_EQ(controllers::EmberConfiguration(R"({"scope":"x y"})", "h"), "%7B%22scope%22%3A%22x+y%22%7D");
}

TEST_F(IndexPage, PageIsRenderedWithTheFourValuesAndNoCache) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "conf");
    std::filesystem::create_directories(dir.path() / "views");
    std::ofstream(dir.path() / "conf" / "ember.json")
        << R"({"t":"{{twitter_client_secret}}","l":"{{linkedin_client_secret}}"})";
    std::ofstream(dir.path() / "views" / "index.tpl")
        << "<a href=\"{{.Website}}\">{{.Email}}|{{.version}}|{{ .EmberConf }}</a>";
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    app.SetAppDir(dir.path());
    ASSERT_TRUE(routers::RegisterRoutes(app.Routes()).has_value());
    auto res = testing_support::Call(app, "GET", "/", "", {{"Host", "127.0.0.1:59269"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(res.body, "<a href=\"http://127.0.0.1:59269\">|1.0.1|%7B%22t%22%3A%22%22%2C%22l%22%3A%22%22%7D</a>");
    EXPECT_EQ(res.body.find("SECRET"), std::string::npos);

    std::filesystem::remove(dir.path() / "conf" / "ember.json");
    auto bare = testing_support::Call(app, "GET", "/");
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.body, "<a href=\"http://localhost:59269\">|1.0.1|</a>");
}

}  // namespace
