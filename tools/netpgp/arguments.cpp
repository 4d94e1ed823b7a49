/*
 * Turns the tool's command line into an Options value, checks it, and reads the numbers and
 * secrets it refers to. ParseArguments walks argv once and stops at the first usage error;
 * CheckArguments then judges the finished Options, since files and options may come in any order.
 * Numeric options stay text until ParseNumber is called on them, and a passphrase descriptor is
 * only recorded while parsing, then read by ReadSecret. Usage errors travel back as text, where
 * empty means none, while a failed read of a secret is thrown as Failure.
 */
#include "arguments.hpp"

#include "rnp_handles.hpp"

#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace netpgp {

// The extern declaration in the header gives this constant external linkage; a const pointer at
// namespace scope would otherwise be private to this source.
const char* const kUsage =
    "usage: netPGPclt COMMAND [OPTIONS] [FILES]\n"
    "  --list-keys\n"
    "  --generate-key --numbits N --s2k-mode 3 --s2k-count N PASS --userid U "
    "[--generate-subkeys-too] [--added-keys-to NOTE]\n"
    "  --export-key --keyid K [--armor] --output OUT\n"
    "  --export-secret-key --keyid K PASS [--armor] --output OUT\n"
    "  --import-key [--added-keys-to NOTE] IN\n"
    "  --import-secret-key PASS [--added-keys-to NOTE] IN\n"
    "  --encrypt --recipient R... [--armor] --output OUT IN\n"
    "  --sign-and-encrypt --signed-by S --recipient R... PASS [--armor] --output OUT IN\n"
    "  --decrypt PASS [--max-output BYTES] --output OUT IN\n"
    "  --edit-secret-key --keyid K PASS (--change-passphrase-to P | "
    "--change-passphrase-to-fd N)\n"
    "  --clearsign [--detach] --keyid K PASS [--armor] --output OUT IN\n"
    "  --add-userid U --keyid K | --delete-userid U --keyid K\n"
    "  --delete-key --keyid K\n"
    "  --verify [SIGNATURE] IN\n"
    "PASS: --passphrase P or --passphrase-fd N (the whole content of descriptor N)\n";

namespace {

struct CommandFlag {
    std::string_view name;
    Command command;
};

// Commands that take no value of their own. --add-userid and --delete-userid are absent because
// they carry a user id, so they are handled with the valued options.
constexpr CommandFlag kCommandFlags[] = {
    {"--list-keys", Command::kListKeys},   {"--generate-key", Command::kGenerateKey},
    {"--export-key", Command::kExportKey}, {"--export-secret-key", Command::kExportSecretKey},
    {"--import-key", Command::kImportKey}, {"--import-secret-key", Command::kImportSecretKey},
    {"--encrypt", Command::kEncrypt},      {"--sign-and-encrypt", Command::kSignAndEncrypt},
    {"--decrypt", Command::kDecrypt},      {"--edit-secret-key", Command::kEditSecretKey},
    {"--clearsign", Command::kClearSign},  {"--verify", Command::kVerify},
    {"--delete-key", Command::kDeleteKey},
};

// Accepts a whole decimal number that fits an int. from_chars reads a leading minus, so "-1"
// parses and needs the explicit range check; "3x" stops before the end of the text and is refused,
// as is an empty text.
std::optional<int> ParseFd(const std::string& text) {
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return std::nullopt;
    return fd;
}

}  // namespace

ParseResult ParseArguments(int argc, char** argv) {
    ParseResult r;
    Options& o = r.options;
    // A second command is an error even when it repeats the first: "--decrypt --decrypt" fails. An
    // error already recorded is kept, so the first one is reported.
    auto setCommand = [&](Command c, std::string_view name) {
        if (o.command != Command::kNone && r.usageError.empty())
            r.usageError = "more than one command given (" + std::string(name) + ")";
        o.command = c;
    };

    // The condition on usageError ends the walk after setCommand has reported an error, as that
    // lambda cannot break out of the loop itself.
    for (int i = 1; i < argc && r.usageError.empty(); ++i) {
        std::string_view arg = argv[i];
        // A single dash is not an option prefix: "-", "-v" and an empty element all become files.
        // A bare "--" passes this test and ends as an unknown option.
        if (arg.size() < 2 || arg.substr(0, 2) != "--") {
            o.files.emplace_back(arg);
            continue;
        }
        bool matched = false;
        for (const auto& f : kCommandFlags) {
            if (arg == f.name) {
                setCommand(f.command, arg);
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (arg == "--armor") {
            o.armor = true;
            continue;
        }
        if (arg == "--detach") {
            o.detach = true;
            continue;
        }
        if (arg == "--generate-subkeys-too") {
            o.subkeys = true;
            continue;
        }

        // Everything below takes the next element as its value.
        static constexpr std::string_view kValued[] = {"--numbits",
                                                       "--s2k-mode",
                                                       "--s2k-count",
                                                       "--userid",
                                                       "--keyid",
                                                       "--output",
                                                       "--signed-by",
                                                       "--recipient",
                                                       "--passphrase",
                                                       "--passphrase-fd",
                                                       "--change-passphrase-to",
                                                       "--change-passphrase-to-fd",
                                                       "--add-userid",
                                                       "--delete-userid",
                                                       "--max-output",
                                                       "--added-keys-to"};
        // Names are compared whole, so "--passphrase" does not catch "--passphrase-fd", and
        // "--numbits=2048" is unknown. A new valued option needs an entry in this list and a
        // branch below; with the entry alone its value would be swallowed silently.
        bool valued = false;
        for (auto v : kValued) valued = valued || arg == v;
        if (!valued) {
            r.usageError = "unknown option " + std::string(arg);
            break;
        }
        if (i + 1 >= argc) {
            r.usageError = "missing value for " + std::string(arg);
            break;
        }
        // Advancing the index here keeps the value from being looked at as an option: in "--userid
        // --armor" the user id is "--armor" and armor stays off.
        std::string value = argv[++i];
        // A repeated option overwrites its earlier value, except --recipient, which accumulates.
        // The passphrase branches replace the whole SecretSource, so the text and descriptor forms
        // clear each other and the last one given wins.
        if (arg == "--numbits") o.numbits = value;
        else if (arg == "--s2k-mode") o.s2kMode = value;
        else if (arg == "--s2k-count") o.s2kCount = value;
        else if (arg == "--userid") o.userid = value;
        else if (arg == "--keyid") o.keyid = value;
        else if (arg == "--output") o.output = value;
        else if (arg == "--max-output") o.maxOutput = value;
        else if (arg == "--added-keys-to") o.addedKeysTo = value;
        else if (arg == "--signed-by") o.signedBy = value;
        else if (arg == "--recipient") o.recipients.push_back(value);
        else if (arg == "--passphrase") o.passphrase = {value, std::nullopt};
        else if (arg == "--change-passphrase-to") o.newPassphrase = {value, std::nullopt};
        else if (arg == "--passphrase-fd" || arg == "--change-passphrase-to-fd") {
            auto fd = ParseFd(value);
            if (!fd) {
                r.usageError = "bad descriptor for " + std::string(arg) + ": " + value;
                break;
            }
            (arg == "--passphrase-fd" ? o.passphrase : o.newPassphrase) = {std::nullopt, fd};
        } else if (arg == "--add-userid") {
            setCommand(Command::kAddUserId, arg);
            o.commandUserId = value;
        } else if (arg == "--delete-userid") {
            setCommand(Command::kDeleteUserId, arg);
            o.commandUserId = value;
        }
    }
    return r;
}

std::string CheckArguments(const Options& o) {
    // Both bounds are inclusive: files(1, 2) accepts one or two files.
    auto files = [&](size_t lo, size_t hi) -> std::string {
        if (o.files.size() < lo || o.files.size() > hi)
            return o.files.size() < lo ? "missing input file" : "too many files";
        return {};
    };
    // Only presence counts: an option given with an empty value passes.
    auto need = [](const std::optional<std::string>& v, const char* name) -> std::string {
        return v ? std::string() : std::string("missing ") + name;
    };
    // With no command this check is skipped, so the more useful "no command given" is returned by
    // the switch.
    std::string e;
    // Only the commands that add keys to the ring name them.
    if (o.addedKeysTo && o.command != Command::kGenerateKey && o.command != Command::kImportKey &&
        o.command != Command::kImportSecretKey && o.command != Command::kNone)
        return "--added-keys-to names the keys of a generation or an import only";
    // Returns the first complaint, so the order of the list decides which one the user sees. For
    // --encrypt with one file and --output but no recipient, the first two entries are empty and
    // "missing --recipient" is returned.
    auto first = [&](std::initializer_list<std::string> checks) {
        for (const auto& c : checks)
            if (!c.empty()) return c;
        return std::string();
    };
    switch (o.command) {
    case Command::kNone: return "no command given";
    case Command::kListKeys: return files(0, 0);
    case Command::kGenerateKey: return first({files(0, 0), need(o.userid, "--userid")});
    case Command::kExportKey:
    case Command::kExportSecretKey: return first({files(0, 0), need(o.keyid, "--keyid"), need(o.output, "--output")});
    case Command::kImportKey:
    case Command::kImportSecretKey: return files(1, 1);
    case Command::kEncrypt:
        return first({files(1, 1), need(o.output, "--output"), o.recipients.empty() ? "missing --recipient" : ""});
    case Command::kSignAndEncrypt:
        return first({files(1, 1), need(o.output, "--output"), need(o.signedBy, "--signed-by"),
                      o.recipients.empty() ? "missing --recipient" : ""});
    case Command::kDecrypt: return first({files(1, 1), need(o.output, "--output")});
    case Command::kEditSecretKey:
        return first(
            {files(0, 0), need(o.keyid, "--keyid"), o.newPassphrase.given() ? "" : "missing --change-passphrase-to"});
    case Command::kClearSign: return first({files(1, 1), need(o.keyid, "--keyid"), need(o.output, "--output")});
    case Command::kAddUserId:
    case Command::kDeleteUserId:
    case Command::kDeleteKey: return first({files(0, 0), need(o.keyid, "--keyid")});
    case Command::kVerify: return files(1, 2);
    }
    // Reached only if the command holds a value outside the enumerators, since every case returns.
    return e;
}

// The unsigned target makes from_chars refuse a minus sign. "18446744073709551615" is the largest
// text accepted; one more is out of range and gives nothing.
std::optional<uint64_t> ParseNumber(const std::string& text) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// A literal value takes precedence over a descriptor, and a source with neither yields an empty
// secret. Reading consumes and closes the descriptor, so call this once per source and keep the
// result.
std::string ReadSecret(const SecretSource& source) {
    if (source.value) return *source.value;
    if (!source.fd) return {};
    std::string secret;
    char buf[4096];
    for (;;) {
        // One read may return only part of the content, as with a pipe, so the loop runs until end
        // of file.
        ssize_t n = ::read(*source.fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            throw Failure("cannot read passphrase from descriptor " + std::to_string(*source.fd) + ": " +
                          std::strerror(errno));
        }
        if (n == 0) break;
        // Appending by length keeps zero bytes, which a C string append would cut off.
        secret.append(buf, static_cast<size_t>(n));
    }
    ::close(*source.fd);
    return secret;
}

}  // namespace netpgp
