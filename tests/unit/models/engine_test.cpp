// The engine's lifetime: a stop reaches the background tasks and the
// long-lived threads through the engine's stop token, and returns once every
// one of them has ended; the push hub outlives the stop and ends with the
// engine.
#include "models/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "test_support.hpp"
#include "websocket_service/fake_connection.hpp"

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

// The shutdown stops the hub in a step of its own, after the engine's stop;
// an engine dropped without it stops the hub and joins its thread, which
// closes every client on its way out.
TEST(Engine, TheHubOutlivesStopAndEndsWithTheEngine) {
    auto conn = std::make_shared<testing_support::FakeConnection>();
    {
        models::Engine engine({.clock = std::make_shared<framework::FakeClock>(1'700'000'000)});
        engine.Hub().Start();
        ASSERT_TRUE(engine.Hub().SubscribeWebSocket().Put({"client", conn, 7, "sign-in"}));
        ASSERT_EQ(conn->WaitFrames(1).size(), 1u);  // its join frame

        engine.Stop();
        websocket_service::Event event;
        event.CrvUserId = 7;
        event.Content = "after the stop";
        ASSERT_TRUE(engine.Hub().PublishWebSocketEvent().Put(event));
        EXPECT_EQ(conn->WaitFrames(2).back(), "\"after the stop\"\n");
        EXPECT_FALSE(conn->closed.load());
    }
    EXPECT_TRUE(conn->closed.load());
}

}  // namespace
