/*
 * Builds command lines for an external OpenPGP tool and runs them through the caller's ToolRunner.
 * The string variants write their text to a memory file and hand its path to the file variants,
 * which collect the result in a second memory file. The functions that take an output path leave
 * the result there. Each step must succeed before the next: create the files, write the input, run
 * the tool, read the output. The first failure is returned to the caller.
 */
#include "lib/netpgp/crypto.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "conf/configuration.hpp"
#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/netpgp/memory_file.hpp"
#include "lib/netpgp/runner.hpp"

namespace netpgp {
namespace {

// Each recipient gets its own option: "A1,B2" becomes --recipient A1 --recipient B2. The pieces
// are separate arguments, not one joined string.
void AppendRecipients(std::vector<std::string>& args, const std::string& recipients) {
    for (std::string_view recipient : framework::Split(recipients, ",")) {
        args.push_back("--recipient");
        args.emplace_back(recipient);
    }
}

// Every text on its way to or from the tool passes through memory: the
// clear text of a message, its attachments and what the tool makes of them
// never lie in a folder, where a kill of the program would leave them.
framework::Result<MemoryFile> CreateFile(std::string_view name) {
    auto file = MemoryFile::Create(name);
    if (!file) DebugLine(file.error().text);
    return file;
}

// Logs a failed write and still returns it; callers must stop on it, or the tool would work on
// incomplete text.
framework::Status WriteInput(const MemoryFile& file, const std::string& text) {
    auto written = file.Write(text);
    if (!written) logs::Warning("tm input file write error", written.error().text);
    return written;
}

}  // namespace

framework::Result<std::string> EncryptString(ToolRunner& runner, const std::string& recipients,
                                             const std::string& text) {
    auto input = CreateFile("plaintext.asc");
    if (!input) return framework::Fail(input.error());
    if (auto written = WriteInput(*input, text); !written) return framework::Fail(written.error());
    // The input file is a local of this function, so it stays alive until the nested call has run
    // the tool on its path.
    return EncryptFileContent(runner, recipients, input->PathText());
}

framework::Result<std::string> EncryptFileContent(ToolRunner& runner, const std::string& recipients,
                                                  const std::string& inputPath) {
    auto output = CreateFile("encryptedtext.asc");
    if (!output) return framework::Fail(output.error());
    std::vector<std::string> args{"--encrypt"};
    AppendRecipients(args, recipients);
    // The input path comes last, as the one argument that belongs to no option.
    args.insert(args.end(), {"--armor", "--output", output->PathText(), inputPath});
    // The output is read only after a successful run, so a partial result of a failed one is not
    // returned.
    if (auto run = ExecuteCommand(runner, args); !run) return framework::Fail(run.error());
    return output->Read();
}

// Works as EncryptString does, with the signer's key and passphrase passed through to the file
// variant.
framework::Result<std::string> SignAndEncryptString(ToolRunner& runner, const std::string& signerKeyId,
                                                    const std::string& recipients, const std::string& passphrase,
                                                    const std::string& text) {
    auto input = CreateFile("plaintext.asc");
    if (!input) return framework::Fail(input.error());
    if (auto written = WriteInput(*input, text); !written) return framework::Fail(written.error());
    return SignAndEncryptFileContent(runner, signerKeyId, recipients, passphrase, input->PathText());
}

framework::Result<std::string> SignAndEncryptFileContent(ToolRunner& runner, const std::string& signerKeyId,
                                                         const std::string& recipients, const std::string& passphrase,
                                                         const std::string& inputPath) {
    // This prefix although the file receives the encrypted text.
    auto output = CreateFile("decryptedtext.asc");
    if (!output) return framework::Fail(output.error());
    // The signer is named once by key id, while the recipients may be several and follow as
    // repeated options.
    std::vector<std::string> args{"--sign-and-encrypt", "--signed-by", signerKeyId};
    AppendRecipients(args, recipients);
    args.insert(args.end(), {"--passphrase", passphrase, "--armor", "--output", output->PathText(), inputPath});
    if (auto run = ExecuteCommand(runner, args); !run) return framework::Fail(run.error());
    return output->Read();
}

// Takes exactly one key: keyId is not split at commas as the recipient lists are. The encrypted
// text stays at outputPath, and only success or the error is returned.
framework::Status EncryptFile(ToolRunner& runner, const std::string& keyId, const std::string& inputPath,
                              const std::string& outputPath) {
    auto run =
        ExecuteCommand(runner, {"--encrypt", "--recipient", keyId, "--armor", "--output", outputPath, inputPath});
    if (!run) return framework::Fail(run.error());
    return {};
}

// The smallest of three limits for the tool's output: a multiple of the encrypted size, raised to
// a floor for small inputs, and the two configured limits. A configured limit below the floor
// still wins, since the floor applies only to the size-based part.
uint64_t ClearTextBound(uint64_t encryptedSize) {
    // Dividing first tells whether the product would overflow; if so the value saturates at the
    // maximum instead of wrapping to a small bound.
    const uint64_t bySize = encryptedSize > UINT64_MAX / kClearTextPerEncryptedByte
                                ? UINT64_MAX
                                : encryptedSize * kClearTextPerEncryptedByte;
    // A plain cast would turn -1 into the largest uint64_t and so lift the limit. Zero and
    // negative settings become 0 here, which makes the whole bound 0.
    const auto configured = [](int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : uint64_t{0}; };
    return std::min({std::max(bySize, kClearTextFloor), configured(conf::Configuration.MessageSizeLimit),
                     configured(conf::Configuration.DecryptedSizeLimit)});
}

// Only builds the arguments and runs nothing. Passphrase and both paths are plain strings, so
// swapped arguments would compile without complaint.
std::vector<std::string> DecryptCommand(const std::string& passphrase, const std::string& inputPath,
                                        const std::string& outputPath, uint64_t maxOutput) {
    return {"--decrypt", "--passphrase", passphrase, "--max-output", std::to_string(maxOutput),
            "--output",  outputPath,     inputPath};
}

framework::Result<std::string> DecryptFile(ToolRunner& runner, const std::string& passphrase,
                                           const std::string& inputPath, const std::string& outputPath) {
    struct stat st {};
    // When stat fails the size counts as 0, so the bound falls back to the floor, still capped by
    // the configured limits, and the command is run all the same.
    const uint64_t size = ::stat(inputPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // The clear text is directed to outputPath; the returned string is what ExecuteCommand hands
    // back.
    return ExecuteCommand(runner, DecryptCommand(passphrase, inputPath, outputPath, ClearTextBound(size)));
}

framework::Result<std::string> SignMessage(ToolRunner& runner, const std::string& keyId, const std::string& text,
                                           const std::string& passphrase, bool detached) {
    // The text, the passphrase and the signature stay out of every line.
    DebugLine("netpgp.SignMessage text length: " + std::to_string(text.size()));

    std::vector<std::string> args{"--clearsign"};
    // Detached signing adds one option to the same command; the remaining arguments and the
    // handling of the result do not differ.
    if (detached) args.push_back("--detach");
    auto input = CreateFile("sign_input.txt");
    if (!input) return framework::Fail(input.error());
    auto output = CreateFile("sign_out.txt");
    if (!output) return framework::Fail(output.error());
    // Only the paths are needed at this point; the text itself is written below, before the tool
    // starts.
    args.insert(args.end(), {"--keyid", keyId, "--passphrase", passphrase, "--armor", "--output", output->PathText(),
                             input->PathText()});
    if (auto written = WriteInput(*input, text); !written) return framework::Fail(written.error());

    // This variant of the call gives the exit code and the error output separately, so the code
    // can be logged and the tool's own message becomes the error.
    CommandOutput run = ExecuteCommandNew(runner, args);
    DebugLine("netpgp.SignMessage exit code: " + std::to_string(run.ExitCode));
    if (run.ExitCode != 0) return framework::Fail(run.Stderr);

    auto result = output->Read();
    // A signature that cannot be read back is a failure even though the tool exited with 0.
    if (!result) {
        DebugLine(result.error().text);
        return result;
    }
    DebugLine("netpgp.SignMessage result length: " + std::to_string(result->size()));
    return result;
}

}  // namespace netpgp
