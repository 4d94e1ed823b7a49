// The contact import against the cloud stand-in: every list page by page into
// the local tables, status changes with their pushes, a 503 that changes
// nothing, contacts gone from the cloud removed, single refreshes.
#include "models/contacts/contact_import.hpp"

#include <gtest/gtest.h>

#include "crv_api_sdk/cloud_standin.hpp"
#include "crv_api_sdk/crv_api.hpp"
#include "models/contacts/friendship.hpp"
#include "models/contacts/user_contact.hpp"
#include "models/store/crv_notification.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/social_media.hpp"
#include "models/users_fixture.hpp"

namespace {

using nlohmann::json;

class ContactImportTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        CORVANE_REQUIRE_PEER(testing_support::CloudStandin::Available(), "the cloud stand-in");
        cloud_ = std::make_unique<testing_support::CloudStandin>();
        ASSERT_TRUE(cloud_->Ready());
        // The keys of extra are merged last, so they add to the four basic ones and would replace
        // one of the same name.
        auto account = [](const char* email, int id, const char* first, json extra = json::object()) {
            json a = {{"email", email}, {"id", id}, {"first_name", first}, {"last_name", "Test"}};
            a.update(extra);
            return a;
        };
        // Each entry is one owner's view of an address. Bob's own entry for Carol is there to make
        // her a common friend of Ann and Bob. Dave has no account below, so his name is given
        // here.
        json contacts = json::array({
            {{"owner", "ann@example.com"}, {"email", "bob@example.com"}, {"status", "friend"}, {"trust_level", "full"}},
            {{"owner", "ann@example.com"}, {"email", "carol@example.com"}, {"status", "friend"}},
            {{"owner", "bob@example.com"}, {"email", "carol@example.com"}, {"status", "friend"}},
            {{"owner", "ann@example.com"},
             {"email", "dave@example.com"},
             {"status", "invited"},
             {"first_name", "Dave"},
             {"last_name", "Later"}},
            {{"owner", "ann@example.com"}, {"email", "erin@example.com"}, {"status", "requested"}},
            {{"owner", "ann@example.com"}, {"email", "gina@example.com"}, {"status", "blocked"}},
        });
        // 30 submitted addresses: two pages of the "not_invited" list.
        for (int i = 0; i < 30; ++i)
            contacts.push_back({{"owner", "ann@example.com"},
                                {"email", "n" + std::to_string(100 + i) + "@example.com"},
                                {"status", "not-invited"}});
        // These five accounts have fixed ids that the tests use directly. Dave and the thirty
        // n-addresses are given no id, so theirs must be looked up with CrvIdOf.
        auto seeded = cloud_->Seed(
            {{"accounts", json::array({account("ann@example.com", 100, "Ann", {{"access_token", "ann-token"}}),
                                       account("bob@example.com", 101, "Bob",
                                               {{"emails", json::array({{{"address", "bob.work@example.org"}}})},
                                                {"sites", json::array({{{"site_type", "twitter"},
                                                                        {"profile_url", "https://t.test/bob"}}})}}),
                                       account("carol@example.com", 102, "Carol"),
                                       account("erin@example.com", 104, "Erin",
                                               {{"sites", json::array({{{"site_type", "linkedin"},
                                                                        {"profile_url", "https://l.test/erin"}}})}}),
                                       account("gina@example.com", 106, "Gina")})},
             {"contacts", contacts}});
        ASSERT_EQ(seeded["accounts"].size(), 5u);
        // The import needs this local row as well as the session: without it the import answers
        // 500. The session's owner id and token must match Ann's seeded account, or the cloud
        // would not serve her lists.
        ann_ = AddUser(100, "Ann", "Test", "ann@example.com");
        models::OauthAccessToken session;
        session.ResourceOwnerId = 100;
        session.ServerToken = "ann-token";
        models::CurrentAccessToken::Set(session);
    }
    // The session is held outside the fixture, so it is cleared here lest the next test inherit
    // Ann's token.
    void TearDown() override {
        models::CurrentAccessToken::Clear();
        cloud_.reset();
        UsersTest::TearDown();
    }

    // The pushes are drained before returning, so a test can look at Events() straight after the
    // call.
    models::ImportResult Import() {
        auto result = models::ImportAllContacts(TheEngine(), models::CurrentSessionCaller(), 1);
        DrainPushTasks();
        return result;
    }
    // Translates a cloud id into the id of the local row, which is what friendships are keyed by.
    // A contact without a row gives the Id of a default CrvUser rather than failing.
    int64_t Local(int64_t crvId) { return models::GetCrvUserByCrvId(crvId).value_or(models::CrvUser{}).Id; }
    // Reads the friendship from Ann's side. A missing one gives the default Friendship's status,
    // so comparing with a status name fails plainly instead of crashing.
    std::string Status(int64_t crvId) {
        return models::GetFriendship(ann_.Id, Local(crvId)).value_or(models::Friendship{}).FriendshipStatus;
    }
    std::vector<std::string> EventTypes() {
        std::vector<std::string> out;
        for (const auto& e : Events()) out.push_back(e["type"]);
        return out;
    }
    // Every row of the contact tables, to compare before and after.
    std::string Snapshot() {
        // Ordering by id makes two dumps comparable, and selecting all columns makes a changed
        // value show even when the row count stays the same. The "|" after each value keeps
        // neighbours apart: 1 and 23 give "1|23|", while 12 and 3 give "12|3|".
        std::string out;
        for (const char* table : {"crv_user", "friendship", "email_account", "social_media", "notifications"}) {
            auto rows = framework::db::Query(std::string("SELECT * FROM ") + table + " ORDER BY id");
            EXPECT_TRUE(rows);
            for (const auto& r : rows->rows)
                for (const auto& v : r) out += v.AsText() + "|";
            out += "\n";
        }
        return out;
    }
    int64_t CrvIdOf(const std::string& address) {
        const json state = cloud_->State();
        for (const auto& a : state["accounts"])
            if (a["email"] == address) return a["id"];
        return 0;
    }

    std::unique_ptr<testing_support::CloudStandin> cloud_;
    // Its Id is the local row id, not the cloud id 100; Status and the friendship checks depend on
    // that difference.
    models::CrvUser ann_;
};

TEST_F(ContactImportTest, AQueuedRequestImportsEveryListIntoTheLocalTables) {
    // The worker as start-up binds it: the import for the current session.
    models::ContactImportEngine contacts(TheEngine());
    models::RequestQueue<models::ContactRequestEvent> queue(models::kRequestQueueCapacity);
    queue.Put({100});
    // Closed with one request waiting, so that the worker, which runs on the test's own thread,
    // handles it and returns instead of waiting for more.
    queue.Close();
    models::RunContactWorker(
        queue, contacts, [] {}, TheEngine().Clock());
    DrainPushTasks();

    // Every list read to its empty page, 25 contacts a page.
    std::vector<std::string> paths;
    // The client joins the base URL and the path with a doubled "/".
    for (const auto& r : cloud_->Requests()) paths.push_back(r["path"].get<std::string>().substr(1));
    // Thirty not_invited contacts fill page 1 with 25 and page 2 with 5, and page 3 is empty. A
    // short page does not end the reading: friends and blocked fit on page 1, yet page 2 is asked
    // for too.
    for (const char* page : {"/contacts/friends?page=1&per_page=25", "/contacts/friends?page=2&per_page=25",
                             "/contacts/not_invited?page=2&per_page=25", "/contacts/not_invited?page=3&per_page=25",
                             "/contacts/blocked?page=2&per_page=25"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), page), paths.end()) << page;
    EXPECT_EQ(cloud_->LastRequest()["headers"]["Authorization"], "Bearer ann-token");

    const int64_t dave = CrvIdOf("dave@example.com");
    EXPECT_EQ(Status(101), "friend");
    EXPECT_EQ(Status(102), "friend");
    EXPECT_EQ(Status(dave), "invited");
    EXPECT_EQ(Status(104), "requested");
    EXPECT_EQ(Status(106), "blocked");
    EXPECT_EQ(Status(CrvIdOf("n129@example.com")), "not-invited");
    // Ann herself, the five named contacts Bob, Carol, Dave, Erin and Gina, and the thirty
    // n-addresses: 36 rows.
    EXPECT_EQ(Count("crv_user"), 1 + 5 + 30);
    EXPECT_EQ(models::GetFriendship(ann_.Id, Local(101))->TrustLevel, "full");
    EXPECT_EQ(models::GetCrvUserByCrvId(dave).value_or(models::CrvUser{}).FirstName, "Dave");

    // Addresses only for friends; sites for friends and requests.
    auto addresses = [](int64_t crvId) {
        std::vector<std::string> out;
        for (const auto& a : models::GetAllEmailAccountSummary(crvId, "")) out.push_back(a.EmailAccountEmail);
        return out;
    };
    // Bob's list holds his account address first and then the one from his "emails" entry.
    EXPECT_EQ(addresses(101), (std::vector<std::string>{"bob@example.com", "bob.work@example.org"}));
    EXPECT_EQ(addresses(102), std::vector<std::string>{"carol@example.com"});
    EXPECT_TRUE(addresses(104).empty());
    EXPECT_TRUE(addresses(106).empty());
    EXPECT_EQ(models::GetAllSocialMediaByCrvId(101).size(), 1u);
    EXPECT_EQ(models::GetAllSocialMediaByCrvId(104).at(0).ProfileUrl, "https://l.test/erin");
    // One site of Bob's and one of Erin's. Erin's is stored while her request is still open,
    // although her address is not.
    EXPECT_EQ(Count("social_media"), 2);
    // Bob's and Ann's common friend, recorded from Bob's list entry.
    auto mutual = models::GetMutualContacts(ann_.Id, Local(101));
    ASSERT_EQ(mutual.size(), 1u);
    EXPECT_EQ(mutual[0].CrvId, 102);

    // The request from Erin: one notification with the exact texts, one push.
    auto notes = models::GetAllCrvNotification({}, {}, {}, {}, 0, -1);
    ASSERT_TRUE(notes);
    // Of 35 new contacts only Erin's request raises a notification; friends, invitations and
    // blocked contacts found by a first import do not.
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ((*notes)[0]["title"], "Erin Test");
    EXPECT_EQ((*notes)[0]["content"], "Erin Test wants to be your secure contact.");
    // Compared as stored text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ((*notes)[0]["params"], R"({"crvUserId":104,"event":"requested"})");
    EXPECT_EQ((*notes)[0]["crv_user_id"], 100);
    EXPECT_EQ((*notes)[0]["action"], "/contacts/requests?order_by=first_name");
    auto types = EventTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), "NOTIFICATIONS"), 1);
    // Each new contact's entry is pushed once.
    EXPECT_EQ(std::count(types.begin(), types.end(), "CONTACTS"), 35);
    EXPECT_EQ(std::count(types.begin(), types.end(), "CONTACT_DELETED"), 0);

    // Imported again unchanged: no new row, notification or push.
    const std::string before = Snapshot();
    // Drops the pushes of the first import, so that the check for no events speaks of the second
    // one alone.
    ClearEvents();
    EXPECT_EQ(Import().Status, 200);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ContactImportTest, AnAcceptedInvitationMovesTheContactBetweenLists) {
    ASSERT_EQ(Import().Status, 200);
    const int64_t dave = CrvIdOf("dave@example.com");
    // Names the existing contact by id, so its status changes in place. The other contacts stay as
    // they were, which is why the next import pushes events about Dave alone.
    cloud_->Seed({{"contacts", json::array({{{"owner", "ann@example.com"}, {"id", dave}, {"status", "friend"}}})}});
    ClearEvents();
    ASSERT_EQ(Import().Status, 200);
    EXPECT_EQ(Status(dave), "friend");
    auto events = Events();
    // The order is part of the check: the notification, then removal from the old list, then the
    // entry in the new one. Being an ASSERT, it also guards the indexing of the three events
    // below.
    ASSERT_EQ(EventTypes(), (std::vector<std::string>{"NOTIFICATIONS", "CONTACT_DELETED", "CONTACTS"}));
    EXPECT_EQ(events[0]["data"]["notification"][0]["content"], "Dave Later accepted your secure contact request.");
    // contact_id is the local row id and contact_type the list the contact leaves. The CONTACTS
    // entry checked next carries the cloud id as crv_id.
    EXPECT_EQ(events[1]["data"], (json{{"contact_id", Local(dave)}, {"contact_type", "invited"}}));
    EXPECT_EQ(events[2]["data"]["contacts"][0]["crv_id"], dave);
    EXPECT_EQ(events[2]["data"]["contacts"][0]["friendship_status"], "friend");
    // Bob is the one contact with full trust and Erin the one open request. Dave becomes a friend
    // without a trust level, so he adds to none of the three counts.
    EXPECT_EQ(events[2]["data"]["meta"], (json{{"fully_trusted", 1}, {"mostly_trusted", 0}, {"requested", 1}}));
}

TEST_F(ContactImportTest, A503MidImportChangesNothingAndAFailedListRemovesNothing) {
    ASSERT_EQ(Import().Status, 200);
    const std::string before = Snapshot();
    // The cloud changes: Gina is gone, Bob is blocked. Then the last list
    // cannot be read.
    ASSERT_TRUE(crv_api::DeleteContact(cloud_->Http(), "ann-token", 106));
    // Both changes are in place before the failing import. Bob is already missing from the friends
    // list when the blocked list fails, so an import that wrote while it read would alter the
    // snapshot.
    cloud_->Seed({{"contacts", json::array({{{"owner", "ann@example.com"}, {"id", 101}, {"status", "blocked"}}})}});
    // Forced for one request only, so the next import can read the blocked list and find Bob
    // there.
    cloud_->Force({{"path", "/contacts/blocked"}, {"status", 503}, {"times", 1}});
    ClearEvents();
    auto result = Import();
    EXPECT_EQ(result.Status, 503);
    EXPECT_TRUE(result.Contacts.empty());
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(Events().empty());

    // A list answering 500: what was read is stored, nobody is removed.
    cloud_->Force({{"path", "/contacts/invited"}, {"status", 500}, {"times", 1}});
    result = Import();
    // A 500 costs only the one list, while the 503 above gave up the whole import. Bob's new
    // status is therefore stored this time.
    EXPECT_EQ(result.Status, 200);
    EXPECT_EQ(Status(101), "blocked");
    // Gina is on no list that was read, but with one list missing her absence proves nothing, so
    // her row stays. Dave, whose list is the one that failed, keeps his status for the same
    // reason.
    EXPECT_TRUE(models::GetCrvUserByCrvId(106));
    EXPECT_EQ(Status(CrvIdOf("dave@example.com")), "invited");
}

TEST_F(ContactImportTest, AContactGoneFromEveryListIsDeletedWithItsRows) {
    ASSERT_EQ(Import().Status, 200);
    // Read before the second import, since the row that gives this id is gone afterwards and both
    // the friendship check and the event need it.
    const int64_t gina = Local(106);
    // A notification about Gina and one about someone else.
    for (int64_t about : {106, 104}) {
        models::CrvNotification n;
        n.ResourceType = "CrvUser";
        // Holds the contact's cloud id, not the local row id that the CONTACT_DELETED event
        // carries.
        n.ResourceId = about;
        n.CrvUserId = 100;
        ASSERT_TRUE(models::AddCrvNotification(n));
    }
    ASSERT_TRUE(crv_api::DeleteContact(cloud_->Http(), "ann-token", 106));
    ClearEvents();
    ASSERT_EQ(Import().Status, 200);
    EXPECT_FALSE(models::GetCrvUserByCrvId(106));
    EXPECT_FALSE(models::GetFriendship(ann_.Id, gina));
    EXPECT_EQ(EventTypes(), std::vector<std::string>{"CONTACT_DELETED"});
    EXPECT_EQ(Events()[0]["data"], (json{{"contact_id", gina}, {"contact_type", "blocked"}}));
    EXPECT_EQ(models::GetAllCrvNotificationTotal({{"ResourceId", "106"}}).value(), 0);
    // One added above and one raised by the first import for Erin's request. Deleting Gina must
    // take the notifications about her and leave these.
    EXPECT_EQ(models::GetAllCrvNotificationTotal({{"ResourceId", "104"}}).value(), 2);
    // Gina's row is the one missing from the full count: 35 instead of 36.
    EXPECT_EQ(Count("crv_user"), 1 + 4 + 30);
    // The signed-in user's own row is never removed.
    EXPECT_TRUE(models::GetCrvUserByCrvId(100));
}

TEST_F(ContactImportTest, TheImportNeedsTheOwnersRowAndTheSessionsUser) {
    // Without the owner's row the friendships have nothing to hang on, so the import answers 500
    // and stores no contact either.
    ASSERT_TRUE(models::DeleteCrvUser(ann_.Id));
    EXPECT_EQ(Import().Status, 500);
    EXPECT_EQ(Count("crv_user"), 0);
    EXPECT_EQ(Count("friendship"), 0);

    // A caller whose session went to another user reads nothing of that
    // user's lists: the cloud refuses the empty token.
    ann_ = AddUser(100, "Ann", "Test", "ann@example.com");
    // Ann's row is back, so a missing owner cannot be what stops the import this time. The caller
    // is taken while the session is still Ann's and stays bound to her: once the session belongs
    // to user 101 it gives an empty token, not Bob's.
    auto caller = models::CurrentSessionCaller();
    models::OauthAccessToken other;
    other.ResourceOwnerId = 101;
    other.ServerToken = "bob-token";
    models::CurrentAccessToken::Set(other);
    EXPECT_EQ(caller.CurrentToken(), "");
    // Called directly, because Import() would take a new caller from the session that is now
    // current and so lose the case being tested.
    auto result = models::ImportAllContacts(TheEngine(), caller, 1);
    EXPECT_EQ(result.Status, 401);
    EXPECT_TRUE(result.Contacts.empty());
    EXPECT_EQ(Count("friendship"), 0);
}

TEST_F(ContactImportTest, TheSupportContactAndSingleRefreshes) {
    // This caller carries its user id and token itself, so what follows does not depend on the
    // current session.
    auto caller = models::FixedCloudCaller(100, "ann-token");
    models::FetchSupportContact(TheEngine(), caller);
    DrainPushTasks();
    auto support = models::GetCrvUserByCrvId(models::SupportContactId);
    // The support contact is nowhere in the seed; the fetch alone brings in its row and makes it a
    // friend, with a single push.
    ASSERT_TRUE(support);
    EXPECT_EQ(support->FirstName, "Corvane");
    EXPECT_EQ(Status(models::SupportContactId), "friend");
    EXPECT_EQ(EventTypes(), std::vector<std::string>{"CONTACTS"});

    // Not for a user without a local row; nothing on a failing answer.
    ASSERT_TRUE(framework::db::Exec("DELETE FROM friendship"));
    // The token is valid, so the lack of a local row for user 555 is the one thing that can stop
    // this fetch.
    models::FetchSupportContact(TheEngine(), models::FixedCloudCaller(555, "ann-token"));
    // Set after the call for user 555, so that call cannot use up the single forced answer meant
    // for Ann's fetch.
    cloud_->Force({{"path", "/contacts/2"}, {"status", 500}, {"times", 1}});
    models::FetchSupportContact(TheEngine(), caller);
    // One count serves both calls, as the table was emptied before them and either would have
    // added a friendship.
    EXPECT_EQ(Count("friendship"), 0);

    // The accept endpoint's refresh of one contact.
    models::CrvUser erin;
    // Only the cloud id is filled in. No import has run in this test, so Erin has no local row yet
    // and the refresh has to create it along with the friendship.
    erin.CrvId = 104;
    models::UpdateSingleContact(TheEngine(), caller, ann_, erin);
    EXPECT_EQ(Status(104), "requested");
    // Erin's request is notified just as in a full import, and the count of one shows that the
    // support contact raised no notification.
    EXPECT_EQ(Count("notifications"), 1);
}

}  // namespace
