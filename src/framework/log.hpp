#pragma once
// Levelled application log. A record is one line:
//   "YYYY/MM/DD HH:MM:SS [I] part part "
// (local time, level tag, every part in its default text form followed by a
// blank). Records go to the console and to every added sink. Never pass a
// password, passphrase, token or secret as a part.
//
// A record that someone who proves nothing can cause as often as they like
// (a refused request, a failed sign-in, a provider that does not answer a
// route that needs no sign-in) goes through the counted records below
// (CountedError, ...), never one line per occurrence: another local user
// must not be able to fill the disk.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/clock.hpp"
#include "framework/error.hpp"

namespace logs {

enum class Level { Debug, Info, Warning, Error };

// Tag written for a level: "[D]", "[I]", "[W]", "[E]".
std::string_view LevelTag(Level level);

// An output of the log. Write receives the finished line without a line feed.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(Level level, std::chrono::system_clock::time_point when, const std::string& line) = 0;
};

void AddSink(std::shared_ptr<Sink> sink);
void RemoveSink(const std::shared_ptr<Sink>& sink);
// The console output (standard output) is on unless switched off.
void SetConsole(bool on);

// Formats a record's line for the given time (exposed for tests and sinks).
std::string FormatLine(Level level, std::chrono::system_clock::time_point when, const std::string& message);
void Write(Level level, const std::string& message);

// Default text form of one part of a record.
inline std::string Text(const std::string& s) { return s; }
inline std::string Text(std::string_view s) { return std::string(s); }
inline std::string Text(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string Text(bool b) { return b ? "true" : "false"; }
inline std::string Text(char c) { return std::string(1, c); }
inline std::string Text(const framework::Error& e) { return e.text; }
inline std::string Text(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string Text(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
template <class T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>) std::string Text(T v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

template <class... Parts>
std::string Join(const Parts&... parts) {
    std::string out;
    ((out += Text(parts), out += ' '), ...);
    return out;
}

template <class... Parts>
void Debug(const Parts&... parts) {
    Write(Level::Debug, Join(parts...));
}
template <class... Parts>
void Info(const Parts&... parts) {
    Write(Level::Info, Join(parts...));
}
template <class... Parts>
void Warning(const Parts&... parts) {
    Write(Level::Warning, Join(parts...));
}
template <class... Parts>
void Error(const Parts&... parts) {
    Write(Level::Error, Join(parts...));
}

// ---- Counted records ---------------------------------------------------------

// How often a kind of counted record is written at most (twice: its first
// occurrence and the count of the others).
inline constexpr std::chrono::seconds kCountInterval{60};
// The details of a written occurrence are clipped to this many bytes (they
// may carry what a request sent, such as its path).
inline constexpr std::size_t kCountedDetailBytes = 512;
// Kinds told apart at most; further kinds are counted as one.
inline constexpr std::size_t kMaxCountedKinds = 256;

// Records counted per kind (a level and a fixed text of the code, never one
// taken from a request). The first occurrence of a kind is written as it
// comes, "<kind> <details>", and opens the kind's interval; further
// occurrences within the interval are only counted. Once the interval has
// ended, their number is written as one record "<kind> (<n> more in <s> s)",
// where s is the time since the interval opened: before the next record of
// the log, whatever its kind (for the program's own counted records), before
// the kind's next occurrence, or at WriteDue(true) (the program's stop). The
// next occurrence after that opens a new interval. So a kind costs at most
// two records an interval, however often it occurs. Safe for concurrent use.
class CountedRecords {
public:
    // Intervals are read on `clock` (null: the system clock).
    explicit CountedRecords(std::shared_ptr<const framework::Clock> clock = nullptr,
                            std::chrono::seconds interval = kCountInterval);
    CountedRecords(const CountedRecords&) = delete;
    CountedRecords& operator=(const CountedRecords&) = delete;

    // One occurrence of `kind`; the details are formatted only when it is
    // written.
    template <class... Details>
    void Write(Level level, std::string_view kind, const Details&... details) {
        Note(level, kind, [&] { return Join(details...); });
    }
    // Writes the count of every kind whose interval has ended and that
    // counted occurrences; with `all`, of every kind that counted any.
    void WriteDue(bool all = false);
    // Drops every count and closes every interval, so that the next
    // occurrence of each kind is written (a test that reads the log).
    void ForgetForTest();

private:
    struct Kind {
        Level level = Level::Info;
        std::string text;
        framework::Clock::TimePoint opened{};
        bool open = false;
        uint64_t counted = 0;
    };
    void Note(Level level, std::string_view kind, const std::function<std::string()>& details);
    // The count record of a kind, which is then closed; empty when it
    // counted nothing.
    std::string TakeCountLocked(Kind& kind, framework::Clock::TimePoint now);

    std::shared_ptr<const framework::Clock> clock_;
    const std::chrono::seconds interval_;
    std::mutex mutex_;
    std::map<std::pair<Level, std::string>, Kind> kinds_;
    // Kinds whose count is above 0; read without the lock, so that a record
    // of the log costs no lock while nothing is counted.
    std::atomic<std::size_t> withCounts_{0};
};

// The program's counted records (system clock, kCountInterval). Their due
// counts are written before every record of the log.
CountedRecords& Counted();

template <class... Details>
void CountedInfo(std::string_view kind, const Details&... details) {
    Counted().Write(Level::Info, kind, details...);
}
template <class... Details>
void CountedWarning(std::string_view kind, const Details&... details) {
    Counted().Write(Level::Warning, kind, details...);
}
template <class... Details>
void CountedError(std::string_view kind, const Details&... details) {
    Counted().Write(Level::Error, kind, details...);
}

}  // namespace logs
