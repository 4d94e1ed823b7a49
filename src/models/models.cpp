#include "models/models.hpp"

#include <mutex>

#include "models/registry.hpp"
#include "models/request_queues.hpp"

namespace models {

void InitModels() {
    static std::once_flag once;
    std::call_once(once, [] {
        // 1. The fixed request queues and the empty registry of on-demand queues.
        PublishEmailRequest();
        PublishContactRequest();
        PublishEmailSyncRequest();
        ClickEmailRequestChannel(0);
        // 2. Registration with the data layer, in the start-up order
        // (registry.cpp names the place of each model still to come).
        RegisterAllModels();
    });
}

}  // namespace models
