// Corvane: the background process that serves the browser application.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "conf/configuration.hpp"
#include "framework/app.hpp"
#include "framework/http_server.hpp"
#include "framework/log.hpp"
#include "models/engine/engine.hpp"
#include "models/mail/email_autoconfig.hpp"
#include "rest_api_auth/auth.hpp"
#include "startup.hpp"

namespace {

// The local server: plain HTTP on the loopback interface at the configured
// port, at most as many connections and handlers as the descriptor limit
// leaves room for, each request's header shown to the application's
// admission check first (which refuses a guarded request without a proof
// before its body is read, and tells the user's requests from anonymous
// ones).
framework::ServerOptions LocalServerOptions(std::size_t descriptors, framework::App& app) {
    const auto& c = conf::Configuration;
    framework::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = static_cast<uint16_t>(c.HTTPPort);
    options.maxConnections = framework::ConnectionBoundFor(descriptors, static_cast<size_t>(c.HTTPMaxConnections));
    options.maxHandlers = framework::HandlerBoundFor(descriptors);
    options.anonymousHandlers = std::max<std::size_t>(1, options.maxHandlers / 4);
    logs::Debug("http server: at most", options.maxConnections, "connections and", options.maxHandlers,
                "handlers, descriptor limit", descriptors);
    options.admit = [&app](const framework::Request& req, framework::Response& res) { return app.Admit(req, res); };
    return options;
}

// Memory that a large request body or answer held goes back to the system
// once it is freed. glibc serves allocations from 128 KiB up with mappings of
// their own, but raises that threshold after each one is freed (up to 32
// MiB); from then on such buffers come from the heaps of the threads' arenas,
// and what a burst of large requests left there is kept. A fixed threshold
// keeps the mappings.
void GiveLargeBuffersBack() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

// The address is the loopback one and the connection bound was checked with
// the settings: what fails here is the port (taken by another program, or one
// this user may not open), and the way out is another one.
void ExplainListenFailure(const framework::Error& error) {
    logs::Error("http server:", error);
    const char* named = std::getenv("CORVANE_APP_CONF");
    std::cerr << error.text << "; set a free port with the line \"HTTPPort = <port>\" in the settings file "
              << conf::DeploymentSettingsPath().string()
              << (named && *named ? " (named by CORVANE_APP_CONF)" : " (or in a file named by CORVANE_APP_CONF)")
              << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Everything the program and its children (the OpenPGP tool) write holds
    // the user's mail, keys or tokens: files are made 0600 and folders 0700,
    // also where a library picks the mode (SQLite's database, WAL and shared
    // memory files, copies, folders made with their parents).
    ::umask(077);
    GiveLargeBuffersBack();
    // Every connection of the local server holds a descriptor: the soft limit
    // goes up to the hard one first, and the connection bound follows it.
    const std::size_t descriptors = framework::RaiseDescriptorLimit();
    // This thread is the main thread from here on. SIGINT and SIGTERM are
    // blocked before any other thread starts; one thread of the tray's waits
    // for them and ends the event loop.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);

    // Modules and the route table.
    if (auto st = startup::PrepareModules(); !st) {
        std::cerr << st.error().text << "\n";
        return 1;
    }
    // The program's HTTP client: the tray's start-up watcher asks the local
    // server with it, the engine makes every outbound call with it.
    auto http = models::ConfiguredHttpClient();
    // The tray.
    startup::initSystemTray(argc, argv, http);
    // Configuration, folders, database, log and background work, on the
    // engine that the request handlers and the background work share. A
    // refreshed OAuth token of a mail login is stored by the OAuth set-up,
    // which also follows the provider's servers.
    models::Engine engine({.http = std::move(http), .oauthStore = models::StoreRefreshedTokenBySetUp});
    startup::initApplication(engine);

    auto& app = framework::TheApp();
    const auto& c = conf::Configuration;
    // Development mode only.
    if (c.RunMode == "dev") app.SetStaticPath("/swagger", app.AppDir() / "swagger");
    // Filters.
    logs::Debug("Filters init...");
    rest_api_auth::InstallFilters(app, c.HTTPPort, startup::getAppSecret);
    // The HTTP server on the loopback interface, on a thread of its own.
    framework::HttpServer server(LocalServerOptions(descriptors, app),
                                 [&app](framework::Request& req, framework::Response& res) { app.Handle(req, res); });
    if (auto st = server.Listen(); !st) {
        ExplainListenFailure(st.error());
        return 1;
    }
    std::thread serving([&server] { server.Serve(); });
    // The event loop, until "Quit" (or SIGINT/SIGTERM) ends it; the tray
    // hides its icon on the way out. Then the orderly shutdown, after which
    // the database's main file holds everything.
    int code = startup::RunEventLoop();
    auto end = startup::Shutdown(server, serving, engine);
    if (!end.Complete()) {
        // Something did not end in time: its thread still runs and may touch what
        // the static destructors take down. The exit ends it without them.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    // Everything ended in time: the tray and Qt go first, then the server,
    // the engine and the static objects, as on any return from main.
    startup::EndShell();
    return code;
}
