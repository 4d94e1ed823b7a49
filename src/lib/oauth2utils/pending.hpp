#pragma once
// Grants in flight: what the program handed a provider's sign-in page and
// must see again when the user comes back. An OAuth 2.0 authorization URL
// carries a fresh random state; the code that returns is accepted only with a
// state the program issued for that provider, once. A Twitter flow keeps the
// request-token secret the provider issued until the access-token step.
//
// Entries live for a limited time (by the caller's clock, whose time each
// call takes in Unix seconds) and their number is bounded: the URL endpoints
// need no sign-in, so a caller must not be able to grow the store without
// end. When full, expired entries go
// first, then the oldest. Safe for concurrent use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace oauth2utils {

class PendingGrants {
public:
    PendingGrants(std::chrono::seconds lifetime, std::size_t capacity);

    // Remembers value under key (a key given twice keeps the later value).
    void Remember(const std::string& key, std::string value, int64_t nowUnix);
    // The value remembered under key, removed so that it is handed out once;
    // none when the key was never remembered, was taken or has expired.
    std::optional<std::string> Take(const std::string& key, int64_t nowUnix);
    std::size_t Size() const;
    // Forgets everything (tests).
    void Clear();

private:
    struct Entry {
        std::string value;
        int64_t expires;  // Unix seconds
        uint64_t order;   // of insertion, for eviction
    };
    void MakeRoom(int64_t now);

    const std::chrono::seconds lifetime_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    uint64_t next_ = 0;
};

// How long a user may stay on a provider's sign-in page.
inline constexpr std::chrono::seconds kGrantLifetime = std::chrono::minutes(15);
inline constexpr std::size_t kGrantCapacity = 4096;

// The states of issued OAuth 2.0 authorization URLs (value: the provider key).
PendingGrants& AuthorizationStates();
// Twitter request tokens of started flows (value: the request-token secret).
PendingGrants& TwitterRequestSecrets();

}  // namespace oauth2utils
