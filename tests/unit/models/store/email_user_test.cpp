/*
 * Checks how mail correspondents are stored, one row per exact address when they are added through
 * FirstOrCreateEmailUser. That call returns the existing row if it finds one and inserts
 * otherwise, while AddEmailUser always inserts, which is how the second test gets its duplicate.
 */
#include "models/store/email_user.hpp"

#include <gtest/gtest.h>

#include "models/store_fixture.hpp"

namespace {

using models::EmailUser;

class EmailUserTest : public store_test::StoreTest {};

TEST_F(EmailUserTest, FirstOrCreateKeepsTheFirstDisplayName) {
    auto first = models::FirstOrCreateEmailUser({0, "ann@example.org", "Ann Example"});
    ASSERT_TRUE(first);
    EXPECT_GT(first->Id, 0);

    // Met again without a name, and with another name: the first row, unchanged.
    for (const char* name : {"ann@example.org", "Someone Else"}) {
        auto again = models::FirstOrCreateEmailUser({0, "ann@example.org", name});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->Id, first->Id);
        EXPECT_EQ(again->EmailUserPersonalString, "Ann Example");
    }
    // Addresses are compared exactly: a different case is a new row.
    auto upper = models::FirstOrCreateEmailUser({0, "ANN@example.org", "ANN@example.org"});
    ASSERT_TRUE(upper);
    EXPECT_NE(upper->Id, first->Id);
    // Four calls leave two rows: the first and the upper-case address each created one, and the
    // two repeats found the first.
    EXPECT_EQ(Count("email_user"), 2);

    EXPECT_EQ(models::GetEmailUserByEmail("ann@example.org")->Id, first->Id);
    EXPECT_EQ(models::GetEmailUserByEmail("bob@example.org").error().text, "<QuerySeter> no row found");
}

TEST_F(EmailUserTest, LookupReturnsTheFirstOfTwoRowsOfOneAddress) {
    EmailUser a{0, "dup@example.org", "First"};
    EmailUser b{0, "dup@example.org", "Second"};
    ASSERT_TRUE(models::AddEmailUser(a));
    ASSERT_TRUE(models::AddEmailUser(b));
    // The name "Third" is not stored; the call settles on the earlier of the two rows.
    EXPECT_EQ(models::FirstOrCreateEmailUser({0, "dup@example.org", "Third"})->Id, a.Id);

    a.EmailUserPersonalString = "Renamed";
    ASSERT_TRUE(models::UpdateEmailUserById(a));
    EXPECT_EQ(models::GetEmailUserById(a.Id)->EmailUserPersonalString, "Renamed");
    ASSERT_TRUE(models::DeleteEmailUser(a.Id));
    // With the first row gone, the lookup falls through to the second.
    EXPECT_EQ(models::GetEmailUserByEmail("dup@example.org")->Id, b.Id);
}

}  // namespace
