#pragma once
// Browser sessions: an in-memory store keyed by a random session id that
// travels in a cookie. A session lives while it is used at least once per
// lifetime; a clean-up thread removes the idle ones. Values are any copyable
// C++ value (for example the stored sign-in under "CurrentAccessToken").
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
};

class SessionManager {
public:
    explicit SessionManager(SessionOptions options);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    const SessionOptions& Options() const { return options_; }

    // The request's session when its cookie names a live one; otherwise a new
    // session whose cookie is set on the answer. Never null.
    std::shared_ptr<Session> Start(const Request& request, Response& response);
    // Removes the sessions idle for longer than the lifetime; returns how many.
    size_t CleanUp();
    size_t Count() const;
    // Runs CleanUp every lifetime on a thread of its own until destruction.
    void StartCleanUpThread();

    using Clock = std::chrono::steady_clock;
    // For tests: the clock the manager reads.
    void SetClock(std::function<Clock::time_point()> now);

private:
    struct Entry {
        std::shared_ptr<Session> session;
        Clock::time_point lastUsed;
    };
    SessionOptions options_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> sessions_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread cleaner_;
};

// The cookie value named name in a Cookie header, or "".
std::string CookieValue(const std::string& cookieHeader, std::string_view name);

}  // namespace framework
