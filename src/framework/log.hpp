#pragma once
// Levelled application log. A record is one line:
//   "YYYY/MM/DD HH:MM:SS [I] part part "
// (local time, level tag, every part in its default text form followed by a
// blank). Records go to the console and to every added sink. Never pass a
// password, passphrase, token or secret as a part.
#include <chrono>
#include <concepts>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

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

}  // namespace logs
