#pragma once
// The clock seam. Code that needs "now" (token expiry, the task queue, the
// scheduler, automatic time columns) asks a Clock instead of the system, so
// tests can pin and move time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace framework {

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    // Whole Unix seconds of Now().
    int64_t NowUnix() const;
};

class SystemClock final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until it is set or advanced; safe to use from
// several threads.
class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t unixSeconds = 0) { SetUnix(unixSeconds); }
    TimePoint Now() const override;
    void Set(TimePoint when);
    void SetUnix(int64_t unixSeconds);
    void Advance(std::chrono::system_clock::duration by);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
};

// The process-wide clock used by code that is not handed one. Readers get a
// reference-counted copy, so a clock replaced meanwhile stays alive for them.
std::shared_ptr<const Clock> CurrentClock();
// Installs a clock; nullptr restores the system clock.
void SetClock(std::shared_ptr<const Clock> clock);
// Unix seconds of the process-wide clock.
int64_t NowUnix();
// RFC 3339 text in UTC to the second ("2006-01-02T15:04:05Z"); SQLite's date
// functions read it.
std::string FormatRfc3339Utc(Clock::TimePoint when);

// Installs a clock for the lifetime of the object (tests), then restores the
// one that was current before.
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<const Clock> clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<const Clock> previous_;
};

}  // namespace framework
