// The diagnostic lines of the cloud operations: their name, the result triple
// where it carries nothing secret, and never a token, a key or a password.
#include <gtest/gtest.h>

#include <functional>

#include "crv_api_sdk/crv_api.hpp"
#include "framework/fake_http_client.hpp"
#include "test_support.hpp"

namespace {

// Runs single operations against a fake HTTP client and looks at what they print. The base URL is
// a process-wide setting, so it is set before each test and cleared afterwards to keep it from
// reaching other tests.
class OperationLines : public ::testing::Test {
protected:
    void SetUp() override { crv_api_sdk::ApiBaseUrl = "https://cloud.test/"; }
    void TearDown() override { crv_api_sdk::ApiBaseUrl.clear(); }

    template <class F>
    std::string Stdout(F&& call) {
        ::testing::internal::CaptureStdout();
        // The result is dropped, because just the printed text matters here. GoogleTest permits
        // one capture of standard output at a time, so calls to Stdout must not be nested.
        call();
        return ::testing::internal::GetCapturedStdout();
    }
    testing_support::FakeHttpClient fake;
};

// Covers the three shapes of output: a "returned" line followed by a result, a "returned" line
// alone, and nothing beyond the "Calling" line.
TEST_F(OperationLines, NameResultTripleOrNothing) {
    // The printed result is the list of addresses, so KEYDATA from the same answer must not show.
    // Fields the answer lacks print as defaults, such as primary false and an empty personal.
    fake.Answer(200, R"({"id":1,"emails":[{"id":3,"address":"a@x.org"}],"keys":[{"content":"KEYDATA"}]})");
    EXPECT_EQ(Stdout([&] { crv_api::GetAccountInfo(fake, "tok-secret"); }),
              "Calling: https://cloud.test/account\nGetAccountInfo returned\n"
              R"([{"id":3,"primary":false,"address":"a@x.org","personal":"","email_servers":[]}])"
              "\n");

    fake.Answer(204);
    EXPECT_EQ(Stdout([&] { crv_api::DeleteEmailAccount(fake, "tok-secret", 5); }),
              "Calling: https://cloud.test//emails/5\nDeleteEmailAccount(5) returned\n{ 204 }\n");

    // The failure prints the error text "404 page not found", then the status 404, then the body
    // "gone".
    fake.Answer(404, "gone");
    EXPECT_EQ(Stdout([&] { crv_api::GetSocialMediaSite(fake, "tok-secret", 9); }),
              "Calling: https://cloud.test//sites/9\nGetSocialMediaSite returned\n{404 page not found 404 gone}\n");

    // Both tokens are in the answer, so the two token operations may print no more than the
    // address they call.
    fake.Answer(200, R"({"access_token":"granted-token","refresh_token":"granted-refresh"})");
    EXPECT_EQ(Stdout([&] { crv_api::NewAccessToken(fake, "password", "a@x.org", "pw-digest"); }),
              "Calling: https://cloud.test/oauth/token\n");
    EXPECT_EQ(Stdout([&] { crv_api::RefreshToken(fake, "refresh_token", "old-refresh"); }),
              "Calling: https://cloud.test/oauth/token\n");

    // The name is printed but the result is left out, since it would hold the private key.
    fake.Answer(200, R"({"id":4,"key_type":"private","content":"PRIVATE-KEY-DATA"})");
    EXPECT_EQ(Stdout([&] { crv_api::GetPrivatePGPKeys(fake, "tok-secret"); }),
              "Calling: https://cloud.test/keys/private_key\nGetPrivatePGPKeys returned\n");

    fake.Answer(200, R"([{"id":7}])");
    EXPECT_EQ(Stdout([&] { crv_api::GetFriends(fake, "tok-secret", 1, 10); }),
              "Calling: https://cloud.test//contacts/friends?page=1&per_page=10\n");
}

// Every secret an operation handles, in its request or in its answer,
// carries a marker; none may reach standard output, standard error or the log.
TEST_F(OperationLines, NoTokenSecretPasswordDigestOrKeyLeavesTheProgram) {
    crv_api_sdk::ApiClientId = "M-CLIENT-ID";
    crv_api_sdk::ApiClientSecret = "M-CLIENT-SECRET";
    const std::string token = "M-TOKEN";
    // The digest is computed, so it serves as its own marker and is searched for by value below.
    // The plain password is passed to no operation.
    const std::string digest = crv_api_sdk::PasswordDigest("M-PASSWORD");
    const std::string user =
        R"({"id":1,"emails":[{"id":3,"address":"a@x.org"}],"keys":[{"id":4,"content":"M-ANSWER-KEY"}]})";
    const std::string grant = R"({"access_token":"M-ANSWER-TOKEN","refresh_token":"M-ANSWER-REFRESH"})";
    const std::string key = R"({"id":4,"key_type":"private","content":"M-PRIVATE-KEY"})";
    struct Row {
        const char* name;
        // Zero means that no answer arrives at all; the loop then makes the fake client fail
        // instead of answering.
        int status;
        std::string answer;
        // The operations return different result types. Reducing each one to its status lets a
        // single table hold them all.
        std::function<int()> call;  // the received status
    };
    const Row rows[] = {
        {"sign-in", 200, grant,
         [&] { return crv_api::StatusOf(crv_api::NewAccessToken(fake, "password", "a@x.org", digest)); }},
        {"refresh", 200, grant,
         [&] { return crv_api::StatusOf(crv_api::RefreshToken(fake, "refresh_token", "M-REFRESH-TOKEN")); }},
        {"sign-up", 201, user,
         [&] { return crv_api::StatusOf(crv_api::CreateNewUser(fake, "a@x.org", "A", "B", digest)); }},
        {"profile update", 200, user,
         [&] {
             return crv_api::StatusOf(crv_api::UpdateUser(fake, token, {{"first_name", "A"}}));
         }},
        {"account", 200, user, [&] { return crv_api::StatusOf(crv_api::GetAccountInfo(fake, token)); }},
        {"password change", 204, "",
         [&] { return crv_api::StatusOf(crv_api::ChangePassword(fake, token, digest, digest)); }},
        {"verification", 204, "", [&] { return crv_api::StatusOf(crv_api::VerifyAccount(fake, "M-CODE", token)); }},
        {"keys", 200, "[" + key + "]", [&] { return crv_api::StatusOf(crv_api::GetPGPKeys(fake, token, "email")); }},
        {"private key", 200, key, [&] { return crv_api::StatusOf(crv_api::GetPrivatePGPKeys(fake, token)); }},
        {"one key", 200, key, [&] { return crv_api::StatusOf(crv_api::GetPgpKey(fake, token, 4)); }},
        {"key upload", 201, key,
         [&] {
             return crv_api::StatusOf(
                 crv_api::UploadNewPgpKey(fake, token, "private", "K1", "M-UPLOAD-KEY", "email", 0));
         }},
        {"key update", 204, "",
         [&] { return crv_api::StatusOf(crv_api::UpdatePgpKey(fake, token, 4, "M-UPLOAD-KEY", 0)); }},
        {"no answer", 0, "", [&] { return crv_api::StatusOf(crv_api::GetPrivatePGPKeys(fake, token)); }},
    };
    // Lives across the whole loop, so the log lines of all rows are gathered, while the two output
    // streams are captured row by row and appended.
    testing_support::LogCapture log;
    std::string out, err;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.status == 0) fake.Fail("Failed to connect to cloud.test port 443");
        else fake.Answer(row.status, row.answer);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = row.call();
        out += ::testing::internal::GetCapturedStdout();
        err += ::testing::internal::GetCapturedStderr();
        // Stands after both captures have ended, so a failure message goes to the console and not
        // into the captured text. A failed connection counts as status 503.
        EXPECT_EQ(status, row.status == 0 ? 503 : row.status);
    }
    std::string logged;
    for (const auto& line : log.Lines()) logged += line + "\n";
    // Proves that output was really captured: with an empty string every search below would pass.
    // It also shows that the sign-up answer is printed as its length and not as its content.
    EXPECT_NE(out.find("CreateNewUser returned\n{ 201 <" + std::to_string(user.size()) + " bytes>}\n"),
              std::string::npos)
        << out;
    for (const std::string marker :
         {"M-CLIENT-ID", "M-CLIENT-SECRET", "M-TOKEN", digest.c_str(), "M-REFRESH-TOKEN", "M-ANSWER-TOKEN",
          "M-ANSWER-REFRESH", "M-ANSWER-KEY", "M-PRIVATE-KEY", "M-UPLOAD-KEY", "M-CODE"}) {
        EXPECT_EQ(out.find(marker), std::string::npos) << marker << " on standard output:\n" << out;
        EXPECT_EQ(err.find(marker), std::string::npos) << marker << " on standard error:\n" << err;
        EXPECT_EQ(logged.find(marker), std::string::npos) << marker << " in the log:\n" << logged;
    }
    // These are process-wide settings too, and the fixture resets just the base URL.
    crv_api_sdk::ApiClientId.clear();
    crv_api_sdk::ApiClientSecret.clear();
}

}  // namespace
