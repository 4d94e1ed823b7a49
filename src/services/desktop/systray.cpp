/*
 * Builds a Qt tray icon whose menu opens pages of the local server, and polls that server from a
 * second thread until it answers 200. initSystemTray creates the shell's parts in order of
 * dependency and gives the polling thread a guarded reference to the icon, through which
 * watchStartUp has the root page opened by the main thread. Page openings pass from OpenUrl
 * through QDesktopServices to BrowserOpener and end in StartBrowser. OpenUrlAndWait stands apart:
 * it starts xdg-open itself and turns its exit status into a result.
 */
#include "services/desktop/systray.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "framework/child_process.hpp"
#include "framework/http_client.hpp"
#include "framework/log.hpp"

namespace desktop {

namespace {

// A line of the watcher's plain log on standard error: the local date and
// time, a blank, then the parts separated by one blank.
void PlainLog(const std::string& first, const std::string& second = {}) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // The pattern gives 19 characters for a four-digit year, so 32 bytes hold the stamp and its
    // terminator.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " " + first;
    if (!second.empty()) line += " " + second;
    line += "\n";
    // The line goes out in a single call, so output written to stderr by another thread of the
    // program cannot split it.
    std::fputs(line.c_str(), stderr);
}

// A bare line on standard error, without date.
void BareLine(const char* text) {
    std::fputs(text, stderr);
    std::fputs("\n", stderr);
}

struct MenuEntry {
    const char* text;
    const char* address;  // path and fragment; null for "Quit"
    bool separatorAfter;
};

// Row order is menu order. initSystemTray keeps pointers to the rows, which stay valid because the
// table has static storage.
constexpr MenuEntry kMenu[] = {
    {"Open Corvane", "/", true},
    {"Profile", "/#/settings/profile", false},
    {"Email Settings", "/#/settings/email-settings", true},
    {"Support", "/#/settings/support", false},
    {"About", "/#/settings/about", true},
    {"Quit", nullptr, false},
};

}  // namespace

framework::Result<long> HttpGetStatus(framework::HttpClient& http, const std::string& url, std::stop_token stop) {
    framework::HttpRequest request("GET", url);
    // A request that never completes must not keep the browser from opening.
    request.Options.ConnectTimeout = {};
    request.Options.TotalTimeout = std::chrono::seconds(5);
    request.Options.DropBody = true;
    // The token lets the shell's destructor cut a running request short, so that joining the
    // watcher need not wait out the 5 s.
    request.Options.Stop = std::move(stop);
    auto answer = http.Send(request);
    if (!answer) return framework::Fail(answer.error());
    return answer->Status;
}

StatusProbe HttpStatusProbe(std::shared_ptr<framework::HttpClient> http) {
    // std::function needs a callable that can be copied, so the client is held by a shared pointer
    // and copies of the probe use the same one.
    return [http = std::move(http)](const std::string& url, std::stop_token stop) {
        return HttpGetStatus(*http, url, std::move(stop));
    };
}

QUrl LocalUrl(int port, const QString& pathAndFragment) {
    return QUrl(QStringLiteral("http://localhost:%1%2").arg(port).arg(pathAndFragment), QUrl::TolerantMode);
}

void OpenUrl(const QUrl& url) {
    // A platform without desktop services (the off-screen one, used when
    // there is no display) still has the desktop's own opener.
    if (!QDesktopServices::openUrl(url)) StartBrowser(url);
}

void StartBrowser(const QUrl& url) {
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset; the fallback keeps that null from reaching
    // FindOnPath.
    auto opener = framework::FindOnPath("xdg-open", path ? path : "");
    if (!opener) {
        // The callers get no result from this function, so a failure shows up only in the log.
        logs::Warning("browser not opened:", opener.error().text);
        return;
    }
    if (auto started = framework::StartDetached(*opener, {"xdg-open", url.toString().toStdString()}); !started)
        logs::Warning("browser not opened:", started.error().text);
}

BrowserOpener::BrowserOpener() {
    // Qt finds the slot by the name "open" at run time, so renaming it would still compile but
    // would break the opening of pages.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
}

BrowserOpener::~BrowserOpener() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void BrowserOpener::open(const QUrl& url) { StartBrowser(url); }

SystemTray::~SystemTray() {
    // The watcher ends before anything it uses is torn down. A shell whose watcher was never
    // started is skipped, because joining such a thread would throw.
    if (watcher.joinable()) {
        watcher.request_stop();
        watcher.join();
    }
    // The guarded reference does not own the icon, so it is deleted by hand; if it is already
    // gone, get() gives null and the delete does nothing. The icon goes before the menu it points
    // to, and the application object goes last because Qt widgets must not outlive it.
    delete tray.get();
    systrayMenu.reset();
    opener.reset();
    app.reset();
}

std::unique_ptr<SystemTray> initSystemTray(int& argc, char** argv, StatusProbe probe, int port,
                                           const std::filesystem::path& iconDir,
                                           std::shared_ptr<const framework::Clock> clock) {
    auto shell = std::make_unique<SystemTray>();
    // QApplication has to exist before the icon and the menu, since Qt cannot create widgets
    // without it.
    shell->app = std::make_unique<QApplication>(argc, argv);
    // The program has no window: closing the menu must not end it.
    shell->app->setQuitOnLastWindowClosed(false);
    shell->opener = std::make_unique<BrowserOpener>();

    shell->tray = NewQSystemTrayIconWithCustomSlot();
    QSystemTrayIconWithCustomSlot* tray = shell->tray.get();
    tray->setIcon(QIcon(QString::fromStdString((iconDir / "logo.png").string())));
    tray->setToolTip(QStringLiteral("Corvane"));

    shell->systrayMenu = std::make_unique<QMenu>();
    QMenu* menu = shell->systrayMenu.get();

    // A single click pops the menu up at the cursor; every other reason is
    // left alone (a right click opens the context menu by itself).
    tray->ConnectHook(hooks::Activated, std::function<void(QSystemTrayIcon::ActivationReason)>(
                                            [menu](QSystemTrayIcon::ActivationReason reason) {
                                                // popup returns without waiting for a choice, so the
                                                // event loop keeps running. The raw menu pointer
                                                // stays valid while this handler can run, because
                                                // the destructor deletes the icon before the menu.
                                                if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
                                            }));

    std::vector<std::pair<QAction*, const MenuEntry*>> actions;
    for (const MenuEntry& entry : kMenu) {
        actions.emplace_back(menu->addAction(QString::fromUtf8(entry.text)), &entry);
        if (entry.separatorAfter) menu->addSeparator();
    }
    tray->setContextMenu(menu);
    // The qualified name calls the base class directly, so a handler registered for the Show hook
    // is not consulted.
    tray->QSystemTrayIcon::show();

    for (auto [action, entry] : actions) {
        if (entry->address) {
            const QUrl url = LocalUrl(port, QString::fromUtf8(entry->address));
            QObject::connect(action, &QAction::triggered, action, [url] { OpenUrl(url); });
        } else {
            QObject::connect(action, &QAction::triggered, action, [] {
                BareLine("Quiting");
                // This ends the loop in RunEventLoop; aboutToQuit then hides the icon through the
                // connection made below.
                QCoreApplication::quit();
            });
        }
    }

    GuardedTrayIcon guarded = shell->tray;
    QObject::connect(shell->app.get(), &QCoreApplication::aboutToQuit, shell->app.get(), [guarded] {
        BareLine("Hide Systray");
        // The reference is checked at quit time because the icon may have been deleted by then.
        if (auto* icon = guarded.get()) icon->QSystemTrayIcon::hide();
    });

    const QUrl root = LocalUrl(port, QStringLiteral("/"));
    // The handler runs where triggerSlot is delivered, on the main thread, so the watcher never
    // touches QDesktopServices itself.
    shell->tray.ConnectTriggerSlot([root] { OpenUrl(root); });

    // libcurl's global set-up is not safe to race with other threads' first use.
    framework::InitHttpClient();
    if (!clock) clock = std::make_shared<framework::SystemClock>();
    // The thread's lambda owns the probe and the clock, which keeps the references passed to
    // watchStartUp valid until it returns. std::jthread supplies the stop token as the first
    // argument.
    shell->watcher = std::jthread([guarded, port, probe = std::move(probe), clock = std::move(clock)](
                                      std::stop_token stop) { watchStartUp(stop, guarded, port, probe, *clock); });
    return shell;
}

// A triggerSlot call queued by the watcher before this loop starts waits here and is delivered
// once it runs.
int RunEventLoop(SystemTray& shell) { return shell.app->exec(); }

void watchStartUp(std::stop_token stop, GuardedTrayIcon tray, int port, const StatusProbe& probe,
                  const framework::Clock& clock) {
    const std::string url = "http://localhost:" + std::to_string(port) + kStartUpProbePath;
    for (;;) {
        if (!clock.SleepFor(std::chrono::seconds(1), stop)) return;
        PlainLog("Checking if Corvane started...");
        auto status = probe(url, stop);
        // This check comes before the result is read, so a request cut short by the stop is not
        // logged as a failure.
        if (stop.stop_requested()) return;
        if (!status) {
            PlainLog("Failed:", status.error().text);
            continue;
        }
        // Only 200 ends the polling. A 503, for example, is logged as "Not OK: 503" and asked
        // again after the next pause, with no limit on the number of tries.
        if (*status == 200) break;
        PlainLog("Not OK:", std::to_string(*status));
    }
    PlainLog("Corvane Up and Running!");
    tray.TriggerSlot();
}

framework::Status OpenUrlAndWait(const QUrl& url, std::chrono::milliseconds bound) {
    const char* path = std::getenv("PATH");
    auto opener = framework::FindOnPath("xdg-open", path ? path : "");
    if (!opener)
        return framework::Fail("xdg-open could not be started: " + opener.error().text,
                               framework::ErrorKind::Unavailable);
    framework::ChildLaunch launch;
    launch.program = *opener;
    launch.argv = {"xdg-open", url.toString().toStdString()};
    auto pid = framework::StartChild(launch);
    if (!pid)
        return framework::Fail("xdg-open could not be started: " + pid.error().text, framework::ErrorKind::Unavailable);
    auto status = framework::WaitChild(*pid, bound);
    if (!status) {
        // An opener that waits for the browser it started (a browser in the
        // terminal) ends here; the program does not leave it behind.
        framework::KillChild(*pid);
        // The second wait has no bound and collects the killed child, which would otherwise stay
        // behind as a zombie.
        framework::WaitChild(*pid, std::nullopt);
        return framework::Fail("xdg-open did not end within " + std::to_string(bound.count()) + " ms",
                               framework::ErrorKind::Unavailable);
    }
    // WEXITSTATUS has a meaning only for a child that exited normally, so an end by signal is
    // sorted out first.
    if (!WIFEXITED(*status)) return framework::Fail("xdg-open ended on a signal", framework::ErrorKind::Unavailable);
    if (WEXITSTATUS(*status) != 0)
        return framework::Fail("xdg-open ended with status " + std::to_string(WEXITSTATUS(*status)),
                               framework::ErrorKind::Unavailable);
    return {};
}

}  // namespace desktop
