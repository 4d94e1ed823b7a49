// The engine's lifetime: a stop reaches the background tasks and the
// long-lived threads through the engine's stop token, and returns once every
// one of them has ended.
#include "models/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

TEST(Engine, StopEndsTasksAndThreadsThatWaitOnItsClock) {
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    models::Engine engine({.clock = clock});
    std::atomic<int> ended{0};
    std::atomic<bool> delayedRan{false};
    ASSERT_TRUE(engine.Threads().Spawn([&](std::stop_token) {
        // A loop that pauses on the engine's clock between rounds.
        while (engine.Sleep(1h)) {
        }
        ++ended;
    }));
    ASSERT_TRUE(engine.Workers().Run([&] {
        engine.Sleep(24h);
        ++ended;
    }));
    ASSERT_TRUE(engine.Workers().RunAfter(5s, [&] { delayedRan = true; }));
    // The loop, the task and the pool's timer for the delayed task all wait
    // on the clock before the stop.
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() >= 3; }));

    engine.Stop();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_FALSE(delayedRan.load());
    EXPECT_TRUE(engine.Stopping());
    EXPECT_FALSE(engine.Workers().Run([] {}));
    EXPECT_FALSE(engine.Threads().Spawn([](std::stop_token) {}));
}

}  // namespace
