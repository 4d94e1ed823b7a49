#include "tasks/sign_in_jobs.hpp"

#include "framework/log.hpp"
#include "models/contacts/contact_import.hpp"
#include "models/engine/request_queues.hpp"
#include "models/keys/mail_keys.hpp"
#include "models/runtime/version.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/store/password_key.hpp"
#include "tasks/tasks.hpp"

namespace tasks {

namespace {

void MailFetchJob(models::Engine& engine, int64_t crvUserId) {
    models::EmailRequestEvent request;
    request.UserId = crvUserId;
    models::PublishEmailRequest(engine.Queues()).Put(std::move(request));
    // A sign-out within the wait has torn IDLE down already: starting it now
    // would watch the mail of a user who is gone until the next sign-out.
    if (models::GetCurrentCrvUserId() != crvUserId) {
        logs::Info("IMAP IDLE not started: signed out meanwhile", crvUserId);
        return;
    }
    tasks::StartImapIdle(engine, crvUserId);
}

// Reads the session when the delay has passed: a sign-out or another sign-in
// in between changes whom the contact is stored for (none: nothing happens).
void SupportContactJob(models::Engine& engine) {
    logs::Debug("Fetch support contact");
    models::FetchSupportContact(engine, models::CurrentSessionCaller());
}

void ContactImportJob(models::Engine& engine) {
    models::PublishContactRequest(engine.Queues()).Put(models::ContactRequestEvent{models::GetCurrentCrvUserId()});
}

void VersionNotificationJob(models::Engine& engine, int64_t crvUserId) {
    models::InsertVersionUpdateNotification(engine.Hub(), crvUserId);
}

// With the remembered passphrase; without one the next step that proves the
// passphrase adds them.
void ExtraKeyUserIdsJob(models::Engine& engine, int64_t crvUserId) {
    models::AddMissingMailKeyUserIds(engine.Tool(), engine.Passphrases(), crvUserId);
}

}  // namespace

void MakePasswordKeyPairEarly(framework::WorkerPool& workers, netpgp::ToolRunner& tool, int64_t crvUserId) {
    workers.Run([&tool, crvUserId] {
        if (auto made = models::GeneratePgpKeyForPassword(tool, crvUserId); !made)
            logs::Error("password key pair not made", crvUserId, made.error());
    });
}

void StartSignInJobs(models::Engine& engine, int64_t crvUserId) {
    auto& workers = engine.Workers();
    logs::Info("Fetching all emails just after login");
    workers.RunAfter(kSignInMailFetchDelay, [&engine, crvUserId] { MailFetchJob(engine, crvUserId); });
    workers.RunAfter(kSignInSupportContactDelay, [&engine] { SupportContactJob(engine); });
    logs::Info("Fetching all contatcs just after login");
    workers.RunAfter(kSignInContactImportDelay, [&engine] { ContactImportJob(engine); });
    workers.RunAfter(kSignInVersionNoticeDelay, [&engine, crvUserId] { VersionNotificationJob(engine, crvUserId); });
    workers.Run([&engine, crvUserId] { ExtraKeyUserIdsJob(engine, crvUserId); });
    MakePasswordKeyPairEarly(engine.Workers(), engine.Tool(), crvUserId);
}

}  // namespace tasks
