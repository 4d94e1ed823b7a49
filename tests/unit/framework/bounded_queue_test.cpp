// TakeUntil: an item that is there comes at once, also past the deadline;
// none at the deadline; none at once for a closed, drained queue. TryTake
// never waits, and a consumer of several queues learns of every put through
// the queues' put notices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/bounded_queue.hpp"
#include "test_support.hpp"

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

TEST(BoundedQueueTest, TryTakeNeverWaitsAndMakesRoomForAWaitingPut) {
    framework::BoundedQueue<int> queue(1);
    EXPECT_EQ(queue.TryTake(), std::nullopt);
    ASSERT_TRUE(queue.Put(1));
    std::atomic<int> putResult{-1};
    std::thread putter([&] { putResult = queue.Put(2) ? 1 : 0; });
    ASSERT_TRUE(testing_support::WaitFor([&] { return queue.WaitingPuts() == 1; }));
    EXPECT_EQ(queue.TryTake(), 1);
    putter.join();
    EXPECT_EQ(putResult, 1);
    EXPECT_EQ(queue.TryTake(), 2);
    queue.Close();
    EXPECT_EQ(queue.TryTake(), std::nullopt);
}

// One consumer waits on a condition of its own for two queues, as the push
// hub does for its four: every put wakes it, whichever queue it went to, and
// the notice runs with the queue's lock released (it looks at the queue).
TEST(BoundedQueueTest, PutNoticesLetOneConsumerServeSeveralQueues) {
    std::mutex mutex;
    std::condition_variable ready;
    int notices = 0;
    std::unique_ptr<framework::BoundedQueue<std::string>> names;
    std::unique_ptr<framework::BoundedQueue<int>> numbers;
    auto notice = [&] {
        // With a queue's lock still held these would never return.
        (void)names->Size();
        (void)numbers->Size();
        std::lock_guard lock(mutex);
        ++notices;
        ready.notify_one();
    };
    names = std::make_unique<framework::BoundedQueue<std::string>>(2, notice);
    numbers = std::make_unique<framework::BoundedQueue<int>>(2, notice);

    std::vector<std::string> taken;
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return names->Size() > 0 || numbers->Size() > 0; });
            if (auto name = names->TryTake()) {
                if (*name == "end") return;
                taken.push_back(*name);
            } else if (auto number = numbers->TryTake()) {
                taken.push_back(std::to_string(*number));
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        if (i % 3 == 0) ASSERT_TRUE(names->Put("n" + std::to_string(i)));
        else ASSERT_TRUE(numbers->Put(i));
    }
    ASSERT_TRUE(testing_support::WaitFor([&] {
        std::lock_guard lock(mutex);
        return taken.size() == 20;
    }));
    ASSERT_TRUE(names->Put("end"));
    consumer.join();
    EXPECT_EQ(notices, 21);

    // A refused put sends no notice.
    numbers->Close();
    EXPECT_FALSE(numbers->Put(99));
    EXPECT_EQ(notices, 21);
}

}  // namespace
