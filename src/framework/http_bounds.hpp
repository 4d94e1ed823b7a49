#pragma once
// A bound that the two kinds of requests of the local server share: those
// whose header proved a sign-in (the user's own) and the anonymous ones. A
// signed-in request may use the whole bound, the anonymous ones together at
// most their share of it, so that however many anonymous requests come, the
// rest stays for the user. The server bounds with it the handlers that run at
// once (an amount of 1 each) and the request bodies held in memory at once
// (an amount of bytes each).
//
// Take asks for an amount. It is taken at once when it fits (the kind's
// share and the whole bound) and nobody of its kind waits before it; otherwise
// the asker waits in its kind's line, first come first served, until room is
// given back. Room goes to the signed-in line first: an anonymous asker also
// waits while a signed-in one does. An asker that does not fit holds up its
// line behind it, so that a large one is not passed over for good by small
// ones. An amount its kind could never hold is refused at once (Never).
//
// Every wait ends with exactly one call of its callback: true once the amount
// was taken for it (the asker gives it back later), false at its deadline
// (Expire), when it is cancelled (Cancel) or when the bound is closed (Close).
// The callbacks run without the bound's lock held, on the thread that gave
// room back, expired, cancelled or closed; they must not block, and may call
// the bound again.
//
// Times are milliseconds on whatever clock the caller counts in (the server's
// steady clock; a test's numbers). Thread-safe.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/http.hpp"

namespace framework {

class SharedBound {
public:
    using Granted = std::function<void(bool granted)>;
    enum class Outcome {
        Taken,    // taken now; the callback is not called
        Waiting,  // in line; the callback says how the wait ends
        Never,    // more than the kind may ever hold, or the bound is closed
    };

    // `anonymousShare` is clipped to `total`.
    SharedBound(std::size_t total, std::size_t anonymousShare);
    SharedBound(const SharedBound&) = delete;
    SharedBound& operator=(const SharedBound&) = delete;

    // `who` is SignedIn or Anonymous (a refused request counts as
    // anonymous). `wait`, when given, receives the wait's number for Cancel
    // (stored under the bound's lock, before any callback can run).
    Outcome Take(Admission who, std::size_t amount, int64_t deadlineMs, Granted granted,
                 std::atomic<uint64_t>* wait = nullptr);
    // Takes the amount at once or not at all, whoever waits in line (for a
    // request under way that needs a little more; nothing waits for it).
    bool TryTake(Admission who, std::size_t amount);
    // Gives back what Take or TryTake took for `who`; room goes to the lines.
    void Give(Admission who, std::size_t amount);
    // Ends every wait whose deadline is at or before now.
    void Expire(int64_t nowMs);
    // Ends that wait when it still waits; true when it did.
    bool Cancel(uint64_t wait);
    // Ends every wait and refuses every later Take and TryTake.
    void Close();

    std::size_t Held(Admission who) const;
    std::size_t Waiting() const;

private:
    struct Waiter {
        uint64_t id;
        std::size_t amount;
        int64_t deadlineMs;
        Granted granted;
    };
    using Line = std::deque<Waiter>;
    struct Ended {
        Granted granted;
        bool taken;
    };

    static bool Anonymous(Admission who) { return who != Admission::SignedIn; }
    bool FitsLocked(bool anonymous, std::size_t amount) const;
    void TakeLocked(bool anonymous, std::size_t amount);
    // Hands room to the lines' fronts; the waits that ended go into `ended`.
    void ServeLinesLocked(std::vector<Ended>& ended);
    static void Call(std::vector<Ended>& ended);

    const std::size_t total_;
    const std::size_t anonymousShare_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;           // by both kinds
    std::size_t heldAnonymous_ = 0;  // by the anonymous ones
    Line signedIn_;
    Line anonymous_;
    uint64_t nextWait_ = 0;
    bool closed_ = false;
};

}  // namespace framework
