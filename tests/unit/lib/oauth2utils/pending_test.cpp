/*
 * Pins the one-use and expiry rules of the pending-grant store against a fake clock. Every
 * Remember and Take gets its time from Now(), so an entry ages only when a test advances the
 * clock. The tests then look at what Take hands back and at how many entries Size still counts.
 */
#include "lib/oauth2utils/pending.hpp"

#include <gtest/gtest.h>

#include "framework/clock.hpp"

namespace {

using oauth2utils::PendingGrants;

class Pending : public ::testing::Test {
protected:
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(1700000000);
    int64_t Now() const { return clock_->NowUnix(); }
};

TEST_F(Pending, HandedOutOnceAndOnlyWhileFresh) {
    PendingGrants grants(std::chrono::seconds(60), 10);
    grants.Remember("a", "google", Now());
    grants.Remember("b", "microsoft", Now());
    EXPECT_EQ(grants.Take("a", Now()), "google");
    EXPECT_EQ(grants.Take("a", Now()), std::nullopt) << "a second use";
    EXPECT_EQ(grants.Take("never", Now()), std::nullopt);
    clock_->Advance(std::chrono::seconds(59));
    // Stored at second 59, "c" is 1 second old when "b" reaches 60, so the next step separates the
    // two.
    grants.Remember("c", "linkedin", Now());
    clock_->Advance(std::chrono::seconds(1));
    EXPECT_EQ(grants.Take("b", Now()), std::nullopt) << "expired at its 60th second";
    EXPECT_EQ(grants.Take("c", Now()), "linkedin");
    // The expired "b" has to be gone from the store too, not merely refused.
    EXPECT_EQ(grants.Size(), 0u);
}

TEST_F(Pending, FullStoreDropsExpiredThenOldest) {
    PendingGrants grants(std::chrono::seconds(60), 3);
    grants.Remember("old", "1", Now());
    clock_->Advance(std::chrono::seconds(61));
    grants.Remember("x", "2", Now());
    grants.Remember("y", "3", Now());
    grants.Remember("z", "4", Now());  // full: "old" has expired and goes
    EXPECT_EQ(grants.Size(), 3u);
    grants.Remember("w", "5", Now());  // full, nothing expired: the oldest ("x") goes
    EXPECT_EQ(grants.Size(), 3u);
    EXPECT_EQ(grants.Take("x", Now()), std::nullopt);
    EXPECT_EQ(grants.Take("y", Now()), "3");
    EXPECT_EQ(grants.Take("w", Now()), "5");
}

}  // namespace
