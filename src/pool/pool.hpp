#pragma once
// A bounded pool of logged-in connections. The pool knows nothing of
// accounts or logins: its creator supplies Dial (open and log in) and the two
// health tests; the pool decides how many connections live at once, keeps a
// few idle ones for reuse (the most recently returned first), retires idle
// ones that rested too long, and lets borrowers wait for a free slot.
//
// Use (every IMAP task of the engine):
//
//   auto conn = pool->Get();                 // waits at most WaitTimeout
//   if (!conn) return conn.error();
//   conn->C->Select(...);                    // the connection, possibly with
//                                            // the previous borrower's mailbox selected
//   conn->Close();                           // or let the handle go out of scope
//
// Rules for borrowers:
//  - Give every connection back (Close, or the handle's destructor) on every
//    way out; the handle is move-only and gives back exactly once.
//  - Never wait for a second connection of the same pool while holding one:
//    with every slot held by such borrowers nobody could go on. An operation
//    that needs IMAP while holding a connection passes that connection down.
//  - Each borrower selects the mailbox it needs; a connection may come with
//    another mailbox selected.
//
// Retiring a connection (too many idle, rested too long, refused by a test,
// the pool closed) calls Retire, which for IMAP sends LOGOUT and ends the
// network connection. It never sends CLOSE: CLOSE would expunge the messages
// that anyone, this program or another client, flagged \Deleted in the
// selected mailbox.
//
// Thread-safety: any number of threads may call Get and give back at once.
// The pool's mutex is never held during network work (Dial, the tests,
// Retire).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/clock.hpp"
#include "framework/error.hpp"

namespace pool {

using Duration = std::chrono::steady_clock::duration;
using WallTime = framework::Clock::TimePoint;

// "imapPool: connection pool exhausted": the one value Get returns when the
// limit is reached and Wait is false (callers may compare against it).
const framework::Error& ErrPoolExhausted();
// "imapPool: get on closed pool".
const framework::Error& ErrPoolClosed();
// "imapPool: timed out waiting for a connection": a waiting borrower's limit passed.
const framework::Error& ErrPoolWaitTimeout();

template <class Conn>
class Pool;

// What Get hands out: P, the pool it goes back to, and C, the connection
// (for IMAP a std::unique_ptr<imap::Client>: conn->C->Select(...)).
template <class Conn>
class PooledConnection {
public:
    PooledConnection(std::shared_ptr<Pool<Conn>> pool, Conn connection)
        : P(std::move(pool)), C(std::move(connection)) {}
    PooledConnection(PooledConnection&& other) noexcept : P(std::move(other.P)), C(std::move(other.C)) {}
    PooledConnection& operator=(PooledConnection&& other) noexcept {
        if (this != &other) {
            Close();
            P = std::move(other.P);
            C = std::move(other.C);
        }
        return *this;
    }
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection() { Close(); }

    // Gives the connection back; later calls do nothing. Never fails.
    void Close() {
        if (auto p = std::move(P)) p->GiveBack(std::move(C));
    }

    std::shared_ptr<Pool<Conn>> P;  // empty once given back
    Conn C;
};

template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
public:
    // Settings: filled in by the creator before the first Get, never changed afterwards.
    std::function<framework::Result<Conn>()> Dial;                            // required: open and log in
    std::function<framework::Status(Conn&, WallTime returned)> TestOnBorrow;  // optional
    std::function<framework::Status(Conn&)> TestState;                        // optional, on return
    std::function<void(Conn&)> Retire;    // ends a connection; default: destroying it
    int MaxIdle = 0;                      // idle connections kept; 0 keeps none
    int MaxActive = 0;                    // connections tracked at once (dialling, borrowed, idle); 0: no limit
    std::chrono::seconds IdleTimeout{0};  // idle longer than this: retired by the next Get; 0: never
    bool Wait = false;                    // at MaxActive: wait for a slot (true) or fail at once
    Duration WaitTimeout{0};              // how long one Get may wait for a slot; 0: no limit

    // A pool that reads the time (when a connection was given back, how long
    // it rested) from `clock`.
    static std::shared_ptr<Pool> Make(std::shared_ptr<const framework::Clock> clock) {
        return std::shared_ptr<Pool>(new Pool(std::move(clock)));
    }

    framework::Result<PooledConnection<Conn>> Get();

    int ActiveCount() const {
        std::lock_guard lock(mu_);
        return active_;
    }
    int IdleCount() const {
        std::lock_guard lock(mu_);
        return static_cast<int>(idle_.size());
    }

    // Closes the pool: idle connections are retired, every waiter fails,
    // connections given back later are retired. Never fails.
    void Close();

private:
    friend class PooledConnection<Conn>;
    struct IdleConn {
        Conn c;
        WallTime t;
    };
    explicit Pool(std::shared_ptr<const framework::Clock> clock) : clock_(std::move(clock)) {}

    void GiveBack(Conn c);
    void Put(Conn c);
    // Lowers the count and wakes one waiter; called with mu_ held.
    void Release() {
        --active_;
        cond_.notify_one();
    }
    void End(Conn& c) {
        if (Retire) Retire(c);
    }
    WallTime Now() const { return clock_->Now(); }

    const std::shared_ptr<const framework::Clock> clock_;
    mutable std::mutex mu_;
    std::condition_variable cond_;
    int active_ = 0;
    std::deque<IdleConn> idle_;  // newest at the front
    bool closed_ = false;
};

template <class Conn>
framework::Result<PooledConnection<Conn>> Pool<Conn>::Get() {
    std::unique_lock lock(mu_);
    // Retire idle connections that rested too long, oldest first, stopping at
    // the first one young enough.
    if (IdleTimeout.count() > 0) {
        for (size_t n = idle_.size(); n > 0 && !idle_.empty(); --n) {
            if (idle_.back().t + IdleTimeout > Now()) break;
            Conn c = std::move(idle_.back().c);
            idle_.pop_back();
            Release();
            lock.unlock();
            End(c);
            lock.lock();
        }
    }
    const bool bounded = WaitTimeout.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + WaitTimeout;
    while (true) {
        // Reuse the most recently returned connection that passes the test.
        for (size_t n = idle_.size(); n > 0 && !idle_.empty(); --n) {
            IdleConn entry = std::move(idle_.front());
            idle_.pop_front();
            lock.unlock();
            if (!TestOnBorrow || TestOnBorrow(entry.c, entry.t))
                return PooledConnection<Conn>(this->shared_from_this(), std::move(entry.c));
            End(entry.c);
            lock.lock();
            Release();
        }
        if (closed_) return std::unexpected(ErrPoolClosed());
        if (MaxActive == 0 || active_ < MaxActive) {
            ++active_;
            lock.unlock();
            auto dialled = Dial();
            if (dialled) return PooledConnection<Conn>(this->shared_from_this(), std::move(*dialled));
            lock.lock();
            Release();
            return std::unexpected(dialled.error());
        }
        if (!Wait) return std::unexpected(ErrPoolExhausted());
        if (!bounded) {
            cond_.wait(lock);
        } else if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a slot freed right at the deadline still counts.
            if (closed_ || (idle_.empty() && !(MaxActive == 0 || active_ < MaxActive)))
                return std::unexpected(closed_ ? ErrPoolClosed() : ErrPoolWaitTimeout());
        }
    }
}

template <class Conn>
void Pool<Conn>::GiveBack(Conn c) {
    if (TestState && !TestState(c)) {
        End(c);
        std::lock_guard lock(mu_);
        Release();
        return;
    }
    Put(std::move(c));
}

template <class Conn>
void Pool<Conn>::Put(Conn c) {
    std::unique_lock lock(mu_);
    std::optional<Conn> retire;
    if (!closed_) {
        idle_.push_front(IdleConn{std::move(c), Now()});
        if (static_cast<int>(idle_.size()) > MaxIdle) {
            retire.emplace(std::move(idle_.back().c));
            idle_.pop_back();
        }
    } else {
        retire.emplace(std::move(c));
    }
    if (retire) {
        Release();
        lock.unlock();
        End(*retire);
        return;
    }
    cond_.notify_one();
}

template <class Conn>
void Pool<Conn>::Close() {
    std::deque<IdleConn> taken;
    {
        std::lock_guard lock(mu_);
        taken.swap(idle_);
        closed_ = true;
        active_ -= static_cast<int>(taken.size());
        cond_.notify_all();
    }
    for (auto& entry : taken) End(entry.c);
}

}  // namespace pool
