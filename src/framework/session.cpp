/*
 * Stores sessions by id in sessions_, while order_ lists the same ids by last use; the two change
 * together under mutex_. A request gets its session from Start and hands it to Save at the end,
 * where a new one enters the store and its cookie is written. Expired sessions go when Start meets
 * one or when CleanUp runs, which the clean-up thread repeats. cleanerMutex_ guards that thread
 * and is taken before mutex_.
 */
#include "framework/session.hpp"

#include <openssl/rand.h>

#include "framework/log.hpp"
#include "framework/text.hpp"

namespace framework {

// Requests with the same cookie share one Session object, so its values have a lock of their own,
// apart from the manager's.
void Session::Set(const std::string& key, std::any value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void Session::Delete(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

bool Session::Empty() const {
    std::lock_guard lock(mutex_);
    return values_.empty();
}

namespace {

std::string NewSessionId() {
    unsigned char bytes[16];
    // A failing generator throws, so no id is ever made from unfilled bytes.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
    return HexLower(bytes, sizeof bytes);
}

}  // namespace

// The first pair with the name wins, and pairs without "=" are skipped. For the name "sid", the
// header a=1; sid="x7" gives x7: the blank after the semicolon and the quotes are dropped.
std::string CookieValue(const std::string& header, std::string_view name) {
    std::string_view rest = header;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::string_view v = pair.substr(eq + 1);
            while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return {};
}

SessionManager::SessionManager(SessionOptions options, std::shared_ptr<const Clock> clock)
    : options_(std::move(options)), clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
    if (options_.provider.empty()) options_.provider = "memory";
    if (options_.provider != "memory")
        logs::Warning("session provider", options_.provider, "is not available; using memory");
    // With a lifetime of zero or less, sessions would count as expired as soon as the clock moves
    // on.
    if (options_.lifetimeSeconds <= 0) options_.lifetimeSeconds = 3600;
    if (options_.maxSessions == 0) options_.maxSessions = 1;
}

SessionManager::~SessionManager() { Stop(); }

void SessionManager::Stop() {
    std::lock_guard guard(cleanerMutex_);
    {
        // Held for the flag alone: a CleanUp pass under way needs mutex_ to finish, so joining the
        // thread with it held would deadlock.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.request_stop();
    if (cleaner_.joinable()) cleaner_.join();
}

std::shared_ptr<Session> SessionManager::Start(const Request& request) {
    std::string id = CookieValue(request.headers.Get("Cookie"), options_.cookieName);
    if (!id.empty()) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it != sessions_.end()) {
            auto now = clock_->Now();
            // An idle time of exactly the lifetime still counts as live, here as in CleanUp.
            if (now - it->second.lastUsed <= std::chrono::seconds(options_.lifetimeSeconds)) {
                it->second.lastUsed = now;
                // splice moves the list node itself, so the iterator kept in place stays valid.
                order_.splice(order_.end(), order_, it->second.place);
                return it->second.session;
            }
            Erase(id);
        }
    }
    // An unknown id is never adopted: the new session gets an id of our own.
    return std::make_shared<Session>(NewSessionId());
}

void SessionManager::Save(const std::shared_ptr<Session>& session, Response& response) {
    if (!session || session->Empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (sessions_.contains(session->Id())) return;
        while (!order_.empty() && sessions_.size() >= options_.maxSessions) Erase(order_.front());
        // The id is appended first, because the entry's place is then the last element of order_.
        order_.push_back(session->Id());
        sessions_[session->Id()] = Entry{session, clock_->Now(), std::prev(order_.end())};
    }
    if (options_.setCookie) {
        response.headers.Add("Set-Cookie", options_.cookieName + "=" + session->Id() + "; Path=/; Max-Age=" +
                                               std::to_string(options_.lifetimeSeconds) + "; HttpOnly");
    }
}

// The caller must hold mutex_, which cannot be locked twice by one thread.
void SessionManager::Erase(std::string id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    order_.erase(it->second.place);
    sessions_.erase(it);
}

size_t SessionManager::CleanUp() {
    std::lock_guard lock(mutex_);
    auto now = clock_->Now();
    auto lifetime = std::chrono::seconds(options_.lifetimeSeconds);
    size_t removed = 0;
    // The least recently used come first, so the expired ones lead the order.
    while (!order_.empty() && now - sessions_.at(order_.front()).lastUsed > lifetime) {
        Erase(order_.front());
        ++removed;
    }
    return removed;
}

size_t SessionManager::Count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void SessionManager::StartCleanUpThread() {
    std::lock_guard guard(cleanerMutex_);
    {
        std::lock_guard lock(mutex_);
        // Once Stop has set the flag, no thread is started again.
        if (stopping_) return;
    }
    if (cleaner_.joinable()) return;
    // The thread uses this object through a bare pointer; the destructor joins it through Stop
    // before the members go.
    cleaner_ = std::thread([this, stop = stop_.get_token()] {
        while (clock_->SleepFor(std::chrono::seconds(options_.lifetimeSeconds), stop)) CleanUp();
    });
}

}  // namespace framework
