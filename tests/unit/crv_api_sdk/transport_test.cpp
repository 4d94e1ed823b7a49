// The executors over the real HTTP client against the stand-in cloud service:
// status mapping as received, refused connections, a body cut off, redirects,
// and the check of the server certificate against TLS.CaFile. What the client
// itself does with answers and connections is tested in
// tests/unit/framework/http_client_test.cpp.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crv_api_sdk/cloud_standin.hpp"
#include "crv_api_sdk/crv_api.hpp"
#include "crv_api_sdk/printers.hpp"
#include "framework/raw_http_peer.hpp"
#include "test_support.hpp"

namespace {

using crv_api_error::CommonError;
using crv_api_sdk::ApiResult;

#define REQUIRE_STANDIN() CORVANE_REQUIRE_PEER(testing_support::CloudStandin::Available(), "the cloud stand-in")

enum class Transport { Form, Json, AuthJson, AuthJsonString };

ApiResult RunOverHttps(framework::HttpClient& http, Transport kind) {
    switch (kind) {
    case Transport::Form: return crv_api_sdk::Execute(http, "POST", "oauth/token", {{"grant_type", "password"}});
    case Transport::Json: return crv_api_sdk::ExecuteJson(http, "POST", "account", {{"email", "a@x.org"}});
    case Transport::AuthJson: return crv_api_sdk::ExecuteAuthJson(http, "GET", "account", "tok", {});
    case Transport::AuthJsonString: return crv_api_sdk::ExecuteAuthJsonString(http, "DELETE", "/keys/1", "tok", "");
    }
    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // case.
    return {};
}

const char* PathOf(Transport kind) {
    switch (kind) {
    case Transport::Form: return "/oauth/token";
    case Transport::Json:
    case Transport::AuthJson: return "/account";
    case Transport::AuthJsonString: return "/keys/1";
    }
    return "";
}

TEST(CloudTransport, StatusMappingOverHttps) {
    REQUIRE_STANDIN();
    testing_support::CloudStandin cloud;
    ASSERT_TRUE(cloud.Ready());
    struct Row {
        const char* name;
        Transport kind;
        int status;
        const char* body;
        const char* error;
        const char* response;
    };
    // The executors treat failures differently. Form drops the body on 400, 404 and 500 but hands
    // it through on 401 with no error text. Json keeps the body and adds text for 400 too. The two
    // Auth executors leave Error empty on 400, so their callers see only the status and the body.
    // The texts for 404 and 500 are the same for all four.
    const Row rows[] = {
        {"form 200", Transport::Form, 200, R"({"access_token":"a"})", "", R"({"access_token":"a"})"},
        {"form 400", Transport::Form, 400, R"({"error":"x"})", "400 Bad Request", ""},
        {"form 401", Transport::Form, 401, R"({"error":"x"})", "", R"({"error":"x"})"},
        {"form 404", Transport::Form, 404, "gone", "404 page not found", ""},
        {"form 500", Transport::Form, 500, "oops", "500 Internal server error", ""},
        {"json 201", Transport::Json, 201, R"({"id":1})", "", R"({"id":1})"},
        {"json 400", Transport::Json, 400, R"({"error":"x"})", "400 Bad Request", R"({"error":"x"})"},
        {"json 404", Transport::Json, 404, "gone", "404 page not found", "gone"},
        {"json 500", Transport::Json, 500, "oops", "500 Internal server error", "oops"},
        {"auth json 200", Transport::AuthJson, 200, R"({"id":1})", "", R"({"id":1})"},
        {"auth json 400", Transport::AuthJson, 400, R"({"error":"x"})", "", R"({"error":"x"})"},
        {"auth json 404", Transport::AuthJson, 404, "gone", "404 page not found", "gone"},
        {"auth json 500", Transport::AuthJson, 500, "oops", "500 Internal server error", "oops"},
        {"auth string 204", Transport::AuthJsonString, 204, "", "", ""},
        {"auth string 400", Transport::AuthJsonString, 400, "bad", "", "bad"},
        {"auth string 404", Transport::AuthJsonString, 404, "gone", "404 page not found", "gone"},
        {"auth string 500", Transport::AuthJsonString, 500, "oops", "500 Internal server error", "oops"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cloud.Reset();
        // Must come before the call, as it sets the answer which that call will get on the row's
        // path.
        cloud.Force({{"path", PathOf(row.kind)}, {"status", row.status}, {"body", row.body}});
        ApiResult r = RunOverHttps(cloud.Http(), row.kind);
        EXPECT_EQ(r.StatusCode, row.status);
        EXPECT_EQ(r.Error, row.error);
        EXPECT_EQ(r.Response, row.response);
    }
}

// No HTTP answer exists here, so the 503 comes from the client side. The three calls show the
// shapes a failure takes: a record with "Api Error" and a description, a record with the failure
// text itself as Error, and a flag with the status alone.
TEST(CloudTransport, RefusedConnectionGives503AndApiError) {
    framework::CurlHttpClient http;
    crv_api_sdk::ApiBaseUrl = "https://127.0.0.1:" + std::to_string(testing_support::ClosedPort()) + "/";
    ::testing::internal::CaptureStdout();
    auto account = crv_api::GetAccountInfo(http, "tok");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(crv_api::StatusOf(account), 503);
    // ASSERT leaves the test if the call succeeded, so error() is read only on a failed result.
    ASSERT_FALSE(account);
    const CommonError error = crv_api::ErrorRecord(account.error());
    EXPECT_EQ(error.Error, "Api Error");
    EXPECT_FALSE(error.ErrorDescription.empty());
    // The failure text goes to standard output as well as into the record. The capture spans only
    // the first call, so the match cannot come from a later one.
    EXPECT_NE(out.find("Crv Server Error\n" + error.ErrorDescription + "\n"), std::string::npos) << out;

    auto servers = crv_api::GetEmailServers(http, "tok");  // bare form
    ASSERT_FALSE(servers);
    // The bare form: the failure text (its timing may differ per call) as "error".
    EXPECT_TRUE(crv_api::ErrorRecord(servers.error()).Error.starts_with("Failed to connect to 127.0.0.1"))
        << crv_api::ErrorRecord(servers.error()).Error;
    EXPECT_EQ(crv_api::ErrorRecord(servers.error()).ErrorDescription, "");
    auto accepted = crv_api::AcceptInvite(http, "tok", 7);
    EXPECT_FALSE(accepted);  // a flag has no error record
    EXPECT_EQ(crv_api::StatusOf(accepted), 503);

    ApiResult raw = crv_api_sdk::Execute(http, "POST", "oauth/token", {});
    EXPECT_EQ(raw.StatusCode, 503);
    EXPECT_EQ(raw.Response, "");
    // The base URL is shared by the whole process, so it is emptied to keep later tests from
    // inheriting the closed port.
    crv_api_sdk::ApiBaseUrl.clear();
}

// A URL that cannot be parsed is reported like a failed connection, as 503 with a text, and not by
// an exception.
TEST(CloudTransport, UnparsableBaseUrlGivesAnError) {
    framework::CurlHttpClient http;
    crv_api_sdk::ApiBaseUrl = "not a url ";
    ApiResult r = crv_api_sdk::ExecuteAuthJson(http, "GET", "account", "tok", {});
    EXPECT_EQ(r.StatusCode, 503);
    EXPECT_FALSE(r.Error.empty());
    crv_api_sdk::ApiBaseUrl.clear();
}

TEST(CloudTransport, BodyCutOffAfterTheHeadersKeepsThePartRead) {
    REQUIRE_STANDIN();
    testing_support::CloudStandin cloud;
    ASSERT_TRUE(cloud.Ready());
    auto& http = cloud.Http();
    // Ten bytes are promised and the connection is dropped after five. The status had already
    // arrived, so it stays 422 and is not turned into a 503, and Error stays empty although the
    // body is short.
    cloud.Force({{"path", "/account"}, {"status", 422}, {"body", "0123456789"}, {"drop", true}});
    ApiResult r = crv_api_sdk::ExecuteAuthJson(http, "GET", "account", "tok", {});
    EXPECT_EQ(r.StatusCode, 422);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Response, "01234");  // the stand-in sends half the body
}

// A 307 obliges the client to repeat the same method and body at the new address, whereas after a
// 301 or 302 many clients turn a POST into a GET. The checks on method and body below depend on
// that.
TEST(CloudTransport, RedirectsAreFollowed) {
    REQUIRE_STANDIN();
    testing_support::CloudStandin cloud;
    ASSERT_TRUE(cloud.Ready());
    auto& http = cloud.Http();
    cloud.Seed({{"accounts", nlohmann::json::array({{{"email", "amy@example.com"}, {"password", "pw"}}})}});
    cloud.Reset();
    // BaseUrl must end with a slash, since the path is appended directly. The zero Content-Length
    // ends the answer at the headers, so the client need not wait for the connection to close.
    testing_support::RawHttpPeer peer("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + cloud.BaseUrl() +
                                      "users/password\r\nContent-Length: 0\r\n\r\n");
    crv_api_sdk::ApiBaseUrl = peer.Url();
    auto reset = crv_api::ForgotPassword(http, "amy@example.com");
    EXPECT_TRUE(reset);
    EXPECT_EQ(crv_api::StatusOf(reset), 200);
    auto requests = cloud.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"],
              "client_id=test-client-id&client_secret=test-client-secret"
              "&user%5Bemail%5D=amy%40example.com");
}

// Four threads share one client and one token. They only count good answers, and the single check
// is made after all of them are joined.
TEST(CloudTransport, CallsRunInParallel) {
    REQUIRE_STANDIN();
    testing_support::CloudStandin cloud;
    ASSERT_TRUE(cloud.Ready());
    auto& http = cloud.Http();
    auto seeded = cloud.Seed({{"accounts", nlohmann::json::array({{{"email", "amy@example.com"}}})}});
    const std::string token = seeded["accounts"][0]["access_token"];
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto account = crv_api::GetAccountInfo(http, token);
                const int s = crv_api::StatusOf(account);
                const auto* user = account ? &account->Value : nullptr;
                // The pointer is null when the call failed, so a failure lowers the count and is
                // not dereferenced. Comparing the address also catches an answer with the wrong
                // content.
                if (s == 200 && user != nullptr && user->PrimaryEmailAddress == "amy@example.com") ++answered;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads with five calls each; one failed or mixed-up answer leaves the count below 20.
    EXPECT_EQ(answered.load(), 20);
}

// A failed certificate check looks to the caller like a refused connection: 503 and "Api Error".
// Only the description tells them apart, so the test looks for the word "certificate" in it.
TEST(CloudTransport, CertificateOfAnotherCaIsRefused) {
    REQUIRE_STANDIN();
    testing_support::CloudStandin cloud({.other_ca = true});
    ASSERT_TRUE(cloud.Ready());
    auto& http = cloud.Http();
    auto account = crv_api::GetAccountInfo(http, "tok");
    EXPECT_EQ(crv_api::StatusOf(account), 503);
    ASSERT_FALSE(account);
    EXPECT_EQ(crv_api::ErrorRecord(account.error()).Error, "Api Error");
    EXPECT_NE(crv_api::ErrorRecord(account.error()).ErrorDescription.find("certificate"), std::string::npos)
        << crv_api::ErrorRecord(account.error()).ErrorDescription;
}

TEST(CloudTransport, WithoutTheTestCaTheSystemRootsRefuseTheStandin) {
    REQUIRE_STANDIN();
    testing_support::CloudStandin cloud;
    ASSERT_TRUE(cloud.Ready());
    auto& http = cloud.Http();
    cloud.Reset();
    // The client was obtained before this line, so the refusal expected below needs the setting to
    // be read after that point.
    conf::Configuration.TLS.CaFile.clear();
    ApiResult r = crv_api_sdk::ExecuteAuthJson(http, "GET", "account", "tok", {});
    EXPECT_EQ(r.StatusCode, 503);
    EXPECT_FALSE(r.Error.empty());
}

}  // namespace
