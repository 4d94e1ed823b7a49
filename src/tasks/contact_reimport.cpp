#include "tasks/contact_reimport.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "framework/clock.hpp"
#include "framework/log.hpp"
#include "models/oauth_access_token.hpp"
#include "models/request_queues.hpp"

namespace tasks {

namespace {

std::mutex runnerMutex;
ContactReimportRunner& Runner() {
    static auto* runner = new ContactReimportRunner;
    return *runner;
}

}  // namespace

void SetContactReimportRunner(ContactReimportRunner runner) {
    std::lock_guard lock(runnerMutex);
    Runner() = std::move(runner);
}

void QueueContactReimportAfter(std::chrono::seconds delay) {
    auto job = [delay] {
        framework::CurrentClock()->SleepFor(delay);
        // The user is read after the wait: a sign-out meanwhile must not
        // re-import the contacts of a user who is gone.
        models::PublishContactRequest().Put(models::ContactRequestEvent{models::GetCurrentCrvUserId()});
    };
    ContactReimportRunner runner;
    {
        std::lock_guard lock(runnerMutex);
        runner = Runner();
    }
    logs::Debug("contact re-import queued in", delay.count(), "s");
    if (runner) runner(delay, std::move(job));
    else std::thread(std::move(job)).detach();
}

}  // namespace tasks
