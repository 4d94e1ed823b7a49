/*
 * Turns key-ring requests into argument lists for the OpenPGP tool and reads keys, user ids and
 * failures back out of the text it prints. Key text is read in two ways: PublicKeysList and
 * GenerateKeys cut it at kKeyMarker and hand pieces to ProcessKeys, while the imports,
 * GenerateKeysUpdated and RingKeys match whole records with findKeyDataFromOutput. ExecuteCommand
 * gives one text or an error; ExecuteCommandNew gives the exit code and both streams, for callers
 * that judge the outcome themselves. The labels, markers and patterns mirror the tool's wording,
 * so they must change together with it.
 */
#include "lib/netpgp/keys.hpp"

#include <re2/re2.h>

#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/netpgp/memory_file.hpp"
#include "lib/netpgp/runner.hpp"

namespace netpgp {
namespace {

// The tool introduces every key of our kind with this text.
constexpr std::string_view kKeyMarker = "4096/RSA (Encrypt or Sign)";
constexpr std::string_view kFingerprintLabel = "Key fingerprint:";
// The three blanks are part of the label: KeyUserIds cuts exactly this many characters off a line,
// so a shorter label would leave blanks in front of the user id.
constexpr std::string_view kUserIdLabel = "uid   ";

std::string TrimBlanks(std::string_view s) { return std::string(framework::TrimChars(s, " ")); }

// Strips blanks, deletes the first occurrence of label, strips blanks again.
std::string ValueAfterLabel(std::string_view line, std::string_view label) {
    std::string trimmed = TrimBlanks(line);
    // Only the label goes, text before it stays: "Key fingerprint: 0123 4567" gives "0123 4567". A
    // line without the label comes back merely trimmed.
    if (size_t at = trimmed.find(label); at != std::string::npos) trimmed.erase(at, label.size());
    return TrimBlanks(trimmed);
}

// Deletes up to `count` key-line tags ("pub", "sec", ...): the tag at the start
// of a line (after blanks) followed by white space or the end of the line. A
// user id that merely contains the letters keeps them.
std::string RemoveKeyLineTags(std::string_view block, std::string_view tag, int count) {
    std::vector<std::string> lines;
    for (std::string_view line : framework::Split(block, "\n")) {
        size_t lead = line.find_first_not_of(' ');
        if (count > 0 && lead != std::string_view::npos && line.substr(lead).starts_with(tag)) {
            std::string_view rest = line.substr(lead + tag.size());
            // The character after the tag decides: "pub   " loses its tag, "publisher" does not.
            // '\r' counts as an end because lines are split at "\n" alone.
            if (rest.empty() || rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r') {
                lines.push_back(std::string(line.substr(0, lead)) + std::string(rest));
                --count;
                continue;
            }
        }
        lines.emplace_back(line);
    }
    // Each input line yields one output line, which ProcessKeys relies on when it looks for the
    // fingerprint at index 1.
    return framework::Join(lines, "\n");
}

void DebugRun(const std::string& operation, const CommandOutput& output) {
    // Only the sizes of the two streams are logged here, not their text.
    DebugLine(operation + " exit code: " + std::to_string(output.ExitCode) +
              ", stdout: " + std::to_string(output.Stdout.size()) +
              " bytes, stderr: " + std::to_string(output.Stderr.size()) + " bytes");
}

// The arguments with "--added-keys-to" and the file, when one is given.
std::vector<std::string> NamingAddedKeys(std::vector<std::string> args, const std::string& addedKeysTo) {
    if (!addedKeysTo.empty()) args.insert(args.end(), {"--added-keys-to", addedKeysTo});
    return args;
}

std::vector<std::string> GenerateArgs(const std::string& passphrase, const std::string& userId,
                                      const std::string& addedKeysTo) {
    // Both generating functions use these arguments, so they make the same kind of key. The 4096
    // is also part of kKeyMarker; with another size here GenerateKeys would no longer find its
    // marker.
    return NamingAddedKeys({"--generate-key", "--numbits", "4096", "--s2k-mode", "3", "--s2k-count", "65536",
                            "--passphrase", passphrase, "--userid", userId, "--generate-subkeys-too"},
                           addedKeysTo);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GenerateKey& key) {
    j = nlohmann::ordered_json{
        {"user_id", key.UserId}, {"fingerprint", key.Fingerprint}, {"secret_key", key.SecretKey}};
}

void to_json(nlohmann::ordered_json& j, const PublicKeys& keys) {
    // Made an array explicitly, so that an empty ring is written as [] and not as null.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& key : keys.Items) items.push_back(key);
    j = nlohmann::ordered_json{{"Items", std::move(items)}};
}

std::string FirstLineAfter(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    size_t from = at + marker.size();
    size_t next = text.find(marker, from);
    // Line breaks right after the marker are stripped, so a marker that ends its line gives the
    // next non-empty line. With marker "Format error", the text "Format error: bad tag\r\nmore"
    // gives ": bad tag"; the punctuation stays, so callers can append the result to the marker.
    std::string rest(framework::TrimChars(
        std::string_view(text).substr(from, next == std::string::npos ? std::string::npos : next - from), "\r\n"));
    if (size_t nl = rest.find('\n'); nl != std::string::npos) {
        rest.erase(nl);
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    }
    return rest;
}

ProcessedKey ProcessKeys(const std::string& defaultUserId, const std::string& text) {
    // Values not found keep these defaults: the caller's user id, and an empty fingerprint and key
    // id. The block " 0123456789abcdef 2024-01-01\nKey fingerprint: 0123 4567\nuid   Work key"
    // gives the key id "0123456789abcdef", the fingerprint "0123 4567" and the user id "Work key".
    ProcessedKey key{defaultUserId, "", ""};
    if (text.empty()) return key;
    const std::vector<std::string_view> lines = framework::Split(text, "\n");
    // The key's fingerprint is the line right after its key line; a user id
    // (text of whoever made the key) may hold the label too.
    if (lines.size() > 1 && TrimBlanks(lines[1]).starts_with(kFingerprintLabel)) {
        key.Fingerprint = ValueAfterLabel(lines[1], kFingerprintLabel);
    }
    // Runs to the end without a break, so the last matching line wins. Fingerprint lines are
    // passed over even if they contain the user id label.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].find(kUserIdLabel) != std::string::npos && !TrimBlanks(lines[i]).starts_with(kFingerprintLabel)) {
            key.UserId = ValueAfterLabel(lines[i], kUserIdLabel);
        }
    }
    const std::string first = TrimBlanks(lines.front());
    // Without a blank, find gives npos and the whole line becomes the key id.
    key.KeyId = first.substr(0, first.find(' '));
    return key;
}

std::string getFormattedFingerprint(const std::string& fingerprint) {
    std::string out;
    // The last group may be shorter, as substr stops at the end: "0123456789" gives "0123 4567
    // 89".
    for (size_t i = 0; i < fingerprint.size(); i += 4) {
        if (i) out += ' ';
        out += fingerprint.substr(i, 4);
    }
    return out;
}

std::vector<PgpKey> findKeyDataFromOutput(const std::string& text) {
    // A key line at the start of a line, and its fingerprint on the very next
    // line: never one that a user id further down prints.
    static const RE2 listing(
        R"re((?m)^[ \t]*(sec|pub|sub|ssb)[ \t]+\S+ \(.+\) (\S+)[^\n]*\n[ \t]*Key fingerprint:[ \t](.+)$)re");
    // The fingerprint is the quoted text on the line after the notice; excluding '\n' from the
    // classes keeps the match from running on into later lines.
    static const RE2 notice(
        R"re((?m)Notice: import file contains a (secret|public) (key|subkey) with fingerprint:\n[^"\n]*"([^"\n]*)")re");
    std::vector<PgpKey> keys;

    re2::StringPiece input(text);
    std::string kind, keyId, fingerprint;
    // Each match moves input past itself, so the records come out in text order.
    while (RE2::FindAndConsume(&input, listing, &kind, &keyId, &fingerprint)) {
        // "sub" and "ssb" are subkeys, "sec" and "ssb" are private: an "ssb" line gives a private
        // subkey, a "pub" line a public primary key.
        PgpKey key{keyId, fingerprint, kind == "sub" || kind == "ssb",
                   kind == "sec" || kind == "ssb" ? "private" : "public"};
        DebugLine("key found: " + kind + " " + keyId + " " + fingerprint);
        keys.push_back(std::move(key));
    }

    // The first pass used input up, so the notices are searched from the start of the text again.
    // A key that has both a listing and a notice gives two records, the listing's first; callers
    // that take the first match therefore get that one.
    input = re2::StringPiece(text);
    std::string secrecy, level;
    while (RE2::FindAndConsume(&input, notice, &secrecy, &level, &fingerprint)) {
        // A notice has no key id of its own, so the last 16 characters of the fingerprint serve as
        // one: of 40 hex digits, the 25th to the 40th. A shorter fingerprint is taken whole.
        std::string id = fingerprint.size() > 16 ? fingerprint.substr(fingerprint.size() - 16) : fingerprint;
        PgpKey key{id, fingerprint, level == "subkey", secrecy == "secret" ? "private" : "public"};
        DebugLine("import notice: " + secrecy + " " + level + " " + getFormattedFingerprint(fingerprint));
        keys.push_back(std::move(key));
    }
    return keys;
}

PublicKeys PublicKeysList(ToolRunner& runner) {
    std::string output = ExecuteCommand(runner, {"--list-keys"}).value_or("");
    PublicKeys keys;
    const std::vector<std::string_view> pieces = framework::Split(output, kKeyMarker);
    // Piece 0 is the text before the first marker and holds no key data. Each later piece starts
    // right after a marker, with the key id, and runs up to the next one, so it can end with the
    // tag of the following key line.
    for (size_t i = 1; i < pieces.size(); ++i) {
        ProcessedKey key = ProcessKeys("", RemoveKeyLineTags(pieces[i], "pub", 3));
        keys.Items.push_back(GenerateKey{key.UserId, key.Fingerprint, key.KeyId});
    }
    return keys;
}

std::optional<GenerateKey> GenerateKeys(ToolRunner& runner, const std::string& passphrase, const std::string& userId,
                                        const std::string& addedKeysTo) {
    auto output = ExecuteCommand(runner, GenerateArgs(passphrase, userId, addedKeysTo));
    if (!output) return std::nullopt;
    const std::vector<std::string_view> pieces = framework::Split(*output, kKeyMarker);
    // Only the first key block is read; later pieces belong to further key lines. If the marker is
    // missing, the whole output is read as one block, and the requested user id stands in when no
    // user id line is found.
    std::string block = pieces.size() >= 2 ? RemoveKeyLineTags(pieces[1], "sec", 3) : *output;
    ProcessedKey key = ProcessKeys(userId, block);
    return GenerateKey{key.UserId, key.Fingerprint, key.KeyId};
}

framework::Result<std::vector<PgpKey>> GenerateKeysUpdated(ToolRunner& runner, const std::string& passphrase,
                                                           const std::string& userId, const std::string& addedKeysTo) {
    CommandOutput output = ExecuteCommandNew(runner, GenerateArgs(passphrase, userId, addedKeysTo));
    // Called for the debug lines it writes for each key; the records it returns are dropped.
    findKeyDataFromOutput(output.Stderr);
    DebugRun("netpgp.GenerateKeysUpdated", output);
    // The exit code is not looked at. Output that holds no key record still succeeds, with an
    // empty list.
    if (output.Stdout.empty()) return framework::Fail(output.Stderr);
    return findKeyDataFromOutput(output.Stdout);
}

framework::Result<std::string> GetPublicKeyContent(ToolRunner& runner, const std::string& keyId) {
    auto out = MemoryFile::Create("public_key.asc");
    if (!out) {
        DebugLine(out.error().text);
        return framework::Fail(out.error());
    }
    auto run = ExecuteCommand(runner, {"--export-key", "--keyid", keyId, "--armor", "--output", out->PathText()});
    if (!run) return framework::Fail(run.error());
    // Read copies the content into the result before out is destroyed, which empties and closes
    // the memory file. out must therefore live through both the run and this call.
    return out->Read();
}

framework::Result<std::string> GetPrivateKeyContent(ToolRunner& runner, const std::string& keyId,
                                                    const std::string& passphrase) {
    // A key without a passphrase leaves the tool unprotected: in memory only.
    auto out = MemoryFile::Create("priv_key.asc");
    if (!out) {
        DebugLine(out.error().text);
        return framework::Fail(out.error());
    }
    auto run = ExecuteCommand(runner, {"--export-secret-key", "--keyid", keyId, "--passphrase", passphrase, "--armor",
                                       "--output", out->PathText()});
    if (!run) {
        static const std::string marker = "Invalid passphrase provided";
        // Only this failure becomes Unauthorized, so a caller can tell a wrong passphrase from
        // other errors, which pass through unchanged.
        if (run.error().text.find(marker) != std::string::npos) {
            return framework::Fail(marker + FirstLineAfter(run.error().text, marker),
                                   framework::ErrorKind::Unauthorized);
        }
        return framework::Fail(run.error());
    }
    return out->Read();
}

framework::Result<PgpKey> ImportPublicKey(ToolRunner& runner, const std::string& path, const std::string& addedKeysTo) {
    CommandOutput output = ExecuteCommandNew(runner, NamingAddedKeys({"--import-key", path}, addedKeysTo));
    DebugRun("netpgp.ImportPublicKey", output);
    std::vector<PgpKey> keys;
    // The outcome is judged by text, not by exit code. Once standard error holds anything, the
    // keys are read from there and standard output is ignored.
    if (!output.Stderr.empty()) {
        static const std::string marker = "parse_pubkey: parse_pubkey_data failed";
        if (output.Stderr.find(marker) != std::string::npos) {
            // The error is just the line after the marker; ImportPrivateKey puts its markers in
            // front instead.
            return framework::Fail(FirstLineAfter(output.Stderr, marker));
        }
        keys = findKeyDataFromOutput(output.Stderr);
    } else {
        keys = findKeyDataFromOutput(output.Stdout);
    }
    for (const PgpKey& key : keys) {
        // Subkeys and private records are skipped, so a file that reports only those ends in the
        // failure below.
        if (key.KeyType == "public" && !key.IsSubKey) return key;
    }
    return framework::Fail("No public key found");
}

framework::Result<PgpKey> ImportPrivateKey(ToolRunner& runner, const std::string& passphrase, const std::string& path,
                                           const std::string& addedKeysTo) {
    CommandOutput output = ExecuteCommandNew(
        runner, NamingAddedKeys({"--import-secret-key", "--passphrase", passphrase, path}, addedKeysTo));
    DebugRun("netpgp.ImportPrivateKey", output);
    std::vector<PgpKey> keys;
    if (!output.Stderr.empty()) {
        static const std::string unreadable = "Unable to read secret key in imported file.";
        static const std::string format = "Error: Format error";
        // Checked before the other messages, so a suspected bad passphrase is reported as
        // Unauthorized even when the tool also prints one of them.
        if (output.Stderr.find("Passphrase may be invalid") != std::string::npos) {
            return framework::Fail("Bad Passphrase.", framework::ErrorKind::Unauthorized);
        }
        if (output.Stderr.find(unreadable) != std::string::npos) {
            return framework::Fail(unreadable + FirstLineAfter(output.Stderr, unreadable));
        }
        if (output.Stderr.find(format) != std::string::npos) {
            return framework::Fail(format + FirstLineAfter(output.Stderr, format));
        }
        keys = findKeyDataFromOutput(output.Stderr);
    } else {
        keys = findKeyDataFromOutput(output.Stdout);
    }
    for (const PgpKey& key : keys) {
        // Unlike ImportPublicKey, this accepts a subkey, so a file whose only private record is an
        // "ssb" line still counts as imported.
        if (key.KeyType == "private") return key;
    }
    return framework::Fail("No private key found");
}

bool ChangePassphrase(ToolRunner& runner, const std::string& keyId, const std::string& oldPassphrase,
                      const std::string& newPassphrase) {
    CommandOutput output = ExecuteCommandNew(runner, {"--edit-secret-key", "--keyid", keyId, "--passphrase",
                                                      oldPassphrase, "--change-passphrase-to", newPassphrase});
    DebugRun("netpgp.ChangePassphrase", output);
    return output.ExitCode == 0;
}

void AddUserIdToKey(ToolRunner& runner, const std::string& keyId, const std::string& userId,
                    const std::string& passphrase) {
    logs::Debug("netpgp.AddUserIdToKey", userId, keyId);
    std::vector<std::string> args{"--add-userid", userId, "--keyid", keyId};
    // An empty passphrase leaves the option out altogether instead of passing an empty value.
    if (!passphrase.empty()) args.insert(args.end(), {"--passphrase", passphrase});
    DebugRun("netpgp.AddUserIdToKey", ExecuteCommandNew(runner, args));
}

void DeleteUserIdFromKey(ToolRunner& runner, const std::string& keyId, const std::string& userId) {
    logs::Debug("netpgp.DeleteUserIdFromKey", userId, keyId);
    DebugRun("netpgp.DeleteUserIdFromKey", ExecuteCommandNew(runner, {"--delete-userid", userId, "--keyid", keyId}));
}

framework::Result<std::vector<std::string>> KeyUserIds(ToolRunner& runner, const std::string& keyId) {
    auto listing = ExecuteCommand(runner, {"--list-keys"});
    if (!listing) return framework::Fail(listing.error());
    // A primary key's line ("pub" or "sec", size and algorithm, usage in
    // parentheses, key id, date) opens its block; its "uid   " lines follow
    // up to the next primary key's line.
    static const RE2 primary(R"re(^(?:pub|sec)[ \t]+\S+ \(.+\) ([0-9A-Fa-f]+)(?: |$))re");
    const std::string wanted = framework::AsciiLower(keyId);
    std::vector<std::string> ids;
    bool inKey = false;
    for (std::string_view line : framework::Split(*listing, "\n")) {
        std::string id;
        if (RE2::PartialMatch(line, primary, &id)) {
            // Each primary key line sets this anew, so the next key's line ends the wanted block.
            // Subkey lines do not match the pattern and leave it as it is.
            inKey = framework::AsciiLower(id) == wanted;
            continue;
        }
        // The label must open the line, and only that leading one is cut, so a user id that itself
        // contains "uid   " stays whole.
        if (inKey && line.starts_with(kUserIdLabel)) ids.emplace_back(line.substr(kUserIdLabel.size()));
    }
    return ids;
}

framework::Result<std::vector<RingKey>> RingKeys(ToolRunner& runner) {
    auto listing = ExecuteCommand(runner, {"--list-keys"});
    if (!listing) return framework::Fail(listing.error());
    // Each subkey's block follows its primary key's.
    std::vector<RingKey> keys;
    for (PgpKey& key : findKeyDataFromOutput(*listing)) {
        // A subkey goes to the last primary key seen, so this depends on listing order: pub A, sub
        // B, sub C, pub D gives A with B and C, and D with none. A subkey before any primary key
        // is dropped.
        if (!key.IsSubKey) keys.push_back(RingKey{std::move(key), {}});
        else if (!keys.empty()) keys.back().Subkeys.push_back(std::move(key));
    }
    return keys;
}

framework::Status DeleteKey(ToolRunner& runner, const std::string& keyId) {
    auto run = ExecuteCommand(runner, {"--delete-key", "--keyid", keyId});
    if (!run) return framework::Fail(run.error());
    return {};
}

}  // namespace netpgp
