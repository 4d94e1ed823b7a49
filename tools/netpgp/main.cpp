// netPGPclt: the OpenPGP command-line tool the application runs for every key,
// encryption, decryption, signing and verification step. See arguments.hpp for
// the command forms and key_listing.hpp for the key text.

#include "arguments.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "rnp_handles.hpp"

#include <exception>
#include <string>

namespace {

// Hands the parsed command to its handler; what the handler returns becomes the exit code of the
// process, and exceptions pass through to main.
int Run(const netpgp::Options& o) {
    using netpgp::Command;
    // Read ahead of the switch for every command, even those such as kListKeys that take no
    // passphrase, so an exception here ends the run before any handler starts.
    const std::string pass = netpgp::ReadSecret(o.passphrase);
    switch (o.command) {
    case Command::kListKeys: return netpgp::ListKeys();
    case Command::kGenerateKey: return netpgp::GenerateKey(o, pass);
    case Command::kExportKey: return netpgp::ExportKey(o, pass, false);
    case Command::kExportSecretKey: return netpgp::ExportKey(o, pass, true);
    case Command::kImportKey: return netpgp::ImportPublicKey(o);
    case Command::kImportSecretKey: return netpgp::ImportSecretKey(o, pass);
    case Command::kEncrypt: return netpgp::Encrypt(o, pass, false);
    case Command::kSignAndEncrypt: return netpgp::Encrypt(o, pass, true);
    case Command::kDecrypt: return netpgp::Decrypt(o, pass);
    // The new passphrase is read only for this command, and after the current one.
    case Command::kEditSecretKey: return netpgp::ChangePassphrase(o, pass, netpgp::ReadSecret(o.newPassphrase));
    case Command::kClearSign: return netpgp::Sign(o, pass);
    case Command::kAddUserId: return netpgp::AddUserId(o, pass);
    case Command::kDeleteUserId: return netpgp::DeleteUserId(o);
    case Command::kDeleteKey: return netpgp::DeleteKey(o);
    case Command::kVerify: return netpgp::Verify(o);
    case Command::kNone: break;
    }
    // Reached for kNone; the code is the one main returns for a usage error.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    netpgp::console::Capture();
    netpgp::ParseResult parsed = netpgp::ParseArguments(argc, argv);
    std::string usage = parsed.usageError;
    // Options are checked only when parsing succeeded, so a parse error is reported as it is.
    if (usage.empty()) usage = netpgp::CheckArguments(parsed.options);
    if (!usage.empty()) {
        netpgp::console::Err("netPGPclt: " + usage + "\n" + netpgp::kUsage);
        return 2;
    }
    try {
        return Run(parsed.options);
    } catch (const netpgp::OutputOverBound& e) {
        netpgp::console::Err(std::string(e.what()) + "\n");
        // Handlers are tried in order: placed after the std::exception one, this could be shadowed
        // and callers would see 1 instead of this code.
        return netpgp::kDecryptOutputOverBound;
    } catch (const std::exception& e) {
        netpgp::console::Err(std::string(e.what()) + "\n");
        return 1;
    }
}
