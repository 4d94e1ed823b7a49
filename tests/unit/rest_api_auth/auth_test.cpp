/*
 * Sends requests through an in-process app with the authentication filters installed and checks
 * which proof each group of paths takes: app id with signature, bearer token, session or none. The
 * handlers of the fixture just answer "ok", so that body shows that the filters let a request
 * through. A bearer request proved by a stored row hands back a session cookie, which later
 * requests present again. The current access token is shared by the whole process, so the fixture
 * clears it before and after each test. One test puts the same questions to the header check and
 * compares its refusals with those of the filters.
 */
#include "rest_api_auth/auth.hpp"

#include <gtest/gtest.h>

#include "framework/app_call.hpp"
#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/http.hpp"
#include "models/engine/engine.hpp"
#include "models/store/oauth_access_token.hpp"
#include "test_support.hpp"

namespace {

namespace db = framework::db;
using testing_support::Call;

// The creation time of every stored token. The fixture's clock starts 10 seconds later, so a
// lifetime of 3600 is valid at the start and one of 10 has just run out.
constexpr int64_t kTokenCreated = 1700000000;
const std::string kAppId = "app";
const std::string kSecret = "secret0";
// Signature(kAppId, kSecret); it holds '+' characters.
const std::string kSignature = "nNa1J0a2wRb4CFyzpgvCWrf0+UFvMIuSTGm3+OVmgkY=";

// The app id is the HMAC key and the secret is the message. The first pair is a widely known
// HMAC-SHA256 example, so swapped arguments or another digest or encoding would show.
TEST(Signature, IsBase64OfHmacSha256KeyedByTheAppId) {
    EXPECT_EQ(rest_api_auth::Signature("key", "The quick brown fox jumps over the lazy dog"),
              "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
    EXPECT_EQ(rest_api_auth::Signature(kAppId, kSecret), kSignature);
}

class Filters : public ::testing::Test {
protected:
    void SetUp() override {
        models::CurrentAccessToken::Clear();
        framework::orm::RegisterModel<models::OauthAccessToken>();
        ASSERT_TRUE(testing_support::OpenTempDatabase(dir_.path()));
        app_.SetPort(testing_support::kTestPort);
        app_.SetServices(&engine_);
        app_.SetSessions(std::make_shared<framework::SessionManager>(framework::SessionOptions{}));
        // The lookup knows one id, compared with its case, and gives an empty secret for others;
        // the cases with "other" and "APP" rest on that.
        rest_api_auth::InstallFilters(app_, testing_support::kTestPort,
                                      [](const std::string& id) { return id == kAppId ? kSecret : std::string(); });
        // Only these paths have a handler. Other guarded paths used below have none, and still get
        // 401 or 403, because the filters answer before routing does.
        for (auto [verb, path] : {std::pair{"GET", "/api/keys"},
                                  {"POST", "/api/oauth/token"},
                                  {"POST", "/api/account"},
                                  {"GET", "/api/account"},
                                  {"PUT", "/api/account/verify"},
                                  {"GET", "/api/oauth2/urls"},
                                  {"POST", "/api/users/password"}})
            ASSERT_TRUE(
                app_.Routes().Add(verb, path, "C", "M", [](framework::Context& c) { c.response.Text(200, "ok"); }));
    }
    // Runs while the members still exist, so the database is unregistered before its temporary
    // folder goes and the name "default" is free for the next test.
    void TearDown() override {
        models::CurrentAccessToken::Clear();
        db::UnregisterDatabase("default");
    }
    // Stores a sign-in that expires lifetime seconds after kTokenCreated. Requests present the
    // client token, while the server token is derived from it, so "mine" gives "server-mine" and a
    // test can tell from an answer whose row was used. The returned record carries the new row's
    // id.
    models::OauthAccessToken Store(const std::string& token, int64_t lifetime = 3600, int64_t owner = 42) {
        models::OauthAccessToken t;
        t.ResourceOwnerId = owner;
        t.ServerToken = "server-" + token;
        t.ClientToken = token;
        t.ClientRefreshToken = "refresh-" + token;
        t.ExpiresIn = lifetime;
        t.CreatedAt = kTokenCreated;
        auto id = models::AddOauthAccessToken(t);
        EXPECT_TRUE(id);
        t.Id = id.value_or(0);
        return t;
    }
    framework::Response Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Call(app_, "GET", target, "", std::move(headers));
    }

    testing_support::TempDir dir_;
    // Declared before engine_, which takes it, and engine_ comes before app_, which holds a
    // pointer to it. Destruction runs the other way, so the app goes first.
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(kTokenCreated + 10);
    models::Engine engine_{{.clock = clock_}};
    framework::App app_;
};

TEST_F(Filters, AppIdAnswers) {
    // The escape is needed because a bare '+' in a query is read as a blank, which the "unescaped
    // plus" case shows with the same signature.
    const std::string good = "appid=app&signature=" + framework::QueryEscape(kSignature);
    struct Case {
        const char* name;
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"no app id", "", 403, "miss query param: appid"},
        {"empty app id", "appid=&signature=x", 403, "miss query param: appid"},
        {"unknown app id", "appid=other&signature=x", 403, "not exist this appid"},
        {"app id in other case", "appid=APP&signature=x", 403, "not exist this appid"},
        {"no signature", "appid=app", 403, "miss query param: signature"},
        {"wrong signature", "appid=app&signature=abc", 403, "auth failed"},
        {"unescaped plus becomes blank", "appid=app&signature=" + kSignature, 403, "auth failed"},
        {"right signature", good, 200, "ok"},
    };
    // The bodies also fix the order of the checks: a missing id is reported first, then an unknown
    // id even when a signature came along, then a missing signature, then a wrong one.
    for (const auto& c : cases) {
        auto res = Call(app_, "POST", "/api/oauth/token?" + c.query);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, c.body) << c.name;
    }
    // In a form body as well.
    auto form =
        Call(app_, "POST", "/api/users/password", good, {{"Content-Type", "application/x-www-form-urlencoded"}});
    // The same id and signature pass when they arrive in a form body and the query is empty.
    EXPECT_EQ(form.status, 200);
}

TEST_F(Filters, GroupsTakeTheirProof) {
    // No request here carries a proof, so the status names the group: 403 is the app-id filter,
    // 401 the bearer filter, and 200 or 404 means that no filter stepped in. Several rows differ
    // only slightly, to catch matching by bare prefix: "/api/accounts" is not "/api/account",
    // "/api/oauth2" is not "/api/oauth", and "/api/account" itself changes group with the verb.
    struct Case {
        const char* name;
        const char* verb;
        const char* path;
        int status;
    } cases[] = {
        {"registration with trailing slash", "POST", "/api/account/", 403},
        {"verification", "PUT", "/api/account/verify", 403},
        {"account read", "GET", "/api/account", 401},
        {"account update", "PUT", "/api/account", 401},
        {"accounts", "POST", "/api/accounts", 401},
        {"oauth", "GET", "/api/oauth", 403},
        {"oauth2 is open", "GET", "/api/oauth2/urls", 200},
        {"unknown guarded path", "GET", "/api/keys/none/such", 401},
        {"v1 is open", "GET", "/v1/object", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(Call(app_, c.verb, c.path).status, c.status) << c.name;
}

TEST_F(Filters, BearerAnswersAndSessions) {
    Store("tok");
    auto none = Get("/api/keys");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body,
              "{\n  \"error\": \"invalid_access_token\",\n  \"error_description\": \"The access token is invalid\"\n}");
    // The header must be the scheme, one blank and one token. The first four break that form
    // although "tok" is stored; the last has the right form but no row.
    for (const char* bad : {"Bearer  tok", "Bearer tok x", "Basic tok", "tok", "Bearer other"})
        EXPECT_EQ(Get("/api/keys", {{"Authorization", bad}}).status, 401) << bad;

    // A valid row passes and is remembered in a new session.
    auto first = Get("/api/keys", {{"Authorization", "bEaReR tok"}});
    // The scheme is matched without regard to case.
    EXPECT_EQ(first.status, 200);
    ASSERT_NE(models::CurrentAccessToken::Get(), nullptr);
    EXPECT_EQ(models::CurrentAccessToken::Get()->ClientToken, "tok");
    std::string cookie = first.headers.Get("Set-Cookie");
    ASSERT_FALSE(cookie.empty());
    // Cuts off the cookie's attributes, since a client sends back only the name and value.
    cookie = cookie.substr(0, cookie.find(';'));

    // Cleared so that the check after the next request proves that the session path sets the
    // current token too.
    models::CurrentAccessToken::Clear();
    // Started after the first request, so the first captured line belongs to the one made with the
    // cookie.
    testing_support::LogCapture log;
    auto bySession = Get("/api/keys", {{"Authorization", "Bearer tok"}, {"Cookie", cookie}});
    EXPECT_EQ(bySession.status, 200);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_NE(log.Lines()[0].find("[I] authenticated by session "), std::string::npos);
    EXPECT_NE(models::CurrentAccessToken::Get(), nullptr);
    // The token must not reach the log. The blank after it keeps the word "token" from counting as
    // a hit.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("tok "), std::string::npos) << line;

    // A deleted row is refused at once, even with a live session.
    ASSERT_TRUE(models::DeleteOauthAccessToken(models::CurrentAccessToken::Get()->Id));
    // The session still holds its copy of the sign-in, so this holds only while the stored row is
    // looked up on each request as well.
    EXPECT_EQ(Get("/api/keys", {{"Authorization", "Bearer tok"}, {"Cookie", cookie}}).status, 401);
}

// Owners 7 and 8 each have a token. Before each request to the guarded route the process-wide
// current token is set to owner 8, so a handler that took its user from there would answer "8
// server-theirs" to a request made with "mine".
TEST_F(Filters, EachRequestActsForTheSignInItsOwnTokenProved) {
    // The handler answers who its request acts for.
    ASSERT_TRUE(app_.Routes().Add("GET", "/api/notifications/who", "C", "Who", [](framework::Context& c) {
        c.response.Text(200, std::to_string(c.User().CrvUserId) + " " + c.User().ServerToken);
    }));
    ASSERT_TRUE(app_.Routes().Add("GET", "/v1/who", "C", "Who", [](framework::Context& c) {
        c.response.Text(200, std::to_string(c.User().CrvUserId) + " " + c.User().ServerToken);
    }));
    Store("mine", 3600, 7);
    auto theirs = Store("theirs", 3600, 8);
    // Asks the guarded route with the token and, if one is given, the session cookie.
    auto who = [&](const std::string& token, const std::string& cookie = "") {
        std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        return Get("/api/notifications/who", std::move(headers));
    };

    // Another request made the other owner the current session just before.
    models::CurrentAccessToken::Set(theirs);
    auto byRow = who("mine");
    // This request has no cookie, so the user comes from the stored row, and the session it opens
    // keeps a copy for owner 7.
    EXPECT_EQ(byRow.body, "7 server-mine");
    std::string cookie = byRow.headers.Get("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    // The background work still sees the last proved sign-in.
    EXPECT_EQ(models::GetCurrentCrvUserId(), 7);

    models::CurrentAccessToken::Set(theirs);
    EXPECT_EQ(who("mine", cookie).body, "7 server-mine") << "by the session's copy";
    // The session's copy counts for its own token only; another token is
    // checked against the stored rows.
    models::CurrentAccessToken::Set(theirs);
    // The cookie belongs to owner 7's session but the token to owner 8, and the token decides.
    EXPECT_EQ(who("theirs", cookie).body, "8 server-theirs");
    models::CurrentAccessToken::Set(theirs);
    EXPECT_EQ(who("mine").body, "7 server-mine");

    // A route without a bearer filter acts for nobody.
    EXPECT_EQ(Get("/v1/who", {{"Authorization", "Bearer mine"}}).body, "0 ");
}

// The token was created at 1700000000 with a lifetime of 10, and the clock stands at 1700000010,
// so the moment of expiry itself already counts as expired. One second earlier the same token
// passes.
TEST_F(Filters, TokenExpiringThisSecondIsRefused) {
    Store("old", 10);
    EXPECT_EQ(Get("/api/keys", {{"Authorization", "Bearer old"}}).status, 401);
    clock_->SetUnix(kTokenCreated + 9);
    EXPECT_EQ(Get("/api/keys", {{"Authorization", "Bearer old"}}).status, 200);
}

// A websocket handshake proves its user by the "access_token" query value
// or, without one, by the browser's session; nothing else, and never by a
// sign-in that is no longer stored.
TEST_F(Filters, AWebSocketHandshakeProvesItsUserByTokenOrSession) {
    // The handler itself asks for the sign-in, as no bearer filter guards this path; "none" stands
    // for no proof.
    ASSERT_TRUE(app_.Routes().Add("GET", "/websocket", "C", "Who", [](framework::Context& c) {
        auto signIn = rest_api_auth::WebSocketSignIn(c);
        c.response.Text(200, signIn ? std::to_string(signIn->ResourceOwnerId) : "none");
    }));
    Store("mine", 3600, 7);
    // A lifetime of 5 is already over, since the clock starts 10 seconds after creation.
    Store("short", 5, 8);
    // The browser's session: the sign-in kept by a request of the API.
    std::string cookie = Get("/api/keys", {{"Authorization", "Bearer mine"}}).headers.Get("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    ASSERT_FALSE(cookie.empty());
    // The request that opened the session also set the current token. Without this reset the null
    // check after the loop could not show that handshakes leave it alone.
    models::CurrentAccessToken::Clear();

    struct Case {
        const char* name;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string user;
    };
    // A token in the query shuts out the session, even if it is unknown, as the last row shows. A
    // bearer header proves nothing here, although the same header passes on the guarded paths.
    const Case cases[] = {
        {"nothing", "/websocket", {}, "none"},
        {"token", "/websocket?access_token=mine", {}, "7"},
        {"unknown token", "/websocket?access_token=guess", {}, "none"},
        {"empty token", "/websocket?access_token=", {}, "none"},
        {"expired token", "/websocket?access_token=short", {}, "none"},
        {"token in a header only", "/websocket", {{"Authorization", "Bearer mine"}}, "none"},
        {"session cookie", "/websocket", {{"Cookie", cookie}}, "7"},
        {"a made-up session", "/websocket", {{"Cookie", "corvanesessionid=0123456789abcdef"}}, "none"},
        {"a bad token decides, whatever the session", "/websocket?access_token=guess", {{"Cookie", cookie}}, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(Get(c.target, c.headers).body, c.user) << c.name;
    EXPECT_EQ(models::CurrentAccessToken::Get(), nullptr) << "a handshake leaves the current session alone";

    // Signed out: neither the token nor the session proves anything.
    models::Engine engine;
    // The session keeps its own copy of the sign-in, so the last check below shows that this copy
    // is not enough once the row is gone.
    ASSERT_TRUE(models::DeleteOauthAccessTokensExcept(engine.Hub(), 0));
    EXPECT_EQ(Get("/websocket?access_token=mine").body, "none");
    EXPECT_EQ(Get("/websocket", {{"Cookie", cookie}}).body, "none");
}

TEST_F(Filters, CorsAnswersPreflightBeforeAuthentication) {
    auto pre = Call(app_, "OPTIONS", "/api/emails", "",
                    {{"Origin", "http://localhost:59269"},
                     {"Access-Control-Request-Method", "PUT"},
                     {"Access-Control-Request-Headers", "authorization, X-Other"}});
    // The path has no route and the request no token, so 200 can only come from the CORS filter,
    // ahead of both the bearer check and routing.
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "http://localhost:59269");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    // Only the permitted part of the requested list comes back, spelled as the request had it;
    // X-Other is dropped.
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "authorization");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Credentials"), "true");

    // A page of another origin does not get as far as the CORS filter.
    auto foreign = Call(app_, "OPTIONS", "/api/emails", "",
                        {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_FALSE(foreign.headers.Has("Access-Control-Allow-Origin"));

    auto simple = Get("/api/keys", {{"Origin", "http://127.0.0.1:59269"}});
    // A request that is not a preflight still needs its token. The refusal carries the CORS
    // headers all the same, because without them the browser would hide the answer from the page.
    EXPECT_EQ(simple.status, 401);
    EXPECT_EQ(simple.headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:59269");
    EXPECT_EQ(simple.headers.Get("Access-Control-Expose-Headers"), "Content-Length,Access-Control-Allow-Origin");
    // Without an Origin header the answer has no CORS header.
    EXPECT_FALSE(Get("/api/keys").headers.Has("Access-Control-Allow-Origin"));
}

// The header check refuses, before a body is read, exactly the requests that
// the bearer filters refuse, with the same answer; it lets on everything the
// filters decide by the body (the app-id proof), tells the user's requests
// from anonymous ones, and logs nothing and changes no session on its way.
TEST_F(Filters, TheHeaderCheckRefusesWhatTheBearerFilterRefuses) {
    using framework::Admission;
    Store("tok");
    Store("old", 10);
    // Twenty seconds after creation "old" with its lifetime of 10 has expired, while "tok" has
    // not.
    clock_->SetUnix(kTokenCreated + 20);
    // The session has to exist before the log capture starts and the current token is cleared,
    // because this request does both things that the header check must not do: it logs and it sets
    // the token.
    std::string cookie = Get("/api/keys", {{"Authorization", "Bearer tok"}}).headers.Get("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    ASSERT_FALSE(cookie.empty());
    const std::string own = "http://localhost:59269";
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        Headers headers;
        Admission admission;
    };
    // Refused is kept for guarded paths without a valid bearer token and for foreign origins. The
    // session cookie shows the difference: alone it is refused on a guarded path, yet on an open
    // one it marks the request as signed in. The app-id paths come out as anonymous, since their
    // proof may still follow in the body, and so does an unknown verb, even on a guarded path.
    const Case cases[] = {
        {"guarded, no proof", "GET", "/api/keys", {}, Admission::Refused},
        {"guarded upload, no proof",
         "POST",
         "/api/keys",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         Admission::Refused},
        {"guarded, from the own page without proof", "GET", "/api/keys", {{"Origin", own}}, Admission::Refused},
        {"guarded, unknown token", "GET", "/api/keys", {{"Authorization", "Bearer other"}}, Admission::Refused},
        {"guarded, two blanks", "GET", "/api/keys", {{"Authorization", "Bearer  tok"}}, Admission::Refused},
        {"guarded, expired token", "GET", "/api/keys", {{"Authorization", "Bearer old"}}, Admission::Refused},
        {"guarded, a session without the header", "GET", "/api/keys", {{"Cookie", cookie}}, Admission::Refused},
        {"guarded, the token", "GET", "/api/keys", {{"Authorization", "bearer tok"}}, Admission::SignedIn},
        {"guarded, the session and its token",
         "GET",
         "/api/keys",
         {{"Authorization", "Bearer tok"}, {"Cookie", cookie}},
         Admission::SignedIn},
        {"account read", "GET", "/api/account", {}, Admission::Refused},
        {"accounts", "POST", "/api/accounts", {}, Admission::Refused},
        {"registration takes the app id", "POST", "/api/account/", {}, Admission::Anonymous},
        {"verification takes the app id", "PUT", "/api/account/verify", {}, Admission::Anonymous},
        {"sign-in takes the app id", "POST", "/api/oauth/token", {}, Admission::Anonymous},
        {"an open route", "GET", "/api/oauth2/urls", {}, Admission::Anonymous},
        {"an open route with the token",
         "GET",
         "/api/oauth2/urls",
         {{"Authorization", "Bearer tok"}},
         Admission::SignedIn},
        {"an open route with the session", "GET", "/api/oauth2/urls", {{"Cookie", cookie}}, Admission::SignedIn},
        {"an open route with a made-up session",
         "GET",
         "/api/oauth2/urls",
         {{"Cookie", "corvanesessionid=0123456789abcdef"}},
         Admission::Anonymous},
        {"a preflight",
         "OPTIONS",
         "/api/emails",
         {{"Origin", own}, {"Access-Control-Request-Method", "PUT"}},
         Admission::Anonymous},
        {"an unknown verb", "BREW", "/api/keys", {}, Admission::Anonymous},
        {"a page of another site", "GET", "/api/oauth2/urls", {{"Origin", "http://evil.example"}}, Admission::Refused},
    };
    // Builds a request that has a header but no body, as the check sees it. The target must be set
    // before ParseTarget, which works from it.
    auto header = [](const Case& c) {
        framework::Request req;
        req.method = c.method;
        req.target = c.target;
        req.headers.Add("Host", "localhost:59269");
        for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
        framework::ParseTarget(req);
        return req;
    };
    models::CurrentAccessToken::Clear();
    // Gets one entry per case, refused or not, so that the index matches cases in the second loop.
    std::vector<framework::Response> refusals;
    {
        // The capture ends with this block, because the filters run afterwards may log.
        testing_support::LogCapture log;
        for (const auto& c : cases) {
            framework::Response refusal;
            EXPECT_EQ(app_.Admit(header(c), refusal), c.admission) << c.name;
            refusals.push_back(std::move(refusal));
        }
        // The streamed part is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    }
    EXPECT_EQ(models::CurrentAccessToken::Get(), nullptr);
    // A refusal on the header is the filters' answer, byte for byte.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The same request now goes through the filters, which makes their answer the measure for
        // the refusal collected above.
        auto filtered = Call(app_, c.method, c.target, "", c.headers);
        if (c.admission != Admission::Refused) {
            // Requests let on may still fail later, for instance with 403 for a missing app id or
            // 404 for a missing route, so only the bearer filter's 401 is ruled out.
            EXPECT_NE(filtered.status, 401) << c.name;
            continue;
        }
        EXPECT_EQ(refusals[i].status, filtered.status) << c.name;
        EXPECT_EQ(refusals[i].body, filtered.body) << c.name;
        // The CORS headers are compared too, so a page of the app's own origin can read an early
        // refusal as well as a late one.
        for (const char* name : {"Content-Type", "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                                 "Access-Control-Expose-Headers"})
            EXPECT_EQ(refusals[i].headers.Get(name), filtered.headers.Get(name)) << c.name << " " << name;
    }

    // A websocket handshake proves its user by its token.
    framework::Request handshake;
    handshake.method = "GET";
    handshake.target = "/websocket?access_token=tok";
    handshake.headers.Add("Host", "localhost:59269");
    // Marks the request as a handshake by hand, since no upgrade headers are parsed here.
    handshake.webSocketUpgrade = true;
    framework::ParseTarget(handshake);
    framework::Response unused;
    EXPECT_EQ(app_.Admit(handshake, unused), Admission::SignedIn);
    handshake.target = "/websocket?access_token=guess";
    // Changing the target is not enough; it has to be parsed again, or the old token would still
    // be in place.
    framework::ParseTarget(handshake);
    // A bad token is no reason to refuse a handshake on its header; the request is let on as
    // anonymous.
    EXPECT_EQ(app_.Admit(handshake, unused), Admission::Anonymous);
}

}  // namespace
