// The diagnostic lines of the cloud operations: their name, the result triple
// where it carries nothing secret, and never a token, a key or a password.
#include <gtest/gtest.h>

#include "crv_api_sdk/crv_api.hpp"
#include "framework/fake_http_client.hpp"

namespace {

class OperationLines : public ::testing::Test {
protected:
    void SetUp() override { crv_api_sdk::ApiBaseUrl = "https://cloud.test/"; }
    void TearDown() override { crv_api_sdk::ApiBaseUrl.clear(); }

    template <class F>
    std::string Stdout(F&& call) {
        ::testing::internal::CaptureStdout();
        call();
        return ::testing::internal::GetCapturedStdout();
    }
    testing_support::FakeHttpClient fake;
    int s = 0;
};

TEST_F(OperationLines, NameResultTripleOrNothing) {
    fake.Answer(200, R"({"id":1,"emails":[{"id":3,"address":"a@x.org"}],"keys":[{"content":"KEYDATA"}]})");
    EXPECT_EQ(Stdout([&] { crv_api::GetAccountInfo("tok-secret", s); }),
              "Calling: https://cloud.test/account\nGetAccountInfo returned\n"
              R"([{"id":3,"primary":false,"address":"a@x.org","personal":"","email_servers":[]}])"
              "\n");

    fake.Answer(204);
    EXPECT_EQ(Stdout([&] { crv_api::DeleteEmailAccount("tok-secret", 5, s); }),
              "Calling: https://cloud.test//emails/5\nDeleteEmailAccount(5) returned\n{ 204 }\n");

    fake.Answer(404, "gone");
    EXPECT_EQ(Stdout([&] { crv_api::GetSocialMediaSite("tok-secret", 9, s); }),
              "Calling: https://cloud.test//sites/9\nGetSocialMediaSite returned\n{404 page not found 404 gone}\n");

    fake.Answer(200, R"({"access_token":"granted-token","refresh_token":"granted-refresh"})");
    EXPECT_EQ(Stdout([&] { crv_api::NewAccessToken("password", "a@x.org", "pw-digest", s); }),
              "Calling: https://cloud.test/oauth/token\n");
    EXPECT_EQ(Stdout([&] { crv_api::RefreshToken("refresh_token", "old-refresh", s); }),
              "Calling: https://cloud.test/oauth/token\n");

    fake.Answer(200, R"({"id":4,"key_type":"private","content":"PRIVATE-KEY-DATA"})");
    EXPECT_EQ(Stdout([&] { crv_api::GetPrivatePGPKeys("tok-secret", s); }),
              "Calling: https://cloud.test/keys/private_key\nGetPrivatePGPKeys returned\n");

    fake.Answer(200, R"([{"id":7}])");
    EXPECT_EQ(Stdout([&] { crv_api::GetFriends("tok-secret", 1, 10, s); }),
              "Calling: https://cloud.test//contacts/friends?page=1&per_page=10\n");
}

}  // namespace
