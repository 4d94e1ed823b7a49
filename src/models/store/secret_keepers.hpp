#pragma once
// The secrets the engine holds in memory so that the OpenPGP tool does not
// decipher the same short secret again on every use: the remembered
// passphrase of each user (PassphraseKeeper) and the clear mail-server
// passwords (MailPasswordKeeper). What is held is only ever a copy of what
// the store keeps enciphered; nothing here writes to disk.
//
// A held secret is wiped (its bytes overwritten) when it is dropped: when its
// period ends, when what it is bound to changes, at sign-out (DropAll) and
// when the engine goes. Every member may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/clock.hpp"
#include "framework/error.hpp"
#include "framework/worker_pool.hpp"
#include "lib/netpgp/runner.hpp"

namespace models {

// What a remembered passphrase was deciphered from, or enciphered to, as the
// user's settings row says (AccountSettings).
struct PassphraseBinding {
    std::string mode;        // RememberPassphraseDuration
    std::string enciphered;  // the armoured text: the row's, or for "reboot" the file's
    std::string file;        // PassphraseFileName
    int64_t expiresAt = 0;   // PassphraseExpiresIn: for a mode of N seconds, Unix seconds

    bool operator==(const PassphraseBinding&) const = default;
};

// One passphrase per user, held for no longer than the user's remember mode
// allows:
//   "never"    nothing is held;
//   "reboot"   while its file holds the enciphered text it is bound to
//              (looked at on every Find);
//   "forever"  while the row holds that text;
//   N seconds  until the clock passes expiresAt: Find looks at the clock, and
//              a timer on the workers drops it then without waiting for a read
//              (when that is less than a century away).
// A passphrase is held only under the exact binding it came with; a Find with
// any other binding (a new mode, a new enciphered text or file, a moved expiry)
// drops it.
class PassphraseKeeper {
public:
    // `timers` runs the drop at a timed passphrase's expiry; the keeper must
    // not outlive its pool's tasks (the engine stops its workers first).
    // `tool` runs the OpenPGP tool that enciphers and deciphers passphrases.
    PassphraseKeeper(std::shared_ptr<const framework::Clock> clock, framework::WorkerPool& timers,
                     netpgp::ToolRunner& tool);
    ~PassphraseKeeper();
    PassphraseKeeper(const PassphraseKeeper&) = delete;
    PassphraseKeeper& operator=(const PassphraseKeeper&) = delete;

    const framework::Clock& Clock() const { return *clock_; }
    netpgp::ToolRunner& Tool() const { return tool_; }

    // The user's passphrase when one is held under `binding` and the binding
    // still holds; otherwise whatever is held for the user is dropped.
    std::optional<std::string> Find(int64_t crvUserId, const PassphraseBinding& binding);
    // Whether `passphrase` is the one held for the user under `binding` (the
    // comparison takes the same time wherever the texts differ).
    bool Holds(int64_t crvUserId, const PassphraseBinding& binding, const std::string& passphrase);
    // Holds the passphrase under `binding`, in place of whatever was held for
    // the user. Mode "never", an empty passphrase and a timed binding already
    // past its expiry hold nothing (and drop what was held).
    void Hold(int64_t crvUserId, const PassphraseBinding& binding, const std::string& passphrase);
    void Drop(int64_t crvUserId);
    // Sign-out and the end of the engine.
    void DropAll();
    // Drops every timed passphrase past its expiry; returns how many.
    std::size_t DropExpired();
    // Users with a passphrase held (tests).
    std::size_t Held() const;

private:
    struct Entry;
    // Whether the held entry's binding still holds at `nowUnix`.
    static bool StillBound(const Entry& entry, int64_t nowUnix);

    std::shared_ptr<const framework::Clock> clock_;
    framework::WorkerPool& timers_;
    netpgp::ToolRunner& tool_;
    mutable std::mutex mutex_;
    std::map<int64_t, std::unique_ptr<Entry>> held_;
};

// The clear mail-server passwords, keyed by user and by the enciphered text
// of the settings row they come from: a changed password is a new text and so
// a new key; the old one is dropped by whoever replaces it. A password the
// program enciphers (a PUT or POST that carries it in clear) is held from
// then on; one only stored is deciphered by the OpenPGP tool on its first use
// and held from then on. Mail passwords are stored enciphered to a key pair
// without a passphrase, so holding them for the signed-in session adds no
// exposure beyond the process.
class MailPasswordKeeper {
public:
    // `tool` runs the OpenPGP tool that deciphers and enciphers the passwords.
    explicit MailPasswordKeeper(netpgp::ToolRunner& tool);
    ~MailPasswordKeeper();
    MailPasswordKeeper(const MailPasswordKeeper&) = delete;
    MailPasswordKeeper& operator=(const MailPasswordKeeper&) = delete;

    // The clear text of `enciphered` (DecryptEmailPassword on the first call
    // for that text; its error unchanged).
    framework::Result<std::string> Decipher(int64_t crvUserId, const std::string& enciphered);
    // EncryptEmailPassword of `clear`; the result is then held with its clear
    // text.
    framework::Result<std::string> Encipher(int64_t crvUserId, const std::string& clear);
    // Drops the clear text of one enciphered text (a replaced password, a
    // deleted or disabled account).
    void Drop(int64_t crvUserId, const std::string& enciphered);
    void DropAll();
    // Passwords held for the user (tests).
    std::size_t Held(int64_t crvUserId) const;

private:
    struct Clear;
    void HoldLocked(int64_t crvUserId, const std::string& enciphered, const std::string& clear);

    netpgp::ToolRunner& tool_;
    mutable std::mutex mutex_;
    // One decipher at a time: two first uses of one text (two logins at once)
    // run the tool once.
    std::mutex deciphering_;
    std::map<std::pair<int64_t, std::string>, std::unique_ptr<Clear>> held_;
};

}  // namespace models
