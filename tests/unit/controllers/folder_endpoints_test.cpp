// Creating, renaming and deleting a folder through /api/folders against a
// real Dovecot: the answers, what the server lists afterwards (seen by a
// second client), and the folder rows and stored messages that follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controllers/email_folders_controller.hpp"
#include "framework/app.hpp"
#include "framework/app_call.hpp"
#include "framework/db.hpp"
#include "models/engine/imap_folder.hpp"
#include "models/imap_engine_fixture.hpp"
#include "routers/router.hpp"

namespace {

using imap_engine_test::ImapEngineTest;

// Sends folder requests through the real routes, lets them change a Dovecot account and the local
// folder rows, and checks both sides, the server's through a second client. SetUp builds on the
// base fixture's engine and account: it hands the engine to the app, installs the acting user,
// registers the routes and syncs the folders before the test runs. The single test is a table
// whose rows run in order on shared state, with background tasks joined after each request so the
// checks see its finished effect.
class FolderEndpointsTest : public ImapEngineTest {
protected:
    void SetUp() override {
        ImapEngineTest::SetUp();
        // A fatal failure or skip in the base SetUp returns only from that function, so it has to
        // be checked here before the engine is used.
        if (HasFatalFailure() || IsSkipped()) return;
        app_.SetPort(testing_support::kTestPort);
        app_.SetServices(&TheEngine());
        // Every request acts for user 41, as the bearer filter would set it.
        app_.InsertFilter("api/*", [](framework::Context& ctx) { ctx.SetUser({41, "cloud-token"}); });
        ASSERT_TRUE(routers::RegisterRoutes(app_.Routes()));
        // Creating a folder without naming an account uses the primary one. The update runs before
        // the test adds its other accounts, so it does not touch them.
        ASSERT_TRUE(framework::db::Exec("UPDATE email_account SET email_account_is_primary = 1"));
        SyncFoldersFirst();
    }

    framework::Response Send(const std::string& method, const std::string& target, const std::string& form) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!form.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        return testing_support::Call(app_, method, target, form, std::move(headers));
    }

    bool ServerLists(const std::string& name) {
        // The * wildcard lists folders at every level. A failed listing records a failure and
        // returns false, so an EXPECT_FALSE on the result cannot pass unnoticed.
        auto listed = Other().List("", "*");
        EXPECT_TRUE(listed);
        return listed && std::any_of(listed->begin(), listed->end(), [&](auto& m) { return m.Name == name; });
    }

    framework::App app_;
};

TEST_F(FolderEndpointsTest, CreateRenameAndDeleteFollowTheServer) {
    const std::string a = std::to_string(accountId_);
    const std::string disabled = std::to_string(AddAccount(0));
    models::EmailAccount stranger;
    // Owned by user 42 while requests act for 41, and enabled, so its 403 comes from the
    // ownership, not from a disabled state.
    stranger.EmailAccountCrvUserId = 42;
    stranger.EmailAccountEnabled = 1;
    ASSERT_TRUE(models::AddEmailAccount(stranger));
    const std::string theirs = std::to_string(stranger.Id);

    const auto receipts = Folder("Receipts");
    const auto kept = Store(receipts, 1);
    // A folder's path is derived from its name, so the rename moves it from receiptsPath to
    // billsPath; the old path then serves the rows that expect 404.
    const std::string receiptsPath = "/api/folders/" + receipts.Identifier;
    const std::string billsPath = "/api/folders/" + models::FolderIdentifier("Bills");
    const std::string inboxPath = "/api/folders/" + models::FolderIdentifier("INBOX");

    struct Row {
        const char* name;
        std::string method, target, form;
        int status;
        std::string description;  // of the 401 body; "*": the server's own words
        std::function<void()> then = nullptr;
    };
    // The order matters: Invoices is created before the rename that collides with it, and Receipts
    // becomes Bills before Bills is deleted.
    const std::vector<Row> rows = {
        {"post_without_name", "POST", "/api/folders", "email_account_id=" + a, 401, "Folder name is required"},
        {"post_disabled_account", "POST", "/api/folders", "name=Never&email_account_id=" + disabled, 403, ""},
        {"post_other_users_account", "POST", "/api/folders", "name=Never&email_account_id=" + theirs, 403, ""},
        {"post_existing_name", "POST", "/api/folders", "name=Projects&email_account_id=" + a, 401, "*"},
        {"post_primary_account", "POST", "/api/folders", "name=Invoices", 201, "",
         [&] { EXPECT_TRUE(ServerLists("Invoices")); }},
        {"put_without_name", "PUT", receiptsPath, "email_account_id=" + a, 401, "New name is required"},
        {"put_without_account", "PUT", receiptsPath, "new_name=Bills", 403, ""},
        {"put_unknown_folder", "PUT", "/api/folders/nothing", "new_name=Bills&email_account_id=" + a, 404, ""},
        {"put_same_name", "PUT", receiptsPath, "new_name=Receipts&email_account_id=" + a, 401,
         "New name should not be same as the old name."},
        {"put_existing_name", "PUT", receiptsPath, "new_name=Invoices&email_account_id=" + a, 401, "*",
         [&] { EXPECT_EQ(Folder("Receipts").Id, receipts.Id); }},
        {"put_renamed", "PUT", receiptsPath, "new_name=Bills&email_account_id=" + a, 204, "",
         [&] {
             EXPECT_TRUE(ServerLists("Bills"));
             EXPECT_FALSE(ServerLists("Receipts"));
             const auto bills = Folder("Bills");
             // Same row id, new name and identifier: the row is updated in place, which is what
             // keeps the stored message attached.
             EXPECT_EQ(bills.Id, receipts.Id);
             EXPECT_EQ(bills.Name, "Bills");
             EXPECT_EQ(bills.Identifier, models::FolderIdentifier("Bills"));
             EXPECT_TRUE(Exists(kept) && FilesExist(kept)) << "a renamed folder keeps its messages";
         }},
        {"put_old_identifier", "PUT", receiptsPath, "new_name=Other&email_account_id=" + a, 404, ""},
        {"delete_without_account", "DELETE", billsPath, "", 403, ""},
        {"delete_other_users_account", "DELETE", billsPath + "?email_account_id=" + theirs, "", 403, ""},
        {"delete_unknown_folder", "DELETE", receiptsPath + "?email_account_id=" + a, "", 404, ""},
        {"delete_refused_by_server", "DELETE", inboxPath + "?email_account_id=" + a, "", 401, "*",
         [&] { EXPECT_EQ(Folder("INBOX").FullName, "INBOX"); }},
        {"delete_removed", "DELETE", billsPath + "?email_account_id=" + a, "", 204, "",
         [&] {
             EXPECT_FALSE(ServerLists("Bills"));
             // Looked up by the id taken before the rename, which the renamed row kept.
             EXPECT_FALSE(models::GetEmailFolderById(receipts.Id));
             EXPECT_FALSE(Exists(kept)) << "a deleted folder's messages go with it";
             EXPECT_FALSE(FilesExist(kept));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = Send(row.method, row.target, row.form);
        JoinTasks();
        // Ends the test at the first wrong status, since later rows build on the earlier ones.
        ASSERT_EQ(answer.status, row.status) << answer.body;
        if (row.status == 401) {
            auto body = nlohmann::json::parse(answer.body);
            EXPECT_EQ(body["error"], "Validation");
            // The server's own text can vary, so it only has to be non-empty.
            if (row.description == "*") EXPECT_FALSE(body["error_description"].get<std::string>().empty());
            else EXPECT_EQ(body["error_description"], row.description);
        } else if (row.status == 201) {
            auto folder = nlohmann::json::parse(answer.body)["folder"];
            EXPECT_EQ(folder["full_name"], "Invoices");
            EXPECT_EQ(folder["identifier"], models::FolderIdentifier("Invoices"));
            // The request named no account, so this confirms that the primary one was chosen.
            EXPECT_EQ(folder["folder_email_account_id"], accountId_);
        } else {
            // Reached by 204, 403 and 404, which are all expected to answer without a body.
            EXPECT_EQ(answer.body, "");
        }
        if (row.then) row.then();
    }
    // Both refused creations used this name.
    EXPECT_FALSE(ServerLists("Never")) << "a refused request reached the server";
    EXPECT_TRUE(ServerLists("Invoices"));
}

}  // namespace
