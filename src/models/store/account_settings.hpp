#pragma once
// Per-user settings (table "account_settings"), one row per user: the mail
// defaults, the interval of the scheduled mail check, the signature, two
// notification switches, and the OpenPGP passphrase the user asked the
// program to remember with the rule for how long.
//
// The passphrase is never stored in clear: it is enciphered to the user's
// "password" key pair and kept as an armoured message in the row and, for
// every mode but "never", also in a file of its own (mode 0600) in a folder
// private to the user that does not survive a reboot. The modes:
//   "never"   nothing is kept; storing a passphrase empties the fields and
//             removes the file;
//   "reboot"  read back from the file only: it ends when the file is gone;
//   "forever" read back from the row;
//   N         (decimal seconds, digits past the 64-bit range as its end;
//             other text counts as 0) read back from the row
//             until N seconds after it was last stored, then emptied and its
//             file removed the next time it is asked for.
// Once deciphered (or enciphered) the passphrase is also held in memory by
// the engine's PassphraseKeeper, bound to what it came from, for as long as
// the mode allows; a read then needs no OpenPGP tool run, and storing the
// passphrase that is held already enciphers nothing again (for a mode of N
// seconds only the expiry moves). Times are read from the keeper's clock.
// No log record ever carries the passphrase or its enciphered form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace models {

class PassphraseKeeper;

inline constexpr const char* kRememberNever = "never";
inline constexpr const char* kRememberReboot = "reboot";
inline constexpr const char* kRememberForever = "forever";

// Whether a remember mode is a number of seconds (any text but the three names).
inline bool IsTimedRememberMode(const std::string& mode) {
    return mode != kRememberNever && mode != kRememberReboot && mode != kRememberForever;
}

struct AccountSettings {
    int64_t Id = 0;
    int64_t CrvAccountId = 0;  // owner's cloud user id (not the local crv_user row id)
    int64_t EncryptEmail = 1;
    int64_t VerifyEmail = 1;
    std::string RememberPassphraseDuration = kRememberReboot;
    std::string PassphraseFileName;         // full path of the file of the kept passphrase; empty when none
    std::string EncryptedPassphrase;        // armoured message; empty when none
    int64_t PassphraseExpiresIn = 0;        // Unix seconds after which a timed passphrase is dropped; 0: none
    int64_t CheckForNewEmailInterval = 15;  // minutes; 0 or less: no scheduled check
    std::string Signature;
    int64_t InviteAcceptNotification = 1;
    int64_t InviteRequestNotification = 1;

    static const framework::orm::Schema<AccountSettings>& Meta();
    static std::string TableName();

    // Stores a passphrase as the record's mode says, on a record the caller
    // read (a caller changing the mode sets RememberPassphraseDuration first),
    // and writes the row when its Id is above 0. An empty passphrase changes
    // nothing, except that in mode "never" a passphrase file still named is
    // removed. A failure (enciphering, the file) is logged or silent and
    // leaves the kept passphrase as it was. Mode "never" drops what the
    // keeper holds for the user.
    void SetPassphraseValue(PassphraseKeeper& keeper, const std::string& passphrase);
    // The remembered passphrase in clear; empty when none is kept, it expired
    // (the fields are then emptied, the file removed and the row written) or
    // it cannot be read or deciphered.
    std::string GetPassphraseValue(PassphraseKeeper& keeper);
};

// AddAccountSettings, GetAccountSettingsById, GetAllAccountSettings,
// GetAllAccountSettingsTotal, UpdateAccountSettingsById (reads the row first;
// a missing row is its error and nothing is written), DeleteAccountSettings.
ORM_DATA_ACCESS(AccountSettings)

// The settings of a new user: both mail switches and both notification
// switches 1, mode "reboot", interval 15, the configuration's default
// signature, no passphrase.
AccountSettings DefaultAccountSettings(int64_t crvUserId);

// The row whose CrvAccountId is the cloud user id; the not-found error when
// the user has none.
framework::Result<AccountSettings> GetAccountSettingsByCrvUserId(int64_t crvUserId);

// CheckForNewEmailInterval of the user's row, or none when the user has no
// row (what the scheduled tasks are bound to at start-up).
std::optional<int64_t> GetEmailCheckInterval(int64_t crvUserId);

// The folder that holds the passphrase files: $XDG_RUNTIME_DIR when it is set
// and a folder of this user's own that only this user can enter; else the
// folder "corvane-<uid>" of the system temporary folder ($TMPDIR, else /tmp),
// made with mode 0700. Fails when that folder cannot be made or is not a
// folder of this user's own (a link is refused).
framework::Result<std::filesystem::path> PassphraseFolder();

}  // namespace models
