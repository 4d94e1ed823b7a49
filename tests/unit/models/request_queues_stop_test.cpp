// The stop of the request queues: the requests still waiting are dropped,
// puts are refused, a pause ends at once, and every worker (the fixed ones
// and those of the on-demand checks) ends after the request it handles and
// is joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/clock.hpp"
#include "models/request_queues.hpp"
#include "test_support.hpp"

namespace {

using testing_support::WaitFor;

// Records the calls; a fetch of all folders is held until released.
class HeldEngine : public models::MailEngine, public models::ContactEngine {
public:
    void FetchAllEmailFolders(int64_t userId, bool) override {
        std::unique_lock lock(mutex_);
        calls_.push_back("folders " + std::to_string(userId));
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void FetchAllEmails(int64_t userId, int64_t accountId, const std::string& folder) override {
        Record("emails " + std::to_string(userId) + " " + std::to_string(accountId) + " " + folder);
    }
    void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folder) override {
        Record("status " + std::to_string(userId) + " " + folder);
    }
    void SyncAllEmails(int64_t userId, int64_t, const std::vector<models::EmailFolder>&) override {
        Record("sync " + std::to_string(userId));
    }
    void ImportAllContacts(int) override { Record("contacts"); }

    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    bool released_ = false;
};

TEST(RequestQueuesStop, WaitingRequestsAreDroppedPausesEndAndEveryWorkerIsJoined) {
    testing_support::TempHome home;
    // The pauses run on a clock that never moves: only the stop ends them.
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    framework::ScopedClock scoped(clock);
    HeldEngine engine;
    models::RequestQueues queues(engine, engine);
    queues.Start();
    queues.Start();  // a second start does nothing

    ASSERT_TRUE(queues.EmailRequests().Put({7, 0, "", false}));  // held in the engine
    ASSERT_TRUE(queues.EmailRequests().Put({8, 0, "", false}));  // waits behind it
    ASSERT_TRUE(queues.ContactRequests().Put({7}));
    ASSERT_TRUE(queues.Click(7, 3, "inbox"));
    // The contact and the click worker are done with their request and pause.
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 2 && engine.Calls().size() == 4; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        queues.Stop();
        stopped = true;
    });
    // Closed at once: the waiting request is gone and puts are refused, while
    // the stop still waits for the request under way.
    ASSERT_TRUE(WaitFor([&] { return queues.EmailRequests().Size() == 0; }));
    EXPECT_FALSE(queues.SyncRequests().Put({7, 0, {}}));
    EXPECT_FALSE(queues.Click(7, 3, "inbox"));
    EXPECT_FALSE(queues.Click(7, 4, "inbox")) << "no worker is made after the stop";
    EXPECT_EQ(queues.ClickChannel(4), nullptr);
    EXPECT_FALSE(stopped);

    engine.Release();
    stopper.join();
    queues.Stop();
    auto calls = engine.Calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"contacts", "emails 7 3 inbox", "folders 7", "status 7 inbox"}))
        << "the request that waited was never handled";
    EXPECT_EQ(clock->Sleepers(), 0u);
}

}  // namespace
