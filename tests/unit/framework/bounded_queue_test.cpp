// TakeUntil: an item that is there comes at once, also past the deadline;
// none at the deadline; none at once for a closed, drained queue.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "framework/bounded_queue.hpp"

namespace {

using Clock = std::chrono::steady_clock;

TEST(BoundedQueueTest, TakeUntilGivesWhatIsThereAndNoneAtTheDeadlineOrAfterClose) {
    framework::BoundedQueue<int> queue(2);
    ASSERT_TRUE(queue.Put(1));
    EXPECT_EQ(queue.TakeUntil(Clock::now() - std::chrono::seconds(1)), 1);
    EXPECT_EQ(queue.TakeUntil(Clock::now()), std::nullopt);

    // A value put while TakeUntil waits wakes it before a far deadline.
    std::thread producer([&] { queue.Put(2); });
    EXPECT_EQ(queue.TakeUntil(Clock::now() + std::chrono::hours(1)), 2);
    producer.join();

    ASSERT_TRUE(queue.Put(3));
    queue.Close();
    EXPECT_EQ(queue.TakeUntil(Clock::now() + std::chrono::hours(1)), 3);
    EXPECT_EQ(queue.TakeUntil(Clock::now() + std::chrono::hours(1)), std::nullopt);
}

}  // namespace
