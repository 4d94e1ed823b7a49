// The site endpoints against the cloud stand-in, signed in: the plain
// pass-through handlers, the local copy that the list refreshes, and LinkedIn
// and Twitter registration through the OAuth providers' stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "controllers/contact_api_fixture.hpp"
#include "lib/oauth2utils/oauth2utils.hpp"
#include "lib/oauth2utils/oauth_standin.hpp"
#include "lib/oauth2utils/pending.hpp"
#include "models/store/social_media.hpp"

namespace {

using contact_api_test::ContactApiTest;
using nlohmann::json;

// Reads the whole file at once. A file that cannot be opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SitesApiTest : public ContactApiTest {
protected:
    void SetUp() override {
        ContactApiTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the code below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        const std::string cloudCa = conf::Configuration.TLS.CaFile;
        oauth_ = std::make_unique<testing_support::OauthStandin>();
        ASSERT_TRUE(oauth_->Ready()) << "tests/support/oauth_standin.py did not start";
        // One bundle trusts both stand-ins' test CAs.
        const std::string bundle = (bundleDir_.path() / "cas.pem").string();
        std::ofstream(bundle) << ReadFile(cloudCa) << ReadFile(conf::Configuration.TLS.CaFile);
        conf::Configuration.TLS.CaFile = bundle;
        // Pending states and request secrets are shared by the whole process. Clearing them keeps
        // a flow begun in one test from being completed in another.
        oauth2utils::AuthorizationStates().Clear();
        oauth2utils::TwitterRequestSecrets().Clear();
        // Comes last, when the bundle that covers the cloud's certificate is already configured.
        SignedIn();
    }
    void TearDown() override {
        oauth_.reset();
        ContactApiTest::TearDown();
    }

    // "<site_type> <profile_url>" of Alice's sites, locally and in the cloud.
    std::vector<std::string> LocalSites() {
        // The cloud's id is added as a third word, so equal lists also prove that the local rows
        // point at the right cloud sites.
        std::vector<std::string> out;
        for (const auto& s : models::GetAllSocialMediaByCrvId(crvId_))
            out.push_back(s.SiteType + " " + s.ProfileUrl + " " + std::to_string(s.ServerId));
        return out;
    }
    // Gives the same three words as LocalSites, so the two can be compared directly. The state
    // holds the sites of all users, hence the filter on user_id.
    std::vector<std::string> CloudSites() {
        std::vector<std::string> out;
        const auto state = cloud_->State();  // named: the loop must not run over a dead temporary
        for (const auto& s : state["sites"])
            if (s["user_id"] == crvId_)
                out.push_back(s["site_type"].get<std::string>() + " " + s["profile_url"].get<std::string>() + " " +
                              std::to_string(s["id"].get<int64_t>()));
        return out;
    }

    // Holds the joined CA file and must last as long as the configuration points into it.
    testing_support::TempDir bundleDir_;
    std::unique_ptr<testing_support::OauthStandin> oauth_;
};

using Names = std::vector<std::string>;

TEST_F(SitesApiTest, PlainHandlersPassTheCloudThrough) {
    struct Row {
        const char* name;
        std::string form;
        std::string description;
    } invalid[] = {
        {"both missing", "", "SiteType Can not be empty, ProfileUrl Can not be empty"},
        {"blank address", "site_type=blog&profile_url=%20%20", "ProfileUrl Can not be empty"},
    };
    for (const auto& row : invalid) {
        SCOPED_TRACE(row.name);
        // Method and path are split at the space. Site 1 need not exist for the PUT, because the
        // form is checked before the cloud is asked.
        for (const char* target : {"POST /api/sites", "PUT /api/sites/1"}) {
            std::string t(target);
            auto answer = As(t.substr(0, t.find(' ')), t.substr(t.find(' ') + 1), row.form);
            EXPECT_EQ(answer.status, 401);
            EXPECT_EQ(answer.Json(), account_api_test::ErrorBody("validation_error", row.description));
        }
    }
    // The four refused requests were answered without a single call to the cloud.
    EXPECT_TRUE(cloud_->Requests().empty());

    auto created = As("POST", "/api/sites", "site_type=blog&profile_url=https%3A%2F%2Fblog.test%2Falice");
    ASSERT_EQ(created.status, 201) << created.body;
    const int64_t id = created.Json()["site"]["id"];
    EXPECT_EQ(created.Json()["site"]["profile_url"], "https://blog.test/alice");
    EXPECT_EQ(LocalSites(), Names{}) << "only the list and the registrations write the local table";
    const std::string path = "/api/sites/" + std::to_string(id);
    EXPECT_EQ(As("GET", path).Json(),
              (json{{"site", {{"id", id}, {"site_type", "blog"}, {"profile_url", "https://blog.test/alice"}}}}));
    auto changed = As("PUT", path, "site_type=blog&profile_url=https%3A%2F%2Fblog.test%2Fa2");
    EXPECT_EQ(changed.status, 204);
    EXPECT_EQ(changed.body, "");
    EXPECT_EQ(LocalSites(), Names{});

    // The list is what brings the local table up to date: it now holds the address from the PUT,
    // which neither the create nor the change had written there.
    auto listed = As("GET", "/api/sites");
    EXPECT_EQ(listed.Json()["sites"].size(), 1u);
    EXPECT_EQ(LocalSites(), Names{"blog https://blog.test/a2 " + std::to_string(id)});

    EXPECT_EQ(As("DELETE", path).status, 204);
    // The second delete shows the cloud's 404 passed on with an empty body.
    auto missing = As("DELETE", path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    EXPECT_EQ(As("GET", path).status, 404);
    auto empty = As("GET", "/api/sites");
    // Compared as text, since an empty list has to be sent as [] and not as null.
    EXPECT_EQ(empty.body, R"({"sites":[]})");
    EXPECT_EQ(LocalSites(), Names{}) << "an empty cloud list empties the local copy";
}

TEST_F(SitesApiTest, LinkedinRegistrationThroughTheOauthClient) {
    auto noCode = As("POST", "/api/sites/linkedin");
    EXPECT_EQ(noCode.status, 401);
    EXPECT_EQ(noCode.Json(), account_api_test::ErrorBody("validation_error", "Code Can not be empty"));

    // Making the authorization address also records a state for the flow. Visit plays the browser
    // at the provider and returns the values of the redirect, code and state among them.
    auto redirect = oauth_->Visit(oauth2utils::GetAuthorizationURL(TheEngine().Clock(), "linkedin"));
    ASSERT_FALSE(redirect.Get("code").empty());
    // The state is genuine and only the code is wrong, so the refusal comes from the exchange with
    // the provider.
    auto wrong = As("POST", "/api/sites/linkedin", "code=not-a-code&state=" + redirect.Get("state"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.Json()["error"], "oauth2");

    // Each attempt begins a flow of its own, so its result does not depend on what the attempt
    // before used up.
    redirect = oauth_->Visit(oauth2utils::GetAuthorizationURL(TheEngine().Clock(), "linkedin"));
    auto noState = As("POST", "/api/sites/linkedin", "code=" + redirect.Get("code"));
    EXPECT_EQ(noState.Json()["error"], "oauth2") << "a code from a flow this program did not start";

    redirect = oauth_->Visit(oauth2utils::GetAuthorizationURL(TheEngine().Clock(), "linkedin"));
    auto registered =
        As("POST", "/api/sites/linkedin", "code=" + redirect.Get("code") + "&state=" + redirect.Get("state"));
    ASSERT_EQ(registered.status, 201) << registered.body;
    const int64_t id = registered.Json()["site"]["id"];
    EXPECT_EQ(registered.Json()["site"]["profile_url"], "https://www.linkedin.test/in/ada");
    EXPECT_EQ(CloudSites(), Names{"linkedin https://www.linkedin.test/in/ada " + std::to_string(id)});
    // The registration writes the local row itself; no list request has been made in this test.
    EXPECT_EQ(LocalSites(), CloudSites());
}

TEST_F(SitesApiTest, TwitterRegistrationCreatesThenUpdates) {
    EXPECT_EQ(As("POST", "/api/sites/twitter", "oauth_token=x").Json(),
              account_api_test::ErrorBody("validation_error", "OauthVerifier Can not be empty"));
    // No flow was begun for the token x, so there is no request secret to go with it and the
    // registration is refused.
    auto unknown = As("POST", "/api/sites/twitter", "oauth_token=x&oauth_verifier=y");
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.Json()["error"], "oauth2");

    // One complete sign-on: the link request obtains a token and leaves its secret pending, the
    // visit approves the token and yields a verifier, and the POST hands both back. It returns the
    // answer to that POST, so callers can check success and failure alike.
    auto twitterFlow = [this] {
        auto link = As("GET", "/api/sites/twitter_auth_url");
        EXPECT_EQ(link.status, 200);
        const std::string token = link.Json()["oauth_token"];
        EXPECT_FALSE(token.empty());
        auto back = oauth_->Visit(conf::Configuration.Oauth.Twitter.AuthorizeUrl + "?oauth_token=" + token);
        EXPECT_EQ(back.Get("oauth_token"), token);
        return As("POST", "/api/sites/twitter",
                  "oauth_token=" + token + "&oauth_verifier=" + back.Get("oauth_verifier"));
    };
    auto first = twitterFlow();
    ASSERT_EQ(first.status, 201) << first.body;
    const int64_t id = first.Json()["site"]["id"];
    EXPECT_EQ(first.Json()["site"]["profile_url"], "https://twitter.com/ada_tw");
    EXPECT_EQ(LocalSites(), Names{"twitter https://twitter.com/ada_tw " + std::to_string(id)});

    // The same user again: the existing site is updated, the answer names it.
    cloud_->Reset();
    auto again = twitterFlow();
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(again.Json(),
              (json{{"site", {{"id", id}, {"site_type", "twitter"}, {"profile_url", "https://twitter.com/ada_tw"}}}}));
    // The update is the last call of the flow, and it goes to the existing site as a PUT, though
    // the browser sent a POST and gets 201.
    auto update = cloud_->LastRequest();
    EXPECT_EQ(update["method"], "PUT");
    EXPECT_EQ(json::parse(update["body"].get<std::string>()),
              (json{{"site_type", "twitter"}, {"profile_url", "https://twitter.com/ada_tw"}}));
    EXPECT_EQ(CloudSites(), Names{"twitter https://twitter.com/ada_tw " + std::to_string(id)});

    // A failing update: the cloud's status with {}; the local row keeps its address.
    cloud_->Force({{"path", "/sites/" + std::to_string(id)}, {"method", "PUT"}, {"status", 500}});
    // The local row gets an address that neither the cloud nor the provider knows, so if the
    // failed update wrote to it after all, the comparison below would show it.
    auto row = models::GetSocialMediaByServerId(id);
    ASSERT_TRUE(row);
    row->ProfileUrl = "https://twitter.com/old";
    ASSERT_TRUE(models::UpdateSocialMediaById(*row));
    cloud_->Force({{"path", "/sites"}, {"method", "GET"}, {"status", 500}});  // no list sync either
    auto failed = twitterFlow();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{}");
    EXPECT_EQ(LocalSites(), Names{"twitter https://twitter.com/old " + std::to_string(id)});

    // A provider that refuses to give a token is not reported as an error: the answer stays 200
    // and carries an empty oauth_token, which the caller has to check for.
    oauth_->Configure({{"fail", {{"/twitter/oauth/request_token", 401}}}});
    auto refused = As("GET", "/api/sites/twitter_auth_url");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, R"({"oauth_token":""})");
}

}  // namespace
