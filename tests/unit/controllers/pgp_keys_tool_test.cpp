// /api/keys through the real OpenPGP tool (fixture RSA-4096 pairs, a key
// ring of the test's own) with a scripted cloud: key file uploads, the
// passphrase change and the export, the download of the cloud's private key
// and the sync. Skipped when the tool has not been built (a failure under CI=1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "controllers/keys_fixture.hpp"

namespace {

using keys_test::kAlice;
using keys_test::kAnn;
using keys_test::kBob;
using keys_test::kBobKey;
using keys_test::KeysTest;
using keys_test::kFixturePass;
using nlohmann::json;

class KeysThroughTheTool : public KeysTest {
protected:
    void SetUp() override {
        KeysTest::SetUp();
        CORVANE_REQUIRE_PEER(std::filesystem::exists(users_test::ToolPath()), "the OpenPGP tool");
        UseRealTool();
    }
    // The cloud accepts every upload with a fresh id and keeps nothing else.
    void CloudAcceptsUploads() {
        Cloud([this](const framework::HttpRequest& r) {
            if (r.Method == "POST") {
                auto sent = json::parse(r.Body);
                return std::pair{201, KeyRecord(nextId_++, sent["key_id"], sent["key_type"], sent["content"]).dump()};
            }
            return std::pair{404, std::string(R"({"error":"not_found","error_description":"none"})")};
        });
    }
    int64_t nextId_ = 100;
};

int64_t ActiveCount(const std::vector<models::PgpKey>& rows) {
    return std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.IsActive == 1; });
}

TEST_F(KeysThroughTheTool, KeyFileUploads) {
    CloudAcceptsUploads();
    OlderKeys(kAnn);
    const std::string alice = keys_test::FixtureText(kAlice);
    struct Row {
        const char* name;
        std::optional<std::string> file;
        std::string passphrase;
        int status;
        std::string answer;
    };
    const Row refused[] = {
        {"no file", std::nullopt, "", 400, R"({"error":"upload","error_description":"Pgp key file is missing."})"},
        {"not a key", std::string("hello"), "", 400,
         R"({"error":"upload","error_description":"Not a valid PGP file."})"},
        {"a private key without a passphrase", alice, "", 401,
         R"({"error":"validation_error","error_description":"Passphrase Can not be empty"})"},
        {"a private key with blanks for a passphrase", alice, "   ", 401,
         R"({"error":"validation_error","error_description":"Passphrase Can not be empty"})"},
        {"a private key with a wrong passphrase", alice, "wrong", 400,
         R"({"error":"netpgp","error_description":"Bad Passphrase.","bad_passphrase":true})"},
        {"a damaged private key", std::string("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxx\n"), "pw", 400, "*"},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        auto res = Upload(row.file, row.passphrase);
        EXPECT_EQ(res.status, row.status);
        if (row.answer != "*") {
            EXPECT_EQ(res.body, row.answer);
        } else {
            EXPECT_EQ(Body(res)["error"], "netpgp") << res.body;
        }
        EXPECT_EQ(Rows(kAnn).size(), 4u);
        EXPECT_EQ(ActiveCount(Rows(kAnn)), 4);
        EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
    }
    EXPECT_TRUE(http_.Requests().empty());

    // A private key: the user's only active pair, published.
    auto res = Upload(alice, kFixturePass);
    ASSERT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(res.body, R"({"key":{"key_id":")" + std::string(kAlice.keyId) + R"(","fingerprint":")" +
                            kAlice.fingerprint + R"("}})");
    auto rows = Rows(kAnn);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(ActiveCount(rows), 2);
    // Copies: `rows` is read again below.
    const auto priv = rows[4];
    const auto pub = rows[5];
    EXPECT_EQ(std::tie(priv.KeyId, priv.KeyType, priv.Purpose, priv.Fingerprint),
              std::make_tuple(std::string(kAlice.keyId), std::string("private"), std::string("email"),
                              std::string(kAlice.fingerprint)));
    EXPECT_TRUE(priv.Content.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
    EXPECT_TRUE(Opens(priv.Content, kFixturePass));
    EXPECT_TRUE(pub.Content.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
    EXPECT_EQ(pub.ServerKeyId, 100);
    EXPECT_EQ(priv.ServerKeyId, 0);
    EXPECT_EQ(User(kAnn).ActivePublicKeyId, pub.Id);
    EXPECT_EQ(User(kAnn).ActivePrivateKeyId, priv.Id);
    auto sent = json::parse(http_.Last().Body);
    EXPECT_EQ(sent, json({{"key_type", "public"},
                          {"key_id", kAlice.keyId},
                          {"content", pub.Content},
                          {"purpose", "email"},
                          {"time_to_live", 0}}));
    EXPECT_EQ(JobsQueued(), 1u);

    // Held already, alone or after a public block (the private block wins).
    const std::string held = R"({"error":"netpgp","error_description":"Private key already exists in Keychain"})";
    EXPECT_EQ(Upload(alice, kFixturePass).body, held);
    EXPECT_EQ(Upload(pub.Content + alice, kFixturePass).body, held);
    EXPECT_EQ(Rows(kAnn).size(), 6u);

    // A public key: the user's active public key; the private key stays.
    const std::string bobPublic = PublicArmourOf(kBobKey);
    res = Upload(bobPublic);
    ASSERT_EQ(res.status, 201) << res.body;
    rows = Rows(kAnn);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[6].KeyId, kBobKey.keyId);
    EXPECT_EQ(rows[6].IsActive, 1);
    EXPECT_EQ(rows[5].IsActive, 0) << "the earlier public key";
    EXPECT_EQ(rows[4].IsActive, 1) << "the private key";
    EXPECT_EQ(User(kAnn).ActivePublicKeyId, rows[6].Id);
    EXPECT_EQ(User(kAnn).ActivePrivateKeyId, priv.Id);
    EXPECT_EQ(JobsQueued(), 1u) << "no passphrase to remember";
    // The ring takes it again (nothing new to merge); the key table refuses it.
    auto again = Upload(bobPublic);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, R"({"error":"netpgp","error_description":"Public key already exists in Keychain"})");
    EXPECT_EQ(Rows(kAnn).size(), 7u);
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
}

TEST_F(KeysThroughTheTool, PrivateKeyUploadWithTheCloudUnreachableStillUsesTheNewPair) {
    http_.Fail("Could not connect to cloud.test");
    OlderKeys(kBob);
    auto res = Upload(keys_test::FixtureText(kBobKey), kFixturePass, "token-bob");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, R"({"error":"Api Error","error_description":"Could not connect to cloud.test"})");
    auto rows = Rows(kBob);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(ActiveCount(rows), 2);
    EXPECT_EQ(rows[5].ServerKeyId, 0);
    EXPECT_EQ(User(kBob).ActivePrivateKeyId, rows[4].Id);
    EXPECT_EQ(User(kBob).ActivePublicKeyId, rows[5].Id);
    EXPECT_EQ(JobsQueued(), 1u);
}

TEST_F(KeysThroughTheTool, PassphraseChangeThenExportOnlyWithTheNewPassphrase) {
    CloudAcceptsUploads();
    ASSERT_EQ(Upload(keys_test::FixtureText(kAlice), kFixturePass).status, 201);
    const int64_t privId = User(kAnn).ActivePrivateKeyId;
    const std::string before = KeyRow(privId).Content;

    auto exported = Send("POST", "/api/keys/export_private_key", "token-ann", "passphrase=fixture-passphrase");
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_TRUE(exported.body.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/plain;charset=UTF-8"},
        {"Content-Description", "File Transfer"},
        {"Content-Disposition", "attachment; filename=pgp.private.key.asc"},
        {"Expires", "0"},
        {"Cache-Control", "must-revalidate"},
        {"Pragma", "public"},
        {"Content-Length", std::to_string(exported.body.size())},
    };
    for (const auto& [name, value] : headers) EXPECT_EQ(exported.headers.Get(name), value) << name;

    auto wrong =
        Send("PUT", "/api/keys/change_passphrase", "token-ann", "old_passphrase=nope&new_passphrase=fresh+pass");
    EXPECT_EQ(std::make_pair(wrong.status, wrong.body), std::make_pair(401, std::string("false")));
    auto done = Send("PUT", "/api/keys/change_passphrase", "token-ann",
                     "old_passphrase=fixture-passphrase&new_passphrase=fresh+pass");
    EXPECT_EQ(std::make_pair(done.status, done.body), std::make_pair(200, std::string("true")));
    // The stored copy carries the new protection.
    const std::string after = KeyRow(privId).Content;
    EXPECT_NE(after, before);
    EXPECT_TRUE(Opens(after, "fresh pass"));
    EXPECT_FALSE(Opens(after, kFixturePass));

    auto old = Send("POST", "/api/keys/export_private_key", "token-ann", "passphrase=fixture-passphrase");
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(old.body, R"({"error":"netpgp","error_description":"Invalid passphrase provided"})");
    auto fresh = Send("POST", "/api/keys/export_private_key", "token-ann", "passphrase=fresh+pass");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_TRUE(Opens(fresh.body, "fresh pass"));
    EXPECT_EQ(Send("POST", "/api/keys/export_private_key", "token-ann").status, 401);
    EXPECT_EQ(Send("POST", "/api/keys/export_private_key", "token-bob", "passphrase=x").status, 404);
}

// Records the mode and name of the file each secret import reads, then runs
// the real tool.
class WatchingRunner : public netpgp::ToolRunner {
public:
    explicit WatchingRunner(std::shared_ptr<netpgp::ToolRunner> real) : real_(std::move(real)) {}
    netpgp::RunOutcome Run(const std::vector<std::string>& args, netpgp::Streams streams) override {
        if (!args.empty() && args.front() == "--import-secret-key") {
            // What the path leads to: "/memfd:<name> (deleted)" for a memory file.
            std::error_code ec;
            std::string target = std::filesystem::read_symlink(args.back(), ec).string();
            std::lock_guard lock(mutex_);
            seen_.push_back(ec ? args.back() : target);
        }
        return real_->Run(args, streams);
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::shared_ptr<netpgp::ToolRunner> real_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST_F(KeysThroughTheTool, SyncAndTheDownloadOfTheCloudsPrivateKey) {
    const std::string bobPublic = PublicArmourOf(kBobKey);
    auto watching =
        std::make_shared<WatchingRunner>(std::make_shared<netpgp::ProcessToolRunner>(users_test::ToolPath()));
    testing_support::RoutedTool routed(Tools(), watching);
    OlderKeys(kAnn);
    // The cloud keeps Bob's pair for Ann (her key made on another machine).
    bool keepsPrivate = false;
    int keysStatus = 200;
    Cloud([&](const framework::HttpRequest& r) {
        const std::string path = r.Url.substr(std::string(keys_test::kCloud).size());
        if (path == "keys" && keysStatus != 200)
            return std::pair{keysStatus, std::string(R"({"error":"down","error_description":"try later"})")};
        if (path == "keys") return std::pair{200, "[" + KeyRecord(30, kBobKey.keyId, "public", bobPublic).dump() + "]"};
        if (path == "keys/private_key" && keepsPrivate)
            return std::pair{200, KeyRecord(31, kBobKey.keyId, "private", keys_test::FixtureText(kBobKey)).dump()};
        return std::pair{404, std::string(R"({"error":"not_found","error_description":"No private key stored"})")};
    });

    // Nothing in the cloud: nothing to download, no file made, no tool run.
    auto none = Send("POST", "/api/keys/download_private_key", "token-ann", "passphrase=fixture-passphrase");
    EXPECT_EQ(std::make_pair(none.status, none.body), std::make_pair(406, std::string()));
    EXPECT_TRUE(watching->Seen().empty());
    EXPECT_EQ(Send("POST", "/api/keys/download_private_key").status, 401);

    auto sync = Send("GET", "/api/keys/sync");
    EXPECT_EQ(sync.status, 200);
    EXPECT_EQ(sync.body, R"({"success":true,"new_private_key":false})");
    EXPECT_EQ(json::parse(http_.Requests().at(1).Body), json({{"purpose", ""}})) << http_.Requests().at(1).Url;
    auto rows = Rows(kAnn);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].ServerKeyId, 30);
    EXPECT_EQ(User(kAnn).ActivePublicKeyId, rows[4].Id);

    keepsPrivate = true;
    EXPECT_EQ(Send("PUT", "/api/keys/sync", "token-ann", "purpose=email").body,
              R"({"success":true,"new_private_key":true})");
    auto wrong = Send("POST", "/api/keys/download_private_key", "token-ann", "passphrase=wrong");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, R"({"error":"netpgp","error_description":"Bad Passphrase."})");

    auto done = Send("POST", "/api/keys/download_private_key", "token-ann", "passphrase=fixture-passphrase");
    EXPECT_EQ(std::make_pair(done.status, done.body), std::make_pair(200, std::string(R"({"success":true})")));
    rows = Rows(kAnn);
    ASSERT_EQ(rows.size(), 6u);
    const auto& got = rows[5];
    EXPECT_EQ(
        std::tie(got.KeyId, got.Fingerprint, got.ServerKeyId, got.KeyType, got.Purpose, got.IsActive, got.IsSynced),
        std::make_tuple(std::string(kBobKey.keyId), std::string(kBobKey.fingerprint), int64_t{31},
                        std::string("private"), std::string("email"), int64_t{1}, int64_t{1}));
    EXPECT_EQ(got.Content, keys_test::FixtureText(kBobKey));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.KeyId + " " + r.KeyType);
        EXPECT_EQ(r.IsActive, r.KeyType == "public" || r.Id == got.Id ? 1 : 0);
    }
    EXPECT_EQ(User(kAnn).ActivePrivateKeyId, got.Id);
    EXPECT_EQ(User(kAnn).ActivePublicKeyId, rows[4].Id);
    EXPECT_EQ(JobsQueued(), 1u);

    // The file the tool read: a memory file of a name of our own, never a
    // file in a folder.
    ASSERT_EQ(watching->Seen().size(), 2u);
    for (const auto& target : watching->Seen()) EXPECT_EQ(target, "/memfd:crv.private.key.asc (deleted)");
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});

    EXPECT_EQ(Send("GET", "/api/keys/sync").body, R"({"success":true,"new_private_key":false})");
    EXPECT_EQ(Send("POST", "/api/keys/download_private_key", "token-ann", "passphrase=fixture-passphrase").status, 406);

    keysStatus = 500;
    auto down = Send("GET", "/api/keys/sync");
    EXPECT_EQ(down.status, 500);
    EXPECT_EQ(down.body, R"({"error":"Api Error","error_description":"500 Internal server error"})");
}

}  // namespace
