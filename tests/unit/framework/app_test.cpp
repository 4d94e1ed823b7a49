#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "framework/app_call.hpp"
#include "framework/controller.hpp"
#include "test_support.hpp"

namespace {

using testing_support::Call;

TEST(App, HostMustNameTheServerItself) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    ASSERT_TRUE(app.Routes().Add("GET", "/x", "C", "X", [](framework::Context& c) { c.response.Text(200, "ok"); }));
    struct Case {
        const char* host;
        int status;
    } cases[] = {
        {"localhost:59269", 200}, {"127.0.0.1:59269", 200}, {"[::1]:59269", 200}, {"LocalHost:59269", 200},
        {"evil.example:59269", 403}, {"localhost:80", 403}, {"localhost", 403}, {"", 403},
        {"127.0.0.1:59269.evil.example", 403},
    };
    for (const auto& c : cases) {
        auto res = Call(app, "GET", "/x", "", {{"Host", c.host}});
        EXPECT_EQ(res.status, c.status) << c.host;
    }
    // Before the verb check too: nothing reaches a wrong host.
    EXPECT_EQ(Call(app, "get", "/x", "", {{"Host", "evil.example"}}).status, 403);
}

TEST(App, FiltersRunInOrderOnTheirPatternsAndStopAtAnAnswer) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    std::vector<std::string> seen;
    app.InsertFilter("*", [&](framework::Context&) { seen.push_back("all"); });
    app.InsertFilter("api/oauth/*", [&](framework::Context& c) {
        seen.push_back("oauth");
        c.response.Text(403, "stop");
    });
    app.InsertFilter("api/keys/*", [&](framework::Context&) { seen.push_back("keys"); });
    EXPECT_EQ(Call(app, "POST", "/api/oauth/token").status, 403);
    EXPECT_EQ(Call(app, "GET", "/api/oauth").body, "stop");
    EXPECT_EQ(Call(app, "GET", "/api/oauth2/urls").status, 404);
    EXPECT_EQ(Call(app, "GET", "/api/keys").status, 404);
    EXPECT_EQ(seen, (std::vector<std::string>{"all", "oauth", "all", "oauth", "all", "all", "keys"}));
}

TEST(App, StaticFilesAreServedFromTheirFolderOnly) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "static" / "assets");
    std::ofstream(dir.path() / "static" / "assets" / "app.js") << "var x = 1;";
    std::ofstream(dir.path() / "secret.txt") << "secret";
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    app.SetStaticPath("/static", dir.path() / "static");
    auto ok = Call(app, "GET", "/static/assets/app.js");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "var x = 1;");
    EXPECT_EQ(ok.headers.Get("Content-Type"), "application/javascript");
    EXPECT_EQ(Call(app, "GET", "/static/assets/missing.js").status, 404);
    EXPECT_EQ(Call(app, "GET", "/static/../secret.txt").status, 404);
    EXPECT_EQ(Call(app, "GET", "/static/%2e%2e/secret.txt").status, 404);
    EXPECT_EQ(Call(app, "GET", "/static").status, 404);
    EXPECT_EQ(Call(app, "GET", "/staticx/assets/app.js").status, 404);
}

TEST(App, FailingHandlerIsLoggedWithItsPathOnlyAndAnswered500) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    ASSERT_TRUE(app.Routes().Add("GET", "/boom", "C", "Boom",
                                 [](framework::Context&) { throw std::runtime_error("broken"); }));
    testing_support::LogCapture log;
    auto res = Call(app, "GET", "/boom?password=hunter2");
    EXPECT_EQ(res.status, 500);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/boom"), std::string::npos);
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
}

TEST(App, HandlerThatWritesNothingAnswers200Empty) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    ASSERT_TRUE(app.Routes().Add("GET", "/quiet", "C", "Quiet", [](framework::Context&) {}));
    auto res = Call(app, "GET", "/quiet");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
}

TEST(Session, CookieKeepsTheSessionUntilItIdlesPastItsLifetime) {
    framework::SessionManager sessions({"memory", "", "sid", true, 3600});
    auto now = std::chrono::steady_clock::now();
    sessions.SetClock([&] { return now; });
    framework::Request req;
    framework::Response res;
    auto s = sessions.Start(req, res);
    std::string cookie = res.headers.Get("Set-Cookie");
    EXPECT_EQ(cookie, "sid=" + s->Id() + "; Path=/; Max-Age=3600; HttpOnly");
    s->Set("k", 7);

    framework::Request again;
    again.headers.Add("Cookie", "other=1; sid=" + s->Id());
    framework::Response res2;
    auto same = sessions.Start(again, res2);
    EXPECT_EQ(same->Id(), s->Id());
    EXPECT_EQ(same->Get<int>("k"), 7);
    EXPECT_FALSE(res2.headers.Has("Set-Cookie"));

    // An unknown id is not adopted.
    framework::Request forged;
    forged.headers.Add("Cookie", "sid=chosen-by-attacker");
    framework::Response res3;
    EXPECT_NE(sessions.Start(forged, res3)->Id(), "chosen-by-attacker");

    now += std::chrono::seconds(3601);
    EXPECT_EQ(sessions.CleanUp(), 2u);
    framework::Response res4;
    EXPECT_NE(sessions.Start(again, res4)->Id(), s->Id());
}

}  // namespace
