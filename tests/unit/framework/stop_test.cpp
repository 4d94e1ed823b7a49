// The stops of the framework's long-lived parts: each returns with work in
// flight, ends its threads, may be called again, and nothing of the part
// runs after it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/bounded_queue.hpp"
#include "framework/cron.hpp"
#include "framework/http_server.hpp"
#include "framework/raw_http_client.hpp"
#include "framework/session.hpp"
#include "framework/termination_signals.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Gate;
using testing_support::RawClient;
using testing_support::RawRequest;
using testing_support::WaitFor;

TEST(StopCron, StopReturnsWithARunUnderWayAndWaitIdleJoinsIt) {
    testing_support::TempHome home;
    std::mutex timeMutex;
    framework::cron::TimePoint now = testing_support::LocalTime(2024, 3, 1, 12);
    auto advance = [&](std::chrono::seconds by) {
        std::lock_guard lock(timeMutex);
        now += by;
    };
    framework::cron::Scheduler scheduler([&] {
        std::lock_guard lock(timeMutex);
        return now;
    });
    Gate gate;
    std::atomic<int> runs{0};
    ASSERT_TRUE(scheduler.Add("slow", "* * * * * *", [&] {
        ++runs;
        gate.Pass();
    }));
    scheduler.Start();
    advance(1s);
    scheduler.WakeAndWait();
    ASSERT_TRUE(gate.WaitArrived(1));

    scheduler.Stop();
    EXPECT_FALSE(scheduler.Running());
    EXPECT_FALSE(scheduler.WaitIdleFor(0ms)) << "the run under way is not waited for by Stop";
    scheduler.Stop();
    gate.Open();
    scheduler.WaitIdle();
    EXPECT_TRUE(scheduler.WaitIdleFor(0ms));

    // Stopped: a due time calls for no run (WakeAndWait returns at once).
    advance(5s);
    scheduler.Wake();
    scheduler.WakeAndWait();
    EXPECT_EQ(runs, 1);
}

// The system clock, counting its reads: a clean-up pass reads it.
class CountingClock final : public framework::Clock {
public:
    TimePoint Now() const override {
        ++reads;
        return system_.Now();
    }
    bool WaitFor(Duration span, const WaitStep& step) const override { return system_.WaitFor(span, step); }
    mutable std::atomic<int> reads{0};

private:
    framework::SystemClock system_;
};

TEST(StopSessions, StopEndsTheCleanUpThreadAndNoneStartsAfterIt) {
    testing_support::TempHome home;
    framework::SessionOptions options;
    options.lifetimeSeconds = 3600;  // the thread would sleep an hour
    auto clock = std::make_shared<CountingClock>();
    framework::SessionManager sessions(options, clock);
    const std::atomic<int>& cleanUps = clock->reads;
    sessions.StartCleanUpThread();
    sessions.Stop();
    sessions.Stop();
    sessions.StartCleanUpThread();
    sessions.Stop();
    EXPECT_EQ(cleanUps, 0) << "no clean-up pass ran: the hour was never waited out";
}

TEST(StopQueue, CloseAndClearEndsEveryTakeAndRefusesPuts) {
    testing_support::TempHome home;
    // A full queue with a put waiting for room: the clear drops what waits
    // and refuses the put.
    framework::BoundedQueue<int> full(2);
    ASSERT_TRUE(full.Put(1));
    ASSERT_TRUE(full.Put(2));
    std::atomic<int> putResult{-1};
    std::thread putter([&] { putResult = full.Put(3) ? 1 : 0; });
    ASSERT_TRUE(WaitFor([&] { return full.WaitingPuts() == 1; }));
    EXPECT_EQ(full.CloseAndClear(), 2u);
    putter.join();
    EXPECT_EQ(putResult, 0);
    EXPECT_EQ(full.Take(), std::nullopt) << "nothing is left to drain";
    EXPECT_FALSE(full.Put(4));
    EXPECT_EQ(full.CloseAndClear(), 0u);

    // An empty queue with a take loop waiting: the loop ends.
    framework::BoundedQueue<int> empty(1);
    std::atomic<bool> loopEnded{false};
    std::thread taker([&] {
        while (empty.Take()) {
        }
        loopEnded = true;
    });
    empty.CloseAndClear();
    taker.join();
    EXPECT_TRUE(loopEnded);
}

// The server stops with a handler blocked, a keep-alive client idle and a
// websocket open: the idle and websocket connections end at once, nothing
// new is accepted or handled, and Serve returns (its threads joined) once
// the blocked handler is done.
TEST(StopHttpServer, StopEndsConnectionsAtOnceAndServeReturnsAfterTheLastHandler) {
    testing_support::TempHome home;
    Gate gate;
    std::atomic<int> handled{0};
    framework::HttpServer server(framework::ServerOptions{}, [&](framework::Request& req, framework::Response& res) {
        ++handled;
        if (req.path == "/ws") {
            res.AcceptWebSocket({nullptr, nullptr, nullptr});
            return;
        }
        if (req.path == "/block") gate.Pass();
        res.Text(200, req.path);
    });
    ASSERT_TRUE(server.Listen());
    const uint16_t port = server.Port();
    std::thread serving([&] { server.Serve(); });

    RawClient idle(port);
    ASSERT_TRUE(idle.Send(RawRequest("GET", "/first", port)));
    ASSERT_TRUE(idle.Read());
    RawClient ws(port);
    ASSERT_TRUE(
        ws.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    auto upgraded = ws.Read();
    ASSERT_TRUE(upgraded);
    ASSERT_EQ(upgraded->status, 101);
    RawClient blocked(port);
    ASSERT_TRUE(blocked.Send(RawRequest("GET", "/block", port)));
    ASSERT_TRUE(gate.WaitArrived(1));
    const int handledBeforeStop = handled;

    server.Stop();
    server.Stop();
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(ws.WaitClosed());
    EXPECT_FALSE(server.WaitStopped(0ms)) << "Serve waits for the handler under way";
    RawClient late(port);
    if (late.Connected()) {
        (void)late.Send(RawRequest("GET", "/late", port));
        EXPECT_TRUE(late.WaitClosed());
    }

    gate.Open();
    serving.join();
    EXPECT_TRUE(server.WaitStopped(0ms));
    EXPECT_EQ(handled, handledBeforeStop) << "no request was handled after the stop";
    EXPECT_EQ(server.OpenConnections(), 0u);
}

// The first signal asks for the shutdown; a second one ends the process at
// once (here: the exit the test hands in records the status).
TEST(StopSignals, FirstSignalAsksForTheShutdownAndASecondOneExitsAtOnce) {
    testing_support::TempHome home;
    sigset_t set, previous;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    // Blocked here before the watcher starts, so that its thread inherits the
    // mask and the signals directed at it wait for its read.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &previous), 0);
    std::atomic<int> first{0};
    std::atomic<int> exitStatus{-1};
    {
        framework::TerminationSignals watcher(
            set, [&](int signal) { first = signal; }, [&](int status) { exitStatus = status; });
        ASSERT_TRUE(watcher.Start());
        ASSERT_TRUE(watcher.Start()) << "a second start does nothing";
        ASSERT_EQ(pthread_kill(watcher.ThreadForTest(), SIGUSR2), 0);
        ASSERT_TRUE(WaitFor([&] { return first == SIGUSR2; }));
        EXPECT_EQ(exitStatus, -1);
        ASSERT_EQ(pthread_kill(watcher.ThreadForTest(), SIGUSR2), 0);
        ASSERT_TRUE(WaitFor([&] { return exitStatus != -1; }));
        EXPECT_EQ(exitStatus, 128 + SIGUSR2);
        watcher.Stop();
        watcher.Stop();
    }
    // Without a signal the stop wakes the watcher and joins it.
    {
        framework::TerminationSignals idle(set, [&](int) { first = -1; });
        ASSERT_TRUE(idle.Start());
        idle.Stop();
    }
    EXPECT_EQ(first, SIGUSR2);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
