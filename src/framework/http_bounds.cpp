/*
 * Keeps two counters, the amount held in total and the anonymous part of it, and two queues of
 * askers under one mutex. Take either books the amount or queues the callback; Give, Expire and
 * Cancel free room or shorten a queue, then let ServeLinesLocked book amounts for the fronts that
 * now fit. Callbacks are moved into a local vector under the lock and run by Call after it is
 * released, so a callback can re-enter without deadlock.
 */
#include "framework/http_bounds.hpp"

#include <algorithm>
#include <utility>

namespace framework {

SharedBound::SharedBound(std::size_t total, std::size_t anonymousShare)
    : total_(total), anonymousShare_(std::min(anonymousShare, total)) {}

bool SharedBound::FitsLocked(bool anonymous, std::size_t amount) const {
    // Subtracting cannot wrap because amounts are booked only after this check, so held_ stays
    // within total_; adding amount to held_ could overflow. With total 8, share 3, held 6 of which
    // 2 anonymous, an anonymous 2 fails here (2 > 2 is false, so it passes), then fails below as 2
    // > 1.
    if (amount > total_ - held_) return false;
    return !anonymous || amount <= anonymousShare_ - heldAnonymous_;
}

void SharedBound::TakeLocked(bool anonymous, std::size_t amount) {
    held_ += amount;
    if (anonymous) heldAnonymous_ += amount;
}

SharedBound::Outcome SharedBound::Take(Admission who, std::size_t amount, int64_t deadlineMs, Granted granted,
                                       std::atomic<uint64_t>* wait) {
    const bool anonymous = Anonymous(who);
    std::lock_guard lock(mutex_);
    // An amount that could never fit must not be queued: at the front it would block its line
    // until its deadline.
    if (closed_ || amount > (anonymous ? anonymousShare_ : total_)) return Outcome::Never;
    // Nobody may pass those who wait before it: its own line, and for an
    // anonymous asker the signed-in line as well.
    const bool lineAhead = anonymous ? !anonymous_.empty() || !signedIn_.empty() : !signedIn_.empty();
    if (!lineAhead && FitsLocked(anonymous, amount)) {
        TakeLocked(anonymous, amount);
        return Outcome::Taken;
    }
    // Ids start at 1, so 0 never names a wait until the counter wraps.
    const uint64_t id = ++nextWait_;
    (anonymous ? anonymous_ : signedIn_).push_back({id, amount, deadlineMs, std::move(granted)});
    if (wait) *wait = id;
    return Outcome::Waiting;
}

bool SharedBound::TryTake(Admission who, std::size_t amount) {
    const bool anonymous = Anonymous(who);
    std::lock_guard lock(mutex_);
    if (closed_ || !FitsLocked(anonymous, amount)) return false;
    TakeLocked(anonymous, amount);
    return true;
}

void SharedBound::ServeLinesLocked(std::vector<Ended>& ended) {
    while (!signedIn_.empty() && FitsLocked(false, signedIn_.front().amount)) {
        TakeLocked(false, signedIn_.front().amount);
        ended.push_back({std::move(signedIn_.front().granted), true});
        signedIn_.pop_front();
    }
    // A signed-in front that does not fit keeps anonymous askers waiting too. With 5 free and
    // signed-in amounts 3, 4, 1 queued, the 3 is taken, the 4 stops at 2 free, and nothing else is
    // served.
    if (!signedIn_.empty()) return;
    while (!anonymous_.empty() && FitsLocked(true, anonymous_.front().amount)) {
        TakeLocked(true, anonymous_.front().amount);
        ended.push_back({std::move(anonymous_.front().granted), true});
        anonymous_.pop_front();
    }
}

void SharedBound::Call(std::vector<Ended>& ended) {
    for (auto& e : ended)
        if (e.granted) e.granted(e.taken);
}

void SharedBound::Give(Admission who, std::size_t amount) {
    const bool anonymous = Anonymous(who);
    std::vector<Ended> ended;
    {
        std::lock_guard lock(mutex_);
        // Clamped so that giving back more than is held ends at 0 instead of wrapping.
        held_ -= std::min(amount, held_);
        if (anonymous) heldAnonymous_ -= std::min(amount, heldAnonymous_);
        if (!closed_) ServeLinesLocked(ended);
    }
    Call(ended);
}

void SharedBound::Expire(int64_t nowMs) {
    std::vector<Ended> ended;
    {
        std::lock_guard lock(mutex_);
        for (Line* line : {&signedIn_, &anonymous_}) {
            // The stable partition keeps the survivors in arrival order.
            auto kept = std::stable_partition(line->begin(), line->end(),
                                              [&](const Waiter& w) { return w.deadlineMs > nowMs; });
            for (auto it = kept; it != line->end(); ++it) ended.push_back({std::move(it->granted), false});
            line->erase(kept, line->end());
        }
        // A front that waited for a deadline's sake no longer holds up
        // those behind it.
        ServeLinesLocked(ended);
    }
    Call(ended);
}

bool SharedBound::Cancel(uint64_t wait) {
    std::vector<Ended> ended;
    {
        std::lock_guard lock(mutex_);
        for (Line* line : {&signedIn_, &anonymous_}) {
            auto it = std::find_if(line->begin(), line->end(), [&](const Waiter& w) { return w.id == wait; });
            if (it == line->end()) continue;
            ended.push_back({std::move(it->granted), false});
            line->erase(it);
            break;
        }
        if (ended.empty()) return false;
        // Removing a front, or the last signed-in waiter, can unblock others although no room was
        // given back.
        if (!closed_) ServeLinesLocked(ended);
    }
    Call(ended);
    return true;
}

void SharedBound::Close() {
    std::vector<Ended> ended;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that empties the lines, so no asker can queue afterwards; held
        // amounts stay booked until Give.
        closed_ = true;
        for (Line* line : {&signedIn_, &anonymous_}) {
            for (auto& w : *line) ended.push_back({std::move(w.granted), false});
            line->clear();
        }
    }
    Call(ended);
}

std::size_t SharedBound::Held(Admission who) const {
    std::lock_guard lock(mutex_);
    return Anonymous(who) ? heldAnonymous_ : held_ - heldAnonymous_;
}

std::size_t SharedBound::Waiting() const {
    std::lock_guard lock(mutex_);
    return signedIn_.size() + anonymous_.size();
}

}  // namespace framework
