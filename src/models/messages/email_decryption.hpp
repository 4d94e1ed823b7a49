#pragma once
// Opening an encrypted message: the OpenPGP tool decrypts the message's
// stored encrypted body with the user's passphrase, the decrypted text is read
// as one MIME entity (message_parser.hpp), its HTML or plain-text body is
// returned and its attachments become the message's attachment files and rows.
//
// What is decrypted: only the file in EncryptedDataFileName, the message's
// own encrypted body as the download stored it. Its clear text is bounded by
// netpgp::ClearTextBound of that file's size (the download's message bound,
// and 100 times the encrypted size but at least 1 MiB): past the bound the
// tool keeps nothing, the opening fails with kClearTextOverBound and a
// warning record gives the sizes. The decrypted text lives in memory only:
// the tool writes it into a memory file (memory_file.hpp), and the signature
// check of a decrypted signed entity reads it from memory files too, so a
// kill of the program leaves no clear text in a folder. An opening holds the
// clear text some three to four times over at most: the text (made an entity
// in place), the MIME parser's copy of it and the decoded parts. Decrypted attachments are written into the message's
// attachment folder (D/attachment/X/.decrypted/, mode 0600), so they go with
// the message.
//
// Verified: a message is marked verified only when a signature that covers
// everything the decrypted message shows is good AND its signer's key is a
// stored key of the user registered under the sender's address: a signature
// the tool checked while decrypting (exit code 140: it covers the whole
// decrypted text), or the signature of a multipart/signed entity of two parts
// that is the whole decrypted entity (the usual sign-then-encrypt of standard
// mail programs), checked over its first part's exact bytes. A signed entity
// nested among other decrypted parts verifies nothing, and so does a
// "signature.asc" beside a text (the form this program signs in without
// encrypting is a message form, never looked for in a decrypted text: this
// program signs what it encrypts through the tool). The verdict is judged
// anew at every opening (a verdict stored by the download for a signature
// over the ciphertext of a top-level multipart/signed is kept).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/error.hpp"
#include "lib/netpgp/runner.hpp"
#include "models/store/crv_email.hpp"

namespace models {

// The error of a decrypted text that holds no MIME entity.
inline constexpr const char* kNotMimeEntity = "The decrypted text is not a MIME entity";
// The error of an attachment part without a file name.
inline constexpr const char* kFileNameParseFailed = "File name parse failed";

// The error of an opening whose clear text would pass its bound.
inline constexpr const char* kClearTextOverBound = "The clear text of the message would pass its bound";

// D/tmp (D the mail folder), made with mode 0700 when missing. It holds the
// files uploaded for messages not yet sent (CreatePrivateFile) and nothing
// else.
framework::Result<std::filesystem::path> PrivateTempDir();
// A new empty file in PrivateTempDir whose name is prefix followed by random
// digits, created exclusively with mode 0600; the caller owns it.
framework::Result<std::filesystem::path> CreatePrivateFile(std::string_view prefix);
// At start, before any request is served: empties PrivateTempDir of what no
// attachment row names (clear text that an opening or a signature check of an
// older build left when it was cut short, an upload cut short before its row
// was stored) and removes the uploads (rows of message id 0, with their
// files) of users who have no stored sign-in. An upload is needed only by a
// send or draft of the browser's compose form that names its id, which needs
// its owner's sign-in: the uploads of a user still signed in stay, since a
// form left open across the restart may send them (a failed send may be
// tried again with the same ids). Nothing is removed when the database cannot
// say what its rows name.
void RemoveLeftoverPrivateFiles();

// What a decrypted text holds.
struct DecryptedParts {
    std::string Html;   // the last non-empty text/html body part
    std::string Plain;  // the last non-empty text/plain body part
    // Each attachment part in order: its file name (decoded) and its bytes
    // (transfer encoding removed).
    std::vector<std::pair<std::string, std::string>> Attachments;
    // The entity's own signature when the decrypted entity is an RFC 3156
    // multipart/signed of two parts (mime::FindOwnSignature): its first
    // part's exact bytes and the armoured signature.
    std::optional<std::pair<std::string, std::string>> Signature;
    // Whether parts past the message parser's bounds were left out.
    bool PartsLeftOut = false;
};

// Reads a decrypted text as a MIME entity: the RFC 3156 inner entity of
// standard mail programs (any shape: one part, alternative, mixed, nested,
// multipart/signed) or the form this program sends (a "Version:" line and
// blank lines before the entity's Content-Type line, no blank line after it).
// Fails with kNotMimeEntity when the text has no Content-Type header, and with
// kFileNameParseFailed for an attachment part without a file name.
framework::Result<DecryptedParts> ReadDecryptedText(std::string_view text);

// DecryptEmailBody decrypts the message (record as the caller read it; IsVerified,
// IsDownloaded and HasAttachments are updated on it and stored; IsVerified as
// judged by this opening, see above). Returns the
// HTML body, else the plain-text body (possibly empty). Errors: the tool's
// standard error for a failed decryption (a wrong passphrase among them),
// kClearTextOverBound, the errors of ReadDecryptedText, of the memory file,
// or of writing an attachment file. A failed decryption stores nothing and remembers nothing.
//
// A message opened again keeps its attachment rows and files when the
// decrypted attachments are the same (names and sizes): links handed out by an
// earlier answer keep working. Otherwise the rows and files are replaced.
struct DecryptedBody {
    std::string Text;
    bool IsHtml = false;  // false: the plain-text body (or nothing)
};
framework::Result<DecryptedBody> DecryptEmailBody(netpgp::ToolRunner& tool, CrvEmail& email,
                                                  const std::string& passphrase);

// The signer check on the tool's standard output: a good signature whose
// signer key id is a stored key of the user who owns the sender address
// (GetCrvUserByEmail: ASCII case aside).
bool SignedBySender(std::string_view toolOutput, const std::string& senderAddress);

}  // namespace models
