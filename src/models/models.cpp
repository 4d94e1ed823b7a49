#include "models/models.hpp"

#include <mutex>

#include "models/registry.hpp"
#include "models/request_queues.hpp"

namespace models {

void InitModels() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The request queues exist before any worker or handler can reach
        // them; the registry of on-demand queues starts empty.
        PublishEmailRequest();
        PublishContactRequest();
        PublishEmailSyncRequest();
        ClickEmailRequestChannel(0);
        // Every model is registered with the data layer in one fixed order
        // (registry.cpp names the place of each model still to come).
        RegisterAllModels();
    });
}

}  // namespace models
