/*
 * Drives App through Call and checks what happens to a request on its way: the Host check, the
 * check for pages of other sites, filters, then static files or a route, and the saving of the
 * session. Each App test sets the port to kTestPort first, because the Host and Origin checks
 * compare against it. The Session tests use SessionManager directly with a FakeClock, so idle time
 * passes without waiting.
 */
#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "framework/app_call.hpp"
#include "framework/controller.hpp"
#include "test_support.hpp"

namespace {

using testing_support::Call;

// The whole value must match one of the server's own names plus its port. Letter case does not
// matter, but a missing port, another port or a longer name that merely begins with a good one is
// refused.
TEST(App, HostMustNameTheServerItself) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    ASSERT_TRUE(app.Routes().Add("GET", "/x", "C", "X", [](framework::Context& c) { c.response.Text(200, "ok"); }));
    struct Case {
        const char* host;
        int status;
    } cases[] = {
        {"localhost:59269", 200},
        {"127.0.0.1:59269", 200},
        {"[::1]:59269", 200},
        {"LocalHost:59269", 200},
        {"evil.example:59269", 403},
        {"localhost:80", 403},
        {"localhost", 403},
        {"", 403},
        {"127.0.0.1:59269.evil.example", 403},
    };
    for (const auto& c : cases) {
        auto res = Call(app, "GET", "/x", "", {{"Host", c.host}});
        EXPECT_EQ(res.status, c.status) << c.host;
    }
    // Before the verb check too: nothing reaches a wrong host.
    EXPECT_EQ(Call(app, "get", "/x", "", {{"Host", "evil.example"}}).status, 403);
}

// Origin decides first when it is present: the server's own passes even beside a cross-site mark,
// and a foreign one is refused even on an allowed navigation. Scheme, host and port all count.
// Without Origin, Sec-Fetch-Site decides: "same-origin" and "none" pass, while "same-site" and
// "cross-site" are refused, except for a GET that navigates a top-level document to an allowed
// path. A request with neither header passes.
TEST(App, PagesOfOtherSitesAreRefusedButTopLevelNavigationsToAllowedPaths) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    app.AllowCrossSiteNavigation("/");
    // The path is compared without its query, so "/google/request_token?code=x" is allowed by this
    // entry.
    app.AllowCrossSiteNavigation("/google/request_token");
    // Every path gets both verbs, so a refused case cannot be confused with a missing route.
    for (const char* path : {"/", "/google/request_token", "/websocket_test", "/v1/user"})
        for (const char* verb : {"GET", "POST"})
            ASSERT_TRUE(
                app.Routes().Add(verb, path, "C", verb, [](framework::Context& c) { c.response.Text(200, "ok"); }));
    using H = std::vector<std::pair<std::string, std::string>>;
    const H navigate = {
        {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
    // Both lists are taken by value, so navigate stays as it is for the cases after this one.
    auto with = [](H base, H more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    struct Case {
        const char* name;
        const char* verb;
        const char* path;
        H headers;
        int status;
    } cases[] = {
        {"no browser headers (a local tool)", "POST", "/v1/user", {}, 200},
        {"own origin", "POST", "/v1/user", {{"Origin", "http://localhost:59269"}}, 200},
        {"own origin by address, any case", "POST", "/v1/user", {{"Origin", "HTTP://127.0.0.1:59269"}}, 200},
        {"own ipv6 origin", "POST", "/v1/user", {{"Origin", "http://[::1]:59269"}}, 200},
        {"own origin calling another own origin",
         "POST",
         "/v1/user",
         {{"Origin", "http://localhost:59269"}, {"Sec-Fetch-Site", "cross-site"}},
         200},
        {"foreign origin", "POST", "/v1/user", {{"Origin", "http://evil.example"}}, 403},
        {"own host on another port", "POST", "/v1/user", {{"Origin", "http://localhost:8080"}}, 403},
        {"own host over https", "POST", "/v1/user", {{"Origin", "https://localhost:59269"}}, 403},
        {"opaque origin", "POST", "/v1/user", {{"Origin", "null"}}, 403},
        {"empty origin", "POST", "/v1/user", {{"Origin", ""}}, 403},
        {"foreign origin on a navigation", "GET", "/", with(navigate, {{"Origin", "http://evil.example"}}), 403},
        {"same origin fetch", "GET", "/websocket_test", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"typed into the address bar", "GET", "/websocket_test", {{"Sec-Fetch-Site", "none"}}, 200},
        {"cross-site image",
         "GET",
         "/websocket_test",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}},
         403},
        {"same-site page on another port", "GET", "/websocket_test", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"cross-site navigation to the index", "GET", "/", navigate, 200},
        {"cross-site navigation to a sign-in callback", "GET", "/google/request_token?code=x", navigate, 200},
        {"cross-site navigation to another path", "GET", "/websocket_test", navigate, 403},
        {"cross-site navigation in a frame",
         "GET",
         "/",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}},
         403},
        {"cross-site form post", "POST", "/", navigate, 403},
    };
    for (const auto& c : cases) {
        // None of the cases has a Host header, so Call adds a valid one and a 403 can only come
        // from the check on other sites.
        auto res = Call(app, c.verb, c.path, "", c.headers);
        EXPECT_EQ(res.status, c.status) << c.name;
    }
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
    // By call: all and oauth for the token path, all and oauth for the bare path, all for oauth2,
    // all and keys for the last.
    EXPECT_EQ(seen, (std::vector<std::string>{"all", "oauth", "all", "oauth", "all", "all", "keys"}));
}

TEST(App, StaticFilesAreServedFromTheirFolderOnly) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "static" / "assets");
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // request asks for it.
    std::ofstream(dir.path() / "static" / "assets" / "app.js") << "var x = 1;";
    // Lies one level above the served folder, exactly where "/static/../secret.txt" would lead if
    // the path were simply joined.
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
    // %2e%2e decodes to "..", so the path has to be judged in its decoded form.
    EXPECT_EQ(Call(app, "GET", "/static/%2e%2e/secret.txt").status, 404);
    EXPECT_EQ(Call(app, "GET", "/static").status, 404);
    // The prefix has to end at a path segment; comparing characters alone would let "/staticx"
    // through to the same folder.
    EXPECT_EQ(Call(app, "GET", "/staticx/assets/app.js").status, 404);
}

TEST(App, FailingHandlerIsLoggedWithItsPathOnlyAndAnswered500) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    ASSERT_TRUE(
        app.Routes().Add("GET", "/boom", "C", "Boom", [](framework::Context&) { throw std::runtime_error("broken"); }));
    // Capturing starts after the setup, so the one line expected below belongs to the request.
    testing_support::LogCapture log;
    // The query holds a password to show that the log line names the path without it.
    auto res = Call(app, "GET", "/boom?password=hunter2");
    EXPECT_EQ(res.status, 500);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/boom"), std::string::npos);
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
}

// A matched route counts as answered even if its handler leaves the response untouched, unlike an
// unknown path, which gives 404.
TEST(App, HandlerThatWritesNothingAnswers200Empty) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    ASSERT_TRUE(app.Routes().Add("GET", "/quiet", "C", "Quiet", [](framework::Context&) {}));
    auto res = Call(app, "GET", "/quiet");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
}

TEST(Session, StoredOnlyOnceSomethingIsPutInItThenKeptByItsCookieUntilIdle) {
    auto clock = std::make_shared<framework::FakeClock>(1700000000);
    framework::SessionManager sessions({"memory", "", "sid", true, 3600}, clock);
    framework::Request req;
    framework::Response res;
    auto s = sessions.Start(req);
    sessions.Save(s, res);
    EXPECT_FALSE(res.headers.Has("Set-Cookie")) << "an empty session is not stored";
    EXPECT_EQ(sessions.Count(), 0u);
    // The first value put in makes the session worth keeping, so only the next Save stores it and
    // sends the cookie.
    s->Set("k", 7);
    sessions.Save(s, res);
    EXPECT_EQ(res.headers.Get("Set-Cookie"), "sid=" + s->Id() + "; Path=/; Max-Age=3600; HttpOnly");
    EXPECT_EQ(sessions.Count(), 1u);

    framework::Request again;
    // The session cookie comes second, so it must be found by name and not by position.
    again.headers.Add("Cookie", "other=1; sid=" + s->Id());
    framework::Response res2;
    auto same = sessions.Start(again);
    sessions.Save(same, res2);
    EXPECT_EQ(same->Id(), s->Id());
    EXPECT_EQ(same->Get<int>("k"), 7);
    // The browser already holds this id, so saving a known session does not send the cookie again.
    EXPECT_FALSE(res2.headers.Has("Set-Cookie"));

    // An unknown id is not adopted.
    framework::Request forged;
    forged.headers.Add("Cookie", "sid=chosen-by-attacker");
    EXPECT_NE(sessions.Start(forged)->Id(), "chosen-by-attacker");

    // One second past the 3600 of the options. CleanUp then removes exactly one session, as the
    // one started for the unknown id was never saved.
    clock->Advance(std::chrono::seconds(3601));
    EXPECT_EQ(sessions.CleanUp(), 1u);
    // The old cookie now counts as unknown and leads to a new id.
    EXPECT_NE(sessions.Start(again)->Id(), s->Id());
}

TEST(Session, BeyondTheBoundTheLeastRecentlyUsedGoesFirst) {
    framework::SessionOptions options;
    options.cookieName = "sid";
    options.maxSessions = 3;
    auto clock = std::make_shared<framework::FakeClock>(1700000000);
    framework::SessionManager sessions(options, clock);
    auto store = [&] {
        framework::Request req;
        framework::Response res;
        auto s = sessions.Start(req);
        s->Set("k", 1);
        sessions.Save(s, res);
        // Moves time on after each store, so that no two stored sessions share a time of last use.
        clock->Advance(std::chrono::seconds(1));
        return s->Id();
    };
    // Looking is itself a use: Start marks a found session as just used. For a lost id it returns
    // a new session, which is never saved and so does not change the count.
    auto live = [&](const std::string& id) {
        framework::Request req;
        req.headers.Add("Cookie", "sid=" + id);
        return sessions.Start(req)->Id() == id;
    };
    std::string a = store(), b = store(), c = store();
    EXPECT_TRUE(live(a));  // a is now the most recently used
    // Last uses are now b at 1 s, c at 2 s and a at 3 s after the start, so a fourth session
    // pushes out b, although a is the oldest.
    std::string d = store();
    EXPECT_EQ(sessions.Count(), 3u);
    EXPECT_FALSE(live(b));
    EXPECT_TRUE(live(a));
    EXPECT_TRUE(live(c));
    EXPECT_TRUE(live(d));
}

TEST(App, RequestsThatPutNothingInTheirSessionLeaveNoneBehind) {
    framework::App app;
    app.SetPort(testing_support::kTestPort);
    auto sessions = std::make_shared<framework::SessionManager>(framework::SessionOptions{});
    app.SetSessions(sessions);
    // Starts a session on every request, with or without a route, but puts a value in only when
    // the query has "keep".
    app.InsertFilter("*", [](framework::Context& c) {
        auto s = c.StartSession();
        if (c.request.query.Has("keep")) s->Set("k", 1);
    });
    ASSERT_TRUE(app.Routes().Add("GET", "/x", "C", "X", [](framework::Context& c) { c.response.Text(200, "ok"); }));
    // A hundred requests without a cookie would leave a hundred sessions if starting one were
    // enough to store it.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(Call(app, "GET", "/x").headers.Has("Set-Cookie"));
    EXPECT_EQ(sessions->Count(), 0u);
    // Also on a path without a route, once something is put in.
    EXPECT_TRUE(Call(app, "GET", "/nowhere?keep=1").headers.Has("Set-Cookie"));
    EXPECT_EQ(sessions->Count(), 1u);
}

}  // namespace
