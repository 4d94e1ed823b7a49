#include "framework/cron.hpp"
#include "framework/ended_threads.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "framework/log.hpp"
#include "framework/text.hpp"

namespace framework::cron {

namespace {

struct Bounds {
    int min;
    int max;
    const char* const* names;  // names[i] is the value min + i; null when none
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSecond{0, 59, nullptr};
constexpr Bounds kMinute{0, 59, nullptr};
constexpr Bounds kHour{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonth{1, 12, kMonthNames};
// 7 is accepted for Sunday and folded onto 0 after parsing.
constexpr Bounds kDow{0, 7, kDayNames};

Result<int> Value(std::string_view text, const Bounds& b) {
    if (b.names && text.size() == 3) {
        std::string lower = AsciiLower(text);
        int count = b.names == kMonthNames ? 12 : 7;
        for (int i = 0; i < count; ++i)
            if (lower == b.names[i]) return b.min + i;
    }
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return Fail("cron: invalid value \"" + std::string(text) + "\"");
    if (v < b.min || v > b.max)
        return Fail("cron: value " + std::string(text) + " out of range [" + std::to_string(b.min) + ", " +
                    std::to_string(b.max) + "]");
    return v;
}

// The step of "/n": digits naming a number from 1 up, of any size. A step
// that spans the whole field names only the first value of its range, so
// every step past 60 counts as 60 (a mail check every 3000000000 minutes
// fires once an hour, like one every 60).
Result<int> Step(std::string_view digits, std::string_view item) {
    constexpr int kWholeField = 60;
    int step = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Fail("cron: invalid step \"" + std::string(item) + "\"");
        step = std::min(step * 10 + (c - '0'), kWholeField);
    }
    if (step < 1) return Fail("cron: invalid step \"" + std::string(item) + "\"");
    return step;
}

// One comma-separated item: "*", "?", "a", "a-b", each with an optional "/n".
Result<uint64_t> Item(std::string_view text, const Bounds& b, bool& any) {
    std::string_view range = text;
    int step = 1;
    bool stepped = false;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        range = text.substr(0, slash);
        auto parsed = Step(text.substr(slash + 1), text);
        if (!parsed) return Fail(parsed.error());
        step = *parsed;
        stepped = true;
    }
    int lo = 0;
    int hi = 0;
    if (range == "*" || range == "?") {
        lo = b.min;
        hi = b.max;
        if (!stepped) any = true;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
        auto a = Value(range.substr(0, dash), b);
        if (!a) return Fail(a.error());
        auto z = Value(range.substr(dash + 1), b);
        if (!z) return Fail(z.error());
        lo = *a;
        hi = *z;
        if (lo > hi) return Fail("cron: range \"" + std::string(text) + "\" runs backwards");
    } else {
        auto a = Value(range, b);
        if (!a) return Fail(a.error());
        lo = *a;
        hi = stepped ? b.max : *a;  // "a/n" runs from a to the end of the field
    }
    uint64_t bits = 0;
    for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
    return bits;
}

Result<uint64_t> FieldBits(std::string_view text, const Bounds& b, bool& any) {
    uint64_t bits = 0;
    for (std::string_view item : Split(text, ",")) {
        auto got = Item(item, b, any);
        if (!got) return Fail(got.error());
        bits |= *got;
    }
    return bits;
}

bool Has(uint64_t bits, int v) { return ((bits >> v) & 1) != 0; }

std::tm Local(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

Result<Schedule> Parse(std::string_view expression) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < expression.size()) {
        while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
        size_t start = i;
        while (i < expression.size() && !std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
        if (i > start) fields.push_back(expression.substr(start, i - start));
    }
    if (fields.size() != 6)
        return Fail("cron: expected exactly 6 fields, found " + std::to_string(fields.size()) + ": \"" +
                    std::string(expression) + "\"");
    Schedule s;
    bool ignored = false;
    const Bounds* bounds[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
    uint64_t* targets[] = {&s.second, &s.minute, &s.hour, &s.dom, &s.month, &s.dow};
    bool* anys[] = {&ignored, &ignored, &ignored, &s.domAny, &ignored, &s.dowAny};
    for (size_t f = 0; f < 6; ++f) {
        auto bits = FieldBits(fields[f], *bounds[f], *anys[f]);
        if (!bits) return Fail(bits.error());
        *targets[f] = *bits;
    }
    if (Has(s.dow, 7)) s.dow = (s.dow & ~(uint64_t{1} << 7)) | 1;
    return s;
}

std::optional<TimePoint> Schedule::Next(TimePoint after) const {
    using namespace std::chrono;
    std::time_t t = static_cast<std::time_t>(floor<seconds>(after.time_since_epoch()).count()) + 1;
    const int limitYear = Local(t).tm_year + 5;
    auto dayMatches = [&](const std::tm& tm) {
        bool d = Has(dom, tm.tm_mday);
        bool w = Has(dow, tm.tm_wday);
        return (domAny || dowAny) ? (d && w) : (d || w);
    };
    // Day and month steps go through the calendar; hours, minutes and seconds
    // move the absolute time forward, so every step makes progress.
    for (;;) {
        std::tm tm = Local(t);
        if (tm.tm_year > limitYear) return std::nullopt;
        if (!Has(month, tm.tm_mon + 1)) {
            tm.tm_mon += 1;
            tm.tm_mday = 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            tm.tm_isdst = -1;
            t = std::mktime(&tm);
            continue;
        }
        if (!dayMatches(tm)) {
            tm.tm_mday += 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            tm.tm_isdst = -1;
            t = std::mktime(&tm);
            continue;
        }
        if (!Has(hour, tm.tm_hour)) {
            t += 3600 - tm.tm_min * 60 - tm.tm_sec;
            continue;
        }
        if (!Has(minute, tm.tm_min)) {
            t += 60 - tm.tm_sec;
            continue;
        }
        if (!Has(second, tm.tm_sec)) {
            t += 1;
            continue;
        }
        return system_clock::from_time_t(t);
    }
}

Scheduler::Scheduler(TimeSource now) : now_(std::move(now)) {}

Scheduler::~Scheduler() {
    Stop();
    WaitIdle();
}

TimePoint Scheduler::Now() const { return now_(); }

Status Scheduler::Add(const std::string& name, const std::string& expression, std::function<void()> body) {
    auto schedule = Parse(expression);
    if (!schedule) return Fail(schedule.error());
    {
        std::lock_guard lock(mutex_);
        Job job{expression, *schedule, std::move(body), std::nullopt};
        if (running_) job.next = job.schedule.Next(Now());
        jobs_[name] = std::move(job);
        poked_ = true;
    }
    changed_.notify_all();
    return {};
}

void Scheduler::Remove(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        jobs_.erase(name);
        poked_ = true;
    }
    changed_.notify_all();
}

bool Scheduler::Has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return jobs_.contains(name);
}

std::vector<std::string> Scheduler::Names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, job] : jobs_) out.push_back(name);
    return out;
}

void Scheduler::Start() {
    std::lock_guard guard(startStop_);
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        TimePoint now = Now();
        for (auto& [name, job] : jobs_) job.next = job.schedule.Next(now);
    }
    loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
    std::lock_guard guard(startStop_);
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
    }
    changed_.notify_all();
    passed_.notify_all();
    if (loop_.joinable()) loop_.join();
}

bool Scheduler::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void Scheduler::Wake() {
    {
        std::lock_guard lock(mutex_);
        poked_ = true;
    }
    changed_.notify_all();
}

void Scheduler::WakeAndWait() {
    std::unique_lock lock(mutex_);
    if (!running_) return;
    // The loop holds the lock for a whole pass, so the next pass it completes
    // begins after this poke.
    const uint64_t target = passes_ + 1;
    poked_ = true;
    changed_.notify_all();
    passed_.wait(lock, [&] { return !running_ || passes_ >= target; });
}

void Scheduler::WaitIdle() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return inFlight_ == 0; });
        ended = TakeEnded();
    }
    for (auto& t : ended) t.join();
}

bool Scheduler::WaitIdleFor(std::chrono::milliseconds bound) {
    std::vector<std::thread> ended;
    bool idle = false;
    {
        std::unique_lock lock(mutex_);
        idle = idle_.wait_for(lock, bound, [&] { return inFlight_ == 0; });
        ended = TakeEnded();
    }
    for (auto& t : ended) t.join();
    return idle;
}

std::vector<std::thread> Scheduler::TakeEnded() { return framework::TakeEndedThreads(runs_); }

void Scheduler::Launch(std::function<void()> body) {
    // Called with mutex_ held. A run's thread marks it done under the lock
    // as its last step, so a thread taken out as ended is joined at once.
    // Threads of earlier runs that ended are joined here, so that they do
    // not pile up between two waits.
    for (auto& t : TakeEnded()) t.join();
    auto run = runs_.emplace(runs_.end());
    ++inFlight_;
    try {
        run->thread = std::thread([this, run, body = std::move(body)] {
            body();
            std::lock_guard lock(mutex_);
            run->done = true;
            if (--inFlight_ == 0) idle_.notify_all();
        });
    } catch (const std::system_error& e) {
        // The run is missed; the job's next time comes as usual.
        logs::Error("cron: no thread for a job run:", e.what());
        runs_.erase(run);
        if (--inFlight_ == 0) idle_.notify_all();
    }
}

void Scheduler::Loop() {
    std::unique_lock lock(mutex_);
    while (running_) {
        poked_ = false;
        TimePoint now = Now();
        std::optional<TimePoint> earliest;
        for (auto& [name, job] : jobs_) {
            if (job.next && *job.next <= now) {
                Launch(job.body);
                job.next = job.schedule.Next(now);
            }
            if (job.next && (!earliest || *job.next < *earliest)) earliest = job.next;
        }
        ++passes_;
        passed_.notify_all();
        // Wait for the next due time, but look again at least once a minute
        // so that a change of the system clock is noticed.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(1));
        if (earliest) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - now);
            wait = std::clamp(until, std::chrono::milliseconds(0), wait);
        }
        changed_.wait_for(lock, wait, [&] { return !running_ || poked_; });
    }
}

}  // namespace framework::cron
