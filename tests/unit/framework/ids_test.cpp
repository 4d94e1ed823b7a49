/*
 * Checks the ids made as 20-character text and the 64-bit worker ids. Where exact values matter, a
 * generator gets its clock from a lambda and a start value or machine number from the test, so the
 * fields can be predicted. Ids must sort in the order they were made, even when the counter wraps
 * or the clock stands still. The thread tests gather ids per thread and compare them once the
 * threads are joined.
 */
#include "framework/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint Unix(int64_t seconds, int64_t millis = 0) {
    return TimePoint(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

TEST(UniqueId, EncodingIsLowerCaseBase32Hex) {
    struct Case {
        const char* name;
        std::array<uint8_t, 12> bytes;
        const char* text;
    };
    // Twelve bytes are 96 bits and twenty characters carry 100, so four zero bits fill the end:
    // with all ones the last character is 10000 in binary, 16, which is 'g'.
    const Case cases[] = {
        {"zero", {}, "00000000000000000000"},
        {"all ones", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "vvvvvvvvvvvvvvvvvvvg"},
        {"mixed", {0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9}, "9m4e2mr0ui3e8a215n4g"},
    };
    for (const auto& c : cases) EXPECT_EQ(framework::EncodeUniqueId(c.bytes), c.text) << c.name;
}

TEST(UniqueId, OrderedByTimeAcrossCounterWrapAndClockGoingBack) {
    TimePoint now = Unix(1'800'000'000);
    // Next adds one before it uses the counter, so a start of 0xFFFFFE makes the second id wrap
    // already.
    framework::UniqueIdGenerator ids([&] { return now; }, 0xFFFFFE);
    std::vector<std::string> got;
    got.push_back(ids.Next());  // counter 0xFFFFFF
    got.push_back(ids.Next());  // counter wraps to 0 within the second
    now = Unix(1'799'999'990);  // clock goes back
    got.push_back(ids.Next());
    now = Unix(1'800'000'100);
    got.push_back(ids.Next());
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]) << i;
    // The first four bytes are the time: a later second sorts after whatever
    // the counter of the earlier one was.
    framework::UniqueIdGenerator early([] { return Unix(1'800'000'000); }, 0xFFFFF0);
    framework::UniqueIdGenerator late([] { return Unix(1'800'000'001); }, 0);
    EXPECT_LT(early.Next(), late.Next());
    EXPECT_EQ(framework::NewUniqueId().size(), 20u);
}

TEST(UniqueId, UniqueAndIncreasingAcrossThreads) {
    framework::UniqueIdGenerator ids;
    constexpr int kThreads = 8, kEach = 5000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread appends to its own list and the outer vector keeps its size, so only the
            // generator is shared.
            for (int i = 0; i < kEach; ++i) made[t].push_back(ids.Next());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : made) {
        // is_sorted lets equal neighbours pass; a duplicate shows in the size of the set below.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        for (const auto& id : list) {
            EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
            all.insert(id);
        }
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(WorkerId, LayoutTimeSequenceMachine) {
    TimePoint now = Unix(framework::WorkerIdGenerator::kEpochSeconds + 100, 250);
    framework::WorkerIdGenerator ids([&] { return now; }, 0xABCD);
    auto first = ids.NextId();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first >> 24, 10025u);  // 100.25 s in 10 ms units
    EXPECT_EQ((*first >> 16) & 0xFF, 0u);
    EXPECT_EQ(*first & 0xFFFF, 0xABCDu);
    // A frozen clock: 1000 ids, each greater than the one before, borrowing
    // later units once the 256 sequence numbers of a unit are used.
    uint64_t previous = *first;
    for (int i = 0; i < 1000; ++i) {
        auto next = ids.NextId();
        ASSERT_TRUE(next.has_value());
        ASSERT_GT(*next, previous);
        previous = *next;
    }
    // 1001 ids were made, so the last has index 1000 = 3 * 256 + 232, three units after the first.
    EXPECT_EQ(previous >> 24, 10025u + 3);
}

TEST(WorkerId, FailsOutsideTheTimeRange) {
    // 39 bits of 10 ms units end at 5497558138.88 s. The division drops the .88, so the test adds
    // a second to get past the limit.
    constexpr int64_t kLimitSeconds = (int64_t{1} << 39) / 100;
    framework::WorkerIdGenerator late(
        [] { return Unix(framework::WorkerIdGenerator::kEpochSeconds + kLimitSeconds + 1); });
    auto id = late.NextId();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text, "over the time limit");
    framework::WorkerIdGenerator early([] { return Unix(0); });
    EXPECT_FALSE(early.NextId().has_value());
}

TEST(WorkerId, UniqueAndIncreasingAcrossThreads) {
    framework::WorkerIdGenerator ids;
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::vector<uint64_t>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // At 256 ids a unit, 16000 ids need 63 units of 10 ms; faster threads make the
            // generator borrow later ones.
            for (int i = 0; i < kEach; ++i) made[t].push_back(ids.NextId().value());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint64_t> all;
    for (const auto& list : made) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
