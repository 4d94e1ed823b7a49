#pragma once
// Encryption, decryption and signing through the OpenPGP tool.
//
// A recipient list is one text of key ids joined by commas; it is cut at every
// comma with nothing trimmed, each piece one "--recipient" (an empty list is
// one empty recipient). Results are armoured texts as the tool wrote them.
// Each operation runs the tool through the runner it is given. The texts an
// operation takes or gives pass to and from the tool through memory files
// (memory_file.hpp), never through a file in a folder.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "lib/netpgp/runner.hpp"

namespace netpgp {

framework::Result<std::string> EncryptString(ToolRunner& runner, const std::string& recipients,
                                             const std::string& text);
framework::Result<std::string> EncryptFileContent(ToolRunner& runner, const std::string& recipients,
                                                  const std::string& inputPath);
framework::Result<std::string> SignAndEncryptString(ToolRunner& runner, const std::string& signerKeyId,
                                                    const std::string& recipients, const std::string& passphrase,
                                                    const std::string& text);
framework::Result<std::string> SignAndEncryptFileContent(ToolRunner& runner, const std::string& signerKeyId,
                                                         const std::string& recipients, const std::string& passphrase,
                                                         const std::string& inputPath);
// Encrypts inputPath to one key into outputPath; the caller owns both files.
framework::Status EncryptFile(ToolRunner& runner, const std::string& keyId, const std::string& inputPath,
                              const std::string& outputPath);
// The most clear text that the decryption of an encrypted text of
// encryptedSize bytes may give. A small compressed message can expand to any
// size, so the clear text of one message is bounded twice, far above what real
// mail needs:
//  - by kClearTextPerEncryptedByte times the encrypted size (armour
//    included), never below kClearTextFloor: mail text and HTML compress some
//    3 to 10 times, attachments that are compressed already not at all;
//  - by the largest message the download takes (MessageSizeLimit, 256 MB by
//    default), and by DecryptedSizeLimit when that is lower: no message the
//    program stores holds more.
inline constexpr uint64_t kClearTextPerEncryptedByte = 100;
inline constexpr uint64_t kClearTextFloor = uint64_t{1} << 20;
uint64_t ClearTextBound(uint64_t encryptedSize);
// The tool's arguments that decrypt inputPath into outputPath, the output
// bounded by maxOutput (ClearTextBound). Every decryption is run in this
// form, received mail included; past the bound the tool ends with
// kDecryptOutputOverBound and keeps nothing.
std::vector<std::string> DecryptCommand(const std::string& passphrase, const std::string& inputPath,
                                        const std::string& outputPath, uint64_t maxOutput);
// Decrypts inputPath into outputPath, bounded by ClearTextBound of the input's
// size; the tool's output text, or its output as the error. The caller owns
// both files.
framework::Result<std::string> DecryptFile(ToolRunner& runner, const std::string& passphrase,
                                           const std::string& inputPath, const std::string& outputPath);
// The clear-signed text, or with detached the armoured detached signature.
// A failure's text is the tool's standard error.
framework::Result<std::string> SignMessage(ToolRunner& runner, const std::string& keyId, const std::string& text,
                                           const std::string& passphrase, bool detached);

}  // namespace netpgp
