/*
 * Runs the email account model functions against a store holding a few rows and checks what
 * callers get back: lookups, filtered lists, updates, deletes, the summary, the JSON views and the
 * address list. The fixture's helpers insert the rows: Add creates an account, and AddSettings
 * attaches a settings row through that account's Id, so the account has to be added first. Owners
 * 7 and 8 share the tables, which shows whether a per-user query keeps to one owner; owner 9 has
 * no rows and serves as the no-match case.
 */
#include "models/store/email_account.hpp"

#include <gtest/gtest.h>

#include "models/store/email_settings.hpp"
#include "models/store_fixture.hpp"

namespace {

using models::EmailAccount;
using models::EmailSettings;
using store_test::Keys;

class EmailAccountTest : public store_test::StoreTest {
protected:
    // AddEmailAccount writes the new row's key into a.Id, so the returned copy can be used for
    // later lookups. A failed insert is reported with EXPECT_TRUE because ASSERT_TRUE only works
    // in functions returning void.
    EmailAccount Add(int64_t owner, const std::string& address, int64_t primary = 0, int64_t enabled = 1) {
        EmailAccount a;
        // Derived from the owner, so owner 7 gets 107 and all accounts of one owner share the
        // value; tests tell accounts apart by Id.
        a.EmailAccountCrvEmailAccountId = 100 + owner;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = owner;
        a.EmailAccountPersonalString = "Name";
        a.EmailAccountIsPrimary = primary;
        a.EmailAccountEnabled = enabled;
        auto id = models::AddEmailAccount(a);
        EXPECT_TRUE(id) << id.error().text;
        return a;
    }
    // The accountId must be the Id of an account already added. The provider also decides
    // UseOauth: "google" gives 1, an empty string gives 0.
    EmailSettings AddSettings(int64_t accountId, int64_t authenticated, const std::string& provider) {
        EmailSettings s;
        s.EmailAccountId = accountId;
        s.EmailAddress = "x@example.org";
        s.IncomingServerHost = "imap.example.org";
        s.IncomingServerPort = 993;
        s.OutgoingServerPort = 587;
        // The passwords, both tokens and the expiry hold distinctive values that the views test
        // searches for in its JSON output. Changing one here means changing that list too, or the
        // search would pass without looking for the right text.
        s.IncomingPassword = "-----BEGIN PGP MESSAGE----- secret";
        s.OutgoingPassword = "-----BEGIN PGP MESSAGE----- secret";
        s.AccessToken = "access-token-value";
        s.RefreshToken = "refresh-token-value";
        s.TokenExpiresAt = 1900000000;
        s.IsAuthenticated = authenticated;
        s.UseOauth = provider.empty() ? 0 : 1;
        s.OauthServiceProvider = provider;
        auto id = models::AddEmailSettings(s);
        EXPECT_TRUE(id) << id.error().text;
        return s;
    }
};

TEST_F(EmailAccountTest, AddReadListUpdateDelete) {
    auto first = Add(7, "first@example.org");
    auto primary = Add(7, "primary@example.org", 1);
    Add(7, "off@example.org", 0, 0);
    Add(8, "other@example.org", 1);

    EXPECT_EQ(models::GetEmailAccountById(first.Id)->EmailAccountEmail, "first@example.org");
    // The primary account was added second, so a lookup that merely took owner 7's first row would
    // fail here.
    EXPECT_EQ(models::GetPrimaryEmailAccount(7)->Id, primary.Id);
    // A user without accounts gets an error with this text, not an empty account.
    EXPECT_EQ(models::GetPrimaryEmailAccount(9).error().text, "<QuerySeter> no row found");

    // The callers' filters, limit -1 (every match) and 1 (the first).
    auto enabled =
        models::GetAllEmailAccount({{"EmailAccountCrvUserId", "7"}, {"EmailAccountEnabled", "1"}}, {}, {}, {}, 0, -1);
    ASSERT_TRUE(enabled);
    EXPECT_EQ(enabled->size(), 2u);
    auto one = models::GetAllEmailAccount({{"EmailAccountCrvUserId", "7"}}, {}, {}, {}, 0, 1);
    EXPECT_EQ(one->size(), 1u);
    // The second argument limits the returned fields, so the row below holds Id and nothing else.
    auto byAddress = models::GetAllEmailAccount({{"EmailAccountEmail", "primary@example.org"}}, {"Id"}, {}, {}, 0, 1);
    ASSERT_EQ(byAddress->size(), 1u);
    EXPECT_EQ((*byAddress)[0], (framework::orm::Json{{"Id", primary.Id}}));
    // A sort direction given while the sort list before it is empty is refused, not ignored.
    EXPECT_EQ(models::GetAllEmailAccount({}, {}, {}, {"asc"}, 0, -1).error().text, "Error: unused 'order' fields");

    first.EmailAccountEmailSignature = "-- me";
    ASSERT_TRUE(models::UpdateEmailAccountById(first));
    EXPECT_EQ(models::GetEmailAccountById(first.Id)->EmailAccountEmailSignature, "-- me");
    // An update needs an existing row: Id 999 matches none and gives the same error as a failed
    // read.
    EmailAccount missing;
    missing.Id = 999;
    EXPECT_EQ(models::UpdateEmailAccountById(missing).error().text, "<QuerySeter> no row found");
}

TEST_F(EmailAccountTest, DeleteRemovesTheSettingsRowAndAMissingIdDeletesNothing) {
    auto a = Add(7, "a@example.org");
    auto b = Add(7, "b@example.org");
    AddSettings(a.Id, 1, "");
    AddSettings(b.Id, 1, "");

    // The failing delete runs first, while both tables still hold two rows, so the counts show
    // that it touched neither of them.
    EXPECT_EQ(models::DeleteEmailAccount(999).error().text, "<QuerySeter> no row found");
    EXPECT_EQ(Count("email_account"), 2);
    EXPECT_EQ(Count("email_settings"), 2);

    // Both accounts belong to owner 7, so b's settings surviving shows that the settings are
    // removed by account Id and not by owner.
    ASSERT_TRUE(models::DeleteEmailAccount(a.Id));
    EXPECT_FALSE(models::GetEmailAccountById(a.Id));
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(a.Id));
    EXPECT_TRUE(models::GetEmailSettingsByEmailAccountId(b.Id));
}

TEST_F(EmailAccountTest, SummaryListsPrimaryFirstWithProviderAndSettings) {
    auto plain = Add(7, "someone@example.org");
    // Added second, so coming first in the summary is due to the primary flag and not to insertion
    // order. Its upper-case domain must still be reduced to "gmail".
    auto gmail = Add(7, "Me@GMAIL.COM", 1);
    auto broken = Add(7, "no-at-sign");
    Add(8, "other@gmail.com", 1);
    AddSettings(gmail.Id, 1, "google");

    auto all = models::GetAllEmailAccountSummary(7, "");
    // Owner 8's account is left out, although it is a primary one too.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Id, gmail.Id);
    EXPECT_EQ(all[0].Domain, "gmail");
    EXPECT_EQ(all[0].IsAuthenticated, 1);
    EXPECT_EQ(all[0].OauthServiceProvider, "google");
    // Only the primary's position is checked, so the other two are found by Id. The plain account
    // has no settings row and reads as not authenticated with an empty provider; the address
    // without an @ yields an empty domain, not "other".
    for (const auto& s : all) {
        if (s.Id == plain.Id) {
            EXPECT_EQ(s.Domain, "other");
            EXPECT_EQ(s.IsAuthenticated, 0);
            EXPECT_EQ(s.OauthServiceProvider, "");
        }
        if (s.Id == broken.Id) {
            EXPECT_EQ(s.Domain, "");
        }
    }

    // An address selects exactly that text, case included.
    auto exact = models::GetAllEmailAccountSummary(7, "someone@example.org");
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].Id, plain.Id);
    EXPECT_TRUE(models::GetAllEmailAccountSummary(7, "SOMEONE@example.org").empty());
    EXPECT_TRUE(models::GetAllEmailAccountSummary(9, "").empty());
}

TEST_F(EmailAccountTest, ViewsHaveExactlyTheirKeysAndNoSecret) {
    auto with = Add(7, "with@gmail.com", 1);
    auto without = Add(7, "without@example.org");
    AddSettings(with.Id, 1, "google");
    const std::vector<std::string> account = {"id",
                                              "email_account_crv_email_account_id",
                                              "email_account_email",
                                              "email_account_crv_user_id",
                                              "email_account_personal_string",
                                              "email_account_email_signature",
                                              "email_account_is_primary",
                                              "email_account_enabled",
                                              "domain"};
    // Works on a copy of the shared account keys, so each view can append its own extra keys
    // without affecting the next.
    auto plus = [&](std::vector<std::string> more) {
        auto keys = account;
        keys.insert(keys.end(), more.begin(), more.end());
        return keys;
    };
    const std::vector<std::string> settings = {"id",
                                               "incoming_username",
                                               "incoming_server_type",
                                               "incoming_server_host",
                                               "incoming_server_port",
                                               "incoming_security_type",
                                               "outgoing_username",
                                               "outgoing_server_type",
                                               "outgoing_server_host",
                                               "outgoing_server_port",
                                               "outgoing_security_type",
                                               "oauth_service_provider",
                                               "use_oauth"};
    // The at(0) call throws on an empty list, so a missing summary fails the test instead of
    // reading past the end.
    auto summary = models::GetAllEmailAccountSummary(7, "with@gmail.com").at(0).ToJson();
    struct View {
        const char* name;
        nlohmann::ordered_json json;
        std::vector<std::string> keys;
    };
    const std::vector<View> views = {
        {"GetJson", with.GetJson(), plus({"settings"})},
        {"GetJson without settings", without.GetJson(), plus({"settings"})},
        {"GetSimpleJson", with.GetSimpleJson(), plus({"is_authenticated", "oauth_service_provider"})},
        {"summary", summary, plus({"is_authenticated", "oauth_service_provider"})},
    };
    for (const auto& v : views) {
        // Vectors compare element by element, so a key that is added, dropped or moved fails the
        // check.
        EXPECT_EQ(Keys(v.json), v.keys) << v.name;
        if (v.json.contains("settings")) {
            EXPECT_EQ(Keys(v.json["settings"]), settings) << v.name;
        }
        // The whole document is searched as text, so a secret nested under "settings" is found as
        // well.
        const std::string text = v.json.dump();
        for (const char* secret : {"secret", "access-token-value", "refresh-token-value", "1900000000"})
            EXPECT_EQ(text.find(secret), std::string::npos) << v.name << " shows " << secret;
    }

    // Values with and without a settings row.
    auto a = with.GetJson();
    EXPECT_EQ(a["domain"], "gmail");
    // The settings id is the string "0" even for the account that has a settings row, so it cannot
    // be used to tell whether one exists.
    EXPECT_EQ(a["settings"]["id"], "0");
    EXPECT_EQ(a["settings"]["incoming_server_port"], 993);
    EXPECT_EQ(a["settings"]["use_oauth"], 1);
    auto b = without.GetJson();
    EXPECT_EQ(b["settings"]["id"], "0");
    // The port changes type: it is the number 993 with a settings row but an empty string without
    // one, whereas use_oauth stays a number.
    EXPECT_EQ(b["settings"]["incoming_server_port"], "");
    EXPECT_EQ(b["settings"]["use_oauth"], 0);
    EXPECT_EQ(with.GetSimpleJson()["is_authenticated"], 1);
    EXPECT_EQ(without.GetSimpleJson()["is_authenticated"], 0);
    EXPECT_EQ(without.GetSimpleJson()["oauth_service_provider"], "");
}

TEST_F(EmailAccountTest, AddressListNamesThePrimaryAddressOnceAndFirst) {
    ASSERT_TRUE(framework::db::Exec(
        "CREATE TABLE IF NOT EXISTS crv_user (id integer PRIMARY KEY, crv_id integer, primary_email_address text)"));
    ASSERT_TRUE(
        framework::db::Exec("INSERT INTO crv_user (crv_id, primary_email_address) VALUES (7, ?)", {"main@yahoo.com"}));
    // Inserted before the primary account, so the order checked below cannot come from insertion
    // order.
    Add(7, "second@example.org");
    Add(7, "main@yahoo.com", 1);
    Add(8, "stranger@example.org");

    auto list = models::GetAllEmailAccountAddressesByCrvId(7);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("email_address"), "main@yahoo.com");
    EXPECT_EQ(list[0].at("domain"), "yahoo");
    EXPECT_EQ(list[1].at("email_address"), "second@example.org");
    EXPECT_EQ(list[1].at("domain"), "other");
}

}  // namespace
