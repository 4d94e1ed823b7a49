#include "lib/oauth2utils/pending.hpp"

#include <gtest/gtest.h>

#include "framework/clock.hpp"

namespace {

using oauth2utils::PendingGrants;

class Pending : public ::testing::Test {
protected:
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(1700000000);
    framework::ScopedClock scoped_{clock_};
};

TEST_F(Pending, HandedOutOnceAndOnlyWhileFresh) {
    PendingGrants grants(std::chrono::seconds(60), 10);
    grants.Remember("a", "google");
    grants.Remember("b", "microsoft");
    EXPECT_EQ(grants.Take("a"), "google");
    EXPECT_EQ(grants.Take("a"), std::nullopt) << "a second use";
    EXPECT_EQ(grants.Take("never"), std::nullopt);
    clock_->Advance(std::chrono::seconds(59));
    grants.Remember("c", "linkedin");
    clock_->Advance(std::chrono::seconds(1));
    EXPECT_EQ(grants.Take("b"), std::nullopt) << "expired at its 60th second";
    EXPECT_EQ(grants.Take("c"), "linkedin");
    EXPECT_EQ(grants.Size(), 0u);
}

TEST_F(Pending, FullStoreDropsExpiredThenOldest) {
    PendingGrants grants(std::chrono::seconds(60), 3);
    grants.Remember("old", "1");
    clock_->Advance(std::chrono::seconds(61));
    grants.Remember("x", "2");
    grants.Remember("y", "3");
    grants.Remember("z", "4");  // full: "old" has expired and goes
    EXPECT_EQ(grants.Size(), 3u);
    grants.Remember("w", "5");  // full, nothing expired: the oldest ("x") goes
    EXPECT_EQ(grants.Size(), 3u);
    EXPECT_EQ(grants.Take("x"), std::nullopt);
    EXPECT_EQ(grants.Take("y"), "3");
    EXPECT_EQ(grants.Take("w"), "5");
}

}  // namespace
