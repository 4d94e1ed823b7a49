#include "framework/log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace logs {
namespace {

struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Sink>> sinks;
    bool console = true;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::string_view LevelTag(Level level) {
    switch (level) {
    case Level::Debug: return "[D]";
    case Level::Info: return "[I]";
    case Level::Warning: return "[W]";
    case Level::Error: return "[E]";
    }
    return "[?]";
}

void AddSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(state().mutex);
    state().sinks.push_back(std::move(sink));
}

void RemoveSink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(state().mutex);
    auto& v = state().sinks;
    v.erase(std::remove(v.begin(), v.end(), sink), v.end());
}

void SetConsole(bool on) {
    std::lock_guard lock(state().mutex);
    state().console = on;
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point when, const std::string& message) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = stamp;
    line += ' ';
    line += LevelTag(level);
    line += ' ';
    line += message;
    return line;
}

void Write(Level level, const std::string& message) {
    auto now = std::chrono::system_clock::now();
    std::string line = FormatLine(level, now, message);
    std::lock_guard lock(state().mutex);
    if (state().console) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    for (auto& sink : state().sinks) sink->Write(level, now, line);
}

}  // namespace logs
