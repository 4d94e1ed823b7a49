/*
 * Checks the frames that the broadcast functions put on the wire, by sending each event through a
 * real hub and reading what arrives at a fake client. The hub runs on its own thread, so the tests
 * don't look at the connection directly after a call but wait for the next frame. One helper joins
 * the client and keeps a count of the frames already read, which makes the tests depend on frame
 * order. The first test compares frames and log records row by row, and the second shows silence
 * by sending a final marker.
 */
#include "websocket_service/events.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "websocket_service/fake_connection.hpp"

using testing_support::FakeConnection;
using websocket_service::Json;

namespace {

// A hub of the test's own with one client, which proves `user`.
class HubClient {
public:
    HubClient() : conn(std::make_shared<FakeConnection>()), name(websocket_service::CreateRandSocketUser()) {
        // `user` already holds 1000 here, since member initialisers run before the constructor
        // body.
        running.hub.SubscribeWebSocket().Put({name, conn, user, "sign-in of " + name});
        // Waiting here keeps the join frame ahead of whatever a test sends, so the count in
        // `seen_` stays right.
        conn->WaitFrames(1);  // own join frame
    }
    // The next frame after the ones seen so far.
    std::string Next() {
        // The first call waits for two frames and returns `frames[1]`. The count goes up even when
        // the wait runs out after five seconds, so one missing frame makes later calls look one
        // position too far.
        auto frames = conn->WaitFrames(++seen_);
        return frames.size() >= seen_ ? frames[seen_ - 1] : std::string("<none>");
    }
    // Declared first so that `hub` can bind to it, and destroyed last, when its destructor stops
    // the hub and joins the thread.
    testing_support::RunningHub running;
    websocket_service::Hub& hub = running.hub;
    std::shared_ptr<FakeConnection> conn;
    std::string name;
    int64_t user = 1000;

private:
    // Starts at 1 because the join frame was consumed by the constructor.
    size_t seen_ = 1;
};

}  // namespace

TEST(EventsTest, BuildersSendTheirFramesWithSortedKeysAndTheirLogRecords) {
    // Declared before `client` so that it is destroyed after the hub thread has been joined.
    testing_support::LogCapture logs;
    HubClient client;

    Json folder = Json::object({{"id", 3}, {"name", "A&B"}});
    struct Row {
        const char* name;
        std::function<void()> send;
        // Written without the newline that ends each frame; the loop appends it.
        std::string frame;
        // A part of the expected log line; empty skips the log check.
        std::string log;
    };
    std::vector<Row> rows = {
        {"folders",
         [&] {
             websocket_service::BroadcastEmailFolders(client.hub, client.user, {folder, folder});
         },
         R"({"data":{"folders":[{"id":3,"name":"A\u0026B"},{"id":3,"name":"A\u0026B"}]},"type":"FOLDER"})",
         "[I] broadcasting folders   2 "},
        {"folder", [&] { websocket_service::BroadcastEmailFolder(client.hub, client.user, folder); },
         R"({"data":{"folder":{"id":3,"name":"A\u0026B"}},"type":"FOLDER_UPDATE"})", "[I] BroadcastEmailFolder.Exec "},
        {"status", [&] { websocket_service::BroadcastEmailStatusNotification(client.hub, client.user, "abc", 1, 0); },
         R"({"data":{"identifier":"abc","is_flagged":0,"is_read":1},"type":"EMAIL_UPDATE"})",
         "[D] BroadcastEmailStatusNotification.Exec "},
        {"removed", [&] { websocket_service::BroadcastDeletedEmailNotification(client.hub, client.user, "c0ffee<1>"); },
         R"({"data":"c0ffee\u003c1\u003e","type":"EMAIL_REMOVE"})", "[D] BroadcastDeletedEmailNotification.Exec "},
        {"auth failed",
         [&] {
             // Only `use_oauth` comes from the last argument; the frame's `success` is false
             // without being passed in.
             websocket_service::BroadcastEmailAuthenticationFailedNotification(client.hub, client.user, 7, "a@b.c",
                                                                               true);
         },
         R"({"data":{"email_account_id":7,"email_address":"a@b.c","success":false,"use_oauth":true},"type":"EMAIL_AUTHENTICATION_FAILED"})",
         "[D] BroadcastEmailAuthenticationFailedNotification.exec 7 "},
        {"contact deleted",
         [&] { websocket_service::BroadcastDeletedContactResponse(client.hub, client.user, 12, "friend"); },
         R"({"data":{"contact_id":12,"contact_type":"friend"},"type":"CONTACT_DELETED"})",
         "[D] BroadcastDeletedContactResponse.exec 12 "},
        {"notifications as the model built them",
         [&] {
             websocket_service::BroadcastNotifications(
                 client.hub, client.user,
                 Json::parse(R"({"meta":{"total":1},"notification":[{"content":"a <br> b"}]})"));
         },
         R"({"data":{"meta":{"total":1},"notification":[{"content":"a \u003cbr\u003e b"}]},"type":"NOTIFICATIONS"})",
         ""},
        {"contacts as the contact lists built them",
         [&] {
             websocket_service::BroadcastContactResponse(
                 client.hub, client.user,
                 Json::parse(
                     R"({"contacts":[{"id":4,"first_name":"B&B"}],"meta":{"fully_trusted":1,"mostly_trusted":0,"requested":2}})"));
         },
         R"({"data":{"contacts":[{"id":4,"first_name":"B\u0026B"}],"meta":{"fully_trusted":1,"mostly_trusted":0,"requested":2}},"type":"CONTACTS"})",
         ""},
        {"a message's list item",
         [&] {
             websocket_service::BroadcastSingleEmail(client.hub, client.user,
                                                     Json::object({{"id", 9}, {"subject", "<hi>"}}));
         },
         R"({"data":{"id":9,"subject":"\u003chi\u003e"},"type":"EMAIL"})", ""},
        {"own payload",
         [&] {
             // Here the caller names the event type itself, and the payload lands unchanged under
             // `data`.
             websocket_service::PublishApplicationEvent(client.hub, client.user, "EMAIL_SETUP_MANUAL",
                                                        Json::object({{"step", 1}}));
         },
         R"({"data":{"step":1},"type":"EMAIL_SETUP_MANUAL"})", ""},
        {"key generation step",
         [&] { websocket_service::BroadcastPgpKeyGenerating(client.hub, client.user, "storing"); },
         R"({"data":{"step":"storing","success":true},"type":"PGPKEY_GENERATING"})", ""},
    };
    // All rows share one client, so each must produce exactly one frame; an extra or missing one
    // would also fail the rows after it.
    for (const auto& row : rows) {
        row.send();
        EXPECT_EQ(client.Next(), row.frame + "\n") << row.name;
        if (row.log.empty()) continue;
        bool found = false;
        // Searches everything captured so far, not just this row's lines.
        for (const auto& line : logs.Lines())
            if (line.find(row.log) != std::string::npos) found = true;
        EXPECT_TRUE(found) << row.name << ": " << row.log;
    }
}

TEST(EventsTest, AnEmptyFolderListTheUnreadNotificationAndOtherUsersEventsSendNothing) {
    HubClient client;
    websocket_service::BroadcastEmailFolders(client.hub, client.user, std::vector<Json>{});
    websocket_service::BroadcastUnreadEmailNotification(client.hub);
    websocket_service::BroadcastDeletedEmailNotification(client.hub, client.user + 1, "another user's");
    websocket_service::BroadcastEmailSetupManual(client.hub, 0, true, "of nobody");
    // Had an earlier call reached this client, its frame would come before the marker and `Next`
    // would return that instead, so no time-out is needed to show that nothing was sent.
    websocket_service::BroadcastDeletedEmailNotification(client.hub, client.user, "marker");
    // The newline sits in an ordinary literal because a raw string would keep `\n` as two
    // characters.
    EXPECT_EQ(client.Next(), R"({"data":"marker","type":"EMAIL_REMOVE"})"
                             "\n");
}
