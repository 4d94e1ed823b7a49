#include "models/store/account_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf/configuration.hpp"
#include "framework/clock.hpp"
#include "framework/files.hpp"
#include "framework/log.hpp"
#include "framework/numbers.hpp"
#include "models/store/password_key.hpp"
#include "models/store/secret_keepers.hpp"

namespace models {

namespace orm = framework::orm;
namespace fs = std::filesystem;

const orm::Schema<AccountSettings>& AccountSettings::Meta() {
    using T = AccountSettings;
    static const orm::Schema<T> schema{
        "account_settings",
        {
            ORM_FIELD(T, Id, "id", "id", orm::Pk),
            ORM_FIELD(T, CrvAccountId, "crv_account_id", "crv_account_id", orm::Index),
            ORM_FIELD(T, EncryptEmail, "encrypt_email", "encrypt_email"),
            ORM_FIELD(T, VerifyEmail, "verify_email", "verify_email"),
            ORM_FIELD(T, RememberPassphraseDuration, "remember_passphrase_duration", "remember_passphrase_duration",
                      orm::Size(128)),
            ORM_FIELD(T, PassphraseFileName, "passphrase_file_name", "passphrase_file_name", orm::Size(128)),
            ORM_FIELD(T, EncryptedPassphrase, "encrypted_passphrase", "encrypted_passphrase", orm::Size(128)),
            ORM_FIELD(T, PassphraseExpiresIn, "passphrase_expires_in", "passphrase_expires_in"),
            ORM_FIELD(T, CheckForNewEmailInterval, "check_for_new_email_interval", "check_for_new_email_interval"),
            ORM_FIELD(T, Signature, "signature", "signature", orm::Size(128)),
            ORM_FIELD(T, InviteAcceptNotification, "invite_accept_notification", "invite_accept_notification"),
            ORM_FIELD(T, InviteRequestNotification, "invite_request_notification", "invite_request_notification"),
        },
    };
    return schema;
}

std::string AccountSettings::TableName() { return Meta().Info().table; }

namespace {

constexpr const char* kPassphraseFilePrefix = "passphrase.txt";

// Whether dir is a folder of this user's own (not a link) that nobody else can
// enter; with repair, a group or other bit on it is taken away first.
bool IsPrivateFolder(const fs::path& dir, bool repair) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) == 0) return true;
    return repair && ::chmod(dir.c_str(), 0700) == 0;
}

// The seconds of a numeric mode: a decimal integer (an optional sign and
// digits; past the 64-bit range, its end), anything else 0.
int64_t ModeSeconds(const std::string& mode) { return framework::SaturatedDecimalOrZero(mode); }

void RemoveFile(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

// A new file "passphrase.txt<unique>" of mode 0600 in the private folder
// holding text; its path, or none when it could not be made or written (a
// half-written file is removed).
std::optional<std::string> WritePassphraseFile(const std::string& text) {
    auto folder = PassphraseFolder();
    if (!folder) return std::nullopt;
    std::string name = (*folder / (std::string(kPassphraseFilePrefix) + "XXXXXX")).string();
    int fd = ::mkstemp(name.data());
    if (fd < 0) return std::nullopt;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = ::close(fd) == 0 && done == text.size();
    if (!ok) {
        RemoveFile(name);
        return std::nullopt;
    }
    return name;
}

void ForgetPassphrase(AccountSettings& s) {
    RemoveFile(s.PassphraseFileName);
    s.PassphraseFileName.clear();
    s.EncryptedPassphrase.clear();
    s.PassphraseExpiresIn = 0;
}

void Store(const AccountSettings& s) {
    if (s.Id <= 0) return;
    if (auto stored = UpdateAccountSettingsById(s); !stored)
        logs::Error("account settings update failed:", stored.error());
}

// What a passphrase enciphered as `enciphered` is bound to in the keeper, as
// the record says now.
PassphraseBinding BindingOf(const AccountSettings& s, const std::string& enciphered) {
    return PassphraseBinding{s.RememberPassphraseDuration, enciphered, s.PassphraseFileName, s.PassphraseExpiresIn};
}

// The enciphered text a read of the record's mode goes by: the file's for
// "reboot", the row's otherwise; none when there is no such text.
std::optional<std::string> KeptText(const AccountSettings& s) {
    if (s.RememberPassphraseDuration != kRememberReboot) {
        if (s.EncryptedPassphrase.empty()) return std::nullopt;
        return s.EncryptedPassphrase;
    }
    if (s.PassphraseFileName.empty()) return std::nullopt;
    auto content = framework::ReadWholeFile(s.PassphraseFileName);
    if (!content || content->empty()) return std::nullopt;
    return std::move(*content);
}

std::string Decipher(netpgp::ToolRunner& tool, int64_t crvUserId, const std::string& enciphered) {
    if (enciphered.empty()) return {};
    auto clear = DecryptEmailPassword(tool, crvUserId, enciphered);
    if (!clear) {
        logs::Error("passphrase decrypt failed:", clear.error());
        return {};
    }
    return *clear;
}

// The passphrase of `enciphered`: the one the keeper holds for it, else
// deciphered by the tool and held from then on.
std::string Remembered(PassphraseKeeper& keeper, const AccountSettings& s, const std::string& enciphered) {
    const auto binding = BindingOf(s, enciphered);
    if (auto held = keeper.Find(s.CrvAccountId, binding)) return std::move(*held);
    std::string clear = Decipher(keeper.Tool(), s.CrvAccountId, enciphered);
    keeper.Hold(s.CrvAccountId, binding, clear);
    return clear;
}

}  // namespace

void AccountSettings::SetPassphraseValue(PassphraseKeeper& keeper, const std::string& passphrase) {
    const std::string& mode = RememberPassphraseDuration;
    if (mode == kRememberNever) {
        // Nothing is kept: not in memory, not on disk, not enciphered.
        keeper.Drop(CrvAccountId);
        if (passphrase.empty()) {
            RemoveFile(PassphraseFileName);
            return;
        }
        ForgetPassphrase(*this);
        Store(*this);
        return;
    }
    if (passphrase.empty()) return;
    const int64_t now = keeper.Clock().NowUnix();
    // The passphrase held already, for what the record keeps now: nothing is
    // enciphered again; a timed one's period starts anew.
    if (auto kept = KeptText(*this); kept && keeper.Holds(CrvAccountId, BindingOf(*this, *kept), passphrase)) {
        if (!IsTimedRememberMode(mode)) return;
        PassphraseExpiresIn = framework::SaturatingAdd(now, ModeSeconds(mode));
        Store(*this);
        keeper.Hold(CrvAccountId, BindingOf(*this, *kept), passphrase);
        return;
    }
    auto enciphered = EncryptEmailPassword(keeper.Tool(), CrvAccountId, passphrase);
    if (!enciphered) {
        logs::Error("passphrase encryption failed:", enciphered.error());
        return;
    }
    auto file = WritePassphraseFile(*enciphered);
    if (!file) return;
    RemoveFile(PassphraseFileName);
    PassphraseFileName = *file;
    EncryptedPassphrase = std::move(*enciphered);
    PassphraseExpiresIn = IsTimedRememberMode(mode) ? framework::SaturatingAdd(now, ModeSeconds(mode)) : 0;
    Store(*this);
    keeper.Hold(CrvAccountId, BindingOf(*this, EncryptedPassphrase), passphrase);
}

std::string AccountSettings::GetPassphraseValue(PassphraseKeeper& keeper) {
    const std::string& mode = RememberPassphraseDuration;
    if (IsTimedRememberMode(mode) && !(EncryptedPassphrase.empty() && PassphraseFileName.empty())) {
        const int64_t now = keeper.Clock().NowUnix();
        if (now > PassphraseExpiresIn) {
            logs::Error("this.RememberPassphraseDuration", mode);
            logs::Error("passphrase expired", now, PassphraseExpiresIn);
            keeper.Drop(CrvAccountId);
            ForgetPassphrase(*this);
            Store(*this);
            return {};
        }
    }
    auto kept = mode == kRememberNever ? std::nullopt : KeptText(*this);
    if (!kept) {
        keeper.Drop(CrvAccountId);
        return {};
    }
    return Remembered(keeper, *this, *kept);
}

AccountSettings DefaultAccountSettings(int64_t crvUserId) {
    AccountSettings s;
    s.CrvAccountId = crvUserId;
    s.Signature = conf::Configuration.DefaultSignatureText;
    return s;
}

framework::Result<AccountSettings> GetAccountSettingsByCrvUserId(int64_t crvUserId) {
    return orm::First<AccountSettings>({{"CrvAccountId", std::to_string(crvUserId)}});
}

std::optional<int64_t> GetEmailCheckInterval(int64_t crvUserId) {
    auto settings = GetAccountSettingsByCrvUserId(crvUserId);
    if (!settings) return std::nullopt;
    return settings->CheckForNewEmailInterval;
}

framework::Result<fs::path> PassphraseFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && IsPrivateFolder(runtime, false))
        return fs::path(runtime);
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("corvane-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return framework::Fail("mkdir " + dir.string() + ": " + std::strerror(errno));
    if (!IsPrivateFolder(dir, true)) return framework::Fail(dir.string() + " is not a private folder of this user");
    return dir;
}

}  // namespace models
