#include "tasks/contact_reimport.hpp"

#include "framework/log.hpp"
#include "models/engine/request_queues.hpp"
#include "models/store/oauth_access_token.hpp"

namespace tasks {

void QueueContactReimportAfter(framework::WorkerPool& workers, models::RequestQueues& queues,
                               std::chrono::seconds delay) {
    logs::Debug("contact re-import queued in", delay.count(), "s");
    workers.RunAfter(delay, [&queues] {
        // The user is read after the wait: a sign-out meanwhile must not
        // re-import the contacts of a user who is gone.
        models::PublishContactRequest(queues).Put(models::ContactRequestEvent{models::GetCurrentCrvUserId()});
    });
}

}  // namespace tasks
