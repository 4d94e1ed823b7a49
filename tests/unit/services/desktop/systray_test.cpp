#include "services/desktop/systray.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QMenu>
#include <QTimer>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "services/desktop/http_stub.hpp"
#include "services/desktop/qt_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the URLs the desktop is asked to open, as the default browser would.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    UrlRecorder() { QDesktopServices::setUrlHandler("http", this, "open"); }
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler("http"); }

    std::vector<QString> urls;
    std::vector<Clock::time_point> times;

public slots:
    void open(const QUrl& url) {
        urls.push_back(url.toString());
        times.push_back(Clock::now());
    }
};

// A probe that never reaches a server, for tests of the menu.
framework::Result<long> Unreachable(const std::string&, std::stop_token) {
    return framework::Fail("Couldn't connect to server");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SystemTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        QImage logo(32, 32, QImage::Format_RGB32);
        logo.fill(Qt::red);
        ASSERT_TRUE(logo.save(QString::fromStdString((iconDir.path() / "logo.png").string())));
    }

    std::unique_ptr<desktop::SystemTray> Start(int port, desktop::StatusProbe probe) {
        started = Clock::now();
        auto shell = desktop::initSystemTray(argc, argv, port, iconDir.path(), std::move(probe));
        recorder = std::make_unique<UrlRecorder>();
        return shell;
    }

    // Runs the event loop for `duration`.
    static void RunFor(desktop::SystemTray& shell, std::chrono::milliseconds duration) {
        QTimer::singleShot(static_cast<int>(duration.count()), [] { QCoreApplication::quit(); });
        desktop::RunEventLoop(shell);
    }

    testing_support::OffscreenEnv env;
    testing_support::TempDir iconDir;
    int argc = 1;
    char name[16] = "corvane";
    char* argv[2] = {name, nullptr};
    Clock::time_point started;
    std::unique_ptr<UrlRecorder> recorder;
};

TEST_F(SystemTrayTest, MenuHoldsTheEntriesAndSeparatorsInOrderAndEachPageEntryOpensItsAddress) {
    auto shell = Start(43210, Unreachable);
    QSystemTrayIconWithCustomSlot* tray = shell->tray.get();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    EXPECT_EQ(tray->toolTip(), "Corvane");
    EXPECT_FALSE(tray->icon().isNull()) << "logo.png of the icon folder was not used";
    EXPECT_EQ(tray->contextMenu(), shell->systrayMenu.get());
    EXPECT_FALSE(shell->app->quitOnLastWindowClosed());

    std::vector<QString> layout;
    for (QAction* action : shell->systrayMenu->actions()) {
        layout.push_back(action->isSeparator() ? QString("---") : action->text());
    }
    EXPECT_EQ(layout, (std::vector<QString>{"Open Corvane", "---", "Profile", "Email Settings",
                                            "---", "Support", "About", "---", "Quit"}));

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
        recorder->urls.clear();
        for (QAction* action : shell->systrayMenu->actions()) {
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
        {QSystemTrayIcon::Trigger, true},     {QSystemTrayIcon::DoubleClick, false},
        {QSystemTrayIcon::MiddleClick, false}, {QSystemTrayIcon::Context, false},
        {QSystemTrayIcon::Unknown, false},
    };
    for (const Row& row : rows) {
        shell->systrayMenu->hide();
        emit shell->tray.get()->activated(row.reason);
        EXPECT_EQ(shell->systrayMenu->isVisible(), row.popsUp) << "reason " << row.reason;
    }
    EXPECT_TRUE(recorder->urls.empty());
}

TEST_F(SystemTrayTest, QuitHidesTheIconAndEndsTheLoopWithoutOpeningTheBrowser) {
    auto shell = Start(43210, Unreachable);
    QAction* quit = shell->systrayMenu->actions().back();
    ASSERT_EQ(quit->text(), "Quit");

    testing::internal::CaptureStderr();
    QTimer::singleShot(0, quit, &QAction::trigger);
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
    const int code = desktop::RunEventLoop(*shell);
    const bool visibleAfterLoop = shell->tray.get()->isVisible();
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

TEST_F(SystemTrayTest, WatcherOpensTheRootOnceAboutASecondAfterTheScriptIsServed) {
    testing_support::HttpStub server(200);
    testing::internal::CaptureStderr();
    auto shell = Start(server.port(), desktop::HttpGetStatus);
    RunFor(*shell, 2600ms);
    shell.reset();
    const std::string err = testing::internal::GetCapturedStderr();

    const QString root = QString("http://localhost:%1/").arg(server.port());
    ASSERT_EQ(recorder->urls, (std::vector<QString>{root})) << err;
    const auto after = recorder->times[0] - started;
    EXPECT_GE(after, 900ms);
    EXPECT_LE(after, 2000ms);
    EXPECT_EQ(server.Paths(), (std::vector<std::string>{"/static/assets/crv-web-app.js"}));

    const std::regex checking(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Checking if Corvane started\.\.\.)");
    const std::regex up(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Corvane Up and Running!)");
    int checks = 0, ups = 0;
    for (const auto& line : Lines(err)) {
        checks += std::regex_match(line, checking);
        ups += std::regex_match(line, up);
    }
    EXPECT_EQ(checks, 1) << err;
    EXPECT_EQ(ups, 1) << err;
}

TEST_F(SystemTrayTest, WatcherKeepsReportingNotOkAndOpensNothingWhileTheScriptIsMissing) {
    testing_support::HttpStub server(404);
    testing::internal::CaptureStderr();
    auto shell = Start(server.port(), desktop::HttpGetStatus);
    RunFor(*shell, 3200ms);
    shell.reset();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(recorder->urls.empty());
    const std::regex notOk(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Not OK: 404)");
    int notOks = 0;
    for (const auto& line : Lines(err)) notOks += std::regex_match(line, notOk);
    EXPECT_GE(notOks, 2) << err;
    EXPECT_EQ(err.find("Up and Running"), std::string::npos);
}

TEST_F(SystemTrayTest, WatcherReportsFailedWhileNothingListens) {
    int port = 0;
    {
        testing_support::HttpStub gone(404);  // a port that was free a moment ago
        port = gone.port();
    }
    testing::internal::CaptureStderr();
    auto shell = Start(port, desktop::HttpGetStatus);
    RunFor(*shell, 1500ms);
    shell.reset();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(recorder->urls.empty());
    const std::regex failed(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed: .+)");
    int failures = 0;
    for (const auto& line : Lines(err)) failures += std::regex_match(line, failed);
    EXPECT_GE(failures, 1) << err;
}

TEST(HttpGetStatusTest, ARequestThatNeverCompletesFailsAfterFiveSeconds) {
    testing_support::HttpStub silent(0);
    const auto begin = Clock::now();
    auto status = desktop::HttpGetStatus(
        "http://localhost:" + std::to_string(silent.port()) + desktop::kStartUpProbePath, {});
    const auto took = Clock::now() - begin;
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().text.find("imed out"), std::string::npos) << status.error().text;
    EXPECT_GE(took, 4500ms);
    EXPECT_LE(took, 7000ms);

    // A stop request ends a pending request early.
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto stopBegin = Clock::now();
    EXPECT_FALSE(desktop::HttpGetStatus(
                     "http://localhost:" + std::to_string(silent.port()) + "/", stop.get_token())
                     .has_value());
    stopper.join();
    EXPECT_LE(Clock::now() - stopBegin, 2500ms);
}

}  // namespace

#include "systray_test.moc"
