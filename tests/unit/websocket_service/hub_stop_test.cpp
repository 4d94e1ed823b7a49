// The hub's stop: it gives up a frame write it waits for, lets every
// waiting producer go, closes the clients and joins its thread; nothing is
// written after it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/clock.hpp"
#include "test_support.hpp"
#include "websocket_service/fake_connection.hpp"
#include "websocket_service/hub.hpp"

namespace {

using testing_support::FakeConnection;
using testing_support::WaitFor;
using websocket_service::Event;

Event EventOfUserOne(const std::string& text) {
    Event e;
    e.Content = text;
    e.CrvUserId = 1;
    return e;
}

bool Listed(const websocket_service::Hub& hub, const std::string& name) {
    for (const auto& n : hub.SubscriberNames())
        if (n == name) return true;
    return false;
}

TEST(HubStop, StopGivesUpAStalledWriteReleasesWaitingProducersAndClosesTheClients) {
    testing_support::TempHome home;
    // The write time-out runs on a clock that never moves: only the stop can
    // end the wait for the stalled client.
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    websocket_service::Hub hub(websocket_service::kDefaultWriteTimeout, clock);
    hub.Start();
    auto reading = std::make_shared<FakeConnection>();
    auto stalled = std::make_shared<FakeConnection>();
    ASSERT_TRUE(hub.SubscribeWebSocket().Put({"reading", reading, 1, "sign-in"}));
    ASSERT_TRUE(WaitFor([&] { return Listed(hub, "reading"); }));
    ASSERT_TRUE(hub.SubscribeWebSocket().Put({"stalled", stalled, 1, "sign-in"}));
    // The hub lists a client before it writes the client's join frame. The
    // stall begins once that frame has arrived: stalled earlier, the join
    // frame's write would hold the hub, the event below would stay queued and
    // the test's own puts would wait for room for good.
    ASSERT_TRUE(WaitFor([&] { return stalled->Frames().size() == 1; }));
    stalled->SetMode(FakeConnection::Mode::Stall);

    ASSERT_TRUE(hub.PublishWebSocketEvent().Put(EventOfUserOne("stuck")));
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 1; })) << "the hub waits for the stalled write";
    ASSERT_EQ(stalled->writes.load(), 2) << "the write waited for is the event's: the hub took it off the queue";
    // Producers fill the queue behind it; the next ones wait for room.
    for (size_t i = 0; i < websocket_service::kQueueCapacity; ++i)
        ASSERT_TRUE(hub.PublishWebSocketEvent().Put(EventOfUserOne("queued")));
    std::vector<std::thread> producers;
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i)
        producers.emplace_back([&] {
            if (!hub.PublishWebSocketEvent().Put(EventOfUserOne("waiting"))) ++refused;
        });
    // Not an assertion that returns: the producers are released and joined below.
    EXPECT_TRUE(WaitFor([&] { return hub.PublishWebSocketEvent().WaitingPuts() == 3; }))
        << "the producers wait for room before the stop";
    const size_t framesAtStop = reading->Frames().size();

    hub.Stop();
    for (auto& p : producers) p.join();
    EXPECT_EQ(refused, 3) << "every waiting put returns, its event dropped";
    EXPECT_EQ(hub.PublishWebSocketEvent().WaitingPuts(), 0u);
    EXPECT_TRUE(reading->closed);
    EXPECT_TRUE(stalled->closed);
    EXPECT_TRUE(hub.SubscriberNames().empty());
    EXPECT_FALSE(hub.PublishWebSocketEvent().Put(EventOfUserOne("after")));
    EXPECT_FALSE(hub.SubscribeWebSocket().Put({"late", std::make_shared<FakeConnection>(), 1, "sign-in"}));
    hub.Stop();
    hub.Start();  // a stopped hub does not start again
    EXPECT_EQ(reading->Frames().size(), framesAtStop) << "nothing written after the stop";
    EXPECT_EQ(clock->Sleepers(), 0u);
}

}  // namespace
