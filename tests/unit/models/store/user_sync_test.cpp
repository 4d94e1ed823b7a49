// The signed-in user's sync end to end: the account as the cloud stand-in
// answers it, mirrored into the local tables and the real OpenPGP tool's key
// ring, then mirrored again after an address was removed in the cloud.
#include <gtest/gtest.h>

#include <mutex>

#include "crv_api_sdk/cloud_standin.hpp"
#include "crv_api_sdk/crv_api.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/email_settings.hpp"
#include "models/users_fixture.hpp"

namespace {

using users_test::UsersTest;

// Built from the source directory set at compile time, so the keys are found whatever the working
// directory is.
std::filesystem::path FixtureKey(const std::string& name) {
    return std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / "keys" / name;
}
constexpr const char* kFixturePassphrase = "fixture-passphrase";

// The real tool, with every command line recorded.
class RecordingRunner : public netpgp::ToolRunner {
public:
    netpgp::RunOutcome Run(const std::vector<std::string>& args, netpgp::Streams streams) override {
        {
            // The lock covers just the recording and is released before the tool starts, so a slow
            // run does not hold up Count or another run. args must not be empty, since its first
            // element is taken as the command.
            std::lock_guard lock(mutex_);
            commands_.push_back(args.front());
        }
        return real_.Run(args, streams);
    }
    // Counts exact matches since the runner was created. Nothing resets the record, so a number
    // checked after the second sync includes the first.
    int Count(const std::string& command) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(commands_.begin(), commands_.end(), command));
    }

private:
    netpgp::ProcessToolRunner real_{users_test::ToolPath()};
    std::mutex mutex_;
    std::vector<std::string> commands_;
};

TEST_F(UsersTest, SignedInSyncFromTheCloudThroughTheRealTool) {
    CORVANE_REQUIRE_PEER(std::filesystem::exists(users_test::ToolPath()), "the OpenPGP tool");
    CORVANE_REQUIRE_PEER(testing_support::CloudStandin::Available(), "the cloud stand-in");
    auto tool = std::make_shared<RecordingRunner>();
    // Points the fixture's tool route at the recorder, so the runs the sync makes are counted
    // along with the test's own.
    testing_support::RoutedTool routed(Tools(), tool);

    // Bob's public key comes from a key ring of its own; Alice's key is
    // already in the user's ring.
    std::string bobKeyId, bobPublic;
    {
        testing_support::TempDir other;
        // The tool takes its key ring from NETPGP_HOME, which applies to the whole process. Bob's
        // key goes into a temporary ring, and the variable is set back before Alice's import;
        // otherwise Bob would already be in the user's ring and the sync would have nothing to
        // add.
        setenv("NETPGP_HOME", other.path().c_str(), 1);
        auto bob = netpgp::ImportPrivateKey(*tool, kFixturePassphrase, FixtureKey("bob-4096-secret.asc").string());
        ASSERT_TRUE(bob) << bob.error().text;
        bobKeyId = bob->KeyId;
        // Exported while the temporary ring still exists. A failed export becomes an empty string,
        // which the checks after Alice's import catch.
        bobPublic = netpgp::GetPublicKeyContent(*tool, bobKeyId).value_or("");
        setenv("NETPGP_HOME", (home_.path() / ".netpgp").c_str(), 1);
    }
    auto alice = netpgp::ImportPrivateKey(*tool, kFixturePassphrase, FixtureKey("alice-4096-secret.asc").string());
    ASSERT_TRUE(alice) << alice.error().text;
    const std::string alicePublic = netpgp::GetPublicKeyContent(*tool, alice->KeyId).value_or("");
    ASSERT_FALSE(bobPublic.empty());
    ASSERT_FALSE(alicePublic.empty());
    // Looks a key up in the ring that is current at the time of the call. In this listing the key
    // id is held in SecretKey.
    auto inRing = [&](const std::string& keyId) -> std::optional<netpgp::GenerateKey> {
        for (const auto& k : netpgp::PublicKeysList(*tool).Items)
            if (k.SecretKey == keyId) return k;
        return std::nullopt;
    };
    // Starting point for the later checks: Alice is in the ring and Bob is not, so finding Bob
    // afterwards shows that the sync imported him.
    ASSERT_TRUE(inRing(alice->KeyId));
    ASSERT_FALSE(inRing(bobKeyId));
    const std::string aliceFingerprint = inRing(alice->KeyId)->Fingerprint;

    testing_support::CloudStandin cloud;
    ASSERT_TRUE(cloud.Ready());
    using nlohmann::json;
    // Uses port 993 and ssl for each server, SMTP ones included; the checks below look at hosts,
    // not ports.
    auto server = [](const char* email, const char* type, const char* host) {
        return json{{"email", email},     {"server_type", type}, {"hostname", host},
                    {"ssl_level", "ssl"}, {"port", 993},         {"username", email}};
    };
    // The primary address has two incoming servers, old.imap.example.com typed "imap" and then
    // imap.example.com typed "IMAP"; the checks below expect the second to be stored. Alice's key
    // is seeded inactive and Bob's active, so the user's active key has to be Bob's.
    auto seeded = cloud.Seed(
        {{"accounts",
          json::array({{{"email", "ann@example.com"},
                        {"first_name", "Ann"},
                        {"last_name", "Example"},
                        {"emails", json::array({{{"address", "ann.work@example.com"}, {"personal", "Ann at work"}}})},
                        {"email_servers", json::array({server("ann@example.com", "imap", "old.imap.example.com"),
                                                       server("ann@example.com", "IMAP", "imap.example.com"),
                                                       server("ann@example.com", "smtp", "smtp.example.com"),
                                                       server("ann.work@example.com", "imap", "imap.work.example"),
                                                       server("ann.work@example.com", "smtp", "smtp.work.example")})},
                        {"keys", json::array({{{"key_id", alice->KeyId}, {"content", alicePublic}, {"active", false}},
                                              {{"key_id", bobKeyId}, {"content", bobPublic}, {"active", true}}})}}})}});
    const std::string token = seeded["accounts"][0]["access_token"];
    const int64_t crvId = seeded["accounts"][0]["id"];

    // Asks the cloud again on each call, so the second sync sees the address removed in between.
    // If the request fails, an empty user is returned after the status check has recorded the
    // failure.
    auto account = [&] {
        auto info = crv_api::GetAccountInfo(cloud.Http(), token);
        EXPECT_EQ(crv_api::StatusOf(info), 200);
        return info ? info->Value : crv_api_model::CrvUser{};
    };
    // The sync returns the local row id, which is distinct from the cloud id crvId used by the
    // lookups below.
    const int64_t id = models::SyncCrvUser(TheEngine().Tool(), account());
    ASSERT_GT(id, 0);

    auto user = models::GetCrvUserByCrvId(crvId);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Id, id);
    EXPECT_EQ(user->PrimaryEmailAddress, "ann@example.com");
    auto accounts = models::GetAllEmailAccountSummary(crvId, "");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].EmailAccountEmail, "ann@example.com");
    EXPECT_EQ(accounts[0].EmailAccountIsPrimary, 1);
    EXPECT_EQ(accounts[1].EmailAccountEmail, "ann.work@example.com");
    EXPECT_EQ(accounts[1].EmailAccountPersonalString, "Ann at work");
    // Listed in the order of the accounts, primary first, because the loop pairs the two by index.
    const std::pair<const char*, const char*> hosts[] = {{"imap.example.com", "smtp.example.com"},
                                                         {"imap.work.example", "smtp.work.example"}};
    for (size_t i = 0; i < 2; ++i) {
        auto s = models::GetEmailSettingsByEmailAccountId(accounts[i].Id);
        ASSERT_TRUE(s) << accounts[i].EmailAccountEmail;
        EXPECT_EQ(s->IncomingServerHost, hosts[i].first);
        EXPECT_EQ(s->OutgoingServerHost, hosts[i].second);
        EXPECT_GT(s->CrvIncomingId, 0);
    }
    auto settings = models::GetAccountSettingsByCrvUserId(crvId);
    ASSERT_TRUE(settings);
    // The seed does not mention this setting, so its value comes from a default.
    EXPECT_EQ(settings->RememberPassphraseDuration, "reboot");

    // Both keys went through the ring: Alice's, held there already, was taken
    // again (nothing new to merge); Bob's was added.
    EXPECT_EQ(tool->Count("--import-key"), 2);
    EXPECT_EQ(Count("pgp_key"), 2);
    // A missing row becomes an empty record, so the comparisons below fail with a message instead
    // of dereferencing an error.
    auto keyRow = [&](const std::string& keyId) {
        return models::GetCrvUserPgpKeyByKeyId(crvId, keyId).value_or(models::PgpKey{});
    };
    EXPECT_EQ(keyRow(alice->KeyId).Fingerprint, aliceFingerprint);
    EXPECT_EQ(keyRow(alice->KeyId).IsActive, 0);
    EXPECT_EQ(keyRow(bobKeyId).Content, bobPublic);
    // The seed gives no fingerprints, so this one has to be worked out from the key itself. A
    // version 4 OpenPGP fingerprint ends in the key id, which gives an independent check on it.
    EXPECT_TRUE(keyRow(bobKeyId).Fingerprint.ends_with(bobKeyId)) << keyRow(bobKeyId).Fingerprint;
    EXPECT_GT(keyRow(bobKeyId).ServerKeyId, 0);
    // The user row refers to the key by its local row id, not by its key id or cloud id.
    EXPECT_EQ(user->ActivePublicKeyId, keyRow(bobKeyId).Id);
    EXPECT_EQ(inRing(bobKeyId).value_or(netpgp::GenerateKey{}).Fingerprint, keyRow(bobKeyId).Fingerprint);

    // The work address is removed in the cloud: the next sync removes its
    // account and settings and adds nothing else.
    auto deleted = crv_api::DeleteEmailAccount(cloud.Http(), token, accounts[1].EmailAccountCrvEmailAccountId);
    ASSERT_TRUE(deleted) << crv_api::StatusOf(deleted);
    // The same id as before: the existing user row is updated, not replaced.
    EXPECT_EQ(models::SyncCrvUser(TheEngine().Tool(), account()), id);
    auto left = models::GetAllEmailAccountSummary(crvId, "");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].EmailAccountEmail, "ann@example.com");
    // The id comes from the list read before the removal, so this looks for settings left behind
    // by the deleted account.
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(accounts[1].Id));
    EXPECT_EQ(Count("email_settings"), 1);
    EXPECT_EQ(Count("pgp_key"), 2);
    EXPECT_EQ(Count("account_settings"), 1);
    EXPECT_EQ(Count("crv_user"), 1);
    // Still the total from the first sync, so the second one, with both keys already stored,
    // imported nothing.
    EXPECT_EQ(tool->Count("--import-key"), 2);
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
}

}  // namespace
