// Account settings and the remembered passphrase: every mode through set and
// get on a pinned clock (a tool that enciphers reversibly stands in for the
// OpenPGP tool), the passphrase file's folder, mode and removal, and the
// binding of the scheduled tasks to the settings rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "framework/clock.hpp"
#include "framework/files.hpp"
#include "models/engine/engine.hpp"
#include "models/store/account_settings.hpp"
#include "models/users_fixture.hpp"

namespace {

using users_test::FakeCipherTool;
using users_test::UsersTest;

constexpr int64_t kStoredAt = 1'800'000'000;
constexpr const char* kPassphrase = "correct horse";

class PassphraseTest : public UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        UseClock(clock_);
        AddUser(100, "Ann", "A", "ann@x.org");
        AddPasswordRows(100);
    }

    // A stored settings row of user 100 in that mode.
    models::AccountSettings StoredRow(const std::string& mode) {
        auto s = models::DefaultAccountSettings(100);
        s.RememberPassphraseDuration = mode;
        EXPECT_TRUE(models::AddAccountSettings(s));
        return s;
    }
    static models::AccountSettings Stored(const models::AccountSettings& s) {
        return models::GetAccountSettingsById(s.Id).value_or(models::AccountSettings{});
    }
    std::filesystem::path Folder() const { return tmp_.path() / ("corvane-" + std::to_string(::getuid())); }
    std::vector<std::string> PassphraseFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) names.push_back(e.path().string());
        return names;
    }

    models::PassphraseKeeper& Keeper() { return TheEngine().Passphrases(); }

    std::shared_ptr<framework::FakeClock> clock_ = std::make_shared<framework::FakeClock>(kStoredAt);
    FakeCipherTool tool_{Tools()};
};

TEST_F(PassphraseTest, EachModeThroughSetAndGet) {
    struct Row {
        const char* name;
        const char* mode;
        int64_t later;        // seconds after storing at which it is asked for
        bool returned;        // the passphrase comes back
        int64_t expiresIn;    // PassphraseExpiresIn once stored (0: none)
        bool keptAfterwards;  // the row and its file still hold it after the read
    };
    const Row rows[] = {
        {"never keeps nothing", "never", 0, false, 0, false},
        {"reboot, while its file exists", "reboot", 1'000'000, true, 0, true},
        {"forever, at any later time", "forever", 1'000'000, true, 0, true},
        {"60, in the second the expiry is reached", "60", 60, true, kStoredAt + 60, true},
        {"60, one second later", "60", 61, false, kStoredAt + 60, false},
        {"abc counts as 0, same second", "abc", 0, true, kStoredAt, true},
        {"abc counts as 0, next second", "abc", 1, false, kStoredAt, false},
        {"a negative number has expired at once", "-5", 0, false, kStoredAt - 5, false},
        // Periods past what a clock's time point holds (year 2262) or past
        // the 64-bit range: kept, not dropped or wrapped.
        {"ten thousand years", "315360000000", 1'000'000'000, true, kStoredAt + 315'360'000'000, true},
        {"digits past the 64-bit range", "99999999999999999999", 1'000'000'000, true,
         std::numeric_limits<int64_t>::max(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock_->SetUnix(kStoredAt);
        auto settings = StoredRow(row.mode);
        settings.SetPassphraseValue(Keeper(), kPassphrase);
        auto stored = Stored(settings);
        EXPECT_EQ(stored.PassphraseExpiresIn, row.expiresIn);
        if (std::string(row.mode) == "never") {
            EXPECT_EQ(stored.EncryptedPassphrase + stored.PassphraseFileName, "");
        } else {
            EXPECT_EQ(stored.EncryptedPassphrase, users_test::FakeArmour(kPassphrase));
            EXPECT_EQ(framework::ReadWholeFile(stored.PassphraseFileName).value_or(""), stored.EncryptedPassphrase);
        }

        clock_->SetUnix(kStoredAt + row.later);
        EXPECT_EQ(stored.GetPassphraseValue(Keeper()), row.returned ? kPassphrase : "");
        auto after = Stored(settings);
        EXPECT_EQ(!after.EncryptedPassphrase.empty(), row.keptAfterwards);
        if (!row.keptAfterwards) {
            EXPECT_EQ(after.PassphraseFileName, "");
            EXPECT_EQ(after.PassphraseExpiresIn, 0);
        }
        const bool fileKept = !after.PassphraseFileName.empty() && std::filesystem::exists(after.PassphraseFileName);
        EXPECT_EQ(fileKept, row.keptAfterwards);
        // An expired passphrase leaves no file on disk, not only no name in the row.
        if (!row.keptAfterwards) {
            EXPECT_TRUE(stored.PassphraseFileName.empty() || !std::filesystem::exists(stored.PassphraseFileName));
            EXPECT_TRUE(PassphraseFiles().empty());
        }
        ASSERT_TRUE(models::DeleteAccountSettings(settings.Id));
        for (const auto& f : PassphraseFiles()) std::filesystem::remove(f);
    }
}

// What the engine holds of the remembered passphrase: no tool run to read it
// back, none to store the same one again, and nothing held once the mode's
// period ends, whether it is read then or not.
TEST_F(PassphraseTest, TheEngineHoldsAPassphraseForItsPeriodOnlyAndEnciphersTheSameOneOnce) {
    auto runs = [&](const char* command) {
        auto calls = tool_.Calls();
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.args.front() == command; });
    };
    auto settings = StoredRow("60");
    settings.SetPassphraseValue(Keeper(), kPassphrase);
    EXPECT_EQ(runs("--encrypt"), 1);
    EXPECT_EQ(Keeper().Held(), 1u);
    EXPECT_EQ(Stored(settings).GetPassphraseValue(Keeper()), kPassphrase);
    EXPECT_EQ(runs("--decrypt"), 0);

    // The same passphrase 30 s later: nothing is enciphered, the period starts anew.
    clock_->SetUnix(kStoredAt + 30);
    auto opened = Stored(settings);
    opened.SetPassphraseValue(Keeper(), kPassphrase);
    EXPECT_EQ(runs("--encrypt"), 1);
    EXPECT_EQ(Stored(settings).PassphraseExpiresIn, kStoredAt + 90);
    EXPECT_EQ(Stored(settings).EncryptedPassphrase, opened.EncryptedPassphrase);
    EXPECT_EQ(Stored(settings).GetPassphraseValue(Keeper()), kPassphrase);

    // Held through the last second of the period, dropped at its end by the
    // engine's timer without any read.
    clock_->SetUnix(kStoredAt + 90);
    TheEngine().Workers().WaitIdle();
    EXPECT_EQ(Keeper().Held(), 1u);
    clock_->SetUnix(kStoredAt + 91);
    TheEngine().Workers().WaitIdle();
    EXPECT_EQ(Keeper().Held(), 0u);
    EXPECT_EQ(Stored(settings).GetPassphraseValue(Keeper()), "");
    EXPECT_EQ(runs("--decrypt"), 0);

    // Another passphrase is enciphered and held in its place.
    settings = Stored(settings);
    settings.SetPassphraseValue(Keeper(), "other");
    EXPECT_EQ(runs("--encrypt"), 2);
    EXPECT_EQ(Stored(settings).GetPassphraseValue(Keeper()), "other");
}

TEST_F(PassphraseTest, EachModeHoldsNoLongerThanItAllows) {
    struct Row {
        const char* name;
        const char* mode;
        bool held;                                             // held once stored
        std::function<void(models::AccountSettings&)> change;  // then this happens
        bool heldAfter;                                        // held after the next read
        const char* read;                                      // what that read gives
    };
    const Row rows[] = {
        {"never holds nothing", "never", false, [](auto&) {}, false, ""},
        {"reboot: held while the file is there", "reboot", true, [](auto&) {}, true, kPassphrase},
        {"reboot: dropped with the file", "reboot", true,
         [](auto& s) { std::filesystem::remove(s.PassphraseFileName); }, false, ""},
        {"forever: held on", "forever", true, [this](auto&) { clock_->SetUnix(kStoredAt + 10'000'000); }, true,
         kPassphrase},
        {"a new mode: dropped and deciphered anew", "forever", true,
         [](auto& s) { s.RememberPassphraseDuration = "reboot"; }, true, kPassphrase},
        {"switched to never: dropped", "forever", true,
         [this](auto& s) {
             s.RememberPassphraseDuration = "never";
             s.SetPassphraseValue(Keeper(), "");
         },
         false, ""},
        {"sign-out: dropped, read back from disk", "forever", true, [this](auto&) { TheEngine().DropSecrets(); }, true,
         kPassphrase},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock_->SetUnix(kStoredAt);
        auto settings = StoredRow(row.mode);
        settings.SetPassphraseValue(Keeper(), kPassphrase);
        EXPECT_EQ(Keeper().Held(), row.held ? 1u : 0u);
        if (std::string(row.mode) == "never") {
            EXPECT_TRUE(tool_.Calls().empty()) << "nothing enciphered";
        }
        auto read = Stored(settings);
        row.change(read);
        EXPECT_EQ(read.GetPassphraseValue(Keeper()), row.read);
        EXPECT_EQ(Keeper().Held(), row.heldAfter ? 1u : 0u);
        TheEngine().DropSecrets();
        ASSERT_TRUE(models::DeleteAccountSettings(settings.Id));
        for (const auto& f : PassphraseFiles()) std::filesystem::remove(f);
    }
}

TEST_F(PassphraseTest, TheFileIsPrivateAndOneFileAtATime) {
    auto settings = StoredRow("reboot");
    settings.SetPassphraseValue(Keeper(), "first");
    const std::string first = settings.PassphraseFileName;
    settings.SetPassphraseValue(Keeper(), "second");
    const std::string second = settings.PassphraseFileName;

    EXPECT_EQ(PassphraseFiles(), std::vector<std::string>{second});
    EXPECT_TRUE(std::filesystem::path(second).filename().string().starts_with("passphrase.txt"));
    EXPECT_NE(std::filesystem::path(second).filename(), "passphrase.txt");
    struct stat st {};
    ASSERT_EQ(::stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Stored(settings).GetPassphraseValue(Keeper()), "second");

    // Restarting the program changes nothing while the file exists; once the
    // file is gone the passphrase is too, although the row holds a copy.
    std::filesystem::remove(second);
    auto reread = Stored(settings);
    EXPECT_FALSE(reread.EncryptedPassphrase.empty());
    EXPECT_EQ(reread.GetPassphraseValue(Keeper()), "");

    // With XDG_RUNTIME_DIR private to the user, the file lives there.
    testing_support::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    settings.SetPassphraseValue(Keeper(), "third");
    EXPECT_EQ(std::filesystem::path(settings.PassphraseFileName).parent_path(), runtime.path());
    EXPECT_EQ(Stored(settings).GetPassphraseValue(Keeper()), "third");
    // One that others may enter is passed over.
    ::chmod(runtime.path().c_str(), 0755);
    settings.SetPassphraseValue(Keeper(), "fourth");
    EXPECT_EQ(std::filesystem::path(settings.PassphraseFileName).parent_path(), Folder());
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(PassphraseTest, EmptyPassphraseAndNeverLeaveNoFileBehind) {
    for (const char* mode : {"reboot", "forever", "60"}) {
        SCOPED_TRACE(mode);
        auto settings = StoredRow(mode);
        settings.SetPassphraseValue(Keeper(), kPassphrase);
        auto before = Stored(settings);
        settings.SetPassphraseValue(Keeper(), "");
        auto same = Stored(settings);
        EXPECT_EQ(same.EncryptedPassphrase, before.EncryptedPassphrase);
        EXPECT_EQ(same.PassphraseFileName, before.PassphraseFileName);
        EXPECT_EQ(same.PassphraseExpiresIn, before.PassphraseExpiresIn);
        EXPECT_TRUE(std::filesystem::exists(before.PassphraseFileName));

        // Switching to "never" without a passphrase: the row keeps its copy
        // (not returned), the clear-to-decipher file goes.
        settings.RememberPassphraseDuration = "never";
        settings.SetPassphraseValue(Keeper(), "");
        EXPECT_FALSE(std::filesystem::exists(before.PassphraseFileName));
        EXPECT_EQ(settings.GetPassphraseValue(Keeper()), "");
        EXPECT_EQ(Stored(settings).EncryptedPassphrase, before.EncryptedPassphrase);

        // With a passphrase, "never" empties all three fields.
        settings.SetPassphraseValue(Keeper(), kPassphrase);
        auto emptied = Stored(settings);
        EXPECT_EQ(emptied.EncryptedPassphrase + emptied.PassphraseFileName, "");
        EXPECT_EQ(emptied.PassphraseExpiresIn, 0);
    }
    EXPECT_EQ(PassphraseFiles(), std::vector<std::string>{});
}

TEST_F(PassphraseTest, FailuresKeepWhatWasKeptAndNothingSecretIsLogged) {
    auto settings = StoredRow("forever");
    settings.SetPassphraseValue(Keeper(), kPassphrase);
    const auto kept = Stored(settings);
    testing_support::LogCapture log;
    {
        FakeCipherTool failing(Tools(), true);
        settings.SetPassphraseValue(Keeper(), "new secret");
    }
    EXPECT_EQ(Stored(settings).EncryptedPassphrase, kept.EncryptedPassphrase);
    EXPECT_EQ(PassphraseFiles(), std::vector<std::string>{kept.PassphraseFileName});

    // A row that was never stored changes in memory only.
    auto loose = models::DefaultAccountSettings(100);
    loose.SetPassphraseValue(Keeper(), "loose");
    EXPECT_EQ(loose.GetPassphraseValue(Keeper()), "loose");
    EXPECT_EQ(Count("account_settings"), 1);
    std::filesystem::remove(loose.PassphraseFileName);

    // An enciphered text the tool refuses gives the empty text.
    auto broken = kept;
    broken.EncryptedPassphrase = "garbage";
    EXPECT_EQ(broken.GetPassphraseValue(Keeper()), "");

    bool encryptFailed = false, decryptFailed = false;
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("new secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(kPassphrase), std::string::npos) << line;
        EXPECT_EQ(line.find("esroh tcerroc"), std::string::npos) << line;  // the enciphered form
        encryptFailed |= line.find("[E] passphrase encryption failed:") != std::string::npos;
        decryptFailed |= line.find("[E] passphrase decrypt failed:") != std::string::npos;
    }
    EXPECT_TRUE(encryptFailed);
    EXPECT_TRUE(decryptFailed);
}

TEST_F(UsersTest, SettingsLookupAndUpdate) {
    EXPECT_FALSE(models::GetEmailCheckInterval(100));
    auto missing = models::GetAccountSettingsByCrvUserId(100);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(framework::ErrorKind::NotFound));

    auto user = AddUser(100, "Ann", "A", "ann@x.org");
    user.CheckAccountSettings();
    user.CheckAccountSettings();
    EXPECT_EQ(Count("account_settings"), 1);
    auto settings = models::GetAccountSettingsByCrvUserId(100);
    ASSERT_TRUE(settings);
    EXPECT_EQ(models::GetEmailCheckInterval(100), 15);
    settings->CheckForNewEmailInterval = 0;
    ASSERT_TRUE(models::UpdateAccountSettingsById(*settings));
    EXPECT_EQ(models::GetEmailCheckInterval(100), 0);

    // The update of a row that is gone writes nothing and says so.
    auto ghost = *settings;
    ghost.Id = 999;
    EXPECT_FALSE(models::UpdateAccountSettingsById(ghost));
    EXPECT_EQ(Count("account_settings"), 1);
}

}  // namespace
