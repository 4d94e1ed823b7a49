/*
 * Passes a message text and its detached signature to the OpenPGP tool and accepts them only when
 * the key it reports belongs to the sender. The two public checks share one routine and differ
 * only in whether the text is trimmed first. That routine puts both inputs in memory files, runs
 * the tool, has the key id parsed out of its standard output and looks the id up among the
 * sender's keys.
 */
#include "models/messages/signature_check.hpp"

#include <cctype>

#include "framework/log.hpp"
#include "framework/text.hpp"
#include "lib/netpgp/memory_file.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/store/crv_user.hpp"
#include "models/store/pgp_key.hpp"

namespace models {

namespace {

// The cast matters for bytes above 127: where char is signed they are negative, and std::isalnum
// is undefined for such values.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Without the white space around it.
std::string_view Trimmed(std::string_view text) { return framework::TrimChars(text, " \t\n\v\f\r"); }

framework::Status Verify(netpgp::ToolRunner& tool, std::string_view input, const std::string& signature,
                         const std::string& senderAddress) {
    // A signature part without a signature verifies nothing. The tool is
    // never run on the text alone: it would take the text for a signed
    // message of its own, whose signature covers something else than what
    // this program shows.
    if (Trimmed(signature).empty()) return framework::Fail(kInvalidSignature, framework::ErrorKind::Unauthorized);
    auto signatureFile = netpgp::MemoryFile::Create("detached_signature.txt");
    if (!signatureFile) return framework::Fail(signatureFile.error());
    if (auto written = signatureFile->Write(signature); !written) return framework::Fail(written.error());
    auto inputFile = netpgp::MemoryFile::Create("verify_input.txt");
    if (!inputFile) return framework::Fail(inputFile.error());
    if (auto written = inputFile->Write(input); !written) return framework::Fail(written.error());

    auto outcome = netpgp::ExecuteCommandNew(tool, {"--verify", signatureFile->PathText(), inputFile->PathText()});
    // A non-zero exit code or a failed run leaves the id empty, so the output is not even parsed
    // and the check ends in the rejection below.
    const std::string keyId = outcome.ExitCode == 0 && !outcome.Failure ? GoodSignatureKeyId(outcome.Stdout) : "";
    if (!keyId.empty()) {
        // An address without a user and a key the user does not hold both fall through to the same
        // error as a bad signature, so the caller cannot tell them apart.
        if (auto sender = GetCrvUserByEmail(senderAddress); sender && ValidateUserHasKey(sender->CrvId, keyId))
            return {};
        logs::Debug("signature by a key the sender does not hold", keyId);
    }
    return framework::Fail(kInvalidSignature, framework::ErrorKind::Unauthorized);
}

}  // namespace

std::string GoodSignatureKeyId(std::string_view out) {
    if (out.find("Good signature") == std::string_view::npos && out.find("Good Signature") == std::string_view::npos)
        return {};
    constexpr std::string_view label = "Signer's KeyID:";
    size_t at = out.find(label);
    if (at == std::string_view::npos) return {};
    size_t i = at + label.size();
    const size_t blanks = i;
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    // At least one blank and then the opening quote must follow the label. With the label at 0 and
    // the text `Signer's KeyID: "AB12"`, i goes from 15 to 16, start is 17 and the scan stops at
    // 21, which yields AB12.
    if (i == blanks || i >= out.size() || out[i] != '"') return {};
    const size_t start = ++i;
    while (i < out.size() && IsWordChar(out[i])) ++i;
    // A character outside the word set before the closing quote rejects the whole id instead of
    // cutting it short: "AB-12" gives an empty result, not AB.
    if (i == start || i >= out.size() || out[i] != '"') return {};
    return std::string(out.substr(start, i - start));
}

framework::Status VerifySignedMessage(netpgp::ToolRunner& tool, const std::string& text, const std::string& signature,
                                      const std::string& senderAddress) {
    return Verify(tool, Trimmed(text), signature, senderAddress);
}

framework::Status VerifySignedBytes(netpgp::ToolRunner& tool, std::string_view bytes, const std::string& signature,
                                    const std::string& senderAddress) {
    return Verify(tool, bytes, signature, senderAddress);
}

}  // namespace models
