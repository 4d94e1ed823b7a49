#pragma once
// The sign-in and account endpoints as the program serves them: the real
// filters and route table on an App (no sockets), a fresh store with every
// table, the cloud stand-in (tests/support/cloud_standin.py) with one seeded
// account, a fake clock pinned to the real time (the stand-in stamps its
// tokens with it) that also drives the engine the sign-in's jobs run on, and
// recording operations of the IMAP engine's start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crv_api_sdk/client.hpp"
#include "crv_api_sdk/cloud_standin.hpp"
#include "framework/app.hpp"
#include "framework/app_call.hpp"
#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/http.hpp"
#include "models/engine/request_queues.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/users_fixture.hpp"
#include "rest_api_auth/auth.hpp"
#include "routers/router.hpp"
#include "tasker/tasker.hpp"
#include "tasks/sign_in_jobs.hpp"
#include "tasks/tasks.hpp"

namespace account_api_test {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kAppId = "app";
inline constexpr const char* kAppSecret = "secret0";
inline constexpr const char* kEmail = "alice@example.com";
inline constexpr const char* kPassword = "correct horse battery";

// The error body {"error", "error_description"}.
inline json ErrorBody(const std::string& error, const std::string& description) {
    return {{"error", error}, {"error_description", description}};
}

// What one request got: status, body, headers.
struct Answer {
    int status = 0;
    std::string body;
    framework::Headers headers;
    json Json() const { return json::parse(body, nullptr, false); }
    // With the keys in the order sent.
    nlohmann::ordered_json Ordered() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
};

// One browser: its session cookie (kept from the answers) and its token.
struct Browser {
    std::string cookie;
    std::string token;
};

class AccountApiTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        tasker::RegisterTaskModel();
        UsersTest::SetUp();
        CORVANE_REQUIRE_PEER(testing_support::CloudStandin::Available(), "the cloud stand-in");
        cloud_ = std::make_unique<testing_support::CloudStandin>();
        ASSERT_TRUE(cloud_->Ready());
        auto seeded = cloud_->Seed(
            {{"accounts",
              {{{"email", kEmail}, {"password", kPassword}, {"first_name", "Alice"}, {"last_name", "Liddell"}}}}});
        crvId_ = seeded["accounts"][0]["id"].get<int64_t>();
        cloud_->Reset();

        clock_->Set(std::chrono::system_clock::now());
        // The engine of the requests and the sign-in's jobs runs on the
        // fixture's clock.
        UseClock(clock_);
        app_.SetServices(&TheEngine());
        models::CurrentAccessToken::Clear();
        app_.SetPort(testing_support::kTestPort);
        app_.SetSessions(std::make_shared<framework::SessionManager>(framework::SessionOptions{}));
        rest_api_auth::InstallFilters(app_, testing_support::kTestPort, [](const std::string& id) {
            return id == kAppId ? std::string(kAppSecret) : std::string();
        });
        ASSERT_TRUE(routers::RegisterRoutes(app_.Routes()));
        TheEngine().Bind([this](models::Operations& ops) {
            ops.EmailCheckInterval = models::GetEmailCheckInterval;
            ops.StartIdle = [this](int64_t user) { Note("idle start " + std::to_string(user)); };
            ops.StopIdle = [this](models::ImapTeardown what) {
                Note(what == models::ImapTeardown::IdleConnections ? "idle stop" : "idle stop, pools dropped");
            };
        });
    }

    void TearDown() override {
        FinishJobs();
        auto& scheduler = TheEngine().Tasks().Scheduler();
        scheduler.Stop();
        for (const auto& name : scheduler.Names()) scheduler.Remove(name);
        scheduler.WaitIdle();
        // A scheduled task pauses on the engine's clock, which only the
        // test moves: the engine's stop ends the pause.
        TheEngine().Stop();
        TheEngine().Tasks().WaitIdle();
        app_.SetServices(nullptr);
        models::CurrentAccessToken::Clear();
        cloud_.reset();
        UsersTest::TearDown();
    }

    // Lets every background task of the engine's (the sign-in's jobs) run to
    // its end: moves the clock on until none waits for its time.
    void FinishJobs() {
        auto& workers = TheEngine().Workers();
        workers.WaitIdle();
        while (workers.Delayed() > 0) {
            clock_->Advance(30s);
            workers.WaitIdle();
        }
    }

    template <class T>
    static void Drain(models::RequestQueue<T>& queue) {
        while (queue.Size() > 0) queue.Take();
    }

    void Note(std::string what) {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(what));
    }
    std::vector<std::string> Notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }

    // "appid=...&signature=..." of the program's one app id.
    static std::string AppProof() {
        return std::string("appid=") + kAppId +
               "&signature=" + framework::QueryEscape(rest_api_auth::Signature(kAppId, kAppSecret));
    }

    // One request; the browser's cookie and token go with it and a new cookie
    // is kept. A body is sent as a form unless a content type is given.
    Answer Send(const std::string& method, const std::string& target, const std::string& form = "",
                Browser* browser = nullptr, std::string contentType = "application/x-www-form-urlencoded") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!form.empty()) headers.emplace_back("Content-Type", contentType);
        if (browser && !browser->cookie.empty()) headers.emplace_back("Cookie", browser->cookie);
        if (browser && !browser->token.empty()) headers.emplace_back("Authorization", "Bearer " + browser->token);
        auto res = testing_support::Call(app_, method, target, form, std::move(headers));
        if (browser) {
            std::string set = res.headers.Get("Set-Cookie");
            if (!set.empty()) browser->cookie = set.substr(0, set.find(';'));
        }
        return {res.status, res.body, res.headers};
    }

    // POST /api/oauth/token with the app-id proof and the form fields.
    Answer Token(const std::string& fields, Browser* browser = nullptr) {
        return Send("POST", "/api/oauth/token?" + AppProof(), fields, browser);
    }

    // A password sign-in of the seeded account; fails the test unless 200.
    Browser SignIn() {
        Browser browser;
        auto answer = Token("grant_type=password&username=" + framework::QueryEscape(kEmail) +
                                "&password=" + framework::QueryEscape(kPassword),
                            &browser);
        EXPECT_EQ(answer.status, 200) << answer.body;
        browser.token = answer.Json().value("access_token", "");
        return browser;
    }

    // An earlier sign-in, stored directly (local tokens "earlier-token" and
    // "earlier-refresh").
    models::OauthAccessToken StoreEarlierSignIn(const std::string& serverToken = "earlier-cloud-token") {
        models::OauthAccessToken row;
        row.ResourceOwnerId = crvId_;
        row.ServerToken = serverToken;
        row.ClientToken = "earlier-token";
        row.ClientRefreshToken = "earlier-refresh";
        row.ServerRefreshToken = "earlier-cloud-refresh";
        row.CreatedAt = clock_->NowUnix();
        row.ExpiresIn = 7200;
        auto id = models::AddOauthAccessToken(row);
        EXPECT_TRUE(id);
        row.Id = id.value_or(0);
        return row;
    }

    // The client tokens of the stored sign-ins, in id order.
    std::vector<std::string> StoredClientTokens() {
        std::vector<std::string> out;
        auto rows = framework::db::Query("SELECT client_token FROM oauth_access_tokens ORDER BY id");
        EXPECT_TRUE(rows);
        if (rows)
            for (const auto& r : rows->rows) out.push_back(r.at(0).AsText());
        return out;
    }

    // Paths of the cloud requests since the last reset, "METHOD path".
    std::vector<std::string> CloudCalls() {
        std::vector<std::string> out;
        for (const auto& r : cloud_->Requests())
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return out;
    }

    std::unique_ptr<testing_support::CloudStandin> cloud_;
    int64_t crvId_ = 0;
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>();
    framework::App app_;
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

}  // namespace account_api_test
