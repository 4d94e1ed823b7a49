// The driver through the real OpenPGP tool from the build's bin folder, with a
// key ring of its own. Skipped when the tool has not been built (a failure
// under CI=1).
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "conf/configuration.hpp"
#include "framework/files.hpp"
#include "framework/log_file.hpp"
#include "lib/netpgp/netpgp.hpp"
#include "lib/netpgp/stand_in_tool.hpp"
#include "test_support.hpp"

namespace {

using testing_support::StreamCapture;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::TempTmpDir;

std::filesystem::path ToolPath() {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    return std::filesystem::path(bin ? bin : "") / netpgp::getNetPGPCommand();
}

bool IsUpperHex(const std::string& s, size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); });
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The signer check the message reader applies to the tool's standard output.
std::string SignerKeyId(const std::string& out) {
    std::string id;
    if (!RE2::PartialMatch(out, "Good [s|S]ignature")) return {};
    RE2::PartialMatch(out, R"re(Signer's KeyID:\s+"(\w+)")re", &id);
    return id;
}

class ThroughTheTool : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_PEER(std::filesystem::exists(ToolPath()), "the OpenPGP tool " + ToolPath().string());
        setenv("NETPGP_HOME", (home.path() / ".netpgp").c_str(), 1);
    }
    void TearDown() override { unsetenv("NETPGP_HOME"); }

    // A file of the test's own with the given content.
    std::string File(const std::string& name, const std::string& content = "") {
        auto p = files.path() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    static std::string Content(const std::string& path) { return framework::ReadWholeFile(path).value_or("?"); }

    // A 2048-bit key made through the runner (the driver's own generation is
    // always 4096 bits); its key id.
    std::string MakeSmallKey(const std::string& passphrase, const std::string& userId) {
        auto out = netpgp::ExecuteCommand(
            runner, {"--generate-key", "--numbits", "2048", "--s2k-mode", "3", "--s2k-count", "65536", "--passphrase",
                     passphrase, "--userid", userId, "--generate-subkeys-too"});
        EXPECT_TRUE(out.has_value()) << out.error().text;
        auto keys = netpgp::findKeyDataFromOutput(out.value_or(""));
        EXPECT_FALSE(keys.empty());
        return keys.empty() ? "" : keys.front().KeyId;
    }

    TempHome home;
    TempDir files;
    TempTmpDir tmp;
    netpgp::ProcessToolRunner runner{ToolPath()};
};

TEST_F(ThroughTheTool, GenerateListExportAndChangePassphrase) {
    auto key = netpgp::GenerateKeys(runner, "first pass", "Pub Lisher <publications@example.org>");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->UserId, "Pub Lisher <publications@example.org>");
    EXPECT_TRUE(IsUpperHex(key->SecretKey, 16)) << key->SecretKey;
    EXPECT_TRUE(IsUpperHex(key->Fingerprint, 40)) << key->Fingerprint;
    EXPECT_TRUE(key->Fingerprint.ends_with(key->SecretKey));

    auto listed = netpgp::PublicKeysList(runner);
    ASSERT_FALSE(listed.Items.empty());
    EXPECT_EQ(listed.Items.front(), *key);

    EXPECT_TRUE(netpgp::GetPublicKeyContent(runner, key->SecretKey)
                    .value_or("")
                    .starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
    auto wrong = netpgp::GetPrivateKeyContent(runner, key->SecretKey, "wrong");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().text.starts_with("Invalid passphrase provided")) << wrong.error().text;
    EXPECT_TRUE(netpgp::GetPrivateKeyContent(runner, key->SecretKey, "first pass")
                    .value_or("")
                    .starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----"));

    auto signed_wrong = netpgp::SignMessage(runner, key->SecretKey, "text", "wrong", true);
    ASSERT_FALSE(signed_wrong.has_value());
    EXPECT_TRUE(Lower(signed_wrong.error().text).starts_with("bad passphrase")) << signed_wrong.error().text;

    EXPECT_TRUE(netpgp::ChangePassphrase(runner, key->SecretKey, "first pass", "second pass"));
    EXPECT_FALSE(netpgp::ChangePassphrase(runner, key->SecretKey, "first pass", "third pass"));
    EXPECT_TRUE(netpgp::GetPrivateKeyContent(runner, key->SecretKey, "second pass").has_value());

    // A key the ring holds is taken again (an update with nothing new) and
    // reported under its own key id.
    auto exported = netpgp::GetPublicKeyContent(runner, key->SecretKey);
    auto again = netpgp::ImportPublicKey(runner, File("pub.asc", exported.value_or("")));
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_EQ(again->KeyId, key->SecretKey);
    EXPECT_EQ(netpgp::PublicKeysList(runner).Items.size(), listed.Items.size());
    EXPECT_EQ(tmp.Entries(), std::vector<std::string>{});
}

TEST_F(ThroughTheTool, EncryptDecryptSignAndVerify) {
    std::string key = MakeSmallKey("pass", "Ann Example <ann@example.org>");
    ASSERT_FALSE(key.empty());
    const std::string text = "Hello,\nthis is the message.\n";

    auto encrypted = netpgp::EncryptString(runner, key, text);
    ASSERT_TRUE(encrypted.has_value()) << encrypted.error().text;
    std::string in = File("enc.asc", *encrypted), out = File("dec.txt");
    auto plain = netpgp::ExecuteCommandNew(runner, {"--decrypt", "--passphrase", "pass", "--output", out, in});
    EXPECT_EQ(plain.ExitCode, netpgp::kDecryptNoSignature) << plain.Stderr;
    EXPECT_EQ(Content(out), text);

    auto sealed = netpgp::SignAndEncryptString(runner, key, key, "pass", text);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    in = File("sealed.asc", *sealed);
    out = File("sealed.txt");
    auto opened = netpgp::ExecuteCommandNew(runner, {"--decrypt", "--passphrase", "pass", "--output", out, in});
    EXPECT_EQ(opened.ExitCode, netpgp::kDecryptGoodSignature) << opened.Stderr;
    EXPECT_EQ(SignerKeyId(opened.Stdout), key) << opened.Stdout;
    EXPECT_EQ(Content(out), text);

    auto refused = netpgp::SignAndEncryptString(runner, key, key, "wrong", text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Lower(refused.error().text).starts_with("bad passphrase")) << refused.error().text;

    auto signature = netpgp::SignMessage(runner, key, text, "pass", true);
    ASSERT_TRUE(signature.has_value()) << signature.error().text;
    EXPECT_TRUE(signature->starts_with("-----BEGIN PGP SIGNATURE-----"));
    std::string sig = File("msg.sig", *signature), msg = File("msg.txt", text);
    auto good = netpgp::ExecuteCommandNew(runner, {"--verify", sig, msg});
    EXPECT_EQ(good.ExitCode, 0);
    EXPECT_EQ(good.Stderr, "");
    EXPECT_EQ(SignerKeyId(good.Stdout), key);
    std::string changed = text;
    changed[0] = 'J';
    auto bad = netpgp::ExecuteCommandNew(runner, {"--verify", sig, File("changed.txt", changed)});
    EXPECT_NE(bad.ExitCode, 0);

    auto clear = netpgp::SignMessage(runner, key, text, "pass", false);
    ASSERT_TRUE(clear.has_value()) << clear.error().text;
    EXPECT_TRUE(clear->starts_with("-----BEGIN PGP SIGNED MESSAGE-----"));
    EXPECT_EQ(netpgp::ExecuteCommandNew(runner, {"--verify", File("clear.asc", *clear)}).ExitCode, 0);
    EXPECT_EQ(tmp.Entries(), std::vector<std::string>{});
}

TEST_F(ThroughTheTool, UserIdsAndSecretImport) {
    std::string key = MakeSmallKey("", "Bo Example <bo@example.org>");
    ASSERT_FALSE(key.empty());
    netpgp::AddUserIdToKey(runner, key, "Bo Example <bo@work.example.org>");
    auto listing = netpgp::ExecuteCommand(runner, {"--list-keys"}).value_or("");
    EXPECT_NE(listing.find("uid   Bo Example <bo@work.example.org>"), std::string::npos) << listing;
    EXPECT_EQ(netpgp::KeyUserIds(runner, key).value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"Bo Example <bo@example.org>", "Bo Example <bo@work.example.org>"}));
    EXPECT_EQ(netpgp::KeyUserIds(runner, "0123456789ABCDEF").value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{});
    netpgp::DeleteUserIdFromKey(runner, key, "Bo Example <bo@work.example.org>");
    listing = netpgp::ExecuteCommand(runner, {"--list-keys"}).value_or("");
    EXPECT_EQ(listing.find("bo@work.example.org"), std::string::npos) << listing;

    std::string secret = netpgp::GetPrivateKeyContent(runner, key, "").value_or("");
    // Into a second key ring: the secret key comes back as a private record.
    TempDir other;
    setenv("NETPGP_HOME", (other.path() / ".netpgp").c_str(), 1);
    auto imported = netpgp::ImportPrivateKey(runner, "", File("sec.asc", secret));
    ASSERT_TRUE(imported.has_value()) << imported.error().text;
    EXPECT_EQ(imported->KeyType, "private");
    EXPECT_FALSE(imported->IsSubKey);
    EXPECT_EQ(imported->KeyId, key);
    auto garbage = netpgp::ImportPrivateKey(runner, "", File("garbage.asc", "not a key"));
    ASSERT_FALSE(garbage.has_value());
}

TEST_F(ThroughTheTool, AUserIdCannotForgeTheFingerprintOfItsKey) {
    // The listing readers take 4096-bit keys only: the fixture key, given a
    // user id with a line feed and a "Key fingerprint:" line of its own.
    const std::string forged = "0000111122223333444455556666777788889999";
    const std::string fixture = std::string(CORVANE_SOURCE_DIR) + "/tests/support/keys/alice-4096-secret.asc";
    auto imported = netpgp::ImportPrivateKey(runner, "fixture-passphrase", fixture);
    ASSERT_TRUE(imported.has_value()) << imported.error().text;
    const std::string key = imported->KeyId;
    auto added = netpgp::ExecuteCommand(runner, {"--add-userid", "Eve <eve@example.org>\nKey fingerprint: " + forged,
                                                 "--keyid", key, "--passphrase", "fixture-passphrase"});
    ASSERT_TRUE(added.has_value()) << added.error().text;
    auto listed = netpgp::PublicKeysList(runner);
    ASSERT_FALSE(listed.Items.empty());
    const netpgp::GenerateKey& item = listed.Items.front();
    EXPECT_EQ(item.SecretKey, key);
    EXPECT_TRUE(IsUpperHex(item.Fingerprint, 40) && item.Fingerprint.ends_with(key)) << item.Fingerprint;
    EXPECT_EQ(item.UserId, "Eve <eve@example.org>\\x0AKey fingerprint: " + forged);
    for (const auto& found : listed.Items) EXPECT_NE(found.Fingerprint, forged);
}

TEST_F(ThroughTheTool, ClearSignedTextVerifiesOnlyWithNothingAroundIt) {
    std::string key = MakeSmallKey("pass", "Ann Example <ann@example.org>");
    ASSERT_FALSE(key.empty());
    auto clear = netpgp::SignMessage(runner, key, "Pay 10 EUR.\n", "pass", false);
    ASSERT_TRUE(clear.has_value()) << clear.error().text;
    const std::string outside = "Verification failed: the input holds text outside the signed block\n";
    struct Row {
        const char* name;
        std::string content;
        int exit_code;
        std::string err;
    };
    const Row rows[] = {
        {"the block alone", *clear, 0, ""},
        {"blank lines around", "\n \n" + *clear + "\r\n\n", 0, ""},
        {"text after", *clear + "\nAnd 1000 EUR more.\n", 1, outside},
        {"text before", "Pay 1000 EUR.\n\n" + *clear, 1, outside},
        {"a second block after", *clear + *clear, 1, outside},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto run = netpgp::ExecuteCommandNew(runner, {"--verify", File("clear.asc", row.content)});
        EXPECT_EQ(run.ExitCode, row.exit_code);
        EXPECT_EQ(run.Stderr, row.err);
        EXPECT_EQ(SignerKeyId(run.Stdout), row.exit_code == 0 ? key : "") << run.Stdout;
    }
}

TEST_F(ThroughTheTool, DecryptionStopsAtTheConfiguredBound) {
    std::string key = MakeSmallKey("", "Bo Example <bo@example.org>");
    ASSERT_FALSE(key.empty());
    const std::string text(5000, 'x');
    auto encrypted = netpgp::EncryptString(runner, key, text);
    ASSERT_TRUE(encrypted.has_value()) << encrypted.error().text;
    std::string in = File("enc.asc", *encrypted), out = File("dec.txt");

    const int64_t saved = conf::Configuration.DecryptedSizeLimit;
    conf::Configuration.DecryptedSizeLimit = 4999;
    auto refused = netpgp::DecryptFile(runner, "", in, out);
    conf::Configuration.DecryptedSizeLimit = saved;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "Decryption failed: the output exceeds the limit of 4999 bytes\n");
    EXPECT_EQ(Content(out), "");

    ASSERT_TRUE(netpgp::DecryptFile(runner, "", in, out).has_value());
    EXPECT_EQ(Content(out), text);
}

TEST_F(ThroughTheTool, NoMessageTextPassphraseOrKeyInTheStreamsOrTheLog) {
    auto log = std::make_shared<framework::FileLogSink>(files.path() / "crv.log");
    logs::AddSink(log);
    StreamCapture out(1), err(2);

    const std::string pass = "pass-MARKER-P", body = "Dear Bo,\nthe body-MARKER-B stays here.\n";
    std::string key = MakeSmallKey(pass, "Mark <mark@example.org>");
    std::vector<std::string> results;
    for (bool detached : {true, false})
        results.push_back(netpgp::SignMessage(runner, key, body, pass, detached).value_or(""));
    (void)netpgp::SignMessage(runner, key, body, "wrong-MARKER-W", true);
    results.push_back(netpgp::SignAndEncryptString(runner, key, key, pass, body).value_or(""));
    results.push_back(netpgp::EncryptString(runner, key, body).value_or(""));
    std::string plain = File("plain.txt");
    (void)netpgp::DecryptFile(runner, pass, File("sealed.asc", results.back()), plain);
    results.push_back(netpgp::GetPrivateKeyContent(runner, key, pass).value_or(""));
    results.push_back(netpgp::GetPublicKeyContent(runner, key).value_or(""));
    (void)netpgp::ImportPrivateKey(runner, pass, File("secret.asc", results.back()));
    netpgp::PublicKeysList(runner);

    const std::string streams = out.Text() + err.Text();
    logs::RemoveSink(log);
    log.reset();
    const std::string logged = Content((files.path() / "crv.log").string());
    EXPECT_EQ(Content(plain), body);
    EXPECT_NE(streams.find("netpgp.SignMessage text length: " + std::to_string(body.size())), std::string::npos);
    std::vector<std::string> secrets = {"MARKER", "BEGIN PGP"};
    for (const std::string& result : results) {
        ASSERT_GT(result.size(), 200u);
        secrets.push_back(result.substr(result.size() - 120, 60));  // a stretch of the armoured data
    }
    for (const std::string& secret : secrets) {
        EXPECT_EQ(streams.find(secret), std::string::npos) << secret << " in\n" << streams;
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
    }
}

}  // namespace
