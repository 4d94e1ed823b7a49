#include "tasks/sign_in_jobs.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "models/contact_import.hpp"
#include "models/mail_keys.hpp"
#include "models/oauth_access_token.hpp"
#include "models/request_queues.hpp"
#include "models/version.hpp"
#include "tasks/tasks.hpp"

namespace tasks {

using namespace std::chrono_literals;

namespace {

std::mutex runnerMutex;
SignInJobRunner& Runner() {
    static auto* runner = new SignInJobRunner;
    return *runner;
}

void Run(std::function<void()> job) {
    SignInJobRunner runner;
    {
        std::lock_guard lock(runnerMutex);
        runner = Runner();
    }
    if (runner) runner(std::move(job));
    else std::thread(std::move(job)).detach();
}

void Wait(std::chrono::seconds span) { framework::CurrentClock()->SleepFor(span); }

void MailFetchJob(int64_t crvUserId) {
    logs::Info("Fetching all emails just after login");
    Wait(5s);
    models::EmailRequestEvent request;
    request.UserId = crvUserId;
    models::PublishEmailRequest().Put(std::move(request));
    // A sign-out within the wait has torn IDLE down already: starting it now
    // would watch the mail of a user who is gone until the next sign-out.
    if (models::GetCurrentCrvUserId() != crvUserId) {
        logs::Info("IMAP IDLE not started: signed out meanwhile", crvUserId);
        return;
    }
    StartImapIdle(crvUserId);
}

// Reads the session when the delay has passed: a sign-out or another sign-in
// in between changes whom the contact is stored for (none: nothing happens).
void SupportContactJob() {
    Wait(5s);
    logs::Debug("Fetch support contact");
    models::FetchSupportContact(models::CurrentSessionCaller());
}

void ContactImportJob() {
    logs::Info("Fetching all contatcs just after login");
    Wait(20s);
    models::PublishContactRequest().Put(models::ContactRequestEvent{models::GetCurrentCrvUserId()});
}

void VersionNotificationJob(int64_t crvUserId) {
    Wait(15s);
    models::InsertVersionUpdateNotification(crvUserId);
}

// With the remembered passphrase; without one the next step that proves the
// passphrase adds them.
void ExtraKeyUserIdsJob(int64_t crvUserId) { models::AddMissingMailKeyUserIds(crvUserId); }

}  // namespace

void SetSignInJobRunner(SignInJobRunner runner) {
    std::lock_guard lock(runnerMutex);
    Runner() = std::move(runner);
}

void StartSignInJobs(int64_t crvUserId) {
    Run([crvUserId] { MailFetchJob(crvUserId); });
    Run(SupportContactJob);
    Run(ContactImportJob);
    Run([crvUserId] { VersionNotificationJob(crvUserId); });
    Run([crvUserId] { ExtraKeyUserIdsJob(crvUserId); });
}

}  // namespace tasks
