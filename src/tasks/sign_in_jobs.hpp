#pragma once
// The background jobs a sign-in starts once it has answered: the first mail
// fetch with IMAP IDLE, the support contact, the first contact re-import, the
// new-version notification and the extra user ids of the user's key. Each
// runs on a thread of its own; the delays are waited on the process-wide
// clock (framework::CurrentClock()), so tests move a fake clock instead of
// sleeping.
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
#include <cstdint>
#include <functional>

namespace tasks {

// Starts the five jobs for the user (a cloud id) and returns at once.
void StartSignInJobs(int64_t crvUserId);

// Runs one job. By default each job gets a detached thread of its own; a test
// installs a runner whose threads it can join (an empty runner restores the
// default). Thread-safe.
using SignInJobRunner = std::function<void(std::function<void()> job)>;
void SetSignInJobRunner(SignInJobRunner runner);

}  // namespace tasks
