// The bound that the server's signed-in and anonymous requests share: the
// anonymous ones never hold more than their share, room goes to the user's
// requests first, each line is served in order, and every wait ends exactly
// once (granted, past its deadline, cancelled or closed).
#include "framework/http_bounds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using framework::Admission;
using framework::SharedBound;
using Outcome = SharedBound::Outcome;

constexpr Admission kUser = Admission::SignedIn;
constexpr Admission kAnon = Admission::Anonymous;

// A bound whose waits write how they ended ("name+" granted, "name-" not).
class Bound {
public:
    Bound(size_t total, size_t share) : bound(total, share) {}
    Outcome Take(const std::string& name, Admission who, size_t amount, int64_t deadline = 1000) {
        return bound.Take(
            who, amount, deadline, [this, name](bool taken) { ended.push_back(name + (taken ? "+" : "-")); },
            &lastWait);
    }
    // What ended since the last call.
    std::vector<std::string> Ended() {
        auto out = std::move(ended);
        ended.clear();
        return out;
    }
    SharedBound bound;
    std::atomic<uint64_t> lastWait{0};
    std::vector<std::string> ended;
};

using Names = std::vector<std::string>;

TEST(SharedBound, AmountsAKindCanNeverHoldAreRefusedAtOnce) {
    struct Case {
        const char* name;
        Admission who;
        size_t amount;
        Outcome outcome;
    } cases[] = {
        {"anonymous within its share", kAnon, 3, Outcome::Taken},
        {"anonymous beyond its share", kAnon, 4, Outcome::Never},
        {"signed-in beyond the anonymous share", kUser, 8, Outcome::Taken},
        {"signed-in beyond the whole", kUser, 11, Outcome::Never},
        {"a refused request counts as anonymous", Admission::Refused, 4, Outcome::Never},
    };
    for (const auto& c : cases) {
        Bound b(10, 3);
        EXPECT_EQ(b.Take("x", c.who, c.amount), c.outcome) << c.name;
        EXPECT_TRUE(b.Ended().empty()) << c.name;
    }
}

TEST(SharedBound, AnonymousRequestsKeepToTheirShareAndTheUserGetsTheRest) {
    Bound b(4, 1);
    EXPECT_EQ(b.Take("a1", kAnon, 1), Outcome::Taken);
    EXPECT_EQ(b.Take("a2", kAnon, 1), Outcome::Waiting);
    EXPECT_EQ(b.Take("a3", kAnon, 1), Outcome::Waiting);
    // However many anonymous ones wait, the user's take what is left.
    for (const char* u : {"u1", "u2", "u3"}) EXPECT_EQ(b.Take(u, kUser, 1), Outcome::Taken) << u;
    EXPECT_EQ(b.bound.Held(kAnon), 1u);
    EXPECT_EQ(b.bound.Held(kUser), 3u);
    EXPECT_EQ(b.Take("u4", kUser, 1), Outcome::Waiting);
    EXPECT_EQ(b.bound.Waiting(), 3u);

    // Room an anonymous request gives back goes to the user first.
    b.bound.Give(kAnon, 1);
    EXPECT_EQ(b.Ended(), Names({"u4+"}));
    // Then, the user's line empty, to the anonymous line in order, one at a
    // time as its share allows.
    b.bound.Give(kUser, 1);
    EXPECT_EQ(b.Ended(), Names({"a2+"}));
    b.bound.Give(kUser, 1);
    EXPECT_TRUE(b.Ended().empty());
    b.bound.Give(kAnon, 1);
    EXPECT_EQ(b.Ended(), Names({"a3+"}));
    EXPECT_EQ(b.bound.Held(kAnon), 1u);
}

TEST(SharedBound, NobodyPassesThoseWaitingBeforeIt) {
    Bound b(10, 10);
    ASSERT_EQ(b.Take("first", kUser, 6), Outcome::Taken);
    // A large one waits; a small one behind it that would fit waits too.
    EXPECT_EQ(b.Take("large", kUser, 8), Outcome::Waiting);
    EXPECT_EQ(b.Take("small", kUser, 1), Outcome::Waiting);
    // An anonymous one waits while the user's line waits.
    EXPECT_EQ(b.Take("anon", kAnon, 1), Outcome::Waiting);
    b.bound.Give(kUser, 6);
    EXPECT_EQ(b.Ended(), Names({"large+", "small+", "anon+"}));
}

TEST(SharedBound, EveryWaitEndsOnceByDeadlineCancelOrClose) {
    Bound b(2, 2);
    ASSERT_EQ(b.Take("held", kUser, 2), Outcome::Taken);
    ASSERT_EQ(b.Take("early", kUser, 1, 100), Outcome::Waiting);
    ASSERT_EQ(b.Take("late", kUser, 1, 300), Outcome::Waiting);
    ASSERT_EQ(b.Take("cancelled", kAnon, 1, 300), Outcome::Waiting);
    const uint64_t cancelled = b.lastWait;
    ASSERT_EQ(b.Take("closed", kAnon, 1, 300), Outcome::Waiting);

    b.bound.Expire(99);
    EXPECT_TRUE(b.Ended().empty());
    b.bound.Expire(100);
    EXPECT_EQ(b.Ended(), Names({"early-"}));
    EXPECT_TRUE(b.bound.Cancel(cancelled));
    EXPECT_FALSE(b.bound.Cancel(cancelled));
    EXPECT_EQ(b.Ended(), Names({"cancelled-"}));
    b.bound.Close();
    EXPECT_EQ(b.Ended(), Names({"late-", "closed-"}));
    // Nothing ends twice, and a closed bound takes nothing more.
    b.bound.Give(kUser, 2);
    b.bound.Expire(1000);
    EXPECT_TRUE(b.Ended().empty());
    EXPECT_EQ(b.Take("after", kUser, 1), Outcome::Never);
    EXPECT_FALSE(b.bound.TryTake(kUser, 1));
}

TEST(SharedBound, AFrontThatExpiresNoLongerHoldsUpItsLine) {
    Bound b(4, 4);
    ASSERT_EQ(b.Take("held", kUser, 3), Outcome::Taken);
    ASSERT_EQ(b.Take("large", kUser, 4, 100), Outcome::Waiting);
    ASSERT_EQ(b.Take("small", kUser, 1, 500), Outcome::Waiting);
    b.bound.Expire(100);
    EXPECT_EQ(b.Ended(), Names({"large-", "small+"}));
}

TEST(SharedBound, TryTakeNeitherWaitsNorPassesTheShare) {
    SharedBound bound(10, 4);
    EXPECT_TRUE(bound.TryTake(kAnon, 4));
    EXPECT_FALSE(bound.TryTake(kAnon, 1));
    EXPECT_TRUE(bound.TryTake(kUser, 6));
    EXPECT_FALSE(bound.TryTake(kUser, 1));
    bound.Give(kAnon, 4);
    EXPECT_TRUE(bound.TryTake(kUser, 4));
    EXPECT_EQ(bound.Held(kUser), 10u);
    EXPECT_EQ(bound.Waiting(), 0u);
}

TEST(SharedBound, ACallbackMayUseTheBoundAgain) {
    SharedBound bound(1, 1);
    std::vector<std::string> ended;
    ASSERT_EQ(bound.Take(kUser, 1, 100, nullptr), Outcome::Taken);
    // Granted, the first gives its room back at once: the second gets it.
    ASSERT_EQ(bound.Take(kUser, 1, 100,
                         [&](bool taken) {
                             ended.push_back(taken ? "first+" : "first-");
                             bound.Give(kUser, 1);
                         }),
              Outcome::Waiting);
    ASSERT_EQ(bound.Take(kUser, 1, 100, [&](bool taken) { ended.push_back(taken ? "second+" : "second-"); }),
              Outcome::Waiting);
    bound.Give(kUser, 1);
    EXPECT_EQ(ended, Names({"first+", "second+"}));
    EXPECT_EQ(bound.Held(kUser), 1u);
}

}  // namespace
