#pragma once
// The seam through which the stores hand push events to the push-event hub.
// Start-up installs a publisher that puts the content on the hub's publish
// queue; until then (and in tests that install none) events are dropped.
// A publisher may wait while the hub's queue is full.
#include <functional>

#include <nlohmann/json.hpp>

namespace models {

// Receives the content of one application event: {"type": ..., "data": ...}.
using PushEventPublisher = std::function<void(const nlohmann::json& content)>;

// Installs the publisher (an empty one drops events). Thread-safe.
void SetPushEventPublisher(PushEventPublisher publisher);
// Hands one event's content to the installed publisher.
void PublishPushEvent(const nlohmann::json& content);

}  // namespace models
