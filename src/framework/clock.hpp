#pragma once
// The clock seam. Code that needs "now" (token expiry, the task queue, the
// scheduler, automatic time columns) or that waits for a span of time (the
// pause of a background loop, the bound on a wait for another thread's work)
// asks a Clock instead of the system, so tests can pin and move time and
// see who waits, instead of sleeping and hoping.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace framework {

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Duration = std::chrono::system_clock::duration;
    // One step of a wait: waits at most `limit` of real time for the awaited
    // thing (a future, a condition) and tells whether it came.
    using WaitStep = std::function<bool(Duration limit)>;

    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    // Whole Unix seconds of Now().
    int64_t NowUnix() const;

    // Waits until `step` reports that the awaited thing came (true) or `span`
    // has passed on this clock (false). The system clock hands the whole span
    // to one step; a fake clock takes short steps until its own time has been
    // moved past the span.
    virtual bool WaitFor(Duration span, const WaitStep& step) const = 0;
    // Sleeps for `span` on this clock; false when `stop` was requested first.
    bool SleepFor(Duration span, std::stop_token stop = {}) const;
};

class SystemClock final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::system_clock::now(); }
    bool WaitFor(Duration span, const WaitStep& step) const override;
};

// A clock that stands still until it is set or advanced; safe to use from
// several threads. A wait on it ends only when the test moves the time past
// the wait's span (or the awaited thing comes), and the test can see how many
// threads wait and for how long each wait began.
class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t unixSeconds = 0) { SetUnix(unixSeconds); }
    TimePoint Now() const override;
    bool WaitFor(Duration span, const WaitStep& step) const override;
    void Set(TimePoint when);
    void SetUnix(int64_t unixSeconds);
    void Advance(Duration by);

    // Threads now in a wait on this clock that did not end at once (the
    // awaited thing had not come): they go on only when it comes or the test
    // moves the time.
    std::size_t Sleepers() const;
    // The span of every wait begun on this clock, in the order they began.
    std::vector<Duration> Waits() const;

private:
    mutable std::mutex mutex_;
    TimePoint now_;
    mutable std::size_t sleepers_ = 0;
    mutable std::vector<Duration> waits_;
};

// RFC 3339 text in UTC to the second ("2006-01-02T15:04:05Z"); SQLite's date
// functions read it.
std::string FormatRfc3339Utc(Clock::TimePoint when);

}  // namespace framework
