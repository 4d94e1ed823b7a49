/*
 * Checks the cron parser on fixed dates and the scheduler on a clock moved by hand. Expressions go
 * through Parse, and Next then gives the following due time. The Scheduler reads its time from a
 * DrivenClock, so after each advance the tests wake it explicitly before they look at the counters
 * its jobs raise. No test has to wait for real seconds to pass.
 */
#include "framework/cron.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "test_support.hpp"

namespace {

using framework::cron::TimePoint;
using namespace std::chrono_literals;

// Times are local wall-clock times: the scheduler works in local time.
using testing_support::LocalTime;
using testing_support::WaitFor;

TEST(Cron, NextTimeOfExpressionsWithSecondsFirst) {
    struct Case {
        const char* name;
        const char* expression;
        // The search is strictly later than this time: the daily 01:00:00 job asked at exactly
        // 01:00:00 gives the next day.
        TimePoint after;
        TimePoint next;
    };
    // Dates in January avoid daylight-saving changes in any zone.
    const Case cases[] = {
        {"every second", "* * * * * *", LocalTime(2024, 1, 10, 12, 0, 0), LocalTime(2024, 1, 10, 12, 0, 1)},
        {"second 0 of every 15th minute", "0 */15 * * * *", LocalTime(2024, 1, 10, 12, 0, 0),
         LocalTime(2024, 1, 10, 12, 15, 0)},
        {"15-minute expression from mid-interval", "0 */15 * * * *", LocalTime(2024, 1, 10, 12, 31, 7),
         LocalTime(2024, 1, 10, 12, 45, 0)},
        {"interval 7 wraps to minute 0", "0 */7 * * * *", LocalTime(2024, 1, 10, 12, 56, 0),
         LocalTime(2024, 1, 10, 13, 0, 0)},
        {"step of 60 names only minute 0", "0 */60 * * * *", LocalTime(2024, 1, 10, 12, 0, 0),
         LocalTime(2024, 1, 10, 13, 0, 0)},
        {"step of 59 names minutes 0 and 59", "0 */59 * * * *", LocalTime(2024, 1, 10, 12, 0, 0),
         LocalTime(2024, 1, 10, 12, 59, 0)},
        {"step of 61 names only minute 0", "0 */61 * * * *", LocalTime(2024, 1, 10, 12, 0, 0),
         LocalTime(2024, 1, 10, 13, 0, 0)},
        {"step of 2^31", "0 */2147483648 * * * *", LocalTime(2024, 1, 10, 12, 0, 0), LocalTime(2024, 1, 10, 13, 0, 0)},
        {"step of 2^32 + 1", "0 */4294967297 * * * *", LocalTime(2024, 1, 10, 12, 0, 0),
         LocalTime(2024, 1, 10, 13, 0, 0)},
        {"step of 3000000000", "0 */3000000000 * * * *", LocalTime(2024, 1, 10, 12, 30, 0),
         LocalTime(2024, 1, 10, 13, 0, 0)},
        {"step at the end of 64 bits", "0 */9223372036854775807 * * * *", LocalTime(2024, 1, 10, 12, 0, 0),
         LocalTime(2024, 1, 10, 13, 0, 0)},
        {"step past 64 bits", "0 */99999999999999999999999 * * * *", LocalTime(2024, 1, 10, 12, 0, 0),
         LocalTime(2024, 1, 10, 13, 0, 0)},
        {"the largest 32-bit step from a value names the value only", "5/2147483647 0 0 * * *",
         LocalTime(2024, 1, 10, 0, 0, 0), LocalTime(2024, 1, 10, 0, 0, 5)},
        {"... and no value before it", "5/2147483647 0 0 * * *", LocalTime(2024, 1, 10, 0, 0, 5),
         LocalTime(2024, 1, 11, 0, 0, 5)},
        {"daily at 01:00:00", "0 0 1 * * *", LocalTime(2024, 1, 10, 1, 0, 0), LocalTime(2024, 1, 11, 1, 0, 0)},
        {"daily, before the hour", "0 0 1 * * *", LocalTime(2024, 1, 10, 0, 59, 59), LocalTime(2024, 1, 10, 1, 0, 0)},
        {"list and range", "5,10-12 0 0 * * *", LocalTime(2024, 1, 10, 0, 0, 5), LocalTime(2024, 1, 10, 0, 0, 10)},
        {"range with step", "0 10-40/10 * * * *", LocalTime(2024, 1, 10, 12, 20, 0), LocalTime(2024, 1, 10, 12, 30, 0)},
        {"value with step runs to the end", "30/15 0 0 * * *", LocalTime(2024, 1, 10, 0, 0, 31),
         LocalTime(2024, 1, 10, 0, 0, 45)},
        {"month and day of month", "0 0 0 1 mar *", LocalTime(2024, 1, 10, 0, 0, 0), LocalTime(2024, 3, 1, 0, 0, 0)},
        {"day of week by name (2024-01-10 is a Wednesday)", "0 0 0 * * fri", LocalTime(2024, 1, 10, 0, 0, 0),
         LocalTime(2024, 1, 12, 0, 0, 0)},
        {"Sunday as 7", "0 0 0 * * 7", LocalTime(2024, 1, 10, 0, 0, 0), LocalTime(2024, 1, 14, 0, 0, 0)},
        {"both day fields restricted: either matches", "0 0 0 20 * mon", LocalTime(2024, 1, 10, 0, 0, 0),
         LocalTime(2024, 1, 15, 0, 0, 0)},
        {"February 29", "0 0 0 29 2 *", LocalTime(2025, 1, 1, 0, 0, 0), LocalTime(2028, 2, 29, 0, 0, 0)},
        {"fraction of a second is still this second", "* * * * * *", LocalTime(2024, 1, 10, 12, 0, 0) + 400ms,
         LocalTime(2024, 1, 10, 12, 0, 1)},
    };
    for (const auto& c : cases) {
        auto s = framework::cron::Parse(c.expression);
        ASSERT_TRUE(s) << c.name << ": " << s.error().text;
        auto next = s->Next(c.after);
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(*next, c.next) << c.name;
    }
    // Each field is valid by itself, so parsing succeeds. Next must then give up with an empty
    // result and not search forever, while still looking far enough to find February 29, 2028 from
    // the start of 2025.
    auto never = framework::cron::Parse("0 0 0 31 2 *");
    ASSERT_TRUE(never);
    EXPECT_FALSE(never->Next(LocalTime(2024, 1, 10, 0, 0, 0))) << "February 31";
}

TEST(Cron, InvalidExpressionsAreRejected) {
    // Covers a wrong number of fields, values out of range, backward ranges, empty list items, and
    // steps that are zero, signed, missing or not a number. The last one shows that digits are
    // checked to the end even when the number is already too large to hold, since without the "x"
    // such a step is valid.
    for (const char* expression :
         {"", "* * * * *", "* * * * * * *", "60 * * * * *", "* * 24 * * *", "* * * 0 * *", "* * * * 13 *",
          "*/0 * * * * *", "5-1 * * * * *", "a * * * * *", "1,,2 * * * * *", "*/x * * * * *", "*/ * * * * *",
          "*/00 * * * * *", "*/-1 * * * * *", "*/+5 * * * * *", "*/99999999999999999999x * * * * *"}) {
        EXPECT_FALSE(framework::cron::Parse(expression)) << '"' << expression << '"';
    }
}

// A clock the test moves by hand.
struct DrivenClock {
    // Guards now, since the scheduler may call Get while the test is in Advance.
    std::mutex mutex;
    TimePoint now = LocalTime(2024, 1, 10, 12, 0, 0);
    TimePoint Get() {
        std::lock_guard lock(mutex);
        return now;
    }
    void Advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex);
        now += by;
    }
};

TEST(Cron, JobsAddedReplacedAndRemovedWhileRunning) {
    DrivenClock clock;
    // The scheduler keeps a reference to the clock, so the clock is declared first and outlives
    // it.
    framework::cron::Scheduler scheduler([&] { return clock.Get(); });
    std::atomic<int> a{0}, b{0}, replaced{0};
    ASSERT_TRUE(scheduler.Add("A", "* * * * * *", [&] { ++a; }));
    // A refused expression leaves the job already held under that name in place; the old body
    // still runs below.
    EXPECT_FALSE(scheduler.Add("A", "not an expression", [&] {}));
    EXPECT_TRUE(scheduler.Has("A"));
    // Moves the clock, then waits until the scheduler has looked at it and
    // every run it started is done: the counts are then exact.
    auto step = [&](std::chrono::seconds by) {
        clock.Advance(by);
        scheduler.WakeAndWait();
        scheduler.WaitIdle();
    };

    // Nothing fires while stopped.
    step(5s);
    EXPECT_EQ(a, 0);

    // The clock stands at 12:00:05, and due times are counted from here.
    scheduler.Start();
    scheduler.Start();  // a second start does nothing
    EXPECT_TRUE(scheduler.Running());
    step(1s);
    EXPECT_EQ(a, 1) << "the times before the start are not made up";

    // Added while running: counts from now.
    ASSERT_TRUE(scheduler.Add("B", "*/2 * * * * *", [&] { ++b; }));
    EXPECT_EQ(scheduler.Names(), (std::vector<std::string>{"A", "B"}));
    // B was added at 12:00:06, itself an even second, but the next due time is strictly later, so
    // B waits for 12:00:08.
    step(1s);  // 12:00:07: A only
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 0);
    step(1s);  // 12:00:08: both
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 1);

    // Replaced by name: the old body no longer runs.
    ASSERT_TRUE(scheduler.Add("A", "* * * * * *", [&] { ++replaced; }));
    scheduler.Remove("B");
    // Removing a name that is not there has no effect.
    scheduler.Remove("missing");
    step(2s);
    // The clock jumped from 12:00:08 to 12:00:10 over two due times, yet the job runs once: missed
    // times are not made up one by one.
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(scheduler.Names(), (std::vector<std::string>{"A"}));

    // Stopped: nothing fires; started again: next time counted from the restart.
    scheduler.Stop();
    scheduler.Stop();
    EXPECT_FALSE(scheduler.Running());
    step(10s);
    EXPECT_EQ(replaced, 1);
    scheduler.Start();
    // Makes the scheduler look at the unmoved clock, so a run wrongly owed for the ten stopped
    // seconds would show up here.
    step(0s);
    EXPECT_EQ(replaced, 1) << "a restart does not fire the times missed while stopped";
    step(1s);
    EXPECT_EQ(replaced, 2);
}

TEST(Cron, EachDueJobRunsOnItsOwnThread) {
    DrivenClock clock;
    framework::cron::Scheduler scheduler([&] { return clock.Get(); });
    std::mutex gate;
    std::unique_lock hold(gate);  // the slow job blocks until released
    std::atomic<int> slowStarted{0}, fast{0};
    ASSERT_TRUE(scheduler.Add("slow", "* * * * * *", [&] {
        // Counted before the lock is taken, so the test can see that the job has started while it
        // is still blocked.
        ++slowStarted;
        std::lock_guard wait(gate);
    }));
    ASSERT_TRUE(scheduler.Add("fast", "* * * * * *", [&] { ++fast; }));
    scheduler.Start();
    clock.Advance(1s);
    // Plain Wake, because WaitIdle would wait for the slow job, which cannot end while this thread
    // holds the gate.
    scheduler.Wake();
    ASSERT_TRUE(WaitFor([&] { return slowStarted == 1 && fast == 1; }));
    clock.Advance(1s);
    scheduler.Wake();
    ASSERT_TRUE(WaitFor([&] { return fast == 2; })) << "a blocked job must not hold up the others";
    // Must come before WaitIdle, or the blocked runs would never finish.
    hold.unlock();
    scheduler.Stop();
    scheduler.WaitIdle();
    // The second due time started slow again while its first run was still blocked, so runs of one
    // job can overlap.
    EXPECT_EQ(slowStarted, 2);
}

}  // namespace
