// JSON coding of the cloud records: bodies in declared field order, lenient
// decoding of answers.
#include <gtest/gtest.h>

#include "crv_api_sdk/api/error/error.hpp"
#include "crv_api_sdk/api/models/models.hpp"
#include "crv_api_sdk/api/request/request.hpp"
#include "crv_api_sdk/api/response/response.hpp"
#include "crv_api_sdk/printers.hpp"

namespace {

using crv_api_sdk::Decode;
using crv_api_sdk::Encode;

// Pins down the JSON coding of the cloud records through Encode and Decode, with no network
// involved. Encoding is checked as exact text, so member order and empty members count, and text
// that is not UTF-8 gives no value. Decoding returns a record whatever the input: a bad member
// falls back to its zero value while its siblings are kept, and a body that does not parse gives a
// wholly zero record or an empty list.
TEST(CloudRecords, RequestBodiesAreWrittenInDeclaredOrderWithEveryField) {
    crv_api_request::Contacts contacts{{{"a@x.org", "Ann", "Lee", "Acme"}, {"b@x.org", "", "", ""}}};
    EXPECT_EQ(*Encode(contacts),
              R"({"contacts":[{"email":"a@x.org","first_name":"Ann","last_name":"Lee","company_name":"Acme"},)"
              R"({"email":"b@x.org","first_name":"","last_name":"","company_name":""}]})");
    // An empty list is written as [], not as null and not left out.
    EXPECT_EQ(*Encode(crv_api_request::Invites{}), R"({"invites":[]})");
    EXPECT_EQ(*Encode(crv_api_request::UploadPgpKey{}),
              R"({"key_type":"","key_id":"","content":"","purpose":"","time_to_live":0})");
    EXPECT_EQ(*Encode(crv_api_request::UpdatePgpKey{"K", 7}), R"({"content":"K","time_to_live":7})");
    EXPECT_EQ(*Encode(crv_api_request::EmailServer{"a@x.org", "imap", "h", "SSL", 993, "u"}),
              R"({"email":"a@x.org","server_type":"imap","hostname":"h","ssl_level":"SSL","port":993,"username":"u"})");
    EXPECT_EQ(*Encode(crv_api_request::SocialMediaSite{"twitter", "https://t/x"}),
              R"({"site_type":"twitter","profile_url":"https://t/x"})");
}

TEST(CloudRecords, TextThatIsNotUtf8CannotBeEncoded) {
    // The explicit length 2 takes exactly the two bytes. Neither 0xFF nor 0xFE can occur in UTF-8,
    // so there is no valid JSON string for them.
    auto body = Encode(crv_api_request::SocialMediaSite{"twitter", std::string("\xff\xfe", 2)});
    EXPECT_FALSE(body.has_value());
}

TEST(CloudRecords, UserRecordDecodesLeniently) {
    auto user = Decode<crv_api_model::CrvUser>(R"({
        "id": 12, "crv_user": true, "unknown_member": {"deep": [1, 2]},
        "avatar_urls": {"default": "d", "thumb": "t", "small": "not a number", "medium": "m", "original": "o"},
        "first_name": "Ann", "last_name": null, "company_name": 5,
        "primary_email_address": "ann@x.org",
        "emails": [{"id": 3, "primary": true, "address": "ann@x.org", "personal": "Ann",
                    "email_servers": [{"id": 9, "server_type": "IMAP", "port": 993}, "junk"]}],
        "keys": [{"id": 4, "active": "yes", "key_type": "public", "time_to_live": 1.5}],
        "invites": [[{"id": 20}], []],
        "trusted": {"fully_trusted_by": 2, "partially_trusts": 18446744073709551615},
        "mutual_contacts": [{"id": 21, "first_name": "Bo"}],
        "verification_links": [{"id": 1, "site_type": "linkedin", "profile_url": "u"}]
    })");
    EXPECT_EQ(user.Id, 12);
    EXPECT_TRUE(user.CrvUser);
    EXPECT_EQ(user.Avatar.Small, 0);  // wrong type: zero, siblings still filled
    EXPECT_EQ(user.Avatar.Default, "d");
    EXPECT_EQ(user.Avatar.Original, "o");
    EXPECT_EQ(user.FirstName, "Ann");
    EXPECT_EQ(user.LastName, "");
    // The number 5 is not turned into the text "5"; a wrong type reads the same as the null
    // last_name above.
    EXPECT_EQ(user.CompanyName, "");
    ASSERT_EQ(user.Emails.size(), 1u);
    EXPECT_TRUE(user.Emails[0].Primary);
    // The junk string still takes a slot, so the size is 2 and positions match the answer. ASSERT
    // stops the test here, before the indexing below could run past the end.
    ASSERT_EQ(user.Emails[0].Email_servers.size(), 2u);
    EXPECT_EQ(user.Emails[0].Email_servers[0].Port, 993);
    EXPECT_EQ(user.Emails[0].Email_servers[0].ServerType, "IMAP");
    EXPECT_EQ(user.Emails[0].Email_servers[1].Id, 0);  // an entry of the wrong type is a zero entry
    ASSERT_EQ(user.PgpKeys.size(), 1u);
    // The string "yes" is not a JSON boolean and does not count as true.
    EXPECT_FALSE(user.PgpKeys[0].Active);
    EXPECT_EQ(user.PgpKeys[0].KeyType, "public");
    // 1.5 becomes 0 rather than being cut to 1.
    EXPECT_EQ(user.PgpKeys[0].TimeToLive, 0);
    // Invites is a list of lists, and the empty inner list is kept. Only Invites[0] may be indexed
    // further.
    ASSERT_EQ(user.Invites.size(), 2u);
    EXPECT_EQ(user.Invites[0][0].Id, 20);
    EXPECT_EQ(user.Trusted.FullyTrustedBy, 2);
    EXPECT_EQ(user.Trusted.PartiallyTrusts, 0);  // does not fit 64 bits
    EXPECT_EQ(user.MutualContacts.at(0).FirstName, "Bo");
    EXPECT_EQ(user.VerificationLinks.at(0).SiteType, "linkedin");
}

TEST(CloudRecords, BodiesThatAreNotJsonGiveZeroRecords) {
    auto error = Decode<crv_api_error::CommonError>("<html><body>502 Bad Gateway</body></html>");
    EXPECT_EQ(error, (crv_api_error::CommonError{"", ""}));
    EXPECT_EQ(Decode<crv_api_error::CommonError>(R"({"error":"invalid_grant","error_description":"no"})"),
              (crv_api_error::CommonError{"invalid_grant", "no"}));
    EXPECT_EQ(Decode<crv_api_response::AccessToken>("").AccessToken, "");
    // The id of 5 stands before the cut, yet is not salvaged: the closing brace is missing, so the
    // whole body fails to parse.
    EXPECT_EQ(Decode<crv_api_model::PgpKey>(R"({"id": 5, "content": "x")").Id, 0);  // truncated
    EXPECT_TRUE(Decode<std::vector<crv_api_model::PgpKey>>("not json").empty());
    // A lone object where a list is expected is not wrapped into a list of one.
    EXPECT_TRUE(Decode<std::vector<crv_api_model::PgpKey>>(R"({"id": 1})").empty());
    auto token = Decode<crv_api_response::AccessToken>(
        R"({"access_token":"a","token_type":"Bearer","expires_in":7200,"refresh_token":"r","created_at":1700000000})");
    EXPECT_EQ(token.ExpiresIn, 7200);
    EXPECT_EQ(token.CreatedAt, 1700000000);
    EXPECT_EQ(token.RefreshToken, "r");
}

}  // namespace
