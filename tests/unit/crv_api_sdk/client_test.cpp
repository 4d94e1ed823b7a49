// The four executors above a scripted HTTP client: what they send, how they
// ask for the exchange to be made, and how they turn an answer into the
// result triple.
#include "crv_api_sdk/client.hpp"

#include <gtest/gtest.h>

#include "framework/fake_http_client.hpp"

namespace {

using crv_api_sdk::ApiResult;
using crv_api_sdk::FormData;
using framework::HttpRequest;

// Drives the four executors through a fake HTTP client and checks both ends: the request recorded
// by the fake, and the ApiResult made from the scripted answer. The executors read base URL and
// client credentials from globals, which the fixture sets before a test and clears after it. An
// answer must be scripted before the call it is meant for, and the request is read back with
// Last() afterwards. The last test needs none of this and checks the password digest by itself.
std::string Header(const HttpRequest& r, const std::string& name) {
    for (const auto& [k, v] : r.Headers) {
        if (k == name) return v;
    }
    return "<absent>";
}

// The fake is a member, so a new one exists for each test and no scripted answer or recorded
// request carries over. The client settings are process-wide and need the explicit reset in
// TearDown.
class Executors : public ::testing::Test {
protected:
    void SetUp() override {
        crv_api_sdk::ApiBaseUrl = "https://cloud.test/";
        crv_api_sdk::ApiClientId = "id-0123";
        crv_api_sdk::ApiClientSecret = "secret-4567";
    }
    void TearDown() override {
        crv_api_sdk::ApiBaseUrl.clear();
        crv_api_sdk::ApiClientId.clear();
        crv_api_sdk::ApiClientSecret.clear();
    }
    testing_support::FakeHttpClient fake;
};

enum class Kind { Form, Json, AuthJson, AuthJsonString };

// Calls one executor with fixed arguments, so that the table and loop tests can vary the kind
// alone. The arguments differ in shape because the signatures do: pairs for three of them, a
// finished body string for the last.
ApiResult RunExecutor(framework::HttpClient& http, Kind kind) {
    switch (kind) {
    case Kind::Form: return crv_api_sdk::Execute(http, "POST", "oauth/token", {{"a", "b"}});
    case Kind::Json: return crv_api_sdk::ExecuteJson(http, "POST", "account", {{"a", "b"}});
    case Kind::AuthJson: return crv_api_sdk::ExecuteAuthJson(http, "GET", "account", "tok", {});
    case Kind::AuthJsonString: return crv_api_sdk::ExecuteAuthJsonString(http, "PUT", "/account", "tok", "{}");
    }
    // Reached only for a value outside the enumerators; it gives the function a result on that
    // path too.
    return {};
}

struct StatusRow {
    const char* name;
    Kind kind;
    int status;
    const char* error;  // expected Error
    bool body_kept;     // expected Response: the body, or empty
};

// The executors differ on purpose in this table. The form one drops the body when it sets an error
// text, while the JSON ones keep it. A 400 gets an error text from the form and plain JSON
// executors, but none from the two that send a token. Codes without a text of their own, such as
// 401, 422 or 502, leave Error empty, so callers must look at StatusCode as well.
TEST_F(Executors, StatusMappingOfEachExecutor) {
    const StatusRow rows[] = {
        {"form 200", Kind::Form, 200, "", true},
        {"form 400", Kind::Form, 400, "400 Bad Request", false},
        {"form 401", Kind::Form, 401, "", true},
        {"form 404", Kind::Form, 404, "404 page not found", false},
        {"form 500", Kind::Form, 500, "500 Internal server error", false},
        {"form 503 received", Kind::Form, 503, "", true},
        {"json 201", Kind::Json, 201, "", true},
        {"json 400", Kind::Json, 400, "400 Bad Request", true},
        {"json 404", Kind::Json, 404, "404 page not found", true},
        {"json 422", Kind::Json, 422, "", true},
        {"json 500", Kind::Json, 500, "500 Internal server error", true},
        {"auth json 200", Kind::AuthJson, 200, "", true},
        {"auth json 400", Kind::AuthJson, 400, "", true},
        {"auth json 404", Kind::AuthJson, 404, "404 page not found", true},
        {"auth json 500", Kind::AuthJson, 500, "500 Internal server error", true},
        {"auth json 502", Kind::AuthJson, 502, "", true},
        {"auth string 204", Kind::AuthJsonString, 204, "", true},
        {"auth string 400", Kind::AuthJsonString, 400, "", true},
        {"auth string 404", Kind::AuthJsonString, 404, "404 page not found", true},
        {"auth string 500", Kind::AuthJsonString, 500, "500 Internal server error", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The same body is scripted for all rows, so an empty Response can only come from the
        // executor having dropped it.
        fake.Answer(row.status, R"({"error":"x"})");
        ApiResult r = RunExecutor(fake, row.kind);
        EXPECT_EQ(r.StatusCode, row.status);
        EXPECT_EQ(r.Error, row.error);
        EXPECT_EQ(r.Response, row.body_kept ? R"({"error":"x"})" : "");
    }
    // A 204 without a body is a plain success.
    fake.Answer(204);
    ApiResult r = crv_api_sdk::ExecuteAuthJson(fake, "DELETE", "account", "tok", {});
    EXPECT_EQ(r.StatusCode, 204);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Response, "");
}

TEST_F(Executors, NoAnswerGives503WithTheFailureText) {
    for (Kind kind : {Kind::Form, Kind::Json, Kind::AuthJson, Kind::AuthJsonString}) {
        // No HTTP answer at all, as opposed to the received 503 in the table: there Error is empty
        // and the body kept, here Error holds the failure text and Response is empty. StatusCode
        // is 503 in both, so Error tells them apart.
        fake.Fail("Failed to connect to cloud.test port 443: Connection refused");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ApiResult r = RunExecutor(fake, kind);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.StatusCode, 503);
        EXPECT_EQ(r.Error, "Failed to connect to cloud.test port 443: Connection refused");
        EXPECT_EQ(r.Response, "");
        EXPECT_NE(out.find("Calling: https://cloud.test/"), std::string::npos) << out;
        EXPECT_NE(out.find("Crv Server Error\nFailed to connect to cloud.test port 443: Connection refused\n"),
                  std::string::npos)
            << out;
        // The status line on stderr belongs to received answers; the 503 made up for a failed
        // exchange is not logged as one.
        EXPECT_EQ(err.find("api_result.StatusCode"), std::string::npos) << err;
    }
}

TEST_F(Executors, EveryExecutorAsksForOneBoundedDirectExchange) {
    for (Kind kind : {Kind::Form, Kind::Json, Kind::AuthJson, Kind::AuthJsonString}) {
        RunExecutor(fake, kind);
        const framework::HttpOptions& o = fake.Last().Options;
        EXPECT_EQ(o.TotalTimeout, std::chrono::seconds(300));
        EXPECT_EQ(o.ConnectTimeout, std::chrono::seconds(30)) << "a stalled connect ends long before the limit";
        EXPECT_EQ(o.MaxRedirects, 10);
        EXPECT_TRUE(o.KeepCutBody) << "a body that breaks off counts as far as it was read";
        EXPECT_FALSE(o.ProxyFromEnvironment);
        EXPECT_FALSE(o.HttpsOnly);
        EXPECT_FALSE(o.DropBody);
        // 64 * 1024 * 1024 is 67108864 bytes, or 64 MiB.
        EXPECT_EQ(o.MaxBodyBytes, 64u * 1024u * 1024u);
    }
}

TEST_F(Executors, FormIsSortedAndCarriesTheClientCredentials) {
    // The credentials are merged in before sorting, so client_id lands between b and grant_type.
    // Sorting goes by key only and is stable: b=2 was given before b=1 and stays first. In values
    // a space becomes +, a literal + becomes %2B and @ becomes %40.
    crv_api_sdk::Execute(
        fake, "POST", "oauth/token",
        {{"username", "a b+c@x.org"}, {"password", "d1g"}, {"grant_type", "password"}, {"b", "2"}, {"b", "1"}});
    // A copy, so the checks below do not depend on later calls to the fake.
    HttpRequest r = fake.Last();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Url, "https://cloud.test/oauth/token");
    EXPECT_EQ(r.Body,
              "b=2&b=1&client_id=id-0123&client_secret=secret-4567&grant_type=password&password=d1g"
              "&username=a+b%2Bc%40x.org");
    EXPECT_TRUE(r.Headers.empty());

    // Keys are escaped like values: the brackets of user[email] become %5B and %5D.
    crv_api_sdk::Execute(fake, "POST", "users/password", {{"user[email]", "me@x.org"}});
    EXPECT_EQ(fake.Last().Body, "client_id=id-0123&client_secret=secret-4567&user%5Bemail%5D=me%40x.org");
}

TEST_F(Executors, JsonBodiesAndHeaders) {
    // For a repeated key the last value wins, unlike the form, which sends both. Members come out
    // sorted, email before password, whatever the order given.
    crv_api_sdk::ExecuteJson(fake, "POST", "account", {{"password", "p"}, {"email", "e"}, {"email", "last"}});
    HttpRequest r = fake.Last();
    EXPECT_EQ(r.Body, R"({"email":"last","password":"p"})");
    EXPECT_EQ(Header(r, "Content-Type"), "application/json");
    EXPECT_EQ(Header(r, "Authorization"), "<absent>");

    for (const char* method : {"GET", "DELETE"}) {
        crv_api_sdk::ExecuteAuthJson(fake, method, "account", "tok-1", {});
        r = fake.Last();
        EXPECT_EQ(r.Method, method);
        // No pairs still make an empty JSON object, even for GET and DELETE.
        EXPECT_EQ(r.Body, "{}");
        EXPECT_EQ(Header(r, "Content-Type"), "application/json");
        EXPECT_EQ(Header(r, "Authorization"), "Bearer tok-1");
    }

    // The string variant sends its body as given, so an empty string stays empty and does not
    // become {}.
    crv_api_sdk::ExecuteAuthJsonString(fake, "DELETE", "/keys/3", "", "");
    r = fake.Last();
    EXPECT_EQ(r.Url, "https://cloud.test//keys/3");  // the path is appended unchanged
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(Header(r, "Content-Type"), "application/json");
    EXPECT_EQ(Header(r, "Authorization"), "Bearer ");  // sent even with an empty token

    // The query part reaches the URL unescaped, and the body is not checked for being JSON.
    crv_api_sdk::ExecuteAuthJsonString(fake, "PUT", "keys?x=1", "t", "raw bytes");
    r = fake.Last();
    EXPECT_EQ(r.Url, "https://cloud.test/keys?x=1");
    EXPECT_EQ(r.Body, "raw bytes");
}

TEST_F(Executors, DiagnosticLinesCarryNoSecretOrToken) {
    // The answer body carries a marker of its own, because response text must stay out of the
    // diagnostics just as the request secrets must.
    fake.Answer(200, R"({"marker":"body-7f3"})");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    crv_api_sdk::Execute(fake, "POST", "oauth/token", {{"password", "digest-abc"}});
    crv_api_sdk::ExecuteAuthJson(fake, "GET", "account", "bearer-xyz", {});
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Comparing the whole of stdout also catches any extra line, not just a leaked value.
    EXPECT_EQ(out, "Calling: https://cloud.test/oauth/token\nCalling: https://cloud.test/account\n");
    EXPECT_NE(err.find(" api_result.StatusCode: 200\n"), std::string::npos) << err;
    for (const std::string& text : {out, err}) {
        for (const char* secret : {"secret-4567", "bearer-xyz", "digest-abc", "body-7f3"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
}

// The digest is 64 hex digits, compared as text, so upper case would fail. An empty password is
// hashed like any other and does not give an empty string.
TEST(CloudClient, PasswordDigestIsLowerCaseHexSha256) {
    EXPECT_EQ(crv_api_sdk::PasswordDigest("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    EXPECT_EQ(crv_api_sdk::PasswordDigest(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

}  // namespace
