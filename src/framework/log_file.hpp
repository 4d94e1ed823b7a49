#pragma once
// The log file output. Records are appended to one file (e.g. "crv.log"), one
// line each. Rotation is daily: at the first record of a new local day the file
// is renamed to "<stem>.<YYYY-MM-DD><ext>" with the date of the day it was
// opened ("crv.2026-12-16.log"); when that date has rotated files already,
// the number after the highest of them, ".001" up to ".999", goes before the
// extension. The file is rotated the same way when a record would take it
// past its size bound (Bounds::fileBytes). After a rotation, rotated files
// whose date lies more than 7 days back are removed, and then the oldest (by
// date and number) until the rotated files together hold at most
// Bounds::rotatedBytes: the log never takes more than the two bounds
// together, whatever is logged. A record that would pass the file's bound
// when no rotation is possible (".999" is taken) is dropped. The log file gets the mode 0600,
// rotated files 0400: records name the user's accounts and messages, so
// nobody else may read them. A record that cannot be written is lost; the
// program goes on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/log.hpp"

namespace framework {

// Sizes in bytes. The program's: 10 MiB a file and 40 MiB for the rotated
// files, 50 MiB in all; a day of ordinary use writes far less.
struct LogFileBounds {
    std::uintmax_t fileBytes = 10u << 20;
    std::uintmax_t rotatedBytes = 40u << 20;
};

class FileLogSink : public logs::Sink {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr int kMaxDays = 7;

    using Bounds = LogFileBounds;

    // The clock decides the day of every record (the system clock unless one
    // is given). The file is created at once when it does not exist.
    explicit FileLogSink(std::filesystem::path file, Clock clock = {}, Bounds bounds = {});
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    void Write(logs::Level level, std::chrono::system_clock::time_point when, const std::string& line) override;

private:
    void OpenLocked(std::chrono::sys_days today);
    void RotateLocked(std::chrono::sys_days today);
    void RemoveOldLocked(std::chrono::sys_days today);
    std::optional<std::filesystem::path> FreeNameLocked(std::chrono::sys_days day) const;

    std::mutex mutex_;
    std::filesystem::path file_;
    Clock clock_;
    Bounds bounds_;
    int fd_ = -1;
    std::uintmax_t size_ = 0;         // of the current file
    std::chrono::sys_days opened_{};  // local date the current file was opened
};

// Creates the folder "log" in the data folder when missing and adds the file
// output "log/crv.log" to the application log; returns the sink so that it can
// be removed again. When the folder cannot be made, the output is still added
// and its records are lost.
std::shared_ptr<FileLogSink> AddFileLog(const std::filesystem::path& dataDir);

}  // namespace framework
