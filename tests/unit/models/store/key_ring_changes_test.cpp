// Key ring change records: which keys a record lets go (a table of record,
// ring and key table), and the record's life through a scripted tool whose
// ring is a list in memory: it ends with its change whatever the outcome,
// removes only what its own change added and no row listed, stays for the
// next start only when the tool refuses to run as the program stops, and is
// dropped after one failed attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/app_settings.hpp"
#include "framework/files.hpp"
#include "models/store/key_ring_changes.hpp"
#include "models/store/pgp_key.hpp"
#include "models/store_fixture.hpp"

namespace key_ring_changes_test {

using testing_support::FakeToolRunner;

// Fingerprints of 40 hex digits whose key id is their last 16.
const std::string kAlice = "AAAAAAAAAAAAAAAAAAAAAAAA0123456789ABCDEF";
const std::string kAliceSub = "AAAAAAAAAAAAAAAAAAAAAAAAFEDCBA9876543210";
const std::string kBob = "BBBBBBBBBBBBBBBBBBBBBBBB1111222233334444";
const std::string kCarol = "CCCCCCCCCCCCCCCCCCCCCCCC5555666677778888";

std::string KeyIdOf(const std::string& fingerprint) { return fingerprint.substr(fingerprint.size() - 16); }

netpgp::RingKey Ring(const std::string& primary, std::vector<std::string> subkeys = {}) {
    netpgp::RingKey key{{KeyIdOf(primary), primary, false, "public"}, {}};
    for (const auto& sub : subkeys) key.Subkeys.push_back({KeyIdOf(sub), sub, true, "public"});
    return key;
}

struct RemovalRow {
    const char* name;
    std::string record;
    std::vector<netpgp::RingKey> ring;
    std::set<std::string> table;
    std::vector<std::string> removed;
};

TEST(KeyRingRecord, OnlyKeysItsOwnChangeAddedAndNoRowListedGo) {
    const RemovalRow rows[] = {
        {"added and listed by nothing", "added " + kAlice + "\n", {Ring(kAlice), Ring(kBob)}, {}, {kAlice}},
        {"added, the run cut short before its save", "added " + kCarol + "\n", {Ring(kAlice)}, {}, {}},
        {"keys the record does not name: held before, another change's, put there by hand",
         "added " + kCarol + "\n",
         {Ring(kAlice), Ring(kBob)},
         {},
         {}},
        {"marked listed by key id", "added " + kAlice + "\nlisted " + KeyIdOf(kAlice) + "\n", {Ring(kAlice)}, {}, {}},
        {"marked listed by fingerprint", "added " + kAlice + "\nlisted " + kAlice + "\n", {Ring(kAlice)}, {}, {}},
        {"marked listed by its subkey's id",
         "added " + kAlice + "\nlisted " + KeyIdOf(kAliceSub) + "\n",
         {Ring(kAlice, {kAliceSub})},
         {},
         {}},
        {"a row names its key id, lower case", "added " + kAlice + "\n", {Ring(kAlice)}, {"0123456789abcdef"}, {}},
        {"a row names its fingerprint in groups",
         "added " + kAlice + "\n",
         {Ring(kAlice)},
         {"AAAA AAAA AAAA AAAA AAAA AAAA 0123 4567 89AB CDEF"},
         {}},
        {"a row names its subkey", "added " + kAlice + "\n", {Ring(kAlice, {kAliceSub})}, {KeyIdOf(kAliceSub)}, {}},
        {"a row names a short key id", "added " + kAlice + "\n", {Ring(kAlice)}, {"89ABCDEF"}, {}},
        {"a row names fewer than eight digits of it", "added " + kAlice + "\n", {Ring(kAlice)}, {"BCDEF"}, {kAlice}},
        {"a mark of another key",
         "added " + kAlice + "\nlisted " + KeyIdOf(kBob) + "\n",
         {Ring(kAlice), Ring(kBob)},
         {},
         {kAlice}},
        {"a record of an earlier version: the ring's keys before its change",
         KeyIdOf(kAlice) + "\n",
         {Ring(kAlice), Ring(kBob)},
         {},
         {}},
        {"two keys added, one listed",
         "added " + kAlice + "\nadded " + kBob + "\nlisted " + kBob + "\n",
         {Ring(kAlice), Ring(kBob)},
         {},
         {kAlice}},
        {"an empty record", "", {Ring(kAlice)}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(models::KeysToRemove(models::ParseKeyRingRecord(row.record), row.ring, row.table), row.removed);
    }
}

TEST(KeyRingRecord, ReadsItsLinesAndCountsTheRest) {
    const auto record = models::ParseKeyRingRecord("added " + kAlice + "\nadded " + kAlice + "\n" +
                                                   models::ListedLine("0123 4567 89ab cdef") + "0123456789ABCDEF\n" +
                                                   "added \n\nlisted\n");
    EXPECT_EQ(record.added, std::vector<std::string>{kAlice});
    EXPECT_EQ(record.listed, std::set<std::string>{"0123456789ABCDEF"});
    EXPECT_EQ(record.unknownLines, 3u);
}

// ---- The record's life --------------------------------------------------------

// The tool's ring in memory: "--generate-key" and the imports add the next
// key of `arriving` (naming it in --added-keys-to as the tool does, when it
// was not held), "--list-keys" lists, "--delete-key" removes. A key in
// `publicOnly` cannot be removed (the tool of an earlier version); with
// `stopping` every run is refused as at the program's stop.
class ScriptedRing {
public:
    ScriptedRing()
        : runner_(
              std::make_shared<FakeToolRunner>([this](const std::vector<std::string>& args) { return Run(args); })) {}
    netpgp::ToolRunner& Tool() { return *runner_; }
    std::vector<std::string> held;
    std::vector<std::string> arriving;
    std::vector<std::string> publicOnly;
    bool stopping = false;
    int deletions = 0;

private:
    netpgp::RunOutcome Run(const std::vector<std::string>& args) {
        if (stopping) {
            netpgp::RunOutcome refused;
            refused.failure = "netPGPclt not started: the program is shutting down";
            refused.failureKind = framework::ErrorKind::Unavailable;
            return refused;
        }
        const std::string& command = args.front();
        if (command == "--list-keys") {
            std::string text;
            for (const auto& fpr : held)
                text += "pub   4096/RSA (Encrypt or Sign) " + KeyIdOf(fpr) + " 2024-01-31\nKey fingerprint: " + fpr +
                        "\n\n";
            return FakeToolRunner::Exited(0, text);
        }
        if (command == "--delete-key") {
            ++deletions;
            const std::string wanted = FakeToolRunner::ValueOf(args, "--keyid");
            if (std::find(publicOnly.begin(), publicOnly.end(), wanted) != publicOnly.end())
                return FakeToolRunner::Exited(1, "Cannot delete key " + wanted + ": Bad parameters\n");
            auto at = std::find(held.begin(), held.end(), wanted);
            if (at == held.end()) return FakeToolRunner::Exited(1, "Key " + wanted + " not found\n");
            held.erase(at);
            return FakeToolRunner::Exited(0);
        }
        // A generation or an import.
        const std::string key = arriving.front();
        arriving.erase(arriving.begin());
        const std::string note = FakeToolRunner::ValueOf(args, "--added-keys-to");
        if (std::find(held.begin(), held.end(), key) == held.end()) {
            if (!note.empty()) {
                auto before = framework::ReadWholeFile(note).value_or("");
                EXPECT_TRUE(framework::WritePrivateFile(note, before + "added " + key + "\n"));
            }
            held.push_back(key);
        }
        return FakeToolRunner::Exited(
            0, "pub   4096/RSA (Encrypt or Sign) " + KeyIdOf(key) + " 2024-01-31\nKey fingerprint: " + key + "\n");
    }
    std::shared_ptr<FakeToolRunner> runner_;
};

class KeyRingChangeTest : public store_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        framework::AppSettings::Set("user_home_dir", home_.path().string());
    }
    void TearDown() override {
        framework::AppSettings::Set("user_home_dir", "");
        StoreTest::TearDown();
    }
    std::filesystem::path Records() const { return home_.path() / ".crv" / "key_ring_changes"; }
    std::vector<std::string> RecordNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(Records(), ec))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // A run that adds the next arriving key, as a change does.
    static void Add(ScriptedRing& ring, const models::KeyRingChange& change) {
        auto added = netpgp::ImportPublicKey(ring.Tool(), "/k/key.asc", change.AddedKeysTo());
        ASSERT_TRUE(added) << added.error().text;
    }
    static void StoreRow(const std::string& fingerprint) {
        models::PgpKey row;
        row.PgpKeyCrvUserId = 7;
        row.KeyId = KeyIdOf(fingerprint);
        row.Fingerprint = fingerprint;
        row.KeyType = "public";
        row.Purpose = "email";
        ASSERT_TRUE(models::AddPgpKey(row));
    }
    testing_support::TempDir home_;
};

// How a change ends, after its run added kBob to a ring that held kAlice.
struct OutcomeRow {
    const char* name;
    std::function<void(models::KeyRingChange&)> end;
    std::vector<std::string> ring;
};

TEST_F(KeyRingChangeTest, TheRecordEndsWithItsChangeWhateverTheOutcome) {
    const OutcomeRow rows[] = {
        {"success: listed, stored, ended",
         [](models::KeyRingChange& change) {
             change.Listing({KeyIdOf(kBob)});
             StoreRow(kBob);
             change.End();
         },
         {kAlice, kBob}},
        {"refused after the run: the key no row lists goes", [](models::KeyRingChange&) {}, {kAlice}},
        {"refused, but a row of another change lists the key",
         [](models::KeyRingChange&) { StoreRow(kBob); },
         {kAlice, kBob}},
        {"the rows failed after the mark: kept, never a loss",
         [](models::KeyRingChange& change) { change.Listing({kBob}); },
         {kAlice, kBob}},
        {"an exception through the change",
         [](models::KeyRingChange&) { throw std::runtime_error("storing failed"); },
         {kAlice}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(framework::db::Exec("DELETE FROM pgp_key"));
        ScriptedRing ring;
        ring.held = {kAlice};
        ring.arriving = {kBob};
        try {
            auto change = models::KeyRingChange::Begin(ring.Tool());
            ASSERT_TRUE(change) << change.error().text;
            Add(ring, *change);
            row.end(*change);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(ring.held, row.ring);
        EXPECT_EQ(RecordNames(), std::vector<std::string>{});
    }
}

TEST_F(KeyRingChangeTest, AnEarlierRecordNeverCoversALaterChange) {
    ScriptedRing ring;
    ring.held = {kAlice};
    ring.arriving = {kBob, kCarol};
    // A refused change, then a change that lists its key: the key table is
    // then set aside; neither record can remove the later key.
    {
        auto refused = models::KeyRingChange::Begin(ring.Tool());
        ASSERT_TRUE(refused);
    }
    {
        auto made = models::KeyRingChange::Begin(ring.Tool());
        ASSERT_TRUE(made);
        Add(ring, *made);
        made->Listing({kBob});
        StoreRow(kBob);
    }
    ASSERT_TRUE(framework::db::Exec("DELETE FROM pgp_key"));
    models::SettleKeyRingChanges(ring.Tool());
    EXPECT_EQ(ring.held, (std::vector<std::string>{kAlice, kBob}));
    EXPECT_EQ(ring.deletions, 0);
}

TEST_F(KeyRingChangeTest, AKeyAnotherOpenChangeListsStaysWhenTheTableIsSetAside) {
    ScriptedRing ring;
    ring.held = {kAlice};
    ring.arriving = {kBob, kBob};
    auto first = models::KeyRingChange::Begin(ring.Tool());
    auto second = models::KeyRingChange::Begin(ring.Tool());
    ASSERT_TRUE(first && second);
    Add(ring, *first);   // brings kBob
    Add(ring, *second);  // finds it held: names nothing
    second->Listing({KeyIdOf(kBob)});
    StoreRow(kBob);
    second->End();
    // The program is killed before the first change ends: its record stays as
    // it is then. The key table is set aside.
    const std::filesystem::path record = first->AddedKeysTo();
    auto left = framework::ReadWholeFile(record);
    ASSERT_TRUE(left);
    first->End();
    ASSERT_TRUE(framework::WritePrivateFile(record, *left));
    ASSERT_TRUE(framework::db::Exec("DELETE FROM pgp_key"));
    models::SettleKeyRingChanges(ring.Tool());
    EXPECT_EQ(ring.held, (std::vector<std::string>{kAlice, kBob}));
    EXPECT_EQ(RecordNames(), std::vector<std::string>{});
}

TEST_F(KeyRingChangeTest, WhileAnotherChangeIsOpenAFailedChangeKeepsItsKey) {
    ScriptedRing ring;
    ring.held = {kAlice};
    ring.arriving = {kBob};
    auto other = models::KeyRingChange::Begin(ring.Tool());
    {
        auto failed = models::KeyRingChange::Begin(ring.Tool());
        ASSERT_TRUE(failed && other);
        Add(ring, *failed);
    }
    EXPECT_EQ(ring.held, (std::vector<std::string>{kAlice, kBob}));
    other->End();
    EXPECT_EQ(RecordNames(), std::vector<std::string>{});
}

TEST_F(KeyRingChangeTest, ARecordCutShortByTheStopIsSettledAtTheNextStart) {
    ScriptedRing ring;
    ring.held = {kAlice};
    ring.arriving = {kBob};
    {
        auto change = models::KeyRingChange::Begin(ring.Tool());
        ASSERT_TRUE(change);
        Add(ring, *change);
        ring.stopping = true;  // the program stops before the rows are stored
    }
    EXPECT_EQ(RecordNames().size(), 1u);
    ring.stopping = false;
    testing_support::LogCapture log;
    models::SettleKeyRingChanges(ring.Tool());
    EXPECT_EQ(ring.held, std::vector<std::string>{kAlice});
    EXPECT_EQ(RecordNames(), std::vector<std::string>{});
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("added by a change cut short") != l.npos; }),
              1);
}

TEST_F(KeyRingChangeTest, ARecordWhoseWorkCannotBeDoneIsLoggedOnceAndDropped) {
    std::filesystem::create_directories(Records());
    ScriptedRing ring;
    ring.held = {kAlice, kBob};
    ring.publicOnly = {kBob};
    ASSERT_TRUE(framework::WritePrivateFile(Records() / "change1", "added " + kBob + "\n"));
    // A record of an earlier version: the ring's keys before its change.
    ASSERT_TRUE(framework::WritePrivateFile(Records() / "change2", KeyIdOf(kAlice) + "\n"));
    testing_support::LogCapture log;
    models::SettleKeyRingChanges(ring.Tool());
    models::SettleKeyRingChanges(ring.Tool());
    EXPECT_EQ(ring.deletions, 1);
    EXPECT_EQ(ring.held, (std::vector<std::string>{kAlice, kBob}));
    EXPECT_EQ(RecordNames(), std::vector<std::string>{});
    const auto lines = log.Lines();
    auto count = [&](const char* words) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(words) != l.npos; });
    };
    EXPECT_EQ(count("key not removed from the ring"), 1);
    EXPECT_EQ(count("names no key that its change added"), 1);
}

TEST_F(KeyRingChangeTest, WithoutADataFolderNothingIsRecorded) {
    framework::AppSettings::Set("user_home_dir", "");
    ScriptedRing ring;
    ring.arriving = {kBob};
    auto change = models::KeyRingChange::Begin(ring.Tool());
    ASSERT_TRUE(change);
    EXPECT_EQ(change->AddedKeysTo(), "");
    Add(ring, *change);
    change->End();
    EXPECT_EQ(ring.held, std::vector<std::string>{kBob});
}

}  // namespace key_ring_changes_test
