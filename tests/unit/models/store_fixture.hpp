#pragma once
// A fresh database with every store's table, a mail folder as "crv_mail_dir",
// an engine whose push hub records the events it is handed, and push tasks
// the test can wait for.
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
#include "models/engine/engine.hpp"
#include "models/runtime/registry.hpp"
#include "test_support.hpp"
#include "websocket_service/recording_hub.hpp"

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
    }
    void TearDown() override {
        DrainPushTasks();
        engine_->Stop();
        // Every event names the user whose clients may receive it.
        for (int64_t user : EventUsers()) EXPECT_NE(user, 0) << "an event of no user";
        framework::AppSettings::Set("crv_mail_dir", "");
        framework::db::UnregisterDatabase("default");
    }

    // The content of each event handed to the hub ({"data", "type"}), in order.
    std::vector<nlohmann::json> Events() {
        std::vector<nlohmann::json> out;
        for (const auto& e : push_->Events()) out.push_back(nlohmann::json::parse(e.Content.dump()));
        return out;
    }
    // The user (cloud id) of each recorded event, in the order of Events().
    std::vector<int64_t> EventUsers() {
        std::vector<int64_t> out;
        for (const auto& e : push_->Events()) out.push_back(e.CrvUserId);
        return out;
    }
    // The keys of the sign-ins whose end was pushed, in order.
    std::vector<std::string> EndedSignIns() { return push_->EndedSignIns(); }
    void ClearEvents() { push_->Clear(); }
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
        if (!peers.hub) peers.hub = std::make_shared<testing_support::RecordingHub>(push_);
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
    // What the hubs of every engine the fixture builds were handed.
    std::shared_ptr<testing_support::PushRecord> push_ = std::make_shared<testing_support::PushRecord>();
    // The OpenPGP tool of every engine the fixture builds (Tools()).
    std::shared_ptr<testing_support::ToolRoute> toolRoute_ = std::make_shared<testing_support::ToolRoute>();
    // The engine the stores' background tasks run on (its clock is the
    // system clock; a test that moves time builds its own).
    std::unique_ptr<models::Engine> engine_ = std::make_unique<models::Engine>(
        models::Engine::Peers{.toolRunner = toolRoute_, .hub = std::make_shared<testing_support::RecordingHub>(push_)});
};

}  // namespace store_test
