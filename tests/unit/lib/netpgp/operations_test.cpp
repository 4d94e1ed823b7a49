// Every operation of the driver against the stand-in tool: the exact command
// line (passphrases only on their descriptors, texts only in memory files),
// what the input files held while the tool ran, and no temporary file left
// after success or failure.
#include <gtest/gtest.h>

#include <functional>

#include "conf/configuration.hpp"
#include "lib/netpgp/netpgp.hpp"
#include "lib/netpgp/stand_in_tool.hpp"

namespace {

using nlohmann::json;
using testing_support::StandInTool;
using testing_support::TempTmpDir;

struct ToolRow {
    const char* name;
    std::function<void()> call;
    // "<fd:S>" a descriptor holding S, "<tmp:P>" a temporary file of prefix P,
    // "<mem:P>" a memory file named P that reached the tool
    std::vector<std::string> argv;
    std::map<std::string, std::string> inputs;  // prefix -> content seen by the tool
};

// The recorded command line with descriptors and temporary paths made readable.
std::vector<std::string> Normalised(const json& call, const std::filesystem::path& tmp,
                                    std::map<std::string, json>& temp_files) {
    auto argv = call["argv"].get<std::vector<std::string>>();
    std::string tmp_prefix = tmp.string() + "/";
    for (size_t i = 0; i < argv.size(); ++i) {
        if ((argv[i] == "--passphrase-fd" || argv[i] == "--change-passphrase-to-fd") && i + 1 < argv.size()) {
            argv[i + 1] = "<fd:" + call["fds"].value(argv[i + 1], std::string("?")) + ">";
            ++i;
        } else if (argv[i].starts_with("/dev/fd/")) {
            // What the path leads to in the tool: "/memfd:<name> (deleted)".
            std::string link = call["links"].value(argv[i], std::string("?"));
            const std::string head = "/memfd:", tail = " (deleted)";
            if (link.starts_with(head) && link.ends_with(tail))
                link = link.substr(head.size(), link.size() - head.size() - tail.size());
            if (call["files"].contains(argv[i])) {
                temp_files[link] = call["files"][argv[i]];
                temp_files[link]["memory"] = true;
            }
            argv[i] = "<mem:" + link + ">";
        } else if (argv[i].starts_with(tmp_prefix)) {
            std::string name = argv[i].substr(tmp_prefix.size());
            std::string prefix = name.substr(0, name.find_last_not_of("0123456789") + 1);
            EXPECT_GT(name.size(), prefix.size()) << "no unique number in " << name;
            if (call["files"].contains(argv[i])) temp_files[prefix] = call["files"][argv[i]];
            argv[i] = "<tmp:" + prefix + ">";
        }
    }
    return argv;
}

TEST(Operations, CommandLinesInputsAndTemporaryFiles) {
    StandInTool tool;
    netpgp::ToolRunner& runner = *tool.runner();
    TempTmpDir tmp;

    const ToolRow rows[] = {
        {"list", [&] { netpgp::PublicKeysList(runner); }, {"--list-keys"}, {}},
        {"generate",
         [&] { netpgp::GenerateKeys(runner, "pw 1", "Ann <ann@example.org>"); },
         {"--generate-key", "--numbits", "4096", "--s2k-mode", "3", "--s2k-count", "65536", "--passphrase-fd",
          "<fd:pw 1>", "--userid", "Ann <ann@example.org>", "--generate-subkeys-too"},
         {}},
        {"generate, user id like an option, empty passphrase",
         [&] { (void)netpgp::GenerateKeysUpdated(runner, "", "--passphrase"); },
         {"--generate-key", "--numbits", "4096", "--s2k-mode", "3", "--s2k-count", "65536", "--passphrase-fd", "<fd:>",
          "--userid", "--passphrase", "--generate-subkeys-too"},
         {}},
        {"export public",
         [&] { (void)netpgp::GetPublicKeyContent(runner, "K1"); },
         {"--export-key", "--keyid", "K1", "--armor", "--output", "<mem:public_key.asc>"},
         {}},
        {"export secret",
         [&] { (void)netpgp::GetPrivateKeyContent(runner, "K1", "pw"); },
         {"--export-secret-key", "--keyid", "K1", "--passphrase-fd", "<fd:pw>", "--armor", "--output",
          "<mem:priv_key.asc>"},
         {}},
        {"import public",
         [&] { (void)netpgp::ImportPublicKey(runner, "/k/pub.asc"); },
         {"--import-key", "/k/pub.asc"},
         {}},
        {"import secret",
         [&] { (void)netpgp::ImportPrivateKey(runner, "pw", "/k/sec.asc"); },
         {"--import-secret-key", "--passphrase-fd", "<fd:pw>", "/k/sec.asc"},
         {}},
        {"generate, naming the keys it adds",
         [&] { (void)netpgp::GenerateKeysUpdated(runner, "pw", "Ann <ann@example.org>", "/r/change1"); },
         {"--generate-key", "--numbits", "4096", "--s2k-mode", "3", "--s2k-count", "65536", "--passphrase-fd",
          "<fd:pw>", "--userid", "Ann <ann@example.org>", "--generate-subkeys-too", "--added-keys-to", "/r/change1"},
         {}},
        {"import public, naming the keys it adds",
         [&] { (void)netpgp::ImportPublicKey(runner, "/k/pub.asc", "/r/change1"); },
         {"--import-key", "/k/pub.asc", "--added-keys-to", "/r/change1"},
         {}},
        {"import secret, naming the keys it adds",
         [&] { (void)netpgp::ImportPrivateKey(runner, "pw", "/k/sec.asc", "/r/change1"); },
         {"--import-secret-key", "--passphrase-fd", "<fd:pw>", "/k/sec.asc", "--added-keys-to", "/r/change1"},
         {}},
        {"delete key",
         [&] { (void)netpgp::DeleteKey(runner, "0123456789ABCDEF0123456789ABCDEF01234567"); },
         {"--delete-key", "--keyid", "0123456789ABCDEF0123456789ABCDEF01234567"},
         {}},
        {"change passphrase",
         [&] { netpgp::ChangePassphrase(runner, "K1", "old", "new"); },
         {"--edit-secret-key", "--keyid", "K1", "--passphrase-fd", "<fd:old>", "--change-passphrase-to-fd", "<fd:new>"},
         {}},
        {"add user id",
         [&] { netpgp::AddUserIdToKey(runner, "K1", "Bo <bo@example.org>"); },
         {"--add-userid", "Bo <bo@example.org>", "--keyid", "K1"},
         {}},
        {"add user id to a protected key",
         [&] { netpgp::AddUserIdToKey(runner, "K1", "Bo <bo@example.org>", "pw"); },
         {"--add-userid", "Bo <bo@example.org>", "--keyid", "K1", "--passphrase-fd", "<fd:pw>"},
         {}},
        {"delete user id",
         [&] { netpgp::DeleteUserIdFromKey(runner, "K1", "bo@example.org"); },
         {"--delete-userid", "bo@example.org", "--keyid", "K1"},
         {}},
        {"encrypt, blank after the comma kept",
         [&] { (void)netpgp::EncryptString(runner, "A1, B2", "hello"); },
         {"--encrypt", "--recipient", "A1", "--recipient", " B2", "--armor", "--output", "<mem:encryptedtext.asc>",
          "<mem:plaintext.asc>"},
         {{"plaintext.asc", "hello"}}},
        {"encrypt to an empty list",
         [&] { (void)netpgp::EncryptString(runner, "", "x"); },
         {"--encrypt", "--recipient", "", "--armor", "--output", "<mem:encryptedtext.asc>", "<mem:plaintext.asc>"},
         {{"plaintext.asc", "x"}}},
        {"sign and encrypt",
         [&] { (void)netpgp::SignAndEncryptString(runner, "S1", "A1,B2", "pw", "body"); },
         {"--sign-and-encrypt", "--signed-by", "S1", "--recipient", "A1", "--recipient", "B2", "--passphrase-fd",
          "<fd:pw>", "--armor", "--output", "<mem:decryptedtext.asc>", "<mem:plaintext.asc>"},
         {{"plaintext.asc", "body"}}},
        {"encrypt file",
         [&] { (void)netpgp::EncryptFile(runner, "K1", "/in.txt", "/out.asc"); },
         {"--encrypt", "--recipient", "K1", "--armor", "--output", "/out.asc", "/in.txt"},
         {}},
        {"decrypt file",
         [&] { (void)netpgp::DecryptFile(runner, "", "/in.asc", "/out.txt"); },
         // No such input: the clear text is bounded by the floor of its bound.
         {"--decrypt", "--passphrase-fd", "<fd:>", "--max-output", "1048576", "--output", "/out.txt", "/in.asc"},
         {}},
        {"detached signature",
         [&] { (void)netpgp::SignMessage(runner, "K1", "text", "pw", true); },
         {"--clearsign", "--detach", "--keyid", "K1", "--passphrase-fd", "<fd:pw>", "--armor", "--output",
          "<mem:sign_out.txt>", "<mem:sign_input.txt>"},
         {{"sign_input.txt", "text"}}},
        {"clear signature",
         [&] { (void)netpgp::SignMessage(runner, "K1", "text", "pw", false); },
         {"--clearsign", "--keyid", "K1", "--passphrase-fd", "<fd:pw>", "--armor", "--output", "<mem:sign_out.txt>",
          "<mem:sign_input.txt>"},
         {{"sign_input.txt", "text"}}},
    };

    const json outcomes[] = {json{{"exit", 0}}, json{{"stderr", "boom\n"}, {"exit", 1}}};
    for (const ToolRow& row : rows) {
        for (const json& outcome : outcomes) {
            SCOPED_TRACE(std::string(row.name) + " " + outcome.dump());
            tool.Canned(outcome);
            row.call();
            json call = tool.OnlyCall();
            std::map<std::string, json> temp_files;
            EXPECT_EQ(Normalised(call, tmp.path(), temp_files), row.argv);
            for (const auto& [prefix, file] : temp_files) {
                // A memory file lies in no folder: its mode guards nothing.
                if (!file.value("memory", false)) {
                    EXPECT_EQ(file["mode"], 0600) << prefix;
                }
                if (auto it = row.inputs.find(prefix); it != row.inputs.end()) {
                    EXPECT_EQ(file["content"], it->second);
                } else {
                    EXPECT_EQ(file["content"], "") << prefix << " must be empty when the tool starts";
                }
            }
            for (const auto& [prefix, content] : row.inputs) EXPECT_TRUE(temp_files.contains(prefix)) << prefix;
            EXPECT_EQ(tmp.Entries(), std::vector<std::string>{});
        }
    }
}

TEST(Operations, ResultsComeFromTheOutputFile) {
    StandInTool tool;
    netpgp::ToolRunner& runner = *tool.runner();
    TempTmpDir tmp;
    tool.Canned({{"output", "-----BEGIN PGP MESSAGE-----\n"}, {"stdout", "ignored"}});
    EXPECT_EQ(netpgp::EncryptString(runner, "A", "x").value(), "-----BEGIN PGP MESSAGE-----\n");
    EXPECT_EQ(netpgp::SignAndEncryptString(runner, "S", "A", "pw", "x").value(), "-----BEGIN PGP MESSAGE-----\n");
    EXPECT_EQ(netpgp::GetPublicKeyContent(runner, "K").value(), "-----BEGIN PGP MESSAGE-----\n");
    EXPECT_EQ(netpgp::GetPrivateKeyContent(runner, "K", "").value(), "-----BEGIN PGP MESSAGE-----\n");
    EXPECT_EQ(netpgp::SignMessage(runner, "K", "x", "pw", true).value(), "-----BEGIN PGP MESSAGE-----\n");

    tool.Canned({{"stdout", "out "}, {"stderr", "Bad passphrase\n"}, {"exit", 1}});
    EXPECT_EQ(netpgp::SignAndEncryptString(runner, "S", "A", "pw", "x").error().text, "out Bad passphrase\n");
    EXPECT_EQ(netpgp::SignMessage(runner, "K", "x", "pw", false).error().text, "Bad passphrase\n");
    EXPECT_EQ(tmp.Entries(), std::vector<std::string>{});
}

// No text of an operation passes through the system temporary folder: one
// that cannot even be written changes nothing.
TEST(Operations, TextsNeverNeedTheTemporaryFolder) {
    StandInTool tool;
    netpgp::ToolRunner& runner = *tool.runner();
    TempTmpDir tmp;
    setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
    tool.Canned({{"output", "RESULT"}});
    EXPECT_EQ(netpgp::EncryptString(runner, "A", "x").value_or("?"), "RESULT");
    EXPECT_EQ(netpgp::SignAndEncryptString(runner, "S", "A", "pw", "x").value_or("?"), "RESULT");
    EXPECT_EQ(netpgp::SignMessage(runner, "K", "x", "pw", true).value_or("?"), "RESULT");
    EXPECT_EQ(netpgp::GetPublicKeyContent(runner, "K").value_or("?"), "RESULT");
    EXPECT_EQ(netpgp::GetPrivateKeyContent(runner, "K", "pw").value_or("?"), "RESULT");
}

// The clear text of one decryption: 100 times its encrypted size, at least
// 1 MiB, never more than the largest message the download takes or the
// configured decryption bound.
TEST(Operations, ClearTextBound) {
    const conf::ConfigurationRecord saved = conf::Configuration;
    struct Row {
        const char* name;
        uint64_t encrypted;
        int64_t messageLimit;
        int64_t decryptedLimit;
        uint64_t bound;
    } rows[] = {
        {"nothing to read: the floor", 0, 256 << 20, int64_t{1} << 30, 1 << 20},
        {"a 1.5 KB message: the floor", 1453, 256 << 20, int64_t{1} << 30, 1 << 20},
        {"just above the floor", 10486, 256 << 20, int64_t{1} << 30, 1048600},
        {"a 50 KB message", 50 << 10, 256 << 20, int64_t{1} << 30, 5120000},
        {"a 25 MB message: the download's bound", 25 << 20, 256 << 20, int64_t{1} << 30, 256 << 20},
        {"a lower message bound", 50 << 10, 1 << 20, int64_t{1} << 30, 1 << 20},
        {"a lower decryption bound", 50 << 10, 256 << 20, 4999, 4999},
        {"a size that would overflow", UINT64_MAX / 3, 4294967295, int64_t{1} << 62, 4294967295},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        conf::Configuration.MessageSizeLimit = row.messageLimit;
        conf::Configuration.DecryptedSizeLimit = row.decryptedLimit;
        EXPECT_EQ(netpgp::ClearTextBound(row.encrypted), row.bound);
    }
    conf::Configuration = saved;
}

}  // namespace
