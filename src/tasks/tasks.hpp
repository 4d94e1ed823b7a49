#pragma once
// The scheduled tasks: the periodic mail check, the contact re-import and the
// update check, as task types of the persistent task queue, and the points at
// which their scheduler jobs and rows are set up and torn down (start-up,
// sign-in, a change of the mail-check interval, sign-out, account deletion).
//
// Each run of a mail or contact task queues one request for its worker, pauses
// on the engine's clock and then publishes the row of its next run. Edits of
// the job list made here are serialised with each other; the scheduler guards
// its own list. Every task and set-up works with the engine it is given: its
// task runner, queues, clock and the operations bound to it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/error.hpp"
#include "models/engine/engine.hpp"
#include "tasker/tasker.hpp"

namespace tasks {

inline constexpr const char* kEmailsTopic = "EmailsTask";
inline constexpr const char* kContactsTopic = "ContactsTask";
inline constexpr const char* kCheckVersionUpdateTopic = "CheckVersionUpdateTask";

// Queues a mail fetch for the signed-in user every FetchInterval minutes (an
// interval of 60 or more, of any size: once an hour, at minute 0).
struct EmailsTask final : tasker::MsgQ {
    std::string Name;
    int64_t FetchInterval = 0;  // minutes

    explicit EmailsTask(models::Engine& engine, std::string name = "", int64_t fetchInterval = 0)
        : Name(std::move(name)), FetchInterval(fetchInterval), engine_(engine) {}
    int Concurency() const override { return 1; }
    framework::Status Exec(uint64_t workerId) override;
    std::unique_ptr<tasker::MsgQ> New() const override { return std::make_unique<EmailsTask>(engine_); }
    std::string TaskSchedule() const override;
    std::string Topic() const override { return kEmailsTopic; }
    nlohmann::ordered_json ToJson() const override;
    void FromJson(const nlohmann::json& j) override;

private:
    models::Engine& engine_;
};

// Queues a contact re-import every ContactFetchingInterval minutes of the
// configuration.
struct ContactsTask final : tasker::MsgQ {
    std::string Name;

    explicit ContactsTask(models::Engine& engine, std::string name = "") : Name(std::move(name)), engine_(engine) {}
    int Concurency() const override { return 1; }
    framework::Status Exec(uint64_t workerId) override;
    std::unique_ptr<tasker::MsgQ> New() const override { return std::make_unique<ContactsTask>(engine_); }
    std::string TaskSchedule() const override;
    std::string Topic() const override { return kContactsTopic; }
    nlohmann::ordered_json ToJson() const override;
    void FromJson(const nlohmann::json& j) override;

private:
    models::Engine& engine_;
};

// Runs the update check (the engine's CheckForUpdate operation) daily at
// 01:00:00. Registered at start-up; nothing publishes a first row of its
// topic.
struct CheckVersionUpdateTask final : tasker::MsgQ {
    std::string Name;

    explicit CheckVersionUpdateTask(models::Engine& engine) : engine_(engine) {}
    int Concurency() const override { return 1; }
    framework::Status Exec(uint64_t workerId) override;
    std::unique_ptr<tasker::MsgQ> New() const override { return std::make_unique<CheckVersionUpdateTask>(engine_); }
    std::string TaskSchedule() const override { return "0 0 1 * * *"; }
    std::string Topic() const override { return kCheckVersionUpdateTopic; }
    nlohmann::ordered_json ToJson() const override;
    void FromJson(const nlohmann::json& j) override;

private:
    models::Engine& engine_;
};

// ---- The IMAP engine's IDLE, through the engine's operations ----------------

// Starts IMAP IDLE for the user (the StartIdle operation), which returns at
// once: the watch runs on threads of the engine's. Called synchronously by
// start-up and by the mail-fetch job of a sign-in. Unbound: nothing.
void StartImapIdle(models::Engine& engine, int64_t crvUserId);
// Ends what `what` names (the StopIdle operation) and returns. Called
// synchronously by sign-out (never while a lock of the engine's is held by
// the caller). Unbound: nothing.
void StopImapIdle(models::Engine& engine, models::ImapTeardown what);

// ---- Set-up and tear-down --------------------------------------------------

// Makes the first stored sign-in the current session when there is none;
// true when a session is current afterwards. A failing read counts as no row.
bool RestoreCurrentSession();

// Start-up: removes the "pending" rows, restores the session, registers the
// update-check task and, for a signed-in user, publishes and registers the
// mail task (settings row with an interval above 0; the EmailCheckInterval
// operation), starts IMAP IDLE (settings row present) and publishes and
// registers the contact task; then starts the scheduler.
void initBackgroundTask(models::Engine& engine);

// Sign-in of the user with that cloud id: replaces the mail and contact jobs
// for that user (mail only with a settings row whose interval is above 0),
// publishes their first rows and restarts the scheduler. Older rows stay.
void RescheduleTasksAfterSignIn(models::Engine& engine, int64_t crvUserId);

// A changed mail-check interval (callers skip this when the stored value is
// the same): drops the mail job and every "EmailsTask" row, publishes and
// registers a new mail task when the interval is above 0, restarts the
// scheduler.
void ChangeEmailCheckInterval(models::Engine& engine, int64_t newInterval);

// Sign-out and account deletion: drops the mail and contact jobs, removes every
// row and stops the scheduler.
void StopBackgroundTasks(tasker::TaskRunner& tasks);

}  // namespace tasks
