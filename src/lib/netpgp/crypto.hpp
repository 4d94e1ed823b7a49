#pragma once
// Encryption, decryption and signing through the OpenPGP tool.
//
// A recipient list is one text of key ids joined by commas; it is cut at every
// comma with nothing trimmed, each piece one "--recipient" (an empty list is
// one empty recipient). Results are armoured texts as the tool wrote them.
// Each operation runs the tool through the runner it is given. The texts an
// operation takes or gives pass to and from the tool through memory files
// (memory_file.hpp), never through a file in a folder.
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
// The tool's arguments that decrypt inputPath into outputPath, the output
// bounded by the configuration's DecryptedSizeLimit. Every decryption is run
// in this form, received mail included.
std::vector<std::string> DecryptCommand(const std::string& passphrase, const std::string& inputPath,
                                        const std::string& outputPath);
// Decrypts inputPath into outputPath; the tool's output text, or its output as
// the error. The caller owns both files.
framework::Result<std::string> DecryptFile(ToolRunner& runner, const std::string& passphrase,
                                           const std::string& inputPath, const std::string& outputPath);
// The clear-signed text, or with detached the armoured detached signature.
// A failure's text is the tool's standard error.
framework::Result<std::string> SignMessage(ToolRunner& runner, const std::string& keyId, const std::string& text,
                                           const std::string& passphrase, bool detached);

}  // namespace netpgp
