#pragma once
// A fresh database with every store's table, a mail folder as "crv_mail_dir",
// an engine whose push hooks record the events, and push tasks the test can
// wait for.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_settings.hpp"
#include "framework/db.hpp"
#include "framework/orm.hpp"
#include "lib/netpgp/fake_tool_runner.hpp"
#include "models/engine.hpp"
#include "models/registry.hpp"
#include "models/store_push.hpp"
#include "test_support.hpp"

namespace store_test {

// The JSON keys of an object, in order.
inline std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        models::RegisterAllModels();
        ASSERT_TRUE(testing_support::OpenTempDatabase(dir_.path()));
        mailDir_ = dir_.path() / "mail";
        std::filesystem::create_directories(mailDir_);
        framework::AppSettings::Set("crv_mail_dir", mailDir_.string());
        // Records each event as the hub's builders would send its content,
        // and the user it is for.
        models::StorePushEvents push{
            .EmailStatus =
                [this](int64_t user, const std::string& identifier, int isRead, int isFlagged) {
                    Record({{"type", "EMAIL_UPDATE"},
                            {"data", {{"identifier", identifier}, {"is_read", isRead}, {"is_flagged", isFlagged}}}},
                           user);
                },
            .EmailRemoved =
                [this](int64_t user, const std::string& identifier) {
                    Record({{"type", "EMAIL_REMOVE"}, {"data", identifier}}, user);
                },
            .Notifications =
                [this](int64_t user, nlohmann::ordered_json data) {
                    Record({{"type", "NOTIFICATIONS"}, {"data", std::move(data)}}, user);
                },
            .EmailAuthenticationFailed =
                [this](int64_t user, int64_t id, const std::string& address, bool useOauth) {
                    Record({{"type", "EMAIL_AUTHENTICATION_FAILED"},
                            {"data", {{"success", false}, {"email_account_id", id}, {"email_address", address},
                                      {"use_oauth", useOauth}}}},
                           user);
                },
            .ContactDeleted =
                [this](int64_t user, int64_t id, const std::string& type) {
                    Record({{"type", "CONTACT_DELETED"}, {"data", {{"contact_id", id}, {"contact_type", type}}}}, user);
                },
            .Contacts =
                [this](int64_t user, nlohmann::ordered_json data) {
                    Record({{"type", "CONTACTS"}, {"data", std::move(data)}}, user);
                },
            .Email =
                [this](int64_t user, nlohmann::ordered_json item) {
                    Record({{"type", "EMAIL"}, {"data", std::move(item)}}, user);
                },
            .EmailSetup =
                [this](int64_t user, bool success, const std::string& step) {
                    Record({{"type", "EMAIL_SETUP_MANUAL"},
                            {"data", {{"success", success}, {"type", "email_setup"}, {"step", step}}}},
                           user);
                },
            .Folders =
                [this](int64_t user, const std::vector<nlohmann::ordered_json>& folders) {
                    if (!folders.empty()) Record({{"type", "FOLDER"}, {"data", {{"folders", folders}}}}, user);
                },
            .Folder =
                [this](int64_t user, const nlohmann::ordered_json& folder) {
                    Record({{"type", "FOLDER_UPDATE"}, {"data", {{"folder", folder}}}}, user);
                },
            .SignInEnded =
                [this](const std::string& key) {
                    std::lock_guard lock(mutex_);
                    endedSignIns_.push_back(key);
                },
        };
        engine_->Bind([&push](models::Operations& ops) { ops.Push = std::move(push); });
    }
    void TearDown() override {
        DrainPushTasks();
        engine_->Stop();
        // Every event names the user whose clients may receive it.
        for (int64_t user : EventUsers()) EXPECT_NE(user, 0) << "an event of no user";
        framework::AppSettings::Set("crv_mail_dir", "");
        framework::db::UnregisterDatabase("default");
    }

    void Record(nlohmann::json content, int64_t user) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(content));
        eventUsers_.push_back(user);
    }
    std::vector<nlohmann::json> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The user (cloud id) of each recorded event, in the order of Events().
    std::vector<int64_t> EventUsers() {
        std::lock_guard lock(mutex_);
        return eventUsers_;
    }
    // The keys of the sign-ins whose end was pushed, in order.
    std::vector<std::string> EndedSignIns() {
        std::lock_guard lock(mutex_);
        return endedSignIns_;
    }
    void ClearEvents() {
        std::lock_guard lock(mutex_);
        events_.clear();
        eventUsers_.clear();
    }
    // Waits for every background task of the engine's started so far (and
    // those they start); delayed ones wait for the test's clock.
    void DrainPushTasks() { engine_->Workers().WaitIdle(); }
    models::Engine& TheEngine() { return *engine_; }
    // The OpenPGP tool of every engine the fixture builds: the real one until
    // a test points it at a fake.
    testing_support::ToolRoute& Tools() { return *toolRoute_; }
    // Builds the engine again from `peers`, with the operations bound so far;
    // nothing may run on the engine then (a test calls it before its work).
    void UseEngine(models::Engine::Peers peers) {
        auto ops = engine_->Ops();
        engine_->Stop();
        if (!peers.toolRunner) peers.toolRunner = toolRoute_;
        engine_ = std::make_unique<models::Engine>(std::move(peers));
        engine_->Bind([&ops](models::Operations& bound) { bound = *ops; });
    }
    void UseClock(std::shared_ptr<const framework::Clock> clock) { UseEngine({.clock = std::move(clock)}); }
    int64_t Count(const std::string& table) {
        auto n = framework::db::Scalar("SELECT COUNT(*) FROM \"" + table + "\"");
        EXPECT_TRUE(n) << n.error().text;
        return n ? n->AsInt() : -1;
    }

    testing_support::TempDir dir_;
    std::filesystem::path mailDir_;
    std::mutex mutex_;
    std::vector<nlohmann::json> events_;
    std::vector<int64_t> eventUsers_;
    std::vector<std::string> endedSignIns_;
    // The OpenPGP tool of every engine the fixture builds (Tools()).
    std::shared_ptr<testing_support::ToolRoute> toolRoute_ = std::make_shared<testing_support::ToolRoute>();
    // The engine the stores' background tasks run on (its clock is the
    // system clock; a test that moves time builds its own).
    std::unique_ptr<models::Engine> engine_ =
        std::make_unique<models::Engine>(models::Engine::Peers{.toolRunner = toolRoute_});
};

}  // namespace store_test
