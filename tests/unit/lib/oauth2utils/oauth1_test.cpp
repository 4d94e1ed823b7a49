/*
 * Checks OAuth 1.0a signing from the finished header down to its parts, with no network involved.
 * One test compares a whole signed header, one the base string under the signature, and one the
 * percent encoding that both rest on. Nonce and time are arguments of AuthorizationHeader, so
 * equal input gives an equal header.
 */
#include "lib/oauth2utils/oauth1.hpp"

#include <gtest/gtest.h>

namespace {

using namespace oauth2utils::oauth1;

// The worked example of Twitter's "Creating a signature" page.
const Request kExample{"POST",
                       "https://api.twitter.com/1.1/statuses/update.json?include_entities=true",
                       {{"status", "Hello Ladies + Gentlemen, a signed OAuth request!"}},
                       {}};
const Credentials kExampleCredentials{"xvz1evFS4wEEPTGEFPHBog", "kAzPIfP79Ty20p7aeg5IA8N2EOpkZ0VliBBeS8T7aCc",
                                      "379629081-TrCcUDmFiGpMDrEGElAFRpVFFO2IwXVlP3tqZFKd",
                                      "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"};
const char* const kExampleNonce = "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg";
constexpr int64_t kExampleTime = 1318622958;

// One differing byte in the base string or key changes the whole signature. The status and
// include_entities parameters are signed too, though they do not appear in the header.
TEST(OAuth1, PublishedExampleSignsToThePublishedSignature) {
    std::string header = AuthorizationHeader(kExample, kExampleCredentials, kExampleNonce, kExampleTime);
    EXPECT_EQ(header,
              "OAuth oauth_consumer_key=\"xvz1evFS4wEEPTGEFPHBog\", "
              "oauth_nonce=\"kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg\", "
              "oauth_signature=\"hCtSmYh%2BiHYCEqBWrE7C7hYmtUk%3D\", oauth_signature_method=\"HMAC-SHA1\", "
              "oauth_timestamp=\"1318622958\", "
              "oauth_token=\"379629081-TrCcUDmFiGpMDrEGElAFRpVFFO2IwXVlP3tqZFKd\", oauth_version=\"1.0\"");
}

// The method is upper-cased, scheme and host are lower-cased and the default port 443 goes.
// Parameters are sorted by name, then value, so a=1 precedes a=3. The blank in "x y" is encoded
// twice: %20, then %2520.
TEST(OAuth1, BaseStringNormalisesUrlAndParameters) {
    Request r{
        "post", "HTTPS://Example.COM:443/a%20b/r?b=2&a=3&a=1", {{"c", "x y"}}, {{"oauth_callback", "http://l:1/"}}};
    EXPECT_EQ(SignatureBaseString(r, {{"oauth_nonce", "n"}}),
              "POST&https%3A%2F%2Fexample.com%2Fa%2520b%2Fr&"
              "a%3D1%26a%3D3%26b%3D2%26c%3Dx%2520y%26oauth_nonce%3Dn");
    // Extra protocol parameters are signed: a callback is part of the base.
    std::string header = AuthorizationHeader(r, {"k", "s", "", ""}, "n", 1);
    EXPECT_NE(header.find("oauth_callback=\"http%3A%2F%2Fl%3A1%2F\""), std::string::npos);
    EXPECT_EQ(header.find("oauth_token="), std::string::npos) << "no token before the request-token step";
}

// Encoding goes byte by byte with upper-case hex digits, so the two bytes of one accented letter
// give two escapes.
TEST(OAuth1, PercentEncodingKeepsOnlyUnreserved) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"unreserved", "AZaz09-._~", "AZaz09-._~"},
        {"blank and plus", "a b+c", "a%20b%2Bc"},
        {"reserved", "!*'();:@&=$,/?#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%2F%3F%23%5B%5D"},
        {"utf-8 bytes", "\xc3\xa9", "%C3%A9"},
    };
    for (const auto& row : rows) EXPECT_EQ(PercentEncode(row.in), row.out) << row.name;
}

}  // namespace
