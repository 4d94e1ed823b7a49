#pragma once
// Browser sessions: an in-memory store keyed by a random session id that
// travels in a cookie. A session is stored (and its cookie set) only once
// something was put in it, so requests that never use one leave nothing
// behind. It lives while it is used at least once per lifetime; a clean-up
// thread removes the idle ones. At most maxSessions are stored: a new one
// beyond that pushes out the one used least recently, which is also the first
// to expire. Values are any copyable C++ value (for example the stored
// sign-in under "CurrentAccessToken").
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "framework/clock.hpp"
#include "framework/http.hpp"

namespace framework {

class Session {
public:
    explicit Session(std::string id) : id_(std::move(id)) {}
    const std::string& Id() const { return id_; }

    template <class T>
    std::optional<T> Get(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        if (const T* v = std::any_cast<T>(&it->second)) return *v;
        return std::nullopt;
    }
    void Set(const std::string& key, std::any value);
    void Delete(const std::string& key);
    bool Empty() const;

private:
    std::string id_;
    mutable std::mutex mutex_;
    std::map<std::string, std::any> values_;
};

struct SessionOptions {
    std::string provider = "memory";  // only the memory store exists
    std::string providerConfig;
    std::string cookieName = "corvanesessionid";
    bool setCookie = true;
    int64_t lifetimeSeconds = 3600;  // idle lifetime, cookie lifetime and clean-up interval
    std::size_t maxSessions = 1024;  // stored at once; one browser needs one
};

class SessionManager {
public:
    // Idle times are read on `clock` (its owner's; null: the system clock),
    // and the clean-up thread waits on it.
    explicit SessionManager(SessionOptions options, std::shared_ptr<const Clock> clock = nullptr);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    const SessionOptions& Options() const { return options_; }

    // The request's session when its cookie names a live one; otherwise a
    // new, empty session that is not stored yet. Never null.
    std::shared_ptr<Session> Start(const Request& request);
    // At the end of a request: stores a new session that holds something and
    // sets its cookie on the answer. A stored or an empty session is left as
    // it is.
    void Save(const std::shared_ptr<Session>& session, Response& response);
    // Removes the sessions idle for longer than the lifetime; returns how many.
    size_t CleanUp();
    size_t Count() const;
    // Runs CleanUp every lifetime (on the clock) on a thread of its own until
    // Stop (or destruction). Nothing happens after Stop.
    void StartCleanUpThread();
    // Ends the clean-up thread and waits for it; the sessions stay usable.
    // Returns at once after a clean-up pass under way; idempotent.
    void Stop();

private:
    struct Entry {
        std::shared_ptr<Session> session;
        Clock::TimePoint lastUsed;
        std::list<std::string>::iterator place;  // in order_
    };
    void Erase(std::string id);  // a copy: callers pass ids held by order_

    SessionOptions options_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> sessions_;
    // Stored ids, the least recently used first.
    std::list<std::string> order_;
    std::stop_source stop_;
    bool stopping_ = false;
    std::mutex cleanerMutex_;  // serialises starting and joining the thread
    std::thread cleaner_;
};

// The cookie value named name in a Cookie header, or "".
std::string CookieValue(const std::string& cookieHeader, std::string_view name);

}  // namespace framework
