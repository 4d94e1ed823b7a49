/*
 * Turns log records into lines and passes them to standard output and the added sinks, and limits
 * how often repeated records are written. An ordinary record first flushes the counts that are due
 * and then goes out through WriteNow, which the counted records use directly. Two locks are
 * involved: one guards the sinks and the console switch, the other the kinds of a CountedRecords.
 * The second is released before anything is written, so slow output does not hold up the counting.
 */
#include "framework/log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace logs {
namespace {

struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Sink>> sinks;
    bool console = true;
};

// Built on first use, so records written while other statics are being constructed find it ready.
State& state() {
    static State s;
    return s;
}

// The kind that stands for every kind beyond kMaxCountedKinds.
constexpr std::string_view kMoreKinds = "more counted records";

void WriteNow(Level level, const std::string& message) {
    auto now = std::chrono::system_clock::now();
    std::string line = FormatLine(level, now, message);
    std::lock_guard lock(state().mutex);
    if (state().console) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // The mutex is held while the sinks run and is not recursive, so a sink's Write must not log,
    // add or remove sinks.
    for (auto& sink : state().sinks) sink->Write(level, now, line);
}

std::string Clipped(std::string text) {
    if (text.size() <= kCountedDetailBytes) return text;
    // Cuts by bytes, so a multi-byte character at the limit may be split; with the mark the result
    // has at most 516 bytes.
    text.resize(kCountedDetailBytes);
    text += "... ";
    return text;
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

// WriteNow holds the same mutex during its calls, so once this returns the log is no longer inside
// the removed sink.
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
    Counted().WriteDue();
    WriteNow(level, message);
}

CountedRecords::CountedRecords(std::shared_ptr<const framework::Clock> clock, std::chrono::seconds interval)
    : clock_(clock ? std::move(clock) : std::make_shared<framework::SystemClock>()), interval_(interval) {}

// Needs mutex_ held. With 3 occurrences counted and 61.9 s gone, the record ends in "(3 more in 61
// s) "; a clock that went back gives 0 s.
std::string CountedRecords::TakeCountLocked(Kind& kind, framework::Clock::TimePoint now) {
    kind.open = false;
    if (kind.counted == 0) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - kind.opened).count();
    std::string record = kind.text + " (" + std::to_string(kind.counted) + " more in " +
                         std::to_string(std::max<int64_t>(seconds, 0)) + " s) ";
    kind.counted = 0;
    --withCounts_;
    return record;
}

void CountedRecords::Note(Level level, std::string_view text, const std::function<std::string()>& details) {
    std::string count;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_->Now();
        auto it = kinds_.find({level, std::string(text)});
        if (it == kinds_.end()) {
            if (kinds_.size() >= kMaxCountedKinds) {
                // Each level has its own overflow kind, so the map can grow past kMaxCountedKinds
                // by one entry per level.
                text = kMoreKinds;
                it = kinds_.find({level, std::string(text)});
            }
            if (it == kinds_.end())
                it = kinds_.emplace(std::pair{level, std::string(text)}, Kind{level, std::string(text)}).first;
        }
        Kind& kind = it->second;
        // A clock that went back ends the interval as well.
        if (kind.open && now >= kind.opened && now - kind.opened < interval_) {
            // Only the step from 0 to 1 raises withCounts_, matching the single decrement in
            // TakeCountLocked.
            if (kind.counted++ == 0) ++withCounts_;
            return;
        }
        // With a 60 s interval opened at 0 s, occurrences at 10 s and 59 s are counted; one at 60
        // s takes the count of 2 and opens the next interval.
        count = TakeCountLocked(kind, now);
        kind.open = true;
        kind.opened = now;
    }
    if (!count.empty()) WriteNow(level, count);
    std::string record = Join(std::string(text));
    // Occurrences that share the overflow kind are written without details, so details() is not
    // called for them.
    if (text != kMoreKinds) record += Clipped(details());
    WriteNow(level, record);
}

void CountedRecords::WriteDue(bool all) {
    // A count added by another thread at this moment may be missed; it stays in its kind for a
    // later call.
    if (withCounts_.load() == 0) return;
    std::vector<std::pair<Level, std::string>> due;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_->Now();
        for (auto& [key, kind] : kinds_) {
            if (kind.counted == 0) continue;
            if (!all && now >= kind.opened && now - kind.opened < interval_) continue;
            due.emplace_back(kind.level, TakeCountLocked(kind, now));
        }
    }
    for (const auto& [level, record] : due) WriteNow(level, record);
}

void CountedRecords::ForgetForTest() {
    std::lock_guard lock(mutex_);
    kinds_.clear();
    // Has to be reset with the map, or WriteDue would keep taking the lock for counts that are
    // gone.
    withCounts_ = 0;
}

CountedRecords& Counted() {
    // Never destroyed: records may be written while other statics go away.
    static auto* counted = new CountedRecords();
    return *counted;
}

}  // namespace logs
