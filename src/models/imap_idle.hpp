#pragma once
// The IMAP IDLE watcher: one IDLE command on the inbox of every enabled,
// authenticated mail account of the signed-in user, turning the server's
// unsolicited updates into local work at once. New mail (EXISTS, RECENT)
// downloads the folder; an expunge, or a flag change without a UID, runs the
// reconciliation of the folder; a flag change with a UID updates the stored
// copies' flags and refreshes the folder's counts.
//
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
// pending restart, and no watch started before it survives it.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "models/email_account.hpp"
#include "models/email_folder.hpp"
#include "models/email_settings.hpp"

namespace models {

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
void StartImapIdle(int64_t crvUserId);
// StartImapIdle on a background task of its own; returns at once. What
// start-up, sign-in, the end of a download run and the mail-address
// endpoints call.
void StartImapIdleInBackground(int64_t crvUserId);

// Sign-out: stops every watch and every pending restart.
void DeleteAllEmailAccountImapIdleConnection();
// Stops every watch of one account (settings that no longer authenticate).
void DeleteEmailAccountImapIdleConnectionForAllFolder(int64_t emailAccountId);
// The end of the process: every watch and every pending restart stops as at
// sign-out (each watch ends its IDLE with DONE), and from then on no watch
// starts. Waits up to `bound` for the threads that ran the watches (a watch
// whose update is being handled ends after it) and joins them; true when
// none was left. The watches' connections go back to their pools:
// DeleteAllImapConnectionPools after it logs them out. Idempotent.
bool StopImapIdle(std::chrono::milliseconds bound);
// Lets watches start again after StopImapIdle (tests).
void ReopenImapIdleForTest();
// The keys of the watches that run (folder selected, IDLE started or about
// to be), sorted (tests, diagnostics).
std::vector<std::string> ImapIdleConnectionKeys();

}  // namespace models
