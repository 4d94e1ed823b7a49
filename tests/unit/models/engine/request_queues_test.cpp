#include "models/engine/request_queues.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "framework/clock.hpp"
#include "models/engine/engine.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using models::EmailFolder;
using testing_support::WaitFor;

// Records every call as text. While shut, it holds every call inside the
// engine, so a test can see what else runs meanwhile.
class RecordingEngine : public models::MailEngine, public models::ContactEngine {
public:
    void FetchAllEmailFolders(int64_t userId, bool fetchMessages) override {
        Record("FetchAllEmailFolders " + std::to_string(userId) + (fetchMessages ? " true" : " false"));
    }
    void FetchAllEmails(int64_t userId, int64_t accountId, const std::string& folder) override {
        Record("FetchAllEmails " + std::to_string(userId) + " " + std::to_string(accountId) + " " + folder);
    }
    void FetchAllEmailFoldersStatus(int64_t userId, const std::string& folder) override {
        Record("FetchAllEmailFoldersStatus " + std::to_string(userId) + " [" + folder + "]");
    }
    void SyncAllEmails(int64_t userId, int64_t accountId, const std::vector<EmailFolder>& folders) override {
        std::string names;
        for (const auto& f : folders) names += " " + f.Identifier;
        Record("SyncAllEmails " + std::to_string(userId) + " " + std::to_string(accountId) + names);
    }
    void ImportAllContacts(int firstPage) override { Record("ImportAllContacts " + std::to_string(firstPage)); }

    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The count of calls inside the engine and its maximum change together
    // under one lock: a reader never sees one raised and the other not yet.
    int MaxInFlight() {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    int InFlight() {
        std::lock_guard lock(mutex_);
        return inFlight_;
    }
    void Shut() {
        std::lock_guard lock(mutex_);
        shut_ = true;
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            shut_ = false;
        }
        opened_.notify_all();
    }

private:
    void Record(std::string call) {
        std::unique_lock lock(mutex_);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        opened_.wait(lock, [&] { return !shut_; });
        calls_.push_back(std::move(call));
        // The call stays in flight a moment without the lock: a call that
        // overlaps it is counted as such.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        --inFlight_;
    }
    std::mutex mutex_;
    std::condition_variable opened_;
    bool shut_ = false;
    std::vector<std::string> calls_;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
};

// Runs a worker loop over the given requests until the queue is drained;
// returns the number of pauses.
template <class T, class Engine, class Run>
int Drain(std::vector<T> requests, Engine& engine, Run run) {
    models::RequestQueue<T> queue(models::kRequestQueueCapacity);
    for (auto& r : requests) queue.Put(std::move(r));
    queue.Close();
    int pauses = 0;
    framework::SystemClock clock;
    run(queue, engine, models::WorkerPause([&] { ++pauses; }), clock);
    return pauses;
}

EmailFolder Folder(std::string identifier) {
    EmailFolder f;
    f.Identifier = std::move(identifier);
    return f;
}

TEST(RequestWorkers, MailFetchChoosesTheEngineCallAndPausesOnlyBeforeARepeat) {
    RecordingEngine engine;
    models::RequestQueue<models::EmailRequestEvent> queue(models::kRequestQueueCapacity);
    for (auto request : std::vector<models::EmailRequestEvent>{
             {5, 0, "abc", false},  // no account: every folder of every account
             {5, 0, "abc", false},  // the same again: after the pause
             {5, 3, "", true},      // a newly set-up account's first fetch: at once
             {0, 3, "abc", false},  // nobody signed in: dropped, no pause
             {5, 3, "", true},      // repeats the last one handled: after the pause
             {5, 3, "abc", false},  // one folder of one account: at once
             {-1, 0, "", false},    // dropped
         })
        queue.Put(std::move(request));
    queue.Close();
    std::vector<size_t> pausedAfter;  // how many calls were made before each pause
    framework::SystemClock clock;
    models::RunEmailFetchWorker(
        queue, engine, [&] { pausedAfter.push_back(engine.Calls().size()); }, clock);
    EXPECT_EQ(engine.Calls(), (std::vector<std::string>{
                                  "FetchAllEmailFolders 5 true",
                                  "FetchAllEmailFolders 5 true",
                                  "FetchAllEmailFolders 5 true",
                                  "FetchAllEmailFolders 5 true",
                                  "FetchAllEmails 5 3 abc",
                              }));
    EXPECT_EQ(pausedAfter, (std::vector<size_t>{1, 3}));
}

TEST(RequestWorkers, MailSyncRefreshesCountersThenSyncs) {
    RecordingEngine engine;
    int pauses = Drain<models::EmailSyncRequestEvent>(
        {
            {5, 2, {Folder("f1"), Folder("f2")}},
            {5, 0, {Folder("f1")}},
            {5, 2, {}},
            {0, 2, {Folder("f1")}},
        },
        engine, models::RunEmailSyncWorker);
    EXPECT_EQ(engine.Calls(), (std::vector<std::string>{
                                  "FetchAllEmailFoldersStatus 5 []",
                                  "SyncAllEmails 5 2 f1 f2",
                                  "FetchAllEmailFoldersStatus 5 [f1]",
                                  "SyncAllEmails 5 0 f1",
                                  "FetchAllEmailFoldersStatus 5 []",
                                  "SyncAllEmails 5 2",
                              }));
    EXPECT_EQ(pauses, 4);
}

TEST(RequestWorkers, ContactImportLogsEveryRequestAndImportsOnlyWithUser) {
    testing_support::LogCapture log;
    RecordingEngine engine;
    int pauses = Drain<models::ContactRequestEvent>({{0}, {7}}, engine, models::RunContactWorker);
    EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"ImportAllContacts 1"}));
    EXPECT_EQ(pauses, 2);
    std::vector<std::string> polling;
    for (const auto& line : log.Lines())
        if (line.find("Polling contacts for user") != std::string::npos) polling.push_back(line);
    ASSERT_EQ(polling.size(), 3u);
    EXPECT_NE(polling[0].find("[I] Polling contacts for user  0 "), std::string::npos) << polling[0];
    EXPECT_TRUE(polling[0].ends_with(" 0 ")) << "the first record carries only the id";
    EXPECT_NE(polling[1].find("Polling contacts for user  7 "), std::string::npos);
    EXPECT_NE(polling[2].find("Polling contacts for user  7 "), std::string::npos);
    EXPECT_FALSE(polling[2].ends_with(" 7 ")) << "the second record adds the time";
}

TEST(RequestWorkers, ClickChecksMakeOneQueueAndWorkerPerAccountUnderConcurrentFirstUse) {
    // Each pause of a worker is a wait of no span on the engine's clock.
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    models::Engine owner({.clock = clock, .workers = models::Engine::kWorkers, .workerPause = 0s});
    auto pauses = [&] { return clock->Waits().size(); };
    auto engine = std::make_shared<RecordingEngine>();
    engine->Shut();
    owner.Bind([&](models::Operations& ops) { ops.Mail = engine; });
    const int64_t kAccount = 9001;
    ASSERT_EQ(models::ClickEmailRequestChannel(owner.Queues(), kAccount), nullptr);
    std::vector<std::thread> callers;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            models::InitEmailAccountClickRequestChannel(owner, 42, kAccount, "inbox");
        });
    go = true;
    for (auto& t : callers) t.join();
    auto queue = models::ClickEmailRequestChannel(owner.Queues(), kAccount);
    ASSERT_NE(queue, nullptr);
    // The worker is held inside the engine with the first check; the seven
    // others wait in the account's queue, and no other call runs.
    const bool held = WaitFor([&] { return engine->InFlight() == 1 && queue->Size() == 7; });
    EXPECT_EQ(engine->MaxInFlight(), 1);
    engine->Open();
    ASSERT_TRUE(held);

    ASSERT_TRUE(WaitFor([&] { return pauses() == 8; }));
    auto calls = engine->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "FetchAllEmailFoldersStatus 42 [inbox]"), 8);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "FetchAllEmails 42 " + std::to_string(kAccount) + " inbox"), 8);
    EXPECT_EQ(engine->MaxInFlight(), 1) << "one worker: the requests of one account never overlap";
    EXPECT_EQ(models::ClickEmailRequestChannel(owner.Queues(), kAccount), queue) << "the queue stays the same";

    // A request for nobody (user 0) is dropped.
    models::InitEmailAccountClickRequestChannel(owner, 0, kAccount, "inbox");
    ASSERT_TRUE(WaitFor([&] { return pauses() == 9; }));
    EXPECT_EQ(engine->Calls().size(), 16u);

    // The engine's stop closes the queue; its worker ends and is joined.
    owner.Stop();
    EXPECT_EQ(owner.Threads().Running(), 0u);
}

TEST(RequestWorkers, QueueHoldsACapacityAndAFullPutWaits) {
    models::Engine owner;
    EXPECT_EQ(models::PublishEmailRequest(owner.Queues()).Capacity(), 100u);
    EXPECT_EQ(models::PublishContactRequest(owner.Queues()).Capacity(), 100u);
    EXPECT_EQ(models::PublishEmailSyncRequest(owner.Queues()).Capacity(), 100u);

    framework::BoundedQueue<int> queue(2);
    queue.Put(1);
    queue.Put(2);
    std::atomic<bool> putDone{false};
    std::thread third([&] {
        queue.Put(3);
        putDone = true;
    });
    const bool waiting = WaitFor([&] { return queue.WaitingPuts() == 1; });
    const bool doneWhileFull = putDone;
    EXPECT_EQ(queue.Size(), 2u);
    EXPECT_EQ(queue.Take(), 1);
    third.join();
    EXPECT_TRUE(waiting) << "a put on a full queue waits";
    EXPECT_FALSE(doneWhileFull);
    EXPECT_TRUE(putDone);
    EXPECT_EQ(queue.Take(), 2);
    EXPECT_EQ(queue.Take(), 3);
}

}  // namespace
