// The relation upsert: rows, notification texts and the pushes of each status
// change; times and trust; direct changes; one row per pair under
// concurrent upserts.
#include "models/contacts/friendship.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "models/store/crv_notification.hpp"
#include "models/store/crv_user.hpp"
#include "models/users_fixture.hpp"

namespace {

using nlohmann::json;

// Ann owns the relation and Bob is the contact in it. A test upserts Bob in some status, then
// reads back the friendship row, the stored notification and the pushed events.
class FriendshipTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        // The number is the cloud id. Id is the separate local key, and friendship rows are looked
        // up by it.
        owner_ = AddUser(100, "Ann", "Owner", "ann@example.com");
        contact_ = AddUser(201, "Bob", "Brown", "bob@example.com");
    }

    // The contact's cloud record in a status; its user row follows the status
    // as the contact upsert would write it.
    crv_api_model::CrvUser Record(const std::string& status) {
        crv_api_model::CrvUser r;
        r.Id = 201;
        r.FirstName = "Bob";
        r.LastName = "Brown";
        r.Status = status;
        r.Avatar.Thumb = "https://cloud.test/avatars/201/thumb/bob.png";
        // The member itself changes, so after each call contact_ stays in the status last asked
        // for, in memory as well as in its stored row.
        contact_.CrvUserStatus = status;
        EXPECT_TRUE(models::UpdateCrvUserById(contact_));
        return r;
    }
    models::FriendshipUpsert Upsert(const std::string& status) {
        auto done = models::InsertOrUpdateFriendship(TheEngine().Hub(), TheEngine().Workers(), owner_, contact_.Id,
                                                     Record(status));
        // Pushes run as queued tasks. Waiting for them here lets a test read Events() right after
        // the call.
        DrainPushTasks();
        return done;
    }
    std::vector<std::string> EventTypes() {
        std::vector<std::string> out;
        for (const auto& e : Events()) out.push_back(e["type"]);
        return out;
    }
    std::string Status() {
        // A missing row reads as the status of a default Friendship, so no empty result is
        // dereferenced.
        return models::GetFriendship(owner_.Id, contact_.Id).value_or(models::Friendship{}).FriendshipStatus;
    }

    models::CrvUser owner_, contact_;
};

// Each row starts from empty tables, brings the relation to its old status if it has one, forgets
// what that produced, and then checks only the effects of the second upsert.
TEST_F(FriendshipTest, EachStatusChangeStoresAndPushesWhatItAnnounces) {
    struct Row {
        const char* name;
        const char* before;  // nullptr: no row yet
        const char* after;
        const char* content;  // the stored notification, nullptr: none
        std::vector<std::string> events;
        bool isNew;
    };
    // A notification comes with a new or renewed request and with an accepted invitation. The
    // CONTACT_DELETED and CONTACTS pair moves a contact between lists; requested to friend and
    // not-invited to friend push nothing at all, unlike invited to friend.
    const Row rows[] = {
        {"a new request", nullptr, "requested", "Bob Brown wants to be your secure contact.", {"NOTIFICATIONS"}, true},
        {"a new friend", nullptr, "friend", nullptr, {}, true},
        {"a new invitation", nullptr, "invited", nullptr, {}, true},
        {"unchanged", "requested", "requested", nullptr, {}, false},
        {"invitation accepted",
         "invited",
         "friend",
         "Bob Brown accepted your secure contact request.",
         {"NOTIFICATIONS", "CONTACT_DELETED", "CONTACTS"},
         false},
        {"request accepted by the owner", "requested", "friend", nullptr, {}, false},
        {"not-invited becomes friend", "not-invited", "friend", nullptr, {}, false},
        {"blocked asks again",
         "blocked",
         "requested",
         "Bob Brown wants to be your secure contact.",
         {"NOTIFICATIONS", "CONTACT_DELETED", "CONTACTS"},
         false},
        {"friend blocked", "friend", "blocked", nullptr, {"CONTACT_DELETED", "CONTACTS"}, false},
        {"invitation withdrawn to not-invited",
         "invited",
         "not-invited",
         nullptr,
         {"CONTACT_DELETED", "CONTACTS"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(framework::db::Exec("DELETE FROM friendship"));
        ASSERT_TRUE(framework::db::Exec("DELETE FROM notifications"));
        // With no old status the tested upsert inserts the row, which is what isNew expects.
        if (row.before) Upsert(row.before);
        // The preparing upsert can store a notification of its own, as "requested" does. Left in
        // place, it would be counted below and could suppress the one under test.
        ASSERT_TRUE(framework::db::Exec("DELETE FROM notifications"));
        ClearEvents();

        auto done = Upsert(row.after);
        // This holds for rows without content too, so a true value does not mean that a
        // notification was stored.
        EXPECT_TRUE(done.Notification);
        EXPECT_EQ(done.IsNew, row.isNew);
        EXPECT_EQ(Count("friendship"), 1);
        EXPECT_EQ(Status(), row.after);
        EXPECT_EQ(EventTypes(), row.events);
        auto stored = models::GetAllCrvNotification({}, {}, {}, {}, 0, -1);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->size(), row.content ? 1u : 0u);
        if (!row.content) continue;
        const auto& n = stored->front();
        const bool accepted = std::string(row.after) == "friend";
        EXPECT_EQ(n["title"], "Bob Brown");
        EXPECT_EQ(n["content"], row.content);
        EXPECT_EQ(n["notification_type"], "contact");
        EXPECT_EQ(n["resource_type"], "CrvUser");
        EXPECT_EQ(n["resource_id"], 201);
        // The params are one JSON text, not an object: {"crvUserId":201,"event":"friend"} for an
        // accepted invitation. Spacing and key order therefore count in this comparison.
        EXPECT_EQ(n["params"], std::string(R"({"crvUserId":201,"event":")") + row.after + "\"}");
        // The receiver is named by the owner's cloud id, 100, not by the local owner_.Id.
        EXPECT_EQ(n["crv_user_id"], 100);
        EXPECT_EQ(n["status"], 0);
        EXPECT_EQ(n["icon"], "https://cloud.test/avatars/201/thumb/bob.png");
        EXPECT_EQ(n["action"],
                  accepted ? "/contacts/secure?order_by=first_name" : "/contacts/requests?order_by=first_name");

        auto events = Events();
        // Both sides become json, which sorts its keys, so the fields must match but their order
        // need not.
        EXPECT_EQ(json(events[0]["data"]["notification"][0]), json(n));
        EXPECT_EQ(events[0]["data"]["meta"], (json{{"total", 1}, {"unread_count", 1}}));
        // A brand new request ends here with its single event, since there is no old list to
        // leave. The rows that go on have an old status, so row.before is not null below.
        if (events.size() < 3) continue;
        // The contact is removed by its local id from the list named after the old status, such as
        // "invited" when the new one is "friend".
        EXPECT_EQ(events[1]["data"], (json{{"contact_id", contact_.Id}, {"contact_type", row.before}}));
        // The contact's entry in its new list, with the owner's counters.
        const auto& contacts = events[2]["data"]["contacts"];
        ASSERT_EQ(contacts.size(), 1u);
        EXPECT_EQ(contacts[0]["crv_id"], 201);
        EXPECT_EQ(contacts[0]["friendship_status"], row.after);
        EXPECT_EQ(events[2]["data"]["meta"]["requested"], std::string(row.after) == "requested" ? 1 : 0);
    }
}

TEST_F(FriendshipTest, AStoredNotificationSkipsOnlyTheNotification) {
    // The same person asks again while the earlier request's notification is
    // still stored: nothing new is stored or pushed for it...
    Upsert("requested");
    // Only the relation is removed, so the next upsert inserts again while the first notification
    // is still there.
    ASSERT_TRUE(framework::db::Exec("DELETE FROM friendship"));
    ClearEvents();
    EXPECT_TRUE(Upsert("requested").IsNew);
    EXPECT_EQ(Count("notifications"), 1);
    EXPECT_TRUE(Events().empty());

    // ...and an accepted invitation whose notification exists still changes
    // the row and moves the contact between the browser's lists.
    Upsert("invited");
    // This first acceptance stores the second notification. Going back to "invited" then allows
    // the same change to be repeated with that notification present.
    Upsert("friend");
    Upsert("invited");
    ClearEvents();
    auto done = Upsert("friend");
    EXPECT_TRUE(done.Notification);
    EXPECT_EQ(Status(), "friend");
    // One is the request and one the first acceptance; the repeated acceptance added none.
    EXPECT_EQ(Count("notifications"), 2);
    EXPECT_EQ(EventTypes(), (std::vector<std::string>{"CONTACT_DELETED", "CONTACTS"}));
    EXPECT_EQ(Events()[0]["data"]["contact_type"], "invited");
}

TEST_F(FriendshipTest, TimesTrustAndMutualCountFollowTheRecord) {
    auto r = Record("invited");
    r.InvitedAt = "2026-01-02T03:04:05Z";
    r.ExpiresAt = "2026-01-02T03:04:05+02:00";
    r.AcceptedAt = "2026-01-02T03:04:05Z";
    r.TrustLevel = "full";
    r.MutualContacts.resize(3);
    // The call is made directly because Upsert builds its own record, without the times, trust
    // level and mutual contacts set above.
    models::InsertOrUpdateFriendship(TheEngine().Hub(), TheEngine().Workers(), owner_, contact_.Id, r);
    auto row = models::GetFriendship(owner_.Id, contact_.Id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ServerFriendUserId, 201);
    EXPECT_EQ(row->InvitedAt, 1767323045);
    // The offset is applied: 03:04:05+02:00 is 01:04:05 UTC, 7200 seconds before the InvitedAt
    // value of the same clock time.
    EXPECT_EQ(row->FriendshipExpiresAt, 1767315845);
    EXPECT_EQ(row->NumMutualContacts, 3);
    EXPECT_EQ(row->TrustLevel, "full");

    // Empty texts keep the stored times; an empty trust level clears it; a
    // text out of the layout stores the zero time.
    r = Record("invited");
    r.InvitedAt = "02.01.2026 03:04";
    models::InsertOrUpdateFriendship(TheEngine().Hub(), TheEngine().Workers(), owner_, contact_.Id, r);
    row = models::GetFriendship(owner_.Id, contact_.Id);
    EXPECT_EQ(row->InvitedAt, models::kZeroTime);
    // The zero time is the start of year 1 in UTC, far before the Unix epoch, and not 0.
    EXPECT_EQ(row->InvitedAt, -62135596800);
    EXPECT_EQ(row->AcceptedAt, 1767323045);
    EXPECT_EQ(row->FriendshipExpiresAt, 1767315845);
    EXPECT_EQ(row->TrustLevel, "");
    // Unlike the times, the count is rewritten from each record, so an empty list turns 3 into 0.
    EXPECT_EQ(row->NumMutualContacts, 0);
    EXPECT_EQ(Count("friendship"), 1);
}

TEST_F(FriendshipTest, DirectChangesRewriteOnlyAnExistingRowAndPushNothing) {
    models::TrustContact(owner_, contact_, "full");
    models::UpdateContactStatusDirectly(owner_, contact_, "blocked");
    // Neither call creates a relation when the pair has none.
    EXPECT_EQ(Count("friendship"), 0);

    Upsert("friend");
    models::TrustContact(owner_, contact_, "partial");
    models::UpdateContactStatusDirectly(owner_, contact_, "blocked");
    // Draining first makes the check for no events meaningful, since a queued push would otherwise
    // go unnoticed.
    DrainPushTasks();
    auto row = models::GetFriendship(owner_.Id, contact_.Id);
    EXPECT_EQ(row->TrustLevel, "partial");
    EXPECT_EQ(row->FriendshipStatus, "blocked");
    EXPECT_TRUE(Events().empty());
}

TEST_F(FriendshipTest, ConcurrentUpsertsOfOnePairKeepOneRowAndOneNotification) {
    // The record is built once before the threads start, because Record() writes contact_ and its
    // stored row. The threads then share their captured arguments without changing them.
    const auto record = Record("requested");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            models::InsertOrUpdateFriendship(TheEngine().Hub(), TheEngine().Workers(), owner_, contact_.Id, record);
        });
    // All eight upserts must have returned before the drain, or a later one could still queue a
    // push after it.
    for (auto& t : threads) t.join();
    DrainPushTasks();
    EXPECT_EQ(Count("friendship"), 1);
    EXPECT_EQ(Count("notifications"), 1);
    // Just one of the eight calls announces the request; the others find the pair already there.
    EXPECT_EQ(EventTypes(), std::vector<std::string>{"NOTIFICATIONS"});
}

}  // namespace
