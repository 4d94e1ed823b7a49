#include "tasks/tasks.hpp"

#include <mutex>
#include <thread>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "models/oauth_access_token.hpp"
#include "models/request_queues.hpp"

namespace tasks {

using framework::Status;
using namespace std::chrono_literals;

namespace {

struct Hooks {
    std::mutex mutex;
    AccountSettingsLookup settings;
    ImapIdleStarter imapIdle;
    ImapIdleStopper imapIdleStop;
    UpdateCheck updateCheck;
    TaskPause pause;
};

Hooks& TheHooks() {
    static auto* hooks = new Hooks;
    return *hooks;
}

template <class T>
T Hook(T Hooks::*member) {
    auto& h = TheHooks();
    std::lock_guard lock(h.mutex);
    return h.*member;
}

template <class T>
void SetHook(T Hooks::*member, T value) {
    auto& h = TheHooks();
    std::lock_guard lock(h.mutex);
    h.*member = std::move(value);
}

void Pause(std::chrono::seconds how_long) {
    if (auto pause = Hook(&Hooks::pause)) pause(how_long);
    else std::this_thread::sleep_for(how_long);
}

std::optional<int64_t> EmailCheckInterval(int64_t crvUserId) {
    auto lookup = Hook(&Hooks::settings);
    if (!lookup) return std::nullopt;
    return lookup(crvUserId);
}

// Serialises the edits of the job list made by start-up, sign-in, the
// interval change and sign-out.
std::mutex& EditMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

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

void PublishAndRegisterEmailsTask(int64_t interval) {
    auto task = std::make_shared<EmailsTask>("Emails Task", interval);
    LogIfNotPublished(*task, tasker::MsgQPublish(*task));
    tasker::MsgQInitTask(task);
}

void PublishAndRegisterContactsTask() {
    ContactsTask first("Contacts Task");
    LogIfNotPublished(first, tasker::MsgQPublish(first));
    tasker::MsgQInitTask(std::make_shared<ContactsTask>());
}

std::string Text(const nlohmann::json& j, const char* key, std::string current) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return current;
    return it->get<std::string>();
}

void CheckObject(const nlohmann::json& j) {
    if (!j.is_object() && !j.is_null())
        throw nlohmann::json::type_error::create(302, "type must be object, but is " +
                                                          std::string(j.type_name()), &j);
}

}  // namespace

void BindAccountSettingsLookup(AccountSettingsLookup lookup) { SetHook(&Hooks::settings, std::move(lookup)); }
void BindStartImapIdle(ImapIdleStarter start) { SetHook(&Hooks::imapIdle, std::move(start)); }
void BindStopImapIdle(ImapIdleStopper stop) { SetHook(&Hooks::imapIdleStop, std::move(stop)); }
void StartImapIdle(int64_t crvUserId) {
    if (auto idle = Hook(&Hooks::imapIdle)) idle(crvUserId);
}
void StopImapIdle(ImapTeardown what) {
    if (auto stop = Hook(&Hooks::imapIdleStop)) stop(what);
}
void BindCheckForUpdate(UpdateCheck check) { SetHook(&Hooks::updateCheck, std::move(check)); }
void SetTaskPause(TaskPause pause) { SetHook(&Hooks::pause, std::move(pause)); }

// ---- Task types --------------------------------------------------------------

std::string EmailsTask::TaskSchedule() const {
    return "0 */" + std::to_string(FetchInterval) + " * * * *";
}

nlohmann::ordered_json EmailsTask::ToJson() const {
    return {{"Name", Name}, {"FetchInterval", FetchInterval}};
}

void EmailsTask::FromJson(const nlohmann::json& j) {
    CheckObject(j);
    if (j.is_null()) return;
    Name = Text(j, "Name", Name);
    if (auto it = j.find("FetchInterval"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw nlohmann::json::type_error::create(
                302, "type must be an integer, but is " + std::string(it->type_name()), &*it);
        FetchInterval = it->get<int64_t>();
    }
}

Status EmailsTask::Exec(uint64_t) {
    RestoreCurrentSession();
    if (auto session = models::CurrentAccessToken::Get()) {
        models::EmailRequestEvent request;
        request.UserId = session->ResourceOwnerId;
        models::PublishEmailRequest().Put(std::move(request));
    }
    Pause(10s);
    Republish(EmailsTask("", FetchInterval), std::chrono::minutes(FetchInterval));
    return {};
}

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
        models::PublishContactRequest().Put(models::ContactRequestEvent{session->ResourceOwnerId});
    Pause(30s);
    Republish(ContactsTask(), std::chrono::minutes(conf::Configuration.ContactFetchingInterval));
    return {};
}

nlohmann::ordered_json CheckVersionUpdateTask::ToJson() const { return {{"Name", Name}}; }

void CheckVersionUpdateTask::FromJson(const nlohmann::json& j) {
    CheckObject(j);
    if (!j.is_null()) Name = Text(j, "Name", Name);
}

Status CheckVersionUpdateTask::Exec(uint64_t) {
    if (auto check = Hook(&Hooks::updateCheck)) (void)check(false);
    Pause(30s);
    Republish(CheckVersionUpdateTask(), std::chrono::hours(24));
    return {};
}

// ---- Set-up and tear-down ------------------------------------------------------

bool RestoreCurrentSession() {
    if (models::CurrentAccessToken::Get()) return true;
    framework::orm::ListArgs args;
    args.limit = 1;
    auto rows = framework::orm::List<models::OauthAccessToken>(args);
    if (!rows || rows->empty()) return false;
    models::CurrentAccessToken::Set(rows->front());
    return true;
}

void initBackgroundTask() {
    std::lock_guard edit(EditMutex());
    tasker::RemoveAllPendingBackgroundTasks();
    bool signedIn = RestoreCurrentSession();
    logs::Debug("hasAccessToken", signedIn);
    tasker::MsgQInitTask(std::make_shared<CheckVersionUpdateTask>());
    if (signedIn) {
        int64_t userId = models::GetCurrentCrvUserId();
        if (auto interval = EmailCheckInterval(userId)) {
            if (*interval > 0) PublishAndRegisterEmailsTask(*interval);
            StartImapIdle(userId);
        }
        PublishAndRegisterContactsTask();
    }
    tasker::TaskScheduler().Start();
}

void RescheduleTasksAfterSignIn(int64_t crvUserId) {
    std::lock_guard edit(EditMutex());
    auto& scheduler = tasker::TaskScheduler();
    scheduler.Remove(kEmailsTopic);
    scheduler.Remove(kContactsTopic);
    if (auto interval = EmailCheckInterval(crvUserId)) {
        logs::Info("account_settings.CheckForNewEmailInterval", *interval);
        if (*interval > 0) PublishAndRegisterEmailsTask(*interval);
    }
    PublishAndRegisterContactsTask();
    Restart(scheduler);
}

void ChangeEmailCheckInterval(int64_t newInterval) {
    std::lock_guard edit(EditMutex());
    auto& scheduler = tasker::TaskScheduler();
    scheduler.Remove(kEmailsTopic);
    tasker::RemoveSpecificBackgroundTasks(kEmailsTopic);
    if (newInterval > 0) PublishAndRegisterEmailsTask(newInterval);
    Restart(scheduler);
}

void StopBackgroundTasks() {
    std::lock_guard edit(EditMutex());
    auto& scheduler = tasker::TaskScheduler();
    scheduler.Remove(kEmailsTopic);
    scheduler.Remove(kContactsTopic);
    tasker::RemoveAllBackgroundTasks();
    scheduler.Stop();
}

}  // namespace tasks
