/*
 * Checks the JSON account summary built from rows in a test store, in its sign-in and
 * account-endpoint kinds: the key order, the mail-account state and the notification count. The
 * fixture's helpers write the rows through the models, and a table of cases says which accounts,
 * settings and local user exist. Every case clears those three tables first, while the
 * notifications are written once and shared by all cases. A second, storeless test covers how a
 * status text turns into the registered-user flag.
 */
#include "models/account/account_summary.hpp"

#include <gtest/gtest.h>

#include "models/store/crv_notification.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/store_fixture.hpp"

namespace {

using framework::orm::Json;
using models::SummaryFor;
using Names = std::vector<std::string>;

// Ties the rows together: it is the owner of the mail accounts and notifications, the CrvId of the
// local user and the Id of the record being summarised.
constexpr int64_t kUser = 100;

class AccountSummaryTest : public store_test::StoreTest {
protected:
    // Settings are joined to their account by the id the store has just given, so the account must
    // be added first. A failed insert is reported with EXPECT and yields 0, since gtest's ASSERT
    // cannot be used in a function that returns a value.
    int64_t AddAccount(const std::string& address, bool primary, bool withSettings) {
        models::EmailAccount account;
        account.EmailAccountEmail = address;
        account.EmailAccountCrvUserId = kUser;
        account.EmailAccountIsPrimary = primary ? 1 : 0;
        account.EmailAccountEnabled = 1;
        auto id = models::AddEmailAccount(account);
        EXPECT_TRUE(id);
        if (withSettings) {
            models::EmailSettings settings;
            settings.EmailAccountId = id.value_or(0);
            settings.EmailAddress = address;
            EXPECT_TRUE(models::AddEmailSettings(settings));
        }
        return id.value_or(0);
    }
    void AddNotification(int status) {
        models::CrvNotification n;
        n.CrvUserId = kUser;
        n.Status = status;
        ASSERT_TRUE(models::AddCrvNotification(n));
    }
};

struct Case {
    const char* name;
    // Accounts as (address, primary, with settings), in the order added.
    std::vector<std::tuple<std::string, bool, bool>> accounts;
    bool localUser;
    // "email_settings_ok" for the sign-in and for the account endpoint.
    bool okSignIn, okEndpoint;
    const char* primaryEmail;  // "email_account_email" of "primary_email"; null: none
};

TEST_F(AccountSummaryTest, KeysAndMailAccountStateForBothSummaries) {
    const Case cases[] = {
        {"no mail account", {}, true, false, false, nullptr},
        {"one primary account without settings",
         {{"me@example.com", true, false}},
         true,
         false,
         false,
         "me@example.com"},
        {"another account with settings",
         {{"me@example.com", true, false}, {"other@example.com", false, true}},
         true,
         true,
         false,
         "me@example.com"},
        {"primary with settings", {{"me@example.com", true, true}}, true, true, true, "me@example.com"},
        {"primary differs in letter case", {{"Me@example.com", true, true}}, true, true, false, nullptr},
        {"no local user row", {{"me@example.com", true, false}}, false, false, false, "me@example.com"},
    };
    // Statuses 0, 1 and 1 give 2 for the sign-in and 1 for the endpoint. They are added outside
    // the loop because the loop does not clear them; added inside, the totals would grow with each
    // case.
    AddNotification(0);
    AddNotification(1);
    AddNotification(1);
    crv_api_model::CrvUser record;
    record.Id = kUser;
    record.PrimaryEmailAddress = "me@example.com";
    record.Status = "verified";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows left from the case before would show up in the account lists and break the size and
        // index checks below.
        ASSERT_TRUE(framework::db::Exec("DELETE FROM email_account"));
        ASSERT_TRUE(framework::db::Exec("DELETE FROM email_settings"));
        ASSERT_TRUE(framework::db::Exec("DELETE FROM crv_user"));
        if (c.localUser) {
            models::CrvUser user;
            user.CrvId = kUser;
            ASSERT_TRUE(models::AddCrvUser(user));
        }
        // Kept in the order of insertion, because the summary's lists are compared with the case's
        // accounts index by index.
        std::vector<int64_t> ids;
        for (const auto& [address, primary, settings] : c.accounts)
            ids.push_back(AddAccount(address, primary, settings));

        for (auto kind : {SummaryFor::SignIn, SummaryFor::AccountEndpoint}) {
            const bool signIn = kind == SummaryFor::SignIn;
            SCOPED_TRACE(signIn ? "sign-in" : "account endpoint");
            Json summary = models::AccountSummary(record, kind);
            // Compared as a vector, so the order of the keys counts as well as their presence.
            Names keys{"id",
                       "crv_user",
                       "service_id",
                       "avatar_urls",
                       "first_name",
                       "last_name",
                       "company_name",
                       "status",
                       "primary_email_address",
                       "primary_email",
                       "email_settings_ok",
                       "email_settings_statuses",
                       "email_accounts",
                       "unread_emails"};
            // With a local user the sign-in ends in fully_trusted, mostly_trusted,
            // total_notification, and the endpoint puts total_notification first. Without one,
            // both end in total_notification alone, since the trust counts are left out.
            Names tail = c.localUser ? Names{"fully_trusted", "mostly_trusted"} : Names{};
            if (signIn) tail.push_back("total_notification");
            else tail.insert(tail.begin(), "total_notification");
            keys.insert(keys.end(), tail.begin(), tail.end());
            EXPECT_EQ(store_test::Keys(summary), keys);

            EXPECT_EQ(summary["email_settings_ok"], signIn ? c.okSignIn : c.okEndpoint);
            if (c.primaryEmail) {
                EXPECT_EQ(summary["primary_email"]["email_account_email"], c.primaryEmail);
            } else {
                EXPECT_TRUE(summary["primary_email"].is_null());
            }
            // ASSERT stops the test here when a size differs, so the loop below cannot index past
            // the end of either list.
            ASSERT_EQ(summary["email_accounts"].size(), c.accounts.size());
            ASSERT_EQ(summary["email_settings_statuses"].size(), c.accounts.size());
            for (size_t i = 0; i < c.accounts.size(); ++i) {
                // "status" is a boolean telling whether this very account has settings, unlike
                // email_settings_ok, which speaks for the user as a whole.
                EXPECT_EQ(summary["email_settings_statuses"][i],
                          Json({{"email_account_id", ids[i]}, {"status", std::get<2>(c.accounts[i])}}));
                EXPECT_EQ(summary["email_accounts"][i]["id"], ids[i]);
            }
            if (c.accounts.empty()) {
                EXPECT_TRUE(summary["unread_emails"].is_null());
            }
            // The sign-in counts the notifications above status 0, the
            // account endpoint the unread ones.
            EXPECT_EQ(summary["total_notification"], signIn ? 2 : 1);
        }
    }
}

TEST(AccountSummary, VerifiedStatusMakesARegisteredUser) {
    // The match is exact: "Verified" leaves the flag false. The status can set the flag but does
    // not clear it, so "unverified" with the flag already true stays true.
    const struct {
        const char* status;
        bool flag, expected;
    } cases[] = {{"verified", false, true}, {"Verified", false, false}, {"unverified", true, true}, {"", false, false}};
    for (const auto& c : cases) {
        crv_api_model::CrvUser record;
        record.Status = c.status;
        record.CrvUser = c.flag;
        models::MarkVerified(record);
        EXPECT_EQ(record.CrvUser, c.expected) << c.status;
    }
}

}  // namespace
