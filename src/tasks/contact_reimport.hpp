#pragma once
// The delayed contact re-import that the contact and invitation endpoints
// start after a change at the cloud: the cloud may have changed more than the
// handler mirrored itself (a submitted address that became "not_invited", the
// mutual relations of a deleted contact), so the whole mirror is brought
// level a few seconds later.
//
// Each call starts one background job that waits `delay` on the process-wide
// clock (framework::CurrentClock(), so tests move a fake clock instead of
// sleeping), then reads the current session's user and queues a
// ContactRequestEvent for it on PublishContactRequest, waiting while the queue
// is full. A session that ended meanwhile queues user 0, which the contact
// worker drops. Requests in quick succession queue one re-import each.
#include <chrono>
#include <functional>

namespace tasks {

void QueueContactReimportAfter(std::chrono::seconds delay);

// Runs one delayed job. By default each job gets a detached thread of its
// own; a test installs a runner that sees the delay and can run or keep the
// job (an empty runner restores the default). Thread-safe.
using ContactReimportRunner = std::function<void(std::chrono::seconds delay, std::function<void()> job)>;
void SetContactReimportRunner(ContactReimportRunner runner);

}  // namespace tasks
