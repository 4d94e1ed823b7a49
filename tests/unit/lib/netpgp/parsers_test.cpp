// The readers of the tool's key text and the error texts of the operations,
// on canned tool output through the fake runner.
#include <gtest/gtest.h>

#include "lib/netpgp/fake_tool_runner.hpp"
#include "lib/netpgp/netpgp.hpp"

namespace {

using netpgp::GenerateKey;
using netpgp::ProcessedKey;
using testing_support::FakeToolRunner;

// Three primary keys, chosen so that the readers disagree where they should: the first has a
// subkey, the second is 2048-bit, the third has two user ids. The first four digits of each
// fingerprint differ (0000, AAAA, BBBB, CCCC), so a fingerprint taken from the wrong key shows at
// once. Blank lines part the primary keys' blocks; a subkey follows its primary key without one.
const std::string kListing =
    "pub   4096/RSA (Encrypt or Sign) 1111AAAA2222BBBB 2024-01-02\n"
    "Key fingerprint: 0000111122223333444455556666777788889999\n"
    "uid   Pub Lisher <publications@example.org>\n"
    "sub   4096/RSA (Encrypt or Sign) 3333CCCC4444DDDD 2024-01-02\n"
    "Key fingerprint: AAAA111122223333444455556666777788889999\n"
    "\n"
    "pub   2048/RSA (Encrypt or Sign) 5555EEEE6666FFFF 2024-01-03\n"
    "Key fingerprint: BBBB111122223333444455556666777788889999\n"
    "uid   Small <small@example.org>\n"
    "\n"
    "pub   4096/RSA (Encrypt or Sign) 7777AAAA8888BBBB 2024-01-04\n"
    "Key fingerprint: CCCC111122223333444455556666777788889999\n"
    "uid   Old Name <old@example.org>\n"
    "uid   Sec Pub <secpub@example.org>\n";

// The outcome is captured by copy because the runner keeps the function after this call has
// returned. The arguments are ignored, so one runner gives the same answer to every operation run
// on it.
std::shared_ptr<FakeToolRunner> Answering(netpgp::RunOutcome outcome) {
    return std::make_shared<FakeToolRunner>([outcome](const std::vector<std::string>&) { return outcome; });
}

// ProcessKeys takes the text that follows the words of a key line, so the key id comes first. The
// first argument is the user id to report when the text has no uid line.
TEST(ProcessKeys, ReadsOneBlock) {
    struct Row {
        const char* name;
        std::string text;
        ProcessedKey expected;
    };
    // Expected values stand in the order user id, fingerprint, key id. In the full block the
    // leading space is skipped and the first word, ID1, is the key id; the date after it is
    // dropped. In the last row nothing but the line feed ends a line, so a carriage return stays
    // on all three values, even on the key id.
    const Row rows[] = {
        {"empty text", "", {"dflt", "", ""}},
        {"full block", " ID1 2024-01-01\nKey fingerprint: FPR1\nuid   Ann <a@x>\n", {"Ann <a@x>", "FPR1", "ID1"}},
        {"no uid, no fingerprint", "  ID2 2024\nsomething\n", {"dflt", "", "ID2"}},
        {"later user ids win", "ID3\nKey fingerprint: F3\nuid   A\nuid   B\n", {"B", "F3", "ID3"}},
        // The fingerprint is the key's own, the line right after its key line.
        {"forged fingerprint line after a user id",
         "ID5\nKey fingerprint: REAL\nuid   Eve <e@x>\nKey fingerprint: FORGED\n",
         {"Eve <e@x>", "REAL", "ID5"}},
        {"label inside a user id",
         "ID6\nKey fingerprint: REAL\nuid   Eve Key fingerprint: FORGED\n",
         {"Eve Key fingerprint: FORGED", "REAL", "ID6"}},
        {"no fingerprint line after the key line", "ID7\nuid   Eve\nKey fingerprint: FORGED\n", {"Eve", "", "ID7"}},
        {"carriage returns kept", "ID4\r\nKey fingerprint: F4\r\nuid   C <c@x>\r\n", {"C <c@x>\r", "F4\r", "ID4\r"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(netpgp::ProcessKeys("dflt", row.text), row.expected);
    }
}

// PublicKeysList starts a block at each 4096-bit key line, pub or sub, so one listing gives three
// items from keys 1111, 3333 and 7777. The 2048-bit key 5555 starts none.
TEST(PublicKeysList, OneItemPerKeyBlockOfOurKindUserIdsIntact) {
    auto fake = Answering(FakeToolRunner::Exited(0, kListing));
    auto keys = netpgp::PublicKeysList(*fake);
    // The second block runs from the sub line to the next 4096-bit pub line and so takes in the
    // uid line of the 2048-bit key, which gives it the user id Small. The third block has two uid
    // lines and the later one wins, hence Sec Pub and not Old Name.
    const std::vector<GenerateKey> expected = {
        {"Pub Lisher <publications@example.org>", "0000111122223333444455556666777788889999", "1111AAAA2222BBBB"},
        // The subkey's text runs on into the next (2048-bit) key, which is not a
        // block of its own; the fingerprint stays the subkey's own.
        {"Small <small@example.org>", "AAAA111122223333444455556666777788889999", "3333CCCC4444DDDD"},
        {"Sec Pub <secpub@example.org>", "CCCC111122223333444455556666777788889999", "7777AAAA8888BBBB"},
    };
    EXPECT_EQ(keys.Items, expected);
    ASSERT_EQ(fake->Calls().size(), 1u);
    EXPECT_EQ(fake->Calls()[0].streams, netpgp::Streams::Merged);
    // The dump is compared as text, so the field names and their order are both fixed here. The
    // key id goes out under secret_key although the listing is of public keys.
    EXPECT_EQ(
        nlohmann::ordered_json(keys)["Items"][0].dump(),
        R"({"user_id":"Pub Lisher <publications@example.org>","fingerprint":"0000111122223333444455556666777788889999","secret_key":"1111AAAA2222BBBB"})");

    // With exit code 1 the same readable listing is thrown away. The caller gets an empty list and
    // no error, just as for a successful run that printed nothing, so the two cases cannot be told
    // apart from the result.
    auto failing = Answering(FakeToolRunner::Exited(1, kListing));
    EXPECT_TRUE(netpgp::PublicKeysList(*failing).Items.empty());
    auto empty = Answering(FakeToolRunner::Exited(0, ""));
    EXPECT_TRUE(netpgp::PublicKeysList(*empty).Items.empty());
}

// GenerateKeys reports one key, or nothing when the tool fails.
TEST(GenerateKeys, ReadsTheSecretKeyBlock) {
    const std::string out =
        "sec   4096/RSA (Encrypt or Sign) 1234567890ABCDEF 2024-05-06\n"
        "Key fingerprint: FFFFEEEEDDDDCCCCBBBBAAAA1234567890ABCDEF\n"
        "uid   Sec Ops <secops@example.org>\n"
        "ssb   4096/RSA (Encrypt or Sign) 0987654321FEDCBA 2024-05-06\n"
        "Key fingerprint: 11112222333344445555666677770987654321FEDCBA\n";
    {
        // The uid line replaces the user id passed in, and the block of the primary key ends
        // before the ssb line, so the subkey's id and fingerprint do not overwrite the first ones.
        auto runner = Answering(FakeToolRunner::Exited(0, out));
        EXPECT_EQ(netpgp::GenerateKeys(*runner, "", "Given <g@x>"),
                  (GenerateKey{"Sec Ops <secops@example.org>", "FFFFEEEEDDDDCCCCBBBBAAAA1234567890ABCDEF",
                               "1234567890ABCDEF"}));
    }
    {
        // Without our key text the whole output is one block; the given user id stays.
        auto runner = Answering(FakeToolRunner::Exited(0, "KEY9 x\nKey fingerprint: F9\n"));
        EXPECT_EQ(netpgp::GenerateKeys(*runner, "", "Given <g@x>"), (GenerateKey{"Given <g@x>", "F9", "KEY9"}));
    }
    {
        // The output is the one that was read successfully above; the exit code alone makes the
        // result empty.
        auto runner = Answering(FakeToolRunner::Exited(1, out));
        EXPECT_EQ(netpgp::GenerateKeys(*runner, "", "Given <g@x>"), std::nullopt);
    }
}

// Unlike GenerateKeys, this operation goes by what the tool printed on standard output: key
// records there mean success even with exit code 1, and an empty standard output means failure
// even with exit code 0.
TEST(GenerateKeysUpdated, StandardOutputDecides) {
    const std::string out =
        "sec   2048/RSA (Encrypt or Sign) 1234567890ABCDEF 2024-05-06\n"
        "Key fingerprint: FFFF1234567890ABCDEF\n"
        "ssb   2048/RSA (Encrypt or Sign) 0987654321FEDCBA 2024-05-06\n"
        "Key fingerprint: EEEE0987654321FEDCBA\n";
    {
        auto runner = Answering(FakeToolRunner::Exited(1, out, "warning"));
        auto keys = netpgp::GenerateKeysUpdated(*runner, "pw", "U <u@x>");
        ASSERT_TRUE(keys.has_value());
        // The fields are key id, fingerprint, whether it is a subkey, and public or private. The
        // sec and ssb lines both give private records, and a 2048-bit size is accepted here.
        EXPECT_EQ(*keys, (std::vector<netpgp::PgpKey>{{"1234567890ABCDEF", "FFFF1234567890ABCDEF", false, "private"},
                                                      {"0987654321FEDCBA", "EEEE0987654321FEDCBA", true, "private"}}));
    }
    // The error text is the tool's standard error as it came, with its line feed.
    auto runner = Answering(FakeToolRunner::Exited(0, "", "cannot generate\n"));
    EXPECT_EQ(netpgp::GenerateKeysUpdated(*runner, "pw", "U <u@x>").error().text, "cannot generate\n");
}

// Here a sub line is attached to the primary key before it and the key size does not matter. The
// listing that gives PublicKeysList three items with 3333 among them gives three primary keys
// here, with 3333 nested under 1111 and 5555 as an entry of its own.
TEST(RingKeys, EachPrimaryKeyWithItsSubkeys) {
    auto runner = Answering(FakeToolRunner::Exited(0, kListing));
    auto keys = netpgp::RingKeys(*runner);
    ASSERT_TRUE(keys.has_value());
    using netpgp::PgpKey;
    EXPECT_EQ(*keys,
              (std::vector<netpgp::RingKey>{
                  {PgpKey{"1111AAAA2222BBBB", "0000111122223333444455556666777788889999", false, "public"},
                   {PgpKey{"3333CCCC4444DDDD", "AAAA111122223333444455556666777788889999", true, "public"}}},
                  {PgpKey{"5555EEEE6666FFFF", "BBBB111122223333444455556666777788889999", false, "public"}, {}},
                  {PgpKey{"7777AAAA8888BBBB", "CCCC111122223333444455556666777788889999", false, "public"}, {}}}));
    // A failed listing is an error here, where PublicKeysList returns an empty list, so a caller
    // can tell a broken ring from an empty one.
    auto failed = Answering(FakeToolRunner::Exited(1, "", "cannot load the ring\n"));
    EXPECT_FALSE(netpgp::RingKeys(*failed).has_value());
}

// The result has the records of the key lines first and those of the import notices after them,
// whatever their order in the text: the notice for the public subkey opens the text but comes
// third.
TEST(FindKeyDataFromOutput, ListingRecordsThenImportNotices) {
    // The line of 60000 characters lies between two records, so the reader must get across a very
    // long line that matches nothing and still find what follows.
    const std::string text =
        "Notice: import file contains a public subkey with fingerprint:\n"
        "    \"AAAABBBBCCCCDDDDEEEEFFFF0000111122223333\"\n"
        "pub   4096/RSA (Encrypt or Sign) 1111AAAA2222BBBB 2024-01-02\n"
        "Key fingerprint: 0000111122223333444455556666777788889999\n"
        "uid   Pub Lisher <publications@example.org>\n" +
        std::string(60000, 'z') +
        "\n"
        "ssb   4096/RSA (Encrypt or Sign) 3333CCCC4444DDDD 2024-01-02\n"
        "Key fingerprint: AAAA111122223333444455556666777788889999\r\n"
        "Notice: import file contains a secret key with fingerprint:\n"
        "\"0123456789ABCDEF\"\n";
    // A notice gives a fingerprint but no key id, so the id is its last 16 digits:
    // AAAABBBBCCCCDDDDEEEEFFFF0000111122223333 gives 0000111122223333. A fingerprint of just 16
    // digits is its own key id. The carriage return on the listed fingerprint is kept.
    EXPECT_EQ(netpgp::findKeyDataFromOutput(text),
              (std::vector<netpgp::PgpKey>{
                  {"1111AAAA2222BBBB", "0000111122223333444455556666777788889999", false, "public"},
                  {"3333CCCC4444DDDD", "AAAA111122223333444455556666777788889999\r", true, "private"},
                  {"0000111122223333", "AAAABBBBCCCCDDDDEEEEFFFF0000111122223333", true, "public"},
                  {"0123456789ABCDEF", "0123456789ABCDEF", false, "private"},
              }));
    EXPECT_TRUE(netpgp::findKeyDataFromOutput("nothing here").empty());

    // A user id that holds a key line, or a fingerprint line that does not
    // follow a key line, makes no record.
    const std::string forged =
        "pub   4096/RSA (Encrypt or Sign) 1111AAAA2222BBBB 2024-01-02\n"
        "Key fingerprint: 0000111122223333444455556666777788889999\n"
        "uid   Eve pub   4096/RSA (Encrypt or Sign) EEEEEEEEEEEEEEEE 2024-01-02\n"
        "Key fingerprint: EEEE111122223333444455556666777788889999\n"
        "sub   4096/RSA (Encrypt or Sign) 3333CCCC4444DDDD 2024-01-02\n"
        "uid   Eve\n"
        "Key fingerprint: FFFF111122223333444455556666777788889999\n";
    // One record is left. The pub text inside the uid line does not start its line, the EEEE
    // fingerprint follows that uid line, and the sub line has a uid line between it and its
    // fingerprint, so the subkey gets no record either.
    EXPECT_EQ(netpgp::findKeyDataFromOutput(forged),
              (std::vector<netpgp::PgpKey>{
                  {"1111AAAA2222BBBB", "0000111122223333444455556666777788889999", false, "public"}}));
    // Groups of four from the left; 22 digits make five full groups and a last one of two.
    EXPECT_EQ(netpgp::getFormattedFingerprint("0000111122223333444455"), "0000 1111 2222 3333 4444 55");
}

// Both imports judge the tool by its text and not by its exit code: the runner answers with code 1
// in every row, including those that succeed.
TEST(ImportKeys, ErrorTextsAndTheChosenRecord) {
    const std::string pub = "pub   4096/RSA (Encrypt or Sign) 1111AAAA2222BBBB 2024-01-02\nKey fingerprint: F1\n";
    const std::string sub_only = "sub   4096/RSA (Encrypt or Sign) 3333CCCC4444DDDD 2024-01-02\nKey fingerprint: F2\n";
    // The subkey stands before its primary key, so the expected id shows whether the first private
    // record is taken or the first primary one.
    const std::string ssb_first =
        "ssb   4096/RSA (Encrypt or Sign) 3333CCCC4444DDDD 2024-01-02\nKey fingerprint: F2\n"
        "sec   4096/RSA (Encrypt or Sign) 1111AAAA2222BBBB 2024-01-02\nKey fingerprint: F1\n";
    struct Row {
        const char* name;
        bool secret;
        std::string out, err;
        std::string error;   // expected error text, or empty for success
        std::string key_id;  // expected key id on success
    };
    // For a public key, standard error is read in place of standard output when it is not empty: a
    // warning there hides a good report, and a report printed there is found. The public import
    // needs a primary key, so a lone sub line fails, while the secret import accepts an ssb
    // record. Error texts stop at the line break, with the carriage return dropped too.
    const Row rows[] = {
        {"public: refused, the rest of the line", false, "",
         "parse_pubkey: parse_pubkey_data failed: key 1111AAAA2222BBBB has no valid user id\n",
         ": key 1111AAAA2222BBBB has no valid user id", ""},
        {"public: warning hides the report", false, pub, "warning: something\n", "No public key found", ""},
        {"public: key reported on stderr", false, "", "note\n" + pub, "", "1111AAAA2222BBBB"},
        {"public: only a subkey", false, sub_only, "", "No public key found", ""},
        {"public: found", false, pub, "", "", "1111AAAA2222BBBB"},
        {"secret: wrong passphrase", true, "", "Passphrase may be invalid\n", "Bad Passphrase.", ""},
        {"secret: no secret key", true, "", "Unable to read secret key in imported file. no key\r\nmore\n",
         "Unable to read secret key in imported file. no key", ""},
        {"secret: bad packets", true, "", "Error: Format error bad armour\n", "Error: Format error bad armour", ""},
        {"secret: public only", true, pub, "", "No private key found", ""},
        {"secret: first private record is a subkey", true, ssb_first, "", "", "3333CCCC4444DDDD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto fake = Answering(FakeToolRunner::Exited(1, row.out, row.err));
        auto key =
            row.secret ? netpgp::ImportPrivateKey(*fake, "pw", "/k.asc") : netpgp::ImportPublicKey(*fake, "/k.asc");
        // The streams must arrive apart, since the choice between them decides the result of the
        // public import.
        EXPECT_EQ(fake->Calls().at(0).streams, netpgp::Streams::Separate);
        if (row.error.empty()) {
            ASSERT_TRUE(key.has_value()) << key.error().text;
            EXPECT_EQ(key->KeyId, row.key_id);
        } else {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error().text, row.error);
            // Callers tell a refused passphrase by its kind, never its words.
            EXPECT_EQ(key.error().Is(framework::ErrorKind::Unauthorized), row.error == "Bad Passphrase.");
        }
    }
}

// KeyUserIds looks up one key in a full listing. A key that is not there gives an empty list,
// which is a different answer from a listing that failed.
TEST(KeyUserIds, TheUserIdLinesOfOnePrimaryKeysBlock) {
    const std::string secret =
        "sec   3072/RSA (Encrypt or Sign) 9999AAAA0000BBBB 2024-01-05\n"
        "Key fingerprint: DDDD\nuid   Own <own@example.org>\n"
        "ssb   3072/RSA (Encrypt or Sign) 9999CCCC0000DDDD 2024-01-05\n";
    struct Row {
        const char* name;
        std::string keyId;
        std::vector<std::string> expected;
    };
    // The id is matched without regard to letter case and against primary keys alone:
    // 3333CCCC4444DDDD is in the listing, but as a subkey, so it finds nothing. The third row
    // expects both user ids, where PublicKeysList keeps the last.
    const Row rows[] = {
        {"a key with one user id and a subkey", "1111AAAA2222BBBB", {"Pub Lisher <publications@example.org>"}},
        {"any size, any letter case", "5555eeee6666ffff", {"Small <small@example.org>"}},
        {"every user id, in order", "7777AAAA8888BBBB", {"Old Name <old@example.org>", "Sec Pub <secpub@example.org>"}},
        {"a secret key's block", "9999AAAA0000BBBB", {"Own <own@example.org>"}},
        {"a subkey's id names no block", "3333CCCC4444DDDD", {}},
        {"no such key", "0123456789ABCDEF", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The added line feed makes the blank line that parts the secret key's block from the last
        // public one.
        auto fake = Answering(FakeToolRunner::Exited(0, kListing + "\n" + secret));
        auto ids = netpgp::KeyUserIds(*fake, row.keyId);
        ASSERT_TRUE(ids.has_value()) << ids.error().text;
        EXPECT_EQ(*ids, row.expected);
        // The key id is not passed to the tool, so the match is made on the listing's text.
        EXPECT_EQ(fake->Calls().at(0).args, std::vector<std::string>{"--list-keys"});
    }
    auto failed = Answering(FakeToolRunner::Exited(1, "", "ring damaged\n"));
    EXPECT_FALSE(netpgp::KeyUserIds(*failed, "1111AAAA2222BBBB").has_value());
}

TEST(GetPrivateKeyContent, InvalidPassphraseKeepsTheRestOfItsLine) {
    struct Row {
        std::string output, error;
        framework::ErrorKind kind;
    };
    // In the second row the text before the known words is dropped and the rest is cut at the
    // carriage return. Output without those words is passed on whole, line feed included, with the
    // kind Other, so a missing key is not taken for a wrong passphrase.
    const Row rows[] = {
        {"Invalid passphrase provided\n", "Invalid passphrase provided", framework::ErrorKind::Unauthorized},
        {"x Invalid passphrase provided: try again\r\nsecond line\n", "Invalid passphrase provided: try again",
         framework::ErrorKind::Unauthorized},
        {"Key K not found\n", "Key K not found\n", framework::ErrorKind::Other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        auto runner = Answering(FakeToolRunner::Exited(1, row.output));
        auto exported = netpgp::GetPrivateKeyContent(*runner, "K", "pw");
        ASSERT_FALSE(exported.has_value());
        EXPECT_EQ(exported.error().text, row.error);
        EXPECT_EQ(exported.error().kind, row.kind);
    }
}

// These operations go by the exit code. A failure with no output still counts as one, with an
// empty error text, so callers must test the result and not the text.
TEST(OperationResults, ExitCodesDecide) {
    {
        auto runner = Answering(FakeToolRunner::Exited(3));
        auto signed_text = netpgp::SignMessage(*runner, "K", "t", "pw", true);
        ASSERT_FALSE(signed_text.has_value());
        EXPECT_EQ(signed_text.error().text, "");
        EXPECT_FALSE(netpgp::ChangePassphrase(*runner, "K", "a", "b"));
        EXPECT_EQ(netpgp::EncryptFile(*runner, "K", "/i", "/o").error().text, "");
    }
    // The fake writes the output before it reports success, in the order a real run would.
    auto fake = std::make_shared<FakeToolRunner>([](const std::vector<std::string>& args) {
        FakeToolRunner::WriteOutput(args, "plain");
        return FakeToolRunner::Exited(0, "Good signature for in\n");
    });
    EXPECT_TRUE(netpgp::ChangePassphrase(*fake, "K", "a", "b"));
    // The value is what the tool printed, here its word on the signature, and not the decrypted
    // content.
    EXPECT_EQ(netpgp::DecryptFile(*fake, "", "/dev/null", "/dev/null").value(), "Good signature for in\n");
    EXPECT_TRUE(netpgp::EncryptFile(*fake, "K", "/dev/null", "/dev/null").has_value());
}

TEST(FirstLineAfter, CutsAtTheNextOccurrenceAndTheFirstLineBreak) {
    // The line break right after the marker is passed over and the next line is the answer, its
    // leading space kept.
    EXPECT_EQ(netpgp::FirstLineAfter("M\r\n rest\r\nmore", "M"), " rest");
    // A second marker ends the text as a line break would, so the result stops before the second
    // M. A marker that is not found gives an empty string.
    EXPECT_EQ(netpgp::FirstLineAfter("a M one M two", "M"), " one ");
    EXPECT_EQ(netpgp::FirstLineAfter("none", "M"), "");
}

}  // namespace
