/*
 * Measures and waits for time on either the system clock or one moved by hand. Both kinds of wait
 * run through WaitFor, which calls the caller's step: the system clock calls it once with the
 * whole span, the fake one repeatedly until its own time reaches the end.
 */
#include "framework/clock.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

namespace framework {

int64_t Clock::NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

bool Clock::SleepFor(Duration span, std::stop_token stop) const {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const bool stopped = WaitFor(span, [&](Duration limit) {
        // The predicate is always false and nothing notifies wake, so only a stop request or the
        // limit ends this wait.
        wake.wait_for(lock, stop, limit, [] { return false; });
        return stop.stop_requested();
    });
    return !stopped;
}

// A negative span becomes zero, so the step still looks once.
bool SystemClock::WaitFor(Duration span, const WaitStep& step) const { return step(std::max(span, Duration::zero())); }

bool FakeClock::WaitFor(Duration span, const WaitStep& step) const {
    TimePoint end;
    {
        std::lock_guard lock(mutex_);
        // The end is fixed at the start: at time 100 a span of 5 ends once Now() reaches 105, by
        // one move or several.
        end = now_ + span;
        waits_.push_back(span);
    }
    // Steps run with mutex_ released, so other threads can read or move the clock meanwhile.
    if (step(Duration::zero())) return true;
    // Only a wait that did not end at once counts as sleeping. Real time does
    // not count here: the wait looks again every millisecond whether the
    // awaited thing came or the test moved the time far enough.
    {
        std::lock_guard lock(mutex_);
        ++sleepers_;
    }
    bool came = false;
    while (Now() < end) {
        if (step(std::chrono::milliseconds(1))) {
            came = true;
            break;
        }
    }
    std::lock_guard lock(mutex_);
    --sleepers_;
    return came;
}

std::size_t FakeClock::Sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

std::vector<Clock::Duration> FakeClock::Waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

Clock::TimePoint FakeClock::Now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeClock::Set(TimePoint when) {
    std::lock_guard lock(mutex_);
    now_ = when;
}

void FakeClock::SetUnix(int64_t unixSeconds) { Set(TimePoint(std::chrono::seconds(unixSeconds))); }

void FakeClock::Advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

std::string FormatRfc3339Utc(Clock::TimePoint when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace framework
