#pragma once
// The scheduled tasks: the periodic mail check, the contact re-import and the
// update check, as task types of the persistent task queue, and the points at
// which their scheduler jobs and rows are set up and torn down (start-up,
// sign-in, a change of the mail-check interval, sign-out, account deletion).
//
// Each run of a mail or contact task queues one request for its worker, pauses
// and then publishes the row of its next run. Edits of the job list made here
// are serialised with each other; the scheduler guards its own list.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/error.hpp"
#include "tasker/tasker.hpp"

namespace tasks {

inline constexpr const char* kEmailsTopic = "EmailsTask";
inline constexpr const char* kContactsTopic = "ContactsTask";
inline constexpr const char* kCheckVersionUpdateTopic = "CheckVersionUpdateTask";

// Queues a mail fetch for the signed-in user every FetchInterval minutes.
struct EmailsTask final : tasker::MsgQ {
    std::string Name;
    int64_t FetchInterval = 0;  // minutes

    EmailsTask() = default;
    EmailsTask(std::string name, int64_t fetchInterval)
        : Name(std::move(name)), FetchInterval(fetchInterval) {}
    int Concurency() const override { return 1; }
    framework::Status Exec(uint64_t workerId) override;
    std::unique_ptr<tasker::MsgQ> New() const override { return std::make_unique<EmailsTask>(); }
    std::string TaskSchedule() const override;
    std::string Topic() const override { return kEmailsTopic; }
    nlohmann::ordered_json ToJson() const override;
    void FromJson(const nlohmann::json& j) override;
};

// Queues a contact re-import every ContactFetchingInterval minutes of the
// configuration.
struct ContactsTask final : tasker::MsgQ {
    std::string Name;

    ContactsTask() = default;
    explicit ContactsTask(std::string name) : Name(std::move(name)) {}
    int Concurency() const override { return 1; }
    framework::Status Exec(uint64_t workerId) override;
    std::unique_ptr<tasker::MsgQ> New() const override { return std::make_unique<ContactsTask>(); }
    std::string TaskSchedule() const override;
    std::string Topic() const override { return kContactsTopic; }
    nlohmann::ordered_json ToJson() const override;
    void FromJson(const nlohmann::json& j) override;
};

// Runs the update check daily at 01:00:00. Registered at start-up; nothing
// publishes a first row of its topic.
struct CheckVersionUpdateTask final : tasker::MsgQ {
    std::string Name;

    CheckVersionUpdateTask() = default;
    int Concurency() const override { return 1; }
    framework::Status Exec(uint64_t workerId) override;
    std::unique_ptr<tasker::MsgQ> New() const override {
        return std::make_unique<CheckVersionUpdateTask>();
    }
    std::string TaskSchedule() const override { return "0 0 1 * * *"; }
    std::string Topic() const override { return kCheckVersionUpdateTopic; }
    nlohmann::ordered_json ToJson() const override;
    void FromJson(const nlohmann::json& j) override;
};

// ---- Operations of other subsystems, bound at start-up ---------------------

// CheckForNewEmailInterval of the user's account settings row, or none when
// the user (a cloud id) has no row. Unbound: no row.
using AccountSettingsLookup = std::function<std::optional<int64_t>(int64_t crvUserId)>;
void BindAccountSettingsLookup(AccountSettingsLookup lookup);
// Starts IMAP IDLE for the user's accounts and returns at once: the watch
// runs on threads of the IDLE engine's own. Called synchronously by start-up
// and by the mail-fetch job of a sign-in.
using ImapIdleStarter = std::function<void(int64_t crvUserId)>;
void BindStartImapIdle(ImapIdleStarter start);
// What sign-out ends of the IMAP engine's shared state.
enum class ImapTeardown {
    IdleConnections,          // every running IDLE connection is told to stop
    IdleConnectionsAndPools,  // and every IMAP connection pool is dropped
};
// Ends what `what` names and returns; nothing is sent to the mail servers for
// the pools. Called synchronously by sign-out (never while a lock of the
// engine's is held by the caller).
using ImapIdleStopper = std::function<void(ImapTeardown what)>;
void BindStopImapIdle(ImapIdleStopper stop);
// Call the bound IMAP engine; unbound, they do nothing.
void StartImapIdle(int64_t crvUserId);
void StopImapIdle(ImapTeardown what);
// The update check (not forced from here).
using UpdateCheck = std::function<framework::Status(bool forced)>;
void BindCheckForUpdate(UpdateCheck check);
// The pause of a task run after queuing its request; replaceable for tests.
using TaskPause = std::function<void(std::chrono::seconds)>;
void SetTaskPause(TaskPause pause);

// ---- Set-up and tear-down --------------------------------------------------

// Makes the first stored sign-in the current session when there is none;
// true when a session is current afterwards. A failing read counts as no row.
bool RestoreCurrentSession();

// Start-up: removes the "pending" rows, restores the session, registers the
// update-check task and, for a signed-in user, publishes and registers the
// mail task (settings row with an interval above 0), starts IMAP IDLE on a
// thread of its own (settings row present) and publishes and registers the
// contact task; then starts the scheduler.
void initBackgroundTask();

// Sign-in of the user with that cloud id: replaces the mail and contact jobs
// for that user (mail only with a settings row whose interval is above 0),
// publishes their first rows and restarts the scheduler. Older rows stay.
void RescheduleTasksAfterSignIn(int64_t crvUserId);

// A changed mail-check interval (callers skip this when the stored value is
// the same): drops the mail job and every "EmailsTask" row, publishes and
// registers a new mail task when the interval is above 0, restarts the
// scheduler.
void ChangeEmailCheckInterval(int64_t newInterval);

// Sign-out and account deletion: drops the mail and contact jobs, removes every
// row and stops the scheduler.
void StopBackgroundTasks();

}  // namespace tasks
