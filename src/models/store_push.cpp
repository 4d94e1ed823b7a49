#include "models/store_push.hpp"

#include <memory>
#include <mutex>

namespace models {

namespace {
std::mutex publisherMutex;
std::shared_ptr<const PushEventPublisher>& Slot() {
    static std::shared_ptr<const PushEventPublisher> publisher;
    return publisher;
}
}  // namespace

void SetPushEventPublisher(PushEventPublisher publisher) {
    auto next = publisher ? std::make_shared<const PushEventPublisher>(std::move(publisher)) : nullptr;
    std::lock_guard lock(publisherMutex);
    Slot() = std::move(next);
}

void PublishPushEvent(const nlohmann::json& content) {
    std::shared_ptr<const PushEventPublisher> publisher;
    {
        std::lock_guard lock(publisherMutex);
        publisher = Slot();
    }
    // Called outside the lock: the publisher may wait for room on the queue.
    if (publisher) (*publisher)(content);
}

}  // namespace models
