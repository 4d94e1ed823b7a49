/*
 * Drives the desktop tray shell with neither a real browser nor real waiting: http addresses go to
 * a recorder object, and the shell's watcher sleeps on a fake clock that a test moves on by hand.
 * Menu actions and icon signals are fired directly, and their effect is read from the recorder,
 * the widgets and the captured standard error. The watcher works beside the main thread, so a test
 * first waits until a pause has begun, then ends it, and runs Qt events before it expects an
 * opening. Destroying the shell ends the watcher, which is why captured output is read after that.
 * Further tests take the status probe and the opener of addresses on their own, without the tray.
 */
#include "services/desktop/systray.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QMenu>
#include <QTimer>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/fake_http_client.hpp"
#include "services/desktop/http_stub.hpp"
#include "services/desktop/qt_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

// Takes the URLs the desktop is asked to open, as the default browser would.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // Qt finds the receiver by the slot's name, so `open` has to stay a slot with a QUrl
    // parameter. While the handler is set, QDesktopServices passes http addresses here and starts
    // no browser.
    UrlRecorder() { QDesktopServices::setUrlHandler("http", this, "open"); }
    // Qt keeps a pointer to the receiver, so the scheme must be released before this object is
    // gone.
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler("http"); }

    // Openings in order of arrival, duplicates included, so that comparing the whole vector also
    // catches an address opened twice.
    std::vector<QString> urls;

public slots:
    void open(const QUrl& url) { urls.push_back(url.toString()); }
};

// A probe that never reaches a server, for tests of the menu.
framework::Result<long> Unreachable(const std::string&, std::stop_token) {
    return framework::Fail("Couldn't connect to server");
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Shared set-up for tests that start the whole shell. Each test holds the shell in a local
// variable, so it is destroyed before the environment, the icon folder and the argument array
// declared here.
class SystemTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The icon folder starts empty, so the test paints its own logo; without the file the
        // check for a non-null icon would have nothing to load.
        QImage logo(32, 32, QImage::Format_RGB32);
        logo.fill(Qt::red);
        ASSERT_TRUE(logo.save(QString::fromStdString((iconDir.path() / "logo.png").string())));
    }

    // The watcher pauses on a fake clock: it asks the server only when the
    // test ends a pause (EndPause).
    std::unique_ptr<desktop::SystemTray> Start(int port, desktop::StatusProbe probe) {
        // The new recorder is built before the assignment destroys an old one, and the old
        // destructor would then unset the handler just installed. A test that starts a second
        // shell must therefore reset `recorder` first.
        auto shell = desktop::initSystemTray(argc, argv, std::move(probe), port, iconDir.path(), clock);
        recorder = std::make_unique<UrlRecorder>();
        return shell;
    }

    // Whether the watcher has begun its n-th pause: everything it did before
    // (requests, lines, an opening handed to the main thread) is done.
    bool PauseBegun(size_t n) {
        // Both conditions are needed. The list of waits keeps ended pauses, so its size alone
        // would still be enough after pause n is over; the sleeper count shows that the watcher is
        // asleep right now.
        return WaitFor([&] { return clock->Waits().size() >= n && clock->Sleepers() == 1; });
    }
    // Ends the n-th pause once it has begun.
    void EndPause(size_t n) {
        // A failed ASSERT returns from this helper but not from the test that called it, so
        // callers go on and have to check their own results.
        ASSERT_TRUE(PauseBegun(n)) << "the watcher did not begin pause " << n;
        // Exactly n, where PauseBegun accepts more: a caller that has lost count fails here and
        // does not end the wrong pause.
        ASSERT_EQ(clock->Waits().size(), n);
        // One second is the full length of the watcher's pause, so a single step wakes it.
        clock->Advance(1s);
    }

    testing_support::OffscreenEnv env;
    testing_support::TempDir iconDir;
    // QApplication keeps referring to argc and argv for as long as it lives, so they are members
    // and not locals of Start.
    int argc = 1;
    char name[16] = "corvane";
    char* argv[2] = {name, nullptr};
    std::shared_ptr<framework::FakeClock> clock = std::make_shared<framework::FakeClock>();
    std::unique_ptr<UrlRecorder> recorder;
};

TEST_F(SystemTrayTest, MenuHoldsTheEntriesAndSeparatorsInOrderAndEachPageEntryOpensItsAddress) {
    // The clock is never moved on in this test, so the watcher stays in its pause and cannot add
    // an opening of its own. The port matters just for the addresses built from it.
    auto shell = Start(43210, Unreachable);
    QSystemTrayIconWithCustomSlot* tray = shell->tray.get();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    EXPECT_EQ(tray->toolTip(), "Corvane");
    EXPECT_FALSE(tray->icon().isNull()) << "logo.png of the icon folder was not used";
    EXPECT_EQ(tray->contextMenu(), shell->systrayMenu.get());
    EXPECT_FALSE(shell->app->quitOnLastWindowClosed());

    std::vector<QString> layout;
    // Separators are turned into "---" so that one comparison covers texts, order and grouping
    // together.
    for (QAction* action : shell->systrayMenu->actions()) {
        layout.push_back(action->isSeparator() ? QString("---") : action->text());
    }
    EXPECT_EQ(layout, (std::vector<QString>{"Open Corvane", "---", "Profile", "Email Settings", "---", "Support",
                                            "About", "---", "Quit"}));

    struct Row {
        const char* entry;
        const char* url;
    };
    const Row rows[] = {
        {"Open Corvane", "http://localhost:43210/"},
        {"Profile", "http://localhost:43210/#/settings/profile"},
        {"Email Settings", "http://localhost:43210/#/settings/email-settings"},
        {"Support", "http://localhost:43210/#/settings/support"},
        {"About", "http://localhost:43210/#/settings/about"},
    };
    for (const Row& row : rows) {
        // Cleared for each row, so the comparison below sees the openings of this entry alone.
        recorder->urls.clear();
        for (QAction* action : shell->systrayMenu->actions()) {
            // No events are processed between the trigger and the check, so the opening has to
            // happen within trigger() itself.
            if (action->text() == row.entry) action->trigger();
        }
        EXPECT_EQ(recorder->urls, (std::vector<QString>{row.url})) << row.entry;
    }
}

TEST_F(SystemTrayTest, OnlyASingleClickOnTheIconPopsTheMenuUp) {
    auto shell = Start(43210, Unreachable);
    struct Row {
        QSystemTrayIcon::ActivationReason reason;
        bool popsUp;
    };
    const Row rows[] = {
        {QSystemTrayIcon::Trigger, true},  {QSystemTrayIcon::DoubleClick, false}, {QSystemTrayIcon::MiddleClick, false},
        {QSystemTrayIcon::Context, false}, {QSystemTrayIcon::Unknown, false},
    };
    for (const Row& row : rows) {
        // The first row leaves the menu open; without hiding it, the rows that expect no menu
        // would see the one from before.
        shell->systrayMenu->hide();
        // The signal is emitted by hand in place of a real click, which lets the test choose any
        // activation reason.
        emit shell->tray.get()->activated(row.reason);
        EXPECT_EQ(shell->systrayMenu->isVisible(), row.popsUp) << "reason " << row.reason;
    }
    EXPECT_TRUE(recorder->urls.empty());
}

TEST_F(SystemTrayTest, QuitHidesTheIconAndEndsTheLoopWithoutOpeningTheBrowser) {
    auto shell = Start(43210, Unreachable);
    // Quit is taken by position, and its text is asserted before it is used.
    QAction* quit = shell->systrayMenu->actions().back();
    ASSERT_EQ(quit->text(), "Quit");

    testing::internal::CaptureStderr();
    // Queued with a zero delay, so the action fires once the loop is running; an exit requested
    // before the loop starts would be lost.
    QTimer::singleShot(0, quit, &QAction::trigger);
    // A guard against hanging: if Quit does not end the loop, this does after 5 s, and the code 7
    // fails the check for 0.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    const int code = desktop::RunEventLoop(*shell);
    // Read before the shell is reset, because the icon does not outlive it.
    const bool visibleAfterLoop = shell->tray.get()->isVisible();
    // The shell goes before the capture ends, so output written during shutdown is captured too.
    shell.reset();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 0) << "Quit did not end the event loop";
    EXPECT_FALSE(visibleAfterLoop);
    auto quiting = err.find("Quiting\n");
    auto hide = err.find("Hide Systray\n");
    ASSERT_NE(quiting, std::string::npos) << err;
    ASSERT_NE(hide, std::string::npos) << err;
    EXPECT_LT(quiting, hide);
    EXPECT_TRUE(recorder->urls.empty());
}

TEST_F(SystemTrayTest, WatcherOpensTheRootOnceAfterOnePauseWhenTheScriptIsServed) {
    testing_support::HttpStub server(200);
    testing::internal::CaptureStderr();
    // This probe uses the real HTTP client against a local stub, so the request path and the
    // status handling are exercised together.
    auto shell = Start(server.port(), desktop::HttpStatusProbe(std::make_shared<framework::CurlHttpClient>()));
    ASSERT_TRUE(PauseBegun(1));
    EXPECT_TRUE(server.Paths().empty()) << "no request before the first pause ends";
    EndPause(1);
    const QString root = QString("http://localhost:%1/").arg(server.port());
    // The watcher hands the opening to the main thread, where it waits as an event; without
    // processing events the recorder would stay empty.
    const bool opened = testing_support::ProcessEventsUntil([&] { return !recorder->urls.empty(); });
    shell.reset();  // stops and joins the watcher
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(opened) << err;
    EXPECT_EQ(recorder->urls, (std::vector<QString>{root})) << err;
    EXPECT_EQ(clock->Waits(), (std::vector<framework::Clock::Duration>{1s})) << "one pause of 1 s, then done";
    // The watcher asks for the script but opens the root address, and a single request shows that
    // it stopped asking after the success.
    EXPECT_EQ(server.Paths(), (std::vector<std::string>{"/static/assets/crv-web-app.js"}));

    const std::regex checking(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Checking if Corvane started\.\.\.)");
    const std::regex up(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Corvane Up and Running!)");
    int checks = 0, ups = 0;
    for (const auto& line : Lines(err)) {
        // regex_match has to cover the whole line, so a missing time stamp or extra text makes the
        // count fall short. The bool result adds 0 or 1.
        checks += std::regex_match(line, checking);
        ups += std::regex_match(line, up);
    }
    EXPECT_EQ(checks, 1) << err;
    EXPECT_EQ(ups, 1) << err;
}

// Three pauses are ended for each kind of failure, which must give three requests and three report
// lines, with the watcher asleep again in a fourth pause.
TEST_F(SystemTrayTest, WatcherReportsEachAnswerAndOpensNothingUntilTheScriptIsServed) {
    struct Row {
        const char* name;
        int status;  // of the stub; -1: nobody listens
        std::regex line;
    };
    const Row rows[] = {
        {"the script is missing", 404, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Not OK: 404)")},
        {"nothing listens", -1, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed: .+)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh clock for each row, since the pause numbers below start again at 1 and the old
        // clock still lists the earlier waits.
        clock = std::make_shared<framework::FakeClock>();
        std::optional<testing_support::HttpStub> server;
        // The row with -1 leaves the optional empty, and the port then comes from ClosedPort.
        if (row.status > 0) server.emplace(row.status);
        const int port = server ? server->port() : testing_support::ClosedPort();
        testing::internal::CaptureStderr();
        auto shell = Start(port, desktop::HttpStatusProbe(std::make_shared<framework::CurlHttpClient>()));
        for (size_t n = 1; n <= 3; ++n) EndPause(n);
        // The fourth pause proves that the third request and its report line are finished. The
        // result is kept and asserted later, after the capture has been ended.
        const bool askedThrice = PauseBegun(4);
        // An opening the watcher had handed over would be delivered now.
        QCoreApplication::processEvents();
        // Copied now, because the recorder is destroyed before the checks.
        const std::vector<QString> urls = recorder->urls;
        shell.reset();
        // The handler has to be released before the next row's Start installs a new one.
        recorder.reset();
        const std::string err = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(askedThrice) << err;
        EXPECT_TRUE(urls.empty());
        int reports = 0;
        for (const auto& line : Lines(err)) reports += std::regex_match(line, row.line);
        EXPECT_EQ(reports, 3) << err;
        EXPECT_EQ(err.find("Up and Running"), std::string::npos);
        if (server) {
            EXPECT_EQ(server->Paths().size(), 3u);
        }
    }
}

TEST(HttpGetStatusTest, TheProbeIsAFiveSecondDirectGetThatDropsTheBody) {
    testing_support::FakeHttpClient http;
    http.Answer(404, "404 page not found\n");
    // A 404 is a successful result here: the probe reports whatever status arrives and leaves the
    // judgement to the caller.
    auto status = desktop::HttpGetStatus(http, "http://localhost:1/static/assets/crv-web-app.js", {});
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(*status, 404);
    const framework::HttpRequest sent = http.Last();
    EXPECT_EQ(sent.Method, "GET");
    EXPECT_EQ(sent.Url, "http://localhost:1/static/assets/crv-web-app.js");
    EXPECT_EQ(sent.Options.TotalTimeout, 5s) << "a request that never completes must not keep the browser shut";
    EXPECT_EQ(sent.Options.ConnectTimeout.count(), 0);
    EXPECT_EQ(sent.Options.MaxRedirects, 0);
    EXPECT_TRUE(sent.Options.DropBody);
    EXPECT_FALSE(sent.Options.ProxyFromEnvironment);

    http.Fail("Couldn't connect to server");
    auto failed = desktop::HttpGetStatus(http, "http://localhost:1/", {});
    // A transport failure, by contrast, yields no status, and its text is passed on unchanged.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Couldn't connect to server");
}

TEST(HttpGetStatusTest, AStopRequestEndsAPendingRequest) {
    testing_support::HttpStub silent(0);
    std::stop_source stop;
    // Written by the probe thread and read after join(), so it needs no lock.
    std::optional<framework::Result<long>> status;
    framework::CurlHttpClient http;
    std::thread probe([&] {
        status =
            desktop::HttpGetStatus(http, "http://localhost:" + std::to_string(silent.port()) + "/", stop.get_token());
    });
    // Waiting until the stub has seen the request makes the stop hit it in flight. The outcome is
    // asserted after the join, because returning with a joinable thread would terminate the
    // program.
    const bool asked = WaitFor([&] { return silent.Paths().size() == 1; });
    stop.request_stop();
    probe.join();
    ASSERT_TRUE(asked);
    ASSERT_FALSE(status->has_value());
    // Not the time-out's text: the stop ended it.
    EXPECT_EQ(status->error().text, "the request was stopped");
}

// xdg-open stand-ins on PATH: each row's script is the opener the program
// finds, or none at all.
TEST(OpenUrlAndWaitTest, OnlyAnOpenerThatEndsWithStatus0CountsAsOpened) {
    testing_support::OffscreenApp app;
    testing_support::TempDir dir;
    // Copied into a string, since setenv may invalidate the pointer that getenv returned.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    const QUrl url("http://localhost:43210/");
    struct Row {
        const char* name;
        const char* script;  // none: no xdg-open on PATH
        std::chrono::milliseconds bound;
        const char* error;  // empty: opened
    };
    // In the scripts, "$0" is the path of the opener itself, so the files they write land beside
    // it. The last one uses exec, so the process id it noted stays valid for the sleep, and it
    // names /bin/sleep in full because PATH holds nothing but the row's folder.
    const Row rows[] = {
        {"opens", "echo \"$1\" > \"$0.args\"", 5000ms, ""},
        {"no method available", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3", 5000ms,
         "xdg-open ended with status 3"},
        {"killed", "kill -9 $$", 5000ms, "xdg-open ended on a signal"},
        {"not on PATH", nullptr, 5000ms, "xdg-open could not be started"},
        // A browser in the terminal holds its opener: the bound ends it.
        {"still running at the bound", "echo $$ > \"$0.pid\"; exec /bin/sleep 600", 300ms,
         "xdg-open did not end within 300 ms"},
    };
    for (const Row& row : rows) {
        // Each row has its own folder, so a script from an earlier row cannot be found by the one
        // that expects no opener.
        const auto bin = dir.path() / row.name;
        std::filesystem::create_directories(bin);
        const auto opener = bin / "xdg-open";
        if (row.script) {
            // The temporary stream is closed at the end of the statement, so the script is
            // complete before it is run.
            std::ofstream(opener) << "#!/bin/sh\n" << row.script << "\n";
            std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        }
        // PATH is replaced, not extended, so an xdg-open installed on the machine is out of reach.
        // It is restored right after the call, before an assertion can leave the test.
        setenv("PATH", bin.c_str(), 1);
        auto opened = desktop::OpenUrlAndWait(url, row.bound);
        setenv("PATH", saved.c_str(), 1);
        if (*row.error == '\0') {
            EXPECT_TRUE(opened) << row.name << ": " << opened.error().text;
            // The argument noted by the script shows that the address reached the opener
            // unchanged.
            std::ifstream args(opener.string() + ".args");
            std::string arg;
            std::getline(args, arg);
            EXPECT_EQ(arg, "http://localhost:43210/") << row.name;
            continue;
        }
        ASSERT_FALSE(opened) << row.name;
        EXPECT_TRUE(opened.error().Is(framework::ErrorKind::Unavailable)) << row.name;
        EXPECT_NE(opened.error().text.find(row.error), std::string::npos) << row.name << ": " << opened.error().text;
        // Just the script that outlives its bound writes this file; for the other rows the stream
        // does not open and the check is skipped.
        if (std::ifstream pidFile(opener.string() + ".pid"); pidFile) {
            pid_t pid = 0;
            pidFile >> pid;
            ASSERT_GT(pid, 0) << row.name;
            // Signal 0 sends nothing and merely tests whether the process exists. A killed child
            // that nobody has waited for still exists, so this also demands that the opener was
            // reaped.
            EXPECT_NE(::kill(pid, 0), 0) << row.name << ": the opener was left running";
        }
    }
}

}  // namespace

#include "systray_test.moc"
