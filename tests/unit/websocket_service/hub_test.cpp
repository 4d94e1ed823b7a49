#include "websocket_service/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "test_support.hpp"
#include "websocket_service/fake_connection.hpp"

using namespace std::chrono_literals;
using testing_support::FakeConnection;
using testing_support::RunningHub;
using websocket_service::Event;
using websocket_service::Json;

namespace {

const std::string kEmptyFrame = "\"\"\n";

// An application event of `user` (the user the test's clients prove unless
// they say otherwise).
Event AppEvent(Json content, int64_t user = 1) {
    Event e;
    e.Content = std::move(content);
    e.CrvUserId = user;
    return e;
}

}  // namespace

TEST(HubTest, JoinsAndLeavesReachEveryClientOfTheUserAndEventsArriveInOrderByteForByte) {
    RunningHub h;
    auto a = std::make_shared<FakeConnection>();
    auto b = std::make_shared<FakeConnection>();
    h.Join("a", a);
    h.Join("b", b);

    Json first = Json::object();
    first["data"] = "<b>Tom & Jerry</b>";
    first["type"] = "EMAIL_REMOVE";
    Json second = Json::object();
    second["data"] = Json::object({{"z", 1}, {"a", 2}});  // a record keeps its own key order
    second["type"] = "X";
    h.hub.PublishWebSocketEvent().Put(AppEvent(first));
    h.hub.PublishWebSocketEvent().Put(AppEvent(second));

    const std::string f1 =
        "{\"data\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\",\"type\":\"EMAIL_REMOVE\"}\n";
    const std::string f2 = "{\"data\":{\"z\":1,\"a\":2},\"type\":\"X\"}\n";
    EXPECT_EQ(a->WaitFrames(4), (std::vector<std::string>{kEmptyFrame, kEmptyFrame, f1, f2}));
    EXPECT_EQ(b->WaitFrames(3), (std::vector<std::string>{kEmptyFrame, f1, f2}));

    h.hub.Leave("a");
    EXPECT_EQ(b->WaitFrames(4).back(), kEmptyFrame);
    EXPECT_TRUE(testing_support::WaitFor([&] { return a->closed.load(); }, 5s));
    EXPECT_EQ(h.hub.SubscriberNames(), std::vector<std::string>{"b"});
    EXPECT_EQ(a->Frames().size(), 4u);  // nothing after its removal
}

TEST(HubTest, DuplicateJoinAndUnknownLeaveChangeNothing) {
    testing_support::LogCapture logs;
    RunningHub h;
    auto a = std::make_shared<FakeConnection>();
    h.Join("a", a);
    h.hub.SubscribeWebSocket().Put({"a", std::make_shared<FakeConnection>(), 1, RunningHub::SignInOf(1)});
    h.hub.Leave("nobody");
    h.hub.PublishWebSocketEvent().Put(AppEvent(Json("marker")));
    auto logged = [&](const std::string& text) {
        for (const auto& line : logs.Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    // The three queues are served in no fixed order: wait for each effect.
    EXPECT_TRUE(testing_support::WaitFor([&] { return logged("[I] Old user: a ;WebSocket: true "); }, 5s));
    EXPECT_TRUE(logged("[I] New user: a ;WebSocket: true "));
    EXPECT_EQ(a->WaitFrames(2), (std::vector<std::string>{kEmptyFrame, "\"marker\"\n"}));
    h.hub.PublishWebSocketEvent().Put(AppEvent(Json("end")));
    EXPECT_EQ(a->WaitFrames(3).size(), 3u);
    EXPECT_EQ(h.hub.SubscriberNames(), std::vector<std::string>{"a"});
}

TEST(HubTest, EventsWithoutClientsAreDroppedWithoutBlockingProducers) {
    RunningHub h;
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) h.hub.PublishWebSocketEvent().Put(AppEvent(Json(i)));
    });
    producer.join();  // would hang if nobody took the 11th event
    auto late = std::make_shared<FakeConnection>();
    h.Join("late", late);
    // its own join frame first; events still queued at its join may follow
    EXPECT_EQ(late->WaitFrames(1).front(), kEmptyFrame);
}

TEST(HubTest, ElevenFailingClientsAreAllRemovedAndTheHubGoesOn) {
    testing_support::LogCapture logs;
    RunningHub h;
    std::vector<std::shared_ptr<FakeConnection>> bad;
    for (int i = 0; i < 11; ++i) {
        bad.push_back(std::make_shared<FakeConnection>());
        h.Join("bad" + std::to_string(i), bad.back());
    }
    auto good = std::make_shared<FakeConnection>();
    h.Join("good", good);
    ASSERT_EQ(good->WaitFrames(1).size(), 1u);  // its own join frame is written
    for (auto& c : bad) c->SetMode(FakeConnection::Mode::Fail);
    size_t before = good->Frames().size();
    h.hub.PublishWebSocketEvent().Put(AppEvent(Json("one")));
    // the event, then one leave frame per removed client
    auto frames = good->WaitFrames(before + 12);
    ASSERT_EQ(frames.size(), before + 12);
    EXPECT_EQ(frames[before], "\"one\"\n");
    for (size_t i = before + 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], kEmptyFrame);
    EXPECT_EQ(h.hub.SubscriberNames(), std::vector<std::string>{"good"});
    for (const auto& c : bad) EXPECT_TRUE(c->closed);

    h.hub.PublishWebSocketEvent().Put(AppEvent(Json("two")));
    EXPECT_EQ(good->WaitFrames(before + 13).back(), "\"two\"\n");
    int closedLogs = 0;
    for (const auto& line : logs.Lines())
        if (line.find("[E] WebSocket closed: bad") != std::string::npos) ++closedLogs;
    EXPECT_EQ(closedLogs, 11);
}

// The write time-out runs on a fake clock: a stalled write times out only
// when the test moves the time, and a wait that would need more time than the
// test gives never ends, so the frames that arrive show how many time-outs
// the hub waited out, whatever the machine's load.
TEST(HubTest, AClientThatStopsReadingDelaysTheOthersByAtMostOneWriteTimeout) {
    const auto timeout = 150ms;
    auto clock = std::make_shared<framework::FakeClock>();
    RunningHub h(timeout, clock);
    auto stuck = std::make_shared<FakeConnection>();
    auto before = std::make_shared<FakeConnection>();
    auto after = std::make_shared<FakeConnection>();
    h.Join("before", before);
    h.Join("stuck", stuck);
    h.Join("after", after);
    // Every join frame is delivered before the stall begins.
    ASSERT_EQ(before->WaitFrames(3).size(), 3u);
    ASSERT_EQ(stuck->WaitFrames(2).size(), 2u);
    ASSERT_EQ(after->WaitFrames(1).size(), 1u);
    stuck->SetMode(FakeConnection::Mode::Stall);

    // The first event reaches the others at once, while the hub waits for
    // the stalled write and the clock stands still.
    const size_t base = after->Frames().size();
    h.hub.PublishWebSocketEvent().Put(AppEvent(Json(0)));
    ASSERT_EQ(after->WaitFrames(base + 1).size(), base + 1);
    ASSERT_TRUE(testing_support::WaitFor([&] { return clock->Sleepers() == 1; }));
    std::thread producer([&] {
        for (int i = 1; i < 20; ++i) h.hub.PublishWebSocketEvent().Put(AppEvent(Json(i)));
    });
    EXPECT_EQ(after->Frames().size(), base + 1) << "nothing more while the hub waits";

    // One time-out: the stalled client is dropped and costs nothing after.
    clock->Advance(timeout);
    auto frames = after->WaitFrames(base + 21);
    producer.join();
    ASSERT_EQ(frames.size(), base + 21) << "a second time-out was waited for";
    EXPECT_EQ(frames[base], "0\n");
    EXPECT_EQ(frames[base + 1], kEmptyFrame) << "the stalled client's leave frame comes next";
    EXPECT_EQ(frames.back(), "19\n");
    EXPECT_EQ(stuck->writes.load(), 3);  // two join frames, one stalled write
    EXPECT_TRUE(stuck->aborted);
    EXPECT_EQ(before->WaitFrames(3 + 21).size(), 3u + 21u);
}

TEST(HubTest, StalledWriteDropsOnlyThatClientAndIsNotRetried) {
    const auto timeout = 100ms;
    auto clock = std::make_shared<framework::FakeClock>();
    RunningHub h(timeout, clock);
    auto good = std::make_shared<FakeConnection>();
    auto stuck = std::make_shared<FakeConnection>(FakeConnection::Mode::Stall);
    auto last = std::make_shared<FakeConnection>();
    h.Join("good", good);
    // It stalls on its own join frame and is dropped during that pass.
    h.hub.SubscribeWebSocket().Put({"stuck", stuck, 1, RunningHub::SignInOf(1)});
    ASSERT_TRUE(testing_support::WaitFor([&] { return clock->Sleepers() == 1; }));
    clock->Advance(timeout);
    // From here the clock stands still: a retried write would never end.
    h.Join("last", last);
    h.hub.PublishWebSocketEvent().Put(AppEvent(Json("e")));
    auto frames = last->WaitFrames(2);
    EXPECT_EQ(frames, (std::vector<std::string>{kEmptyFrame, "\"e\"\n"}));
    // one failed write, no frame after it: not even the leave frame of itself
    EXPECT_EQ(stuck->writes.load(), 1);
    EXPECT_TRUE(stuck->closed);
    EXPECT_EQ(good->WaitFrames(5),
              (std::vector<std::string>{kEmptyFrame, kEmptyFrame, kEmptyFrame, kEmptyFrame, "\"e\"\n"}));
}

// Clients of two users, each with two sign-ins of its own (two browsers):
// every frame, join and leave frames included, reaches only the clients of
// its event's user; an event of no user reaches nobody. A marker of each
// user, published last, must be the next frame of that user's clients: the
// hub sends in order, so a frame that went to the wrong user would come
// before it.
TEST(HubTest, EveryFrameReachesOnlyTheClientsOfItsUser) {
    RunningHub h;
    auto ann = std::make_shared<FakeConnection>();
    auto annToo = std::make_shared<FakeConnection>();
    auto bob = std::make_shared<FakeConnection>();
    h.Join("ann", ann, 1, "ann browser");
    h.Join("bob", bob, 2, "bob browser");
    h.Join("ann too", annToo, 1, "ann second browser");
    EXPECT_EQ(ann->WaitFrames(2), (std::vector<std::string>{kEmptyFrame, kEmptyFrame}));
    EXPECT_EQ(annToo->WaitFrames(1), std::vector<std::string>{kEmptyFrame});

    struct Row {
        const char* name;
        Event event;
        std::vector<std::shared_ptr<FakeConnection>> receivers;
    };
    const Row rows[] = {
        {"ann's event", AppEvent(Json("for ann"), 1), {ann, annToo}},
        {"bob's event", AppEvent(Json("for bob"), 2), {bob}},
        {"an event of no user", AppEvent(Json("for nobody"), 0), {}},
        {"an event of a user without clients", AppEvent(Json("for carol"), 3), {}},
    };
    for (const auto& row : rows) {
        std::map<FakeConnection*, size_t> before;
        for (const auto& c : {ann, annToo, bob}) before[c.get()] = c->Frames().size();
        h.hub.PublishWebSocketEvent().Put(row.event);
        h.hub.PublishWebSocketEvent().Put(AppEvent(Json("marker"), 1));
        h.hub.PublishWebSocketEvent().Put(AppEvent(Json("marker"), 2));
        for (const auto& c : {ann, annToo, bob}) {
            const bool receives = std::find(row.receivers.begin(), row.receivers.end(), c) != row.receivers.end();
            auto frames = c->WaitFrames(before[c.get()] + (receives ? 2 : 1));
            std::vector<std::string> got(frames.begin() + static_cast<std::ptrdiff_t>(before[c.get()]), frames.end());
            std::vector<std::string> expected;
            if (receives) expected.push_back(websocket_service::FrameText(row.event.Content));
            expected.push_back("\"marker\"\n");
            EXPECT_EQ(got, expected) << row.name;
        }
    }

    const size_t annSeen = ann->Frames().size(), bobSeen = bob->Frames().size();
    h.hub.Leave("ann too");
    EXPECT_EQ(ann->WaitFrames(annSeen + 1).back(), kEmptyFrame) << "ann hears of her other browser leaving";
    h.hub.PublishWebSocketEvent().Put(AppEvent(Json("marker"), 2));
    EXPECT_EQ(bob->WaitFrames(bobSeen + 1).back(), "\"marker\"\n") << "bob does not";
}

// The end of a sign-in closes every client that proved it, at once and with
// no frame more, not even the leave frame of the other; a client of another
// sign-in of the same user stays and hears of them leaving; a client whose
// handshake proved the sign-in before its end, and that reaches the hub after
// it, is closed and never listed.
TEST(HubTest, TheEndOfASignInClosesItsClientsAndOnlyThem) {
    testing_support::LogCapture logs;
    RunningHub h;
    auto first = std::make_shared<FakeConnection>();
    auto second = std::make_shared<FakeConnection>();
    auto otherBrowser = std::make_shared<FakeConnection>();
    h.Join("first", first, 1, "ended");
    h.Join("second", second, 1, "ended");
    h.Join("other browser", otherBrowser, 1, "kept");
    ASSERT_EQ(first->WaitFrames(3).size(), 3u);
    ASSERT_EQ(second->WaitFrames(2).size(), 2u);

    // The event published right after the end, before the hub has taken the
    // end up, reaches only the client of the other sign-in.
    h.hub.EndSignIn("ended");
    h.hub.PublishWebSocketEvent().Put(AppEvent(Json("after"), 1));
    EXPECT_TRUE(testing_support::WaitFor([&] { return first->closed && second->closed; }, 5s));
    auto frames = otherBrowser->WaitFrames(4);
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<std::string>{kEmptyFrame, kEmptyFrame, kEmptyFrame, "\"after\"\n"}))
        << "its own join, the two leave frames and the event";
    EXPECT_EQ(h.hub.SubscriberNames(), std::vector<std::string>{"other browser"});
    EXPECT_EQ(first->Frames().size(), 3u);
    EXPECT_EQ(second->Frames().size(), 2u);

    auto late = std::make_shared<FakeConnection>();
    h.hub.SubscribeWebSocket().Put({"late", late, 1, "ended"});
    EXPECT_TRUE(testing_support::WaitFor([&] { return late->closed.load(); }, 5s));
    h.hub.PublishWebSocketEvent().Put(AppEvent(Json("later"), 1));
    EXPECT_EQ(otherBrowser->WaitFrames(5).back(), "\"later\"\n") << "no join frame of the late one";
    EXPECT_EQ(late->Frames().size(), 0u);
    EXPECT_EQ(h.hub.SubscriberNames(), std::vector<std::string>{"other browser"});
}

TEST(HubTest, ClientNamesUseTheFiftyEightSymbolAlphabet) {
    std::set<char> seen;
    std::set<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        std::string n = websocket_service::CreateRandSocketUser();
        ASSERT_EQ(n.size(), 33u);
        for (char c : n) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'X') || (c >= 'a' && c <= 'x');
            ASSERT_TRUE(ok) << n;
            seen.insert(c);
        }
        names.insert(n);
    }
    EXPECT_EQ(seen.size(), 58u);
    EXPECT_EQ(names.size(), 2000u);
}

TEST(HubTest, FrameTextReplacesInvalidUtf8) {
    EXPECT_EQ(websocket_service::FrameText(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"\n");
}
