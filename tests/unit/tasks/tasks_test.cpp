/*
 * Checks the background tasks from end to end: start-up, sign-in, sign-out and interval changes
 * must leave the right jobs in the scheduler and the right rows in the task table. A due job runs
 * the queued row, which puts a request on one of the engine's queues and publishes the row of the
 * next run. The tests play the consumer of those queues and move time by setting a fake clock and
 * waking the scheduler. The scheduler, the task runner and the test work on different threads, so
 * each test waits for a row count and for idleness before it goes on.
 */
#include "tasks/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "conf/configuration.hpp"
#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/request_queues.hpp"
#include "models/runtime/models.hpp"
#include "models/store/oauth_access_token.hpp"
#include "tasker/tasker.hpp"
#include "test_support.hpp"

namespace db = framework::db;
using namespace std::chrono_literals;

namespace {

using testing_support::WaitFor;

// A fixed local time, so that the scheduler fires only when the test moves
// the clock.
framework::Clock::TimePoint OnTestDay(int h, int mi, int s) {
    return testing_support::LocalTime(2024, 1, 10, h, mi, s);
}

// The engine's clock of these tests: it tells the time of the test's fake
// clock (which the scheduler reads), and every wait on it (a task's pause
// after its request) ends at once and is recorded.
class PauseClock final : public framework::Clock {
public:
    explicit PauseClock(std::shared_ptr<const framework::FakeClock> time) : time_(std::move(time)) {}
    TimePoint Now() const override { return time_->Now(); }
    bool WaitFor(Duration span, const WaitStep& step) const override {
        {
            // The lock covers only the recording and is released before step runs, so a step that
            // came back to this clock would not deadlock.
            std::lock_guard lock(mutex_);
            waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(span));
        }
        // Calls step once with no time left, so a task's pause costs the test no real time.
        return step(Duration::zero());
    }
    std::vector<std::chrono::seconds> Waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::shared_ptr<const framework::FakeClock> time_;
    // Mutable, like the list, because waiting is const for a clock while this one has to record
    // it.
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::seconds> waits_;
};

class ScheduledTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the database opens with this clock, so that its first use already sees the
        // test day.
        clock_->Set(OnTestDay(12, 0, 30));
        // One minute, so the contact job is due at each full minute.
        conf::Configuration.ContactFetchingInterval = 1;
        models::InitModels();
        tasker::RegisterTaskModel();
        ASSERT_TRUE(testing_support::OpenTempDatabase(dir_.path(), clock_));
        // The current session is global to the process; it is cleared here and in TearDown so that
        // no test sees the sign-in of another.
        models::CurrentAccessToken::Clear();
        // Sets one operation and leaves the others: a later Bind in Settings adds the interval
        // without losing this one.
        engine_.Bind([this](models::Operations& ops) {
            ops.StartIdle = [this](int64_t user) {
                std::lock_guard lock(mutex_);
                idleUsers_.push_back(user);
            };
        });
    }
    void TearDown() override {
        auto& scheduler = engine_.Tasks().Scheduler();
        // The order matters: first nothing new may fire, then the jobs go, then the runs already
        // fired and their handlers end. Only after that may the session and the database
        // disappear, because those runs use both.
        scheduler.Stop();
        for (const auto& name : scheduler.Names()) scheduler.Remove(name);
        scheduler.WaitIdle();
        engine_.Tasks().WaitIdle();
        models::CurrentAccessToken::Clear();
        db::UnregisterDatabase("default");
    }

    void StoreSignIn(int64_t user) {
        models::OauthAccessToken token;
        token.ResourceOwnerId = user;
        token.ServerToken = "server-token";
        token.ClientToken = "client-token";
        ASSERT_TRUE(models::AddOauthAccessToken(token));
    }
    // Only user 42 has settings. An empty interval, like any other user, stands for a missing
    // settings row, which differs from an interval of 0.
    void Settings(std::optional<int64_t> interval) {
        engine_.Bind([interval](models::Operations& ops) {
            ops.EmailCheckInterval = [interval](int64_t user) -> std::optional<int64_t> {
                return user == 42 ? interval : std::nullopt;
            };
        });
    }
    // "topic status input" of every row, in id order.
    std::vector<std::string> Rows() {
        auto rows = framework::orm::QueryRecords<tasker::Task>("SELECT * FROM task ORDER BY id");
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        for (const auto& r : *rows) out.push_back(r.Topic + " " + r.Status + " " + r.Input);
        return out;
    }
    models::Engine& TheEngine() { return engine_; }
    std::vector<int64_t> IdleUsers() {
        std::lock_guard lock(mutex_);
        return idleUsers_;
    }

    testing_support::TempDir dir_;
    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>();
    std::shared_ptr<PauseClock> pauseClock_ = std::make_shared<PauseClock>(clock_);
    // Built from pauseClock_, which in turn needs clock_; members are initialized in the order of
    // declaration, so these three must keep theirs.
    models::Engine engine_{{.clock = pauseClock_}};
    std::mutex mutex_;
    std::vector<int64_t> idleUsers_;
};

using Names = std::vector<std::string>;

TEST_F(ScheduledTasksTest, StartUpWithStoredSignInAndSettings) {
    // Leftovers of the last run: pending rows go, other states stay.
    ASSERT_TRUE(
        db::Exec("INSERT INTO task (topic, status, timeout, retry, input, worker_id, created, "
                 "updated, log) VALUES ('EmailsTask', 'pending', 5000, 3, '{}', 0, '', '', ''), "
                 "('ContactsTask', 'retry', 5000, 2, '{}', 0, '', '', '')"));
    StoreSignIn(42);
    Settings(15);
    tasks::initBackgroundTask(TheEngine());

    ASSERT_NE(models::CurrentAccessToken::Get(), nullptr);
    EXPECT_EQ(models::GetCurrentCrvUserId(), 42);
    // The old pending mail row with input "{}" is gone and a new one took its place, while the
    // retry row survived with the lowest id and so comes first.
    EXPECT_EQ(Rows(), (Names{
                          "ContactsTask retry {}",
                          R"(EmailsTask pending {"Name":"Emails Task","FetchInterval":15})",
                          R"(ContactsTask pending {"Name":"Contacts Task"})",
                      }));
    auto& scheduler = engine_.Tasks().Scheduler();
    EXPECT_EQ(scheduler.Names(), (Names{"CheckVersionUpdateTask", "ContactsTask", "EmailsTask"}));
    EXPECT_TRUE(scheduler.Running());
    EXPECT_EQ(IdleUsers(), std::vector<int64_t>{42}) << "started before the start-up returns";
}

TEST_F(ScheduledTasksTest, StartUpVariants) {
    // A case gives the sign-in and settings before the start-up, then the rows, the jobs and the
    // IDLE start expected after it.
    struct Case {
        const char* name;
        bool signedIn;
        bool hasSettings;
        int64_t interval;
        Names rows;
        Names jobs;
        bool idle;
    };
    const Case cases[] = {
        {"interval 0: no mail row or job, IDLE still starts",
         true,
         true,
         0,
         {R"(ContactsTask pending {"Name":"Contacts Task"})"},
         {"CheckVersionUpdateTask", "ContactsTask"},
         true},
        {"no settings row: contacts only, no IDLE",
         true,
         false,
         15,
         {R"(ContactsTask pending {"Name":"Contacts Task"})"},
         {"CheckVersionUpdateTask", "ContactsTask"},
         false},
        {"nobody signed in: the update-check job only", false, true, 15, {}, {"CheckVersionUpdateTask"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the rows, the sign-in, the session and the recorded
        // users are reset by hand; a leftover would count for the next case.
        ASSERT_TRUE(db::Exec("DELETE FROM task"));
        ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
        models::CurrentAccessToken::Clear();
        {
            std::lock_guard lock(mutex_);
            idleUsers_.clear();
        }
        if (c.signedIn) StoreSignIn(42);
        // Bind keeps what was set before, so the interval operation of the previous case has to be
        // removed explicitly.
        if (c.hasSettings) Settings(c.interval);
        else engine_.Bind([](models::Operations& ops) { ops.EmailCheckInterval = nullptr; });

        tasks::initBackgroundTask(TheEngine());
        EXPECT_EQ(Rows(), c.rows);
        auto& scheduler = engine_.Tasks().Scheduler();
        EXPECT_EQ(scheduler.Names(), c.jobs);
        EXPECT_TRUE(scheduler.Running());
        EXPECT_EQ(IdleUsers().empty(), !c.idle);

        // Names must be empty again before the next start-up, or a job of this case would show up
        // in the next one's list.
        scheduler.Stop();
        for (const auto& name : scheduler.Names()) scheduler.Remove(name);
    }
}

TEST_F(ScheduledTasksTest, ScheduledRunQueuesRequestAndPublishesSuccessor) {
    StoreSignIn(42);
    Settings(15);
    tasks::initBackgroundTask(TheEngine());
    models::CurrentAccessToken::Clear();  // the run restores the session itself
    auto& scheduler = engine_.Tasks().Scheduler();

    // 12:00:30 -> 12:01:00: the contact job fires; the mail job not yet.
    clock_->Set(OnTestDay(12, 1, 0));
    // Moving the fake clock does not fire anything by itself here; the wake makes the scheduler
    // look at the new time.
    scheduler.Wake();
    // Take blocks until a request arrives, so it runs on another thread and the test can limit its
    // wait to 3 s.
    auto contact =
        std::async(std::launch::async, [this] { return models::PublishContactRequest(TheEngine().Queues()).Take(); });
    ASSERT_EQ(contact.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(contact.get()->UserId, 42);
    // The start-up left two rows, mail and contact; the contact run finishes its own and adds the
    // next, which makes three.
    ASSERT_TRUE(WaitFor([&] { return Rows().size() == 3; }));
    scheduler.WaitIdle();

    // 12:15:00: the mail job fires, and the contact job with it.
    clock_->Set(OnTestDay(12, 15, 0));
    scheduler.Wake();
    auto mail =
        std::async(std::launch::async, [this] { return models::PublishEmailRequest(TheEngine().Queues()).Take(); });
    ASSERT_EQ(mail.wait_for(3s), std::future_status::ready);
    auto request = mail.get();
    EXPECT_EQ(request->UserId, 42);
    EXPECT_EQ(request->EmailAccountId, 0);
    EXPECT_EQ(request->FolderIdentifier, "");
    EXPECT_EQ(models::PublishContactRequest(TheEngine().Queues()).Take()->UserId, 42);
    // Both jobs fired, and each added the row of its next run: 3 + 2 = 5.
    ASSERT_TRUE(WaitFor([&] { return Rows().size() == 5; }));
    scheduler.WaitIdle();

    auto rows = framework::orm::QueryRecords<tasker::Task>("SELECT * FROM task ORDER BY topic, status, id");
    ASSERT_TRUE(rows);
    std::vector<std::string> got;
    for (const auto& r : *rows)
        got.push_back(r.Topic + " " + r.Status + " " + r.Input + " " + std::to_string(r.Timeout) + " " +
                      std::to_string(r.Retry));
    // The first rows carry the defaults of 5000 ms and 3 runs. The rows that a run publishes get
    // one interval as time-out, 1 minute = 60000 and 15 minutes = 900000, with 5 runs and an empty
    // name.
    EXPECT_EQ(got, (Names{
                       R"(ContactsTask pending {"Name":""} 60000 5)",
                       R"(ContactsTask success {"Name":"Contacts Task"} 5000 3)",
                       R"(ContactsTask success {"Name":""} 60000 5)",
                       R"(EmailsTask pending {"Name":"","FetchInterval":15} 900000 5)",
                       R"(EmailsTask success {"Name":"Emails Task","FetchInterval":15} 5000 3)",
                   }));
    auto pauses = pauseClock_->Waits();
    // The mail and the contact run of 12:15 overlap, so the order in which they record their
    // pauses is not fixed.
    std::sort(pauses.begin(), pauses.end());
    // Three pauses for three runs, two of contacts and one of mail.
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{10s, 30s, 30s}));
}

// An interval of 60 minutes or more fires once an hour, at minute 0, however
// large: the job is scheduled, the run queues its mail fetch, and the row of
// its next run keeps the interval with a time-out of one interval (the
// longest the queue takes, about 292 years, for the longer ones).
TEST_F(ScheduledTasksTest, EveryIntervalAboveZeroFiresOnceAnHour) {
    StoreSignIn(42);
    auto& scheduler = engine_.Tasks().Scheduler();
    // 2^63 - 1 ns are about 9223372036.85 s or 153722867.28 minutes; the fraction is cut off, and
    // 60000 turns the minutes into milliseconds.
    constexpr int64_t kLongestTimeout = 153722867LL * 60000;  // whole minutes of 2^63 - 1 ns
    struct Row {
        const char* name;
        int64_t interval;
        int64_t successorTimeout;  // ms
    } rows[] = {
        {"59", 59, 59 * 60000},
        {"60", 60, 60 * 60000},
        {"61", 61, 61 * 60000},
        {"2^31", 2147483648LL, kLongestTimeout},
        {"2^32 + 1", 4294967297LL, kLongestTimeout},
        {"3000000000", 3000000000LL, kLongestTimeout},
        {"the largest", std::numeric_limits<int64_t>::max(), kLongestTimeout},
    };
    int hour = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Half a minute before an hour: the set-up lies between two runs.
        clock_->Set(OnTestDay(hour, 59, 30));
        // Needs no start-up before it: the call alone adds the job and its first row and starts
        // the scheduler.
        tasks::ChangeEmailCheckInterval(TheEngine(), row.interval);
        ASSERT_EQ(scheduler.Names(), Names{"EmailsTask"});
        ASSERT_TRUE(scheduler.Running());

        // The first round goes from 0:59:30 to 1:00:00, the next from 1:59:30 to 2:00:00, so time
        // never runs backwards and each round crosses exactly one full hour.
        clock_->Set(OnTestDay(++hour, 0, 0));
        scheduler.Wake();
        auto mail =
            std::async(std::launch::async, [this] { return models::PublishEmailRequest(TheEngine().Queues()).Take(); });
        ASSERT_EQ(mail.wait_for(5s), std::future_status::ready) << "no mail check at minute 0";
        EXPECT_EQ(mail.get()->UserId, 42);
        // The finished row and its successor. The count is 2 in every round because the interval
        // change removes the mail rows of the round before.
        ASSERT_TRUE(WaitFor([&] { return Rows().size() == 2; }));
        // The clock may move again only when this round's run has ended; otherwise it could still
        // write rows during the next set-up.
        scheduler.WaitIdle();
        engine_.Tasks().WaitIdle();

        auto next = framework::orm::QueryRecords<tasker::Task>("SELECT * FROM task WHERE status = 'pending'");
        ASSERT_TRUE(next);
        ASSERT_EQ(next->size(), 1u);
        EXPECT_EQ(next->front().Input, R"({"Name":"","FetchInterval":)" + std::to_string(row.interval) + "}");
        EXPECT_EQ(next->front().Timeout, row.successorTimeout);
    }
}

TEST_F(ScheduledTasksTest, IntervalChangeSignOutAndSignIn) {
    StoreSignIn(42);
    Settings(15);
    tasks::initBackgroundTask(TheEngine());
    auto& scheduler = engine_.Tasks().Scheduler();

    // An interval of 0 takes away the mail job together with its waiting row, but leaves the
    // contacts and the scheduler alone.
    tasks::ChangeEmailCheckInterval(TheEngine(), 0);
    EXPECT_EQ(scheduler.Names(), (Names{"CheckVersionUpdateTask", "ContactsTask"}));
    EXPECT_EQ(Rows(), (Names{R"(ContactsTask pending {"Name":"Contacts Task"})"}));
    EXPECT_TRUE(scheduler.Running());

    tasks::ChangeEmailCheckInterval(TheEngine(), 7);
    EXPECT_EQ(scheduler.Names(), (Names{"CheckVersionUpdateTask", "ContactsTask", "EmailsTask"}));
    EXPECT_EQ(Rows().back(), R"(EmailsTask pending {"Name":"Emails Task","FetchInterval":7})");

    // Signing out ends what belongs to the user and empties the table; the update check stays
    // registered, although the scheduler itself stands still until the next sign-in.
    tasks::StopBackgroundTasks(engine_.Tasks());
    EXPECT_EQ(scheduler.Names(), (Names{"CheckVersionUpdateTask"}));
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(scheduler.Running());

    // Sign-in again: both jobs and their first rows, scheduler running; rows
    // left from before stay.
    ASSERT_TRUE(
        db::Exec("INSERT INTO task (topic, status, timeout, retry, input, worker_id, created, "
                 "updated, log) VALUES ('ContactsTask', 'pending', 5000, 3, '{}', 0, '', '', '')"));
    tasks::RescheduleTasksAfterSignIn(TheEngine(), 42);
    EXPECT_EQ(scheduler.Names(), (Names{"CheckVersionUpdateTask", "ContactsTask", "EmailsTask"}));
    // The mail row is back at 15 and not 7: signing in reads the interval from the settings, which
    // the change above did not touch.
    EXPECT_EQ(Rows(), (Names{
                          "ContactsTask pending {}",
                          R"(EmailsTask pending {"Name":"Emails Task","FetchInterval":15})",
                          R"(ContactsTask pending {"Name":"Contacts Task"})",
                      }));
    EXPECT_TRUE(scheduler.Running());

    // Concurrent edits from request threads stay consistent.
    std::vector<std::thread> editors;
    // Odd threads set the interval to 5 and even ones sign in again with 15. Which edit comes last
    // is open, so only the job names and the running scheduler are checked, not the interval.
    for (int i = 0; i < 4; ++i)
        editors.emplace_back([this, i] {
            if (i % 2) tasks::ChangeEmailCheckInterval(TheEngine(), 5);
            else tasks::RescheduleTasksAfterSignIn(TheEngine(), 42);
        });
    for (auto& t : editors) t.join();
    EXPECT_EQ(scheduler.Names(), (Names{"CheckVersionUpdateTask", "ContactsTask", "EmailsTask"}));
    EXPECT_TRUE(scheduler.Running());
}

TEST_F(ScheduledTasksTest, ATaskThatCannotBeRepublishedIsLoggedAsAnError) {
    // Without the table every publish fails, which is the one condition this test needs.
    ASSERT_TRUE(db::Exec("DROP TABLE task"));
    testing_support::LogCapture log;
    // Exec is called directly, since the runner could not claim a row from a missing table either.
    tasks::EmailsTask(engine_, "", 15).Exec(0);
    tasks::ContactsTask(engine_).Exec(0);
    tasks::CheckVersionUpdateTask(engine_).Exec(0);
    for (std::string topic : {"EmailsTask", "ContactsTask", "CheckVersionUpdateTask"}) {
        bool logged = false;
        for (const auto& line : log.Lines())
            if (line.find("[E] task " + topic + " not published: ") != std::string::npos) logged = true;
        EXPECT_TRUE(logged) << topic;
    }
}

}  // namespace
