#pragma once
// The system-tray shell: the program's one native face. An icon with a menu
// that opens the browser application at a chosen page and ends the program,
// and the start-up watcher, which opens the browser at the server's root once
// the local server delivers the browser application.
//
// Threads: everything Qt belongs to the thread that calls initSystemTray (the
// main thread), which later runs RunEventLoop. The watcher runs on a thread of
// its own and reaches the main thread only through the tray's TriggerSlot.
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/http_client.hpp"
#include "framework/paths.hpp"
#include "services/desktop/tray_icon.hpp"

class QApplication;
class QMenu;

namespace desktop {

// The HTTP port the tray's addresses use unless start-up gives another; it
// must agree with the configured HTTP port.
inline constexpr int kDefaultTrayPort = 59269;

// The path the watcher asks for: the browser application's main script.
inline constexpr const char* kStartUpProbePath = "/static/assets/crv-web-app.js";

// The HTTP status of a GET for `url`, or the client's error text when no
// answer came. Stops early, as a failure, once `stop` is requested.
using StatusProbe = std::function<framework::Result<long>(const std::string& url, std::stop_token stop)>;

// The real probe, through `http`: a time-out of 5 s for the whole request, no
// proxy (the address is always the local machine), no redirects, the body
// read and dropped.
framework::Result<long> HttpGetStatus(framework::HttpClient& http, const std::string& url, std::stop_token stop);
// HttpGetStatus as a StatusProbe; the probe keeps `http` alive.
StatusProbe HttpStatusProbe(std::shared_ptr<framework::HttpClient> http);

// "http://localhost:<port>" followed by `pathAndFragment` (which starts with
// "/"), parsed in Qt's tolerant mode.
QUrl LocalUrl(int port, const QString& pathAndFragment);

// Hands the URL to the desktop, which opens it with the default browser
// (QDesktopServices::openUrl, so a handler set with
// QDesktopServices::setUrlHandler takes it). The shell's own handler of
// "http" and "https" (BrowserOpener) starts the desktop's opener; where no
// handler takes the URL and the platform has no desktop services
// (off-screen), the opener is started all the same.
void OpenUrl(const QUrl& url);

// Starts the desktop's opener, xdg-open, for the URL, detached: it is handed
// no descriptor of the program (Qt's own start of it would hand it every one
// that is not close-on-exec, and the browser it starts would keep them), and
// it and the browser outlive the program, since the browser is the user's.
void StartBrowser(const QUrl& url);

// The handler the shell sets for "http" and "https" with
// QDesktopServices::setUrlHandler: StartBrowser, in place of Qt's start of the
// same opener.
class BrowserOpener : public QObject {
    Q_OBJECT

public:
    BrowserOpener();
    ~BrowserOpener() override;

public slots:
    void open(const QUrl& url);
};

// The shell: the application object, the tray object, its menu and the
// watcher thread, all kept until the process ends.
struct SystemTray {
    SystemTray() = default;
    SystemTray(const SystemTray&) = delete;
    SystemTray& operator=(const SystemTray&) = delete;
    // Stops the watcher, then drops the tray, the menu and the application.
    ~SystemTray();

    std::unique_ptr<QApplication> app;
    std::unique_ptr<BrowserOpener> opener;
    GuardedTrayIcon tray;
    std::unique_ptr<QMenu> systrayMenu;
    std::jthread watcher;
};

// Sets the shell up on the calling (main) thread: the application object from
// the command line (`argc` must outlive it, as QApplication requires), the tray
// object with the icon "logo.png" of `iconDir`, the tooltip "Corvane" and the
// menu, the icon shown; then starts the watcher for `port`, asking with
// `probe` and pausing on `clock` (the system clock when none is given). Never
// fails: a missing "logo.png" only leaves the icon empty.
std::unique_ptr<SystemTray> initSystemTray(int& argc, char** argv, StatusProbe probe, int port = kDefaultTrayPort,
                                           const std::filesystem::path& iconDir = framework::ExecutableDir(),
                                           std::shared_ptr<const framework::Clock> clock = nullptr);

// Runs the Qt event loop on the main thread until "Quit" (or any other end of
// the loop) and returns its exit code; the icon is hidden by then.
int RunEventLoop(SystemTray& shell);

// The start-up watcher: every second (a pause of 1 s on `clock` before each
// request) asks the local server for the main script until it answers 200,
// writing its progress to standard error, then has the tray open the server's
// root on the main thread. Returns early, and opens nothing, once `stop` is
// requested.
void watchStartUp(std::stop_token stop, GuardedTrayIcon tray, int port, const StatusProbe& probe,
                  const framework::Clock& clock);

// Opens the URL in the browser through the desktop's opener, xdg-open, and
// waits at most `bound` for its answer: done when it ends with status 0. The
// error (kind Unavailable) says why not: it could not be started, its exit
// status, or it still ran at the bound and was ended. Its output is dropped,
// for the caller reports the outcome. For a program about to end that must
// say truthfully whether the browser shows the address; the tray's entries
// use OpenUrl, which never holds up the event loop.
framework::Status OpenUrlAndWait(const QUrl& url, std::chrono::milliseconds bound);

}  // namespace desktop
