#pragma once
// The background jobs a sign-in starts once it has answered: the first mail
// fetch with IMAP IDLE, the support contact, the first contact re-import, the
// new-version notification and the extra user ids of the user's key. Each is
// a background task of the engine's; the delays are waited on the engine's
// clock, so a test moves a FakeClock instead of sleeping.
//
//   job                delay  does
//   mail fetch         5 s    queues a fetch of every folder of every account
//                             of the user, then starts IMAP IDLE for the user
//                             (when the user is still the one signed in)
//   support contact    5 s    stores the support contact for the current
//                             session's user
//   version notice     15 s   InsertVersionUpdateNotification for the user
//   contact re-import  20 s   queues a re-import for the current session's
//                             user (0, dropped by the worker, after a sign-out)
//   extra key user ids none   adds the user's other addresses as user ids of
//                             the user's active public key
//   password key pair  none   makes the user's "password" key pair when there
//                             is none (MakePasswordKeyPairEarly)
#include <chrono>
#include <cstdint>

#include "framework/worker_pool.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/engine/engine.hpp"

namespace tasks {

inline constexpr std::chrono::seconds kSignInMailFetchDelay{5};
inline constexpr std::chrono::seconds kSignInSupportContactDelay{5};
inline constexpr std::chrono::seconds kSignInVersionNoticeDelay{15};
inline constexpr std::chrono::seconds kSignInContactImportDelay{20};

// Starts the six jobs for the user (a cloud id) and returns at once.
void StartSignInJobs(models::Engine& engine, int64_t crvUserId);

// Makes the user's "password" key pair (GeneratePgpKeyForPassword) as a
// background task, so that the first mail password or passphrase to encipher
// does not wait the seconds an RSA-4096 generation takes; one that comes
// during the generation waits for it instead of making a second pair.
// Sign-in and start-up with a signed-in user call it.
void MakePasswordKeyPairEarly(framework::WorkerPool& workers, netpgp::ToolRunner& tool, int64_t crvUserId);

}  // namespace tasks
