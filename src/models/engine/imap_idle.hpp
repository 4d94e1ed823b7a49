#pragma once
// The IMAP IDLE watcher: one IDLE command on the inbox of every enabled,
// authenticated mail account of the signed-in user, turning the server's
// unsolicited updates into local work at once. New mail (EXISTS, RECENT)
// downloads the folder; an expunge, or a flag change without a UID, runs the
// reconciliation of the folder; a flag change with a UID updates the stored
// copies' flags and refreshes the folder's counts.
//
// The watches of one engine are recorded in its IdleWatches (Engine::Idle).
// A watch holds one connection of the account's pool, EXAMINEs the folder and
// idles on a runner thread (the client re-issues IDLE before 29 minutes); the
// watcher thread takes the updates one at a time, in order, and handles each
// to its end. Watches are recorded in ImapIdleConnections under
// "<account id>_<folder full name>", at most one per key.
//
// When a watch ends for any reason but sign-out (the server closed IDLE or
// the connection, a stop through the registry), its runner starts it again
// after a pause that doubles with each restart (1 s up to 5 min) and falls
// back to 1 s after a watch that ran for a minute or more; a restart that
// cannot get a connection or select the folder is tried again the same way.
// A restart happens only while the account's user is signed in, the account
// is enabled and authenticated and still has the folder. Sign-out
// (DeleteAllEmailAccountImapIdleConnection) stops every watch and every
// pending restart, and no watch started before it survives it; so does the
// engine's stop. Watcher and runner are threads of the engine's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/store/email_account.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"

namespace models {

class Engine;

// ImapIdleConnections of one engine, with what sign-out needs to see; its
// state is private to the watcher. Thread-safe.
class IdleWatches {
public:
    IdleWatches();
    ~IdleWatches();
    IdleWatches(const IdleWatches&) = delete;
    IdleWatches& operator=(const IdleWatches&) = delete;

    // Sign-out, and the engine's stop: every watch and every pending restart
    // ends, and no watch begun before the call starts afterwards.
    void StopAll();
    // The engine's stop: StopAll, and from then on no watch starts.
    void Close();

    struct State;
    State& Get() { return *state_; }

private:
    void End(bool close);
    std::unique_ptr<State> state_;
};

inline constexpr std::chrono::seconds kImapIdleFirstRetry{1};
inline constexpr std::chrono::seconds kImapIdleMaxRetry{300};
// A watch that ran at least this long counts as healthy: the next restart
// pauses kImapIdleFirstRetry again.
inline constexpr std::chrono::seconds kImapIdleHealthyRun{60};

// "7_INBOX" for account 7 and the folder INBOX.
std::string ImapIdleKey(int64_t emailAccountId, const std::string& fullName);

// Watches the inbox folders of the user's (a cloud id) enabled, authenticated
// accounts; an account whose settings are not authenticated gets the
// "EMAIL_AUTHENTICATION_FAILED" push. Nothing for a user who is not the
// signed-in one. Runs on the caller's thread and returns when the first
// watch it started has ended (folders watched already are passed over).
void StartImapIdle(Engine& engine, int64_t crvUserId);
// StartImapIdle on a thread of the engine's; returns at once. What start-up
// binds as the engine's StartIdle operation.
void StartImapIdleInBackground(Engine& engine, int64_t crvUserId);

// Sign-out: stops every watch and every pending restart.
void DeleteAllEmailAccountImapIdleConnection(IdleWatches& watches);
// Stops every watch of one account (settings that no longer authenticate).
void DeleteEmailAccountImapIdleConnectionForAllFolder(IdleWatches& watches, int64_t emailAccountId);
// The keys of the watches that run (folder selected, IDLE started or about
// to be), sorted (tests, diagnostics).
std::vector<std::string> ImapIdleConnectionKeys(IdleWatches& watches);

}  // namespace models
