#include "framework/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace framework {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kRotatedMode = 0400;

std::chrono::sys_days LocalDay(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::chrono::sys_days(std::chrono::year(tm.tm_year + 1900) /
                                 std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                                 std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
}

std::chrono::sys_days LocalDay(std::chrono::system_clock::time_point when) {
    return LocalDay(std::chrono::system_clock::to_time_t(when));
}

std::string DateText(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return text;
}

bool ParseNumber(std::string_view text, int& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The date of a rotated file's name part "YYYY-MM-DD" or "YYYY-MM-DD.NNN".
std::optional<std::chrono::sys_days> RotatedDate(std::string_view middle) {
    if (middle.size() != 10 && middle.size() != 14) return std::nullopt;
    if (middle[4] != '-' || middle[7] != '-') return std::nullopt;
    int y = 0, m = 0, d = 0, seq = 0;
    if (!ParseNumber(middle.substr(0, 4), y) || !ParseNumber(middle.substr(5, 2), m) ||
        !ParseNumber(middle.substr(8, 2), d)) {
        return std::nullopt;
    }
    if (middle.size() == 14 && (middle[10] != '.' || !ParseNumber(middle.substr(11, 3), seq))) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd(std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                          std::chrono::day(static_cast<unsigned>(d)));
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
}

bool Taken(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

FileLogSink::FileLogSink(std::filesystem::path file, Clock clock)
    : file_(std::move(file)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    std::lock_guard lock(mutex_);
    OpenLocked(LocalDay(clock_()));
}

FileLogSink::~FileLogSink() {
    if (fd_ >= 0) ::close(fd_);
}

void FileLogSink::OpenLocked(std::chrono::sys_days today) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd_ < 0) return;
    ::fchmod(fd_, kFileMode);  // the bits exactly, whatever the umask
    struct stat st {};
    // A file left with records of an earlier day belongs to the day of its
    // last record.
    opened_ = (::fstat(fd_, &st) == 0 && st.st_size > 0) ? LocalDay(st.st_mtime) : today;
}

std::optional<std::filesystem::path> FileLogSink::FreeNameLocked(std::chrono::sys_days day) const {
    const std::string stem = file_.stem().string() + "." + DateText(day);
    const std::string ext = file_.extension().string();
    const std::filesystem::path dir = file_.parent_path();
    if (!Taken(dir / (stem + ext))) return dir / (stem + ext);
    for (int seq = 1; seq <= 999; ++seq) {
        char number[8];
        std::snprintf(number, sizeof number, ".%03d", seq);
        const std::filesystem::path candidate = dir / (stem + number + ext);
        if (!Taken(candidate)) return candidate;
    }
    return std::nullopt;
}

void FileLogSink::RotateLocked(std::chrono::sys_days today) {
    const auto target = FreeNameLocked(opened_);
    if (target) {
        ::close(fd_);
        fd_ = -1;
        if (::rename(file_.c_str(), target->c_str()) == 0) ::chmod(target->c_str(), kRotatedMode);
        OpenLocked(today);
    }
    // Without a free name the records stay in the current file.
    opened_ = today;
    RemoveOldLocked(today);
}

void FileLogSink::RemoveOldLocked(std::chrono::sys_days today) {
    const std::string prefix = file_.stem().string() + ".";
    const std::string ext = file_.extension().string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) {
            continue;
        }
        const auto date =
            RotatedDate(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size()));
        if (!date || (today - *date).count() <= kMaxDays) continue;
        std::error_code removeError;
        if (!entry.is_directory(removeError)) std::filesystem::remove(entry.path(), removeError);
    }
}

void FileLogSink::Write(logs::Level, std::chrono::system_clock::time_point, const std::string& line) {
    std::lock_guard lock(mutex_);
    const auto today = LocalDay(clock_());
    if (fd_ < 0) OpenLocked(today);
    if (fd_ < 0) return;
    if (today != opened_) RotateLocked(today);
    if (fd_ < 0) return;
    std::string record = line;
    record += '\n';
    const char* data = record.data();
    std::size_t left = record.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::shared_ptr<FileLogSink> AddFileLog(const std::filesystem::path& dataDir) {
    const std::filesystem::path dir = dataDir / "log";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto sink = std::make_shared<FileLogSink>(dir / "crv.log");
    logs::AddSink(sink);
    return sink;
}

}  // namespace framework
