// The "password" key pair and the secrets it protects: through the real
// OpenPGP tool for the round trip and the pair made once, through a scripted
// tool for the failures; a clear secret never reaches a file system.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <string_view>

#include "framework/files.hpp"
#include "models/store/password_key.hpp"
#include "models/users_fixture.hpp"

namespace {

using testing_support::FakeToolRunner;
using users_test::UsersTest;

std::vector<models::PgpKey> PasswordRows(int64_t crvId) {
    framework::orm::ListArgs args;
    args.query = {{"PgpKeyCrvUserId", std::to_string(crvId)}, {"Purpose", "password"}};
    args.sortby = {"KeyType"};
    args.order = {"desc"};
    return framework::orm::List<models::PgpKey>(args).value_or(std::vector<models::PgpKey>{});
}

// The names of the files made in the watched folders since the last call. The
// kernel queues each event as the file is made, so a file that was made and
// removed again between two calls is still reported.
class FolderWatch {
public:
    explicit FolderWatch(const std::vector<std::filesystem::path>& folders)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        for (const auto& folder : folders)
            EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
    }
    ~FolderWatch() { ::close(fd_); }
    std::vector<std::string> Made() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[16384];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->mask & IN_Q_OVERFLOW) names.push_back("<events lost>");
                // ThreadSanitizer keeps scratch files of its own in the
                // temporary folder; they are not the program's.
                else if (event->len > 0 && !std::string_view(event->name).starts_with("tsan."))
                    names.push_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

TEST_F(UsersTest, PasswordPairIsMadeOnceAndSecretsRoundTripThroughTheTool) {
    CORVANE_REQUIRE_PEER(std::filesystem::exists(users_test::ToolPath()), "the OpenPGP tool");
    UseRealTool();
    AddUser(41, "Ann", "Example", "ann@example.org");
    // The debug lines (the tool's command lines) kept; both temporary folders
    // watched from the start.
    testing_support::StreamCapture debugLines;
    std::filesystem::create_directories(mailDir_ / "tmp");
    FolderWatch watch({tmp_.path(), mailDir_ / "tmp"});

    auto first = models::EncryptEmailPassword(TheEngine().Tool(), 41, "imap secret");
    ASSERT_TRUE(first) << first.error().text;
    // Making the pair exported both its keys (the secret one has no
    // passphrase) through memory only.
    EXPECT_EQ(watch.Made(), std::vector<std::string>{});
    EXPECT_TRUE(first->starts_with("-----BEGIN PGP MESSAGE-----")) << *first;
    EXPECT_EQ(first->find("imap secret"), std::string::npos);

    auto rows = PasswordRows(41);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].KeyType, "public");
    EXPECT_EQ(rows[1].KeyType, "private");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.KeyType);
        EXPECT_EQ(r.KeyId.size(), 16u);
        EXPECT_EQ(r.KeyId, rows[0].KeyId);
        EXPECT_EQ(r.Fingerprint, rows[0].Fingerprint);
        EXPECT_EQ(r.IsActive, 1);
    }
    EXPECT_TRUE(rows[0].Content.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
    EXPECT_TRUE(rows[1].Content.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
    auto held = [&] {
        auto ring = netpgp::PublicKeysList(TheEngine().Tool()).Items;
        return std::count_if(ring.begin(), ring.end(), [&](const auto& k) { return k.SecretKey == rows[0].KeyId; });
    };
    auto ring = netpgp::PublicKeysList(TheEngine().Tool()).Items;
    auto pair = std::find_if(ring.begin(), ring.end(), [&](const auto& k) { return k.SecretKey == rows[0].KeyId; });
    ASSERT_NE(pair, ring.end());
    EXPECT_EQ(pair->UserId, "Ann Example <ann@example.org>");
    EXPECT_EQ(pair->Fingerprint, rows[0].Fingerprint);
    const auto ringSize = ring.size();

    // Rows made inactive: the pair is still used and not made again; a
    // secret enciphered before still deciphers.
    ASSERT_TRUE(models::DisableActivePgpKeysExcept(41, "", {}, 1700000000));
    auto second = models::EncryptEmailPassword(TheEngine().Tool(), 41, "smtp secret");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(PasswordRows(41).size(), 2u);
    EXPECT_EQ(netpgp::PublicKeysList(TheEngine().Tool()).Items.size(), ringSize);
    EXPECT_EQ(held(), 1);

    EXPECT_EQ(models::DecryptEmailPassword(TheEngine().Tool(), 41, *first).value_or("?"), "imap secret");
    EXPECT_EQ(models::DecryptEmailPassword(TheEngine().Tool(), 41, *second).value_or("?"), "smtp secret");
    // An empty secret (a cleared password) enciphers and deciphers like any other.
    auto empty = models::EncryptEmailPassword(TheEngine().Tool(), 41, "");
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(models::DecryptEmailPassword(TheEngine().Tool(), 41, *empty).value_or("?"), "");
    auto garbage = models::DecryptEmailPassword(TheEngine().Tool(), 41, "not a message");
    EXPECT_FALSE(garbage);
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
    // Enciphering and deciphering made no file at all; the tool was handed
    // the secrets' memory files, and no secret was on a command line.
    EXPECT_EQ(watch.Made(), std::vector<std::string>{});
    const std::string lines = debugLines.Text();
    EXPECT_NE(lines.find("netPGPclt --encrypt --recipient " + rows[0].KeyId + " --armor --output /dev/fd/"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("netPGPclt --decrypt --passphrase --max-output"), std::string::npos) << lines;
    for (const char* secret : {"imap secret", "smtp secret"}) EXPECT_EQ(lines.find(secret), std::string::npos);
}

TEST_F(UsersTest, PasswordPairFailures) {
    struct Row {
        const char* name;
        bool userRow;
        bool refusePublicRow;  // the database refuses the public "password" row
        int generateExit;
        const char* error;
        framework::ErrorKind kind;
    };
    // What the tool prints when it made a key.
    const std::string made =
        "sec   4096/RSA (Encrypt or Sign) 0123456789ABCDEF 2026-01-01 [SC]\n"
        "      Key fingerprint: 00112233445566778899AABBCCDDEEFF01234567\n"
        "uid              Ann Example <ann@example.org>\n";
    const Row rows[] = {
        {"no user row", false, false, 0, "user not found in DB.", framework::ErrorKind::NotFound},
        {"the tool cannot make the pair", true, false, 1, "Password generation failed.", framework::ErrorKind::Other},
        {"the public row is not stored", true, true, 0, "No pgp key found", framework::ErrorKind::NotFound},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(framework::db::Exec("DELETE FROM crv_user"));
        ASSERT_TRUE(framework::db::Exec("DELETE FROM pgp_key"));
        ASSERT_TRUE(framework::db::Exec("DROP TRIGGER IF EXISTS refuse_public"));
        if (row.userRow) AddUser(41, "Ann", "Example", "ann@example.org");
        if (row.refusePublicRow) {
            ASSERT_TRUE(
                framework::db::Exec("CREATE TRIGGER refuse_public BEFORE INSERT ON pgp_key "
                                    "WHEN NEW.key_type = 'public' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        }
        auto tool = std::make_shared<FakeToolRunner>([&](const std::vector<std::string>& args) {
            if (args.front() == "--generate-key") return FakeToolRunner::Exited(row.generateExit, made);
            return FakeToolRunner::Exited(0);
        });
        for (bool encrypt : {true, false}) {
            auto out = encrypt ? models::EncryptEmailPassword(*tool, 41, "secret")
                               : models::DecryptEmailPassword(*tool, 41, "armoured");
            ASSERT_FALSE(out) << *out;
            EXPECT_EQ(out.error().text, row.error);
            EXPECT_EQ(out.error().kind, row.kind);
        }
        for (const auto& call : tool->Calls()) {
            EXPECT_NE(call.args.front(), "--encrypt");
            EXPECT_NE(call.args.front(), "--decrypt");
        }
        EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
    }
}

TEST_F(UsersTest, PasswordSecretsPassThroughTwoMemoryFilesThatAreGoneAfterwards) {
    AddUser(41, "Ann", "Example", "ann@example.org");
    AddPasswordRows(41, "0123456789ABCDEF");
    struct Seen {
        std::string input;  // the name of the input file
        std::string output;
        std::string content;
    };
    std::vector<Seen> seen;  // while the tool ran
    std::vector<std::string> paths;
    auto tool = std::make_shared<FakeToolRunner>([&](const std::vector<std::string>& args) {
        const std::string input = args.back();
        paths.push_back(input);
        paths.push_back(FakeToolRunner::ValueOf(args, "--output"));
        seen.push_back({FakeToolRunner::FileName(input), FakeToolRunner::FileName(paths.back()),
                        framework::ReadWholeFile(input).value_or("?")});
        if (args.front() != "--encrypt") return FakeToolRunner::Exited(2, "tool output\n");
        FakeToolRunner::WriteOutput(args, "ARMOURED");
        return FakeToolRunner::Exited(0);
    });

    // An empty secret is handed to the tool like any other.
    auto encrypted = models::EncryptEmailPassword(*tool, 41, "");
    ASSERT_TRUE(encrypted) << encrypted.error().text;
    EXPECT_EQ(*encrypted, "ARMOURED");
    auto decrypted = models::DecryptEmailPassword(*tool, 41, "armoured");
    ASSERT_FALSE(decrypted);
    EXPECT_EQ(decrypted.error().text, "tool output\n");

    auto calls = tool->Calls();
    ASSERT_EQ(calls.size(), 2u);
    const auto& enc = calls[0].args;
    ASSERT_EQ(enc.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(enc.begin(), enc.begin() + 5),
              (std::vector<std::string>{"--encrypt", "--recipient", "0123456789ABCDEF", "--armor", "--output"}));
    const auto& dec = calls[1].args;
    ASSERT_EQ(dec.size(), 8u);
    EXPECT_EQ(dec[0], "--decrypt");
    EXPECT_EQ(dec[2], "");              // the pair's empty passphrase
    EXPECT_EQ(dec[3], "--max-output");  // the decryption bound of the configuration
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].content, "");
    EXPECT_EQ(seen[1].content, "armoured");
    for (const auto& s : seen) {
        EXPECT_EQ(s.input, "input_password_pgp_key.asc");
        EXPECT_EQ(s.output, "output_password_pgp_key.asc");
    }
    // Clear secrets pass through memory only, and the files are gone.
    for (const auto& path : paths) {
        EXPECT_TRUE(path.starts_with("/dev/fd/")) << path;
        EXPECT_EQ(netpgp::MemoryFileDescriptor(path), -1) << path;
    }
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
}

}  // namespace
