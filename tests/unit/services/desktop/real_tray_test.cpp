// The tray on a real X server with a real tray host: Xvfb with the `trayer`
// panel. Leaves a screenshot in build/test-artifacts/.
#include "services/desktop/systray.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "services/desktop/qt_test_support.hpp"
#include "test_support.hpp"

// Handed to posix_spawn, so a child sees the variables set with setenv before it was started.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessEventsUntil;

// Returns the first match in PATH order. An unset PATH gives nullopt, and empty entries are
// skipped, so the current folder isn't searched by way of them.
std::optional<fs::path> FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir) / program;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// With CORVANE_BIN_DIR set to "build/bin" this is "build/test-artifacts"; without it, a folder
// below the current one.
fs::path ArtifactDir() {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    fs::path dir = bin ? fs::path(bin).parent_path() / "test-artifacts" : fs::current_path() / "test-artifacts";
    fs::create_directories(dir);
    return dir;
}

// A child process with its output in a log file, ended with SIGTERM.
class Child {
public:
    // Open descriptors without close-on-exec (such as a pipe) are inherited.
    Child(const fs::path& program, std::vector<std::string> args, const fs::path& log) {
        // Holds pointers into name and args, which stay alive until posix_spawn has returned. A
        // null pointer must end the array.
        std::vector<char*> argv;
        std::string name = program.string();
        argv.push_back(name.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both children write to the same log, so each appends; otherwise they would overwrite
        // each other's output.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // A failed start leaves pid_ at -1, and kill(-1, ...) would signal every process the user
        // may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waits for the child to end and reaps it, so no zombie is left.
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(RealTrayTest, IconIsVisibleInTrayerUnderXvfb) {
    auto xvfb = FindOnPath("Xvfb");
    auto trayer = FindOnPath("trayer");
    CORVANE_REQUIRE_PEER(xvfb.has_value(), "Xvfb on PATH (Debian package xvfb)");
    CORVANE_REQUIRE_PEER(trayer.has_value(), "trayer on PATH (Debian package trayer)");

    // Locals are destroyed in reverse order: the panel ends before the X server, and this folder
    // goes last.
    testing_support::TempDir work;
    const fs::path artifacts = ArtifactDir();
    const fs::path log = artifacts / "real-tray-x11.log";
    fs::remove(log);

    // Xvfb picks a free display and writes its number to the pipe.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    Child server(*xvfb, {"-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "320x200x24", "-nolisten", "tcp"},
                 log);
    // The parent must drop its write end, or the read below would never see end of file if Xvfb
    // exits early.
    close(pipeFds[1]);
    ASSERT_TRUE(server.started());
    std::string display;
    // Reads byte by byte up to the newline, waiting at most 10 seconds for each. A timeout or end
    // of file leaves the newline out, which the assertion below reports. "99\n" becomes DISPLAY
    // ":99".
    for (char c; display.find('\n') == std::string::npos;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 10'000) <= 0 || read(pipeFds[0], &c, 1) != 1) break;
        display += c;
    }
    close(pipeFds[0]);
    ASSERT_NE(display.find('\n'), std::string::npos) << "Xvfb did not start; see " << log;
    display.pop_back();
    // Has to be set before trayer is spawned and before Qt starts in this process, since both find
    // the X server through it.
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    fs::permissions(work.path(), fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", work.path().c_str(), 1);

    Child host(*trayer,
               {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32", "--transparent",
                "false", "--tint", "0x000000", "--SetDockType", "false"},
               log);
    ASSERT_TRUE(host.started());

    // A logo that is easy to find on the screenshot.
    QImage logo(32, 32, QImage::Format_RGB32);
    logo.fill(QColor(255, 0, 0));
    ASSERT_TRUE(logo.save(QString::fromStdString((work.path() / "logo.png").string())));

    int argc = 1;
    char name[] = "corvane";
    char* argv[] = {name, nullptr};
    auto shell = desktop::initSystemTray(
        argc, argv,
        [](const std::string&, std::stop_token) -> framework::Result<long> { return framework::Fail("down"); }, 1,
        work.path());
    // Owned by shell and not to be used after the reset at the end.
    QSystemTrayIconWithCustomSlot* tray = shell->tray.get();

    ASSERT_TRUE(ProcessEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "trayer did not take the tray selection; see " << log;
    // The tray host embeds the icon: it gets a real place on the screen.
    ASSERT_TRUE(ProcessEventsUntil([&] { return tray->geometry().width() > 0; }))
        << "the icon was not embedded in the tray";
    EXPECT_TRUE(tray->isVisible());

    // Until the icon has settled and is painted its place shows the panel:
    // look again until the logo's red fills the icon's place.
    QImage screen;
    QRect place;
    int red = 0;
    // The result is ignored on purpose: after a timeout the last screenshot is still saved, and
    // the check on red below then fails with its path.
    ProcessEventsUntil([&] {
        place = tray->geometry();
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        red = 0;
        // QRect's bottom and right are the last pixels inside, hence <=. A 32x32 place has 1024
        // pixels, so more than 512 must be red.
        for (int y = place.top(); y <= place.bottom(); ++y) {
            for (int x = place.left(); x <= place.right(); ++x) {
                QColor c = screen.pixelColor(x, y);
                red += c.red() > 200 && c.green() < 60 && c.blue() < 60;
            }
        }
        return red > place.width() * place.height() / 2;
    });
    const fs::path shot = artifacts / "real-tray-xvfb.png";
    ASSERT_TRUE(screen.save(QString::fromStdString(shot.string()))) << shot;
    EXPECT_GT(red, place.width() * place.height() / 2)
        << "the logo is not drawn at " << place.x() << "," << place.y() << " " << place.width() << "x" << place.height()
        << "; see " << shot;
    std::cout << "screenshot: " << shot << "\n";

    // Takes the tray down while the panel and the X server are still running.
    shell.reset();
}

}  // namespace
