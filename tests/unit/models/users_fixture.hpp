#pragma once
// A fresh store for the user records, account settings and the password key
// pair: its own HOME, temporary folder, key ring and passphrase folder, the
// compiled-in configuration, and helpers to reach the real OpenPGP tool or a
// fake one that enciphers reversibly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "conf/configuration.hpp"
#include "framework/files.hpp"
#include "lib/netpgp/fake_tool_runner.hpp"
#include "lib/netpgp/netpgp.hpp"
#include "lib/netpgp/stand_in_tool.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/password_key.hpp"
#include "models/store/pgp_key.hpp"
#include "models/store_fixture.hpp"
#include "test_support.hpp"

namespace users_test {

// The real tool from the build's bin folder.
inline std::filesystem::path ToolPath() {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    return std::filesystem::path(bin ? bin : "") / netpgp::getNetPGPCommand();
}

// The fake tool's "encryption": a marked armour around the reversed text,
// so the clear text never appears in what is stored.
inline std::string FakeArmour(std::string text) {
    std::reverse(text.begin(), text.end());
    return "-----BEGIN PGP MESSAGE-----\n" + text + "\n-----END PGP MESSAGE-----\n";
}

// A tool that encrypts and decrypts with FakeArmour and refuses anything
// else; with failEncrypt every encryption fails. Given a route, the route
// runs it for the lifetime of the object.
class FakeCipherTool {
public:
    explicit FakeCipherTool(bool failEncrypt = false)
        : runner_(std::make_shared<testing_support::FakeToolRunner>(
              [failEncrypt](const std::vector<std::string>& args) { return Answer(args, failEncrypt); })) {}
    explicit FakeCipherTool(testing_support::ToolRoute& route, bool failEncrypt = false) : FakeCipherTool(failEncrypt) {
        routed_.emplace(route, runner_);
    }
    std::vector<testing_support::FakeToolRunner::Call> Calls() { return runner_->Calls(); }
    const std::shared_ptr<testing_support::FakeToolRunner>& Runner() const { return runner_; }

private:
    static netpgp::RunOutcome Answer(const std::vector<std::string>& args, bool failEncrypt) {
        using testing_support::FakeToolRunner;
        const std::string input = framework::ReadWholeFile(args.back()).value_or("");
        if (args.front() == "--encrypt" && !failEncrypt) {
            FakeToolRunner::WriteOutput(args, FakeArmour(input));
            return FakeToolRunner::Exited(0);
        }
        const std::string head = "-----BEGIN PGP MESSAGE-----\n", tail = "\n-----END PGP MESSAGE-----\n";
        if (args.front() == "--decrypt" && input.starts_with(head) && input.ends_with(tail)) {
            std::string text = input.substr(head.size(), input.size() - head.size() - tail.size());
            std::reverse(text.begin(), text.end());
            FakeToolRunner::WriteOutput(args, text);
            return FakeToolRunner::Exited(0);
        }
        return FakeToolRunner::Exited(1, "refused by the fake tool\n");
    }
    std::shared_ptr<testing_support::FakeToolRunner> runner_;
    std::optional<testing_support::RoutedTool> routed_;
};

class UsersTest : public store_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        savedConf_ = conf::Configuration;
        conf::Configuration = conf::FirstSet();
        setenv("NETPGP_HOME", (home_.path() / ".netpgp").c_str(), 1);
        if (const char* x = std::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = x, hadRuntime_ = true;
        unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        // Push tasks still running read the configuration: they end first.
        DrainPushTasks();
        unsetenv("NETPGP_HOME");
        if (hadRuntime_) setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
        conf::Configuration = savedConf_;
        StoreTest::TearDown();
    }

    // The real tool for the rest of the test.
    void UseRealTool() { Tools().Use(std::make_shared<netpgp::ProcessToolRunner>(ToolPath())); }

    models::CrvUser AddUser(int64_t crvId, const std::string& first, const std::string& last,
                            const std::string& primary) {
        models::CrvUser u;
        u.CrvId = crvId;
        u.FirstName = first;
        u.LastName = last;
        u.PrimaryEmailAddress = primary;
        EXPECT_TRUE(models::AddCrvUser(u));
        return u;
    }

    // The two rows of a "password" pair without a key in any ring (for the
    // fake tool, which needs no key).
    void AddPasswordRows(int64_t crvId, const std::string& keyId = "0123456789ABCDEF") {
        for (const char* type : {"public", "private"}) {
            models::PgpKey k;
            k.PgpKeyCrvUserId = crvId;
            k.KeyId = keyId;
            k.KeyType = type;
            k.Purpose = models::kPurposePassword;
            k.IsActive = 1;
            EXPECT_TRUE(models::AddPgpKey(k));
        }
    }

    // What is left in the temporary folder but the folders of the test's own
    // helpers (stand-ins, scratch key rings) and the passphrase folder.
    std::vector<std::string> TempFilesLeft() const {
        std::vector<std::string> left;
        for (const auto& name : tmp_.Entries())
            if (!name.starts_with("corvane-")) left.push_back(name);
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(mailDir_ / "tmp", ec))
            left.push_back(entry.path().filename().string());
        return left;
    }

    testing_support::TempHome home_;
    testing_support::TempTmpDir tmp_;
    conf::ConfigurationRecord savedConf_;
    std::string savedRuntime_;
    bool hadRuntime_ = false;
};

}  // namespace users_test
