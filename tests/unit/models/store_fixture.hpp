#pragma once
// A fresh database with every store's table, a mail folder as "crv_mail_dir"
// and a recording push-event publisher.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_settings.hpp"
#include "framework/db.hpp"
#include "framework/orm.hpp"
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
        // Records each event as the hub's builders would send its content.
        models::SetStorePushEvents({
            [this](const std::string& identifier, int isRead, int isFlagged) {
                Record({{"type", "EMAIL_UPDATE"},
                        {"data", {{"identifier", identifier}, {"is_read", isRead}, {"is_flagged", isFlagged}}}});
            },
            [this](const std::string& identifier) { Record({{"type", "EMAIL_REMOVE"}, {"data", identifier}}); },
            [this](nlohmann::ordered_json data) { Record({{"type", "NOTIFICATIONS"}, {"data", std::move(data)}}); },
            [this](int64_t id, const std::string& address, bool useOauth) {
                Record({{"type", "EMAIL_AUTHENTICATION_FAILED"},
                        {"data", {{"success", false}, {"email_account_id", id}, {"email_address", address},
                                  {"use_oauth", useOauth}}}});
            },
        });
    }
    void TearDown() override {
        models::SetStorePushEvents({});
        framework::AppSettings::Set("crv_mail_dir", "");
        framework::db::UnregisterDatabase("default");
    }

    void Record(nlohmann::json content) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(content));
    }
    std::vector<nlohmann::json> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int64_t Count(const std::string& table) {
        auto n = framework::db::Scalar("SELECT COUNT(*) FROM \"" + table + "\"");
        EXPECT_TRUE(n) << n.error().text;
        return n ? n->AsInt() : -1;
    }

    testing_support::TempDir dir_;
    std::filesystem::path mailDir_;
    std::mutex mutex_;
    std::vector<nlohmann::json> events_;
};

}  // namespace store_test
