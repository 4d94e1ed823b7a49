// /api/keys with a scripted cloud and a scripted OpenPGP tool: the cloud
// pass-through routes, key generation with its push events, the storage and
// upload routes, the passphrase task, and the rule that the "password" pair
// never leaves the machine or changes its protection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "controllers/keys_fixture.hpp"
#include "framework/clock.hpp"
#include "websocket_service/events.hpp"
#include "websocket_service/fake_connection.hpp"
#include "websocket_service/hub.hpp"

namespace {

using keys_test::FakeKeyTool;
using keys_test::kAnn;
using keys_test::kBob;
using keys_test::KeysTest;
using nlohmann::json;
using testing_support::FakeToolRunner;

// Each row scripts one answer of the cloud, sends one request through the program, and then
// compares the status and body handed back with the calls the cloud saw. A row with an empty call
// list shows that the request was settled locally.
TEST_F(KeysTest, PassThroughRoutesHandTheCloudsAnswerOn) {
    const std::string record = keys_test::KeysTest::KeyRecord(7, "AB12CD34EF56AB78", "public", "armour").dump();
    struct Row {
        const char* name;
        std::string method, target, body;
        int cloudStatus;
        std::string cloudBody;
        // Each entry is the method and whatever follows the cloud's base address in the URL,
        // compared exactly. A leading slash therefore counts: the reads are listed without one,
        // the updates and deletions with one.
        std::vector<std::string> calls;  // what the cloud received
        std::string cloudRequestBody;    // of the last call, when checked
        int status;
        std::string answer;  // exact body
    };
    // Some rows pin conversions. The id "abc" becomes key 0 and is still sent to the cloud, a
    // time_to_live of "x" becomes 0, and the plus sign in "new+armour" is decoded to a blank. An
    // update without content is answered 401 without a call.
    const std::vector<Row> rows = {
        {"one key", "GET", "/api/keys/7", "", 200, record, {"GET keys/7"}, "", 200, R"({"key":)" + record + "}"},
        {"an id that is not a number asks for key 0",
         "GET",
         "/api/keys/abc",
         "",
         422,
         R"({"error":"not_found","error_description":"Key not found"})",
         {"GET keys/0"},
         "",
         422,
         R"({"error":"not_found","error_description":"Key not found"})"},
        {"the list, purpose passed on",
         "GET",
         "/api/keys?purpose=email",
         "",
         200,
         "[" + record + "]",
         {"GET keys"},
         R"({"purpose":"email"})",
         200,
         R"({"keys":[)" + record + "]}"},
        {"the list with an empty purpose",
         "GET",
         "/api/keys",
         "",
         200,
         "[]",
         {"GET keys"},
         R"({"purpose":""})",
         200,
         R"({"keys":[]})"},
        {"an update",
         "PUT",
         "/api/keys/7",
         "content=new+armour&time_to_live=x",
         204,
         "",
         {"PUT /keys/7"},
         R"({"content":"new armour","time_to_live":0})",
         204,
         ""},
        {"an update the cloud refuses",
         "PUT",
         "/api/keys/7",
         "content=c&time_to_live=60",
         422,
         R"({"error":"invalid","error_description":"no"})",
         {"PUT /keys/7"},
         R"({"content":"c","time_to_live":60})",
         422,
         R"({"error":"invalid","error_description":"no"})"},
        {"an update without content makes no call",
         "PUT",
         "/api/keys/7",
         "time_to_live=5",
         204,
         "",
         {},
         "",
         401,
         R"({"error":"validation_error","error_description":"Content Can not be empty"})"},
        {"a deletion", "DELETE", "/api/keys/7", "", 204, "", {"DELETE /keys/7"}, "", 204, ""},
        {"a deletion the cloud refuses has no body",
         "DELETE",
         "/api/keys/7",
         "",
         404,
         R"({"error":"not_found","error_description":"Key not found"})",
         {"DELETE /keys/7"},
         "",
         404,
         ""},
        {"the private key",
         "GET",
         "/api/keys/private_key",
         "",
         200,
         record,
         {"GET keys/private_key"},
         "",
         200,
         R"({"key":)" + record + "}"},
        {"whether a private key exists",
         "GET",
         "/api/keys/private_key/exists",
         "",
         200,
         R"({"exists":true})",
         {"GET keys/private_key/exists"},
         "",
         200,
         R"({"exists":true})"},
        {"removing the private key",
         "DELETE",
         "/api/keys/private_key",
         "",
         200,
         record,
         {"GET keys/private_key", "DELETE /keys/7"},
         "",
         204,
         ""},
        {"removing a private key the cloud does not keep",
         "DELETE",
         "/api/keys/private_key",
         "",
         404,
         R"({"error":"not_found","error_description":"No private key stored"})",
         {"GET keys/private_key"},
         "",
         404,
         ""},
        {"a literal route beside :id with another verb is no route",
         "POST",
         "/api/keys/public_key",
         "",
         200,
         "",
         {},
         "",
         404,
         "*"},
        {"two segments after private_key are no route",
         "GET",
         "/api/keys/private_key/other",
         "",
         200,
         "",
         {},
         "",
         404,
         "*"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake client's request list keeps growing from row to row, so the count before the
        // request marks where this row's own calls begin.
        const size_t before = http_.Requests().size();
        http_.Handle([&](const framework::HttpRequest& r) -> framework::Result<framework::HttpResponse> {
            framework::HttpResponse res;
            res.Status = row.cloudStatus;
            res.Body = row.cloudBody;
            // The removal's deletion, after the read of the key.
            if (r.Method == "DELETE" && row.method == "DELETE" && row.target == "/api/keys/private_key") {
                res.Status = 204;
                res.Body.clear();
            }
            return res;
        });
        auto res = Send(row.method, row.target, "token-ann", row.body);
        EXPECT_EQ(res.status, row.status);
        // The asterisk stands for a body that is not compared; the rows for unrouted requests
        // check the status alone.
        if (row.answer != "*") {
            EXPECT_EQ(res.body, row.answer);
        }
        const auto sent = http_.Requests();
        std::vector<std::string> calls;
        for (size_t i = before; i < sent.size(); ++i) {
            const auto& r = sent[i];
            calls.push_back(r.Method + " " + r.Url.substr(std::string(keys_test::kCloud).size()));
            EXPECT_EQ(HeaderOf(r, "Authorization"), "Bearer server-token-ann") << "the request's own token";
        }
        EXPECT_EQ(calls, row.calls);
        // Both sides are parsed first, so the order of members does not matter. The size check
        // keeps the last call of an earlier row from being taken for this one's.
        if (!row.cloudRequestBody.empty() && sent.size() > before) {
            EXPECT_EQ(json::parse(sent.back().Body), json::parse(row.cloudRequestBody));
        }
    }
}

TEST_F(KeysTest, RoutesNeedTheBearerProofAndTheCloudsFailureIs503) {
    auto refused = Send("GET", "/api/keys", "");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, rest_api_auth::kInvalidAccessTokenBody);
    EXPECT_TRUE(http_.Requests().empty());

    // Here the connection itself fails, so there is no cloud status to hand on. The program
    // answers 503 and puts the client's error text in the description, whereas a refusal by the
    // cloud keeps its own status and body.
    http_.Fail("Could not connect to cloud.test");
    auto res = Send("GET", "/api/keys");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, R"({"error":"Api Error","error_description":"Could not connect to cloud.test"})");
    // Bob's request carries Bob's cloud token, whoever signed in last.
    Send("GET", "/api/keys/private_key", "token-bob");
    EXPECT_EQ(HeaderOf(http_.Last(), "Authorization"), "Bearer server-token-bob");
}

// ---- Generation ------------------------------------------------------------------

// The engine's hub, started, with one client of the test's own, to read the
// frames pushed to Ann.
class PushedFrames {
public:
    // Subscribes a fake connection under Ann's user id, so events published for her arrive there.
    // Waiting for the join frame fixes its place as frame 0, which UpTo relies on when it starts
    // reading at index 1. The hub is held by reference and must outlive this object.
    explicit PushedFrames(websocket_service::Hub& hub)
        : hub_(hub), conn_(std::make_shared<testing_support::FakeConnection>()) {
        hub_.Start();
        // Each watcher has a name of its own, so its destructor takes only itself out of the hub
        // when a test builds several in turn.
        name_ = websocket_service::CreateRandSocketUser();
        hub_.SubscribeWebSocket().Put({name_, conn_, kAnn, "sign-in of " + name_});
        conn_->WaitFrames(1);  // its own join frame
    }
    ~PushedFrames() { hub_.Leave(name_); }
    // The events before a marker event: every frame before it is in once it
    // has come. Join and leave frames (the JSON empty string; an earlier
    // client of Ann's may leave after this one joined) are passed over.
    std::vector<json> UpTo(const std::string& marker) {
        websocket_service::PublishApplicationEvent(hub_, kAnn, marker, nullptr);
        // Counting starts at 2, the join frame plus at least one more. Each turn waits for one
        // further frame and parses the whole list again: with join, "generate" and the marker, n =
        // 2 ends on "generate", n = 3 finds the marker and returns the one event before it.
        for (size_t n = 2;; ++n) {
            auto frames = conn_->WaitFrames(n);
            std::vector<json> events;
            // Frames that do not parse to an object are the join and leave notices, which would
            // otherwise upset the event counts.
            for (size_t i = 1; i < frames.size(); ++i)
                if (auto frame = json::parse(frames[i]); frame.is_object()) events.push_back(std::move(frame));
            // Fewer frames than asked for means the wait ended without a new one. The events so
            // far are returned, so the loop cannot run on when the marker does not come.
            if (frames.size() < n) return events;
            if (!events.empty() && events.back()["type"] == marker) {
                events.pop_back();
                return events;
            }
        }
    }

private:
    websocket_service::Hub& hub_;
    std::shared_ptr<testing_support::FakeConnection> conn_;
    std::string name_;
};

// Builds the event expected for one finished step. It is compared with parsed frames, so only the
// values count, not the order of members.
json Step(const std::string& step) {
    return {{"data", {{"step", step}, {"success", true}}}, {"type", "PGPKEY_GENERATING"}};
}

// Follows one generation through all its effects: the answer, the pushed steps, the tool's command
// lines, the stored rows, the user record, the upload and the queued job. The older pairs are set
// up first so that their retirement can be seen.
TEST_F(KeysTest, GenerationStoresTheOnlyActivePairPublishesItAndReportsEachStep) {
    FakeKeyTool tool(Tools());
    PushedFrames frames(TheEngine().Hub());
    OlderKeys(kAnn);
    AddAccount(kAnn, "ann@example.org", 1);
    AddAccount(kAnn, "ann@work.example.org", 0);
    // The record answered here carries the content "x", unlike the generated armour. The stored
    // public row must still hold the generated one, so the check further down shows that only the
    // id 55 is taken over from this reply.
    Cloud([&](const framework::HttpRequest&) {
        return std::pair{201, KeyRecord(55, "AAAA1111BBBB2222", "public", "x").dump()};
    });
    // Taken before the request as a lower bound for the revocation and upload times, whose exact
    // values are not known.
    const int64_t before = TheEngine().Clock().NowUnix();

    auto res = Send("POST", "/api/keys/generate", "token-ann", "passphrase=gen+pass");
    ASSERT_EQ(res.status, 201) << res.body;
    const std::string publicArmour = FakeKeyTool::PublicArmour("AAAA1111BBBB2222");
    // The answer describes the public key alone; neither the private armour nor the passphrase is
    // in it.
    EXPECT_EQ(
        res.body,
        json({{"key",
               {{"content", publicArmour}, {"fingerprint", "FPR-AAAA1111BBBB2222"}, {"key_id", "AAAA1111BBBB2222"}}}})
            .dump());
    EXPECT_EQ(frames.UpTo("MARKER"),
              (std::vector<json>{Step("generate"), Step("storing"), Step("uploading"), Step("completed")}));

    auto generate = tool.Calls("--generate-key");
    ASSERT_EQ(generate.size(), 1u);
    EXPECT_EQ(FakeToolRunner::ValueOf(generate[0], "--userid"), "Ann Example <ann@example.org>");
    EXPECT_EQ(FakeToolRunner::ValueOf(generate[0], "--numbits"), "4096");
    // The primary key, not its subkey, everywhere; the further address added
    // with the passphrase that opens the key.
    auto adds = tool.Calls("--add-userid");
    // One call for two accounts: the primary address already went into the key through --userid at
    // generation, so only the work address has to be added.
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0], (std::vector<std::string>{"--add-userid", "Example <ann@work.example.org>", "--keyid",
                                                 "AAAA1111BBBB2222", "--passphrase", "gen pass"}));

    auto rows = Rows(kAnn);
    // Four older rows, then the new public row at index 4 and the new private row at index 5. The
    // checks below depend on that order.
    ASSERT_EQ(rows.size(), 6u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].KeyId + " " + rows[i].KeyType);
        EXPECT_EQ(rows[i].IsActive, 0) << "every older row, the password pair's too";
        EXPECT_GE(rows[i].RevokedAt, before);
    }
    const auto& pub = rows[4];
    const auto& priv = rows[5];
    EXPECT_EQ(
        std::tie(pub.KeyId, pub.Fingerprint, pub.KeyType, pub.Purpose, pub.IsActive, pub.Content, pub.ServerKeyId),
        std::make_tuple(std::string("AAAA1111BBBB2222"), std::string("FPR-AAAA1111BBBB2222"), std::string("public"),
                        std::string("email"), int64_t{1}, publicArmour, int64_t{55}));
    EXPECT_GE(pub.UploadedAt, before);
    // The private row is protected with the passphrase from the form, and its server id of 0 shows
    // that generation uploads only the public half.
    EXPECT_EQ(std::tie(priv.KeyId, priv.KeyType, priv.Purpose, priv.IsActive, priv.Content, priv.ServerKeyId),
              std::make_tuple(std::string("AAAA1111BBBB2222"), std::string("private"), std::string("email"), int64_t{1},
                              FakeKeyTool::PrivateArmour("AAAA1111BBBB2222", "gen pass"), int64_t{0}));
    // Active rows alone are not enough: the user record must name both new rows, since the
    // public_key route looks the key up through it.
    EXPECT_EQ(User(kAnn).ActivePublicKeyId, pub.Id);
    EXPECT_EQ(User(kAnn).ActivePrivateKeyId, priv.Id);

    auto upload = json::parse(http_.Last().Body);
    EXPECT_EQ(upload, json({{"key_type", "public"},
                            {"key_id", "AAAA1111BBBB2222"},
                            {"content", publicArmour},
                            {"purpose", "email"},
                            {"time_to_live", 0}}));
    // The passphrase is remembered by a queued job, which has not run at this point.
    EXPECT_EQ(JobsQueued(), 1u);
}

TEST_F(KeysTest, GenerationWithTheCloudRefusingLeavesTheNewPairInUse) {
    FakeKeyTool tool(Tools());
    PushedFrames frames(TheEngine().Hub());
    OlderKeys(kAnn);
    // The older pairs exist before the connection is made to fail. The upload comes after the new
    // pair is stored, so its failure changes the answer to 503 but undoes nothing.
    http_.Fail("Could not connect to cloud.test");
    auto res = Send("POST", "/api/keys/generate", "token-ann", "passphrase=gen+pass");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, R"({"error":"Api Error","error_description":"Could not connect to cloud.test"})");
    // All four steps are reported even though the upload failed, so the last event is no proof
    // that the cloud has the key.
    EXPECT_EQ(frames.UpTo("MARKER").size(), 4u);
    auto rows = Rows(kAnn);
    ASSERT_EQ(rows.size(), 6u);
    // Two of the six rows are active, the new public and private ones, so the four older rows were
    // retired despite the 503.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.IsActive == 1; }), 2);
    // Still 0, because no record came back from the cloud to take an id from.
    EXPECT_EQ(rows[4].ServerKeyId, 0);
    EXPECT_EQ(User(kAnn).ActivePublicKeyId, rows[4].Id);
    EXPECT_EQ(User(kAnn).ActivePrivateKeyId, rows[5].Id);
    EXPECT_EQ(JobsQueued(), 1u) << "the passphrase is remembered all the same";
}

// Each row breaks generation at a later point than the one before, up to the export of the secret
// key. In all of them the older pairs must stay active, the user record must keep naming them, and
// neither an upload nor a job may follow.
TEST_F(KeysTest, GenerationFailuresChangeNoRow) {
    struct Row {
        const char* name;
        std::string body;
        // Prepares the tool for the failure; null leaves it as it is.
        std::function<void(FakeKeyTool&)> script;
        int status;
        std::string answer;
        size_t frames;
    };
    // Three plus signs decode to three blanks, which count as an empty passphrase. The frame
    // counts show when the first step is reported: after the tool has run and a valid key was
    // found in its output, since only the failed export has one event.
    const std::vector<Row> rows = {
        {"no passphrase", "passphrase=+++", nullptr, 401,
         R"({"error":"validation_error","error_description":"Passphrase Can not be empty"})", 0},
        {"the tool fails", "passphrase=gen+pass", [](FakeKeyTool& t) { t.failGenerate = true; }, 401,
         R"({"error":"netpgp","error_description":"Key generation failed\n"})", 0},
        {"only a subkey and a public key in the output", "passphrase=gen+pass",
         [](FakeKeyTool& t) {
             // Neither entry is a "sec" line, the kind the other tests use for a usable key, so
             // the output holds no key to store.
             t.generated = FakeKeyTool::Listing("ssb", "CCCC3333DDDD4444", "F1") +
                           FakeKeyTool::Listing("pub", "AAAA1111BBBB2222", "F2");
         },
         401, R"({"error":"netpgp","error_description":"No valid key was found."})", 0},
        {"the secret key does not export", "passphrase=gen+pass", [](FakeKeyTool& t) { t.passphrases.clear(); }, 401,
         R"({"error":"netpgp","error_description":"Invalid passphrase provided"})", 1},
    };
    // Created once, before the loop, so anything a failed row left behind would also show up in
    // the counts of the rows after it.
    auto [oldPub, oldPriv] = OlderKeys(kAnn);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new tool for each row, so the failure scripted for one does not carry over to the
        // next.
        FakeKeyTool tool(Tools());
        if (row.script) row.script(tool);
        PushedFrames frames(TheEngine().Hub());
        auto res = Send("POST", "/api/keys/generate", "token-ann", row.body);
        EXPECT_EQ(res.status, row.status);
        EXPECT_EQ(res.body, row.answer);
        EXPECT_EQ(frames.UpTo("MARKER").size(), row.frames);
        auto stored = Rows(kAnn);
        EXPECT_EQ(stored.size(), 4u);
        EXPECT_TRUE(std::all_of(stored.begin(), stored.end(), [](const auto& r) { return r.IsActive == 1; }));
        EXPECT_EQ(User(kAnn).ActivePublicKeyId, oldPub);
        EXPECT_EQ(User(kAnn).ActivePrivateKeyId, oldPriv);
        EXPECT_TRUE(http_.Requests().empty());
        EXPECT_EQ(JobsQueued(), 0u);
    }
}

// No older keys are set up here, so the table holds exactly the two generated pairs: rows 0 and 1
// from the first run, rows 2 and 3 from the second.
TEST_F(KeysTest, GenerationTwiceLeavesTheSecondPairActiveAndANameWithoutLastNameKeepsItsBlank) {
    FakeKeyTool tool(Tools());
    PushedFrames frames(TheEngine().Hub());
    models::CrvUser ann = User(kAnn);
    ann.LastName = "";
    ASSERT_TRUE(models::UpdateCrvUserById(ann));
    Cloud([](const framework::HttpRequest&) { return std::pair{201, KeyRecord(55, "x", "public", "x").dump()}; });
    ASSERT_EQ(Send("POST", "/api/keys/generate", "token-ann", "passphrase=gen+pass").status, 201);
    // The second run needs a different key id, and a passphrase entry for it as well: without one
    // the export of the secret key would fail, as in the last row of the failure test.
    tool.generated = FakeKeyTool::Listing("sec", "EEEE5555FFFF6666", "FPR-EEEE5555FFFF6666");
    tool.passphrases["EEEE5555FFFF6666"] = "gen pass";
    ASSERT_EQ(Send("POST", "/api/keys/generate", "token-ann", "passphrase=gen+pass").status, 201);

    // The two blanks come from joining first name, blank, last name, blank and address with the
    // last name empty.
    EXPECT_EQ(FakeToolRunner::ValueOf(tool.Calls("--generate-key")[0], "--userid"), "Ann  <ann@example.org>");
    auto rows = Rows(kAnn);
    ASSERT_EQ(rows.size(), 4u);
    // A sum of 0 means that both halves of the first pair are inactive; the sum of 2 below means
    // that both halves of the second are active.
    EXPECT_EQ(rows[0].IsActive + rows[1].IsActive, 0);
    EXPECT_GT(rows[0].RevokedAt, 0);
    EXPECT_EQ(rows[2].KeyId, "EEEE5555FFFF6666");
    EXPECT_EQ(rows[2].IsActive + rows[3].IsActive, 2);
    EXPECT_EQ(User(kAnn).ActivePrivateKeyId, rows[3].Id);
}

// Holds one generation inside the tool by means of two promises and sends other requests
// meanwhile. The key operations' lock must therefore not be held while the tool works.
TEST_F(KeysTest, OtherRequestsAreServedWhileAKeyIsGenerated) {
    FakeKeyTool tool(Tools());
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // Runs inside the fake tool: it first reports that generation has got this far, then blocks
    // until the test releases it.
    tool.duringGenerate = [&] {
        entered.set_value();
        released.wait();
    };
    OlderKeys(kAnn);
    Cloud([](const framework::HttpRequest&) { return std::pair{201, KeyRecord(55, "x", "public", "x").dump()}; });
    PushedFrames frames(TheEngine().Hub());
    auto generation = std::async(
        std::launch::async, [&] { return Send("POST", "/api/keys/generate", "token-ann", "passphrase=gen+pass"); });
    // Without this wait the requests below might be served before the generation began, and the
    // test would pass without showing anything.
    entered.get_future().wait();
    // The generation is inside the tool: reads, and a key change of another
    // user (which takes the key operations' lock), still go through.
    EXPECT_EQ(Send("GET", "/api/keys/public_key").status, 200);
    // The older pairs are still active while the new key is being made, so the inactive list is
    // empty, which the route writes as null.
    EXPECT_EQ(Send("GET", "/api/keys/inactive_keys").body, "null");
    // Bob's change can succeed only with all three: an active private mail key, a user record
    // naming it, and a passphrase the tool accepts.
    int64_t bobKey = AddKeyRow(kBob, "B0B0B0B0B0B0B0B0", "private", "email", 1);
    ASSERT_TRUE(models::SetActiveKeyIds(kBob, std::nullopt, bobKey));
    tool.passphrases["B0B0B0B0B0B0B0B0"] = "bob pass";
    auto bob = std::async(std::launch::async, [&] {
        return Send("PUT", "/api/keys/change_passphrase", "token-bob", "old_passphrase=bob+pass&new_passphrase=b2");
    });
    // A bound only for a failing build (one that holds the lock while
    // generating would wait here for ever); a passing run never nears it.
    const bool served = bob.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Released before the assertion: a fatal failure leaves the test at once, and the destructors
    // of the async futures would then wait for a generation that nobody lets go on.
    release.set_value();
    ASSERT_TRUE(served) << "a key change waited for the generation";
    EXPECT_EQ(bob.get().body, "true");
    EXPECT_EQ(generation.get().status, 201);
}

// ---- Storage and uploads ---------------------------------------------------------

TEST_F(KeysTest, StoreSecretKeyAddsAnInactivePrivateRowOfTheUsersOwnKey) {
    // The tool accepts one passphrase for Ann's mail key. The rows beside it, Bob's key and her
    // own password key, exist in the table, so their 404 answers come from owner and purpose, not
    // from a missing row.
    FakeKeyTool tool(Tools());
    tool.passphrases["AB12AB12AB12AB12"] = "right";
    AddKeyRow(kAnn, "AB12AB12AB12AB12", "public", "email", 1);
    AddKeyRow(kBob, "B0B0B0B0B0B0B0B0", "public", "email", 1);
    AddKeyRow(kAnn, "PASSWORD0000PAIR", "public", "password", 1);
    struct Row {
        const char* name;
        std::string body;
        int status;
        std::string answer;
    };
    // Missing fields are reported together, the passphrase first. Storing the same key twice
    // succeeds twice and leaves two rows, as nothing merges them.
    const Row rows[] = {
        {"nothing given", "", 401,
         R"({"error":"validation_error","error_description":"Passphrase Can not be empty, KeyId Can not be empty"})"},
        {"another user's key", "passphrase=right&key_id=B0B0B0B0B0B0B0B0", 404, ""},
        {"the password pair", "passphrase=right&key_id=PASSWORD0000PAIR", 404, ""},
        {"a wrong passphrase", "passphrase=wrong&key_id=AB12AB12AB12AB12", 401,
         R"({"error":"netpgp","error_description":"Invalid passphrase provided"})"},
        {"stored", "passphrase=right&key_id=AB12AB12AB12AB12", 204, ""},
        {"stored again", "passphrase=right&key_id=AB12AB12AB12AB12", 204, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto res = Send("PUT", "/api/keys/store_secret_key", "token-ann", row.body);
        EXPECT_EQ(res.status, row.status);
        EXPECT_EQ(res.body, row.answer);
    }
    // One job for each of the two successful calls; the refused ones queue none, not even the one
    // with a wrong passphrase.
    EXPECT_EQ(JobsQueued(), 2u);
    auto stored = Rows(kAnn);
    // Ann starts with two rows, the public mail key and the password key, so the two stored
    // private rows are at index 2 and 3.
    ASSERT_EQ(stored.size(), 4u);
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(std::tie(stored[i].KeyType, stored[i].Purpose, stored[i].IsActive, stored[i].Fingerprint),
                  std::make_tuple(std::string("private"), std::string("email"), int64_t{0},
                                  std::string("FPR-AB12AB12AB12AB12")));
        EXPECT_EQ(stored[i].Content, FakeKeyTool::PrivateArmour("AB12AB12AB12AB12", "right"));
    }
    auto inactive = Send("GET", "/api/keys/inactive_keys");
    // Both entries have a RevokedAt of 0: the rows were stored as inactive and were not retired by
    // a later key. Ann's two original rows are active and so are not listed.
    EXPECT_EQ(inactive.body, R"([{"Fingerprint":"FPR-AB12AB12AB12AB12","KeyId":"AB12AB12AB12AB12","RevokedAt":0},)"
                             R"({"Fingerprint":"FPR-AB12AB12AB12AB12","KeyId":"AB12AB12AB12AB12","RevokedAt":0}])");
    EXPECT_EQ(Send("GET", "/api/keys/inactive_keys", "token-bob").body, "null");
}

TEST_F(KeysTest, UploadPublicKeyPublishesOneStoredMailKey) {
    int64_t row = AddKeyRow(kAnn, "AB12AB12AB12AB12", "public", "email", 1, "pub armour");
    AddKeyRow(kAnn, "PASSWORD0000PAIR", "public", "password", 1);
    // The cloud's script reads this variable through a reference, so setting it to 422 further
    // down changes the answers from then on.
    int status = 201;
    Cloud([&](const framework::HttpRequest&) {
        return status == 201 ? std::pair{201, KeyRecord(77, "AB12AB12AB12AB12", "public", "pub armour").dump()}
                             : std::pair{422, std::string(R"({"error":"invalid","error_description":"taken"})")};
    });
    // The secret_key field carries a key id, although the route publishes the public key. Leaving
    // it out gives 401; naming the password key, or a key of another user, gives 404. None of the
    // three reaches the cloud.
    EXPECT_EQ(Send("POST", "/api/keys/upload_public_key").status, 401);
    EXPECT_EQ(Send("POST", "/api/keys/upload_public_key", "token-ann", "secret_key=PASSWORD0000PAIR").status, 404);
    EXPECT_EQ(Send("POST", "/api/keys/upload_public_key", "token-bob", "secret_key=AB12AB12AB12AB12").status, 404);
    EXPECT_TRUE(http_.Requests().empty());

    auto res = Send("POST", "/api/keys/upload_public_key", "token-ann", "secret_key=AB12AB12AB12AB12");
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, R"({"key":)" + KeyRecord(77, "AB12AB12AB12AB12", "public", "pub armour").dump() + "}");
    // The id in the cloud's record is written to the stored row, which ties the local key to its
    // published copy.
    EXPECT_EQ(KeyRow(row).ServerKeyId, 77);
    EXPECT_EQ(json::parse(http_.Last().Body)["time_to_live"], 0);

    status = 422;
    // The key has a server id by now, yet it is sent again rather than skipped, and the cloud's
    // refusal is handed on with its own status and body.
    res = Send("POST", "/api/keys/upload_public_key", "token-ann", "secret_key=AB12AB12AB12AB12");
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, R"({"error":"invalid","error_description":"taken"})");
}

// Covers all of Ann's private mail keys, active or not, in one call. The answer is 202 with the
// number the cloud accepted, so a refusal shows in the count and not in the status.
TEST_F(KeysTest, UploadPrivateKeyPublishesEveryPrivateMailKeyButNeverThePasswordPair) {
    // With no private mail key stored there is nothing to send, and the answer is 204 instead of
    // 202.
    EXPECT_EQ(Send("POST", "/api/keys/upload_private_key").status, 204);
    int64_t active = AddKeyRow(kAnn, "AB12AB12AB12AB12", "private", "email", 1, "priv one");
    int64_t older = AddKeyRow(kAnn, "CD34CD34CD34CD34", "private", "email", 0, "priv two");
    AddKeyRow(kAnn, "PASSWORD0000PAIR", "private", "password", 1, "never");
    // The script holds both variables by reference: the loop fills in the key ids to refuse, and
    // each accepted key gets the next id, starting at 90.
    std::set<std::string> refused;
    int64_t next = 90;
    Cloud([&](const framework::HttpRequest& r) {
        auto sent = json::parse(r.Body);
        const std::string keyId = sent["key_id"];
        if (refused.count(keyId)) return std::pair{422, std::string(R"({"error":"x","error_description":""})")};
        return std::pair{201, KeyRecord(next++, keyId, "private", sent["content"].get<std::string>()).dump()};
    });
    struct Row {
        const char* name;
        std::string body;
        int64_t ttl;
        std::set<std::string> refused;
        std::string answer;
    };
    // A missing time to live is sent as -1, while letters are sent as 0, so the cloud can tell the
    // two apart.
    const Row rows[] = {
        {"no time to live", "", -1, {}, R"({"submitted":2})"},
        {"letters", "time_to_live=abc", 0, {}, R"({"submitted":2})"},
        {"a number", "time_to_live=3600", 3600, {}, R"({"submitted":2})"},
        {"one refused", "time_to_live=1", 1, {"CD34CD34CD34CD34"}, R"({"submitted":1})"},
        {"all refused", "", -1, {"AB12AB12AB12AB12", "CD34CD34CD34CD34"}, R"({"submitted":0})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        refused = row.refused;
        const size_t before = http_.Requests().size();
        auto res = Send("POST", "/api/keys/upload_private_key", "token-ann", row.body);
        EXPECT_EQ(res.status, 202);
        EXPECT_EQ(res.body, row.answer);
        auto requests = http_.Requests();
        // Two requests in each row, also where the first or both are refused: one refusal does not
        // end the round.
        ASSERT_EQ(requests.size(), before + 2);
        for (size_t i = before; i < requests.size(); ++i) {
            auto sent = json::parse(requests[i].Body);
            EXPECT_EQ(sent["time_to_live"], row.ttl);
            // The password key was stored with the content "never", so finding that text in a
            // request would mean that the key had been sent.
            EXPECT_NE(sent["content"], "never");
            EXPECT_EQ(sent["purpose"], "email");
        }
    }
    // The last row refused both uploads, and both server ids are still set, so a later refusal
    // does not clear the id of an earlier success.
    EXPECT_GT(KeyRow(active).ServerKeyId, 0);
    EXPECT_GT(KeyRow(older).ServerKeyId, 0);
}

TEST_F(KeysTest, PublicKeyIsTheOneTheUserRecordNames) {
    // No key exists yet. Adding the row would not be enough either: the route needs the id that
    // SetActiveKeyIds puts in the user record.
    EXPECT_EQ(Send("GET", "/api/keys/public_key").status, 404);
    int64_t id = AddKeyRow(kAnn, "AB12AB12AB12AB12", "public", "email", 1, "pub armour");
    ASSERT_TRUE(models::SetActiveKeyIds(kAnn, id, std::nullopt));
    auto res = Send("GET", "/api/keys/public_key");
    EXPECT_EQ(res.status, 200);
    // The body is compared as text, so the order key_id, fingerprint, content is fixed as well;
    // sorted members would begin with content.
    EXPECT_EQ(res.body,
              R"({"key":{"key_id":"AB12AB12AB12AB12","fingerprint":"FPR-AB12AB12AB12AB12","content":"pub armour"}})");
    // A row that is not the user's own is no answer.
    ASSERT_TRUE(models::SetActiveKeyIds(kBob, id, std::nullopt));
    EXPECT_EQ(Send("GET", "/api/keys/public_key", "token-bob").status, 404);
}

// ---- Passphrase change and export without the tool's real key -------------------

TEST_F(KeysTest, PassphraseChangeReprotectsTheActiveMailKeyAndRemembersTheNewPassphrase) {
    // Walks one key through the refusals first and the change last, checking after the wrong
    // passphrase that the stored armour and the remembered passphrase are untouched.
    FakeKeyTool tool(Tools());
    tool.passphrases["AB12AB12AB12AB12"] = "old pass";
    AddPasswordRows(kAnn, "PASSWORD0000PAIR");
    auto settings = models::DefaultAccountSettings(kAnn);
    // Remembering has to be switched on in the settings for the new passphrase to be readable at
    // the end.
    settings.RememberPassphraseDuration = models::kRememberForever;
    ASSERT_TRUE(models::AddAccountSettings(settings));

    // Only the password pair: no mail key to re-protect.
    auto missing = Send("PUT", "/api/keys/change_passphrase", "token-ann", "old_passphrase=a&new_passphrase=b");
    // Ann does have a private key here, that of the password pair, but it does not count. The
    // extra no_privateKey member sets this answer apart from other tool errors.
    EXPECT_EQ(missing.status, 403);
    EXPECT_EQ(missing.body,
              R"({"error":"netpgp","error_description":"No active private key exist","no_privateKey":true})");

    int64_t priv = AddKeyRow(kAnn, "AB12AB12AB12AB12", "private", "email", 1, "old armour");
    ASSERT_TRUE(models::SetActiveKeyIds(kAnn, std::nullopt, priv));
    EXPECT_EQ(Send("PUT", "/api/keys/change_passphrase", "token-ann", "old_passphrase=a").body,
              R"({"error":"validation_error","error_description":"NewPassphrase Can not be empty"})");
    // The route also answers GET, with the fields in the query. A wrong old passphrase gives 401
    // with the bare JSON value false, not an error object.
    auto wrong = Send("GET", "/api/keys/change_passphrase?old_passphrase=bad&new_passphrase=new+pass");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "false");
    EXPECT_EQ(KeyRow(priv).Content, "old armour");
    EXPECT_EQ(models::GetAccountSettingsByCrvUserId(kAnn)->GetPassphraseValue(TheEngine().Passphrases()), "");

    auto done =
        Send("PUT", "/api/keys/change_passphrase", "token-ann", "old_passphrase=old+pass&new_passphrase=new+pass");
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "true");
    // The private row is rewritten in place: same row id, with the armour now protected by the new
    // passphrase.
    EXPECT_EQ(KeyRow(priv).Content, FakeKeyTool::PrivateArmour("AB12AB12AB12AB12", "new pass"));
    // Read back without a RunJobs call, unlike in the test of the passphrase task, so the new
    // value is already there when the request has been answered.
    EXPECT_EQ(models::GetAccountSettingsByCrvUserId(kAnn)->GetPassphraseValue(TheEngine().Passphrases()), "new pass");
    for (const auto& call : tool.Calls("--edit-secret-key"))
        EXPECT_EQ(FakeToolRunner::ValueOf(call, "--keyid"), "AB12AB12AB12AB12");
}

TEST_F(KeysTest, ThePasswordPairIsNeverExportedReprotectedOrUploaded) {
    FakeKeyTool tool(Tools());
    // The tool would open the password pair with an empty passphrase, so the refusals below do not
    // depend on the tool rejecting one.
    tool.passphrases["PASSWORD0000PAIR"] = "";
    tool.passphrases["AB12AB12AB12AB12"] = "pw";
    int64_t pub = AddKeyRow(kAnn, "PASSWORD0000PAIR", "public", "password", 1);
    int64_t priv = AddKeyRow(kAnn, "PASSWORD0000PAIR", "private", "password", 1);
    // Even a user record that names the pair does not make it the mail key.
    ASSERT_TRUE(models::SetActiveKeyIds(kAnn, pub, priv));
    // The cloud would accept an upload, so the 404 and 204 answers and the empty request list are
    // the program's own decision.
    Cloud([](const framework::HttpRequest&) { return std::pair{201, KeyRecord(1, "x", "public", "x").dump()}; });

    // Five routes in turn: export, passphrase change and the two uploads, then storing. Each must
    // pass over the pair although the user record names it; the passphrase change answers 403,
    // because for it there is no mail key.
    EXPECT_EQ(Send("POST", "/api/keys/export_private_key", "token-ann", "passphrase=pw").status, 404);
    EXPECT_EQ(Send("PUT", "/api/keys/change_passphrase", "token-ann", "old_passphrase=pw&new_passphrase=x").status,
              403);
    EXPECT_EQ(Send("POST", "/api/keys/upload_private_key").status, 204);
    EXPECT_EQ(Send("POST", "/api/keys/upload_public_key", "token-ann", "secret_key=PASSWORD0000PAIR").status, 404);
    EXPECT_EQ(Send("PUT", "/api/keys/store_secret_key", "token-ann", "passphrase=pw&key_id=PASSWORD0000PAIR").status,
              404);
    EXPECT_TRUE(http_.Requests().empty());
    // Checked on the tool as well, because a refused answer alone would not show whether the key
    // had been handled first.
    EXPECT_TRUE(tool.Calls("--export-secret-key").empty());
    EXPECT_TRUE(tool.Calls("--edit-secret-key").empty());
}

// ---- User ids of the user's addresses ---------------------------------------------

TEST_F(KeysTest, UserIdsOfLaterAddressesWaitForAPassphraseThatOpensTheMailKey) {
    const std::string mailKey = "AB12AB12AB12AB12";
    int64_t pub = AddKeyRow(kAnn, mailKey, "public", "email", 1);
    int64_t priv = AddKeyRow(kAnn, mailKey, "private", "email", 1);
    ASSERT_TRUE(models::SetActiveKeyIds(kAnn, pub, priv));
    AddPasswordRows(kAnn, "PASSWORD0000PAIR");
    AddAccount(kAnn, "ann@example.org", 1);
    // Stored in mixed case, while the key's user id has the address in lower case. The two must be
    // taken as the same address, or a second user id would be added for it.
    AddAccount(kAnn, "Ann@Work.example.org", 0);
    AddAccount(kAnn, "home@example.org", 0);
    auto settings = models::DefaultAccountSettings(kAnn);
    settings.RememberPassphraseDuration = models::kRememberForever;
    ASSERT_TRUE(models::AddAccountSettings(settings));
    // The sync asks the cloud for keys; an empty list gives it nothing to bring in, which leaves
    // the user ids as the thing under test.
    Cloud([](const framework::HttpRequest&) { return std::pair{200, std::string("[]")}; });

    const std::vector<std::string> keyIds{"Ann Example <ann@example.org>", "Example <ann@work.example.org>"};
    struct Row {
        const char* name;
        const char* remembered;  // "" : nothing remembered
        const char* method;
        const char* target;
        const char* body;
        const char* addedWith;  // the passphrase the user id of home@ is added with; null: not added
    };
    // The home address is added only with a passphrase that opens the key: none or a stale one
    // leaves the key as it is. The last row has nothing remembered but changes "pw" to "new pw",
    // and the user id is then added with the new one.
    const Row rows[] = {
        {"a sync with nothing remembered", "", "PUT", "/api/keys/sync", "", nullptr},
        {"a sync with the passphrase remembered", "pw", "PUT", "/api/keys/sync", "", "pw"},
        {"a sync with a remembered passphrase that no longer opens the key", "stale", "PUT", "/api/keys/sync", "",
         nullptr},
        {"a passphrase change proves the new one", "", "PUT", "/api/keys/change_passphrase",
         "old_passphrase=pw&new_passphrase=new+pw", "new pw"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new tool for each row brings back the passphrase "pw" and the two original user ids,
        // so an addition or a change made in one row does not reach the next.
        FakeKeyTool tool(Tools());
        tool.passphrases[mailKey] = "pw";
        tool.passphrases["PASSWORD0000PAIR"] = "";
        // The key carries the primary address and, in another letter case,
        // the work address already; its user ids and the password pair's.
        tool.userIds[mailKey] = keyIds;
        tool.userIds["PASSWORD0000PAIR"] = {"Ann Example <ann@example.org>"};
        auto stored = models::GetAccountSettingsByCrvUserId(kAnn);
        ASSERT_TRUE(stored);
        // Clears what an earlier row remembered, so each row begins without a passphrase unless it
        // names one itself.
        stored->PassphraseFileName = stored->EncryptedPassphrase = "";
        ASSERT_TRUE(models::UpdateAccountSettingsById(*stored));
        // Tests the first character: for an empty string that is the terminator, and nothing is
        // stored.
        if (*row.remembered) stored->SetPassphraseValue(TheEngine().Passphrases(), row.remembered);

        EXPECT_EQ(Send(row.method, row.target, "token-ann", row.body).status, 200);
        // For the rows that add nothing the list must be exactly as before, which also catches a
        // second id for the work address.
        std::vector<std::string> expected = keyIds;
        if (row.addedWith) expected.push_back("Example <home@example.org>");
        EXPECT_EQ(tool.userIds[mailKey], expected);
        EXPECT_EQ(tool.userIds["PASSWORD0000PAIR"].size(), 1u) << "the password pair never takes user ids";
        for (const auto& add : tool.Calls("--add-userid")) {
            EXPECT_EQ(FakeToolRunner::ValueOf(add, "--keyid"), mailKey);
            // The argument after --add-userid is the user id itself, so this rules out additions
            // for the two addresses already present.
            EXPECT_EQ(add[1], "Example <home@example.org>");
        }
        if (row.addedWith) {
            ASSERT_EQ(tool.Calls("--add-userid").size(), 1u);
            EXPECT_EQ(FakeToolRunner::ValueOf(tool.Calls("--add-userid")[0], "--passphrase"), row.addedWith);
        }
    }
}

// ---- The passphrase task -----------------------------------------------------------

TEST_F(KeysTest, ThePassphraseTaskStoresOnlyForTheUserStillSignedIn) {
    FakeKeyTool tool(Tools());
    // Both users are allowed to remember a passphrase, so an empty value later on is due to the
    // sign-in check and not to the settings.
    for (int64_t user : {kAnn, kBob}) {
        AddPasswordRows(user, "PASSWORD000" + std::to_string(user) + "PA");
        auto settings = models::DefaultAccountSettings(user);
        settings.RememberPassphraseDuration = models::kRememberForever;
        ASSERT_TRUE(models::AddAccountSettings(settings));
    }
    Send("GET", "/api/keys/public_key", "token-ann");  // Ann's request made her the current session
    models::RememberPassphraseLater(TheEngine().Workers(), TheEngine().Passphrases(), kAnn, "ann pass");
    RunJobs();
    EXPECT_EQ(models::GetAccountSettingsByCrvUserId(kAnn)->GetPassphraseValue(TheEngine().Passphrases()), "ann pass");

    // Queued while Ann is the current user, but run after Bob's request. The task must look at the
    // session when it runs, not when it was queued.
    models::RememberPassphraseLater(TheEngine().Workers(), TheEngine().Passphrases(), kAnn, "later pass");
    Send("GET", "/api/keys/public_key", "token-bob");  // Bob signed in before the task ran
    RunJobs();
    // The earlier value stays: the skipped task neither stores "later pass" nor clears "ann pass",
    // and the next line shows that Bob did not receive it either.
    EXPECT_EQ(models::GetAccountSettingsByCrvUserId(kAnn)->GetPassphraseValue(TheEngine().Passphrases()), "ann pass");
    EXPECT_EQ(models::GetAccountSettingsByCrvUserId(kBob)->GetPassphraseValue(TheEngine().Passphrases()), "");
    // With no current session at all, Bob's own task stores nothing.
    models::CurrentAccessToken::Clear();
    models::RememberPassphraseLater(TheEngine().Workers(), TheEngine().Passphrases(), kBob, "bob pass");
    RunJobs();
    EXPECT_EQ(models::GetAccountSettingsByCrvUserId(kBob)->GetPassphraseValue(TheEngine().Passphrases()), "");
}

TEST_F(KeysTest, SignMessageAnswersTheUnreadCounts) {
    // Without a mail account the answer is null, not an empty array.
    EXPECT_EQ(Send("GET", "/api/keys/sign_message").body, "null");
    AddAccount(kAnn, "ann@example.org", 1);
    auto res = Send("GET", "/api/keys/sign_message");
    EXPECT_EQ(res.status, 200);
    // One account gives an array with an entry for it, and its total is 0 because the test stores
    // no mail.
    EXPECT_EQ(Body(res)[0]["total"], 0);
}

}  // namespace
