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
#include "models/engine/engine.hpp"
#include "models/engine/request_queues.hpp"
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
    models::Engine owner({.clock = clock});
    auto held = std::make_shared<HeldEngine>();
    owner.Bind([&](models::Operations& ops) {
        ops.Mail = held;
        ops.Contacts = held;
    });
    models::InitializeEmailAndContactPolling(owner);
    auto& queues = owner.Queues();

    ASSERT_TRUE(queues.Fetch().Put({7, 0, "", false}));  // held in the engine
    ASSERT_TRUE(queues.Fetch().Put({8, 0, "", false}));  // waits behind it
    ASSERT_TRUE(queues.Contacts().Put({7}));
    models::InitEmailAccountClickRequestChannel(owner, 7, 3, "inbox");
    // The contact and the click worker are done with their request and pause.
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 2 && held->Calls().size() == 4; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        owner.Stop();
        stopped = true;
    });
    // Closed at once: the waiting request is gone and puts are refused, while
    // the stop still waits for the request under way. The mail-fetch queue
    // closes last.
    ASSERT_TRUE(WaitFor([&] { return queues.Fetch().Size() == 0; }));
    EXPECT_FALSE(queues.Sync().Put({7, 0, {}}));
    auto click = models::ClickEmailRequestChannel(owner.Queues(), 3);
    ASSERT_NE(click, nullptr);
    EXPECT_FALSE(click->Put({7, 3, "inbox"}));
    models::InitEmailAccountClickRequestChannel(owner, 7, 4, "inbox");
    EXPECT_EQ(models::ClickEmailRequestChannel(owner.Queues(), 4), nullptr)
        << "no queue or worker is made after the stop";
    EXPECT_FALSE(stopped);

    held->Release();
    stopper.join();
    owner.Stop();
    EXPECT_EQ(owner.Threads().Running(), 0u);
    auto calls = held->Calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"contacts", "emails 7 3 inbox", "folders 7", "status 7 inbox"}))
        << "the request that waited was never handled";
    EXPECT_EQ(clock->Sleepers(), 0u);
}

}  // namespace
