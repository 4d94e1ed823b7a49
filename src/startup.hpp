#pragma once
// Start-up of the program, in its fixed order (main.cpp runs it):
//   PrepareModules        message parser set up, models registered, route
//                         table checked
//   initSystemTray        the tray icon and its start-up watcher
//   initApplication       configuration, static folder and templates,
//                         sessions, home and data folders, the single-instance
//                         lock, database, log, cloud client settings,
//                         background work, request workers, one update
//                         check (the engine's push hub runs from its making)
//   filters, server, event loop: in main.cpp
//
// Every failure that leaves the program unable to work (a malformed settings
// file, an unusable port, no home folder, a data folder that cannot be made, a
// database that cannot be made, registered or brought up to the schema) ends
// the process with status 1 after one clear line on standard error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "models/engine/engine.hpp"

namespace framework {
class HttpServer;
}

namespace startup {

// Registers every model with the ORM and the route table. An error names a
// route that fails the route check; start-up stops.
framework::Status PrepareModules();

// Everything from the configuration to the first update check. Ends the
// process with status 1 (after a message on standard error) on the failures
// named above; a second program on the same data folder opens the browser at
// the running one, says "Corvane is already running" (with "opened" and the
// address when the browser was opened, else the address to open) and ends
// with status 1 before it has read or changed anything in the data folder.
// The engine is what the App hands its request handlers and what the
// background work runs on.
void initApplication(models::Engine& engine);

// The database file "crv_db.sqlite" in the folder "database" of the data
// folder: copied from the seed beside the executable when missing (through a
// temporary name, so a failed copy leaves no partial file), registered as
// alias "default" with the engine's clock (the time of the rows the data
// layer stamps), the two PRAGMAs issued, the schema brought up to date.
// Fails with a message for a failed copy (nothing registered), with
// "DB initialization failed" when the database cannot be registered and with
// "Migration error: " and the reason when the schema cannot be brought up to
// date.
framework::Status initDatabase(std::shared_ptr<const framework::Clock> clock);
// The log file output (when logging is on) and the record "Initialized logger".
void initLogger();
// Binds the engine's operations of the IMAP engine, removes the task rows left
// pending, restores the current session from the first stored sign-in,
// registers the scheduled tasks (those of a signed-in user too, with the IDLE
// watch) and starts the scheduler.
void initBackgroundTask(models::Engine& engine);

// The app-id lookup of the authentication filters: the secret of the
// program's one app id (RestApi.ClientId), the empty text for any other.
std::string getAppSecret(const std::string& appId);

// The data folder ".crv" in the home folder named by "user_home_dir".
std::filesystem::path DataDir();
// Makes the data folder (mode 0700) when it does not exist and takes every
// right of others off an existing one; an error when it cannot be made or is
// no folder.
framework::Status MakeDataDir(const std::filesystem::path& dir);
// Takes the group's and others' rights off a file or folder of this user's (a
// link, another user's file or a missing one is left as it is).
void KeepPrivate(const std::filesystem::path& path);

// ---- One program per data folder -------------------------------------------

// The lock file in the data folder.
inline constexpr const char* kLockFileName = "crv.lock";
// Takes the exclusive lock on the lock file for the rest of the process (the
// system drops it when the process ends in any way, so a crash leaves no stale
// lock) and writes the port into the file. Another process holding it: the
// error "Corvane is already running" of kind Conflict, the file unchanged.
framework::Status TakeInstanceLock(const std::filesystem::path& dataDir, int64_t port);
// The port written into the lock file by the program holding it; none when
// the file holds no port.
std::optional<int64_t> RunningInstancePort(const std::filesystem::path& dataDir);
// The running program's root (its port from the lock file, else the
// configured one), and whether the browser was opened at it.
struct RunningInstance {
    std::string address;
    framework::Status opened;
};
// How long a second start waits for the browser's opener.
inline constexpr std::chrono::seconds kOpenerBound{5};
// Opens the browser at the running program's root and waits for the opener's
// answer (desktop::OpenUrlAndWait, within kOpenerBound).
RunningInstance OpenRunningInstance(const std::filesystem::path& dataDir);

// ---- Call points -----------------------------------------------------------

// Sets up the tray icon, its menu and the start-up watcher, which asks the
// local server through `http` (on Qt's off-screen platform when there is no
// display), and the thread that takes SIGINT and SIGTERM: the first ends the
// event loop, a second one ends the process at once with status 128 + the
// signal's number.
void initSystemTray(int& argc, char** argv, std::shared_ptr<framework::HttpClient> http);
// Runs the tray's event loop until "Quit", SIGINT or SIGTERM.
int RunEventLoop();

// What the shutdown could not end in time.
struct ShutdownEnd {
    // What had not ended in time, still running: the engine's stop steps
    // (Engine::kStopSteps) and "request handlers".
    std::vector<std::string> overran;
    // The server's thread when a request handler did not end.
    std::thread serving;
    // A database was not closed in order (a connection still in use at the
    // bound, or a failed checkpoint).
    bool databaseOpen = false;
    // Nothing of the program's work runs any more: main may return and let
    // the static destructors run.
    bool Complete() const { return overran.empty() && !databaseOpen; }
};
// The orderly end after the event loop, within kShutdownBound, in three
// parts. The server takes no connection and no request any more (the
// requests in a handler finish and are answered). The engine stops
// everything it owns (Engine::Stop: its IDLE watches end with DONE, its
// request workers, background tasks, task handlers, threads and push hub end
// and are joined, its IMAP connections log out) by the end of kEngineShare,
// and within the same share the server's handlers under way end (its thread
// `serving`, which runs Serve, is joined) and the session cleaner stops. The
// databases close with what is left of the bound, once the transaction under
// way (a message being stored) has ended, their logs moved into the main
// files. What did not end in time is logged and named in the result (the
// server's thread handed back), for the caller to end the process right
// after. A second signal meanwhile still ends the process at once.
inline constexpr std::chrono::milliseconds kShutdownBound{4500};
// The engine's and the handlers' share of it; the database close has the
// rest (at least a third: a checkpoint of a large log takes its time).
inline constexpr std::chrono::milliseconds kEngineShare = kShutdownBound * 2 / 3;
ShutdownEnd Shutdown(framework::HttpServer& server, std::thread& serving, models::Engine& engine);
// After a complete shutdown, on the main thread: the tray and Qt's
// application object go while main still runs (Qt must not be torn down by
// the static destructors), then the signal watcher ends. A signal that comes
// meanwhile and is the second one still ends the process at once.
void EndShell();

// Hands ApiBaseUrl, ApiClientId and ApiClientSecret to the cloud API client.
void ConfigureCloudApiClient();
// Binds the request workers' engines and starts the workers on threads of the
// engine's (InitializeEmailAndContactPolling).
void StartRequestWorkers(models::Engine& engine);
// Binds the update check of the scheduled task, then runs one check, not
// forced, on the main thread; a failure is logged as "version error" and
// start-up goes on. With the check off (an empty CheckForUpdateUrl) there is
// no check, only the info record "update check off".
void RunUpdateCheck(models::Engine& engine);

}  // namespace startup
