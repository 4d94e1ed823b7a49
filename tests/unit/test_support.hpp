#pragma once
// Shared fixtures of the unit tests.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Collects log lines while it is alive.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Collector>()) { logs::AddSink(sink_); }
    ~LogCapture() { logs::RemoveSink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> Lines() {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

private:
    struct Collector : logs::Sink {
        void Write(logs::Level, std::chrono::system_clock::time_point,
                   const std::string& line) override {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Collector> sink_;
};

}  // namespace testing_support
