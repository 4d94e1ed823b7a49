/*
 * Checks that a user's stored social media rows can be brought in line with a list of cloud sites,
 * and that the plain store functions report listings and missing rows as expected. The sync test
 * makes three passes over one table, each starting from what the previous one left: a mixed list,
 * the same list again, then an empty one. Comparing row ids between passes tells a row rewritten
 * in place from one deleted and inserted anew.
 */
#include "models/store/social_media.hpp"

#include <gtest/gtest.h>

#include "crv_api_sdk/api/models/models.hpp"
#include "models/store_fixture.hpp"

namespace {

using models::SocialMedia;

class SocialMediaTest : public store_test::StoreTest {
protected:
    SocialMedia Add(int64_t owner, int64_t serverId, const std::string& type) {
        // The leading 0 is the id, which the insert replaces; the tests compare against it later.
        SocialMedia s{0, serverId, owner, "https://example.org/" + type, type};
        EXPECT_TRUE(models::AddSocialMedia(s));
        return s;
    }
};

// The cloud client's site record.
using CloudSite = crv_api_model::SocialMediaSite;

TEST_F(SocialMediaTest, SyncDeletesWhatTheListLacksAndUpsertsTheRest) {
    auto kept = Add(7, 1, "linkedin");
    auto dropped = Add(7, 2, "twitter");
    auto othersRow = Add(8, 3, "twitter");
    auto foreign = Add(8, 4, "linkedin");  // a cloud site listed for user 7 but stored under 8

    // For user 7, site 1 is already stored and gets rewritten, 2 is absent and gets deleted, 5 is
    // new and gets inserted. Site 4 is found by its cloud id under user 8 and updated there, so
    // user 7 ends with two rows, not three.
    const std::vector<CloudSite> sites = {
        {1, "linkedin", "https://new/linkedin"},
        {4, "mastodon", "https://new/4"},
        {5, "twitter", "https://new/twitter"},
    };
    models::SyncSocialMedias(7, sites);

    auto rows = models::GetAllSocialMediaByCrvId(7);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Id, kept.Id);  // rewritten in place
    EXPECT_EQ(rows[0].ProfileUrl, "https://new/linkedin");
    EXPECT_EQ(rows[1].ServerId, 5);  // inserted
    EXPECT_FALSE(models::GetSocialMediaById(dropped.Id));
    EXPECT_TRUE(models::GetSocialMediaById(othersRow.Id));  // other users' rows untouched
    auto moved = models::GetSocialMediaByServerId(4);
    EXPECT_EQ(moved->Id, foreign.Id);
    EXPECT_EQ(moved->CrvUserId, 8);  // the upsert keeps the row's owner
    EXPECT_EQ(moved->SiteType, "mastodon");

    // The same list again keeps the same rows and ids.
    models::SyncSocialMedias(7, sites);
    auto again = models::GetAllSocialMediaByCrvId(7);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].Id, rows[0].Id);
    EXPECT_EQ(again[1].Id, rows[1].Id);

    // An empty list removes all of the user's rows.
    models::SyncSocialMedias(7, std::vector<CloudSite>{});
    EXPECT_TRUE(models::GetAllSocialMediaByCrvId(7).empty());
    // What remains is user 8's pair, cloud ids 3 and 4.
    EXPECT_EQ(Count("social_media"), 2);
}

TEST_F(SocialMediaTest, GeneratedSetAndJsonKeys) {
    auto s = Add(7, 9, "linkedin");
    auto listed = models::GetAllSocialMedia({{"SiteType", "linkedin"}, {"CrvUserId", "7"}}, {}, {}, {}, 0, 1);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(store_test::Keys((*listed)[0]),
              (std::vector<std::string>{"Id", "ServerId", "CrvUserId", "ProfileUrl", "SiteType"}));
    // No row has id 999, so the update must report that instead of inserting one.
    SocialMedia missing{999, 1, 1, "", ""};
    EXPECT_EQ(models::UpdateSocialMediaById(missing).error().text, "<QuerySeter> no row found");
    ASSERT_TRUE(models::DeleteSocialMedia(s.Id));
    EXPECT_EQ(models::GetSocialMediaByServerId(9).error().text, "<QuerySeter> no row found");
}

}  // namespace
