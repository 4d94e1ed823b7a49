#pragma once
// The delayed contact re-import that the contact and invitation endpoints
// start after a change at the cloud: the cloud may have changed more than the
// handler mirrored itself (a submitted address that became "not_invited", the
// mutual relations of a deleted contact), so the whole mirror is brought
// level a few seconds later.
//
// Each call starts one background task of the engine's that waits `delay` on
// the engine's clock (a test moves a FakeClock instead of sleeping), then
// reads the current session's user and queues a ContactRequestEvent for it
// on the engine's contact queue, waiting while the queue is full. A session
// that ended meanwhile queues user 0, which the contact worker drops.
// Requests in quick succession queue one re-import each.
#include <chrono>

#include "framework/worker_pool.hpp"
#include "models/engine/engine.hpp"

namespace tasks {

void QueueContactReimportAfter(framework::WorkerPool& workers, models::RequestQueues& queues,
                               std::chrono::seconds delay);

}  // namespace tasks
