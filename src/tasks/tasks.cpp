/*
 * Keeps mail fetches, contact imports and update checks recurring through the task queue. Each
 * Exec queues a request or calls an engine hook, pauses, then stores the row of its next run; the
 * topic's scheduler job later claims that row and decodes it into a fresh task value. Start-up,
 * sign-in, the interval change and sign-out edit the job list under one mutex, and the first two
 * also publish the first mail and contact rows.
 */
#include "tasks/tasks.hpp"

#include <algorithm>
#include <mutex>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "models/engine/request_queues.hpp"
#include "models/store/oauth_access_token.hpp"
#include "tasks/sign_in_jobs.hpp"

namespace tasks {

using framework::Status;
using namespace std::chrono_literals;

namespace {

// The pause of a task run after queuing its request, on the engine's clock.
void Pause(models::Engine& engine, std::chrono::seconds how_long) { engine.Sleep(how_long); }

// Empty when the hook is not set. Callers must tell that from an interval of 0 or less, which only
// means no periodic fetch.
std::optional<int64_t> EmailCheckInterval(models::Engine& engine, int64_t crvUserId) {
    auto ops = engine.Ops();
    if (!ops->EmailCheckInterval) return std::nullopt;
    return ops->EmailCheckInterval(crvUserId);
}

// Serialises the edits of the job list made by start-up, sign-in, the
// interval change and sign-out.
std::mutex& EditMutex() {
    // Never freed, so no static destructor can destroy it under a thread that still locks it at
    // exit. It is not recursive: the helpers called with it held must not lock it again.
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Also brings the scheduler back after a sign-out, which leaves it stopped.
void Restart(framework::cron::Scheduler& scheduler) {
    scheduler.Stop();
    scheduler.Start();
}

// A row that could not be stored means a run that never comes: never drop
// that silently.
void LogIfNotPublished(const tasker::MsgQ& task, const Status& published) {
    if (!published) logs::Error("task " + task.Topic() + " not published:", published.error());
}

// Stores the row of the task's next run (5 runs, the given time-out).
void Republish(const tasker::MsgQ& task, std::chrono::nanoseconds timeout) {
    LogIfNotPublished(task, tasker::MsgQPublishWithRetry(task, timeout, 5));
}

// A time-out of one interval of `minutes` minutes. An interval may be any
// 64-bit number of minutes; one longer than the queue's longest time-out
// (about 292 years) gets that one.
std::chrono::nanoseconds IntervalTimeout(int64_t minutes) {
    using std::chrono::nanoseconds;
    // The cast truncates to 153722867 minutes, so converting back to nanoseconds cannot overflow.
    // An interval of 10 stays below the bound and is stored as 600000 ms.
    constexpr int64_t kLongest = std::chrono::duration_cast<std::chrono::minutes>(nanoseconds::max()).count();
    return std::chrono::minutes(std::clamp(minutes, -kLongest, kLongest));
}

void PublishAndRegisterEmailsTask(models::Engine& engine, int64_t interval) {
    auto task = std::make_shared<EmailsTask>(engine, "Emails Task", interval);
    LogIfNotPublished(*task, tasker::MsgQPublish(*task));
    tasker::MsgQInitTask(engine.Tasks(), task);
}

void PublishAndRegisterContactsTask(models::Engine& engine) {
    ContactsTask first(engine, "Contacts Task");
    LogIfNotPublished(first, tasker::MsgQPublish(first));
    // This object supplies the topic, the schedule and New; its own Exec is not run. The name
    // "Contacts Task" therefore reaches a run only through the stored row.
    tasker::MsgQInitTask(engine.Tasks(), std::make_shared<ContactsTask>(engine));
}

// An absent or null key keeps the current text; a value of another kind throws, which the consume
// handler turns into a failed run.
std::string Text(const nlohmann::json& j, const char* key, std::string current) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return current;
    return it->get<std::string>();
}

// Null passes and leaves the task's fields as they are; an array or a number throws.
void CheckObject(const nlohmann::json& j) {
    if (!j.is_object() && !j.is_null())
        throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
}

}  // namespace

void StartImapIdle(models::Engine& engine, int64_t crvUserId) {
    if (auto ops = engine.Ops(); ops->StartIdle) ops->StartIdle(crvUserId);
}
void StopImapIdle(models::Engine& engine, models::ImapTeardown what) {
    if (auto ops = engine.Ops(); ops->StopIdle) ops->StopIdle(what);
}

// ---- Task types --------------------------------------------------------------

std::string EmailsTask::TaskSchedule() const { return "0 */" + std::to_string(FetchInterval) + " * * * *"; }

// The interval travels in the row because Exec works on the decoded value, and passes it on to the
// next row.
nlohmann::ordered_json EmailsTask::ToJson() const { return {{"Name", Name}, {"FetchInterval", FetchInterval}}; }

void EmailsTask::FromJson(const nlohmann::json& j) {
    CheckObject(j);
    if (j.is_null()) return;
    Name = Text(j, "Name", Name);
    if (auto it = j.find("FetchInterval"); it != j.end() && !it->is_null()) {
        // Without this check get would silently cut 5.5 down to 5.
        if (!it->is_number_integer())
            throw nlohmann::json::type_error::create(
                302, "type must be an integer, but is " + std::string(it->type_name()), &*it);
        FetchInterval = it->get<int64_t>();
    }
}

// Without a session no request is queued, but the next row is still stored, so the chain goes on.
Status EmailsTask::Exec(uint64_t) {
    RestoreCurrentSession();
    if (auto session = models::CurrentAccessToken::Get()) {
        models::EmailRequestEvent request;
        request.UserId = session->ResourceOwnerId;
        models::PublishEmailRequest(engine_.Queues()).Put(std::move(request));
    }
    Pause(engine_, 10s);
    // Stored only after the pause, so the job cannot claim the follow-up row while this run is
    // still pausing.
    Republish(EmailsTask(engine_, "", FetchInterval), IntervalTimeout(FetchInterval));
    return {};
}

// Read once, when the job is registered: a later change of the setting does not move a job already
// added.
std::string ContactsTask::TaskSchedule() const {
    return "0 */" + std::to_string(conf::Configuration.ContactFetchingInterval) + " * * * *";
}

nlohmann::ordered_json ContactsTask::ToJson() const { return {{"Name", Name}}; }

void ContactsTask::FromJson(const nlohmann::json& j) {
    CheckObject(j);
    if (!j.is_null()) Name = Text(j, "Name", Name);
}

Status ContactsTask::Exec(uint64_t) {
    RestoreCurrentSession();
    if (auto session = models::CurrentAccessToken::Get())
        models::PublishContactRequest(engine_.Queues()).Put(models::ContactRequestEvent{session->ResourceOwnerId});
    Pause(engine_, 30s);
    Republish(ContactsTask(engine_), IntervalTimeout(conf::Configuration.ContactFetchingInterval));
    return {};
}

nlohmann::ordered_json CheckVersionUpdateTask::ToJson() const { return {{"Name", Name}}; }

void CheckVersionUpdateTask::FromJson(const nlohmann::json& j) {
    CheckObject(j);
    if (!j.is_null()) Name = Text(j, "Name", Name);
}

Status CheckVersionUpdateTask::Exec(uint64_t) {
    // The result is dropped, so a check that reports an error still leads to the next row.
    if (auto ops = engine_.Ops(); ops->CheckForUpdate) (void)ops->CheckForUpdate(false);
    Pause(engine_, 30s);
    Republish(CheckVersionUpdateTask(engine_), std::chrono::hours(24));
    return {};
}

// ---- Set-up and tear-down ------------------------------------------------------

bool RestoreCurrentSession() {
    // A session already set wins over the stored one. A failed read and an empty table both give
    // false.
    if (models::CurrentAccessToken::Get()) return true;
    framework::orm::ListArgs args;
    args.limit = 1;
    auto rows = framework::orm::List<models::OauthAccessToken>(args);
    if (!rows || rows->empty()) return false;
    models::CurrentAccessToken::Set(rows->front());
    return true;
}

void initBackgroundTask(models::Engine& engine) {
    std::lock_guard edit(EditMutex());
    // Pending rows left by an earlier process would otherwise run beside the ones published below;
    // rows in other states stay.
    tasker::RemoveAllPendingBackgroundTasks();
    bool signedIn = RestoreCurrentSession();
    logs::Debug("hasAccessToken", signedIn);
    tasker::MsgQInitTask(engine.Tasks(), std::make_shared<CheckVersionUpdateTask>(engine));
    if (signedIn) {
        int64_t userId = models::GetCurrentCrvUserId();
        MakePasswordKeyPairEarly(engine.Workers(), engine.Tool(), userId);
        if (auto interval = EmailCheckInterval(engine, userId)) {
            if (*interval > 0) PublishAndRegisterEmailsTask(engine, *interval);
            // IDLE starts even when the interval is 0 or less and no mail job was added.
            tasks::StartImapIdle(engine, userId);
        }
        PublishAndRegisterContactsTask(engine);
    }
    engine.Tasks().Scheduler().Start();
}

void RescheduleTasksAfterSignIn(models::Engine& engine, int64_t crvUserId) {
    std::lock_guard edit(EditMutex());
    auto& scheduler = engine.Tasks().Scheduler();
    // Removed up front, because an interval of 0 or less adds no mail job and the old one must not
    // live on.
    scheduler.Remove(kEmailsTopic);
    scheduler.Remove(kContactsTopic);
    if (auto interval = EmailCheckInterval(engine, crvUserId)) {
        logs::Info("account_settings.CheckForNewEmailInterval", *interval);
        if (*interval > 0) PublishAndRegisterEmailsTask(engine, *interval);
    }
    PublishAndRegisterContactsTask(engine);
    Restart(scheduler);
}

void ChangeEmailCheckInterval(models::Engine& engine, int64_t newInterval) {
    std::lock_guard edit(EditMutex());
    auto& scheduler = engine.Tasks().Scheduler();
    scheduler.Remove(kEmailsTopic);
    // Stored rows carry the old interval in their input, so they go whatever their status.
    tasker::RemoveSpecificBackgroundTasks(kEmailsTopic);
    if (newInterval > 0) PublishAndRegisterEmailsTask(engine, newInterval);
    Restart(scheduler);
}

void StopBackgroundTasks(tasker::TaskRunner& tasks) {
    std::lock_guard edit(EditMutex());
    auto& scheduler = tasks.Scheduler();
    scheduler.Remove(kEmailsTopic);
    scheduler.Remove(kContactsTopic);
    // Clears the rows of every topic, though the update check's job stays in the list.
    tasker::RemoveAllBackgroundTasks();
    // Stops the scheduler but not the runner, whose Stop is final: later consume steps would fail
    // after the next sign-in.
    scheduler.Stop();
}

}  // namespace tasks
