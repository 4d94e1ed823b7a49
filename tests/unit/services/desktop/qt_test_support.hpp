#pragma once
// A QApplication for one test on the offscreen platform. Each test runs in a
// process of its own under ctest; within one process the applications are
// made and destroyed one after the other.
#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "test_support.hpp"

namespace testing_support {

// Points Qt at the offscreen platform and a private runtime folder; make it
// before the QApplication.
class OffscreenEnv {
public:
    OffscreenEnv() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }

private:
    TempDir runtime_;
};

class OffscreenApp {
public:
    OffscreenApp() : app_(std::make_unique<QApplication>(argc_, argv_)) {}
    QApplication& app() { return *app_; }

private:
    OffscreenEnv env_;
    int argc_ = 1;
    char name_[16] = "unit_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Runs the calling thread's event loop until `done` holds (true) or WaitFor's
// guard has passed (false).
template <class Done>
bool ProcessEventsUntil(Done done) {
    return WaitFor([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    });
}

}  // namespace testing_support
