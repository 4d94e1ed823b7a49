/*
 * Checks the program's settings: the two built-in sets and the deployment text laid over them. The
 * first test goes through conf::LoadConfiguration and reads the results from two process-wide
 * places, conf::Configuration and framework::Settings(). The others take a record of their own
 * from conf::FirstSet() and hand it to conf::ApplyDeploymentSettings, which changes it in place
 * and returns either the keys it did not take or an error with a line number.
 */
#include "conf/configuration.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "framework/app_settings.hpp"
#include "test_support.hpp"

namespace {

TEST(Configuration, FirstSetIsAppliedToTheFramework) {
    testing_support::TempDir dir;
    auto path = dir.path() / "app.conf";
    // The file exists but holds nothing, so the values checked below come from the built-in set
    // and not from a deployment file on the machine that runs the test.
    std::ofstream(path) << "";
    setenv("CORVANE_APP_CONF", path.c_str(), 1);
    auto loaded = conf::LoadConfiguration(false);
    // Unset before the first assertion: a failing ASSERT leaves the test at once, and the variable
    // would then stay set for later tests in the same process.
    unsetenv("CORVANE_APP_CONF");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    // The port is read from both places, because loading must also hand the values on to the
    // framework's own settings.
    EXPECT_EQ(conf::Configuration.HTTPPort, 59269);
    EXPECT_EQ(framework::Settings().HTTPPort, 59269);
    EXPECT_EQ(framework::Settings().AppName, "Corvane");
    EXPECT_EQ(framework::Settings().SessionGCMaxLifetime, 3600);
    EXPECT_TRUE(framework::Settings().CopyRequestBody);
    // The lengths stand for the long message texts, so a rewording that changes a length must
    // change these numbers too.
    EXPECT_EQ(conf::Configuration.EmailAccountSetupErrorMessage.size(), 173u);
    EXPECT_EQ(conf::Configuration.EmailAccountManualSetupErrorMessage.size(), 179u);
    // No secret is compiled in.
    EXPECT_EQ(conf::Configuration.CrvRestApi.ClientSecret, "");
    EXPECT_EQ(conf::Configuration.RestApi.ClientSecret, "");
    EXPECT_EQ(conf::Configuration.Oauth.Google.ClientSecret, "");
}

TEST(Configuration, RemoteSetDiffersOnlyInThePort) {
    auto first = conf::FirstSet();
    auto second = conf::SecondSet();
    EXPECT_EQ(second.HTTPPort, 8081);
    second.HTTPPort = first.HTTPPort;
    // The samples come from different depths: a top-level field, one inside Session and one inside
    // a provider of Oauth.
    EXPECT_EQ(second.Version, first.Version);
    EXPECT_EQ(second.Session.SessionName, first.Session.SessionName);
    EXPECT_EQ(second.Oauth.Linkedin.ProfileUrl, first.Oauth.Linkedin.ProfileUrl);
}

TEST(Configuration, DeploymentFileOverlaysSecretsAndAddresses) {
    auto record = conf::FirstSet();
    // The text mixes the accepted forms: a comment, a blank line, and keys with and without spaces
    // around the equals sign. A line is split at its first equals sign, so
    // "CrvRestApi.ClientSecret=s3cr=t" gives the value "s3cr=t".
    auto unknown = conf::ApplyDeploymentSettings(record,
                                                 "# a comment\n"
                                                 "\n"
                                                 "CrvRestApi.BaseUrl = https://127.0.0.1:4443/\n"
                                                 "CrvRestApi.ClientSecret=s3cr=t\n"
                                                 "Oauth.Google.ClientId = gid\n"
                                                 "TLS.CaFile = /tmp/ca.pem\n"
                                                 "HTTPPort = 4000\n"
                                                 "DecryptedSizeLimit = 1048576\n"
                                                 "MessageSizeLimit = 5000000\n"
                                                 "Version = 9.9.9\n");
    ASSERT_TRUE(unknown.has_value());
    // Version is a field of the record but not a deployment key. It comes back in the list of
    // unknown keys instead of failing the call, and the lines around it still take effect.
    EXPECT_EQ(*unknown, std::vector<std::string>{"Version"});
    EXPECT_EQ(record.CrvRestApi.BaseUrl, "https://127.0.0.1:4443/");
    EXPECT_EQ(record.CrvRestApi.ClientSecret, "s3cr=t");
    EXPECT_EQ(record.Oauth.Google.ClientId, "gid");
    EXPECT_EQ(record.TLS.CaFile, "/tmp/ca.pem");
    EXPECT_EQ(record.HTTPPort, 4000);
    EXPECT_EQ(record.DecryptedSizeLimit, 1048576);
    EXPECT_EQ(record.MessageSizeLimit, 5000000);
    EXPECT_EQ(record.Version, "1.0.1") << "only deployment keys may be set";
}

// Each row holds one faulty line and the exact error text, which makes the wording and the bounds
// part of the contract. The numbers sit just outside a bound or would look valid once cut: 121548
// kept to 16 bits is 56012, a usable port, and 4294967296 is one above the largest 32-bit value.
TEST(Configuration, MalformedDeploymentLinesAreErrors) {
    struct Row {
        const char* name;
        const char* text;
        const char* error;
    } rows[] = {
        {"no equals sign", "HTTPPort 4000\n", "line 1 is not of the form key = value"},
        {"port not a number", "\nHTTPPort = 40x\n", "line 2: HTTPPort needs a whole number"},
        {"port empty", "HTTPPort =\n", "line 1: HTTPPort needs a whole number"},
        {"port above 65535 is not cut to 16 bits", "HTTPPort = 121548\n",
         "line 1: HTTPPort must lie between 1 and 65535, not 121548"},
        {"port 0", "HTTPPort = 0\n", "line 1: HTTPPort must lie between 1 and 65535, not 0"},
        {"port negative", "HTTPPort = -59269\n", "line 1: HTTPPort must lie between 1 and 65535, not -59269"},
        {"port past every 64-bit number", "HTTPPort = 99999999999999999999\n",
         "line 1: HTTPPort must lie between 1 and 65535, not 99999999999999999999"},
        {"no connections", "HTTPMaxConnections = 0\n",
         "line 1: HTTPMaxConnections must lie between 1 and 65536, not 0"},
        {"connections past the bound", "HTTPMaxConnections = 65537\n",
         "line 1: HTTPMaxConnections must lie between 1 and 65536, not 65537"},
        {"no decrypted output", "DecryptedSizeLimit = 0\n",
         "line 1: DecryptedSizeLimit must lie between 1 and 4611686018427387904, not 0"},
        {"messages past what IMAP can count", "MessageSizeLimit = 4294967296\n",
         "line 1: MessageSizeLimit must lie between 1 and 4294967295, not 4294967296"},
    };
    for (const auto& row : rows) {
        // A new record per row, so that nothing an earlier row did can hide or cause a change in
        // this one.
        auto record = conf::FirstSet();
        auto r = conf::ApplyDeploymentSettings(record, row.text);
        ASSERT_FALSE(r.has_value()) << row.name;
        EXPECT_EQ(r.error().text, row.error) << row.name;
        // A refused port must not be stored, not even in a shortened form, so the built-in value
        // has to survive the error.
        EXPECT_EQ(record.HTTPPort, 59269) << row.name;
    }
    // The upper bound itself is accepted; together with the rows above this fixes the range at
    // both ends.
    auto record = conf::FirstSet();
    ASSERT_TRUE(conf::ApplyDeploymentSettings(record, "HTTPPort = 65535\n"));
    EXPECT_EQ(record.HTTPPort, 65535);
}

TEST(Configuration, OauthEndpointsDefaultToTheProvidersAndCanBePointedElsewhere) {
    auto record = conf::FirstSet();
    const auto& o = record.Oauth;
    EXPECT_EQ(o.Google.AuthUrl, "https://accounts.google.com/o/oauth2/auth");
    EXPECT_EQ(o.Google.TokenUrl, "https://accounts.google.com/o/oauth2/token");
    EXPECT_EQ(o.Microsoft.AuthUrl, "https://login.live.com/oauth20_authorize.srf");
    EXPECT_EQ(o.Microsoft.TokenUrl, "https://login.live.com/oauth20_token.srf");
    EXPECT_EQ(o.Linkedin.AuthUrl, "https://www.linkedin.com/uas/oauth2/authorization");
    EXPECT_EQ(o.Linkedin.TokenUrl, "https://www.linkedin.com/uas/oauth2/accessToken");
    EXPECT_EQ(o.Twitter.RequestTokenUrl, "https://api.twitter.com/oauth/request_token");
    EXPECT_EQ(o.Twitter.AuthorizeUrl, "https://api.twitter.com/oauth/authorize");
    EXPECT_EQ(o.Twitter.AccessTokenUrl, "https://api.twitter.com/oauth/access_token");
    EXPECT_EQ(o.Twitter.VerifyCredentialsUrl, "https://api.twitter.com/1.1/account/verify_credentials.json");
    // Yahoo has no built-in address, unlike the providers above: its fields stay empty until the
    // YAHOO_ keys fill them.
    EXPECT_EQ(record.YahooApp.AuthUrl, "");
    EXPECT_EQ(record.DeveloperProbe.MailboxPassword, "");

    std::string text;
    const char* keys[] = {"Oauth.Google.AuthUrl",
                          "Oauth.Google.TokenUrl",
                          "Oauth.Microsoft.AuthUrl",
                          "Oauth.Microsoft.TokenUrl",
                          "Oauth.Linkedin.AuthUrl",
                          "Oauth.Linkedin.TokenUrl",
                          "Oauth.Twitter.RequestTokenUrl",
                          "Oauth.Twitter.AuthorizeUrl",
                          "Oauth.Twitter.AccessTokenUrl",
                          "Oauth.Twitter.VerifyCredentialsUrl",
                          "YAHOO_CLIENT_ID",
                          "YAHOO_CLIENT_SECRET",
                          "YAHOO_AUTHORIZED_CALL2BACK_URL",
                          "YAHOO_AUTHURL",
                          "YAHOO_TOKENURL",
                          "DeveloperProbe.MailboxAddress",
                          "DeveloperProbe.MailboxPassword"};
    for (const char* key : keys) text += std::string(key) + " = https://127.0.0.1:1/" + key + "\n";
    auto unknown = conf::ApplyDeploymentSettings(record, text);
    ASSERT_TRUE(unknown);
    // An empty list shows that every key above is known, including those whose fields are not read
    // back below.
    EXPECT_TRUE(unknown->empty());
    EXPECT_EQ(record.Oauth.Google.AuthUrl, "https://127.0.0.1:1/Oauth.Google.AuthUrl");
    EXPECT_EQ(record.Oauth.Twitter.VerifyCredentialsUrl, "https://127.0.0.1:1/Oauth.Twitter.VerifyCredentialsUrl");
    EXPECT_EQ(record.YahooApp.AuthorizedCallbackUrl, "https://127.0.0.1:1/YAHOO_AUTHORIZED_CALL2BACK_URL");
    EXPECT_EQ(record.DeveloperProbe.MailboxAddress, "https://127.0.0.1:1/DeveloperProbe.MailboxAddress");
    auto yahooOnly = conf::ApplyDeploymentSettings(record, "Oauth.Yahoo.AuthUrl = x\n");
    ASSERT_TRUE(yahooOnly);
    EXPECT_EQ(*yahooOnly, std::vector<std::string>{"Oauth.Yahoo.AuthUrl"}) << "Yahoo's come from the YAHOO_ keys";
}

TEST(Configuration, RunModeSectionWinsOverKeysOutsideSections) {
    auto record = conf::FirstSet();
    // Here the run mode is prod. The line "[]" ends the sections, so plain-id stands outside them
    // and comes last in the text, yet prod-id wins: the section decides, not the order of the
    // lines. The secret has no entry under [prod] and is taken from outside.
    auto unknown = conf::ApplyDeploymentSettings(record,
                                                 "[prod]\n"
                                                 "YAHOO_CLIENT_ID = prod-id\n"
                                                 "[dev]\n"
                                                 "YAHOO_CLIENT_ID = dev-id\n"
                                                 "Nonsense = 1\n"
                                                 "[]\n"
                                                 "YAHOO_CLIENT_ID = plain-id\n"
                                                 "YAHOO_CLIENT_SECRET = plain-secret\n");
    ASSERT_TRUE(unknown) << unknown.error().text;
    EXPECT_TRUE(unknown->empty()) << "keys of other sections are not looked at";
    EXPECT_EQ(record.YahooApp.ClientId, "prod-id");
    EXPECT_EQ(record.YahooApp.ClientSecret, "plain-secret");
    auto broken = conf::ApplyDeploymentSettings(record, "[prod]\nno equals sign\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text, "line 2 is not of the form key = value");
}

}  // namespace
