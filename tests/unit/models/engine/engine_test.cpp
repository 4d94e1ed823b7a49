// The engine's lifetime: a stop reaches the background tasks and the
// long-lived threads through the engine's stop token, stops the push hub too,
// and returns once every one of them has ended, or at its deadline with the
// steps that had not ended.
#include "models/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

// The hub is the engine's too: the stop closes its clients, and an event
// published after it is refused instead of waiting on a queue nobody takes.
TEST(Engine, StopStopsTheHub) {
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    auto conn = std::make_shared<testing_support::FakeConnection>();
    models::Engine engine({.clock = clock});
    ASSERT_TRUE(engine.Hub().SubscribeWebSocket().Put({"client", conn, 7, "sign-in"}));
    ASSERT_EQ(conn->WaitFrames(1).size(), 1u);  // its join frame

    const auto report = engine.Stop(clock->Now() + 1s);
    EXPECT_TRUE(report.Complete());
    EXPECT_TRUE(conn->closed.load());
    websocket_service::Event event;
    event.CrvUserId = 7;
    event.Content = "after the stop";
    EXPECT_FALSE(engine.Hub().Publish(event));
    EXPECT_EQ(conn->Frames().size(), 1u);
}

// A step that does not end by the deadline (a background task that does not
// look at the stop token) is named with every step after it; the stop goes
// on, and a later stop without a deadline returns once it has ended.
TEST(Engine, StopNamesTheStepsThatOverranItsDeadline) {
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    models::Engine engine({.clock = clock});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> begun;
    ASSERT_TRUE(engine.Workers().Run([released, &begun] {
        begun.set_value();
        released.wait();
    }));
    begun.get_future().wait();

    std::promise<models::Engine::StopReport> reported;
    auto report = reported.get_future();
    std::thread stopper([&] { reported.set_value(engine.Stop(clock->Now() + 2s)); });
    // The stop waits on the engine's clock for its deadline.
    ASSERT_TRUE(WaitFor([&] {
        for (auto span : clock->Waits())
            if (span == 2s) return true;
        return false;
    }));
    EXPECT_TRUE(engine.Stopping());
    // The tool's step has ended once the pool refuses work: the pool's own
    // step, held by the task above, comes next.
    ASSERT_TRUE(WaitFor([&] { return !engine.Workers().Run([] {}); }));
    clock->Advance(2s);
    EXPECT_EQ(report.get().overran, (std::vector<std::string>{"background tasks", "threads", "task queue", "push hub",
                                                              "IMAP pools", "secrets"}));
    stopper.join();

    release.set_value();
    engine.Stop();
    EXPECT_TRUE(engine.Stop(clock->Now()).Complete());
}

}  // namespace
