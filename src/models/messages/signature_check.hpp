#pragma once
// The signature check of received mail: a message text and a detached
// OpenPGP signature go to the OpenPGP tool ("--verify"), and the message
// counts as verified only when the tool reports a good signature AND the
// signer's key is a stored key of the user registered under the sender's
// address (GetCrvUserByEmail: ASCII case aside, as OpenPGP programs match
// user ids). A good signature by any other key in the tool's key ring (every
// contact's key is there) proves nothing about the sender.
//
// The tool always gets both: a signature part that is empty (or white space
// alone) verifies nothing and runs no tool, and one that holds no signature
// packet is refused by the tool's check of a detached signature. What a
// verified message shows is the text given here, the one the signature
// covers; the tool is never asked to find a signed text inside it.
//
// Texts pass to the tool through memory files ("detached_signature.txt",
// "verify_input.txt"; memory_file.hpp), never through a folder: the text may
// be the clear text of a decrypted message. Nothing of the text or the
// signature is logged.
#include <string>
#include <string_view>

#include "framework/error.hpp"
#include "lib/netpgp/runner.hpp"

namespace models {

// The error of a check that does not verify.
inline constexpr const char* kInvalidSignature = "Invalid signature";

// The check over the text with white space (line breaks included) trimmed at
// both ends: the form in which this program's own messages are signed.
// Success: verified; otherwise "Invalid signature" (an empty signature among
// them) or the error of a memory file.
framework::Status VerifySignedMessage(netpgp::ToolRunner& tool, const std::string& text, const std::string& signature,
                                      const std::string& senderAddress);

// The same check over exact bytes, nothing trimmed: the signed part of an
// RFC 3156 multipart/signed message as standard mail programs sign it.
framework::Status VerifySignedBytes(netpgp::ToolRunner& tool, std::string_view bytes, const std::string& signature,
                                    const std::string& senderAddress);

// The signer check on the tool's standard output: "Good signature" (or
// "Good Signature") somewhere, and the key id after the first "Signer's
// KeyID:", white space and a double quote, up to the next double quote
// (word characters only). Empty when either is missing.
std::string GoodSignatureKeyId(std::string_view toolOutput);

}  // namespace models
