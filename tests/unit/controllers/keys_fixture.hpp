#pragma once
// The key endpoints through the program's filters and route table: a fresh
// store, key ring and temporary folder, two signed-in users (41 Ann, 42 Bob),
// a scripted cloud (FakeHttpClient), a scripted OpenPGP tool (FakeKeyTool) or
// the real one, and the passphrase task's jobs held for the test to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crv_api_sdk/client.hpp"
#include "framework/app_call.hpp"
#include "framework/clock.hpp"
#include "framework/fake_http_client.hpp"
#include "framework/files.hpp"
#include "framework/orm.hpp"
#include "models/keys/mail_keys.hpp"
#include "models/store/account_settings.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/email_account.hpp"
#include "models/store/oauth_access_token.hpp"
#include "models/users_fixture.hpp"
#include "rest_api_auth/auth.hpp"
#include "rest_api_auth/stored_sign_in.hpp"
#include "routers/router.hpp"

namespace keys_test {

using nlohmann::json;
using testing_support::FakeToolRunner;

constexpr int64_t kAnn = 41, kBob = 42;
constexpr const char* kCloud = "https://cloud.test/";

// The fixture key pairs of tests/support/keys (RSA-4096, one encryption subkey).
struct Fixture {
    const char* file;
    const char* keyId;
    const char* fingerprint;
};
inline const Fixture kAlice{"alice-4096-secret.asc", "05FA5E8A4DF1E39F", "416A47CF825B4CE4484D718205FA5E8A4DF1E39F"};
inline const Fixture kBobKey{"bob-4096-secret.asc", "0B124102FA710371", "1AAF18A1AF8C209E60FDD04F0B124102FA710371"};
inline constexpr const char* kFixturePass = "fixture-passphrase";

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
inline std::string FixtureText(const Fixture& f) {
    return ReadFile(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / "keys" / f.file);
}

// A scripted OpenPGP tool for the key endpoints. Keys are named by their key
// ids; an armoured key is a marked block holding the key id (and, for a
// secret key, the passphrase it is protected with), so that exports can be
// told apart. "--encrypt"/"--decrypt" encipher reversibly (users_test). The
// route runs it for the lifetime of the object.
class FakeKeyTool {
public:
    explicit FakeKeyTool(testing_support::ToolRoute& route)
        : runner_(
              std::make_shared<FakeToolRunner>([this](const std::vector<std::string>& args) { return Answer(args); })),
          routed_(route, runner_) {}

    // What "--generate-key" prints: a private primary key, then its subkey.
    std::string generated = Listing("sec", "AAAA1111BBBB2222", "FPR-AAAA1111BBBB2222") +
                            Listing("ssb", "CCCC3333DDDD4444", "FPR-CCCC3333DDDD4444");
    bool failGenerate = false;
    // Runs inside "--generate-key" (for holding a generation open).
    std::function<void()> duringGenerate;
    // The passphrase each key is protected with; others are refused.
    std::map<std::string, std::string> passphrases{{"AAAA1111BBBB2222", "gen pass"}};
    // The user ids of each key the fake ring lists: "--generate-key" enters
    // the generated primary key with its user id, "--add-userid" adds one
    // when the passphrase opens the key.
    std::map<std::string, std::vector<std::string>> userIds;

    static std::string Listing(const std::string& tag, const std::string& keyId, const std::string& fpr) {
        return tag + "   4096/RSA (Encrypt or Sign) " + keyId + " 2026-01-02\nKey fingerprint: " + fpr + "\n";
    }
    static std::string PublicArmour(const std::string& keyId) {
        return "-----BEGIN PGP PUBLIC KEY BLOCK-----\n" + keyId + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
    }
    static std::string PrivateArmour(const std::string& keyId, const std::string& passphrase) {
        return "-----BEGIN PGP PRIVATE KEY BLOCK-----\n" + keyId + ":" + passphrase +
               "\n-----END PGP PRIVATE KEY BLOCK-----\n";
    }

    std::vector<std::vector<std::string>> Calls() {
        std::vector<std::vector<std::string>> out;
        for (auto& c : runner_->Calls()) out.push_back(c.args);
        return out;
    }
    // The calls whose first argument is command.
    std::vector<std::vector<std::string>> Calls(const std::string& command) {
        auto all = Calls();
        std::erase_if(all, [&](const auto& args) { return args.empty() || args.front() != command; });
        return all;
    }

private:
    netpgp::RunOutcome Answer(const std::vector<std::string>& args) {
        const std::string& command = args.front();
        const std::string keyId = FakeToolRunner::ValueOf(args, "--keyid");
        const std::string pass = FakeToolRunner::ValueOf(args, "--passphrase");
        auto opens = [&](const std::string& id, const std::string& p) {
            auto it = passphrases.find(id);
            return it != passphrases.end() && it->second == p;
        };
        if (command == "--generate-key") {
            if (duringGenerate) duringGenerate();
            if (failGenerate) return FakeToolRunner::Exited(1, "", "Key generation failed\n");
            std::lock_guard lock(userIdsMutex_);
            for (size_t at = 0; (at = generated.find("sec   ", at)) != std::string::npos; ++at) {
                const size_t id = generated.find(") ", at) + 2;
                userIds[generated.substr(id, generated.find(' ', id) - id)] = {
                    FakeToolRunner::ValueOf(args, "--userid")};
            }
            return FakeToolRunner::Exited(0, generated);
        }
        if (command == "--list-keys") {
            std::lock_guard lock(userIdsMutex_);
            std::string text;
            for (const auto& [id, ids] : userIds) {
                text += Listing("pub", id, "FPR-" + id);
                for (const auto& uid : ids) text += "uid   " + uid + "\n";
                text += "\n";
            }
            return FakeToolRunner::Exited(0, text);
        }
        if (command == "--add-userid") {
            if (!opens(keyId, pass)) return FakeToolRunner::Exited(1, "", "Invalid passphrase provided\n");
            std::lock_guard lock(userIdsMutex_);
            userIds[keyId].push_back(args[1]);
            return FakeToolRunner::Exited(0);
        }
        if (command == "--export-key") {
            FakeToolRunner::WriteOutput(args, PublicArmour(keyId));
            return FakeToolRunner::Exited(0);
        }
        if (command == "--export-secret-key") {
            if (!opens(keyId, pass)) return FakeToolRunner::Exited(1, "Invalid passphrase provided\n");
            FakeToolRunner::WriteOutput(args, PrivateArmour(keyId, pass));
            return FakeToolRunner::Exited(0);
        }
        if (command == "--edit-secret-key") {
            if (!opens(keyId, pass)) return FakeToolRunner::Exited(1, "", "Invalid passphrase provided\n");
            passphrases[keyId] = FakeToolRunner::ValueOf(args, "--change-passphrase-to");
            return FakeToolRunner::Exited(0);
        }
        if (command == "--encrypt" || command == "--decrypt") {
            std::string text = framework::ReadWholeFile(args.back()).value_or("");
            if (command == "--decrypt") {
                const std::string head = "-----BEGIN PGP MESSAGE-----\n", tail = "\n-----END PGP MESSAGE-----\n";
                if (!text.starts_with(head) || !text.ends_with(tail)) return FakeToolRunner::Exited(1, "refused\n");
                // FakeArmour reversed: reversing again gives the secret.
                text = users_test::FakeArmour(text.substr(head.size(), text.size() - head.size() - tail.size()));
                text = text.substr(head.size(), text.size() - head.size() - tail.size());
            } else {
                text = users_test::FakeArmour(text);
            }
            FakeToolRunner::WriteOutput(args, text);
            return FakeToolRunner::Exited(0);
        }
        return FakeToolRunner::Exited(0);
    }

    std::mutex userIdsMutex_;
    std::shared_ptr<FakeToolRunner> runner_;
    testing_support::RoutedTool routed_;
};

class KeysTest : public users_test::UsersTest {
protected:
    void SetUp() override {
        UsersTest::SetUp();
        models::CurrentAccessToken::Clear();
        crv_api_sdk::ApiBaseUrl = kCloud;
        app_.SetPort(testing_support::kTestPort);
        app_.SetSessions(std::make_shared<framework::SessionManager>(framework::SessionOptions{}));
        rest_api_auth::InstallFilters(app_, testing_support::kTestPort, [](const std::string&) { return ""; });
        ASSERT_TRUE(routers::RegisterRoutes(app_.Routes()));
        SignIn(kAnn, "token-ann");
        SignIn(kBob, "token-bob");
        AddUser(kAnn, "Ann", "Example", "ann@example.org");
        AddUser(kBob, "Bob", "Other", "bob@example.org");
        // The passphrase tasks wait until the test runs them (RunJobs).
        UseEngine({.clock = nullptr, .workers = 0, .http = http_.Shared()});
        app_.SetServices(&TheEngine());
    }
    void TearDown() override {
        app_.SetServices(nullptr);
        crv_api_sdk::ApiBaseUrl.clear();
        models::CurrentAccessToken::Clear();
        UsersTest::TearDown();
    }

    void SignIn(int64_t user, const std::string& token) {
        testing_support::StoreSignIn(user, token, TheEngine().Clock().NowUnix());
    }

    // One request as the user of that local token ("" : none).
    framework::Response Send(const std::string& method, const std::string& target,
                             const std::string& token = "token-ann", const std::string& body = "",
                             std::string contentType = "") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        if (contentType.empty() && !body.empty()) contentType = "application/x-www-form-urlencoded";
        if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
        return testing_support::Call(app_, method, target, body, std::move(headers));
    }
    // POST /api/keys with the key file (none when nullopt) and the passphrase field.
    framework::Response Upload(const std::optional<std::string>& file, const std::string& passphrase = "",
                               const std::string& token = "token-ann") {
        const std::string b = "xKeyBoundary";
        std::string body =
            "--" + b + "\r\nContent-Disposition: form-data; name=\"passphrase\"\r\n\r\n" + passphrase + "\r\n";
        if (file)
            body += "--" + b +
                    "\r\nContent-Disposition: form-data; name=\"pgp_file\"; filename=\"k.asc\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n" +
                    *file + "\r\n";
        body += "--" + b + "--\r\n";
        return Send("POST", "/api/keys", token, body, "multipart/form-data; boundary=" + b);
    }

    static json Body(const framework::Response& r) { return json::parse(r.body, nullptr, false); }
    // The first header of that name a request to the cloud carried.
    static std::string HeaderOf(const framework::HttpRequest& r, const std::string& name) {
        for (const auto& [k, v] : r.Headers)
            if (k == name) return v;
        return {};
    }

    // The cloud answers every request with the handler's (status, body).
    using CloudAnswer = std::function<std::pair<int, std::string>(const framework::HttpRequest&)>;
    void Cloud(CloudAnswer answer) {
        http_.Handle([answer](const framework::HttpRequest& r) -> framework::Result<framework::HttpResponse> {
            auto [status, body] = answer(r);
            framework::HttpResponse res;
            res.Status = status;
            res.Body = body;
            return res;
        });
    }
    // The requests the cloud received, as "METHOD path" after the base URL.
    std::vector<std::string> CloudCalls() {
        std::vector<std::string> out;
        for (const auto& r : http_.Requests()) out.push_back(r.Method + " " + r.Url.substr(std::string(kCloud).size()));
        return out;
    }
    // A cloud key record.
    static nlohmann::ordered_json KeyRecord(int64_t id, const std::string& keyId, const std::string& type,
                                            const std::string& content, bool active = true,
                                            const std::string& purpose = "email") {
        return {{"id", id},        {"active", active},   {"key_type", type},  {"purpose", purpose},
                {"key_id", keyId}, {"content", content}, {"time_to_live", 0}, {"uploaded_at", "2026-01-02T03:04:05Z"}};
    }

    // Every key row of the owner, by id.
    std::vector<models::PgpKey> Rows(int64_t owner) {
        framework::orm::ListArgs args;
        args.query = {{"PgpKeyCrvUserId", std::to_string(owner)}};
        args.sortby = {"Id"};
        args.order = {"asc"};
        return framework::orm::List<models::PgpKey>(args).value_or(std::vector<models::PgpKey>{});
    }
    models::PgpKey KeyRow(int64_t id) { return models::GetPgpKeyById(id).value_or(models::PgpKey{}); }
    models::CrvUser User(int64_t crvId) { return models::GetCrvUserByCrvId(crvId).value_or(models::CrvUser{}); }
    int64_t AddKeyRow(int64_t owner, const std::string& keyId, const std::string& type, const std::string& purpose,
                      int64_t active, const std::string& content = "armour") {
        models::PgpKey k;
        k.PgpKeyCrvUserId = owner;
        k.KeyId = keyId;
        k.Fingerprint = "FPR-" + keyId;
        k.KeyType = type;
        k.Purpose = purpose;
        k.IsActive = active;
        k.Content = content;
        auto id = models::AddPgpKey(k);
        EXPECT_TRUE(id);
        return id.value_or(0);
    }
    // An older mail pair and the "password" pair, all active; the user record
    // names the mail pair. Returns {public id, private id}.
    std::pair<int64_t, int64_t> OlderKeys(int64_t owner) {
        int64_t pub = AddKeyRow(owner, "0000OLD00000PAIR", "public", "email", 1);
        int64_t priv = AddKeyRow(owner, "0000OLD00000PAIR", "private", "email", 1);
        AddKeyRow(owner, "PASSWORD0000PAIR", "public", "password", 1);
        AddKeyRow(owner, "PASSWORD0000PAIR", "private", "password", 1);
        EXPECT_TRUE(models::SetActiveKeyIds(owner, pub, priv));
        return {pub, priv};
    }
    void AddAccount(int64_t owner, const std::string& address, int64_t primary) {
        models::EmailAccount a;
        a.EmailAccountEmail = address;
        a.EmailAccountCrvUserId = owner;
        a.EmailAccountIsPrimary = primary;
        a.EmailAccountEnabled = 1;
        EXPECT_TRUE(models::AddEmailAccount(a));
    }

    // Runs body with the tool working on a scratch key ring of its own.
    template <class Body>
    auto InScratchRing(Body body) {
        testing_support::TempDir ring;
        const std::string saved = std::getenv("NETPGP_HOME") ? std::getenv("NETPGP_HOME") : "";
        setenv("NETPGP_HOME", (ring.path() / "ring").c_str(), 1);
        auto result = body(ring.path());
        setenv("NETPGP_HOME", saved.c_str(), 1);
        return result;
    }
    // The armoured public key of a fixture pair, as the tool exports it.
    std::string PublicArmourOf(const Fixture& f) {
        return InScratchRing([&](const std::filesystem::path& dir) {
            std::ofstream(dir / "secret.asc") << FixtureText(f);
            EXPECT_TRUE(netpgp::ImportPrivateKey(TheEngine().Tool(), kFixturePass, (dir / "secret.asc").string()));
            return netpgp::GetPublicKeyContent(TheEngine().Tool(), f.keyId).value_or("?");
        });
    }
    // Whether an armoured secret key opens with the passphrase.
    bool Opens(const std::string& armoured, const std::string& passphrase) {
        return InScratchRing([&](const std::filesystem::path& dir) {
            std::ofstream(dir / "secret.asc") << armoured;
            return netpgp::ImportPrivateKey(TheEngine().Tool(), passphrase, (dir / "secret.asc").string()).has_value();
        });
    }

    size_t JobsQueued() { return TheEngine().Workers().Queued(); }
    // Runs the passphrase tasks queued so far.
    void RunJobs() { TheEngine().Workers().RunQueued(); }

    testing_support::FakeHttpClient http_;
    framework::App app_;
};

}  // namespace keys_test
