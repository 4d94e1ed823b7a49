#pragma once
// The seam through which the message store hands its push events to the
// push-event hub. Start-up installs the hub's builders
// (BroadcastEmailStatusNotification, BroadcastDeletedEmailNotification);
// until then, and in tests that install none, events are dropped. A hook may
// wait while the hub's publish queue is full.
#include <functional>
#include <string>

namespace models {

struct StorePushEvents {
    // "EMAIL_UPDATE": {"identifier", "is_read", "is_flagged"} of one message.
    std::function<void(const std::string& identifier, int isRead, int isFlagged)> EmailStatus;
    // "EMAIL_REMOVE": the message identifier as a bare JSON string.
    std::function<void(const std::string& identifier)> EmailRemoved;
};

// Installs the hooks (empty ones drop their events). Thread-safe.
void SetStorePushEvents(StorePushEvents events);

// Hand one event to the installed hook.
void PushEmailStatus(const std::string& identifier, int isRead, int isFlagged);
void PushEmailRemoved(const std::string& identifier);

}  // namespace models
