#pragma once
// Start-up of the program, in its fixed order (main.cpp runs it):
//   PrepareModules        module preparation: models, route table
//   initSystemTray        the tray (call point)
//   initApplication       configuration, static folder and templates,
//                         sessions, home and data folders, database, log,
//                         cloud client settings, background work, push hub,
//                         request workers, one update check
//   filters, server, event loop: in main.cpp
//
// Functions marked "call point" stand where an operation that is built
// elsewhere runs; each does nothing until that operation exists.
#include <cstdint>
#include <filesystem>
#include <string>

#include "framework/error.hpp"

namespace startup {

// Steps 2 to 5 and 7: registers every model with the ORM and the route table.
// An error names a route that fails the route check; start-up stops.
framework::Status PrepareModules();

// Steps 8 to 20. Ends the process with status 1 (after a message on standard
// error) when the settings file is malformed, the home folder cannot be
// resolved or the database cannot be made or registered.
void initApplication();

// The database file "crv_db.sqlite" in the folder "database" of the data
// folder: copied from the seed beside the executable when missing (through a
// temporary name, so a failed copy leaves no partial file), registered as
// alias "default", the two PRAGMAs issued, the schema brought up to date.
// Fails with a message for a failed copy (nothing registered) and with
// "DB initialization failed" when the database cannot be registered.
framework::Status initDatabase();
// The log file output (when logging is on) and the record "Initialized logger".
void initLogger();
// Removes the task rows left pending, restores the current session from the
// first stored sign-in, registers the scheduled tasks (those of a signed-in
// user too, with the IDLE thread) and starts the scheduler.
void initBackgroundTask();

// The app-id lookup of the authentication filters: the secret of the
// program's one app id (RestApi.ClientId), the empty text for any other.
std::string getAppSecret(const std::string& appId);

// The data folder ".crv" in the home folder named by "user_home_dir".
std::filesystem::path DataDir();

// ---- Call points -----------------------------------------------------------

// Step 6: sets up the tray icon, its menu and the start-up watcher (on Qt's
// off-screen platform when there is no display).
void initSystemTray(int& argc, char** argv);
// Step 24: runs the tray's event loop until "Quit", SIGINT or SIGTERM.
int RunEventLoop();

// Step 16: hands ApiBaseUrl, ApiClientId and ApiClientSecret to the cloud API
// client.
void ConfigureCloudApiClient();
// Step 18: starts the push-event hub (InitializeWebsocket) on its own thread.
void StartPushHub();
// Step 19: starts the request workers (InitializeEmailAndContactPolling).
void StartRequestWorkers();
// Step 20: one update check, not forced, on the main thread; a failure is
// logged as "version error" and start-up goes on.
void RunUpdateCheck();

}  // namespace startup
