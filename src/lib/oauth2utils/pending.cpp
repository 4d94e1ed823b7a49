/*
 * Keeps short-lived values in a mutex-guarded map, each with an expiry time and an insertion
 * number. Remember makes room before it inserts, and Take removes what it finds. No timer runs: a
 * stale entry still counts in Size until a call takes, replaces, evicts or clears it.
 */
#include "lib/oauth2utils/pending.hpp"

#include <algorithm>

namespace oauth2utils {

// At least 1: with 0, the loop in MakeRoom would go on to erase from an empty map.
PendingGrants::PendingGrants(std::chrono::seconds lifetime, std::size_t capacity)
    : lifetime_(lifetime), capacity_(std::max<std::size_t>(capacity, 1)) {}

void PendingGrants::Remember(const std::string& key, std::string value, int64_t now) {
    std::lock_guard lock(mutex_);
    // Goes before MakeRoom, so that renewing a key in a full store frees its own slot and evicts
    // no other entry.
    entries_.erase(key);
    MakeRoom(now);
    entries_[key] = Entry{std::move(value), now + lifetime_.count(), next_++};
}

std::optional<std::string> PendingGrants::Take(const std::string& key, int64_t now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    // The entry is already gone here. Remembered at 1000 for 900 seconds, it is handed out at 1899
    // but not at 1900.
    if (now >= entry.expires) return std::nullopt;
    return std::move(entry.value);
}

std::size_t PendingGrants::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void PendingGrants::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// The caller holds mutex_. Afterwards there is space for one insertion within capacity_.
void PendingGrants::MakeRoom(int64_t now) {
    if (entries_.size() < capacity_) return;
    std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires; });
    while (entries_.size() >= capacity_) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        entries_.erase(oldest);
    }
}

PendingGrants& AuthorizationStates() {
    static PendingGrants states(kGrantLifetime, kGrantCapacity);
    return states;
}

PendingGrants& TwitterRequestSecrets() {
    static PendingGrants secrets(kGrantLifetime, kGrantCapacity);
    return secrets;
}

}  // namespace oauth2utils
