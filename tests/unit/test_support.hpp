#pragma once
// Shared fixtures of the unit tests.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/clock.hpp"
#include "framework/log.hpp"

namespace testing_support {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points HOME at a temporary folder for the lifetime of the object.
class TempHome {
public:
    TempHome() {
        if (const char* h = std::getenv("HOME")) old_ = h;
        setenv("HOME", dir_.path().c_str(), 1);
    }
    ~TempHome() { setenv("HOME", old_.c_str(), 1); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string old_;
};

// Registers the "default" database as the file crv_db.sqlite in `dir` with
// the clock of its stamped rows (null: the system clock) and creates the
// tables of every registered model. Tear-down unregisters it.
::testing::AssertionResult OpenTempDatabase(const std::filesystem::path& dir,
                                            std::shared_ptr<const framework::Clock> clock = nullptr);

// A TCP socket bound to 127.0.0.1 on a free port the system picks, listening
// with `backlog` when that is above 0. Returns the descriptor and sets `port`.
int BindLoopback(int& port, int backlog);
// A TCP port on 127.0.0.1 that nobody listens on (a connection is refused).
int ClosedPort();

// What a finished child process gave.
struct CommandResult {
    int exit_code = -1;  // -1: could not be started or did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the arguments, `input` on its standard input and
// `env` ("NAME=value") added to the environment; waits for it to end.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::vector<std::string>& env = {});

// A stand-in peer from tests/support: a program that prints "READY <port>" on
// its first line of standard output once it listens. Stopped with SIGTERM on
// destruction.
class StandinProcess {
public:
    explicit StandinProcess(const std::vector<std::string>& argv);
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;
    bool Ready() const { return port_ > 0; }
    int Port() const { return port_; }

private:
    int pid_ = -1;
    int port_ = -1;
};

// True in a CI run (CI=1; any value but "", "0" and "false"), where a missing
// peer or package fails a test instead of skipping it.
bool InCi();

// Polls `pred` until it holds (true) or `limit` has passed (false). The one
// way tests wait for something another thread does: the limit only guards
// against a hang (a condition that holds returns at once), so it is generous.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds every thread that reaches Pass until Open; counts the arrivals, so a
// test knows a thread is inside a step without timing it.
class Gate {
public:
    void Pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True once n threads arrived (false after a generous guard against a hang).
    bool WaitArrived(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= n; });
    }
    int Arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// A wall-clock time in the test machine's local zone.
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour = 0, int minute = 0,
                                                       int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Collects log lines while it is alive.
class LogCapture {
public:
    // Every counted kind starts closed: the first occurrence of each after
    // the capture began is written.
    LogCapture() : sink_(std::make_shared<Collector>()) {
        logs::Counted().ForgetForTest();
        logs::AddSink(sink_);
    }
    ~LogCapture() { logs::RemoveSink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> Lines() {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

private:
    struct Collector : logs::Sink {
        void Write(logs::Level, std::chrono::system_clock::time_point, const std::string& line) override {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Collector> sink_;
};

}  // namespace testing_support

// Leaves the current test (body or SetUp) when a peer or package it needs is
// missing: a skip on a developer's machine, a failure under CI=1. Every test
// that depends on a peer checks it through this:
//     CORVANE_REQUIRE_PEER(xvfb.has_value(), "Xvfb (Debian package xvfb)");
#define CORVANE_REQUIRE_PEER(available, what)                                          \
    do {                                                                               \
        if (!(available)) {                                                            \
            if (::testing_support::InCi()) FAIL() << "missing under CI=1: " << (what); \
            GTEST_SKIP() << "missing: " << (what);                                     \
        }                                                                              \
    } while (0)
