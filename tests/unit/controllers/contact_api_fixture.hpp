#pragma once
// The contact, invitation and site endpoints as the program serves them: the
// sign-in fixture (real filters and routes, the cloud stand-in, a fake clock)
// with the delayed contact re-imports kept instead of run, and helpers that
// build the cloud's and the local side of the user's contacts.
#include <chrono>
#include <string>
#include <vector>

#include "controllers/account_api_fixture.hpp"
#include "framework/http.hpp"
#include "models/contacts/contact_import.hpp"
#include "models/contacts/friendship.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/oauth_access_token.hpp"
#include "tasks/contact_reimport.hpp"

namespace contact_api_test {

using nlohmann::json;
using namespace std::chrono_literals;

class ContactApiTest : public account_api_test::AccountApiTest {
protected:
    // The re-imports queued so far, each by the delay after which it put its
    // request on the contact queue: the clock moves on a second at a time
    // until no background task waits for its time. The queue is left empty.
    std::vector<std::chrono::seconds> TakeReimports() {
        auto& workers = TheEngine().Workers();
        auto& queue = models::PublishContactRequest(TheEngine().Queues());
        std::vector<std::chrono::seconds> out;
        std::chrono::seconds waited{0};
        workers.WaitIdle();
        while (true) {
            for (; queue.Size() > 0; queue.Take()) out.push_back(waited);
            if (workers.Delayed() == 0) return out;
            clock_->Advance(1s);
            ++waited;
            workers.WaitIdle();
        }
    }

    // Signs in the seeded user (Alice) and returns the browser.
    account_api_test::Browser SignedIn() {
        auto browser = SignIn();
        // The sign-in's own jobs are dropped with its engine: what the
        // fresh one runs is the contact endpoints' work alone.
        UseClock(clock_);
        app_.SetServices(&TheEngine());
        browser_ = browser;
        cloud_->Reset();
        return browser;
    }

    // Seeds people with a relation to Alice in the cloud ({"email", "status",
    // ...} of the stand-in's contact seed; an address without an account gets
    // one), then imports Alice's lists into the local mirror.
    void SeedAndImport(const json& contacts) {
        json accounts = json::array();
        for (const auto& c : contacts)
            accounts.push_back(
                {{"email", c["email"]}, {"first_name", c.value("first_name", "F")}, {"last_name", "Test"}});
        json seeded = contacts;
        for (auto& c : seeded) c["owner"] = account_api_test::kEmail;
        cloud_->Seed({{"accounts", accounts}, {"contacts", seeded}});
        models::ImportAllContacts(TheEngine(), models::FixedCloudCaller(crvId_, models::GetCurrentServerToken()), 1);
        cloud_->Reset();
    }

    // The local id of the user row with that primary address; 0 when none.
    static int64_t LocalId(const std::string& address) {
        auto rows = framework::db::Query("SELECT id FROM crv_user WHERE primary_email_address = ?", {address});
        return rows && !rows->rows.empty() ? rows->rows[0][0].AsInt() : 0;
    }
    int64_t OwnerId() {
        auto owner = models::GetCrvUserByCrvId(crvId_);
        EXPECT_TRUE(owner);
        return owner ? owner->Id : 0;
    }
    // Alice's relation to the user with that local id; none when there is none.
    std::optional<models::Friendship> Relation(int64_t localId) {
        auto row = models::GetFriendship(OwnerId(), localId);
        if (!row) return std::nullopt;
        return *row;
    }

    // A request of the signed-in browser.
    account_api_test::Answer As(const std::string& method, const std::string& target, const std::string& form = "") {
        return Send(method, target, form, &browser_);
    }

    account_api_test::Browser browser_;
};

using Delays = std::vector<std::chrono::seconds>;

}  // namespace contact_api_test
