/*
 * Keeps clear secrets in two maps, each behind its own mutex. PassphraseKeeper has one entry per
 * user and checks its binding on every read, leaving the tool to others; MailPasswordKeeper is
 * keyed by user and enciphered text and runs the tool itself when a text is not held. The maps own
 * their entries through unique_ptr and the entries wipe themselves on destruction, so removing one
 * means moving its pointer to a local that dies after the mutex is released. Callers receive
 * copies, which are theirs to wipe.
 */
#include "models/store/secret_keepers.hpp"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "framework/secret.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/password_key.hpp"

namespace models {

namespace {

// How far ahead a drop of an expired passphrase is set on a timer.
constexpr std::chrono::seconds kLongestTimer = std::chrono::hours(24 * 365 * 100);

bool FileExists(const std::string& path) {
    // Only existence is tested, and an empty path counts as absent. The file's content is not read
    // here; a changed text shows as a different binding in Find.
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- PassphraseKeeper ---------------------------------------------------------

struct PassphraseKeeper::Entry {
    PassphraseBinding binding;
    std::string passphrase;

    // Runs before the string frees its buffer. Entries are moved by pointer, since moving a short
    // string itself could leave its characters behind in the old object.
    ~Entry() { framework::Wipe(passphrase); }
};

PassphraseKeeper::PassphraseKeeper(std::shared_ptr<const framework::Clock> clock, framework::WorkerPool& timers,
                                   netpgp::ToolRunner& tool)
    : clock_(std::move(clock)), timers_(timers), tool_(tool) {}

PassphraseKeeper::~PassphraseKeeper() { DropAll(); }

bool PassphraseKeeper::StillBound(const Entry& entry, int64_t nowUnix) {
    const auto& b = entry.binding;
    if (b.mode == kRememberNever) return false;
    if (b.mode == kRememberReboot) return FileExists(b.file);
    if (b.mode == kRememberForever) return true;
    // Any mode other than the three above is judged by its expiry, which is inclusive: with
    // expiresAt 1000 the passphrase is still held at 1000 and no longer at 1001.
    return nowUnix <= b.expiresAt;
}

std::optional<std::string> PassphraseKeeper::Find(int64_t crvUserId, const PassphraseBinding& binding) {
    // Must be declared before the guard: locals are destroyed in reverse order, so the mutex is
    // released first. The other drops follow the same order.
    std::unique_ptr<Entry> dropped;  // wiped outside the lock
    std::lock_guard lock(mutex_);
    auto it = held_.find(crvUserId);
    if (it == held_.end()) return std::nullopt;
    if (it->second->binding == binding && StillBound(*it->second, clock_->NowUnix())) return it->second->passphrase;
    dropped = std::move(it->second);
    held_.erase(it);
    return std::nullopt;
}

// More than a test: it goes through Find, so asking under another binding drops what is held for
// the user.
bool PassphraseKeeper::Holds(int64_t crvUserId, const PassphraseBinding& binding, const std::string& passphrase) {
    auto held = Find(crvUserId, binding);
    const bool same = held && framework::ConstantTimeEquals(*held, passphrase);
    if (held) framework::Wipe(*held);
    return same;
}

void PassphraseKeeper::Hold(int64_t crvUserId, const PassphraseBinding& binding, const std::string& passphrase) {
    auto entry = std::make_unique<Entry>();
    entry->binding = binding;
    entry->passphrase = passphrase;
    const auto now = clock_->Now();
    const int64_t nowUnix = clock_->NowUnix();
    // For "reboot" the file must already exist at this point, or nothing is held.
    const bool holds = !passphrase.empty() && StillBound(*entry, nowUnix);
    {
        std::lock_guard lock(mutex_);
        // For a new user operator[] makes an empty slot. After the swap, entry has the replaced
        // passphrase, if any, which is wiped on return, outside the lock.
        if (holds) held_[crvUserId].swap(entry);
        else if (auto it = held_.find(crvUserId); it != held_.end()) {
            entry = std::move(it->second);
            held_.erase(it);
        }
    }
    if (!holds || !IsTimedRememberMode(binding.mode)) return;
    // A mode may keep a passphrase for any 64-bit number of seconds, past
    // what the clock's time points hold (nanoseconds, until 2262): an expiry
    // that far away gets no timer. Every read still checks the expiry.
    if (int64_t left = 0; __builtin_sub_overflow(binding.expiresAt, nowUnix, &left) || left >= kLongestTimer.count())
        return;
    // The first instant at which the clock's whole seconds pass expiresAt.
    const auto end = framework::Clock::TimePoint(std::chrono::seconds(binding.expiresAt + 1));
    // With expiresAt 1000 and the clock at 400.25 s, end is 1001 s and the delay 600.75 s. The
    // task checks all entries afresh, so a timer left over from a replaced passphrase leaves a
    // newer, unexpired one alone.
    timers_.RunAfter(end - now, [this] { DropExpired(); });
}

void PassphraseKeeper::Drop(int64_t crvUserId) {
    std::unique_ptr<Entry> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(crvUserId); it != held_.end()) {
        dropped = std::move(it->second);
        held_.erase(it);
    }
}

void PassphraseKeeper::DropAll() {
    std::map<int64_t, std::unique_ptr<Entry>> dropped;
    std::lock_guard lock(mutex_);
    // The swap keeps the time under the lock short, however many entries there are to wipe.
    dropped.swap(held_);
}

std::size_t PassphraseKeeper::DropExpired() {
    std::vector<std::unique_ptr<Entry>> dropped;
    std::lock_guard lock(mutex_);
    const int64_t nowUnix = clock_->NowUnix();
    for (auto it = held_.begin(); it != held_.end();) {
        // Only timed modes are looked at: a "reboot" entry whose file has gone stays until the
        // next Find or another drop.
        if (IsTimedRememberMode(it->second->binding.mode) && !StillBound(*it->second, nowUnix)) {
            dropped.push_back(std::move(it->second));
            // erase returns the next position; incrementing the erased iterator would be
            // undefined.
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    return dropped.size();
}

std::size_t PassphraseKeeper::Held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

// ---- MailPasswordKeeper -------------------------------------------------------

struct MailPasswordKeeper::Clear {
    std::string text;

    ~Clear() { framework::Wipe(text); }
};

MailPasswordKeeper::MailPasswordKeeper(netpgp::ToolRunner& tool) : tool_(tool) {}

MailPasswordKeeper::~MailPasswordKeeper() { DropAll(); }

// The caller must hold mutex_. It is not recursive, so locking it again here would be undefined
// behaviour, in practice a deadlock.
void MailPasswordKeeper::HoldLocked(int64_t crvUserId, const std::string& enciphered, const std::string& clear) {
    auto& slot = held_[{crvUserId, enciphered}];
    if (!slot) slot = std::make_unique<Clear>();
    slot->text = clear;
}

framework::Result<std::string> MailPasswordKeeper::Decipher(int64_t crvUserId, const std::string& enciphered) {
    const std::pair<int64_t, std::string> key{crvUserId, enciphered};
    {
        std::lock_guard lock(mutex_);
        if (auto it = held_.find(key); it != held_.end()) return it->second->text;
    }
    // Lock order: deciphering_ first, then mutex_. The block above has released mutex_ by now, and
    // no member takes deciphering_ while holding it.
    std::lock_guard one(deciphering_);
    {
        // Another first use of this text may have deciphered it meanwhile.
        std::lock_guard lock(mutex_);
        if (auto it = held_.find(key); it != held_.end()) return it->second->text;
    }
    // Only deciphering_ is held while the tool runs, so texts already held can still be read,
    // while first uses of other texts wait. A failure is not remembered, and the next call tries
    // again.
    auto clear = DecryptEmailPassword(tool_, crvUserId, enciphered);
    if (!clear) return clear;
    std::lock_guard lock(mutex_);
    HoldLocked(crvUserId, enciphered, *clear);
    return clear;
}

framework::Result<std::string> MailPasswordKeeper::Encipher(int64_t crvUserId, const std::string& clear) {
    auto enciphered = EncryptEmailPassword(tool_, crvUserId, clear);
    if (!enciphered) return enciphered;
    std::lock_guard lock(mutex_);
    // OpenPGP encryption uses a fresh random session key, so enciphering the same password twice
    // gives two texts and two entries; the earlier one stays until it is dropped.
    HoldLocked(crvUserId, *enciphered, clear);
    return enciphered;
}

void MailPasswordKeeper::Drop(int64_t crvUserId, const std::string& enciphered) {
    std::unique_ptr<Clear> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = held_.find({crvUserId, enciphered}); it != held_.end()) {
        dropped = std::move(it->second);
        held_.erase(it);
    }
}

void MailPasswordKeeper::DropAll() {
    std::map<std::pair<int64_t, std::string>, std::unique_ptr<Clear>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(held_);
}

std::size_t MailPasswordKeeper::Held(int64_t crvUserId) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // A user has one entry for each enciphered text: keys (7, A), (7, B) and (9, C) give 2 for
    // user 7.
    for (const auto& [key, clear] : held_) n += key.first == crvUserId ? 1 : 0;
    return n;
}

}  // namespace models
