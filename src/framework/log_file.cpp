/*
 * Keeps the application log in one append-only file and bounds the disk space it takes. For each
 * record Write compares the local day and the size with those of the current file, rotates first
 * if needed, and then appends. A rotation renames the file after the day its records belong to,
 * opens a new one and deletes rotated files that are too old or too many. The order of rotated
 * files is read back from their names in the folder, so it survives a restart. The private methods
 * ending in Locked expect mutex_ to be held, and a failed open is tried again at the next record.
 */
#include "framework/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <tuple>
#include <vector>

namespace framework {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kRotatedMode = 0400;

// The result is the local calendar date held as a day count, not a UTC instant, so subtracting two
// of them gives calendar days. The additions undo the offsets of std::tm, whose years start at
// 1900 and whose months start at 0.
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
    // The whole text must be used up: "12a" stops at the letter and is refused.
    return ec == std::errc() && end == text.data() + text.size();
}

// A rotated file's place in the order of rotations: the day its records
// began and its sequence number (0 without one).
struct RotatedName {
    std::chrono::sys_days day;
    int seq = 0;
};

// The name part "YYYY-MM-DD" or "YYYY-MM-DD.NNN" of a rotated file.
std::optional<RotatedName> ParseRotated(std::string_view middle) {
    // Checking the length first makes the fixed positions below valid: 10 characters for a date,
    // 14 for a date with ".NNN". "2026-12-16.003" gives that day and sequence 3.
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
    // Refuses dates that are not in the calendar, such as 2026-02-30.
    if (!ymd.ok()) return std::nullopt;
    return RotatedName{std::chrono::sys_days(ymd), seq};
}

bool Taken(const std::filesystem::path& path) {
    std::error_code ec;
    // The link itself is examined, so a dangling symbolic link counts as taken. So does a path
    // whose status cannot be read, because only a definite "not found" means free.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

struct RotatedFile {
    RotatedName name;
    std::filesystem::directory_entry entry;
};

// The entries of the log's folder named as rotated files of `file`.
std::vector<RotatedFile> ListRotated(const std::filesystem::path& file) {
    const std::string prefix = file.stem().string() + ".";
    const std::string ext = file.extension().string();
    std::vector<RotatedFile> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // The length test keeps prefix and extension from overlapping. For "crv.log" they are
        // "crv." and ".log", 8 characters together, so the current file with its 7 is not listed.
        if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) {
            continue;
        }
        if (auto parsed =
                ParseRotated(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size())))
            found.push_back({*parsed, entry});
    }
    return found;
}

}  // namespace

FileLogSink::FileLogSink(std::filesystem::path file, Clock clock, Bounds bounds)
    : file_(std::move(file)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      bounds_(bounds) {
    // Nothing else can reach the object yet; the lock keeps the rule that OpenLocked runs with
    // mutex_ held.
    std::lock_guard lock(mutex_);
    OpenLocked(LocalDay(clock_()));
}

FileLogSink::~FileLogSink() {
    if (fd_ >= 0) ::close(fd_);
}

void FileLogSink::OpenLocked(std::chrono::sys_days today) {
    // O_APPEND puts each write at the end of the file, and O_CLOEXEC keeps the descriptor from
    // programs started by exec.
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd_ < 0) return;
    ::fchmod(fd_, kFileMode);  // the bits exactly, whatever the umask
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    // Counting what the file already holds makes the size bound apply across restarts. When a file
    // last written on the 15th is opened on the 16th, the first record rotates it under the date
    // of the 15th.
    size_ = known ? static_cast<std::uintmax_t>(st.st_size) : 0;
    // A file left with records of an earlier day belongs to the day of its
    // last record.
    opened_ = (known && st.st_size > 0) ? LocalDay(st.st_mtime) : today;
}

std::optional<std::filesystem::path> FileLogSink::FreeNameLocked(std::chrono::sys_days day) const {
    // The number after the highest of the day: numbers are never taken again
    // once their files are gone, so that name order stays the order of
    // rotation (the oldest go first when the bound is reached).
    int highest = -1;
    for (const auto& rotated : ListRotated(file_))
        if (rotated.name.day == day) highest = std::max(highest, rotated.name.seq);
    const std::string stem = file_.stem().string() + "." + DateText(day);
    const std::string ext = file_.extension().string();
    const std::filesystem::path dir = file_.parent_path();
    // A name without a number counts as sequence 0. The first rotation of a day therefore gets the
    // plain date and the second ".001"; if only ".004" is left, the next is ".005".
    if (highest < 0) return dir / (stem + ext);
    if (highest >= 999) return std::nullopt;
    char number[16];
    std::snprintf(number, sizeof number, ".%03d", highest + 1);
    const std::filesystem::path candidate = dir / (stem + number + ext);
    // rename replaces an existing target, so a name that is in use after all is given up instead.
    if (Taken(candidate)) return std::nullopt;
    return candidate;
}

void FileLogSink::RotateLocked(std::chrono::sys_days today) {
    // Named after opened_ rather than today, since the records in the file belong to that earlier
    // day.
    const auto target = FreeNameLocked(opened_);
    if (target) {
        ::close(fd_);
        fd_ = -1;
        // If the rename fails, the file keeps its name and OpenLocked continues it with its
        // present size. opened_ still becomes today afterwards, so the change of day does not set
        // off another attempt at each record.
        if (::rename(file_.c_str(), target->c_str()) == 0) ::chmod(target->c_str(), kRotatedMode);
        OpenLocked(today);
    }
    // Without a free name the records stay in the current file.
    opened_ = today;
    // Runs after the rename so that the file just rotated counts towards the total.
    RemoveOldLocked(today);
}

void FileLogSink::RemoveOldLocked(std::chrono::sys_days today) {
    std::vector<std::pair<RotatedFile, std::uintmax_t>> kept;
    std::uintmax_t total = 0;
    for (auto& rotated : ListRotated(file_)) {
        std::error_code ec;
        if (!rotated.entry.is_regular_file(ec)) continue;
        // A file exactly kMaxDays old stays: on the 16th the one of the 9th is kept and the one of
        // the 8th is removed.
        if ((today - rotated.name.day).count() > kMaxDays) {
            std::filesystem::remove(rotated.entry.path(), ec);
            continue;
        }
        const auto size = rotated.entry.file_size(ec);
        // A file whose size cannot be read is left out of the total and of the removal by size.
        if (ec) continue;
        total += size;
        kept.emplace_back(std::move(rotated), size);
    }
    // The oldest rotation first: by day, then by sequence number.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.name.day, a.first.name.seq) < std::tie(b.first.name.day, b.first.name.seq);
    });
    for (const auto& [rotated, size] : kept) {
        if (total <= bounds_.rotatedBytes) break;
        std::error_code ec;
        // Only a successful removal lowers the total. With a bound of 40 MiB and five files of 10
        // MiB, the oldest goes and the loop ends; if it cannot be removed, the next oldest is
        // tried.
        if (std::filesystem::remove(rotated.entry.path(), ec)) total -= size;
    }
}

// The level and time passed in are not used; the day comes from clock_, the same source the
// constructor used for opened_.
void FileLogSink::Write(logs::Level, std::chrono::system_clock::time_point, const std::string& line) {
    std::lock_guard lock(mutex_);
    const auto today = LocalDay(clock_());
    if (fd_ < 0) OpenLocked(today);
    if (fd_ < 0) return;
    std::string record = line;
    record += '\n';
    // A record larger than the bound itself never makes an empty file rotate.
    if (today != opened_ || (size_ > 0 && size_ + record.size() > bounds_.fileBytes)) RotateLocked(today);
    // Checked again because the rotation may have failed or found no free name. A record that is
    // larger than the bound by itself is dropped here as well, even for an empty file.
    if (fd_ < 0 || size_ + record.size() > bounds_.fileBytes) return;
    const char* data = record.data();
    std::size_t left = record.size();
    while (left > 0) {
        // write may take only part of the data, so the loop goes on from where it stopped. An
        // interrupted call is repeated, and another error ends the record.
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        // Added per successful write, so size_ matches what reached the file even if a later part
        // fails.
        size_ += static_cast<std::uintmax_t>(written);
    }
}

std::shared_ptr<FileLogSink> AddFileLog(const std::filesystem::path& dataDir) {
    const std::filesystem::path dir = dataDir / "log";
    std::error_code ec;
    // Must come before the sink is made, because its constructor opens the file and open does not
    // create folders. The error is ignored: the sink then starts without a descriptor and tries
    // again at each record.
    std::filesystem::create_directories(dir, ec);
    auto sink = std::make_shared<FileLogSink>(dir / "crv.log");
    logs::AddSink(sink);
    return sink;
}

}  // namespace framework
