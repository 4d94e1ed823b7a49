#include "startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <QCoreApplication>

#include "conf/configuration.hpp"
#include "crv_api_sdk/crv_api.hpp"
#include "framework/app.hpp"
#include "framework/app_settings.hpp"
#include "framework/db.hpp"
#include "framework/http_client.hpp"
#include "framework/http_server.hpp"
#include "framework/log.hpp"
#include "framework/log_file.hpp"
#include "framework/orm.hpp"
#include "framework/paths.hpp"
#include "framework/termination_signals.hpp"
#include "mime/message_parser.hpp"
#include "models/contacts/contact_import.hpp"
#include "models/engine/engine.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/imap_folder.hpp"
#include "models/engine/imap_idle.hpp"
#include "models/engine/request_queues.hpp"
#include "models/mail/email_addresses.hpp"
#include "models/mail/email_autoconfig.hpp"
#include "models/mail/imap_download.hpp"
#include "models/mail/imap_mail_engine.hpp"
#include "models/mail/mailbox_ops.hpp"
#include "models/messages/email_decryption.hpp"
#include "models/messages/message_store.hpp"
#include "models/messages/send_email.hpp"
#include "models/runtime/models.hpp"
#include "models/runtime/sample_store.hpp"
#include "models/runtime/version.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/key_ring_changes.hpp"
#include "models/store/oauth_access_token.hpp"
#include "routers/router.hpp"
#include "services/desktop/systray.hpp"
#include "tasker/tasker.hpp"
#include "tasks/tasks.hpp"
#include "websocket_service/events.hpp"
#include "websocket_service/hub.hpp"

namespace startup {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Stop(const std::string& message) {
    std::cerr << message << "\n";
    std::exit(1);
}

}  // namespace

framework::Status PrepareModules() {
    // GMime is set up before any other thread starts.
    mime::InitMessageParser();
    // The models start-up: request queues and every stored model registered.
    models::InitModels();
    return routers::RegisterRoutes();
}

fs::path DataDir() { return fs::path(framework::AppSettings::Get("user_home_dir")) / ".crv"; }

framework::Status initDatabase(std::shared_ptr<const framework::Clock> clock) {
    const fs::path dir = DataDir() / "database";
    const fs::path file = dir / "crv_db.sqlite";
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return framework::Fail("cannot create " + dir.string() + ": " + ec.message());
        const fs::path seed = framework::TheApp().AppDir() / "database" / "crv_db_structure.sqlite";
        // Copy under a temporary name and rename into place: a copy that fails
        // half-way never leaves a partial database behind.
        const fs::path temp = dir / ("crv_db.sqlite.part-" + std::to_string(::getpid()));
        fs::copy_file(seed, temp, fs::copy_options::overwrite_existing, ec);
        // A copy takes the seed's mode, which others may read.
        if (!ec) fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        if (!ec) fs::rename(temp, file, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return framework::Fail("cannot copy the seed database " + seed.string() + ": " + ec.message());
        }
    }
    // A database of an earlier version may be readable by others; SQLite
    // gives its WAL and shared-memory files the database file's mode.
    for (const char* suffix : {"", "-wal", "-shm"}) KeepPrivate(fs::path(file.string() + suffix));
    if (auto st = framework::db::RegisterDatabase(framework::db::kDefaultAlias, framework::db::FileUri(file),
                                                  std::move(clock));
        !st)
        return framework::Fail("DB initialization failed");
    tasker::RegisterTaskModel();
    if (auto r = framework::db::Exec("PRAGMA journal_mode=WAL;"); !r)
        std::cerr << "Failed to Exec PRAGMA journal_mode: " << r.error().text << "\n";
    // Not a locking mode SQLite knows: the connection keeps the normal mode.
    if (auto r = framework::db::Exec("PRAGMA locking_mode=PENDING;"); !r)
        std::cerr << "Failed to Exec PRAGMA locking_mode: " << r.error().text << "\n";
    // Tables the program cannot read or write would fail every later step:
    // start-up stops instead.
    if (auto st = framework::orm::SyncSchema(); !st) return framework::Fail("Migration error: " + st.error().text);
    return {};
}

void initLogger() {
    static std::shared_ptr<framework::FileLogSink> file;
    if (conf::Configuration.Log.LogEnabled && !file) file = framework::AddFileLog(DataDir());
    logs::Debug("Initialized logger");
}

void initBackgroundTask(models::Engine& engine) {
    engine.Bind([&engine](models::Operations& ops) {
        // Start-up and sign-in schedule the mail check from the user's
        // settings row.
        ops.EmailCheckInterval = models::GetEmailCheckInterval;
        // IMAP IDLE starts on threads of the engine's; sign-out stops every
        // watch (and every pending restart) and then drops the connection
        // pools.
        ops.StartIdle = [&engine](int64_t crvUserId) { models::StartImapIdleInBackground(engine, crvUserId); };
        ops.StopIdle = [&engine](models::ImapTeardown what) {
            models::DeleteAllEmailAccountImapIdleConnection(engine.Idle());
            if (what == models::ImapTeardown::IdleConnectionsAndPools)
                models::DeleteAllImapConnectionPools(engine.ImapPools());
        };
        // Settings that no longer pass their server check end the account's
        // watches; the restart then finds the account not authenticated.
        ops.StopAccountIdle = [&engine](int64_t emailAccountId) {
            models::DeleteEmailAccountImapIdleConnectionForAllFolder(engine.Idle(), emailAccountId);
        };
        // Folder synchronisation and the IDLE watch download through the
        // message download.
        ops.DownloadFolders = [&engine](const models::EmailAccount& account, const models::EmailSettings& settings,
                                        const std::vector<models::EmailFolder>& folders) {
            return models::SyncEmails(engine, account, settings, folders);
        };
    });
    tasks::initBackgroundTask(engine);
}

framework::Status MakeDataDir(const fs::path& dir) {
    // The data folder holds mail, keys and tokens: only its owner may enter
    // it, also when an earlier version made it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return framework::Fail("Cannot create the data folder " + dir.string() + ": " + std::strerror(errno));
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return framework::Fail("Cannot create the data folder " + dir.string() + ": it is not a folder");
    KeepPrivate(dir);
    return {};
}

void KeepPrivate(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & 077) == 0) return;
    ::chmod(path.c_str(), st.st_mode & 0700);
}

namespace {
// The lock's descriptor: open, and the lock held, until the process ends.
int lockFd = -1;
}  // namespace

framework::Status TakeInstanceLock(const fs::path& dataDir, int64_t port) {
    if (lockFd >= 0) return {};
    const fs::path file = dataDir / kLockFileName;
    // Close-on-exec: a child (the OpenPGP tool, the browser opener) must never
    // hold the lock on after this process is gone.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return framework::Fail("Cannot open the lock file " + file.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return framework::Fail("Corvane is already running", framework::ErrorKind::Conflict);
        return framework::Fail("Cannot lock " + file.string() + ": " + std::strerror(err));
    }
    // The holder's port, for a second start that wants to show the running one.
    const std::string text = std::to_string(port) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        logs::Error("lock file: the port could not be written", file.string());
    lockFd = fd;
    return {};
}

std::optional<int64_t> RunningInstancePort(const fs::path& dataDir) {
    std::ifstream in(dataDir / kLockFileName);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    int64_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

RunningInstance OpenRunningInstance(const fs::path& dataDir) {
    const int64_t port = RunningInstancePort(dataDir).value_or(conf::Configuration.HTTPPort);
    const QUrl url = desktop::LocalUrl(static_cast<int>(port), QStringLiteral("/"));
    return {url.toString().toStdString(), desktop::OpenUrlAndWait(url, kOpenerBound)};
}

namespace {
// The line a second start ends with: "opened" only when the browser was
// opened, else the address to open and why the opener failed.
std::string AlreadyRunningMessage(const RunningInstance& running) {
    if (running.opened) return "Corvane is already running: opened " + running.address;
    return "Corvane is already running: open " + running.address +
           " in a browser (the browser did not open: " + running.opened.error().text + ")";
}
}  // namespace

std::string getAppSecret(const std::string& appId) {
    const auto& api = conf::Configuration.RestApi;
    if (!api.ClientId.empty() && appId == api.ClientId) return api.ClientSecret;
    return {};
}

void initApplication(models::Engine& engine) {
    auto& app = framework::TheApp();
    app.SetServices(&engine);
    // Configuration: the compiled-in set and the deployment settings file.
    auto loaded = conf::LoadConfiguration(false);
    if (!loaded) Stop(loaded.error().text);
    models::SeedSampleStores(conf::Configuration.SampleApi.DemoUserPassword);
    // Static files and page templates beside the executable.
    app.SetStaticPath("/static", app.AppDir() / "static");
    app.SetViewsDir(app.AppDir() / "views");
    app.SetPort(conf::Configuration.HTTPPort);
    // Sessions.
    const auto& s = conf::Configuration.Session;
    framework::SessionOptions options;
    options.provider = s.SessionProvider.empty() ? "memory" : s.SessionProvider;
    options.providerConfig = options.provider == "file" ? s.ProviderConfig : "";
    options.cookieName = s.SessionName;
    options.setCookie = s.EnableSetCookie;
    options.lifetimeSeconds = s.SessionGCMaxLifetime;
    auto sessions = std::make_shared<framework::SessionManager>(options, engine.SharedClock());
    sessions->StartCleanUpThread();
    app.SetSessions(sessions);
    // Home folder.
    auto home = framework::HomeDir();
    if (!home) Stop(home.error().text);
    framework::AppSettings::Set("user_home_dir", home->string());
    // The data folder, then the lock that keeps a second program off it,
    // before anything in it is read or changed.
    const fs::path data = DataDir();
    if (auto made = MakeDataDir(data); !made) Stop(made.error().text);
    if (auto locked = TakeInstanceLock(data, conf::Configuration.HTTPPort); !locked) {
        if (!locked.error().Is(framework::ErrorKind::Conflict)) Stop(locked.error().text);
        // Another program serves this data folder: show it and leave
        // everything as it is.
        Stop(AlreadyRunningMessage(OpenRunningInstance(data)));
    }
    // The mail folder.
    std::error_code ec;
    fs::create_directories(data / "mail", ec);
    if (ec) Stop("Cannot create the mail folder " + (data / "mail").string() + ": " + ec.message());
    framework::AppSettings::Set("crv_mail_dir", (data / "mail").string());
    // Database.
    if (auto st = initDatabase(engine.SharedClock()); !st) Stop(st.error().text);
    // Log file, cloud client, background work, request workers and one update
    // check.
    initLogger();
    ConfigureCloudApiClient();
    // Keys that a generation or import cut short by the last exit left in the
    // key ring without a row go before anything can use the ring.
    models::SettleKeyRingChanges(engine.Tool());
    initBackgroundTask(engine);
    StartRequestWorkers(engine);
    RunUpdateCheck(engine);
}

// ---- Call points -----------------------------------------------------------

namespace {
std::unique_ptr<desktop::SystemTray>& Tray() {
    static std::unique_ptr<desktop::SystemTray> tray;
    return tray;
}
std::unique_ptr<framework::TerminationSignals>& SignalWatcher() {
    static std::unique_ptr<framework::TerminationSignals> watcher;
    return watcher;
}
// Held while the signal watcher asks the event loop to end and while the
// tray (with Qt's application object) goes, so that a signal never reaches
// an application object being destroyed.
std::mutex shellMutex;
}  // namespace

void initSystemTray(int& argc, char** argv, std::shared_ptr<framework::HttpClient> http) {
    // Without a display the program still serves the browser application;
    // the tray then lives on Qt's off-screen platform.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Tray() = desktop::initSystemTray(argc, argv, desktop::HttpStatusProbe(std::move(http)),
                                     static_cast<int>(conf::PeekHTTPPort()));
    // SIGINT and SIGTERM (blocked in every thread by main) end the event loop
    // the way "Quit" does; a second one ends the process at once.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    SignalWatcher() = std::make_unique<framework::TerminationSignals>(set, [](int) {
        std::lock_guard lock(shellMutex);
        // None once the tray is gone (EndShell): the event loop ended long ago.
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    if (auto started = SignalWatcher()->Start(); !started) logs::Error("signal watcher:", started.error().text);
}

int RunEventLoop() { return desktop::RunEventLoop(*Tray()); }

void EndShell() {
    {
        std::lock_guard lock(shellMutex);
        Tray().reset();
    }
    SignalWatcher().reset();
}

void ConfigureCloudApiClient() {
    crv_api_sdk::ApiBaseUrl = conf::Configuration.CrvRestApi.BaseUrl;
    crv_api_sdk::ApiClientId = conf::Configuration.CrvRestApi.ClientId;
    crv_api_sdk::ApiClientSecret = conf::Configuration.CrvRestApi.ClientSecret;
    // The HTTP client's global set-up runs on the main thread, before any other
    // thread calls the cloud (the tray did it already; a second call does nothing).
    framework::InitHttpClient();
}
void StartRequestWorkers(models::Engine& engine) {
    // Downloads cut off by the last exit leave files without a row: they go
    // before the first download runs.
    models::RecoverInterruptedDownloads();
    // Clear text a cut-short opening left, and uploads no page can send any
    // more, go before the first request.
    models::RemoveLeftoverPrivateFiles();
    engine.Bind([&engine](models::Operations& ops) {
        // The contact worker re-imports the current session's contacts.
        ops.Contacts = std::make_shared<models::ContactImportEngine>(engine);
        // Folder synchronisation, counts, the download and the reconciliation.
        ops.Mail = std::make_shared<models::ImapFolderMailEngine>(engine);
        // A delete re-reads the Trash folder a few seconds later, a send Sent,
        // a draft Drafts; the draft a message replaces leaves through the
        // mailbox operation.
        ops.ReloadMailbox = [&engine](int64_t emailAccountId, const std::string& folderName) {
            models::ReloadEmailbox(engine, emailAccountId, folderName);
        };
        ops.RemoveEmail = [&engine](const models::EmailAccount& account, const models::CrvEmail& email) {
            return models::RemoveEmail(engine.ImapPools(), engine.FolderRuns(), account, email);
        };
    });
    models::InitializeEmailAndContactPolling(engine);
}
ShutdownEnd Shutdown(framework::HttpServer& server, std::thread& serving, models::Engine& engine) {
    const auto start = std::chrono::steady_clock::now();
    logs::Info("shutting down");
    ShutdownEnd end;
    // The server takes no connection and no request any more and shuts the
    // open connections that have none under way (their websockets hear the
    // close); the requests in a handler finish and their answers are
    // written, those in line for one are answered 503.
    server.Stop();
    // The engine stops everything it owns: its IDLE watches end (DONE), its
    // queued requests are dropped, the background tasks and task handlers
    // under way end (a message being stored finishes its transaction), its
    // threads and the push hub are joined, its IMAP connections log out.
    auto stopped = engine.Stop(engine.Clock().Now() + kEngineShare);
    for (const auto& step : stopped.overran) logs::Error("shutdown: still runs:", step);
    end.overran = std::move(stopped.overran);
    // The server's handlers under way answer once the engine no longer holds
    // them up, within the engine's share; one that does not keeps the
    // server's thread running. The App's session cleaner ends with them.
    const auto engineEnd = start + kEngineShare;
    const auto now = std::chrono::steady_clock::now();
    const auto handlersLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
        engineEnd > now ? engineEnd - now : std::chrono::steady_clock::duration::zero());
    if (server.WaitStopped(handlersLeft)) {
        serving.join();
    } else {
        logs::Error("shutdown: a request handler still runs");
        end.overran.emplace_back("request handlers");
        end.serving = std::move(serving);
    }
    if (auto* sessions = framework::TheApp().Sessions()) sessions->Stop();
    // What is left of the bound goes to the database: a message being
    // stored finishes its transaction first.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kShutdownBound -
                                                                            std::chrono::steady_clock::now());
    if (auto closed = framework::db::CloseAll(std::max(left, std::chrono::milliseconds(0))); !closed) {
        logs::Error("shutdown: database close:", closed.error().text);
        end.databaseOpen = true;
    }
    // What the counted records counted since their last record.
    logs::Counted().WriteDue(true);
    logs::Info("shut down");
    return end;
}

void RunUpdateCheck(models::Engine& engine) {
    // The version task runs the same check later, not forced. Both are
    // background work: a newer version is announced to the current session.
    engine.Bind([&engine](models::Operations& ops) {
        ops.CheckForUpdate = [&engine](bool forced) -> framework::Status {
            auto checked = models::CheckForUpdate(engine.Clock(), engine.Http(), engine.Hub(), forced,
                                                  models::GetCurrentCrvUserId());
            if (!checked) return framework::Fail(checked.error());
            return {};
        };
    });
    // An empty CheckForUpdateUrl is the user's way to keep the program from
    // asking the maker's host: it is said once, and is no error.
    if (models::UpdateCheckOff()) {
        logs::Info("update check off: CheckForUpdateUrl is empty");
        return;
    }
    if (auto checked =
            models::CheckForUpdate(engine.Clock(), engine.Http(), engine.Hub(), false, models::GetCurrentCrvUserId());
        !checked)
        logs::Error("version error", checked.error());
}

}  // namespace startup
