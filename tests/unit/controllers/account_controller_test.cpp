// The account endpoints against the cloud stand-in: sign-up, verification and
// password reset, the summary, profile and avatar, password change, settings,
// sign-out and account deletion.
#include <gtest/gtest.h>

#include "controllers/account_api_fixture.hpp"
#include "crv_api_sdk/client.hpp"
#include "lib/base64.hpp"
#include "models/engine/engine.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_notification.hpp"
#include "models/store/crv_user.hpp"
#include "models/store_fixture.hpp"

namespace {

using account_api_test::AccountApiTest;
using account_api_test::Browser;
using account_api_test::ErrorBody;
using account_api_test::kEmail;
using account_api_test::kPassword;
using nlohmann::json;
using Names = std::vector<std::string>;

// A multipart form: the text fields, then one file field "avatar" when a
// file name is given.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& filename = "",
                      const std::string& bytes = "") {
    // The delimiter is the fixed text "--B", which has to agree with the boundary in kMultipart; a
    // value holding a line that starts with it would break the form. Without fields and without a
    // file name the result is just the closing "--B--", a form with no parts.
    std::string body;
    for (const auto& [k, v] : fields)
        body += "--B\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    // The file name decides whether there is a file part: with an empty one, bytes is ignored.
    if (!filename.empty())
        body += "--B\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"" + filename +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    return body + "--B--\r\n";
}
// Sent as the content type with every body from Multipart. The boundary must stay "B", or the
// server would not find the parts.
constexpr const char* kMultipart = "multipart/form-data; boundary=B";

// "topic input" of every task row, in id order.
Names TaskRows() {
    // With rows ordered by id, back() on the result is the row with the highest id, which the
    // interval tests rely on to find the mail check.
    Names out;
    auto rows = framework::db::Query("SELECT topic, input FROM task ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& r : rows->rows) out.push_back(r[0].AsText() + " " + r[1].AsText());
    return out;
}

// Follows one new user, Bob, from sign-up to a verified account, then asks for a password reset
// for the seeded account. The steps build on each other: the code exists once the sign-up
// succeeded, and verifying needs Bob's token.
TEST_F(AccountApiTest, SignUpVerifyAndPasswordReset) {
    // The sign-up carries the app id and its signature in the query, as no user token exists yet.
    const std::string signUp = "/api/account?" + AppProof();
    auto shortPassword = Send("POST", signUp, "first_name=Bob&last_name=B&email=bob%40example.com&password=1234567");
    EXPECT_EQ(shortPassword.status, 401);
    EXPECT_EQ(shortPassword.Json(), ErrorBody("validation_error", "Password Minimum size is 8"));
    // Seven characters are refused before the cloud is asked. The fixture cleared the request log
    // in SetUp, so an empty log proves it.
    EXPECT_TRUE(cloud_->Requests().empty());

    auto created = Send("POST", signUp, "first_name=Bob&last_name=B&email=bob%40example.com&password=12345678");
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.Json()["status"], "unverified");
    // The refused attempt left no request, so entry 0 is the accepted sign-up.
    const std::string sent = cloud_->Requests().at(0)["body"];
    // The cloud must receive the digest and not the password. The second search includes a closing
    // quote, so it matches the clear password as the end of a JSON string value and not the same
    // digits in the middle of other text.
    EXPECT_NE(sent.find(crv_api_sdk::PasswordDigest("12345678")), std::string::npos);
    EXPECT_EQ(sent.find("12345678\""), std::string::npos);
    // The same form a second time: the cloud's refusal comes back with its status 422 and a
    // readable error.
    auto taken = Send("POST", signUp, "first_name=Bob&last_name=B&email=bob%40example.com&password=12345678");
    EXPECT_EQ(taken.status, 422);
    EXPECT_EQ(taken.Json(), ErrorBody("email_taken", "Email has already been taken"));

    // Verification: the code goes to the cloud with the token of the sign-in
    // the request carries; without one the cloud refuses.
    std::string code;
    // Kept in a named value so that the references the loop takes into it stay valid while it
    // runs.
    const json state = cloud_->State();
    // Picked by address, because the cloud's list also holds the seeded account.
    for (const auto& account : state["accounts"])
        if (account["email"] == "bob@example.com") code = account["verification_code"].get<std::string>();
    const std::string verify = "/api/account/verify?" + AppProof();
    // No browser is passed, so the request has the app proof but no token. The code is the right
    // one; what is missing is the sign-in.
    auto anonymous = Send("PUT", verify, "code=" + code);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, "false");
    Browser bob;
    auto signIn = Token("grant_type=password&username=bob%40example.com&password=12345678", &bob);
    ASSERT_EQ(signIn.status, 200) << signIn.body;
    // An account that is not yet verified can sign in; crv_user is false until the code was
    // accepted and turns true in the last check of this part.
    EXPECT_EQ(signIn.Json()["account"]["crv_user"], false);
    bob.token = signIn.Json()["access_token"].get<std::string>();
    EXPECT_EQ(Send("PUT", verify, "code=000000" + code, &bob).status, 422);
    auto verified = Send("PUT", verify, "code=" + code, &bob);
    EXPECT_EQ(verified.status, 204);
    EXPECT_EQ(verified.body, "");
    EXPECT_EQ(Send("GET", "/api/account", "", &bob).Json()["account"]["crv_user"], true);

    // Password reset: the cloud mails the link; the answer has no body.
    const std::string reset = "/api/users/password?" + AppProof();
    // A malformed address gets a validation error, while a well-formed one that no account has
    // gets 422 at the end of this test.
    EXPECT_EQ(Send("POST", reset, "email=not-an-address").Json(),
              ErrorBody("validation_error", "Email Must be a valid email address"));
    auto asked = Send("POST", reset, "email=" + framework::QueryEscape(kEmail));
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.body, "");
    // One reset is on record, that of the seeded account; the malformed address before it added
    // none.
    EXPECT_EQ(cloud_->State()["password_resets"].size(), 1u);
    EXPECT_EQ(Send("POST", reset, "email=nobody%40example.com").status, 422);
}

TEST_F(AccountApiTest, AccountSummaryFromTheCloud) {
    Browser browser = SignIn();
    // Just the owner is set. The row makes total_notification 1, so the check below cannot pass on
    // a count that is always 0.
    models::CrvNotification unread;
    unread.CrvUserId = crvId_;
    ASSERT_TRUE(models::AddCrvNotification(unread));
    // The three paths must give the same summary, and whatever follows /api/accounts/ makes no
    // difference. Under /api/account an extra segment does: /api/account/5 answers with an empty
    // body.
    for (const char* path : {"/api/account", "/api/accounts", "/api/accounts/any/thing"}) {
        SCOPED_TRACE(path);
        auto answer = Send("GET", path, "", &browser);
        ASSERT_EQ(answer.status, 200) << answer.body;
        // Read through Ordered(), which keeps the keys as they were sent, so the list below fixes
        // their order as well as their names.
        auto account = answer.Ordered()["account"];
        EXPECT_EQ(store_test::Keys(account),
                  (Names{"id", "crv_user", "service_id", "avatar_urls", "first_name", "last_name", "company_name",
                         "status", "primary_email_address", "primary_email", "email_settings_ok",
                         "email_settings_statuses", "email_accounts", "unread_emails", "total_notification",
                         "fully_trusted", "mostly_trusted", "auth_code"}));
        EXPECT_EQ(account["total_notification"], 1);
        EXPECT_EQ(account["auth_code"], nullptr);
    }
    EXPECT_EQ(Send("GET", "/api/account/5", "", &browser).body, "");

    // The path is the one the program calls on the cloud, not its own /api/account. The forced
    // answer holds for one request and is set after the sign-in and the good reads, so the next
    // summary is the one that fails. The error text is built from the cloud's status and message.
    cloud_->Force({{"path", "/account"}, {"method", "GET"}, {"status", 500}, {"times", 1}});
    auto failed = Send("GET", "/api/account", "", &browser);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.Json(), ErrorBody("Api Error", "500 Internal server error"));
}

// The cases run in order against one account and their effects add up: the state checked after the
// loop comes from the accepted avatar and the later change of names. Refused cases must leave no
// trace in it.
TEST_F(AccountApiTest, ProfileAndAvatar) {
    Browser browser = SignIn();
    // The length is given because the bytes contain zeros: built from the literal alone, the
    // string would end after the first 8 of its 16 bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    struct Case {
        const char* name;
        std::string body;
        int status;
        json answer;  // null: the cloud's user record
    } cases[] = {
        {"no field and no file", Multipart({}), 401, ErrorBody("validation_error", "No Update field found")},
        {"bitmap refused", Multipart({{"first_name", "Al"}}, "me.bmp", "BM"), 401,
         ErrorBody("upload", "Invalid extension. .bmp")},
        {"no extension refused", Multipart({}, "me", "x"), 401, ErrorBody("upload", "Invalid extension. ")},
        {"capital extension accepted", Multipart({}, "me.PNG", png), 200, nullptr},
        {"names only", Multipart({{"first_name", "Alicia"}, {"last_name", "L"}}), 200, nullptr},
        {"refused by the cloud", Multipart({{"email", "not an address"}}), 422,
         ErrorBody("Update Error", "Email is invalid")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the recorded requests but keeps the accounts, so the last check of the loop sees
        // the requests of this case alone.
        cloud_->Reset();
        auto answer = Send("PUT", "/api/account", c.body, &browser, kMultipart);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // A case with a null answer expects the cloud's user record; its id is enough to tell that
        // it is the signed-in user's.
        if (c.answer.is_null()) {
            EXPECT_EQ(answer.Json()["id"], crvId_);
        } else {
            EXPECT_EQ(answer.Json(), c.answer);
        }
        // Here 401 marks a form the program refused by itself, before any request to the cloud.
        // The 200 and 422 cases must have reached it. The bitmap case also carries a valid first
        // name, so a refused file stops the whole update.
        EXPECT_EQ(cloud_->Requests().empty(), c.status == 401);
    }
    // Entry 1 is the signed-in account; the cloud also holds a support contact.
    auto user = cloud_->State()["accounts"][1];
    // The name is kept as sent, capitals included, and the later update without a file did not
    // remove the avatar.
    EXPECT_EQ(user["avatar_filename"], "me.PNG");
    // Comparing the encoded bytes shows that the file passed through whole, zeros included.
    EXPECT_EQ(user["avatar_data"], lib::Base64Encode(png));
    EXPECT_EQ(user["first_name"], "Alicia");
    EXPECT_EQ(TempFilesLeft(), Names{}) << "the avatar's temporary copy is removed";
}

TEST_F(AccountApiTest, PasswordChangeThroughTheCloud) {
    Browser browser = SignIn();
    // The new password is missing, and the error names it by NewPassword, not by the form's
    // new_password.
    EXPECT_EQ(Send("PUT", "/api/account/password", "old_password=x", &browser).Json(),
              ErrorBody("validation_error", "NewPassword Can not be empty"));
    // The cloud checks the old password; its refusal arrives as 422 with the bare body "false". In
    // the form "new+secret" stands for "new secret", the text whose digest is expected further
    // down.
    auto wrong = Send("PUT", "/api/account/password", "old_password=wrong&new_password=new+secret", &browser);
    EXPECT_EQ(wrong.status, 422);
    EXPECT_EQ(wrong.body, "false");
    // Without this reset, entry 0 of the log would be an earlier request and not the successful
    // change.
    cloud_->Reset();
    auto changed = Send("PUT", "/api/account/password",
                        "old_password=" + framework::QueryEscape(kPassword) + "&new_password=new+secret", &browser);
    EXPECT_EQ(changed.status, 204);
    EXPECT_EQ(changed.body, "");
    const std::string sent = cloud_->Requests().at(0)["body"];
    // Compared as parsed JSON, so the order of the keys does not matter. Both passwords travel as
    // digests, and a further field would fail the test.
    EXPECT_EQ(json::parse(sent), json({{"new", crv_api_sdk::PasswordDigest("new secret")},
                                       {"old", crv_api_sdk::PasswordDigest(kPassword)}}));
    // Signing in with the new password shows that the cloud really changed it, beyond answering
    // 204.
    EXPECT_EQ(Token("grant_type=password&username=" + framework::QueryEscape(kEmail) + "&password=new+secret").status,
              200);
}

// Every interval above 0 that the endpoint accepts schedules the mail check,
// whatever its size (one of 60 minutes or more runs once an hour); digits
// past the 64-bit range are a long interval, not none.
TEST_F(AccountApiTest, EveryAcceptedMailCheckIntervalIsScheduled) {
    Browser browser = SignIn();
    auto& scheduler = TheEngine().Tasks().Scheduler();
    auto save = [&](const std::string& value) {
        return Send("PUT", "/api/account/settings", "name=check_for_new_email_interval&value=" + value, &browser);
    };
    // The value as sent and the digits expected back. The large rows sit where a narrower type
    // would go wrong: 2147483648 is one past the signed 32-bit range, and 4294967297 cut to 32
    // bits would be 1. The last row is too large for 64 bits and is stored as the largest signed
    // value, 9223372036854775807.
    struct Row {
        const char* value;
        const char* stored;
    } rows[] = {
        {"59", "59"},
        {"60", "60"},
        {"61", "61"},
        {"2147483648", "2147483648"},
        {"4294967297", "4294967297"},
        {"3000000000", "3000000000"},
        {"9223372036854775807", "9223372036854775807"},
        {"99999999999999999999", "9223372036854775807"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        // Going back to 0 removes the mail check first. Otherwise the EmailsTask of the previous
        // row would still be there, and the check below would pass even if this value scheduled
        // nothing.
        ASSERT_EQ(save("0").status, 204);
        ASSERT_EQ(scheduler.Names(), Names{"ContactsTask"});
        auto saved = save(row.value);
        EXPECT_EQ(saved.status, 204);
        EXPECT_EQ(scheduler.Names(), (Names{"ContactsTask", "EmailsTask"}));
        // The interval is also written to the task's stored input, as a bare number with all its
        // digits.
        EXPECT_EQ(TaskRows().back(),
                  std::string(R"(EmailsTask {"Name":"Emails Task","FetchInterval":)") + row.stored + "}");
        auto view = Send("GET", "/api/account/settings", "", &browser).Ordered();
        // dump() gives the value as JSON text, so a number rounded through a floating type or sent
        // as a string would not match.
        EXPECT_EQ(view["account_settings"]["check_for_new_email_interval"].dump(), row.stored);
    }
}

TEST_F(AccountApiTest, SettingsReadSaveAndReplan) {
    Browser browser = SignIn();
    auto read = Send("GET", "/api/account/settings", "", &browser);
    ASSERT_EQ(read.status, 200) << read.body;
    const auto settings = read.Ordered()["account_settings"];
    EXPECT_EQ(store_test::Keys(settings),
              (Names{"invite_accept_notification", "invite_request_notification", "encrypt_email", "verify_email",
                     "check_for_new_email_interval", "remember_passphrase_duration", "signature", "email_settings_ok",
                     "fully_trusted", "mostly_trusted"}));
    // The values of a fresh account; the save of 15 further down relies on this one.
    EXPECT_EQ(settings["check_for_new_email_interval"], 15);
    EXPECT_EQ(settings["remember_passphrase_duration"], "reboot");

    auto save = [&](const std::string& form) { return Send("PUT", "/api/account/settings", form, &browser); };
    auto& scheduler = TheEngine().Tasks().Scheduler();
    // Taken before any save, as the state that a save without effect must leave untouched.
    const Names jobs = scheduler.Names();
    const Names rows = TaskRows();
    // An unknown setting name is refused with 403, while a known name without a value is a
    // validation error.
    EXPECT_EQ(save("name=unknown&value=1").status, 403);
    EXPECT_EQ(save("name=signature").Json(), ErrorBody("validation_error", "Value Can not be empty"));
    auto same = save("name=check_for_new_email_interval&value=15");
    EXPECT_EQ(same.status, 204);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(scheduler.Names(), jobs);
    EXPECT_EQ(TaskRows(), rows) << "the same interval leaves the scheduler alone";

    // Interval 0 takes away the mail check alone: the contacts job stays, its row is the one left
    // in the table, and the scheduler keeps running.
    EXPECT_EQ(save("name=check_for_new_email_interval&value=0").status, 204);
    EXPECT_EQ(scheduler.Names(), Names{"ContactsTask"});
    EXPECT_EQ(TaskRows(), Names{R"(ContactsTask {"Name":"Contacts Task"})"});
    EXPECT_TRUE(scheduler.Running());
    // Leaving 0 again brings the mail check back with the new interval, with no new sign-in.
    EXPECT_EQ(save("name=check_for_new_email_interval&value=7").status, 204);
    EXPECT_EQ(scheduler.Names(), (Names{"ContactsTask", "EmailsTask"}));
    EXPECT_EQ(TaskRows().back(), R"(EmailsTask {"Name":"Emails Task","FetchInterval":7})");

    EXPECT_EQ(save("name=signature&value=Regards%2C+Alice").status, 204);
    // Text that is not a number is accepted for this setting and reads back as 0.
    EXPECT_EQ(save("name=encrypt_email&value=zero").status, 204);
    // Saved under remember_passphrase but read back as remember_passphrase_duration: the two names
    // differ between the endpoints.
    EXPECT_EQ(save("name=remember_passphrase&value=never").status, 204);
    auto after = Send("GET", "/api/account/settings", "", &browser).Json()["account_settings"];
    EXPECT_EQ(after["signature"], "Regards, Alice");
    EXPECT_EQ(after["encrypt_email"], 0);
    // Saving the other settings must not disturb the interval set before them.
    EXPECT_EQ(after["check_for_new_email_interval"], 7);
    EXPECT_EQ(after["remember_passphrase_duration"], "never");

    // A user whose settings row is gone gets the orderly error both ways.
    ASSERT_TRUE(framework::db::Exec("DELETE FROM account_settings"));
    const json missing = ErrorBody("DB error", "Settings not found for the user");
    EXPECT_EQ(Send("GET", "/api/account/settings", "", &browser).Json(), missing);
    EXPECT_EQ(save("name=signature&value=x").Json(), missing);
}

TEST_F(AccountApiTest, SignOutRefusesTheOldTokenAtOnceAndDropsTheHeldSecrets) {
    Browser browser = SignIn();
    EXPECT_EQ(Send("GET", "/api/accounts", "", &browser).status, 200);
    // A mail password and the remembered passphrase, held in clear by the engine.
    users_test::FakeCipherTool tool(Tools());
    // Gives the user the password rows that the mail password below belongs to.
    AddPasswordRows(crvId_);
    auto& engine = TheEngine();
    ASSERT_TRUE(engine.MailPasswords().Encipher(crvId_, "imap secret"));
    engine.Passphrases().Hold(crvId_, {models::kRememberForever, "armoured", "", 0}, "key pass");
    // Both stores must hold something now, or the zeros after the sign-out would prove nothing.
    ASSERT_EQ(engine.MailPasswords().Held(crvId_), 1u);
    ASSERT_EQ(engine.Passphrases().Held(), 1u);

    // A second client with the same token but no session cookie. Its refusal shows that the token
    // itself has ended, not just the session of the browser that signed out.
    Browser otherBrowser{"", browser.token};
    auto out = Send("DELETE", "/api/account/logout", "", &browser);
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(out.body, "");
    EXPECT_EQ(engine.MailPasswords().Held(crvId_), 0u);
    EXPECT_EQ(engine.Passphrases().Held(), 0u);

    for (Browser* b : {&browser, &otherBrowser}) {
        auto refused = Send("GET", "/api/account/settings", "", b);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, rest_api_auth::kInvalidAccessTokenBody);
    }
    // The sign-in must be gone from the table and from the process-wide current token, and the
    // scheduler must be stopped with no jobs and no stored task rows; what stayed behind could go
    // on working for a user who has left.
    EXPECT_TRUE(StoredClientTokens().empty());
    EXPECT_FALSE(models::CurrentAccessToken::Get());
    EXPECT_FALSE(TheEngine().Tasks().Scheduler().Running());
    EXPECT_TRUE(TheEngine().Tasks().Scheduler().Names().empty());
    EXPECT_TRUE(TaskRows().empty());
    // The fixture notes the engine's idle starts and stops in order. The list is exact, so an
    // unexpected "idle start" would fail here too; the last entry is the teardown that also drops
    // the connection pools.
    EXPECT_EQ(Notes(), (Names{"idle stop", "idle stop, pools dropped"}));
}

TEST_F(AccountApiTest, AccountDeletion) {
    Browser browser = SignIn();
    models::CrvNotification aboutUser;
    // The notification belongs to user 7 but is about the account to be deleted, through its
    // resource type and id. Deletion must find it that way, as a search by owner would leave it
    // behind.
    aboutUser.CrvUserId = 7;
    aboutUser.ResourceType = "CrvUser";
    aboutUser.ResourceId = crvId_;
    ASSERT_TRUE(models::AddCrvNotification(aboutUser));
    // Row counts in the order of the table names, so that before and after can be compared as a
    // whole.
    auto counts = [&] {
        std::vector<int64_t> out;
        for (const char* table :
             {"crv_user", "account_settings", "email_account", "oauth_access_tokens", "task", "notifications"})
            out.push_back(Count(table));
        return out;
    };
    const std::vector<int64_t> before = counts();
    // The 2 is the task table, with one row each for the contacts and the mail check. No count is
    // 0, so the zeros after the deletion mean that rows were removed.
    EXPECT_EQ(before, (std::vector<int64_t>{1, 1, 1, 1, 2, 1}));

    // Refused by the cloud: that status, nothing local changes.
    cloud_->Force({{"path", "/account"}, {"method", "DELETE"}, {"status", 401}, {"times", 1}});
    // The forced answer is used up by this request, which lets the second DELETE below reach the
    // real handling. The cloud is asked before anything local is removed, so its refusal leaves
    // the user as before.
    auto refused = Send("DELETE", "/api/account", "", &browser);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(counts(), before);

    auto deleted = Send("DELETE", "/api/account", "", &browser);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(counts(), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(TheEngine().Tasks().Scheduler().Running());
    EXPECT_EQ(cloud_->State()["accounts"].size(), 1u) << "only the support contact is left in the cloud";
    // The browser still sends its old token, which must stop working together with the account.
    EXPECT_EQ(Send("GET", "/api/account/settings", "", &browser).status, 401);
}

}  // namespace
