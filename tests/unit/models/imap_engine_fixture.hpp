#pragma once
// A signed-in user (cloud id 41) with one mail account on a real Dovecot, a
// second client on the same mailbox for changes made "elsewhere", stored
// messages with files, a recording stand-in for the message download, and
// the engine's background tasks on threads the test joins.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/db.hpp"
#include "framework/ids.hpp"
#include "imap/dovecot_peer.hpp"
#include "models/engine/imap_connection.hpp"
#include "models/engine/imap_folder.hpp"
#include "models/engine/imap_idle.hpp"
#include "models/store/crv_email.hpp"
#include "models/store/email_folder.hpp"
#include "models/store/email_settings.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/users_fixture.hpp"

namespace imap_engine_test {

using testing_support::DovecotPeer;

// An enabled, authenticated account of user 41 (password "secret") with an
// INBOX row, for tests against a scripted server behind a FakeImapDialer.
struct ScriptedAccount {
    models::EmailAccount account;
    models::EmailSettings settings;
    models::EmailFolder inbox;
};
inline ScriptedAccount AddScriptedAccount() {
    ScriptedAccount out;
    out.account.EmailAccountCrvUserId = 41;
    out.account.EmailAccountEnabled = 1;
    EXPECT_TRUE(models::AddEmailAccount(out.account));
    out.settings.EmailAccountId = out.account.Id;
    out.settings.IncomingUsername = "alice";
    out.settings.IncomingServerHost = "localhost";
    out.settings.IncomingServerPort = 993;
    out.settings.IsAuthenticated = 1;
    out.settings.IncomingPassword = users_test::FakeArmour("secret");
    EXPECT_TRUE(models::AddEmailSettings(out.settings));
    out.inbox.FullName = out.inbox.Name = "INBOX";
    out.inbox.FolderEmailAccountId = out.account.Id;
    out.inbox.CrvUserId = 41;
    EXPECT_TRUE(models::AddEmailFolder(out.inbox));
    return out;
}

class ImapEngineTest : public users_test::UsersTest {
protected:
    // The Dovecot options (users, folders, dropped capabilities); each test
    // gets a Dovecot of its own with fresh mailboxes.
    virtual std::vector<std::string> PeerFlags() {
        return {"--user", "alice:secret", "--folder", "alice:Projects/2024", "--folder", "alice:Receipts"};
    }

    void SetUp() override {
        // Dovecot's unprivileged processes must reach its files: not below
        // the private TMPDIR that the stand-in OpenPGP tool set.
        if (DovecotPeer::Available()) {
            std::optional<std::string> tmpdir;
            if (const char* t = std::getenv("TMPDIR")) tmpdir = t;
            unsetenv("TMPDIR");
            peer_ = std::make_unique<DovecotPeer>(PeerFlags());
            if (tmpdir) setenv("TMPDIR", tmpdir->c_str(), 1);
        }
        UsersTest::SetUp();
        CORVANE_REQUIRE_PEER(DovecotPeer::Available(), "dovecot (Debian package dovecot-imapd)");
        ASSERT_TRUE(peer_->Ready()) << "Dovecot did not start";
        conf::Configuration.TLS.CaFile = peer_->CaFile();
        AddUser(41, "Ann", "Example", "alice@example.org");
        AddPasswordRows(41);
        models::OauthAccessToken session;
        session.ResourceOwnerId = 41;
        models::CurrentAccessToken::Set(session);
        TheEngine().Bind([this](models::Operations& ops) {
            ops.DownloadFolders = [this](const models::EmailAccount& account, const models::EmailSettings&,
                                         const std::vector<models::EmailFolder>& folders) -> framework::Status {
                std::lock_guard lock(downloadsMutex_);
                for (const auto& f : folders) downloads_.push_back(std::to_string(account.Id) + ":" + f.FullName);
                return {};
            };
        });
        accountId_ = AddAccount();
    }
    void TearDown() override {
        models::DeleteAllEmailAccountImapIdleConnection(TheEngine().Idle());
        JoinTasks();
        models::DeleteAllImapConnectionPools(TheEngine().ImapPools());
        models::CurrentAccessToken::Clear();
        if (other_) other_->Logout();
        other_.reset();
        if (HasFailure() && peer_) {
            std::ifstream log(peer_->Work() / "dovecot.log");
            std::cerr << "---- dovecot.log\n" << log.rdbuf() << "----\n";
        }
        peer_.reset();
        UsersTest::TearDown();
    }

    // The account's folder rows, with the events and downloads of that sync
    // forgotten: the starting point of the reconciliation and IDLE tests.
    void SyncFoldersFirst() {
        ASSERT_TRUE(models::SyncFolders(TheEngine(), Account(), Settings(), false));
        JoinTasks();
        ClearEvents();
        std::lock_guard lock(downloadsMutex_);
        downloads_.clear();
    }

    // Waits for the engine's background tasks and threads (an IDLE watch
    // runs until it is stopped).
    void JoinTasks() {
        DrainPushTasks();
        TheEngine().Threads().WaitAll();
        DrainPushTasks();
    }

    int64_t AddAccount(int64_t enabled = 1, int64_t authenticated = 1) {
        models::EmailAccount account;
        account.EmailAccountEmail = "alice@example.org";
        account.EmailAccountCrvUserId = 41;
        account.EmailAccountCrvEmailAccountId = 900;
        account.EmailAccountEnabled = enabled;
        EXPECT_TRUE(models::AddEmailAccount(account));
        models::EmailSettings s;
        s.EmailAccountId = account.Id;
        s.IncomingUsername = "alice";
        s.IncomingServerHost = "localhost";
        s.IncomingServerPort = peer_->Port();
        s.IsAuthenticated = authenticated;
        s.IncomingPassword = users_test::FakeArmour("secret");
        EXPECT_TRUE(models::AddEmailSettings(s));
        return account.Id;
    }
    models::EmailAccount Account(int64_t id = 0) { return *models::GetEmailAccountById(id ? id : accountId_); }
    models::EmailSettings Settings(int64_t id = 0) {
        return *models::GetEmailSettingsByEmailAccountId(id ? id : accountId_);
    }

    // The second client, logged in as alice.
    imap::Client& Other() {
        if (!other_) {
            auto c = imap::Client::Dial(peer_->Options());
            EXPECT_TRUE(c) << c.error().text;
            other_ = std::move(*c);
            EXPECT_TRUE(other_->Login("alice", "secret"));
        }
        return *other_;
    }
    // APPENDs a message; its UID.
    uint32_t Append(const std::string& folder, const std::string& subject, const std::vector<std::string>& flags = {}) {
        auto appended = Other().Append(folder, flags, std::nullopt, testing_support::TestMessage(subject));
        EXPECT_TRUE(appended) << (appended ? "" : appended.error().text);
        return appended ? appended->Uid : 0;
    }

    models::EmailFolder Folder(const std::string& fullName) {
        for (auto& f : models::GetAllEmailFolders(41, accountId_, ""))
            if (f.FullName == fullName) return f;
        ADD_FAILURE() << "no folder row " << fullName;
        return {};
    }
    // A stored message of the folder with a text file and an attachment.
    models::CrvEmail Store(const models::EmailFolder& folder, uint32_t uid, int64_t isRead = 0, int64_t isFlagged = 0) {
        models::CrvEmail m;
        m.Identifier = framework::NewUniqueId();
        m.UniqueIdentifier = std::to_string(uid);
        m.FolderId = folder.Id;
        m.EmailAccountId = accountId_;
        m.CrvUserId = 41;
        m.IsRead = isRead;
        m.IsFlagged = isFlagged;
        m.Subject = "uid " + std::to_string(uid);
        m.PlainTextMessageFileName = (mailDir_ / (m.Identifier + ".text.txt")).string();
        std::ofstream(m.PlainTextMessageFileName) << "text";
        std::filesystem::create_directories(mailDir_ / "attachment" / m.Identifier);
        std::ofstream(mailDir_ / "attachment" / m.Identifier / "a.txt") << "a";
        EXPECT_TRUE(models::AddCrvEmail(m));
        return m;
    }
    bool Exists(const models::CrvEmail& m) { return static_cast<bool>(models::GetCrvEmailById(m.Id)); }
    bool FilesExist(const models::CrvEmail& m) {
        return std::filesystem::exists(m.PlainTextMessageFileName) ||
               std::filesystem::exists(mailDir_ / "attachment" / m.Identifier);
    }
    std::vector<nlohmann::json> EventsOf(const std::string& type) {
        std::vector<nlohmann::json> out;
        for (auto& e : Events())
            if (e["type"] == type) out.push_back(e);
        return out;
    }
    std::vector<std::string> Downloads() {
        std::lock_guard lock(downloadsMutex_);
        return downloads_;
    }

    std::unique_ptr<DovecotPeer> peer_;
    int64_t accountId_ = 0;
    std::unique_ptr<imap::Client> other_;
    users_test::FakeCipherTool tool_{Tools()};
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::mutex downloadsMutex_;
    std::vector<std::string> downloads_;
};

}  // namespace imap_engine_test
